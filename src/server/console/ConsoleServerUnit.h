#pragma once
// The console's HTTPS server as such: its listening socket and accepting
// thread, its pool of threads, its limits and its TLS. cpp-httplib reads the
// requests and runs the routes (ConsoleRoutesUnit) on the connections this
// server has accepted and taken through TLS.
//
// Accepting (one thread): a connection is closed at once, unread, so that
// no TLS byte is answered, when its address is not in [WebConsole]
// AllowedClients, when its address (an IPv6 one: its /64) holds
// kConsoleMostPerAddress connections already, or when kConsoleMostConnections
// are open (said on standard error, once a minute per address or /64). A
// connection waits for its first bytes, and between its requests, on the
// accepting thread, holding no worker; once its client has sent something,
// a worker of the pool (kConsoleWorkers threads) serves it.
//
// Deadlines: from its accepting, a connection has kConsoleRequestSeconds
// for the TLS handshake and its first request (line, headers and body)
// together, however the bytes trickle in; each later request as much from
// its first bytes; between two requests it waits kConsoleKeepAliveSeconds
// at most, and it serves kConsoleMostRequests requests at most. Past any
// of them it is closed. Each write of an answer waits kConsoleWriteSeconds
// at most for the client.
//
// An error no route caught is answered a plain 500 (ConsoleErrorUnit).
//
// Other limits: bodies kConsoleMostBody, at most kConsoleMostHeaders headers
// (the routes answer 431 beyond), and at most kConsoleMostBytesPerConnection
// received per connection in all, counted from its TLS records (then the
// connection is shut). TLS 1.2 or later, ECDHE with AES-GCM or ChaCha20.
//
// Stop closes the listening socket and shuts every open connection at once
// (shutdown(2)), so that no worker waits for a client: the stop takes as
// long as the routes' own work in progress.
//
// cpp-httplib's and OpenSSL's headers stay inside src/server/console.

#include "platform/ClientAddress.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace httplib {
class Server;
}

// Bodies of the API are small: options, a password, a card.
inline constexpr std::size_t kConsoleMostBody = 64 * 1024;
inline constexpr std::size_t kConsoleMostHeaders = 64;
// Bytes one connection may send in all (its requests' lines, headers and
// bodies together): a client that keeps sending header lines is cut off.
inline constexpr long kConsoleMostBytesPerConnection = 4L * 1024 * 1024;
// The pool. A browser opens at most 6 connections to one server; a client
// that holds its most still leaves workers to the others.
inline constexpr std::size_t kConsoleWorkers = 16;
inline constexpr std::size_t kConsoleMostPerAddress = 8;
inline constexpr std::size_t kConsoleMostConnections = 128;
inline constexpr int kConsoleRequestSeconds = 10;
inline constexpr int kConsoleKeepAliveSeconds = 5;
inline constexpr int kConsoleWriteSeconds = 10;
inline constexpr std::size_t kConsoleMostRequests = 100;

// What the per-address bound counts together: an IPv4 address alone, an
// IPv6 address with the others of its /64 (one host may hold a whole /64).
TClientAddress ConsoleClientGroup(const TClientAddress& address);

class TConsoleServer {
public:
    // The certificate and its key (PEM files), and who may connect at all.
    TConsoleServer(const std::string& certFile, const std::string& keyFile,
                   const TAllowedClients& allowedClients);
    ~TConsoleServer();
    TConsoleServer(const TConsoleServer&) = delete;
    TConsoleServer& operator=(const TConsoleServer&) = delete;

    // False when the certificate or key cannot be used.
    bool Valid() const;
    // Where the routes go, before Start.
    httplib::Server& Http();
    // Listens on `port` of every address (IPv4 and IPv6) and starts the
    // threads; raises with the reason when it cannot listen.
    void Start(std::uint16_t port);
    // Closes the listening socket and every connection, and waits for the
    // threads. Does nothing when not started; a second call does nothing.
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// The TLS context of the server: versions, ciphers, the certificate and its
// key, and the byte count per connection. False when the certificate or key
// cannot be used.
bool SetUpConsoleTls(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile);
