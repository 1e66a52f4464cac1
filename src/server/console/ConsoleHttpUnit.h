#pragma once
// What every console route does with a request and its answer: the JSON
// answers and errors, the session cookie, a JSON body, the client's address.
//
// cpp-httplib's headers stay inside src/server/console.

#include "platform/ClientAddress.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

// The session cookie's name.
inline constexpr const char* kConsoleCookieName = "doorlock_session";

// An answer of `status` with `body` as UTF-8 JSON (bytes that are no UTF-8
// replaced).
void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
// An error answer: {"error": code, "message": messageUtf8 (when given)}.
void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& messageUtf8 = "");

// The session token of the request's cookie; "" without one.
std::string CookieToken(const httplib::Request& req);

// A JSON body; none (400 answered) when it is not an object.
std::optional<nlohmann::json> Body(const httplib::Request& req, httplib::Response& res);

// The client's address as the listener says it (an IPv4 client on the
// IPv6 socket as a.b.c.d).
std::string ClientOf(const httplib::Request& req);
// The client is in `list`.
bool AddressAllowed(const httplib::Request& req, const TAllowedClients& list);
// The client is on this host (loopback).
bool FromThisHost(const httplib::Request& req);
