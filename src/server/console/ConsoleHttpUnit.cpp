/*
 * Builds the console's JSON answers, reads the session cookie and JSON bodies, and judges requests
 * by their headers and the client's address. RefusedChange only returns its verdict and leaves the
 * answer to the caller, while Body sends its own 400. No function keeps anything between calls.
 */
#include "server/console/ConsoleHttpUnit.h"

#include <algorithm>
#include <cctype>
#include <string_view>

using json = nlohmann::json;

void SendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    // With the default handler dump() would throw on bytes that are no UTF-8; -1 keeps the JSON on
    // one line.
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& messageUtf8) {
    json body = {{"error", code}};
    if (!messageUtf8.empty()) {
        body["message"] = messageUtf8;
    }
    SendJson(res, status, body);
}

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // tolower is undefined for a negative char, hence the casts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string ConsoleCookieName(int port) {
    return "__Host-doorlock_session_" + std::to_string(port);
}

std::string CookieToken(const httplib::Request& req, int port) {
    const std::string cookies = req.get_header_value("Cookie");
    // The "=" belongs to the prefix, so that port 844 does not match the cookie of port 8443. The
    // first cookie that matches wins.
    const std::string prefix = ConsoleCookieName(port) + "=";
    for (std::size_t at = 0; at < cookies.size();) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) {
            end = cookies.size();
        }
        std::string part = cookies.substr(at, end - at);
        const std::size_t first = part.find_first_not_of(' ');
        part = first == std::string::npos ? "" : part.substr(first);
        if (part.rfind(prefix, 0) == 0) {
            return part.substr(prefix.size());
        }
        at = end + 1;
    }
    return "";
}

std::optional<std::pair<int, const char*>> RefusedChange(const httplib::Request& req) {
    if (req.method == "GET" || req.method == "HEAD") {
        return std::nullopt;
    }
    if (req.has_header("Origin") &&
        (!req.has_header("Host") ||
         !EqualIgnoringCase(req.get_header_value("Origin"),
                            "https://" + req.get_header_value("Host")))) {
        return std::pair{403, "cross-site"};
    }
    if (req.has_header("Sec-Fetch-Site")) {
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        // "same-site" is refused as well: another host of the same domain is not the console.
        if (site != "same-origin" && site != "none") {
            return std::pair{403, "cross-site"};
        }
    }
    std::string type = req.get_header_value("Content-Type");
    // Cuts parameters off, so "application/json; charset=utf-8" passes; without a ";" the whole
    // value stays.
    type = type.substr(0, type.find(';'));
    const std::size_t first = type.find_first_not_of(" \t");
    const std::size_t last = type.find_last_not_of(" \t");
    type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
    if (!EqualIgnoringCase(type, "application/json")) {
        return std::pair{415, "json-only"};
    }
    return std::nullopt;
}

std::optional<json> Body(const httplib::Request& req, httplib::Response& res) {
    // The false makes a syntax error a discarded value instead of an exception, so it ends in a
    // 400 here.
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        SendError(res, 400, "bad-request", "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

std::string ClientOf(const httplib::Request& req) {
    TClientAddress address{};
    // An address that does not parse is given as the listener wrote it.
    return ParseClientAddress(req.remote_addr, address) ? ClientAddressText(address)
                                                        : req.remote_addr;
}

bool AddressAllowed(const httplib::Request& req, const TAllowedClients& list) {
    TClientAddress address{};
    // An address that does not parse is refused whatever the list holds.
    return ParseClientAddress(req.remote_addr, address) && list.Allows(address);
}

bool FromThisHost(const httplib::Request& req) {
    TClientAddress address{};
    return ParseClientAddress(req.remote_addr, address) && IsLoopback(address);
}
