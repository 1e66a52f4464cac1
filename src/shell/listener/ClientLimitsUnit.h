#pragma once
// Who may connect to the listener, and how much one client may hold.
//
// TAllowedClients: the addresses and networks that may connect, parsed from
// a comma-separated list ("127.0.0.1, ::1, 192.168.10.0/24"). IPv4 entries
// match IPv4 peers and IPv4-mapped IPv6 peers (::ffff:a.b.c.d) alike.
//
// TClientTable: the connections open at once per client address, and the
// entries about refused connections, at most one per address per minute.
//
// Both are used on the accepting path of every connection: a check is a
// short loop over a few entries and one hash-table step.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sockaddr;

// A client address as 16 bytes: IPv6 as it is, IPv4 as ::ffff:a.b.c.d.
using TClientAddress = std::array<std::uint8_t, 16>;

// The address of an accepted socket's peer (IPv4 or IPv6); false for any
// other family.
bool ClientAddressOf(const sockaddr* address, TClientAddress& out);

// "192.168.10.5" for an IPv4 (or IPv4-mapped) address, "2001:db8::1" else.
std::string ClientAddressText(const TClientAddress& address);

class TAllowedClients {
public:
    // Every address may connect.
    TAllowedClients() = default;

    // A list of addresses and CIDR networks separated by commas, blanks
    // around entries ignored. Blank text: every address. An entry that is
    // no address or network is added to `malformed` (when given) and allows
    // nothing: the others stay in force, and a list with no good entry at
    // all allows no address.
    static TAllowedClients Parse(std::string_view text,
                                 std::vector<std::string>* malformed = nullptr);

    bool Everyone() const { return everyone_; }
    bool Allows(const TClientAddress& address) const;

private:
    struct Network {
        TClientAddress address{};
        int prefix = 0; // of the 128 bits
    };
    bool everyone_ = true;
    std::vector<Network> networks_;
};

// Why a connection was refused.
enum class TRefusal { NotAllowed, TooManyFromAddress, DescriptorReserve };

class TClientTable {
public:
    // Receives each entry about refused connections (program text, GBK).
    using Reporter = std::function<void(const std::string& text)>;

    TClientTable(std::size_t maxPerAddress, Reporter reporter)
        : maxPerAddress_(maxPerAddress), reporter_(std::move(reporter)) {}

    // A connection from `address` opens: true when it may stay (fewer than
    // the limit are open from there), and then it counts until Close.
    bool Open(const TClientAddress& address);
    void Close(const TClientAddress& address);

    // Counts a refused connection, and reports it unless an entry about
    // this address was reported less than a minute ago.
    void Refused(const TClientAddress& address, TRefusal why);

    std::size_t MaxPerAddress() const { return maxPerAddress_; }
    // Connections refused since the start.
    std::uint64_t RefusedCount() const;

private:
    struct Hash {
        std::size_t operator()(const TClientAddress& a) const noexcept;
    };
    struct Reported {
        std::chrono::steady_clock::time_point at;
        std::uint64_t since = 0; // refused since that entry, not yet reported
    };

    const std::size_t maxPerAddress_;
    const Reporter reporter_;
    mutable std::mutex mutex_;
    std::unordered_map<TClientAddress, std::size_t, Hash> open_;
    std::unordered_map<TClientAddress, Reported, Hash> reported_;
    std::uint64_t refused_ = 0;
};
