/*
 * Blocking TCP sockets for tests, and helpers that find, check or occupy ports. TcpClient owns one
 * descriptor, with -1 for none: Connect replaces it, Close gives it up and a move hands it over.
 * Exchange strings one request together: connect, send, then read until the peer closes.
 * FreeTcpPort and TcpPortFree learn about a port by binding it and letting go, so their answer
 * holds only for the moment of the call; PortHolder keeps its port.
 */
#include "support/TcpClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// Fills `storage` with the address; returns its length, 0 when not numeric.
socklen_t MakeAddress(const std::string& host, std::uint16_t port, sockaddr_storage& storage) {
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof(sockaddr_in);
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof(sockaddr_in6);
    }
    return 0;
}

} // namespace

TcpClient::~TcpClient() {
    Close();
}

// The source is left with -1, so its destructor closes nothing.
TcpClient::TcpClient(TcpClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    // Without this check a self-move would close the connection it is meant to keep.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Drops an earlier connection first, even if the new one then fails; after a failure the client
// holds no descriptor.
bool TcpClient::Connect(const std::string& host, std::uint16_t port, const std::string& from) {
    Close();
    sockaddr_storage address{};
    const socklen_t length = MakeAddress(host, port, address);
    if (length == 0) {
        return false;
    }
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return false;
    }
    if (!from.empty()) {
        sockaddr_storage source{};
        // Port 0 fixes the source address and leaves the source port to the system. An address of
        // the other family than `host` makes the bind fail.
        const socklen_t sourceLength = MakeAddress(from, 0, source);
        if (sourceLength == 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sourceLength) != 0) {
            Close();
            return false;
        }
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        Close();
        return false;
    }
    return true;
}

bool TcpClient::Send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end
        // the test program. The call may take only part: if 4 of 10 bytes go, the loop sends the
        // other 6.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool TcpClient::Send(std::string_view bytes, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!bytes.empty()) {
        // MSG_DONTWAIT makes this one call non-blocking and leaves the socket's mode alone.
        // Waiting happens in poll below, for no longer than the time left. After false, part of
        // the bytes may have been sent.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        // A timeout needs no branch here: the next send fails with EAGAIN again and the deadline
        // check ends the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool TcpClient::WaitUntilReceived(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int unacknowledged = 0;
        // SIOCOUTQ gives the bytes the peer has not acknowledged. Zero means they reached the
        // peer's system, not that its program has read them.
        if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) {
            return false;
        }
        if (unacknowledged == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TcpClient::ShutdownSend() {
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_WR);
    }
}

// The limit covers the whole reading, not each piece, so a peer that trickles bytes cannot stretch
// it. When time runs out the bytes read so far are dropped and nullopt is returned.
std::optional<std::string> TcpClient::ReadUntilClosed(std::chrono::milliseconds limit) {
    if (fd_ < 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string received;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return std::nullopt;
        }
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // A reset ends the reading like an orderly close and also returns what had arrived.
            return received;
        }
    }
}

void TcpClient::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// The sending side stays open while reading, so the peer has to end the connection by itself
// within `limit`.
std::optional<std::string> Exchange(const std::string& host, std::uint16_t port,
                                    std::string_view bytes, std::chrono::milliseconds limit,
                                    const std::string& from) {
    TcpClient client;
    if (!client.Connect(host, port, from) || !client.Send(bytes)) {
        return std::nullopt;
    }
    return client.ReadUntilClosed(limit);
}

namespace {

// True when `port` (0: one the system picks) can be bound on `family`'s
// any-address; the bound port in `port`.
bool BindsOn(int family, std::uint16_t& port) {
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        // With V6ONLY off, the bind covers the IPv4 addresses as well.
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    bool bound = false;
    // When port 0 was asked for, getsockname tells which one the system chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        bound = true;
    }
    ::close(fd);
    return bound;
}

} // namespace

std::uint16_t FreeTcpPort() {
    // A port below the system's ephemeral range (32768 and up by default):
    // a port the system hands out there may be taken, between this call and
    // the server's bind, as the source port of any test's outgoing
    // connection. Picked at random, so that tests run side by side rarely
    // meet; each is checked on IPv6 (which covers IPv4 on a dual-stack
    // socket) and IPv4.
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint16_t port = static_cast<std::uint16_t>(pick(random));
        // A copy, because BindsOn writes to its argument. The IPv6 socket is closed before the
        // IPv4 bind, or the two would clash. A failed IPv6 bind is excused only where there is no
        // IPv6 loopback.
        std::uint16_t v4 = port;
        if ((BindsOn(AF_INET6, port) || !HaveIpv6Loopback()) && BindsOn(AF_INET, v4)) {
            return port;
        }
    }
    // Otherwise one the system picks.
    for (int family : {AF_INET6, AF_INET}) {
        std::uint16_t port = 0;
        if (BindsOn(family, port)) {
            return port;
        }
    }
    // Neither family could bind a port.
    return 0;
}

bool PortAcceptsConnections(std::uint16_t port) {
    TcpClient client;
    // This is a real connection, which the server sees opened and closed again at once.
    return client.Connect("127.0.0.1", port);
}

bool HaveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Binding is the test because a socket can often be made even where the address ::1 is not set
    // up. Port 0 avoids clashes with ports in use.
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

namespace {

// Binds the IPv6 socket `fd` to `port` on every local address, IPv4 ones
// included.
bool BindEveryAddress(int fd, std::uint16_t port) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

} // namespace

bool TcpPortFree(std::uint16_t port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Without IPv6 the check is made on IPv4 alone.
        const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        const bool free =
            v4 >= 0 && ::bind(v4, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (v4 >= 0) {
            ::close(v4);
        }
        return free;
    }
    // Lets the bind succeed over connections left in TIME_WAIT by an earlier server, while a
    // listening socket still makes it fail. BindsOn does not set this and so is stricter.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool free = BindEveryAddress(fd, port);
    ::close(fd);
    return free;
}

PortHolder::PortHolder(std::uint16_t port) {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        return;
    }
    // Listening matters: on Linux a socket that is only bound can let another one with
    // SO_REUSEADDR bind the same port. Without IPv6, holds_ is not set.
    holds_ = BindEveryAddress(fd_, port) && ::listen(fd_, 1) == 0;
}

PortHolder::~PortHolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ResettingClient::ResettingClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool ResettingClient::Send(const std::string& bytes) {
    // One send call only: a partial send counts as failure, unlike in TcpClient::Send.
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
}

void ResettingClient::Reset() {
    if (fd_ >= 0) {
        // Lingering on with a time of 0 makes close drop unsent data and send a reset, so the peer
        // sees an error instead of an ordinary end of input.
        const linger abort{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd_);
        fd_ = -1;
    }
}
