/*
 * Decides which client addresses may connect and how many connections one address may hold, and
 * reports refusals without flooding the log. Addresses of both families are brought into one
 * 16-byte form, so the allowed networks, the connection counts and the refusal reports share one
 * comparison. TAllowedClients is parsed from a comma-separated text and then just compared;
 * TClientTable changes under its mutex. A connection counted by Open has to be given back with
 * Close.
 */
#include "shell/listener/ClientLimitsUnit.h"

#include "platform/CodePage.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using Clock = std::chrono::steady_clock;

// One entry per refused address per minute at most.
constexpr std::chrono::minutes kReportSpell{1};

// Addresses remembered for that; beyond it the oldest are forgotten, and an
// address that finds the table full of fresh entries is counted unreported.
constexpr std::size_t kMaxReported = 4096;

// The first 12 bytes of an IPv4-mapped IPv6 address; the last four, zero here, are overwritten
// with the IPv4 address.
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
    const int bytes = prefix / 8;
    if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(bytes)) != 0) {
        return false;
    }
    const int bits = prefix % 8;
    // With a prefix of 128 all 16 bytes are compared already, and reading a[16] below would run
    // past the end.
    if (bits == 0) {
        return true;
    }
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

} // namespace

bool ClientAddressOf(const sockaddr* address, TClientAddress& out) {
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6{};
        // Copied instead of cast, which avoids alignment and aliasing trouble with the generic
        // sockaddr.
        std::memcpy(&v6, address, sizeof v6);
        std::memcpy(out.data(), &v6.sin6_addr, 16);
        return true;
    }
    if (address->sa_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, address, sizeof v4);
        // A dual-stack socket reports an IPv4 client in this mapped form too, so the same client
        // gets the same key whichever kind of socket took it.
        out = kMappedPrefix;
        std::memcpy(out.data() + 12, &v4.sin_addr, 4);
        return true;
    }
    return false;
}

std::string ClientAddressText(const TClientAddress& address) {
    char text[INET6_ADDRSTRLEN] = {};
    // Mapped addresses are written in dotted form, as an administrator would enter them in the
    // allowed list.
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.begin() + 12, address.begin())) {
        inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    return text;
}

TAllowedClients TAllowedClients::Parse(std::string_view text, std::vector<std::string>* malformed) {
    TAllowedClients result;
    if (Trim(text).empty()) {
        return result;
    }
    // From here on the list restricts: if no entry can be read, networks_ stays empty and Allows
    // refuses each address instead of admitting everyone.
    result.everyone_ = false;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view entry = Trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (entry.empty()) {
            continue; // "a,,b" or a trailing comma
        }
        const std::size_t slash = entry.find('/');
        // inet_pton needs a terminated string, which a view into the list is not. Without a slash
        // the whole entry is the host.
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
            const std::string_view digits = entry.substr(slash + 1);
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
            // The number must fill the rest of the entry: "/", "/8x" and "/-1" are rejected, as is
            // "/33" after an IPv4 address. A rejected entry is left out and the others still
            // count.
            if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
                prefix < 0 || prefix > maxPrefix) {
                if (malformed) {
                    malformed->emplace_back(entry);
                }
                continue;
            }
        }
        network.prefix = prefix + (128 - maxPrefix);
        result.networks_.push_back(network);
    }
    return result;
}

bool TAllowedClients::Allows(const TClientAddress& address) const {
    if (everyone_) {
        return true;
    }
    for (const Network& network : networks_) {
        if (SamePrefix(network.address, address, network.prefix)) {
            return true;
        }
    }
    return false;
}

std::size_t TClientTable::Hash::operator()(const TClientAddress& a) const noexcept {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::memcpy(&high, a.data(), 8);
    std::memcpy(&low, a.data() + 8, 8);
    // The high half is multiplied before the XOR, so that addresses with two equal halves do not
    // all hash as zero. For mapped IPv4 addresses the high half is zero and the low half decides.
    return std::hash<std::uint64_t>()(low ^ (high * 0x9e3779b97f4a7c15ULL));
}

bool TClientTable::Open(const TClientAddress& address) {
    std::lock_guard lock(mutex_);
    // An address not yet in the table starts at zero. A false result leaves the count as it was,
    // so the caller must not call Close for it; that would give back another connection's place.
    std::size_t& count = open_[address];
    if (count >= maxPerAddress_) {
        return false;
    }
    ++count;
    return true;
}

void TClientTable::Close(const TClientAddress& address) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(address);
    // The entry goes with its last connection, so the table does not keep addresses that have
    // left. An unknown address changes nothing.
    if (it != open_.end() && --it->second == 0) {
        open_.erase(it);
    }
}

std::uint64_t TClientTable::RefusedCount() const {
    std::lock_guard lock(mutex_);
    return refused_;
}

void TClientTable::Refused(const TClientAddress& address, TRefusal why) {
    std::string entry;
    {
        std::lock_guard lock(mutex_);
        // Counted before any early return, so RefusedCount includes the refusals that get no log
        // entry.
        ++refused_;
        const auto now = Clock::now();
        auto it = reported_.find(address);
        // The spell runs from the last entry and is not prolonged by further refusals. With
        // refusals at 0, 10, 20 and 70 seconds, the first is reported, two are counted, and the
        // one at 70 is reported with "2" more.
        if (it != reported_.end() && now - it->second.at < kReportSpell) {
            ++it->second.since;
            return;
        }
        // Read before the clean-up and the assignment below, which erase or reset the count.
        const std::uint64_t before = it == reported_.end() ? 0 : it->second.since;
        // Room is needed just for a new address; one whose spell has run out reuses its own entry.
        if (it == reported_.end() && reported_.size() >= kMaxReported) {
            std::erase_if(reported_,
                          [now](const auto& item) { return now - item.second.at >= kReportSpell; });
            if (reported_.size() >= kMaxReported) {
                return;
            }
        }
        reported_[address] = Reported{now, 0};
        if (!reporter_) {
            return;
        }
        entry = GBK("拒绝了来自 ") + ClientAddressText(address) + GBK(" 的连接：");
        switch (why) {
        case TRefusal::NotAllowed:
            entry += GBK("该地址不在 [SysOption] AllowedClients 之内");
            break;
        case TRefusal::TooManyFromAddress:
            entry += GBK("该地址已有 ") + std::to_string(maxPerAddress_) +
                     GBK(" 个连接（[SysOption] MaxClientConnections）");
            break;
        case TRefusal::DescriptorReserve:
            entry += GBK("余下的文件描述符留给日志、数据库、Option.ini 和门锁库");
            break;
        }
        if (before > 0) {
            entry += GBK("；上一条记录之后又拒绝了 ") + std::to_string(before) + GBK(" 个");
        }
    }
    // Called after the mutex is released, so a slow reporter does not hold up Open and Close, and
    // one that calls back into this table does not deadlock.
    reporter_(entry);
}
