/*
 * Turns IPv4 and IPv6 addresses into one 16-byte form and decides by address whether a client may
 * connect. Because an IPv4 address is stored behind the ::ffff: prefix, the loopback test and the
 * allow lists treat both families with the same byte comparisons. Parse builds one list of
 * networks from a line of text, Require appends the lists of further lines, and Allows asks for a
 * match in every list. Having no list means no restriction, while a list that is present but empty
 * refuses everybody.
 */
#include "platform/ClientAddress.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr TClientAddress kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::string_view Trim(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// `prefix` leading bits of `a` and `b` are equal.
bool SamePrefix(const TClientAddress& a, const TClientAddress& b, int prefix) {
    // For example, 116 bits are 14 whole bytes and the upper 4 bits of byte 14 (mask 0xF0). A
    // length of 0 compares nothing and matches any address.
    const int bytes = prefix / 8;
    if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(bytes)) != 0) {
        return false;
    }
    const int bits = prefix % 8;
    // Returning here also keeps a length of 128 from reading a[16], past the end of the array.
    if (bits == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

} // namespace

// `address` must point to a structure of its family's full size, since that many bytes are copied
// from it.
bool ClientAddressOf(const sockaddr* address, TClientAddress& out) {
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, address, sizeof v6);
        std::memcpy(out.data(), &v6.sin6_addr, 16);
        return true;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        out = kMappedPrefix;
        std::memcpy(out.data() + 12, &v4.sin_addr, 4);
        return true;
    }
    return false;
}

std::string ClientAddressText(const TClientAddress& address) {
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, address.begin())) {
        // Dotted decimal, as inet_ntop writes it, without its formatting.
        std::string text;
        text.reserve(15);
        for (std::size_t i = 12; i < 16; ++i) {
            if (i > 12) {
                text += '.';
            }
            const unsigned byte = address[i];
            if (byte >= 100) {
                text += static_cast<char>('0' + byte / 100);
            }
            // The test is on the whole byte so that a zero in the middle is kept: 105 gives 1, 0,
            // 5, while 7 gives a single digit.
            if (byte >= 10) {
                text += static_cast<char>('0' + byte / 10 % 10);
            }
            text += static_cast<char>('0' + byte % 10);
        }
        return text;
    }
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
    return text;
}

bool ParseClientAddress(const std::string& text, TClientAddress& out) {
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return ClientAddressOf(reinterpret_cast<const sockaddr*>(&v4), out);
    }
    if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return ClientAddressOf(reinterpret_cast<const sockaddr*>(&v6), out);
    }
    return false;
}

bool IsLoopback(const TClientAddress& a) {
    static const TClientAddress v6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped =
        std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
        a[10] == 0xff && a[11] == 0xff;
    return a == v6Loopback || (mapped && a[12] == 127);
}

TAllowedClients TAllowedClients::Parse(std::string_view text, std::vector<std::string>* malformed) {
    TAllowedClients result;
    if (Trim(text).empty()) {
        return result;
    }
    // Added before any entry is read, so that text with only bad entries leaves an empty list,
    // which allows nobody, instead of no list, which would allow everyone.
    std::vector<Network>& networks = result.lists_.emplace_back();
    for (bool last = false; !last;) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = Trim(text.substr(0, comma));
        // Noted before `text` is shortened, because the piece after a final comma is still an
        // entry: "::1," yields "::1" and then an empty one.
        last = comma == std::string_view::npos;
        text = last ? std::string_view() : text.substr(comma + 1);
        if (entry.empty()) {
            // "a,,b", a comma at an end, or a list of commas alone: named, so
            // that a list that allows nobody never does so without a word.
            if (malformed) {
                malformed->emplace_back();
            }
            continue;
        }
        const std::size_t slash = entry.find('/');
        const std::string host(entry.substr(0, slash));
        Network network;
        int maxPrefix = 0;
        std::uint8_t v4[4];
        if (inet_pton(AF_INET, host.c_str(), v4) == 1) {
            network.address = kMappedPrefix;
            std::memcpy(network.address.data() + 12, v4, 4);
            maxPrefix = 32;
        } else if (inet_pton(AF_INET6, host.c_str(), network.address.data()) == 1) {
            maxPrefix = 128;
        } else {
            if (malformed) {
                malformed->emplace_back(entry);
            }
            continue;
        }
        int prefix = maxPrefix;
        if (slash != std::string_view::npos) {
            // Digits only: "-0" and "+8" are no prefix lengths.
            const std::string_view digits = entry.substr(slash + 1);
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            // from_chars takes a minus sign and stops quietly at the first character it cannot
            // use, so the first digit and the end position are checked as well: "8x" stops before
            // the x and is refused.
            if (digits.empty() || digits.front() < '0' || digits.front() > '9' ||
                error != std::errc() || end != digits.data() + digits.size() || prefix < 0 ||
                prefix > maxPrefix) {
                if (malformed) {
                    malformed->emplace_back(entry);
                }
                continue;
            }
        }
        network.prefix = prefix + (128 - maxPrefix);
        networks.push_back(network);
    }
    return result;
}

void TAllowedClients::Require(const TAllowedClients& other) {
    lists_.insert(lists_.end(), other.lists_.begin(), other.lists_.end());
}

// One empty list is enough, since Allows needs a match in each. Lists that merely have no address
// in common are not detected here.
bool TAllowedClients::Nobody() const {
    return std::any_of(lists_.begin(), lists_.end(),
                       [](const std::vector<Network>& networks) { return networks.empty(); });
}

bool TAllowedClients::Allows(const TClientAddress& address) const {
    for (const std::vector<Network>& networks : lists_) {
        const bool held = std::any_of(networks.begin(), networks.end(), [&](const Network& n) {
            return SamePrefix(n.address, address, n.prefix);
        });
        if (!held) {
            return false;
        }
    }
    return true;
}
