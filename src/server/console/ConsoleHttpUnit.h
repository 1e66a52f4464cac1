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
#include <utility>

// The session cookie's name for the console on `port`: a name of its own,
// so that two consoles on one host (two desks) keep their sessions apart;
// "__Host-" makes the browser keep it to this host alone (Secure, Path=/,
// no Domain).
std::string ConsoleCookieName(int port);

// An answer of `status` with `body` as UTF-8 JSON (bytes that are no UTF-8
// replaced).
void SendJson(httplib::Response& res, int status, const nlohmann::json& body);
// An error answer: {"error": code, "message": messageUtf8 (when given)}.
void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& messageUtf8 = "");

// The session token of the request's cookie for the console on `port`; ""
// without one.
std::string CookieToken(const httplib::Request& req, int port);

// A request that changes something (any method but GET and HEAD) must come
// from the console's own pages or from a program that is no browser: its
// body JSON (a page of another site cannot send that without the console's
// leave), and what a browser says of it the console's own: Origin the
// console's https://Host, Sec-Fetch-Site same-origin or none. Otherwise any
// page the administrator opens could post forms to the console, and its
// wrong passwords would make the administrator wait. The refusal's status
// (403 cross-site, 415 json-only) and code; none when it may go on.
std::optional<std::pair<int, const char*>> RefusedChange(const httplib::Request& req);

// A JSON body; none (400 answered) when it is not an object.
std::optional<nlohmann::json> Body(const httplib::Request& req, httplib::Response& res);

// The client's address as the listener says it (an IPv4 client on the
// IPv6 socket as a.b.c.d).
std::string ClientOf(const httplib::Request& req);
// The client is in `list`.
bool AddressAllowed(const httplib::Request& req, const TAllowedClients& list);
// The client is on this host (loopback).
bool FromThisHost(const httplib::Request& req);
