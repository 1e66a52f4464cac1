/*
 * Answers the console's HTTP requests. Install registers the routes; a request first passes the
 * address and header checks there, then the wrapper made by Allow, which refuses foreign changes
 * and asks Authorize for a session where one is needed, and only then reaches its handler. The
 * handlers share the session table, the count of open event streams and one kept look at the
 * record store. Answers that stream run on after their handler has returned, so what they use is
 * copied or held by shared pointers. Messages are GBK inside the program and become UTF-8 on their
 * way into an answer.
 */
#include "server/console/ConsoleRoutesUnit.h"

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
#include "server/ServiceManagerUnit.h"
#include "server/StandardErrorUnit.h"
#include "server/StartupWarningUnit.h"
#include "server/console/ConsoleHttpUnit.h"
#include "server/console/ConsoleMappingUnit.h"
#include "server/console/ConsoleMetricsUnit.h"
#include "server/console/ConsolePagesUnit.h"
#include "server/console/ConsoleServerUnit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;

// Set by Restart before it raises SIGTERM, so that the end of the program can be told from a plain
// stop through RestartRequested. Nothing here sets it back.
std::atomic<bool> gRestartRequested{false};

// For GBK text going into a JSON answer. Log and standard error lines stay in GBK and must not
// pass through it, nor may text that is UTF-8 already.
std::string U(const std::string& gbk) {
    return GbkToUtf8(gbk);
}

// A card command of the console in the live list, as requests are, with
// the failure entries the command logged.
void PublishTest(const httplib::Request& req, const char* kind, bool ok, std::int64_t cardNo,
                 const std::string& room, std::string failures) {
    TRequestEvent event;
    event.Time = FormatDateTime("yyyy-mm-dd hh:nn:ss", Now());
    event.Client = ClientOf(req);
    event.Kind = kind;
    event.Room = room;
    // The event carries an answer code like a request's. The HTTP answer to a failed card command
    // is still 200, with ok false in its body.
    event.ResultCode = ok ? "200" : "500";
    event.CardNo = cardNo;
    // Failure entries caught during a command that succeeded in the end are left out of the event.
    if (!ok) {
        event.Reason = std::move(failures);
    }
    PublishRequestEvent(std::move(event));
}

// A descriptor closed when the last of its holders goes (a log sent a piece
// at a time).
struct TOpenFile {
    // Takes over the descriptor, also the -1 of a failed open, which the destructor passes over.
    // The holder checks fd before reading.
    explicit TOpenFile(int descriptor) : fd(descriptor) {}
    ~TOpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // A copy would close the same descriptor twice, and by the second time its number may belong
    // to another file.
    TOpenFile(const TOpenFile&) = delete;
    TOpenFile& operator=(const TOpenFile&) = delete;
    const int fd;
};

// Fills `buffer` from `offset` of `fd` as far as the file goes; the bytes
// read, or -1.
ssize_t ReadAt(int fd, std::string& buffer, std::uint64_t offset) {
    // pread may give fewer bytes than asked, hence the loop. It leaves the descriptor's own
    // position alone, so calls for different offsets do not disturb each other.
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
        // A signal came before any byte was read; the same piece is asked for again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        // The end of the file. The count is then smaller than the buffer, whose remaining bytes
        // keep what they held, so a caller must go by the count and not by the buffer's size.
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A room's or a card's records sent as the store gives them, some 64 KiB at
// a time, as CSV or JSON: a row is held only until its batch is sent.
// False when the client takes no more or the store fails midway (the
// connection is then closed, the answer cut short).
bool SendRecords(TRecordStore& store, const TIssueRecordQuery& query, bool csv, bool saving,
                 httplib::DataSink& sink) {
    constexpr std::size_t kBatch = 64 * 1024;
    // The row callback returns nothing, so an exception is its way out of the walk. This type is
    // no std::exception, which keeps a client that left from being logged as a failure of the
    // store.
    struct TClientGone {};
    // The head waits in the first batch, so a query without rows still gives a whole document.
    std::string batch = csv ? RecordsCsvHead() : RecordsJsonHead(saving);
    bool first = true;
    try {
        store.ForEachIssueRecord(query, [&](const TIssueRecordRow& row) {
            if (csv) {
                batch += RecordCsvLine(row);
            } else {
                batch += first ? "" : ",";
                // With `replace`, bytes that are not valid UTF-8 become the replacement character.
                // The default would throw, and one bad name would end the answer midway.
                batch += RecordJson(row).dump(-1, ' ', false, json::error_handler_t::replace);
            }
            first = false;
            // Looked at after the row is added, so a row is never split between batches: 65,500
            // bytes are below 65,536 and wait, a row of 300 makes 65,800, and these go out
            // together.
            if (batch.size() >= kBatch) {
                if (!sink.write(batch.data(), batch.size())) {
                    throw TClientGone{};
                }
                batch.clear();
            }
        });
    } catch (const TClientGone&) {
        return false;
    } catch (const std::exception& e) {
        WriteLog(GBK("控制台：读取记录时记录库出错，记录未能全部发出：") + std::string(e.what()));
        return false;
    }
    // Reached only after the whole walk, so JSON that was cut short lacks its end and does not
    // parse as a complete answer.
    if (!csv) {
        batch += RecordsJsonTail();
    }
    if (!sink.write(batch.data(), batch.size())) {
        return false;
    }
    // Sends the closing chunk that tells the client the answer is complete; the failure paths
    // above leave without it.
    sink.done();
    return true;
}

} // namespace

bool RestartRequested() {
    return gRestartRequested.load();
}

// start_ is drawn once for each object and goes out with both the status and the event stream. A
// page can tell by it that sequence numbers it remembers belong to an earlier run.
TConsoleRoutes::TConsoleRoutes(const TConsoleSettings& settings, const TConsoleContext& context,
                               std::string fingerprint)
    : settings_(settings), context_(context), fingerprint_(std::move(fingerprint)),
      start_(RandomHex(8)), sessions_(std::chrono::minutes(settings.SessionMinutes)) {}

// Wraps a handler so that it runs only once the request's origin and right are settled. The
// wrapper keeps `this`, so the routes must outlive the server they are installed in. The session
// pointer a handler gets points to a local copy and is good only until the handler returns.
httplib::Server::Handler TConsoleRoutes::Allow(TRight right, THandler handler) {
    return [this, right, handler = std::move(handler)](const httplib::Request& req,
                                                       httplib::Response& res) {
        // Before any right is looked at: no password is checked for a page
        // of another site.
        if (const auto refused = RefusedChange(req)) {
            SendError(res, refused->first, refused->second,
                      refused->first == 415 ? "a change must be sent as application/json"
                                            : "a change must come from the console's own pages");
            return;
        }
        switch (right) {
        // Anyone gets a null session even when a valid cookie came along; Login and Logout look
        // the cookie up themselves.
        case TRight::Anyone:
            handler(req, res, nullptr);
            return;
        case TRight::MetricsClient:
            if (!AddressAllowed(req, settings_.MetricsClients)) {
                SendError(res, 403, "not-allowed");
                return;
            }
            handler(req, res, nullptr);
            return;
        case TRight::PasswordChange:
        case TRight::Admin:
            // Without a session, Authorize has sent the refusal already, so nothing more may be
            // written here.
            if (const auto session = Authorize(req, res, right == TRight::PasswordChange)) {
                handler(req, res, &*session);
            }
            return;
        }
    };
}

// Gives the session, or answers the request itself and gives nothing. A request without a live
// session gets 401, a change without the session's token 403, and a session limited to changing
// the password 403 outside that call.
std::optional<TConsoleSessions::TSession>
TConsoleRoutes::Authorize(const httplib::Request& req, httplib::Response& res, bool passwordCall) {
    auto session = sessions_.Find(CookieToken(req, settings_.Port), Clock::now());
    if (!session) {
        SendError(res, 401, "login", U(GBK("请先登录")));
        return std::nullopt;
    }
    // Reads need no token, so a GET route must not change anything: it would lack this check.
    if (req.method != "GET" && req.method != "HEAD" &&
        !TConsoleSessions::CsrfMatches(*session, req.get_header_value("X-CSRF-Token"))) {
        SendError(res, 403, "csrf", "the request lacks the session's X-CSRF-Token");
        return std::nullopt;
    }
    // A login with the installation's password gets such a session: GET /api/status answers 403
    // change-password until POST /api/password has succeeded. The page goes by that code.
    if (session->ChangePasswordOnly && !passwordCall) {
        SendError(res, 403, "change-password", U(GBK("请先更改管理员密码")));
        return std::nullopt;
    }
    return session;
}

// Route order matters, because httplib takes the first pattern that matches. The handlers refer to
// this object and not to the server.
void TConsoleRoutes::Install(httplib::Server& server) {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    using Session = const TSession*;
    // Runs before a route is sought, so a refused address learns nothing of which paths exist.
    // Closing the connection makes such a client connect anew for its next try.
    server.set_pre_routing_handler([this](Req req, Res res) {
        if (!AddressAllowed(req, settings_.AllowedClients)) {
            res.set_header("Connection", "close");
            SendError(res, 403, "not-allowed");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.headers.size() > kConsoleMostHeaders) {
            res.set_header("Connection", "close");
            SendError(res, 431, "too-many-headers");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_post_routing_handler([](Req req, Res res) {
        // Scripts and styles may come only from the console's own address. An inline script or
        // style added to a page would be blocked by the browser, so both belong in the served
        // files.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; frame-ancestors 'none'; form-action 'self'; "
                       "base-uri 'none'");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        // The browser keeps to https for this host for a year: 365 * 24 * 3600 = 31,536,000
        // seconds.
        res.set_header("Strict-Transport-Security", "max-age=31536000");
        // rfind from position 0 tests only the beginning of the path: /api/status matches, /x/api/
        // does not. These answers hold live or private data that no cache should keep.
        if (req.path.rfind("/api/", 0) == 0 || req.path == "/metrics") {
            res.set_header("Cache-Control", "no-store");
        }
    });

    server.Get("/metrics", Allow(TRight::MetricsClient, [this](Req, Res res, Session) {
                   res.set_content(Metrics(), "text/plain; version=0.0.4; charset=utf-8");
               }));
    server.Post("/api/login",
                Allow(TRight::Anyone, [this](Req req, Res res, Session) { Login(req, res); }));
    server.Post("/api/logout",
                Allow(TRight::Anyone, [this](Req req, Res res, Session) { Logout(req, res); }));
    server.Post("/api/password",
                Allow(TRight::PasswordChange, [this](Req req, Res res, Session session) {
                    ChangePassword(req, res, *session);
                }));
    server.Get("/api/status", Allow(TRight::Admin, [this](Req, Res res, Session) {
                   SendJson(res, 200, Status());
               }));
    server.Get("/api/events", Allow(TRight::Admin, [this](Req, Res res, Session session) {
                   Events(res, *session);
               }));
    // Before the options exist, their default values are shown.
    server.Get("/api/options/lock", Allow(TRight::Admin, [](Req, Res res, Session) {
                   SendJson(res, 200,
                            LockOptionsJson(gOption ? gOption->Snapshot() : TOptionValues()));
               }));
    server.Put("/api/options/lock", Allow(TRight::Admin, [this](Req req, Res res, Session) {
                   PutLockOptions(req, res);
               }));
    // Read from the file at each request, so the page shows what is saved there and not values
    // held in memory.
    server.Get("/api/options/system", Allow(TRight::Admin, [this](Req, Res res, Session) {
                   SendJson(
                       res, 200,
                       SystemOptionsJson(profile::Profile::Read(context_.DataDir + "Option.ini")));
               }));
    server.Put("/api/options/system", Allow(TRight::Admin, [this](Req req, Res res, Session) {
                   PutSystemOptions(req, res);
               }));
    // The last part of the path becomes the command. Only POST is taken, so the GET for
    // /api/test/defaults below does not meet this pattern.
    server.Post(R"(/api/test/([a-z-]+))", Allow(TRight::Admin, [this](Req req, Res res, Session) {
                    TestCommand(req.matches[1].str(), req, res);
                }));
    server.Get("/api/test/defaults", Allow(TRight::Admin, [](Req, Res res, Session) {
                   SendJson(res, 200, TestCardEntriesJson(InitialTestCardEntries()));
               }));
    server.Get("/api/records",
               Allow(TRight::Admin, [this](Req req, Res res, Session) { Records(req, res); }));
    server.Get("/api/log",
               Allow(TRight::Admin, [this](Req req, Res res, Session) { Log(req, res); }));
    server.Post("/api/restart",
                Allow(TRight::Admin, [this](Req, Res res, Session) { Restart(res); }));
    // One path segment of small letters with at most one dot: "/" and "/console.js" fit, a second
    // slash, a digit or a hyphen does not. It fits /metrics too, so it must stay behind that
    // route, or the metrics would be answered 404.
    server.Get(R"(/([a-z]*\.?[a-z]*))", Allow(TRight::Anyone, [](Req req, Res res, Session) {
                   const TConsoleAsset* asset =
                       FindConsoleAsset(req.path == "/" ? "/index.html" : req.path);
                   if (asset == nullptr) {
                       SendError(res, 404, "not-found");
                       return;
                   }
                   // The browser may keep the page but must ask again before using it, so a newly
                   // installed program's pages are not hidden by old ones.
                   res.set_header("Cache-Control", "no-cache");
                   res.set_content(std::string(asset->Body), asset->Type);
               }));
}

// The order of the checks matters: a client that has to wait is turned away before its body is
// read, and while the default password stands, a remote client is refused before its password is
// compared. It therefore gets no hint whether the guess was right.
void TConsoleRoutes::Login(const httplib::Request& req, httplib::Response& res) {
    const std::string client = ClientOf(req);
    // Wrong passwords from everywhere hold up no client that has a session
    // already, nor this host.
    const bool spared =
        FromThisHost(req) ||
        sessions_.Find(CookieToken(req, settings_.Port), Clock::now(), false).has_value();
    if (const auto wait = sessions_.RetryAfter(client, Clock::now(), spared)) {
        res.set_header("Retry-After", std::to_string(*wait));
        SendError(res, 429, "too-many-attempts", U(GBK("密码错误次数太多，请稍后再试")));
        return;
    }
    // On failure Body has answered already, here as in the other handlers, which is why they just
    // return.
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
    // This refusal is not counted as a failed try, as no password was checked.
    if (isDefault && !FromThisHost(req)) {
        SendError(res, 403, "default-password",
                  U(GBK("管理员密码仍是安装时的默认密码，不能从其他电脑登录。请先在服务器上"
                        "运行 doorlockd --set-password（或在本机打开控制台）更改密码。")));
        return;
    }
    // Identifies the password this check was made against. Open gets it back and gives no session
    // when the password has changed in the meantime.
    std::uint64_t generation = 0;
    if (!CheckAdminPassword(PasswordEntryFromUtf8(password->get<std::string>()), &generation)) {
        // The failed try is counted first, and it may be the one that starts a wait. In that case
        // this very answer is 429 with the seconds to wait, not 401.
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
    const auto session = sessions_.Open(client, isDefault, generation, Clock::now());
    if (!session) {
        // The password was changed while this one was checked.
        SendError(res, 401, "password-changed", U(GBK("管理员密码刚刚更改，请用新密码登录")));
        return;
    }
    // Browsers do not keep cookies apart by port, so the name contains it; two consoles on one
    // host would otherwise overwrite each other's. HttpOnly hides the token from the page's
    // scripts, which get the separate csrf value in the body. Without Max-Age the cookie goes when
    // the browser's session ends.
    res.set_header("Set-Cookie", ConsoleCookieName(settings_.Port) + "=" + session->Token +
                                     "; Path=/; HttpOnly; Secure; SameSite=Strict");
    WriteLog(GBK("控制台：") + client + GBK(" 登录"));
    SendJson(res, 200, {{"csrf", session->Csrf}, {"changePassword", isDefault}});
}

// Open to anyone, so that a browser whose session has run out can still get rid of its cookie and
// is answered ok.
void TConsoleRoutes::Logout(const httplib::Request& req, httplib::Response& res) {
    const std::string token = CookieToken(req, settings_.Port);
    auto session = sessions_.Find(token, Clock::now());
    // The token is asked for only while a session is live: without one there is nothing another
    // site could end.
    if (session && !TConsoleSessions::CsrfMatches(*session, req.get_header_value("X-CSRF-Token"))) {
        SendError(res, 403, "csrf");
        return;
    }
    sessions_.Close(token);
    // Max-Age=0 makes the browser drop the cookie. Name and path must be those Login used, or the
    // old cookie would stay.
    res.set_header("Set-Cookie", ConsoleCookieName(settings_.Port) +
                                     "=; Path=/; Max-Age=0; HttpOnly; Secure; "
                                     "SameSite=Strict");
    SendJson(res, 200, {{"ok", true}});
}

// The old password is asked for again although a session is open, so an unattended browser is not
// enough to change it. Wrong ones count as failed tries just as in Login.
void TConsoleRoutes::ChangePassword(const httplib::Request& req, httplib::Response& res,
                                    const TSession& session) {
    const auto body = Body(req, res);
    if (!body) {
        return;
    }
    const auto old = body->find("old");
    const auto fresh = body->find("new");
    if (old == body->end() || !old->is_string() || fresh == body->end() || !fresh->is_string()) {
        SendError(res, 400, "bad-request", "old and new are needed");
        return;
    }
    const std::string client = ClientOf(req);
    // Passed as spared, since the caller holds a session already; Login does the same for such
    // clients.
    if (const auto wait = sessions_.RetryAfter(client, Clock::now(), true)) {
        res.set_header("Retry-After", std::to_string(*wait));
        SendError(res, 429, "too-many-attempts");
        return;
    }
    if (!CheckAdminPassword(PasswordEntryFromUtf8(old->get<std::string>()))) {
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
    const TPasswordEntry newPassword = PasswordEntryFromUtf8(fresh->get<std::string>());
    // `confirm` is optional: when the body lacks it, the new password stands for both entries.
    TPasswordEntry confirmation = newPassword;
    if (const auto confirm = body->find("confirm"); confirm != body->end()) {
        if (!confirm->is_string()) {
            SendError(res, 400, "bad-request", "confirm must be a string");
            return;
        }
        confirmation = PasswordEntryFromUtf8(confirm->get<std::string>());
    }
    std::uint64_t generation = 0;
    try {
        const TPasswordChange outcome = ChangeAdminPassword(newPassword, confirmation, &generation);
        if (outcome != TPasswordChange::Changed) {
            // The last arm takes whatever was not named before it, so a new refusal added to
            // TPasswordChange would be reported as unconvertible until it gets an arm of its own.
            const char* code = outcome == TPasswordChange::Mismatch  ? "mismatch"
                               : outcome == TPasswordChange::Empty   ? "empty"
                               : outcome == TPasswordChange::Default ? "installation-default"
                                                                     : "unconvertible";
            SendError(res, 400, code, U(PasswordChangeMessage(outcome, newPassword)));
            return;
        }
    } catch (const std::exception& e) {
        // Leaving here keeps all sessions as they were, the limited one included.
        SendError(res, 500, "save-failed", U(e.what()));
        return;
    }
    // The other sessions were opened with the old password.
    sessions_.CloseAllBut(session.Token);
    // The session that made the change goes on without a new login: it is handed the new
    // password's generation and freed of the limit to the password call.
    sessions_.Unrestrict(session.Token, generation);
    WriteLog(GBK("控制台：") + client + GBK(" 更改了管理员密码"));
    SendJson(res, 200, {{"ok", true}, {"message", U(GBK("管理员密码更改成功！"))}});
}

void TConsoleRoutes::Events(httplib::Response& res, const TSession& session) {
    // Counted first and compared after, so two requests at the same moment cannot both take the
    // last place. With a limit of 4 and 4 open, the count goes to 5, is too high and goes back to
    // 4. For an accepted stream, the release callback at the end of this method gives the place
    // back.
    if (++streams_ > static_cast<int>(TWebConsole::kMostEventStreams)) {
        --streams_;
        SendError(res, 503, "too-many-streams");
        return;
    }
    // Copied because `session` is gone by the time the provider runs.
    const std::string token = session.Token;
    // The provider is called again for each chunk, and its captures are constant; what must last
    // from one call to the next lives behind these shared pointers, one pair for each stream. Zero
    // asks for the events from the earliest still kept.
    auto last = std::make_shared<std::uint64_t>(0);
    auto started = std::make_shared<bool>(false);
    // Asks a reverse proxy that knows this header to pass events on at once instead of gathering
    // them.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, token, last, started](size_t, httplib::DataSink& sink) {
            // Looked up again before each chunk, so a logout or a password change made elsewhere
            // also ends streams already open.
            if (stopping_ || !sessions_.Find(token, Clock::now(), false)) {
                sink.done();
                return false;
            }
            std::string chunk;
            if (!*started) {
                // The start the sequence numbers count from comes first.
                *started = true;
                chunk = "event: start\ndata: " + json{{"start", start_}}.dump() + "\n\n";
                return sink.write(chunk.data(), chunk.size());
            }
            // Waits up to 15 seconds for events newer than `last`. A stream's end is therefore
            // noticed between waits, not in the middle of one.
            const auto events = RequestEventsAfter(*last, std::chrono::seconds(15));
            for (const TRequestEvent& e : events) {
                // JSON escapes line breaks inside strings, so one data line holds an event and the
                // blank line ends it. `last` moves along with each: after 42 and 43 the next call
                // asks for those behind 43.
                chunk += "id: " + std::to_string(e.Sequence) + "\ndata: " +
                         EventJson(e).dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
                *last = e.Sequence;
            }
            // A line that begins with a colon is a comment which the browser ignores. Writing it
            // still serves to find out that a client is gone, since the write then fails.
            if (chunk.empty()) {
                chunk = ": keep-alive\n\n";
            }
            return !stopping_ && sink.write(chunk.data(), chunk.size());
        },
        [this](bool) { --streams_; });
}

// Gathers the status page's data afresh at each call, apart from the look at the store, which may
// be some seconds old. The option objects may be null, and each use allows for that.
nlohmann::json TConsoleRoutes::Status() {
    TConsoleStatus status;
    status.Version = context_.Version;
    TRecordStoreOption store;
    store.Load(context_.DataDir + "Option.ini");
    status.Desk =
        store.Desk.empty() && gSysOption ? DefaultDeskName(gSysOption->DoorlockPortNo) : store.Desk;
    status.DoorlockPort = gSysOption ? gSysOption->DoorlockPortNo : 0;
    status.ConsolePort = settings_.Port;
    status.EncoderLines = context_.EncoderLines;
    status.EncoderReady = EncoderLibraryStarted();
    // Neither waits for a card: the description is kept aside by the
    // manager, the look goes through a reader's connection of its own.
    status.StoreDescription = gRecordManager ? gRecordManager->Describe() : "";
    const TStoreLook look = LookAtStore(store);
    status.StoreReachable = look.Reachable;
    status.StoreError = look.Error;
    const auto up = std::chrono::system_clock::now() - context_.Started;
    status.UptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(up).count();
    status.Counts = RequestCounts();
    struct statvfs space {};
    const TLogSpaceSetting logSpace = ReadLogSpaceSetting(context_.DataDir + "Option.ini");
    // If this fails, FreeBytes keeps its initial value. The block count is widened before
    // multiplying because the product soon passes 32 bits: 2,000,000 blocks of 4,096 bytes are
    // 8,192,000,000. f_bavail leaves out the blocks reserved for the superuser.
    if (::statvfs(context_.DataDir.c_str(), &space) == 0) {
        status.FreeBytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    }
    status.LogMinFreeBytes = logSpace.MinFreeBytes;
    if (gOption && gSysOption) {
        status.Warnings =
            StartupWarnings(context_.DataDir, gOption->Snapshot(), gSysOption->DoorlockPortNo);
    }
    if (!logSpace.Warning.empty()) {
        status.Warnings.push_back(logSpace.Warning);
    }
    for (const std::string& w : settings_.Warnings) {
        status.Warnings.push_back(U(w));
    }
    // A wait of zero gives the events kept so far at once. Together with Start, the page can join
    // them to what the stream sends later.
    status.Recent = RequestEventsAfter(0, std::chrono::milliseconds(0));
    status.Fingerprint = fingerprint_;
    status.Start = start_;
    return StatusJson(status);
}

// Tries the store at most about every ten seconds however many pages ask. lookMutex_ is held
// through the slow look and guards reader_; lookKeptMutex_ is held only for moments and guards the
// result, so a hanging store does not hold up callers that can use the last one.
TConsoleRoutes::TStoreLook TConsoleRoutes::LookAtStore(const TRecordStoreOption& option) {
    constexpr auto kFresh = std::chrono::seconds(10);
    std::unique_lock looking(lookMutex_, std::defer_lock);
    {
        std::lock_guard kept(lookKeptMutex_);
        // A look finished at second 0 still serves a status at second 6; one at second 11 looks
        // again.
        if (lookedAt_ && Clock::now() - *lookedAt_ < kFresh) {
            return lastLook_;
        }
        // Another status is looking: its look is as good as this one's.
        if (lookedAt_ && !looking.try_lock()) {
            return lastLook_;
        }
    }
    // Before the first look has finished there is no result to fall back on, so the caller waits.
    // The wait must stay outside the block above: a thread that is looking takes lookKeptMutex_
    // while it holds lookMutex_, and waiting here with lookKeptMutex_ held would lock both threads
    // for good. That is why the block only tries.
    if (!looking.owns_lock()) {
        looking.lock();
    }
    TStoreLook look;
    try {
        if (!reader_) {
            reader_ = MakeRecordStore(option, context_.DataDir, true);
        }
        // The rows are thrown away; what counts is whether the query gets through without an
        // exception.
        TIssueRecordQuery probe;
        probe.kind = TIssueRecordQuery::Kind::Card;
        probe.key = "-";
        reader_->ForEachIssueRecord(probe, [](const TIssueRecordRow&) {});
        look.Reachable = true;
    } catch (const std::exception& e) {
        reader_.reset(); // made anew at the next look
        look.Error = e.what();
    }
    // A failed look is kept as well, so a store that is down is not tried at each status. The ten
    // seconds count from the end of the look, not from its start.
    std::lock_guard kept(lookKeptMutex_);
    lastLook_ = look;
    lookedAt_ = Clock::now();
    return look;
}

namespace {

// Saves options with `save` and answers: 400 with the rule's words for a
// refused value, 500 when the file cannot be written, otherwise 200 with
// `message`, after a log entry naming the client and `what`.
void SaveOptions(const httplib::Request& req, httplib::Response& res,
                 const std::function<void()>& save, const std::string& what,
                 const std::string& message) {
    // EConvertError stands for a value that was refused, which the client can correct; any other
    // exception is the server's trouble. The log entry comes after the save, so it never names a
    // change that failed.
    try {
        save();
    } catch (const EConvertError& e) {
        SendError(res, 400, "invalid", U(e.what()));
        return;
    } catch (const std::exception& e) {
        SendError(res, 500, "save-failed", U(e.what()));
        return;
    }
    WriteLog(GBK("控制台：") + ClientOf(req) + what);
    SendJson(res, 200, {{"ok", true}, {"message", U(message)}});
}

} // namespace

// The JSON is turned into changes inside the lambda, not before it, so a value refused at that
// step also reaches the catches in SaveOptions and is answered 400.
void TConsoleRoutes::PutLockOptions(const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) {
        return;
    }
    // Fields not given keep the values in force when the save takes them,
    // under the lock that saves.
    SaveOptions(
        req, res, [&body] { SaveLockOptionChanges(LockOptionChangesFromJson(*body)); },
        GBK(" 保存了门锁选项"), LockOptionsSavedMessage());
}

// Writes the same Option.ini that the GET of this path reads, so a saved value shows at the next
// read. As with the lock options, the entries are made inside the lambda.
void TConsoleRoutes::PutSystemOptions(const httplib::Request& req, httplib::Response& res) {
    const auto body = Body(req, res);
    if (!body) {
        return;
    }
    SaveOptions(
        req, res,
        [&body, this] {
            SaveSystemOptions(SystemOptionEntriesFromJson(*body), context_.DataDir + "Option.ini");
        },
        GBK(" 保存了系统选项"), SystemOptionsSavedMessage());
}

// Runs one command at the encoder and answers with its outcome. A command that ran but did not
// succeed is 200 with ok false; error codes are for refused values, unknown commands and
// exceptions. Only the card commands erase, read and write also go to the live list.
void TConsoleRoutes::TestCommand(const std::string& command, const httplib::Request& req,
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
            // Gives no result, so ok says only that nothing was thrown.
            TestBeep();
            SendJson(res, 200, {{"ok", true}});
        } else if (command == "erase") {
            logTest(GBK("：注销卡"));
            std::string failures;
            bool ok = false;
            {
                // Collects failure entries into `failures` while it lives. The inner block ends it
                // before the string is moved into the event, and the same holds for read and
                // write.
                const TLogFailureCatch caught(failures);
                ok = TestEraseCard();
            }
            PublishTest(req, "TestErase", ok, 0, "", std::move(failures));
            SendJson(res, 200, {{"ok", ok}});
        } else if (command == "read") {
            logTest(GBK("：读卡"));
            std::string failures;
            std::int64_t cardNo = 0;
            {
                const TLogFailureCatch caught(failures);
                cardNo = TestReadCard();
            }
            // Card number 0 means that no card was read: 0 gives ok false and an event with code
            // 500, 1234 gives ok true and 200.
            PublishTest(req, "TestRead", cardNo != 0, cardNo, "", std::move(failures));
            SendJson(res, 200, {{"ok", cardNo != 0}, {"CardNo", cardNo}});
        } else if (command == "write") {
            const auto body = Body(req, res);
            if (!body) {
                return;
            }
            // Starts from the same entries that GET /api/test/defaults shows.
            const TTestCardEntries entries =
                TestCardEntriesFromJson(*body, InitialTestCardEntries());
            // The room comes from the request, so it is handed over as a RequestValue of its own
            // and not joined into the text as logTest would do.
            WriteLog(TLogEntry{
                GBK("控制台：") + ClientOf(req) + GBK(" 测试：写卡，房间 "),
                RequestValue(entries.RoomBuildingCode + entries.RoomFloorCode + entries.RoomNo)});
            std::string failures;
            TTestCardResult result;
            {
                const TLogFailureCatch caught(failures);
                result = TestWriteCard(entries);
            }
            PublishTest(req, "TestWrite", result.Written, result.CardNo,
                        entries.RoomBuildingCode + entries.RoomFloorCode + entries.RoomNo,
                        std::move(failures));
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

void TConsoleRoutes::Records(const httplib::Request& req, httplib::Response& res) {
    TRecordQueryParams params;
    params.Room = req.get_param_value("room");
    params.Card = req.get_param_value("card");
    // Set only when the parameter is there, so that a missing bound can be told from an empty one.
    if (req.has_param("since")) {
        params.Since = req.get_param_value("since");
    }
    if (req.has_param("until")) {
        params.Until = req.get_param_value("until");
    }
    std::string error;
    const auto query = RecordQueryOf(params, error);
    if (!query) {
        SendError(res, 400, "bad-request", error);
        return;
    }
    // The store is opened before the answer begins, so that one that cannot
    // be read is answered 503; the rows are then sent as it gives them.
    std::shared_ptr<TRecordStore> store;
    try {
        TRecordStoreOption option;
        option.Load(context_.DataDir + "Option.ini");
        store = MakeRecordStore(option, context_.DataDir, true);
        store->Open();
    } catch (const std::exception& e) {
        SendError(res, 503, "store", U(e.what()));
        return;
    }
    // Any other format, or none, gives JSON.
    const bool csv = req.get_param_value("format") == "csv";
    const bool saving = gSysOption && gSysOption->SaveDoorlockRecord;
    if (csv) {
        res.set_header("Content-Disposition", "attachment; filename=\"records.csv\"");
    }
    // The provider runs after this method has returned, so it shares the store and holds its own
    // copy of the query. The store is freed with the last copy of the provider.
    res.set_chunked_content_provider(
        csv ? "text/csv; charset=utf-8" : "application/json; charset=utf-8",
        [store, query = *query, csv, saving](size_t, httplib::DataSink& sink) {
            return SendRecords(*store, query, csv, saving, sink);
        });
}

void TConsoleRoutes::Log(const httplib::Request& req, httplib::Response& res) {
    // Without a date: the log the server writes now, by its own clock.
    const std::string date =
        req.has_param("date") ? req.get_param_value("date")
                              : CurrentLogDate(gLogFile ? gLogFile->LogFileName() : std::string(),
                                               FormatDateTime("yyyymmdd", Now()));
    // Must come before the path is put together, as the date becomes part of the file's name.
    if (!ValidLogDate(date)) {
        SendError(res, 400, "bad-request", "date must be yyyymmdd");
        return;
    }
    std::optional<std::uint64_t> before;
    if (req.has_param("before")) {
        const std::string text = req.get_param_value("before");
        // Fifteen digits stay far below the 64-bit limit, so stoull cannot overflow and throw.
        // Allowing digits only also keeps out the signs and leading blanks that stoull itself
        // would accept.
        if (text.empty() || text.size() > 15 ||
            text.find_first_not_of("0123456789") != std::string::npos) {
            SendError(res, 400, "bad-request", "before must be a byte offset");
            return;
        }
        before = std::stoull(text);
    }
    // The file is named by the date alone: no path comes from a request.
    const std::string path = context_.DataDir + date + ".LOG";
    // O_NOFOLLOW refuses a symbolic link in the log's place, and O_NONBLOCK keeps the open from
    // hanging on a pipe of that name. The type is then checked on the open descriptor, so what was
    // checked is what is read, even if the name is changed in between.
    auto file = std::make_shared<TOpenFile>(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};
    if (file->fd < 0 || ::fstat(file->fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        SendJson(res, 404,
                 {{"error", "no-log"}, {"message", "there is no log of that day"}, {"date", date}});
        return;
    }
    // Fixed here for the rest of the request: lines the server adds meanwhile are not part of this
    // answer.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (req.get_param_value("format") == "raw") {
        // The file as it was when asked, a piece at a time.
        res.set_header("Content-Disposition", "attachment; filename=\"" + date + ".LOG\"");
        res.set_content_provider(
            static_cast<std::size_t>(size), "application/octet-stream",
            [file](size_t offset, size_t length, httplib::DataSink& sink) {
                // At most 64 KiB are held at a time: a log of 100,000 bytes goes out as 65,536 and
                // 34,464. If the file has become shorter, the read gives 0 and the answer is
                // broken off, since the promised length cannot be met.
                std::string piece(std::min<std::size_t>(length, 64 * 1024), '\0');
                const ssize_t n = ReadAt(file->fd, piece, offset);
                return n > 0 && sink.write(piece.data(), static_cast<std::size_t>(n));
            });
        return;
    }
    // A page: the bytes before `before` (the file's end when not given),
    // and one more to tell whether the page's first byte begins a line.
    const std::uint64_t end = std::min(before.value_or(size), size);
    // If a page were 1,000 bytes, an end at 5,000 would give a start at 3,999 and a window of
    // 1,001; an end at 800 or at exactly 1,000 starts at 0. The comparison keeps the unsigned
    // subtraction from going below zero.
    const std::uint64_t windowStart = end > kLogPageBytes ? end - kLogPageBytes - 1 : 0;
    std::string window(static_cast<std::size_t>(end - windowStart), '\0');
    const ssize_t got = ReadAt(file->fd, window, windowStart);
    // A short read cuts the window to what came, and a failed one gives an empty page instead of
    // zero bytes.
    window.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    // At the file's beginning there is no extra byte in front, and the first byte begins a line
    // anyway, so LogPageStart has to be told.
    const std::size_t at = LogPageStart(window, windowStart == 0);
    // windowStart + at is the page's first byte counted from the file's beginning. Sent back as
    // `before`, it gives the page that ends just there.
    SendJson(res, 200, LogJson(date, window.substr(at), windowStart + at, size));
}

void TConsoleRoutes::Restart(httplib::Response& res) {
    // Only where the package's unit runs the program does it end with the
    // restart code: the unit starts it again.
    if (!ServiceManagerRestartsAfter(kRestartExitCode)) {
        SendError(res, 409, "no-service-manager",
                  U(GBK("服务器不是由软件包的 systemd 服务单元运行的，结束后没有人会重新启动它，"
                        "因此无法从控制台重新启动；请在终端中重新启动它。")));
        return;
    }
    // Set before the signal is sent, so that the program's end already finds it true.
    gRestartRequested = true;
    WriteStandardError(GBK("控制台要求重新启动服务"));
    SendJson(res, 200, {{"ok", true}});
    // The half second lets the answer reach the browser before the program begins to stop. The
    // thread captures nothing, so it does not depend on this object while it sleeps.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::kill(::getpid(), SIGTERM);
    }).detach();
}

// Uses only counters and the start time and asks neither the store nor the encoder, so frequent
// polling does not wait for either.
std::string TConsoleRoutes::Metrics() {
    const auto up = std::chrono::system_clock::now() - context_.Started;
    return MetricsText(RequestCounts(), streams_.load(),
                       std::chrono::duration_cast<std::chrono::seconds>(up));
}
