#pragma once
// A blocking TCP client for tests that speak to a listener: connect, send
// bytes, read until the server closes. Every wait has a time limit, so a
// server that never answers fails the test instead of hanging it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TcpClient {
public:
    TcpClient() = default;
    ~TcpClient();
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;

    // Connects to a numeric address ("127.0.0.1", "::1"); false on failure.
    // `from`, when given, is the numeric address to connect from: a second
    // loopback address ("127.0.0.2") serves as another host.
    bool Connect(const std::string& host, std::uint16_t port, const std::string& from = "");
    bool Connected() const { return fd_ >= 0; }
    // Sends every byte; false when the connection fails.
    bool Send(std::string_view bytes);
    // The same, but false as well when the server has not taken every byte
    // within `limit` (it stopped reading).
    bool Send(std::string_view bytes, std::chrono::milliseconds limit);
    // Waits until the server's side has received every byte sent so far
    // (the server's system has acknowledged them); false after `limit`.
    bool WaitUntilReceived(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Shuts the sending side: the server sees the end of the stream.
    void ShutdownSend();
    // Everything the server sends until it closes the connection; nullopt
    // when it has not closed within `limit`. A reset after the server's last
    // bytes counts as closing.
    std::optional<std::string>
    ReadUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void Close();

private:
    int fd_ = -1;
};

// One request on a connection of its own: connects, sends, reads until the
// server closes. nullopt when the connection fails or the server does not
// close within `limit`.
std::optional<std::string> Exchange(const std::string& host, std::uint16_t port,
                                    std::string_view bytes,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20),
                                    const std::string& from = "");

// A TCP port that nothing listens on at the moment (IPv4 and IPv6), picked by
// the system.
std::uint16_t FreeTcpPort();

// True when something accepts connections on 127.0.0.1 at `port`.
bool PortAcceptsConnections(std::uint16_t port);

// True when the host has an IPv6 loopback address.
bool HaveIpv6Loopback();

// True when a listener could bind `port` on every local address right now.
bool TcpPortFree(std::uint16_t port);

// Another program on `port`: listens on every local address (IPv6 and
// IPv4) while it lives, so that a server started on the port cannot bind it.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    // True when it holds the port.
    bool Holds() const { return holds_; }

private:
    int fd_ = -1;
    bool holds_ = false;
};

// A connection to 127.0.0.1 that the test resets, as a client that aborts
// does: closed with a zero linger, so that the server's side gets a reset,
// not the end of a stream.
class ResettingClient {
public:
    explicit ResettingClient(std::uint16_t port);
    ~ResettingClient() { Reset(); }
    ResettingClient(const ResettingClient&) = delete;
    ResettingClient& operator=(const ResettingClient&) = delete;

    bool Send(const std::string& bytes);
    void Reset();

private:
    int fd_ = -1;
    bool connected_ = false;
};
