#include "server/console/ConsoleHttpUnit.h"

using json = nlohmann::json;

void SendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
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

std::string CookieToken(const httplib::Request& req) {
    const std::string cookies = req.get_header_value("Cookie");
    const std::string prefix = std::string(kConsoleCookieName) + "=";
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

std::optional<json> Body(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        SendError(res, 400, "bad-request", "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

std::string ClientOf(const httplib::Request& req) {
    TClientAddress address{};
    return ParseClientAddress(req.remote_addr, address) ? ClientAddressText(address)
                                                        : req.remote_addr;
}

bool AddressAllowed(const httplib::Request& req, const TAllowedClients& list) {
    TClientAddress address{};
    return ParseClientAddress(req.remote_addr, address) && list.Allows(address);
}

bool FromThisHost(const httplib::Request& req) {
    TClientAddress address{};
    return ParseClientAddress(req.remote_addr, address) && IsLoopback(address);
}
