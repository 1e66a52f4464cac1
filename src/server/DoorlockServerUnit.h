#pragma once
// The door lock interface server: the listener on [SysOption] DoorlockPortNo
// and the dispatch of each request to its handler. Both front ends run one:
// the service program writes its start and stop lines to standard error, the
// main window shows them in its memo.
//
// A new request type is added here and in the handler
// (doorlock/DoorlockMessageHandlerUnit.h); no window is involved.
//
// Threads: Start and Stop are called from one thread (the main thread).
// Requests are dispatched on the listener's threads (server/ListenerUnit.h)
// and never reach the line sink.

#include "server/ListenerUnit.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

// 1 door lock, 2 police report, 3 member card; set to 1 when a front end
// starts, never changed.
extern int gInterfaceKind;

class TDoorlockServer {
public:
    // Receives the start and stop lines (program text, one line each).
    using TLineSink = std::function<void(const std::string& gbkLine)>;

    // `lines` takes the start and stop lines. `memo` is handed to each
    // request's handler, which keeps it and never touches it (the main
    // window's memo; none for the service).
    explicit TDoorlockServer(TLineSink lines, void* memo = nullptr);
    // Stops the listener without the stop line, if it still runs.
    ~TDoorlockServer();
    TDoorlockServer(const TDoorlockServer&) = delete;
    TDoorlockServer& operator=(const TDoorlockServer&) = delete;

    // Gives the start line, then starts listening on the door lock port (a
    // port number outside 16 bits keeps its low 16 bits); says on standard
    // error who may connect (naming each malformed AllowedClients entry)
    // and, once it listens, on which port. Raises the system's error when
    // the port cannot be bound.
    void Start();
    // Stops the listener, waiting for the requests in progress, and gives
    // the stop line (also when it never started).
    void Stop();
    bool Active() const;
    std::uint16_t Port() const;

    // The listener's limits from the system options.
    static TListenerLimits Limits();

private:
    // Checks one request as it comes, on a listener thread; gives back its
    // card operation, which the listener runs in the encoder's turn.
    TCardWork Dispatch(const std::string& requestText);

    TLineSink lines_;
    void* memo_;
    std::unique_ptr<TListener> listener_;
};

// Why the listener could not start, naming the door lock port: the line a
// server without a window ends with (exit code 1).
std::string ListenerFailure(const std::exception& e);
