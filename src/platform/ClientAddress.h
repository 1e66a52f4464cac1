#pragma once
// Client addresses, and who may connect: used by the listener and by the
// console alike.
//
// TAllowedClients: the addresses and networks that may connect, parsed from
// a comma-separated list ("127.0.0.1, ::1, 192.168.10.0/24"). IPv4 entries
// match IPv4 peers and IPv4-mapped IPv6 peers (::ffff:a.b.c.d) alike.
//
// Threads: no state but the list's own, read-only once parsed; safe from any
// thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;

// A client address as 16 bytes: IPv6 as it is, IPv4 as ::ffff:a.b.c.d.
using TClientAddress = std::array<std::uint8_t, 16>;

// The address of an accepted socket's peer (IPv4 or IPv6); false for any
// other family.
bool ClientAddressOf(const sockaddr* address, TClientAddress& out);

// An address written as text ("192.168.10.5", "::ffff:192.168.10.5",
// "2001:db8::1"); false for anything else (a host name, a network).
bool ParseClientAddress(const std::string& text, TClientAddress& out);

// "192.168.10.5" for an IPv4 (or IPv4-mapped) address, "2001:db8::1" else.
std::string ClientAddressText(const TClientAddress& address);

// ::1, or any 127.x.y.z (IPv4-mapped ones included): a client on this host.
bool IsLoopback(const TClientAddress& address);

class TAllowedClients {
public:
    // Every address may connect.
    TAllowedClients() = default;

    // A list of addresses and CIDR networks separated by commas, blanks
    // around entries ignored. Blank text: every address. An entry that is
    // no address or network (an empty one between commas, a prefix length
    // that is not plain digits in range) is added to `malformed` (when
    // given; an empty entry as "") and allows nothing: the others stay in
    // force, and a list with no good entry at all allows no address.
    static TAllowedClients Parse(std::string_view text,
                                 std::vector<std::string>* malformed = nullptr);

    // From now on an address must be allowed by `other` as well (the list
    // of another line of the same setting).
    void Require(const TAllowedClients& other);

    bool Everyone() const { return lists_.empty(); }
    // A list without a good entry: no address at all may connect.
    bool Nobody() const;
    bool Allows(const TClientAddress& address) const;

private:
    struct Network {
        TClientAddress address{};
        int prefix = 0; // of the 128 bits
    };
    // An address is allowed when every list has a network that holds it; no
    // list at all: every address.
    std::vector<std::vector<Network>> lists_;
};
