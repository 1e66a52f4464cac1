#include "shell/ListenerUnit.h"

#include "doorlock/DoorlockConnection.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <future>
#include <list>
#include <set>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <utility>

// The arrangement follows the shape of Asio's HTTP server example: a server
// owns the io_context, the acceptors and a connection manager; each
// connection is kept alive by the shared pointers its pending operations
// hold (shared_from_this), and the manager can close every one of them.
//
// Threads. One I/O thread runs the io_context: it accepts, reads every
// connection, runs the time-outs and closes the connections. Nothing on it
// ever blocks. A request whose bytes are complete goes to a pool of worker
// threads, where it is decoded and handled. A handler may wait for the
// encoder for seconds, but card operations run one at a time under the
// card-operation lock anyway (there is one encoder), so more workers would
// only wait on that lock: a few are enough. The pool keeps the I/O thread
// free, and lets requests that never reach the encoder (a bad request) end
// while a card is being written. The pool's queue is not bounded: a request
// is never dropped, and the requests waiting in it are bounded by the
// number of open connections, which the open-files limit bounds.
//
// A connection's state is changed only on the I/O thread. While its request
// is being handled the I/O thread leaves the socket alone (no operation is
// pending on it), so the worker writes the answer on it directly.

namespace {

using asio::ip::tcp;

// The error of a failed bind, in the standard system category, so that
// callers compare it with std::errc; what() reads "bind: " + the system's
// message, e.g. "bind: Address already in use".
[[noreturn]] void ThrowBindError(const std::error_code& ec) {
    throw std::system_error(std::error_code(ec.value(), std::system_category()), "bind");
}

// After the answer the connection is shut for sending, and whatever the
// client still sends is discarded until it closes, at most this long. Closing
// a socket with unread bytes in it resets the connection, which can destroy
// an answer still on its way; draining first lets the answer arrive.
constexpr std::chrono::milliseconds kMaxLinger{std::chrono::seconds(5)};

// After a failed accept (say, the open-files limit is reached) the acceptor
// waits this long before it tries again, instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

class ConnectionManager;

struct ServerContext {
    asio::io_context io;
    asio::thread_pool* workers = nullptr;
    const TRequestHandler* handler = nullptr;
    std::chrono::milliseconds idleTimeout{0};
    bool stopping = false; // I/O thread only
};

class Connection : public TDoorlockConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ConnectionManager& manager, ServerContext& context)
        : socket_(std::move(socket)), timer_(context.io), manager_(manager), context_(context) {}

    // I/O thread: starts reading the request.
    void Start() {
        state_ = State::Reading;
        ArmTimer(context_.idleTimeout);
        DoRead();
    }

    // I/O thread: closes the socket now; pending operations end aborted.
    void Close() {
        state_ = State::Closed;
        std::error_code ignored;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // I/O thread: true while a worker is handling the request.
    bool Handling() const { return state_ == State::Handling; }

    // Worker thread, while handling: writes all bytes; raises when the client
    // has gone.
    void Write(std::string_view bytes) override {
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()));
    }

private:
    enum class State { Reading, Handling, Lingering, Closed };

    void DoRead();
    void OnRead(std::error_code ec, std::size_t size);
    void ArmTimer(std::chrono::milliseconds timeout);
    void Handle();
    void Finish();
    void DoDrain();

    tcp::socket socket_;
    asio::steady_timer timer_;
    ConnectionManager& manager_;
    ServerContext& context_;
    RequestFramer framer_;
    std::array<char, 4096> buffer_{};
    State state_ = State::Reading;
};

// The set of open connections; used on the I/O thread only.
class ConnectionManager {
public:
    void Start(const std::shared_ptr<Connection>& connection) {
        connections_.insert(connection);
        connection->Start();
    }

    void Stop(const std::shared_ptr<Connection>& connection) {
        connections_.erase(connection);
        connection->Close();
    }

    // Closes every connection except those whose request is being handled.
    void StopIdle() {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if ((*it)->Handling()) {
                ++it;
            } else {
                (*it)->Close();
                it = connections_.erase(it);
            }
        }
    }

    void StopAll() {
        for (const auto& connection : connections_) {
            connection->Close();
        }
        connections_.clear();
    }

private:
    std::set<std::shared_ptr<Connection>> connections_;
};

void Connection::DoRead() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [this, self = shared_from_this()](
                                std::error_code ec, std::size_t size) { OnRead(ec, size); });
}

void Connection::OnRead(std::error_code ec, std::size_t size) {
    if (state_ != State::Reading) {
        return;
    }
    if (ec) {
        // The client closed before its 0x00, or the connection failed:
        // nothing is handled.
        manager_.Stop(shared_from_this());
        return;
    }
    switch (framer_.Feed(buffer_.data(), size)) {
    case RequestFramer::Result::NeedMore:
        ArmTimer(context_.idleTimeout);
        DoRead();
        break;
    case RequestFramer::Result::Complete:
        // The bytes after the 0x00 are not part of the request.
        Handle();
        break;
    case RequestFramer::Result::TooLong:
        manager_.Stop(shared_from_this());
        break;
    }
}

void Connection::ArmTimer(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([this, self = shared_from_this()](std::error_code ec) {
        // A wait whose completion was already queued when the timer was
        // re-armed arrives without error: the expiry tells them apart.
        if (ec || state_ == State::Closed ||
            timer_.expiry() > asio::steady_timer::clock_type::now()) {
            return;
        }
        if (state_ == State::Reading || state_ == State::Lingering) {
            // Treated like a client that went away.
            manager_.Stop(shared_from_this());
        }
    });
}

void Connection::Handle() {
    state_ = State::Handling;
    timer_.cancel();
    asio::post(*context_.workers, [this, self = shared_from_this()] {
        try {
            const std::string text = DecodeWireText(framer_.Request());
            (*context_.handler)(*this, text);
        } catch (...) {
            // The request ends without an answer; nothing is shown or
            // logged, and no other connection notices.
        }
        asio::post(context_.io, [this, self] { Finish(); });
    });
}

void Connection::Finish() {
    if (state_ != State::Handling) {
        return;
    }
    std::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || context_.stopping) {
        manager_.Stop(shared_from_this());
        return;
    }
    state_ = State::Lingering;
    ArmTimer(std::min(context_.idleTimeout, kMaxLinger));
    DoDrain();
}

void Connection::DoDrain() {
    socket_.async_read_some(asio::buffer(buffer_),
                            [this, self = shared_from_this()](std::error_code ec, std::size_t) {
                                if (state_ != State::Lingering) {
                                    return;
                                }
                                if (ec) {
                                    manager_.Stop(self);
                                } else {
                                    DoDrain();
                                }
                            });
}

} // namespace

class TListener::Server {
public:
    Server(const TRequestHandler& handler, std::chrono::milliseconds idleTimeout,
           std::size_t workerCount)
        : workers_(std::max<std::size_t>(workerCount, 1)) {
        context_.workers = &workers_;
        context_.handler = &handler;
        context_.idleTimeout = idleTimeout;
    }

    ~Server() {
        if (ioThread_.joinable()) {
            Shutdown();
        }
    }

    // Binds and listens on the caller's thread, so that a taken port is
    // reported to the caller. Every local address: one IPv6 socket that also
    // takes IPv4 connections, or, where that is not possible, an IPv6 and an
    // IPv4 socket, or an IPv4 socket alone on a system without IPv6.
    void Listen(std::uint16_t port) {
        std::error_code ec;
        tcp::acceptor v6(context_.io);
        v6.open(tcp::v6(), ec);
        if (!ec) {
            v6.set_option(tcp::acceptor::reuse_address(true));
            std::error_code dualError;
            v6.set_option(asio::ip::v6_only(false), dualError);
            v6.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ec);
            if (ec == asio::error::address_in_use || ec == asio::error::access_denied) {
                ThrowBindError(ec);
            }
            if (!ec) {
                v6.listen(asio::socket_base::max_listen_connections);
                port_ = v6.local_endpoint().port();
                acceptors_.emplace_back(std::move(v6), context_.io);
                if (!dualError) {
                    return;
                }
                port = port_;
            }
        }
        tcp::acceptor v4(context_.io);
        v4.open(tcp::v4());
        v4.set_option(tcp::acceptor::reuse_address(true));
        v4.bind(tcp::endpoint(asio::ip::address_v4::any(), port), ec);
        if (ec) {
            ThrowBindError(ec);
        }
        v4.listen(asio::socket_base::max_listen_connections);
        port_ = v4.local_endpoint().port();
        acceptors_.emplace_back(std::move(v4), context_.io);
    }

    void Run() {
        for (auto& acceptor : acceptors_) {
            DoAccept(acceptor);
        }
        ioThread_ = std::thread([this] {
            for (;;) {
                try {
                    context_.io.run();
                    return;
                } catch (...) {
                    // An error escaping one connection's completion must not
                    // stop the others: go on running.
                }
            }
        });
    }

    void Shutdown() {
        // Stop accepting and close the connections still reading (or
        // draining after their answer).
        std::promise<void> stopped;
        asio::post(context_.io, [this, &stopped] {
            context_.stopping = true;
            for (auto& acceptor : acceptors_) {
                std::error_code ignored;
                acceptor.retry.cancel();
                acceptor.acceptor.close(ignored);
            }
            manager_.StopIdle();
            stopped.set_value();
        });
        stopped.get_future().wait();
        // Wait for the requests in progress; each posts its connection's
        // closing to the I/O thread when it is done.
        workers_.join();
        asio::post(context_.io, [this] { manager_.StopAll(); });
        work_.reset();
        ioThread_.join();
    }

    std::uint16_t Port() const { return port_; }

private:
    struct Acceptor {
        Acceptor(tcp::acceptor a, asio::io_context& io) : acceptor(std::move(a)), retry(io) {}
        tcp::acceptor acceptor;
        asio::steady_timer retry;
    };

    void DoAccept(Acceptor& acceptor) {
        acceptor.acceptor.async_accept([this, &acceptor](std::error_code ec, tcp::socket socket) {
            if (context_.stopping || !acceptor.acceptor.is_open()) {
                return;
            }
            if (!ec) {
                manager_.Start(std::make_shared<Connection>(std::move(socket), manager_, context_));
                DoAccept(acceptor);
                return;
            }
            acceptor.retry.expires_after(kAcceptRetryDelay);
            acceptor.retry.async_wait([this, &acceptor](std::error_code waitError) {
                if (!waitError && !context_.stopping) {
                    DoAccept(acceptor);
                }
            });
        });
    }

    ServerContext context_;
    asio::thread_pool workers_;
    std::list<Acceptor> acceptors_;
    ConnectionManager manager_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ =
        asio::make_work_guard(context_.io);
    std::thread ioThread_;
    std::uint16_t port_ = 0;
};

TListener::TListener(TRequestHandler handler, std::chrono::milliseconds idleTimeout,
                     std::size_t workerCount)
    : handler_(std::move(handler)), idleTimeout_(idleTimeout), workerCount_(workerCount) {}

TListener::~TListener() {
    Stop();
}

void TListener::Start(std::uint16_t port) {
    if (server_) {
        throw std::logic_error("the listener is already active");
    }
    RaiseOpenFilesLimit();
    auto server = std::make_unique<Server>(handler_, idleTimeout_, workerCount_);
    server->Listen(port);
    server->Run();
    server_ = std::move(server);
}

void TListener::Stop() {
    if (server_) {
        server_->Shutdown();
        server_.reset();
    }
}

bool TListener::Active() const {
    return server_ != nullptr;
}

std::uint16_t TListener::Port() const {
    return server_ ? server_->Port() : 0;
}

bool RaiseOpenFilesLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur == limit.rlim_max) {
        return true;
    }
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}
