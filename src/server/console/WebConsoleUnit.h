#pragma once
// The administration console: HTTPS pages and a JSON API (docs/console-api.md)
// that do what the window's commands and dialogs do, through the same core
// functions (admin/AdminCommandsUnit.h), for the service and the window
// program alike.
//
// Threads: its own. One thread accepts, and keeps the connections that wait
// for their clients; a pool of workers serves the connections whose clients
// have sent something, one at a time each (ConsoleServerUnit: the limits
// and deadlines). Nothing it does holds a lock a card request needs, except
// its card commands, which take the card-operation lock like any request.
//
// HTTP and TLS come from cpp-httplib (Debian's build, with OpenSSL); the
// library's headers stay inside src/server/console. The parts: the server,
// its pool and limits (ConsoleServerUnit), the routes and their login checks
// (ConsoleRoutesUnit), the mapping of the API's JSON (ConsoleMappingUnit),
// the metrics (ConsoleMetricsUnit), the sessions, the settings and the
// certificate.

#include "server/console/ConsoleSettingsUnit.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What the console shows of the server's start (from the service core).
struct TConsoleContext {
    std::string DataDir; // ends in "/"
    std::string ProgramDir;
    std::string Version;
    std::vector<std::string> EncoderLines; // program text
    std::chrono::system_clock::time_point Started = std::chrono::system_clock::now();
};

class TWebConsole {
public:
    // Live lists (server-sent events) open at once; each holds a worker.
    static constexpr std::size_t kMostEventStreams = 4;

    TWebConsole();
    ~TWebConsole();
    TWebConsole(const TWebConsole&) = delete;
    TWebConsole& operator=(const TWebConsole&) = delete;

    // Prepares the certificate (made at the first start), binds the port on
    // every address and starts serving. Says on standard error where the
    // console is and the certificate's SHA-256 fingerprint. Raises with the
    // reason when it cannot start.
    void Start(const TConsoleSettings& settings, const TConsoleContext& context);
    // Ends the live lists, stops accepting, closes every connection at once
    // and waits for the routes' work in progress. Does nothing when not
    // started.
    void Stop();
    std::uint16_t Port() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The console of the server run: started after the driver (when enabled;
// a console that cannot start is said on standard error and the server runs
// on without it), stopped before the driver goes.
void StartWebConsole(const TConsoleContext& context);
void StopWebConsole();
// Restart asked from the console: the service ends with this exit code, so
// that its unit restarts it.
inline constexpr int kRestartExitCode = 75;
bool RestartRequested();
