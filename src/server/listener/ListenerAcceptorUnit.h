#pragma once
// The listener's acceptors: bind the port on every local address and accept
// connections in small batches, non-blocking from the start.

#include "server/listener/ListenerConnectionUnit.h"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>

namespace listener {

// After a failed accept (say, the open-files limit is reached) the acceptor
// waits this long before it tries again, instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

// Connections accepted at one go at most, so that reading the others is not
// held up.
constexpr std::size_t kAcceptBatch = 16;

class Acceptors {
public:
    explicit Acceptors(ServerContext& context) : context_(context) {}
    Acceptors(const Acceptors&) = delete;
    Acceptors& operator=(const Acceptors&) = delete;

    // Binds and listens on the caller's thread, so that a taken port is
    // reported to the caller. Every local address: one IPv6 socket that also
    // takes IPv4 connections, or, where that is not possible, an IPv6 and an
    // IPv4 socket, or an IPv4 socket alone on a system without IPv6. Raises
    // std::system_error ("bind: " + the system's message) when the port
    // cannot be bound.
    void Listen(std::uint16_t port);

    // Starts accepting (before the crew runs the io_context).
    void Run();

    // Leader: stops accepting.
    void Close();

    std::uint16_t Port() const { return port_; }

private:
    struct Acceptor {
        Acceptor(tcp::acceptor a, asio::io_context& io);
        tcp::acceptor acceptor;
        tcp protocol;
        asio::steady_timer retry;
    };

    // Waits until a connection can be accepted.
    void DoAccept(Acceptor& acceptor);
    // Accepts the connections that wait (a bounded batch), waits for the
    // next ones and serves these.
    void AcceptOne(Acceptor& acceptor);
    void RetryAccept(Acceptor& acceptor);
    // The connection of a socket just accepted from `peer`, when it may
    // stay: its address is allowed and holds fewer than the limit, and
    // either all connections are below the cap and it took no reserved
    // descriptor, or it takes the place of an idle connection the client
    // table picks, which is closed now (and reported). Otherwise none: the
    // socket is closed, unread, and the refusal counted and reported.
    ConnectionPtr Admit(int fd, const sockaddr* peer, const tcp& protocol);

    ServerContext& context_;
    std::list<Acceptor> acceptors_;
    std::uint16_t port_ = 0;
};

} // namespace listener
