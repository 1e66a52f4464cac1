#pragma once
// The console's HTTPS server as such: its pool of threads, its limits and
// its TLS set-up. One thread accepts; a pool of `workers` threads serves the
// connections, one at a time each; at most `waiting` more wait for a thread,
// and beyond that the acceptor waits and the kernel's backlog holds the rest
// (the connection cap).
//
// Limits: read and write time-outs 10 s, keep-alive 5 s and 100 requests,
// bodies kConsoleMostBody, at most kConsoleMostHeaders headers (the routes
// answer 431 beyond), and at most kConsoleMostBytesPerConnection received per
// connection in all, counted from its TLS records (then the connection is
// shut). TLS 1.2 or later, ECDHE with AES-GCM or ChaCha20.
//
// cpp-httplib's and OpenSSL's headers stay inside src/server/console.

#include <cstddef>
#include <openssl/ssl.h>
#include <string>

namespace httplib {
class SSLServer;
}

// Bodies of the API are small: options, a password, a card.
inline constexpr std::size_t kConsoleMostBody = 64 * 1024;
inline constexpr std::size_t kConsoleMostHeaders = 64;
// Bytes one connection may send in all (its requests' lines, headers and
// bodies together): a client that keeps sending header lines is cut off.
inline constexpr long kConsoleMostBytesPerConnection = 4L * 1024 * 1024;

// The pool, the time-outs, the body limit, the listening socket's options
// (dual-stack, address reuse) and the answer to an error no route caught
// (ConsoleErrorUnit) of `server`, before it binds.
void ApplyConsoleLimits(httplib::SSLServer& server, std::size_t workers, std::size_t waiting);

// The TLS context of the server: versions, ciphers, the certificate and its
// key, and the byte count per connection. False when the certificate or key
// cannot be used.
bool SetUpConsoleTls(SSL_CTX& ctx, const std::string& certFile, const std::string& keyFile);
