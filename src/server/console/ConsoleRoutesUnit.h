#pragma once
// The console's routes (docs/console-api.md): the pages, the login and its
// checks, and each API call, through one authorising wrapper (Allow) that
// every route goes through with the right it requires. The calls gather
// the program's values and map them with ConsoleMappingUnit.
//
// Threads: the server's pool; the sessions have their own lock. Nothing
// here holds a lock a card request needs, except the card commands, which
// take the card-operation lock as the test dialog does.
//
// cpp-httplib's headers stay inside src/server/console.

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/RecordStoreUnit.h"
#include "server/console/ConsoleSessionUnit.h"
#include "server/console/ConsoleSettingsUnit.h"
#include "server/console/WebConsoleUnit.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

class TConsoleRoutes {
public:
    // `fingerprint`: the certificate's, as the status page shows it.
    TConsoleRoutes(const TConsoleSettings& settings, const TConsoleContext& context,
                   std::string fingerprint);

    // Every route on `server`, with the checks before them (the allowed
    // clients, the number of headers) and the headers after them.
    void Install(httplib::Server& server);
    // The server stops: the live lists end at their next turn.
    void Stopping() { stopping_ = true; }

private:
    using TSession = TConsoleSessions::TSession;

    // What a route requires of its caller.
    enum class TRight {
        Anyone,         // the pages, the login and the logout
        MetricsClient,  // an address of [WebConsole] MetricsClients, no login
        PasswordChange, // a session, also one that may only change the password
        Admin           // a session that may do everything
    };
    // A route's work; `session` is the caller's for the rights that need
    // one, null for the others.
    using THandler = std::function<void(const httplib::Request& req, httplib::Response& res,
                                        const TSession* session)>;

    // The handler of a route: `handler` runs when the caller has `right`,
    // else the refusal is answered. A request that changes something is
    // refused before anything else when it is no JSON or comes from a page
    // of another site (RefusedChange), so that no such page has a password
    // checked.
    httplib::Server::Handler Allow(TRight right, THandler handler);
    // The session of a request, or an answer: 401 without one, 403 without
    // the CSRF token on a change, 403 change-password while the password
    // is the installation default (unless `passwordCall`).
    std::optional<TSession> Authorize(const httplib::Request& req, httplib::Response& res,
                                      bool passwordCall);

    void Login(const httplib::Request& req, httplib::Response& res);
    void Logout(const httplib::Request& req, httplib::Response& res);
    void ChangePassword(const httplib::Request& req, httplib::Response& res,
                        const TSession& session);
    void Events(httplib::Response& res, const TSession& session);
    nlohmann::json Status();
    // Whether the record store answers, as the status page shows it: looked
    // at through a reader's connection of its own (kept, made anew after a
    // failure), at most every 10 seconds; a status asked while another
    // looks shows the last look.
    struct TStoreLook {
        bool Reachable = false;
        std::string Error; // program text
    };
    TStoreLook LookAtStore(const TRecordStoreOption& option);
    void PutLockOptions(const httplib::Request& req, httplib::Response& res);
    void PutSystemOptions(const httplib::Request& req, httplib::Response& res);
    void TestCommand(const std::string& command, const httplib::Request& req,
                     httplib::Response& res);
    void Records(const httplib::Request& req, httplib::Response& res);
    void Log(const httplib::Request& req, httplib::Response& res);
    void Restart(httplib::Response& res);
    std::string Metrics();

    const TConsoleSettings settings_;
    const TConsoleContext context_;
    const std::string fingerprint_;
    // This start's mark, in the status and at the head of each live list.
    const std::string start_;
    TConsoleSessions sessions_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> streams_{0};
    // LookAtStore's: the look and its reader under lookMutex_, the last
    // look under lookKeptMutex_ (held only to read or set it).
    std::mutex lookMutex_;
    std::unique_ptr<TRecordStore> reader_;
    std::mutex lookKeptMutex_;
    TStoreLook lastLook_;
    std::optional<std::chrono::steady_clock::time_point> lookedAt_;
};
