#include "server/console/WebConsoleUnit.h"

#include "admin/AdminCommandsUnit.h"
#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/RecordStoreUnit.h"
#include "doorlock/RequestEventUnit.h"
#include "driver/EncoderLibraryUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/LogFileUnit.h"
#include "platform/ProfileFile.h"
#include "platform/SecretText.h"
#include "server/StandardErrorUnit.h"
#include "server/StartupWarningUnit.h"
#include "server/console/ConsoleCertificateUnit.h"
#include "server/console/ConsolePagesUnit.h"
#include "server/console/ConsoleSessionUnit.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <httplib.h>
#include <mutex>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCookieName = "doorlock_session";
// Bodies of the API are small: options, a password, a card.
constexpr std::size_t kMostBody = 64 * 1024;
constexpr std::size_t kMostHeaders = 64;
// Bytes one connection may send in all (its requests' lines, headers and
// bodies together): a client that keeps sending header lines is cut off.
constexpr long kMostBytesPerConnection = 4L * 1024 * 1024;
// A day's log sent whole; a larger one is only offered raw.
constexpr off_t kMostLogBytes = 64L * 1024 * 1024;

std::atomic<bool> gRestartRequested{false};

// The pool: kWorkers threads; at most kWaiting connections wait for one,
// then the acceptor waits (the connection cap).
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(std::size_t workers, std::size_t waiting) : most_(waiting) {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { Work(); });
        }
    }
    void enqueue(std::function<void()> job) override {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return jobs_.size() < most_ || stopping_; });
        jobs_.push_back(std::move(job));
        ready_.notify_one();
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (std::thread& t : threads_) {
            t.join();
        }
    }

private:
    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            room_.notify_one();
            job();
        }
    }
    std::size_t most_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// The bytes a TLS connection has received, counted from its records'
// headers; past the limit the connection is shut.
int gByteCountIndex = -1;

void CountRecord(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
    if (writeP != 0 || contentType != SSL3_RT_HEADER || len < 5) {
        return;
    }
    const auto* header = static_cast<const unsigned char*>(buf);
    const long size = (header[3] << 8) | header[4];
    auto count = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, gByteCountIndex)) + size;
    SSL_set_ex_data(ssl, gByteCountIndex, reinterpret_cast<void*>(count));
    if (count > kMostBytesPerConnection) {
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    }
}

bool ParseAddress(const std::string& text, TClientAddress& out) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return ClientAddressOf(reinterpret_cast<const sockaddr*>(&v4), out);
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return ClientAddressOf(reinterpret_cast<const sockaddr*>(&v6), out);
    }
    return false;
}

bool IsLoopback(const TClientAddress& a) {
    static const TClientAddress v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped =
        std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        a[10] == 0xff && a[11] == 0xff;
    return a == v6Loopback || (mapped && a[12] == 127);
}

std::string U(const std::string& gbk) {
    return GbkToUtf8(gbk);
}

void SendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void SendError(httplib::Response& res, int status, const std::string& code,
               const std::string& messageUtf8 = "") {
    json body = {{"error", code}};
    if (!messageUtf8.empty()) {
        body["message"] = messageUtf8;
    }
    SendJson(res, status, body);
}

std::string CookieToken(const httplib::Request& req) {
    const std::string cookies = req.get_header_value("Cookie");
    const std::string prefix = std::string(kCookieName) + "=";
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

// A JSON body; none (400 answered) when it is not an object.
std::optional<json> Body(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        SendError(res, 400, "bad-request", "the body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

// A field as program text: strings as they are (UTF-8 to GBK), numbers in
// decimal, booleans as 1/0; none when absent.
std::optional<std::string> Field(const json& body, const char* key) {
    const auto found = body.find(key);
    if (found == body.end() || found->is_null()) {
        return std::nullopt;
    }
    if (found->is_string()) {
        return Utf8ToGbk(found->get<std::string>());
    }
    if (found->is_boolean()) {
        return std::string(found->get<bool>() ? "1" : "0");
    }
    if (found->is_number_integer()) {
        return std::to_string(found->get<std::int64_t>());
    }
    if (found->is_number_unsigned()) {
        return std::to_string(found->get<std::uint64_t>());
    }
    throw EConvertError(std::string("'") + key + "' has a value of the wrong kind");
}

bool ValidLogDate(const std::string& date) {
    if (date.size() != 8 ||
        !std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    TDateTime unused = 0;
    return TryEncodeDate(std::stoi(date.substr(0, 4)), std::stoi(date.substr(4, 2)),
                         std::stoi(date.substr(6, 2)), unused);
}

// A CSV cell: quoted when needed, and one that a spreadsheet would take for
// a formula (=, +, -, @, TAB, CR first) led by an apostrophe.
std::string CsvCell(const std::string& utf8) {
    std::string text = utf8;
    if (!text.empty() &&
        std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        text.insert(text.begin(), '\'');
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

// A time of the records' query: a date (its whole day when `end`) or a
// date and time.
std::optional<TDateTime> QueryMoment(const std::string& text, bool end) {
    TDateTime moment = 0;
    if (text.size() == 10 && TryStrToDateTime(text, moment)) {
        return end ? moment + 1 : moment;
    }
    if (TryStrToDateTime(text, moment)) {
        return end ? moment + 1.0 / 86400 / 1000 : moment;
    }
    return std::nullopt;
}

json EventJson(const TRequestEvent& e) {
    return {{"seq", e.Sequence},  {"time", e.Time},      {"client", e.Client},
            {"kind", e.Kind},     {"room", U(e.Room)},   {"code", e.ResultCode},
            {"cardNo", e.CardNo}, {"seconds", e.Seconds}};
}

} // namespace

bool RestartRequested() {
    return gRestartRequested.load();
}

class TWebConsole::Impl {
public:
    Impl(const TConsoleSettings& settings, const TConsoleContext& context,
         const TConsoleCertificate& certificate)
        : settings_(settings), context_(context), certificate_(certificate),
          sessions_(std::chrono::minutes(settings.SessionMinutes)),
          server_([this](SSL_CTX& ctx) { return SetUpTls(ctx); }) {}

    void Start() {
        if (!server_.is_valid()) {
            throw std::runtime_error("the console's certificate or key cannot be used (" +
                                     certificate_.CertFile + ", " + certificate_.KeyFile + ")");
        }
        server_.new_task_queue = [] { return new BoundedPool(kWorkers, kWaiting); };
        server_.set_read_timeout(10, 0);
        server_.set_write_timeout(10, 0);
        server_.set_keep_alive_timeout(5);
        server_.set_keep_alive_max_count(100);
        server_.set_payload_max_length(kMostBody);
        server_.set_idle_interval(0, 100000);
        server_.set_socket_options([](int sock) {
            const int yes = 1;
            const int no = 0;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            ::setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        });
        Routes();
        if (!server_.bind_to_port("::", settings_.Port)) {
            throw std::runtime_error("the console cannot listen on port " +
                                     std::to_string(settings_.Port) + ": " +
                                     std::generic_category().message(errno));
        }
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }

    void Stop() {
        stopping_ = true;
        StopRequestWatchers();
        server_.stop();
        if (thread_.joinable()) {
            thread_.join();
        }
        ResumeRequestWatchers();
    }

    std::uint16_t Port() const { return static_cast<std::uint16_t>(settings_.Port); }

private:
    // The connections served at once (for /metrics).
    struct Counted {
        explicit Counted(std::atomic<int>& n) : n_(n) { ++n_; }
        ~Counted() { --n_; }
        std::atomic<int>& n_;
    };

    bool SetUpTls(SSL_CTX& ctx) {
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                      SSL_OP_CIPHER_SERVER_PREFERENCE);
        SSL_CTX_set_cipher_list(&ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
        if (SSL_CTX_use_certificate_chain_file(&ctx, certificate_.CertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(&ctx, certificate_.KeyFile.c_str(), SSL_FILETYPE_PEM) !=
                1 ||
            SSL_CTX_check_private_key(&ctx) != 1) {
            return false;
        }
        static std::once_flag once;
        std::call_once(once, [] {
            gByteCountIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        });
        SSL_CTX_set_msg_callback(&ctx, CountRecord);
        return true;
    }

    // The client's address as the listener says it (an IPv4 client on the
    // IPv6 socket as a.b.c.d).
    static std::string ClientOf(const httplib::Request& req) {
        TClientAddress address{};
        return ParseAddress(req.remote_addr, address) ? ClientAddressText(address)
                                                      : req.remote_addr;
    }

    bool AddressAllowed(const httplib::Request& req, const TAllowedClients& list) const {
        TClientAddress address{};
        return ParseAddress(req.remote_addr, address) && list.Allows(address);
    }

    bool FromThisHost(const httplib::Request& req) const {
        TClientAddress address{};
        return ParseAddress(req.remote_addr, address) && IsLoopback(address);
    }

    // The session of a request, or an answer: 401 without one, 403 without
    // the CSRF token on a change, 403 change-password while the password
    // is the installation default (unless `passwordCall`).
    std::optional<TConsoleSessions::TSession>
    Authorize(const httplib::Request& req, httplib::Response& res, bool passwordCall = false) {
        auto session = sessions_.Find(CookieToken(req), Clock::now());
        if (!session) {
            SendError(res, 401, "login", U(GBK("请先登录")));
            return std::nullopt;
        }
        if (req.method != "GET" && req.method != "HEAD" &&
            !TConsoleSessions::CsrfMatches(*session, req.get_header_value("X-CSRF-Token"))) {
            SendError(res, 403, "csrf", "the request lacks the session's X-CSRF-Token");
            return std::nullopt;
        }
        if (session->ChangePasswordOnly && !passwordCall) {
            SendError(res, 403, "change-password", U(GBK("请先更改管理员密码")));
            return std::nullopt;
        }
        return session;
    }

    void Routes() {
        server_.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) {
                if (!AddressAllowed(req, settings_.AllowedClients)) {
                    res.set_header("Connection", "close");
                    SendError(res, 403, "not-allowed");
                    return httplib::Server::HandlerResponse::Handled;
                }
                if (req.headers.size() > kMostHeaders) {
                    res.set_header("Connection", "close");
                    SendError(res, 431, "too-many-headers");
                    return httplib::Server::HandlerResponse::Handled;
                }
                return httplib::Server::HandlerResponse::Unhandled;
            });
        server_.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; frame-ancestors 'none'; form-action 'self'; "
                           "base-uri 'none'");
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("X-Content-Type-Options", "nosniff");
            res.set_header("Referrer-Policy", "no-referrer");
            res.set_header("Strict-Transport-Security", "max-age=31536000");
            if (req.path.rfind("/api/", 0) == 0 || req.path == "/metrics") {
                res.set_header("Cache-Control", "no-store");
            }
        });

        server_.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
            if (!AddressAllowed(req, settings_.MetricsClients)) {
                SendError(res, 403, "not-allowed");
                return;
            }
            res.set_content(Metrics(), "text/plain; version=0.0.4; charset=utf-8");
        });

        server_.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
            Login(req, res);
        });
        server_.Post("/api/logout", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string token = CookieToken(req);
            auto session = sessions_.Find(token, Clock::now());
            if (session &&
                !TConsoleSessions::CsrfMatches(*session, req.get_header_value("X-CSRF-Token"))) {
                SendError(res, 403, "csrf");
                return;
            }
            sessions_.Close(token);
            res.set_header("Set-Cookie", std::string(kCookieName) +
                                             "=; Path=/; Max-Age=0; HttpOnly; Secure; "
                                             "SameSite=Strict");
            SendJson(res, 200, {{"ok", true}});
        });
        server_.Post("/api/password", [this](const httplib::Request& req, httplib::Response& res) {
            ChangePassword(req, res);
        });
        server_.Get("/api/status", [this](const httplib::Request& req, httplib::Response& res) {
            if (Authorize(req, res)) {
                SendJson(res, 200, Status());
            }
        });
        server_.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
            Events(req, res);
        });
        server_.Get("/api/options/lock",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        if (Authorize(req, res)) {
                            SendJson(res, 200, LockOptions());
                        }
                    });
        server_.Put("/api/options/lock",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        if (Authorize(req, res)) {
                            PutLockOptions(req, res);
                        }
                    });
        server_.Get("/api/options/system",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        if (Authorize(req, res)) {
                            SendJson(res, 200, SystemOptions());
                        }
                    });
        server_.Put("/api/options/system",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        if (Authorize(req, res)) {
                            PutSystemOptions(req, res);
                        }
                    });
        server_.Post(R"(/api/test/([a-z-]+))",
                     [this](const httplib::Request& req, httplib::Response& res) {
                         if (Authorize(req, res)) {
                             TestCommand(req.matches[1].str(), req, res);
                         }
                     });
        server_.Get("/api/test/defaults",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        if (Authorize(req, res)) {
                            const TTestCardEntries entries = InitialTestCardEntries();
                            SendJson(res, 200,
                                     {{"RoomBuildingCode", entries.RoomBuildingCode},
                                      {"RoomFloorCode", entries.RoomFloorCode},
                                      {"RoomNo", entries.RoomNo},
                                      {"CheckIn", entries.CheckIn},
                                      {"CheckOut", entries.CheckOut},
                                      {"IsCopy", false}});
                        }
                    });
        server_.Get("/api/records", [this](const httplib::Request& req, httplib::Response& res) {
            if (Authorize(req, res)) {
                Records(req, res);
            }
        });
        server_.Get("/api/log", [this](const httplib::Request& req, httplib::Response& res) {
            if (Authorize(req, res)) {
                Log(req, res);
            }
        });
        server_.Post("/api/restart", [this](const httplib::Request& req, httplib::Response& res) {
            if (Authorize(req, res)) {
                Restart(res);
            }
        });
        server_.Get(R"(/([a-z]*\.?[a-z]*))",
                    [](const httplib::Request& req, httplib::Response& res) {
                        const TConsoleAsset* asset =
                            FindConsoleAsset(req.path == "/" ? "/index.html" : req.path);
                        if (asset == nullptr) {
                            SendError(res, 404, "not-found");
                            return;
                        }
                        res.set_header("Cache-Control", "no-cache");
                        res.set_content(std::string(asset->Body), asset->Type);
                    });
    }

    void Login(const httplib::Request& req, httplib::Response& res) {
        const std::string client = ClientOf(req);
        if (const auto wait = sessions_.RetryAfter(client, Clock::now())) {
            res.set_header("Retry-After", std::to_string(*wait));
            SendError(res, 429, "too-many-attempts", U(GBK("密码错误次数太多，请稍后再试")));
            return;
        }
        const auto body = Body(req, res);
        if (!body) {
            return;
        }
        const auto password = body->find("password");
        if (password == body->end() || !password->is_string()) {
            SendError(res, 400, "bad-request", "password is missing");
            return;
        }
        const bool isDefault = AdminPasswordIsDefault();
        if (isDefault && !FromThisHost(req)) {
            SendError(res, 403, "default-password",
                      U(GBK("管理员密码仍是安装时的默认密码，不能从其他电脑登录。请先在服务器上"
                            "运行 doorlockd --set-password（或在本机打开控制台）更改密码。")));
            return;
        }
        if (!CheckAdminPassword(Utf8ToGbk(password->get<std::string>()))) {
            const auto wait = sessions_.Failed(client, Clock::now());
            const std::string line = GBK("控制台：来自 ") + client + GBK(" 的登录密码错误");
            WriteStandardError(line);
            WriteLog(line);
            if (wait) {
                res.set_header("Retry-After", std::to_string(*wait));
                SendError(res, 429, "too-many-attempts", U(GBK("密码错误次数太多，请稍后再试")));
                return;
            }
            SendError(res, 401, "wrong-password", U(GBK("密码错误 ！")));
            return;
        }
        const auto session = sessions_.Open(client, isDefault, Clock::now());
        res.set_header("Set-Cookie", std::string(kCookieName) + "=" + session.Token +
                                         "; Path=/; HttpOnly; Secure; SameSite=Strict");
        WriteLog(GBK("控制台：") + client + GBK(" 登录"));
        SendJson(res, 200, {{"csrf", session.Csrf}, {"changePassword", isDefault}});
    }

    void ChangePassword(const httplib::Request& req, httplib::Response& res) {
        const auto session = Authorize(req, res, true);
        if (!session) {
            return;
        }
        const auto body = Body(req, res);
        if (!body) {
            return;
        }
        const auto old = body->find("old");
        const auto fresh = body->find("new");
        if (old == body->end() || !old->is_string() || fresh == body->end() ||
            !fresh->is_string()) {
            SendError(res, 400, "bad-request", "old and new are needed");
            return;
        }
        const std::string client = ClientOf(req);
        if (const auto wait = sessions_.RetryAfter(client, Clock::now())) {
            res.set_header("Retry-After", std::to_string(*wait));
            SendError(res, 429, "too-many-attempts");
            return;
        }
        if (!CheckAdminPassword(Utf8ToGbk(old->get<std::string>()))) {
            const auto wait = sessions_.Failed(client, Clock::now());
            WriteStandardError(GBK("控制台：来自 ") + client + GBK(" 的更改密码请求中原密码错误"));
            if (wait) {
                res.set_header("Retry-After", std::to_string(*wait));
                SendError(res, 429, "too-many-attempts");
                return;
            }
            SendError(res, 403, "wrong-password", U(GBK("密码错误 ！")));
            return;
        }
        const std::string newPassword = Utf8ToGbk(fresh->get<std::string>());
        std::string confirmation = newPassword;
        if (const auto confirm = body->find("confirm"); confirm != body->end()) {
            if (!confirm->is_string()) {
                SendError(res, 400, "bad-request", "confirm must be a string");
                return;
            }
            confirmation = Utf8ToGbk(confirm->get<std::string>());
        }
        try {
            if (ChangeAdminPassword(newPassword, confirmation) == TPasswordChange::Mismatch) {
                SendError(res, 400, "mismatch", U(GBK("您两次输入的密码不一致，请重新输入！")));
                return;
            }
        } catch (const std::exception& e) {
            SendError(res, 500, "save-failed", U(e.what()));
            return;
        }
        // The other sessions were opened with the old password.
        sessions_.CloseAllBut(session->Token);
        sessions_.Unrestrict(session->Token);
        WriteLog(GBK("控制台：") + client + GBK(" 更改了管理员密码"));
        SendJson(res, 200, {{"ok", true}, {"message", U(GBK("管理员密码更改成功！"))}});
    }

    void Events(const httplib::Request& req, httplib::Response& res) {
        const auto session = Authorize(req, res);
        if (!session) {
            return;
        }
        if (++streams_ > static_cast<int>(kMostEventStreams)) {
            --streams_;
            SendError(res, 503, "too-many-streams");
            return;
        }
        const std::string token = session->Token;
        auto last = std::make_shared<std::uint64_t>(0);
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, token, last](size_t, httplib::DataSink& sink) {
                if (stopping_ || !sessions_.Find(token, Clock::now(), false)) {
                    sink.done();
                    return false;
                }
                const auto events = RequestEventsAfter(*last, std::chrono::seconds(15));
                std::string chunk;
                for (const TRequestEvent& e : events) {
                    chunk += "id: " + std::to_string(e.Sequence) + "\ndata: " +
                             EventJson(e).dump(-1, ' ', false, json::error_handler_t::replace) +
                             "\n\n";
                    *last = e.Sequence;
                }
                if (chunk.empty()) {
                    chunk = ": keep-alive\n\n";
                }
                return !stopping_ && sink.write(chunk.data(), chunk.size());
            },
            [this](bool) { --streams_; });
    }

    json Status() {
        json status;
        status["version"] = context_.Version;
        TRecordStoreOption store;
        store.Load(context_.DataDir + "Option.ini");
        status["desk"] =
            U(store.Desk.empty() && gSysOption ? DefaultDeskName(gSysOption->DoorlockPortNo)
                                               : store.Desk);
        status["doorlockPort"] = gSysOption ? gSysOption->DoorlockPortNo : 0;
        status["consolePort"] = settings_.Port;
        json encoder = json::array();
        for (const std::string& line : context_.EncoderLines) {
            encoder.push_back(U(line));
        }
        status["encoder"] = {{"lines", encoder}, {"ready", EncoderLibraryStarted()}};
        status["store"] = StoreStatus(store);
        const auto up = std::chrono::system_clock::now() - context_.Started;
        status["uptimeSeconds"] = std::chrono::duration_cast<std::chrono::seconds>(up).count();
        const TRequestCounts counts = RequestCounts();
        json requests = json::array();
        for (const auto& [key, count] : counts.ByKindAndCode) {
            requests.push_back({{"kind", key.first}, {"code", key.second}, {"count", count}});
        }
        status["requests"] = requests;
        struct statvfs space {};
        const TLogSpaceSetting logSpace = ReadLogSpaceSetting(context_.DataDir + "Option.ini");
        if (::statvfs(context_.DataDir.c_str(), &space) == 0) {
            status["freeBytes"] = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
        }
        status["logMinFreeBytes"] =
            logSpace.MinFreeBytes ? json(*logSpace.MinFreeBytes) : json(nullptr);
        json warnings = json::array();
        if (gOption && gSysOption) {
            for (const std::string& w : StartupWarnings(context_.DataDir, gOption->Snapshot(),
                                                        gSysOption->DoorlockPortNo)) {
                warnings.push_back(w);
            }
        }
        if (!logSpace.Warning.empty()) {
            warnings.push_back(logSpace.Warning);
        }
        for (const std::string& w : settings_.Warnings) {
            warnings.push_back(U(w));
        }
        status["warnings"] = warnings;
        json recent = json::array();
        for (const TRequestEvent& e : RequestEventsAfter(0, std::chrono::milliseconds(0))) {
            recent.push_back(EventJson(e));
        }
        status["recent"] = recent;
        status["fingerprint"] = certificate_.Fingerprint;
        return status;
    }

    json StoreStatus(const TRecordStoreOption& option) {
        json store = {{"describe", gRecordManager ? U(gRecordManager->Describe()) : ""}};
        try {
            const auto reader = MakeRecordStore(option, context_.DataDir, true);
            TIssueRecordQuery probe;
            probe.kind = TIssueRecordQuery::Kind::Card;
            probe.key = "-";
            reader->FindIssueRecords(probe);
            store["reachable"] = true;
        } catch (const std::exception& e) {
            store["reachable"] = false;
            store["error"] = U(e.what());
        }
        return store;
    }

    json LockOptions() {
        const TOptionValues values = gOption ? gOption->Snapshot() : TOptionValues();
        const TLockOptionEntries entries = LockOptionEntriesOf(values);
        json ports = json::array();
        for (const char* name : kPortNames) {
            ports.push_back(name);
        }
        json types = json::array();
        for (const char* name : kLockTypeNames) {
            types.push_back(name);
        }
        // The lock system's password is never sent back.
        return {{"PortName", U(entries.PortName)}, {"LockTypeName", U(entries.LockTypeName)},
                {"ClientID", entries.ClientID},    {"SectorNo", entries.SectorNo},
                {"PubDoor", U(entries.PubDoor)},   {"PortNames", ports},
                {"LockTypeNames", types}};
    }

    void PutLockOptions(const httplib::Request& req, httplib::Response& res) {
        const auto body = Body(req, res);
        if (!body) {
            return;
        }
        try {
            // Keys not given keep their values.
            const TOptionValues current = gOption ? gOption->Snapshot() : TOptionValues();
            TLockOptionEntries entries;
            entries.PortName = Field(*body, "PortName").value_or(current.PortName);
            entries.LockTypeName = Field(*body, "LockTypeName").value_or(current.LockTypeName);
            entries.Password = Field(*body, "Password").value_or(current.Password);
            entries.ClientID = Field(*body, "ClientID").value_or(std::to_string(current.ClientID));
            entries.SectorNo = Field(*body, "SectorNo").value_or(std::to_string(current.SectorNo));
            entries.PubDoor = Field(*body, "PubDoor").value_or(current.PubDoor);
            // The dialog's lists: a choice from the list only (or none).
            auto listed = [](const std::string& name, const auto& items) {
                return name.empty() || std::any_of(std::begin(items), std::end(items),
                                                   [&](const char* item) { return name == item; });
            };
            if (body->contains("PortName") && !listed(entries.PortName, kPortNames)) {
                throw EConvertError("'" + entries.PortName + "' is not in the list of ports");
            }
            if (body->contains("LockTypeName") && !listed(entries.LockTypeName, kLockTypeNames)) {
                throw EConvertError("'" + entries.LockTypeName + "' is not in the list of types");
            }
            SaveLockOptions(entries);
        } catch (const EConvertError& e) {
            SendError(res, 400, "invalid", U(e.what()));
            return;
        } catch (const std::exception& e) {
            SendError(res, 500, "save-failed", U(e.what()));
            return;
        }
        WriteLog(GBK("控制台：") + ClientOf(req) + GBK(" 保存了门锁选项"));
        SendJson(res, 200,
                 {{"ok", true}, {"message", U(GBK("请重新启动程序,以启用设置的参数！"))}});
    }

    json SystemOptions() {
        const profile::Profile file = profile::Profile::Read(context_.DataDir + "Option.ini");
        TRecordStoreOption store;
        store.Read(file, context_.DataDir);
        json options = {
            {"DoorlockPortNo", file.Integer("SysOption", "DoorlockPortNo", 8886)},
            {"DelayMinutes", file.Integer("DoorlockOption", "DelayMinutes", 0)},
            {"DelayMinutes2", file.Integer("DoorlockOption", "DelayMinutes2", 0)},
            {"UseNativeDoorlockDb", file.Bool("DoorlockOption", "UseNativeDoorlockDb", false)},
            {"SaveDoorlockRecord", file.Bool("DoorlockOption", "SaveDoorlockRecord", false)},
            {"AllowedClients", U(file.String("SysOption", "AllowedClients", ""))},
            {"CardWaitTimeout", file.Integer("SysOption", "CardWaitTimeout", 20)},
            {"RoomLockTimeout", file.Integer("RecordStore", "RoomLockTimeout", 5)},
            {"PasswordFile", U(file.String("RecordStore", "PasswordFile", ""))},
            {"Desk", U(file.String("RecordStore", "Desk", ""))},
        };
        // The connection text without its password.
        const std::string connection = file.String("RecordStore", "Connection", "");
        std::string shown = connection;
        for (const std::string& secret : ConnectionSecrets(connection)) {
            for (std::size_t at = shown.find(secret); !secret.empty() && at != std::string::npos;
                 at = shown.find(secret, at + 3)) {
                shown.replace(at, secret.size(), "***");
            }
        }
        options["Connection"] = U(shown);
        options["ConnectionHasPassword"] = shown != connection;
        return options;
    }

    void PutSystemOptions(const httplib::Request& req, httplib::Response& res) {
        const auto body = Body(req, res);
        if (!body) {
            return;
        }
        const std::string fileName = context_.DataDir + "Option.ini";
        struct Int {
            const char* key;
            const char* section;
            std::int32_t low, high;
        };
        static const Int kInts[] = {{"DoorlockPortNo", "SysOption", 1, 65535},
                                    {"DelayMinutes", "DoorlockOption", -1440 * 366, 1440 * 366},
                                    {"DelayMinutes2", "DoorlockOption", -1440 * 366, 1440 * 366},
                                    {"CardWaitTimeout", "SysOption", 1, 600},
                                    {"RoomLockTimeout", "RecordStore", 1, 600}};
        struct Write {
            const char* section;
            const char* key;
            std::string value;
        };
        std::vector<Write> writes;
        try {
            // Every value is checked before anything is written.
            for (const Int& entry : kInts) {
                if (const auto text = Field(*body, entry.key)) {
                    const std::int32_t value = StrToInt(*text);
                    if (value < entry.low || value > entry.high) {
                        throw EConvertError(std::string(entry.key) + " must be from " +
                                            std::to_string(entry.low) + " to " +
                                            std::to_string(entry.high));
                    }
                    writes.push_back({entry.section, entry.key, std::to_string(value)});
                }
            }
            for (const char* key : {"UseNativeDoorlockDb", "SaveDoorlockRecord"}) {
                if (const auto text = Field(*body, key)) {
                    if (*text != "0" && *text != "1") {
                        throw EConvertError(std::string(key) + " must be true or false");
                    }
                    writes.push_back({"DoorlockOption", key, *text});
                }
            }
            if (const auto text = Field(*body, "AllowedClients")) {
                std::vector<std::string> malformed;
                const TAllowedClients list = TAllowedClients::Parse(*text, &malformed);
                if (!malformed.empty() || list.Nobody()) {
                    throw EConvertError("AllowedClients: '" +
                                        (malformed.empty() ? *text : malformed.front()) +
                                        "' is no address or network");
                }
                writes.push_back({"SysOption", "AllowedClients", *text});
            }
            for (const char* key : {"PasswordFile", "Desk"}) {
                if (const auto text = Field(*body, key)) {
                    if (text->find_first_of("\r\n") != std::string::npos) {
                        throw EConvertError(std::string(key) + " must be one line");
                    }
                    writes.push_back({"RecordStore", key, *text});
                }
            }
            if (const auto text = Field(*body, "Connection")) {
                const json shown = SystemOptions()["Connection"];
                // The text as shown (its password hidden) keeps the stored one.
                if (U(*text) != shown.get<std::string>()) {
                    if (text->find_first_of("\r\n") != std::string::npos) {
                        throw EConvertError("Connection must be one line");
                    }
                    writes.push_back({"RecordStore", "Connection", *text});
                }
            }
        } catch (const EConvertError& e) {
            SendError(res, 400, "invalid", U(e.what()));
            return;
        }
        try {
            std::vector<TOptionKey> keys;
            for (const Write& w : writes) {
                keys.push_back({fileName, w.section, w.key, w.value});
            }
            SaveOptionKeys(keys);
        } catch (const std::exception& e) {
            SendError(res, 500, "save-failed", U(e.what()));
            return;
        }
        WriteLog(GBK("控制台：") + ClientOf(req) + GBK(" 保存了系统选项"));
        SendJson(res, 200,
                 {{"ok", true}, {"message", U(GBK("请重新启动程序,以启用设置的参数！"))}});
    }

    // A card command of the console in the live list, as requests are.
    static void PublishTest(const httplib::Request& req, const char* kind, bool ok,
                            std::int64_t cardNo, const std::string& room = "") {
        TRequestEvent event;
        event.Time = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
        event.Client = ClientOf(req);
        event.Kind = kind;
        event.Room = room;
        event.ResultCode = ok ? "200" : "500";
        event.CardNo = cardNo;
        PublishRequestEvent(std::move(event));
    }

    void TestCommand(const std::string& command, const httplib::Request& req,
                     httplib::Response& res) {
        // Whose test it is, in the log before the driver's own entries.
        const auto logTest = [&req](const std::string& what) {
            WriteLog(GBK("控制台：") + ClientOf(req) + GBK(" 测试") + what);
        };
        try {
            if (command == "open-port") {
                logTest(GBK("：打开串口"));
                SendJson(res, 200, {{"ok", TestOpenPort()}});
            } else if (command == "close-port") {
                logTest(GBK("：关闭串口"));
                SendJson(res, 200, {{"ok", TestClosePort()}});
            } else if (command == "beep") {
                logTest(GBK("：蜂鸣"));
                TestBeep();
                SendJson(res, 200, {{"ok", true}});
            } else if (command == "erase") {
                logTest(GBK("：注销卡"));
                const bool ok = TestEraseCard();
                PublishTest(req, "TestErase", ok, 0);
                SendJson(res, 200, {{"ok", ok}});
            } else if (command == "read") {
                logTest(GBK("：读卡"));
                const std::int64_t cardNo = TestReadCard();
                PublishTest(req, "TestRead", cardNo != 0, cardNo);
                SendJson(res, 200, {{"ok", cardNo != 0}, {"CardNo", cardNo}});
            } else if (command == "write") {
                const auto body = Body(req, res);
                if (!body) {
                    return;
                }
                TTestCardEntries entries = InitialTestCardEntries();
                entries.RoomBuildingCode =
                    Field(*body, "RoomBuildingCode").value_or(entries.RoomBuildingCode);
                entries.RoomFloorCode =
                    Field(*body, "RoomFloorCode").value_or(entries.RoomFloorCode);
                entries.RoomNo = Field(*body, "RoomNo").value_or(entries.RoomNo);
                entries.CheckIn = Field(*body, "CheckIn").value_or(entries.CheckIn);
                entries.CheckOut = Field(*body, "CheckOut").value_or(entries.CheckOut);
                entries.IsCopy = Field(*body, "IsCopy").value_or("0") == "1";
                WriteLog(TLogEntry{GBK("控制台：") + ClientOf(req) + GBK(" 测试：写卡，房间 "),
                                   RequestValue(entries.RoomBuildingCode + entries.RoomFloorCode +
                                                entries.RoomNo)});
                const TTestCardResult result = TestWriteCard(entries);
                PublishTest(req, "TestWrite", result.Written, result.CardNo,
                            entries.RoomBuildingCode + entries.RoomFloorCode + entries.RoomNo);
                SendJson(res, 200, {{"ok", result.Written}, {"CardNo", result.CardNo}});
            } else {
                SendError(res, 404, "not-found");
            }
        } catch (const EConvertError& e) {
            SendError(res, 400, "invalid", U(e.what()));
        } catch (const std::exception& e) {
            SendError(res, 500, "failed", U(e.what()));
        }
    }

    void Records(const httplib::Request& req, httplib::Response& res) {
        TIssueRecordQuery query;
        const std::string room = req.get_param_value("room");
        const std::string card = req.get_param_value("card");
        if (room.empty() == card.empty()) {
            SendError(res, 400, "bad-request", "give room or card");
            return;
        }
        query.kind = room.empty() ? TIssueRecordQuery::Kind::Card : TIssueRecordQuery::Kind::Room;
        query.key = Utf8ToGbk(room.empty() ? card : room);
        if (req.has_param("since")) {
            query.Since = QueryMoment(req.get_param_value("since"), false);
            if (!query.Since) {
                SendError(res, 400, "bad-request", "since is no date");
                return;
            }
        }
        if (req.has_param("until")) {
            query.Before = QueryMoment(req.get_param_value("until"), true);
            if (!query.Before) {
                SendError(res, 400, "bad-request", "until is no date");
                return;
            }
        }
        std::vector<TIssueRecordRow> rows;
        try {
            TRecordStoreOption option;
            option.Load(context_.DataDir + "Option.ini");
            rows = MakeRecordStore(option, context_.DataDir, true)->FindIssueRecords(query);
        } catch (const std::exception& e) {
            SendError(res, 503, "store", U(e.what()));
            return;
        }
        if (req.get_param_value("format") == "csv") {
            std::string csv = "\xEF\xBB\xBF"
                              "OpratingTime,RoomNo,Desk,CardNo,IsCopy,GuestName,LastCheckInTime,"
                              "CheckInTime,CheckOutTime\r\n";
            for (const TIssueRecordRow& r : rows) {
                const std::string cells[] = {r.OpratingTime,
                                             r.RoomNo,
                                             r.Desk,
                                             r.CardNo,
                                             r.IsCopy ? "1" : "0",
                                             r.GuestName,
                                             r.LastCheckInTime,
                                             r.CheckInTime,
                                             r.CheckOutTime};
                for (std::size_t i = 0; i < std::size(cells); ++i) {
                    csv += (i == 0 ? "" : ",") + CsvCell(U(cells[i]));
                }
                csv += "\r\n";
            }
            res.set_header("Content-Disposition", "attachment; filename=\"records.csv\"");
            res.set_content(csv, "text/csv; charset=utf-8");
            return;
        }
        json list = json::array();
        for (const TIssueRecordRow& r : rows) {
            list.push_back({{"OpratingTime", U(r.OpratingTime)},
                            {"RoomNo", U(r.RoomNo)},
                            {"Desk", U(r.Desk)},
                            {"CardNo", U(r.CardNo)},
                            {"IsCopy", r.IsCopy},
                            {"GuestName", U(r.GuestName)},
                            {"LastCheckInTime", U(r.LastCheckInTime)},
                            {"CheckInTime", U(r.CheckInTime)},
                            {"CheckOutTime", U(r.CheckOutTime)}});
        }
        SendJson(res, 200, {{"records", list}});
    }

    void Log(const httplib::Request& req, httplib::Response& res) {
        const std::string date = req.get_param_value("date");
        if (!ValidLogDate(date)) {
            SendError(res, 400, "bad-request", "date must be yyyymmdd");
            return;
        }
        // The file is named by the date alone: no path comes from a request.
        const std::string path = context_.DataDir + date + ".LOG";
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat info {};
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            if (fd >= 0) {
                ::close(fd);
            }
            SendError(res, 404, "no-log", "there is no log of that day");
            return;
        }
        if (info.st_size > kMostLogBytes) {
            ::close(fd);
            SendError(res, 413, "too-large", "the day's log is too large to send");
            return;
        }
        std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        bytes.resize(done);
        if (req.get_param_value("format") == "raw") {
            res.set_header("Content-Disposition", "attachment; filename=\"" + date + ".LOG\"");
            res.set_content(bytes, "application/octet-stream");
            return;
        }
        SendJson(res, 200, {{"date", date}, {"text", GbkToUtf8(bytes)}});
    }

    void Restart(httplib::Response& res) {
        // Under systemd (which sets INVOCATION_ID for the service) the
        // service ends with the restart code and its unit starts it again.
        const char* invocation = std::getenv("INVOCATION_ID");
        if (invocation == nullptr || *invocation == '\0') {
            SendError(
                res, 409, "no-service-manager",
                U(GBK(
                    "服务器不是由 systemd 运行的，无法从控制台重新启动；请在终端中重新启动它。")));
            return;
        }
        gRestartRequested = true;
        WriteStandardError(GBK("控制台要求重新启动服务"));
        SendJson(res, 200, {{"ok", true}});
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }

    std::string Metrics() {
        const TRequestCounts counts = RequestCounts();
        std::string out;
        out += "# HELP doorlock_requests_total Card requests by kind and answer code.\n"
               "# TYPE doorlock_requests_total counter\n";
        std::uint64_t dropped = 0;
        for (const auto& [key, count] : counts.ByKindAndCode) {
            out += "doorlock_requests_total{kind=\"" + key.first + "\",code=\"" + key.second +
                   "\"} " + std::to_string(count) + "\n";
            if (key.second == "dropped") {
                dropped += count;
            }
        }
        out += "# HELP doorlock_card_operation_seconds Card operations at the encoder, with "
               "their bookkeeping.\n# TYPE doorlock_card_operation_seconds summary\n";
        for (const auto& [kind, value] : counts.Durations) {
            out += "doorlock_card_operation_seconds_sum{kind=\"" + kind + "\"} " +
                   std::to_string(value.second) + "\n";
            out += "doorlock_card_operation_seconds_count{kind=\"" + kind + "\"} " +
                   std::to_string(value.first) + "\n";
        }
        out += "# HELP doorlock_encoder_failures_total Failed calls of the encoder library by "
               "its code.\n# TYPE doorlock_encoder_failures_total counter\n";
        for (const auto& [code, count] : counts.EncoderFailures) {
            out += "doorlock_encoder_failures_total{code=\"" + code + "\"} " +
                   std::to_string(count) + "\n";
        }
        out += "# HELP doorlock_dropped_card_operations_total Card operations dropped before "
               "their turn.\n# TYPE doorlock_dropped_card_operations_total counter\n"
               "doorlock_dropped_card_operations_total " +
               std::to_string(dropped) + "\n";
        out += "# HELP doorlock_console_event_streams Live lists open on the console.\n"
               "# TYPE doorlock_console_event_streams gauge\n"
               "doorlock_console_event_streams " +
               std::to_string(streams_.load()) + "\n";
        const auto up = std::chrono::system_clock::now() - context_.Started;
        out += "# HELP doorlock_uptime_seconds Seconds since the server started.\n"
               "# TYPE doorlock_uptime_seconds gauge\ndoorlock_uptime_seconds " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(up).count()) + "\n";
        return out;
    }

    TConsoleSettings settings_;
    TConsoleContext context_;
    TConsoleCertificate certificate_;
    TConsoleSessions sessions_;
    httplib::SSLServer server_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
};

TWebConsole::TWebConsole() = default;

TWebConsole::~TWebConsole() {
    Stop();
}

void TWebConsole::Start(const TConsoleSettings& settings, const TConsoleContext& context) {
    if (!settings.CertFile.empty() != !settings.KeyFile.empty()) {
        throw std::runtime_error("[WebConsole] CertFile and KeyFile must both be given");
    }
    const TConsoleCertificate certificate =
        PrepareConsoleCertificate(context.DataDir, settings.CertFile, settings.KeyFile);
    if (certificate.Made) {
        WriteStandardError(GBK("控制台：在数据文件夹中生成了自签名证书 ") + certificate.CertFile);
    }
    auto impl = std::make_unique<Impl>(settings, context, certificate);
    impl->Start();
    impl_ = std::move(impl);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "localhost");
    }
    WriteStandardError(GBK("控制台：https://") + host + ":" + std::to_string(settings.Port) +
                       GBK("/ （本机：https://localhost:") + std::to_string(settings.Port) +
                       GBK("/）"));
    WriteStandardError(GBK("控制台证书的 SHA-256 指纹：") + certificate.Fingerprint);
}

void TWebConsole::Stop() {
    if (impl_) {
        impl_->Stop();
        impl_.reset();
    }
}

std::uint16_t TWebConsole::Port() const {
    return impl_ ? impl_->Port() : 0;
}

namespace {

std::unique_ptr<TWebConsole> gConsole;

} // namespace

void StartWebConsole(const TConsoleContext& context) {
    TConsoleSettings settings;
    settings.Load(context.DataDir + "Option.ini", context.DataDir,
                  gSysOption ? gSysOption->DoorlockPortNo : 8886);
    for (const std::string& warning : settings.Warnings) {
        WriteStandardError(warning);
    }
    if (!settings.Enabled) {
        WriteStandardError(GBK("控制台已关闭（[WebConsole] Enabled=0）"));
        return;
    }
    auto console = std::make_unique<TWebConsole>();
    try {
        console->Start(settings, context);
        gConsole = std::move(console);
    } catch (const std::exception& e) {
        WriteStandardError(GBK("控制台无法启动：") + std::string(e.what()));
    }
}

void StopWebConsole() {
    if (gConsole) {
        gConsole->Stop();
        gConsole.reset();
    }
}
