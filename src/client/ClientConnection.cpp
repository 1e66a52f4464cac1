/*
 * Carries one request and its answer over TCP on a non-blocking socket. ExchangeRequest fixes a
 * single deadline, which connecting, sending and receiving share; sending and receiving try the
 * system call first and go to WaitFor only when it would block or was interrupted. Network
 * failures are returned as an outcome with a reason, not thrown. The result starts as Failed, so a
 * path that sets only the reason reports that.
 */
#include "client/ClientConnection.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Sole owner of a descriptor, closed on destruction; -1 means none. Copying is deleted because two
// owners would close the same number twice.
class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    // Swapping hands the old descriptor to the other object, whose destructor then closes it.
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// One call frees the whole linked list, so only its head may be owned.
struct AddrInfoFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

// 1500 ms becomes "1" plus ".500", trimmed to "1.5 seconds". The trimming stops before the point,
// because a non-zero remainder leaves a non-zero digit.
std::string Seconds(std::chrono::milliseconds timeout) {
    const auto ms = timeout.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", static_cast<long long>(ms % 1000));
        text += fraction;
        while (text.back() == '0') {
            text.pop_back();
        }
    }
    return text + (ms == 1000 ? " second" : " seconds");
}

// Waits until the socket is ready for `events` or the deadline passes;
// false at the deadline. A signal does not end the wait early.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out afresh each round, so interrupted or shortened waits do not extend the
        // deadline.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd, events, 0};
        // The cast above drops part of a millisecond; adding 1 keeps poll from waking just too
        // early. The 60000 cap keeps the value within int, and longer waits take more rounds: 90 s
        // is one of 60 s and one of about 30 s.
        const int n = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60000)));
        // poll also returns a positive count for an error or hang-up, so true means "try the call
        // again", not "it will succeed".
        if (n > 0) {
            return true;
        }
        if (n < 0 && errno != EINTR) {
            return true; // let the next call report the error
        }
    }
}

// Connects within the deadline; the socket is non-blocking.
Socket Connect(const addrinfo& address, Clock::time_point deadline, int& error) {
    // On each failure below, errno is copied to `error` before the return, since closing the
    // descriptor there may change it. `error` is left untouched on success.
    Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                           address.ai_protocol));
    if (!socket.valid()) {
        error = errno;
        return Socket();
    }
    if (connect(socket.fd(), address.ai_addr, address.ai_addrlen) == 0) {
        return socket;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect: the attempt goes on in the
    // background.
    if (errno != EINPROGRESS) {
        error = errno;
        return Socket();
    }
    if (!WaitFor(socket.fd(), POLLOUT, deadline)) {
        error = ETIMEDOUT;
        return Socket();
    }
    // Becoming writable only tells that the attempt has ended. SO_ERROR tells how: 0 for
    // connected, otherwise the error code, such as ECONNREFUSED.
    int status = 0;
    socklen_t length = sizeof status;
    if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &status, &length) != 0) {
        status = errno;
    }
    if (status != 0) {
        error = status;
        return Socket();
    }
    return socket;
}

bool IsClosedByPeer(int error) {
    return error == ECONNRESET || error == EPIPE || error == ECONNABORTED;
}

} // namespace

TExchangeResult ExchangeRequest(const std::string& host, std::uint16_t port,
                                const std::string& request, std::chrono::milliseconds timeout) {
    using Outcome = TExchangeResult::Outcome;
    const Clock::time_point deadline = Clock::now() + timeout;
    const std::string where = host + " port " + std::to_string(port);
    TExchangeResult result;

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the type keeps the list from repeating an address for other socket types.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (resolved != 0) {
        result.reason = "cannot resolve " + host + ": " + gai_strerror(resolved);
        return result;
    }
    const std::unique_ptr<addrinfo, AddrInfoFree> addresses(found);

    // Every address in turn; the first that accepts the connection serves.
    Socket socket;
    int error = 0;
    bool refused = false;
    // `error` holds only the last failure, so a refusal is remembered separately: if the first
    // address refuses and the second is unreachable, the outcome is still Refused.
    for (const addrinfo* a = addresses.get(); a != nullptr && !socket.valid(); a = a->ai_next) {
        socket = Connect(*a, deadline, error);
        refused = refused || (!socket.valid() && error == ECONNREFUSED);
        // The deadline is common to all addresses, so once it has passed the remaining ones have
        // no time left.
        if (!socket.valid() && error == ETIMEDOUT) {
            break;
        }
    }
    if (!socket.valid()) {
        if (error == ETIMEDOUT) {
            result.outcome = Outcome::TimedOut;
            result.reason = "time-out: no connection to " + where + " within " + Seconds(timeout);
        } else if (refused) {
            result.outcome = Outcome::Refused;
            result.reason = "connection refused by " + where + " (is the server running?)";
        } else {
            result.reason = "cannot connect to " + where + ": " + std::strerror(error);
        }
        return result;
    }

    // The request. A server that closes while it is sent (it stops reading
    // after 16384 bytes without a 0x00) shows up when the answer is read.
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send may take only part of the data, hence the offset. Without MSG_NOSIGNAL, writing to
        // a connection the server has closed would raise SIGPIPE, which ends the process by
        // default.
        const ssize_t n =
            send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!WaitFor(socket.fd(), POLLOUT, deadline)) {
                result.outcome = Outcome::TimedOut;
                result.reason = "time-out: the request was not taken within " + Seconds(timeout);
                return result;
            }
            continue;
        }
        // Other errors stop the sending but give no verdict, as an answer may already be waiting
        // to be read.
        break;
    }

    // The answer, up to its 0x00; the server closes the connection after it.
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = recv(socket.fd(), buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
            // The 0x00 can arrive in any chunk, so the whole text gathered so far is searched. The
            // resize drops it and whatever follows.
            const std::size_t nul = received.find('\0');
            if (nul != std::string::npos) {
                received.resize(nul);
                result.outcome = Outcome::Answered;
                result.answer = std::move(received);
                return result;
            }
            continue;
        }
        // Zero is tested first because recv sets errno only when it returns -1. A reset counts as
        // a close, like an orderly end.
        if (n == 0 || IsClosedByPeer(errno)) {
            result.outcome = Outcome::ClosedWithoutAnswer;
            result.reason = received.empty()
                                ? "the server closed the connection without answering"
                                : "the server closed the connection before the end of its "
                                  "answer (" +
                                      std::to_string(received.size()) + " bytes, no 0x00)";
            return result;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            if (!WaitFor(socket.fd(), POLLIN, deadline)) {
                result.outcome = Outcome::TimedOut;
                result.reason = "time-out: no answer from " + where + " within " + Seconds(timeout);
                return result;
            }
            continue;
        }
        result.reason = std::string("the connection failed: ") + std::strerror(errno);
        return result;
    }
}
