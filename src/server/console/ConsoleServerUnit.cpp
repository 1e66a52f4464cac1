/*
 * Serves the console's HTTP over TLS with one accepting thread and a fixed number of workers. The
 * accepting thread keeps idle connections in a poll; when a client's bytes arrive, the connection
 * passes through queue_ to a worker, which makes the handshake if there was none, lets cpp-httplib
 * answer over TTlsStream, and gives the connection back through handedBack_. A TConnection has one
 * owner at a time, so its fields need no lock, while open_ and perGroup_ count the connections
 * under a mutex of their own. Start creates the socket and the threads; Stop, also run by the
 * destructor, ends them in a fixed order.
 */
#include "server/console/ConsoleServerUnit.h"

#include "platform/CodePage.h"
#include "server/StandardErrorUnit.h"
#include "server/console/ConsoleErrorUnit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <httplib.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The bytes a TLS connection has received, counted from its records'
// headers; past the limit the connection is shut.
int gByteCountIndex = -1;

// OpenSSL calls this for each protocol message; only the 5-byte headers of received records count
// (writeP is 0). It runs inside SSL_accept, SSL_read and the like, on the thread that holds the
// connection, so the count needs no lock. Handshake records are counted too.
void CountRecord(int writeP, int, int contentType, const void* buf, size_t len, SSL* ssl, void*) {
    if (writeP != 0 || contentType != SSL3_RT_HEADER || len < 5) {
        return;
    }
    const auto* header = static_cast<const unsigned char*>(buf);
    // Bytes 3 and 4 hold the record's length, high byte first: 0x01 and 0x02 give 256 + 2 = 258.
    // The header's own 5 bytes are not added.
    const long size = (header[3] << 8) | header[4];
    // The count is kept in the pointer value itself, so there is nothing to allocate or free; a
    // new SSL starts with null, which reads as 0.
    auto count = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, gByteCountIndex)) + size;
    SSL_set_ex_data(ssl, gByteCountIndex, reinterpret_cast<void*>(count));
    if (count > kConsoleMostBytesPerConnection) {
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    }
}

// Waits until `fd` has `events` (or an error or hang-up, which the next
// read or write then reports) or `deadline` has passed; false then.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Rounded up, so that 0.3 ms left waits 1 ms; rounded down it would be 0 and end the wait
        // before the deadline.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd one{fd, events, 0};
        const int n = ::poll(&one, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        // A signal ended the poll early; the loop works out the remaining time again, so that
        // repeated signals cannot lengthen the wait.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0;
    }
}

// Gives the numeric address and sets `port` in host byte order. For another family the text is
// empty and the port 0. The listening socket is an IPv6 one, so an IPv4 client appears here in its
// IPv4-mapped form.
std::string AddressText(const sockaddr_storage& address, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    port = 0;
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    } else if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    }
    return text;
}

// One accepted connection, from its accepting to its closing.
struct TConnection {
    int fd = -1;
    SSL* ssl = nullptr; // after the handshake has begun
    TClientAddress group{};
    std::string peer, local; // the addresses as the library gives them
    int peerPort = 0, localPort = 0;
    // The end of the present wait: for the handshake and the first request,
    // for a later request, or for the next request to begin.
    Clock::time_point deadline;
    // Waiting between two requests (not for the first).
    bool betweenRequests = false;
    // Requests begun on this connection, counted up in Serve before each one is answered.
    std::size_t served = 0;
};

// A connection's TLS stream as cpp-httplib reads and writes it: every wait
// for a request's bytes bounded by the connection's deadline, every write by
// kConsoleWriteSeconds.
class TTlsStream final : public httplib::Stream {
public:
    // Keeps only a reference, so the connection must outlive the stream; Serve makes a new stream
    // for each request.
    explicit TTlsStream(TConnection& connection) : c_(connection) {}

    bool is_readable() const override {
        // Bytes OpenSSL has already decrypted are no longer in the socket, so poll would not
        // report them; SSL_pending has to be asked first.
        return SSL_pending(c_.ssl) > 0 || WaitFor(c_.fd, POLLIN, c_.deadline);
    }
    bool is_writable() const override {
        // Measured from now and not from c_.deadline, which bounds the request's arrival and may
        // have passed by the time the answer is written.
        return WaitFor(c_.fd, POLLOUT, Clock::now() + std::chrono::seconds(kConsoleWriteSeconds));
    }
    ssize_t read(char* ptr, size_t size) override {
        // SSL_read takes an int, so a larger size is cut to INT_MAX; the caller gets the number
        // actually read and can ask again.
        const int most = static_cast<int>(std::min<size_t>(size, INT_MAX));
        for (;;) {
            // SSL_get_error also looks at the thread's error queue. A worker serves many
            // connections, and an error left by an earlier one would be taken for this one's.
            ERR_clear_error();
            const int n = SSL_read(c_.ssl, ptr, most);
            if (n > 0) {
                return n;
            }
            switch (SSL_get_error(c_.ssl, n)) {
            case SSL_ERROR_WANT_READ:
                if (!WaitFor(c_.fd, POLLIN, c_.deadline)) {
                    return -1;
                }
                break;
            // A read can need to send first, for instance to answer a key update, so the wait is
            // then for room to write.
            case SSL_ERROR_WANT_WRITE:
                if (!WaitFor(c_.fd, POLLOUT, c_.deadline)) {
                    return -1;
                }
                break;
            // The client closed the TLS stream in order: 0 means the end, as with a plain socket,
            // while -1 means a failure or a passed deadline.
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            default:
                return -1;
            }
        }
    }
    ssize_t write(const char* ptr, size_t size) override {
        const int most = static_cast<int>(std::min<size_t>(size, INT_MAX));
        // One limit for the whole call: a client that takes the data a little at a time does not
        // get the full time again at each wait.
        const auto limit = Clock::now() + std::chrono::seconds(kConsoleWriteSeconds);
        for (;;) {
            ERR_clear_error();
            const int n = SSL_write(c_.ssl, ptr, most);
            if (n > 0) {
                return n;
            }
            const int error = SSL_get_error(c_.ssl, n);
            if ((error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) ||
                !WaitFor(c_.fd, error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, limit)) {
                return -1;
            }
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.peer;
        port = c_.peerPort;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = c_.local;
        port = c_.localPort;
    }
    socket_t socket() const override { return c_.fd; }

private:
    TConnection& c_;
};

// The library's request handling on streams of our own. While the server
// runs, the listening socket stands in svr_sock_: an answer sent a piece at
// a time (the live list, the records) goes on only while it does.
class TConsoleHttp : public httplib::Server {
public:
    // One request of `stream` read, routed and answered; false when the
    // connection cannot go on. `last`: the answer closes the connection.
    bool Serve(httplib::Stream& stream, bool last, bool& closed) {
        return process_request(stream, last, closed, {});
    }
    void Running(int listening) { svr_sock_ = listening; }
    void Stopping() { svr_sock_ = INVALID_SOCKET; }
};

} // namespace

// The unit in which connections and refusals are counted. An IPv4-mapped address (ten zero bytes,
// then ff ff) stays whole, so each IPv4 client is its own group. Another address keeps its first 8
// bytes, so two IPv6 clients that differ only after them share one group.
TClientAddress ConsoleClientGroup(const TClientAddress& address) {
    const bool mapped =
        std::all_of(address.begin(), address.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        address[10] == 0xff && address[11] == 0xff;
    TClientAddress group = address;
    if (!mapped) {
        std::fill(group.begin() + 8, group.end(), 0);
    }
    return group;
}

// Two mutexes, not held together anywhere: tableMutex_ for open_ and perGroup_, queueMutex_ for
// queue_ and handedBack_. refusalsSaid_ and the list of waiting connections belong to the
// accepting thread alone.
class TConsoleServer::Impl {
public:
    Impl(const std::string& certFile, const std::string& keyFile,
         const TAllowedClients& allowedClients)
        : allowed_(allowedClients), ctx_(SSL_CTX_new(TLS_server_method())) {
        // A certificate or key that cannot be used leaves ctx_ null instead of throwing; the
        // caller learns it from Valid.
        if (ctx_ != nullptr && !SetUpConsoleTls(*ctx_, certFile, keyFile)) {
            SSL_CTX_free(ctx_);
            ctx_ = nullptr;
        }
        // Serve below does its own counting and waiting with the same constants; the library is
        // given them so that the Keep-Alive header it sends agrees.
        http_.set_keep_alive_max_count(kConsoleMostRequests);
        http_.set_keep_alive_timeout(kConsoleKeepAliveSeconds);
        http_.set_payload_max_length(kConsoleMostBody);
        // An error no route caught: a plain 500, its text on standard error.
        SetUncaughtErrorAnswer(http_);
    }

    ~Impl() {
        // The workers create their SSL objects from ctx_, so they must have ended before it is
        // freed.
        Stop();
        if (ctx_ != nullptr) {
            SSL_CTX_free(ctx_);
        }
    }

    bool Valid() const { return ctx_ != nullptr; }
    httplib::Server& Http() { return http_; }

    // Throws std::runtime_error when the socket or the eventfd cannot be set up; nothing is then
    // left open and listening_ is -1, so a later Stop does nothing. stopping_ is not set back, so
    // an Impl runs once.
    void Start(std::uint16_t port) {
        // Non-blocking, because AcceptWaiting accepts until the kernel has no more; on a blocking
        // socket that last call would hold up the accepting thread.
        listening_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listening_ < 0) {
            Fail(port);
        }
        const int yes = 1;
        // Turning IPV6_V6ONLY off lets this one socket take IPv4 clients as well, whatever the
        // system's default is.
        const int no = 0;
        ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::setsockopt(listening_, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, SOMAXCONN) != 0) {
            // close may change errno, and Fail builds its message from it, so it is kept and put
            // back.
            const int error = errno;
            ::close(listening_);
            listening_ = -1;
            errno = error;
            Fail(port);
        }
        // Brings the accepting thread out of its poll, for a connection handed back or for the
        // stop.
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) {
            const int error = errno;
            ::close(listening_);
            listening_ = -1;
            errno = error;
            Fail(port);
        }
        // Before the workers start, since the library sends an answer in pieces only while it sees
        // a listening socket.
        http_.Running(listening_);
        for (std::size_t i = 0; i < kConsoleWorkers; ++i) {
            workers_.emplace_back([this] { Work(); });
        }
        acceptor_ = std::thread([this] { Accept(); });
    }

    // The order matters: the accepting thread goes first, so that no connection is added
    // afterwards; then the sockets are shut to free waiting workers; what is left in the lists is
    // closed once no thread uses them. Without a successful Start it does nothing, and a second
    // call returns at once, without waiting for the first.
    void Stop() {
        if (listening_ < 0 || stopping_.exchange(true)) {
            return;
        }
        http_.Stopping();
        Wake();
        acceptor_.join();
        // Whatever a worker waits for, its connection ends now.
        {
            // Shut but not closed, since a worker may still be using the descriptor. Close removes
            // an entry under this lock before closing it, so each number found here still belongs
            // to its connection.
            std::lock_guard lock(tableMutex_);
            for (const auto& [fd, group] : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        ready_.notify_all();
        for (std::thread& worker : workers_) {
            worker.join();
        }
        workers_.clear();
        // No lock is needed now: every thread that touches these lists has been joined.
        for (auto& c : queue_) {
            Close(std::move(c));
        }
        queue_.clear();
        for (auto& c : handedBack_) {
            Close(std::move(c));
        }
        handedBack_.clear();
        ::close(wake_);
        // Closed only after the workers have ended, because one that was handing a connection back
        // may still have written to it.
        wake_ = -1;
        listening_ = -1; // closed by the acceptor
    }

private:
    // Reads errno, so it must be called before anything else can change it.
    [[noreturn]] static void Fail(std::uint16_t port) {
        throw std::runtime_error("the console cannot listen on port " + std::to_string(port) +
                                 ": " + std::generic_category().message(errno));
    }

    // Wakes add up in the eventfd's counter, and one read clears them all; several before the next
    // poll cost one turn. The result can be ignored: a write fails for a full counter only when
    // the descriptor is readable already.
    void Wake() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    }

    // The accepting thread: new connections and those between requests wait
    // here for their client's bytes, holding no worker.
    void Accept() {
        std::vector<std::unique_ptr<TConnection>> waiting;
        std::vector<pollfd> polled;
        Clock::time_point acceptAgain{}; // after running out of descriptors
        while (!stopping_) {
            {
                // Taken in before the poll list is built; a connection handed back later writes to
                // wake_, so the poll returns and the next turn takes it.
                std::lock_guard lock(queueMutex_);
                for (auto& c : handedBack_) {
                    waiting.push_back(std::move(c));
                }
                handedBack_.clear();
            }
            auto now = Clock::now();
            // Ends clients that sent nothing in time, whether they are new or between two
            // requests.
            std::erase_if(waiting, [&](std::unique_ptr<TConnection>& c) {
                if (c->deadline > now) {
                    return false;
                }
                Close(std::move(c));
                return true;
            });
            // The poll sleeps until the nearest deadline, or an hour when there is none.
            auto wakeAt = now + std::chrono::hours(1);
            for (const auto& c : waiting) {
                wakeAt = std::min(wakeAt, c->deadline);
            }
            // After descriptors ran out the listening socket is left out for a while. The
            // connection still pending would otherwise make each poll return at once, and the
            // thread would spin.
            const bool accepting = now >= acceptAgain;
            if (!accepting) {
                wakeAt = std::min(wakeAt, acceptAgain);
            }
            // Places are fixed: 0 is wake_, 1 the listening socket, and waiting[i] stands at i +
            // 2. poll ignores the descriptor -1, so the places stay the same while accepting is
            // paused.
            polled.clear();
            polled.push_back({wake_, POLLIN, 0});
            polled.push_back({accepting ? listening_ : -1, POLLIN, 0});
            for (const auto& c : waiting) {
                polled.push_back({c->fd, POLLIN, 0});
            }
            const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
            if (::poll(polled.data(), polled.size(),
                       static_cast<int>(
                           std::max<long long>(0, std::min<long long>(timeout, INT_MAX)))) < 0) {
                continue; // EINTR
            }
            if ((polled[0].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
            }
            // The poll may have slept long; deadlines set from the earlier time would be too
            // short.
            now = Clock::now();
            // Those whose clients have sent something go to a worker: a
            // later request has its time from now.
            std::vector<std::unique_ptr<TConnection>> stillWaiting;
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                // Any event counts, also an error or a hang-up: the worker's next read finds it
                // and closes the connection.
                if (polled[i + 2].revents == 0) {
                    stillWaiting.push_back(std::move(waiting[i]));
                    continue;
                }
                // Only a later request gets new time. A first one keeps the deadline set at
                // accepting, so sending a single byte does not extend it.
                if (waiting[i]->betweenRequests) {
                    waiting[i]->betweenRequests = false;
                    waiting[i]->deadline = now + std::chrono::seconds(kConsoleRequestSeconds);
                }
                Enqueue(std::move(waiting[i]));
            }
            // Before accepting, so that new connections join the list that is kept; they have no
            // place in this turn's `polled`.
            waiting.swap(stillWaiting);
            if ((polled[1].revents & POLLIN) != 0 &&
                !AcceptWaiting(waiting, now) /* out of descriptors */) {
                acceptAgain = now + std::chrono::milliseconds(100);
            }
        }
        // Connections still waiting at the stop belong to this thread, so they are closed here and
        // not in Stop.
        for (auto& c : waiting) {
            Close(std::move(c));
        }
        ::close(listening_);
    }

    // Takes every connection the kernel holds; false when the descriptors
    // have run out.
    bool AcceptWaiting(std::vector<std::unique_ptr<TConnection>>& waiting, Clock::time_point now) {
        for (;;) {
            sockaddr_storage peer{};
            socklen_t size = sizeof peer;
            const int fd = ::accept4(listening_, reinterpret_cast<sockaddr*>(&peer), &size,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // A signal, or a client that left before it was accepted: neither says anything
                // about the next one in the queue.
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                // Usually EAGAIN, meaning none is left, which gives true. The four named errors
                // mean the system lacks descriptors or memory, and Accept then pauses for 100 ms.
                return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
            }
            TClientAddress address{};
            if (!ClientAddressOf(reinterpret_cast<const sockaddr*>(&peer), address) ||
                !allowed_.Allows(address)) {
                ::close(fd);
                Refused(address, GBK("不在 [WebConsole] AllowedClients 之中"), now);
                continue;
            }
            auto c = std::make_unique<TConnection>();
            c->fd = fd;
            c->group = ConsoleClientGroup(address);
            // Counted before any TLS work, so a refused client costs no handshake. It is in no
            // table yet, so its descriptor is simply closed.
            if (const TAdmission admission = Admit(*c); admission != TAdmission::Admitted) {
                ::close(fd);
                Refused(address,
                        admission == TAdmission::AddressFull
                            ? GBK("这个地址（IPv6 地址连同它的 /64）已有 ") +
                                  std::to_string(kConsoleMostPerAddress) + GBK(" 个连接")
                            : GBK("控制台已有 ") + std::to_string(kConsoleMostConnections) +
                                  GBK(" 个连接"),
                        now);
                continue;
            }
            c->peer = AddressText(peer, c->peerPort);
            sockaddr_storage local{};
            socklen_t localSize = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) == 0) {
                c->local = AddressText(local, c->localPort);
            }
            // Small pieces of an answer go out at once instead of waiting for the client to
            // acknowledge the earlier ones.
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // One span for the handshake and the first request together, including any time spent
            // in the queue for a worker.
            c->deadline = now + std::chrono::seconds(kConsoleRequestSeconds);
            waiting.push_back(std::move(c));
        }
    }

    // A refused connection said on standard error, at most once a minute
    // per address (an IPv6 one: per /64), and at most kMostSaid lines a
    // minute in all.
    void Refused(const TClientAddress& address, const std::string& why, Clock::time_point now) {
        constexpr auto kQuiet = std::chrono::minutes(1);
        constexpr std::size_t kMostSaid = 30;
        // With the old entries gone, the map's size is the number of lines said within the last
        // minute. A group reported at second 0 is silent at second 59 and may be reported again at
        // second 60. The map holds at most 30 entries.
        std::erase_if(refusalsSaid_, [&](const auto& said) { return now - said.second >= kQuiet; });
        const TClientAddress group = ConsoleClientGroup(address);
        if (refusalsSaid_.size() >= kMostSaid || refusalsSaid_.count(group) != 0) {
            return;
        }
        refusalsSaid_[group] = now;
        WriteStandardError(GBK("控制台：关闭了来自 ") + ClientAddressText(address) +
                           GBK(" 的连接：") + why);
    }

    enum class TAdmission { Admitted, AddressFull, AllFull };

    // Counts the connection in, unless its address or all of them are at
    // their most.
    TAdmission Admit(const TConnection& c) {
        // Both limits are checked and both tables changed under one lock, so the counts in
        // perGroup_ add up to the size of open_.
        std::lock_guard lock(tableMutex_);
        if (open_.size() >= kConsoleMostConnections) {
            return TAdmission::AllFull;
        }
        std::size_t& ofGroup = perGroup_[c.group];
        if (ofGroup >= kConsoleMostPerAddress) {
            return TAdmission::AddressFull;
        }
        ++ofGroup;
        open_.emplace(c.fd, c.group);
        return TAdmission::Admitted;
    }

    // Ends a connection from whichever thread owns it; null is ignored. With no handshake begun
    // there is no SSL to free.
    void Close(std::unique_ptr<TConnection> c) {
        if (!c) {
            return;
        }
        if (c->ssl != nullptr) {
            ERR_clear_error();
            // Called once, without waiting for the client's own notice, so a silent client cannot
            // hold the thread.
            SSL_shutdown(c->ssl); // the close notice, if it goes at once
            SSL_free(c->ssl);
            ERR_clear_error();
        }
        {
            // The entry goes before the descriptor is closed. In the other order the accepting
            // thread could be given the same number for a new connection, whose entry would then
            // be the one erased here.
            std::lock_guard lock(tableMutex_);
            if (open_.erase(c->fd) != 0) {
                // A group with no connection left loses its entry, so the map does not grow with
                // every address ever seen.
                if (--perGroup_[c->group] == 0) {
                    perGroup_.erase(c->group);
                }
            }
        }
        ::close(c->fd);
    }

    void Enqueue(std::unique_ptr<TConnection> c) {
        {
            std::lock_guard lock(queueMutex_);
            queue_.push_back(std::move(c));
        }
        ready_.notify_one();
    }

    // For a connection that waits for its next request. The Wake is needed because the running
    // poll does not include this descriptor; without it the next request would go unnoticed until
    // something else ended the poll.
    void HandBack(std::unique_ptr<TConnection> c) {
        {
            std::lock_guard lock(queueMutex_);
            handedBack_.push_back(std::move(c));
        }
        Wake();
    }

    void Work() {
        for (;;) {
            std::unique_ptr<TConnection> c;
            {
                std::unique_lock lock(queueMutex_);
                ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
                // The stop goes before queued work: connections still in queue_ are left for Stop
                // to close.
                if (stopping_) {
                    return;
                }
                c = std::move(queue_.front());
                queue_.pop_front();
            }
            Serve(std::move(c));
        }
    }

    // On failure c.ssl may already be set; the caller's Close frees it.
    bool Handshake(TConnection& c) {
        c.ssl = SSL_new(ctx_);
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, c.fd) != 1) {
            return false;
        }
        // Lets a repeated SSL_write pass the same data from another buffer address, which OpenSSL
        // otherwise refuses as a bad retry.
        SSL_set_mode(c.ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        for (;;) {
            ERR_clear_error();
            const int done = SSL_accept(c.ssl);
            if (done == 1) {
                return true;
            }
            const int error = SSL_get_error(c.ssl, done);
            // The socket does not block, so SSL_accept says which direction it needs. All these
            // waits share the connection's deadline, so a slow client gets no more time by sending
            // in small parts.
            if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
                !WaitFor(c.fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, c.deadline)) {
                return false;
            }
        }
    }

    // A connection whose client has sent something: its handshake (the
    // first time) and its requests, as long as their bytes keep coming;
    // then back to the accepting thread to wait for the next one.
    void Serve(std::unique_ptr<TConnection> c) {
        // The time may have run out while the connection stood in the queue for a free worker; it
        // is then closed without starting any work.
        if (stopping_ || Clock::now() >= c->deadline || (c->ssl == nullptr && !Handshake(*c))) {
            Close(std::move(c));
            return;
        }
        for (;;) {
            TTlsStream stream(*c);
            bool closed = false;
            // Counted before serving: with a limit of 3, the third request has `last` true, its
            // answer announces the close, and the connection ends after it.
            const bool last = ++c->served >= kConsoleMostRequests;
            if (!http_.Serve(stream, last, closed) || closed || last || stopping_) {
                Close(std::move(c));
                return;
            }
            // Bytes already decrypted are invisible to the accepting thread's poll. Handed back
            // now, the connection would sit until its keep-alive time ran out, with its request
            // unanswered.
            if (SSL_pending(c->ssl) > 0) {
                // The next request came with this one.
                c->deadline = Clock::now() + std::chrono::seconds(kConsoleRequestSeconds);
                continue;
            }
            // Tells the accepting thread to give the next request its own time once it begins;
            // until then the keep-alive time set below applies.
            c->betweenRequests = true;
            c->deadline = Clock::now() + std::chrono::seconds(kConsoleKeepAliveSeconds);
            HandBack(std::move(c));
            return;
        }
    }

    const TAllowedClients allowed_;
    // Owned here; null when the certificate or key could not be used.
    SSL_CTX* ctx_;
    TConsoleHttp http_;
    // -1 while not running, which is how Stop knows there is nothing to end.
    int listening_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    // The accepting thread's own: when a refusal of each group was said,
    // within the last minute.
    std::map<TClientAddress, Clock::time_point> refusalsSaid_;
    // The open connections, by descriptor, and how many each group holds.
    std::mutex tableMutex_;
    std::map<int, TClientAddress> open_;
    std::map<TClientAddress, std::size_t> perGroup_;
    // Connections for the workers, and those handed back between requests.
    std::mutex queueMutex_;
    std::condition_variable ready_;
    std::deque<std::unique_ptr<TConnection>> queue_;
    std::vector<std::unique_ptr<TConnection>> handedBack_;
};

TConsoleServer::TConsoleServer(const std::string& certFile, const std::string& keyFile,
                               const TAllowedClients& allowedClients)
    : impl_(std::make_unique<Impl>(certFile, keyFile, allowedClients)) {}

// Defined here, where Impl is complete, as unique_ptr needs to delete it. Destroying the server
// stops it.
TConsoleServer::~TConsoleServer() = default;

bool TConsoleServer::Valid() const {
    return impl_->Valid();
}

httplib::Server& TConsoleServer::Http() {
    return impl_->Http();
}

void TConsoleServer::Start(std::uint16_t port) {
    impl_->Start(port);
}

void TConsoleServer::Stop() {
    impl_->Stop();
}

// Returns false when a file cannot be loaded or the key does not belong to the certificate; the
// context still belongs to the caller, who must free it.
bool SetUpConsoleTls(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile) {
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Applies to TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate list, which stays at
    // its default.
    SSL_CTX_set_cipher_list(&ctx, "ECDHE+AESGCM:ECDHE+CHACHA20");
    if (SSL_CTX_use_certificate_chain_file(&ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(&ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1) {
        return false;
    }
    // The index is one for the whole process and is shared by all contexts, so it is taken once,
    // even when several are set up at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        gByteCountIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    });
    // Set after the index exists, since CountRecord uses it. Each SSL takes the callback from the
    // context when it is created, so this must come before the first SSL_new.
    SSL_CTX_set_msg_callback(&ctx, CountRecord);
    return true;
}
