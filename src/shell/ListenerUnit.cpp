#include "shell/ListenerUnit.h"

#include "doorlock/DoorlockConnection.h"
#include "doorlock/DoorlockMessageUnit.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <iterator>
#include <list>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

// The arrangement follows the shape of Asio's HTTP server example: a server
// owns the io_context, the acceptors and the open connections; each
// connection is kept alive by the shared pointers its pending operations and
// the server's lists hold (shared_from_this), and the server can close every
// one of them.
//
// Threads. A small crew of threads serves the listener. At any time one of
// them leads: it runs the io_context, so it accepts, reads every connection,
// runs the time-outs and closes the connections. The others are free, or
// busy with a request. A request whose bytes are complete is handled by the
// leader itself when no other request is being handled, which is the common
// case: the encoder serves one card operation at a time anyway, so requests
// follow each other, and handing each to another thread would cost more
// than handling it. A leader that has been on one request for kHeldUp (the
// encoder takes its time, a lock is held elsewhere) is relieved: a free
// thread takes the lead, and the old leader finishes its request and then
// is free. So the I/O never waits for a request longer than kHeldUp, and a
// connection waiting for its bytes costs no thread. A request that comes
// while another is being handled waits in a queue for a free thread (taken
// one at a time while the busy threads keep up); requests that never reach
// the encoder (a bad request) thus end while a card is being written. The
// queue is not bounded: a request is never dropped, and the requests in it
// are bounded by the number of open connections, which the open-files limit
// bounds.
//
// Cost per connection. Requests come one per connection, so what a
// connection costs is what a request costs. Sockets are accepted in
// non-blocking mode and read directly; a request that has come whole with
// its connection (the common case) never goes to the reactor. Only a
// connection that must wait for its bytes is handed to it. A connection
// waiting for its request holds no buffer of its own: the leader reads every
// socket into one buffer as soon as it is readable and keeps only the
// request's bytes. It has no timer of its own either: the connections that
// read and those that linger after their answer stand in two lists, and one
// timer (the sweep) closes those whose deadline has passed. A lingering
// connection the reactor does not know is looked at by the sweep every
// kLingerLook until its client has closed.
//
// A connection's state and the lists are changed only by the leader. While
// its request is being handled nothing else touches the connection's socket,
// so the thread handling it writes the answer on it directly.

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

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

// Connections accepted at one go at most, so that reading the others is not
// held up.
constexpr std::size_t kAcceptBatch = 16;

// How often the sweep looks whether the clients of lingering connections
// have closed. Besides, each connection that starts to linger looks at up to
// kLingerLookAlong of those that have lingered kLingerAge or longer.
constexpr std::chrono::milliseconds kLingerLook{25};
constexpr int kLingerLookAlong = 2;
constexpr std::chrono::microseconds kLingerAge{500};

// A thread that has been on one request this long is held up: a leader is
// relieved of the lead, and a waiting request goes to a free thread.
constexpr std::chrono::milliseconds kHeldUp{10};

// A free thread keeps watch until requests have stopped coming for this
// long; so the watch is not set up anew for every request.
constexpr std::chrono::seconds kWatchSpell{1};

// ---- The crew ----

class Crew {
public:
    using Job = std::function<void()>;

    Crew(asio::io_context& io, std::size_t threads) : io_(io), started_(threads, kFree) {}
    ~Crew() { Join(); }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    void Start() {
        for (std::size_t i = 0; i < started_.size(); ++i) {
            threads_.emplace_back([this, i] { Run(i); });
        }
    }

    // On the leader, inside a completion: handles the request now, on this
    // thread, when no other request is being handled; queues it otherwise.
    // The job ends with EndJob().
    void Submit(Job job) {
        std::unique_lock lock(mutex_);
        const auto now = Clock::now();
        lastJob_ = now;
        if (queue_.empty() && BusyCount() == 0 && !stopping_) {
            started_[Self()] = now;
            // A free thread keeps watch over the lead while the job runs;
            // one is already watching unless the crew has been idle.
            const bool wake = !watching_ && sleeping_ > 0;
            lock.unlock();
            if (wake) {
                wake_.notify_one();
            }
            job();
            return;
        }
        queue_.push_back(std::move(job));
        const bool wake = stopping_ || FreshCount(now) == 0 || (!watching_ && sleeping_ > 0);
        lock.unlock();
        if (wake) {
            wake_.notify_one();
        }
    }

    // At the end of a job, on its thread: true when this thread (still)
    // leads, so that the job's I/O may go on here; then the lead is this
    // thread's again for good.
    bool EndJob() {
        std::lock_guard lock(mutex_);
        const std::size_t self = Self();
        started_[self] = kFree;
        if (!queue_.empty()) {
            wake_.notify_one();
        }
        if (queue_.empty() && BusyCount() == 0) {
            idle_.notify_all();
        }
        return leader_ == self;
    }

    // Any thread but the crew's: waits until every job submitted has ended;
    // from now on a waiting job goes to the first free thread.
    void WaitUntilIdle() {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
        idle_.wait(lock, [this] { return queue_.empty() && BusyCount() == 0; });
    }

    // Waits for the threads, which end once the io_context has run out of
    // work and every job has ended.
    void Join() {
        for (auto& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    static constexpr Clock::time_point kFree = Clock::time_point::min();
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    static std::size_t& SelfSlot() {
        thread_local std::size_t self = kNone;
        return self;
    }
    static std::size_t Self() { return SelfSlot(); }

    // mutex_ held.
    std::size_t BusyCount() const {
        std::size_t busy = 0;
        for (const auto& since : started_) {
            busy += since != kFree ? 1 : 0;
        }
        return busy;
    }
    std::size_t FreshCount(Clock::time_point now) const {
        std::size_t fresh = 0;
        for (const auto& since : started_) {
            fresh += since != kFree && now - since < kHeldUp ? 1 : 0;
        }
        return fresh;
    }
    bool LeaderHeldUp(Clock::time_point now) const {
        return leader_ != kNone && started_[leader_] != kFree && now - started_[leader_] >= kHeldUp;
    }

    void Run(std::size_t self) {
        SelfSlot() = self;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto now = Clock::now();
            if (started_[self] == kFree && !ioDone_ &&
                (leader_ == kNone || (leader_ != self && LeaderHeldUp(now)))) {
                // The lead is free, or its holder is held up: take it.
                leader_ = self;
            }
            if (leader_ == self) {
                lock.unlock();
                std::size_t ran = 1;
                try {
                    ran = io_.run_one();
                } catch (...) {
                    // An error escaping one connection's completion must
                    // not stop the others: go on running.
                }
                lock.lock();
                if (ran == 0) {
                    // Out of work: the listener has stopped.
                    ioDone_ = true;
                    leader_ = kNone;
                    wake_.notify_all();
                }
                continue;
            }
            if (!queue_.empty() && (stopping_ || FreshCount(now) == 0)) {
                Job job = std::move(queue_.front());
                queue_.pop_front();
                started_[self] = now;
                lock.unlock();
                try {
                    job(); // ends with EndJob()
                } catch (...) {
                    // A job catches its request's errors; what is left (no
                    // memory) ends that job only.
                }
                job = nullptr;
                lock.lock();
                continue;
            }
            if (ioDone_ && queue_.empty() && BusyCount() == 0) {
                return;
            }
            if (!watching_ && (BusyCount() > 0 || now - lastJob_ < kWatchSpell)) {
                // While requests come, one free thread looks every kHeldUp
                // whether the lead or a waiting request needs it.
                watching_ = true;
                wake_.wait_for(lock, kHeldUp);
                watching_ = false;
            } else {
                ++sleeping_;
                wake_.wait(lock);
                --sleeping_;
            }
        }
    }

    asio::io_context& io_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> queue_;
    std::vector<Clock::time_point> started_; // per thread: its job's start, or kFree
    std::size_t leader_ = kNone;
    Clock::time_point lastJob_;
    bool watching_ = false;    // a free thread keeps watch
    std::size_t sleeping_ = 0; // free threads not keeping watch
    bool stopping_ = false;
    bool ioDone_ = false;
    std::vector<std::thread> threads_;
};

// ---- Connections ----

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;
using ConnectionList = std::list<ConnectionPtr>;

// What the connections share. Used by the leader, except for the crew and
// the handler.
struct ServerContext {
    // Run by one thread at a time, but not always the same one, and a
    // relieved leader posts to it from inside a completion: so it keeps the
    // default concurrency hint, under which such a post wakes the leader.
    asio::io_context io;
    Crew* crew = nullptr;
    const TRequestHandler* handler = nullptr;
    std::chrono::milliseconds idleTimeout{0};
    std::chrono::milliseconds lingerTimeout{0};
    bool stopping = false;
    // Every open connection whose request is not being handled stands in
    // one of these lists, in the order of its deadline: reading its request,
    // or lingering after its answer.
    ConnectionList reading;
    ConnectionList lingering;
    // Closes the connections whose deadline has passed.
    std::unique_ptr<asio::steady_timer> sweep;
    bool sweepArmed = false;
    // The one buffer every request is read into.
    std::array<char, 16384> buffer{};
    // Where the bytes after a request go; nobody reads them.
    std::array<char, 4096> discard{};
};

void ArmSweep(ServerContext& context, Clock::time_point deadline);
void LookAtOldestLingering(ServerContext& context);

class Connection : public TDoorlockConnection, public std::enable_shared_from_this<Connection> {
public:
    // `fd` is an accepted socket in non-blocking mode; the connection owns it.
    Connection(int fd, const tcp& protocol, ServerContext& context)
        : fd_(fd), protocol_(protocol), context_(context) {}
    ~Connection() override {
        if (!socket_ && fd_ >= 0) {
            ::close(fd_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Leader: joins the reading connections and reads what has come.
    void Start() {
        Enter(State::Reading, context_.idleTimeout);
        ReadRequest();
    }

    // Leader: closes the socket now and leaves its list.
    void Close() {
        if (state_ == State::Closed) {
            return;
        }
        if (inList_) {
            List().erase(position_);
            inList_ = false;
        }
        state_ = State::Closed;
        if (socket_) {
            std::error_code ignored;
            socket_->close(ignored); // a pending wait ends aborted
        } else {
            ::close(fd_);
        }
        fd_ = -1;
    }

    // Leader, at a sweep, while lingering: discards what the client sent
    // since; true when it has closed (or the connection failed).
    bool ClientGone() {
        // A bounded look, so that a client that keeps sending cannot keep the
        // leader here.
        for (int reads = 0; reads < 16; ++reads) {
            std::size_t n = 0;
            if (!ReadNow(context_.discard.data(), context_.discard.size(), n)) {
                return false;
            }
            if (n == 0) {
                return true;
            }
        }
        return false;
    }

    // Leader.
    Clock::time_point Deadline() const { return deadline_; }
    // Leader: true while the reactor waits on this socket for its client.
    bool Waited() const { return socket_ != nullptr; }

    // The thread handling the request: writes all bytes; raises when the
    // client has gone or takes no bytes for a long time.
    void Write(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(sent));
                continue;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                throw std::system_error(errno, std::system_category(), "send");
            }
            pollfd writable{fd_, POLLOUT, 0};
            if (::poll(&writable, 1, static_cast<int>(kMaxLinger.count())) <= 0) {
                throw std::system_error(std::make_error_code(std::errc::timed_out), "send");
            }
        }
    }

private:
    enum class State { Reading, Handling, Lingering, Closed };

    ConnectionList& List() {
        return state_ == State::Reading ? context_.reading : context_.lingering;
    }

    // Puts this connection at the end of the list of `state` (it is in no
    // list), with a deadline `timeout` from now.
    void Enter(State state, std::chrono::milliseconds timeout) {
        state_ = state;
        ConnectionList& list = List();
        list.push_back(shared_from_this());
        position_ = std::prev(list.end());
        inList_ = true;
        deadline_ = Clock::now() + timeout;
    }

    // Leaves the lists while the request is being handled; the job holds
    // the connection meanwhile.
    void LeaveLists() {
        if (inList_) {
            List().erase(position_);
            inList_ = false;
        }
        state_ = State::Handling;
    }

    // Reads what the socket holds without waiting; false when it holds
    // nothing yet. `n` is 0 when the client has closed or the connection
    // failed.
    bool ReadNow(char* into, std::size_t size, std::size_t& n) {
        for (;;) {
            const ssize_t got = ::recv(fd_, into, size, MSG_DONTWAIT);
            if (got >= 0) {
                n = static_cast<std::size_t>(got);
                return true;
            }
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return false;
            }
            n = 0;
            return true;
        }
    }

    // Hands the socket to the reactor (once) and waits until it is readable.
    template <typename Next> void WaitReadable(Next next) {
        if (!socket_) {
            std::error_code ec;
            auto socket = std::make_unique<tcp::socket>(context_.io);
            socket->assign(protocol_, fd_, ec);
            if (ec) {
                Close();
                return;
            }
            socket_ = std::move(socket);
        }
        socket_->async_wait(tcp::socket::wait_read,
                            [self = shared_from_this(), next](std::error_code ec) {
                                if (!ec) {
                                    ((*self).*next)();
                                }
                            });
    }

    void ReadRequest();
    void Handle();
    void Finish(bool shutDown);
    void Drain();

    int fd_;
    tcp protocol_;
    ServerContext& context_;
    // Made only when the socket must be waited for: a request that has come
    // whole with the connection never goes to the reactor.
    std::unique_ptr<tcp::socket> socket_;
    RequestFramer framer_;
    State state_ = State::Reading;
    bool inList_ = false;
    ConnectionList::iterator position_;
    Clock::time_point deadline_;
};

// Closes the reading connections whose deadline has passed, and the
// lingering ones whose client has closed or whose deadline has passed; then
// waits for the next deadline, or the next look at the lingering ones
// (leader).
void Sweep(ServerContext& context) {
    context.sweepArmed = false;
    const auto now = Clock::now();
    // The reading list is in the order of its deadlines.
    while (!context.reading.empty() && context.reading.front()->Deadline() <= now) {
        // Treated like a client that went away.
        const ConnectionPtr connection = context.reading.front();
        connection->Close();
    }
    bool look = false;
    for (auto it = context.lingering.begin(); it != context.lingering.end();) {
        const ConnectionPtr connection = *it++;
        if (connection->Deadline() <= now || (!connection->Waited() && connection->ClientGone())) {
            connection->Close();
        } else {
            look = look || !connection->Waited();
        }
    }
    if (!context.reading.empty()) {
        ArmSweep(context, context.reading.front()->Deadline());
    }
    if (!context.lingering.empty()) {
        ArmSweep(context, look ? now + kLingerLook : context.lingering.front()->Deadline());
    }
}

// Looks at a few of the connections that have lingered longest, as each new
// one joins them: their clients have mostly closed by then. So lingering
// connections are closed at the pace they come, a few at a time, instead of
// hundreds at one sweep while requests wait (leader).
void LookAtOldestLingering(ServerContext& context) {
    const auto since = Clock::now() + context.lingerTimeout - kLingerAge;
    int looked = 0;
    for (auto it = context.lingering.begin();
         it != context.lingering.end() && looked < kLingerLookAlong;) {
        const ConnectionPtr connection = *it++;
        // The list is in the order the connections came: the rest are
        // younger still.
        if (connection->Deadline() > since) {
            return;
        }
        if (connection->Waited()) {
            continue;
        }
        ++looked;
        if (connection->ClientGone()) {
            connection->Close();
        }
    }
}

void ArmSweep(ServerContext& context, Clock::time_point deadline) {
    if (context.stopping || (context.sweepArmed && context.sweep->expiry() <= deadline)) {
        return;
    }
    context.sweepArmed = true;
    context.sweep->expires_at(deadline);
    context.sweep->async_wait([&context](std::error_code ec) {
        if (!ec) {
            Sweep(context);
        }
    });
}

void Connection::ReadRequest() {
    if (state_ != State::Reading) {
        return;
    }
    std::size_t n = 0;
    if (!ReadNow(context_.buffer.data(), context_.buffer.size(), n)) {
        // Nothing yet: wait until the socket is readable.
        ArmSweep(context_, deadline_);
        WaitReadable(&Connection::ReadRequest);
        return;
    }
    if (n == 0) {
        // The client closed before its 0x00, or the connection failed:
        // nothing is handled.
        Close();
        return;
    }
    switch (framer_.Feed(context_.buffer.data(), n)) {
    case RequestFramer::Result::NeedMore:
        // The deadline stays: a client that trickles its request byte by
        // byte is closed at the time-out all the same.
        ReadRequest();
        break;
    case RequestFramer::Result::Complete:
        // The bytes after the 0x00 are not part of the request. Handling
        // may take the lead from this thread: nothing may follow it here.
        Handle();
        break;
    case RequestFramer::Result::TooLong:
        Close();
        break;
    }
}

void Connection::Handle() {
    LeaveLists();
    context_.crew->Submit([this, self = shared_from_this()] {
        try {
            const std::string text = DecodeWireText(framer_.Request());
            (*context_.handler)(*this, text);
        } catch (...) {
            // The request ends without an answer; nothing is shown or
            // logged, and no other connection notices.
        }
        // The end of the answer goes out at once.
        const bool shutDown = ::shutdown(fd_, SHUT_WR) == 0;
        if (context_.crew->EndJob()) {
            Finish(shutDown); // this thread leads: go on here
        } else {
            asio::post(context_.io, [this, self, shutDown] { Finish(shutDown); });
        }
    });
}

void Connection::Finish(bool shutDown) {
    if (state_ != State::Handling) {
        return;
    }
    if (!shutDown || context_.stopping) {
        Close();
        return;
    }
    // Wait for the client to close, discarding what it still sends. A
    // socket the reactor knows is waited for; any other is looked at now and
    // then by the sweep, which costs less than a wait (most clients close at
    // once, and nothing hurries the closing).
    Enter(State::Lingering, context_.lingerTimeout);
    if (socket_) {
        ArmSweep(context_, deadline_);
        Drain();
    } else {
        ArmSweep(context_, Clock::now() + kLingerLook);
        LookAtOldestLingering(context_);
    }
}

void Connection::Drain() {
    socket_->async_read_some(asio::buffer(context_.discard),
                             [self = shared_from_this()](std::error_code ec, std::size_t) {
                                 if (self->state_ != State::Lingering) {
                                     return;
                                 }
                                 if (ec) {
                                     self->Close();
                                 } else {
                                     self->Drain();
                                 }
                             });
}

} // namespace

class TListener::Server {
public:
    Server(const TRequestHandler& handler, std::chrono::milliseconds idleTimeout,
           std::size_t workerCount)
        : crew_(context_.io, std::max<std::size_t>(workerCount, 1) + 1) {
        context_.crew = &crew_;
        context_.handler = &handler;
        context_.idleTimeout = idleTimeout;
        context_.lingerTimeout = std::min(idleTimeout, kMaxLinger);
        context_.sweep = std::make_unique<asio::steady_timer>(context_.io);
    }

    ~Server() {
        if (running_) {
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
        crew_.Start();
        running_ = true;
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
            CloseAll(context_.reading);
            CloseAll(context_.lingering);
            stopped.set_value();
        });
        stopped.get_future().wait();
        // Wait for the requests in progress; each closes its connection on
        // the leader when it is done.
        crew_.WaitUntilIdle();
        asio::post(context_.io, [this] {
            CloseAll(context_.reading);
            CloseAll(context_.lingering);
            context_.sweep->cancel();
        });
        work_.reset();
        crew_.Join();
        running_ = false;
    }

    std::uint16_t Port() const { return port_; }

private:
    struct Acceptor {
        Acceptor(tcp::acceptor a, asio::io_context& io)
            : acceptor(std::move(a)), protocol(acceptor.local_endpoint().protocol()), retry(io) {
            acceptor.non_blocking(true);
        }
        tcp::acceptor acceptor;
        tcp protocol;
        asio::steady_timer retry;
    };

    static void CloseAll(ConnectionList& list) {
        while (!list.empty()) {
            const ConnectionPtr connection = list.front();
            connection->Close();
        }
    }

    // Waits until a connection can be accepted.
    void DoAccept(Acceptor& acceptor) {
        acceptor.acceptor.async_wait(tcp::acceptor::wait_read,
                                     [this, &acceptor](std::error_code ec) {
                                         if (context_.stopping || !acceptor.acceptor.is_open()) {
                                             return;
                                         }
                                         if (ec) {
                                             RetryAccept(acceptor);
                                         } else {
                                             AcceptOne(acceptor);
                                         }
                                     });
    }

    // Accepts the connections that wait (a bounded batch), non-blocking from
    // the start, waits for the next ones and serves these. Serving a
    // connection may take the lead from this thread, so all but the last
    // are served in completions of their own, and nothing follows the last.
    void AcceptOne(Acceptor& acceptor) {
        if (context_.stopping || !acceptor.acceptor.is_open()) {
            return;
        }
        std::array<int, kAcceptBatch> accepted{};
        std::size_t count = 0;
        bool failed = false;
        while (count < accepted.size()) {
            const int fd = ::accept4(acceptor.acceptor.native_handle(), nullptr, nullptr,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                accepted[count++] = fd;
            } else if (errno != EINTR && errno != ECONNABORTED) {
                // EAGAIN: none left; anything else (say, the open-files limit
                // is reached): wait, then try again.
                failed = errno != EAGAIN && errno != EWOULDBLOCK;
                break;
            }
        }
        if (count == accepted.size()) {
            asio::post(context_.io, [this, &acceptor] { AcceptOne(acceptor); }); // more may wait
        } else if (failed) {
            RetryAccept(acceptor);
        } else {
            DoAccept(acceptor);
        }
        for (std::size_t i = 0; i + 1 < count; ++i) {
            asio::post(context_.io, [this, fd = accepted[i], &acceptor] {
                auto connection = std::make_shared<Connection>(fd, acceptor.protocol, context_);
                if (!context_.stopping) {
                    connection->Start();
                } // else the connection closes its socket as it goes
            });
        }
        if (count > 0) {
            std::make_shared<Connection>(accepted[count - 1], acceptor.protocol, context_)->Start();
        }
    }

    void RetryAccept(Acceptor& acceptor) {
        acceptor.retry.expires_after(kAcceptRetryDelay);
        acceptor.retry.async_wait([this, &acceptor](std::error_code waitError) {
            if (!waitError && !context_.stopping) {
                DoAccept(acceptor);
            }
        });
    }

    ServerContext context_;
    Crew crew_;
    std::list<Acceptor> acceptors_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ =
        asio::make_work_guard(context_.io);
    bool running_ = false;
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
