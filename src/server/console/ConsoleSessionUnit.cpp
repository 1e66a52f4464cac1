/*
 * Keeps the open sessions and the counts of wrong passwords in memory, with their tables under one
 * lock. RetryAfter is to be asked before a password is checked; a wrong one then goes to Failed,
 * which counts it for the address's group and for all addresses together, and a right one to Open,
 * which drops the group's count and stores a new session under its token. Later requests go
 * through Find, which hands out a copy of the session while it is neither idle too long nor of
 * another password generation. Unrestrict moves a session on to the new generation after a
 * password change.
 */
#include "server/console/ConsoleSessionUnit.h"

#include "admin/AdminCommandsUnit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <iterator>
#include <netinet/in.h>
#include <sodium.h>
#include <stdexcept>

namespace {

std::int64_t SecondsUntil(TConsoleSessions::Clock::time_point then,
                          TConsoleSessions::Clock::time_point now) {
    // Rounded up, so that a client coming back after the given seconds is not early: 1500 ms left
    // gives (1500 + 999) / 1000 = 2. A moment already past still gives 1.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count();
    return std::max<std::int64_t>(1, (left + 999) / 1000);
}

} // namespace

std::string RandomHex(std::size_t bytes) {
    if (sodium_init() < 0) {
        throw std::runtime_error("the cryptography library cannot start");
    }
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex ends its text with a null byte and needs room for it: 32 bytes take 65
    // characters here, and the pop_back below leaves 64.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    hex.pop_back();
    return hex;
}

TConsoleSessions::TConsoleSessions(std::chrono::minutes idle,
                                   std::function<std::uint64_t()> passwordGeneration)
    : idle_(idle),
      generation_(passwordGeneration ? std::move(passwordGeneration)
                                     : std::function<std::uint64_t()>(AdminPasswordGeneration)) {}

std::string TConsoleSessions::GuessGroup(const std::string& address) {
    in6_addr v6{};
    in_addr v4{};
    // IPv4 is tried first and returned as written; text that is neither kind of address becomes a
    // group of its own.
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return address;
    }
    if (::inet_pton(AF_INET6, address.c_str(), &v6) != 1) {
        return address;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // An IPv4 client on an IPv6 socket appears as ::ffff:a.b.c.d. Its last four bytes are the IPv4
    // address, so both spellings share one count, and IPv4 clients do not all fall into a single
    // /64.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
        return text;
    }
    // Clears the lower 8 of the 16 bytes, so 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
    std::fill(std::begin(v6.s6_addr) + 8, std::end(v6.s6_addr), 0);
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}

std::optional<std::int64_t> TConsoleSessions::RetryAfter(const std::string& address,
                                                         Clock::time_point now, bool spared) {
    std::lock_guard lock(lock_);
    std::optional<std::int64_t> wait;
    // Looked up with find, so that asking adds no entry to the table.
    const auto found = guesses_.find(GuessGroup(address));
    if (found != guesses_.end() && found->second.waitUntil > now) {
        wait = SecondsUntil(found->second.waitUntil, now);
    }
    // The last kGlobalFailures wrong passwords all within the window: a
    // login waits until the first of them leaves it.
    if (!spared && static_cast<int>(recentFailures_.size()) >= kGlobalFailures &&
        now - recentFailures_.front() < kGlobalWindow) {
        // The longer of the two waits counts. With ten failures, the first 40 seconds ago, this
        // one is 20 seconds.
        wait =
            std::max(wait.value_or(0), SecondsUntil(recentFailures_.front() + kGlobalWindow, now));
    }
    return wait;
}

std::optional<std::int64_t> TConsoleSessions::Failed(const std::string& address,
                                                     Clock::time_point now) {
    std::lock_guard lock(lock_);
    recentFailures_.push_back(now);
    // Holding no more than kGlobalFailures moments makes the front the oldest of the last ten,
    // which is what RetryAfter measures from.
    while (static_cast<int>(recentFailures_.size()) > kGlobalFailures) {
        recentFailures_.pop_front();
    }
    // Makes room before the entry is looked up or added: Forget erases entries, and a reference
    // taken earlier could be left dangling.
    Forget(now);
    Guess& guess = guesses_[GuessGroup(address)];
    guess.lastSeen = now;
    while (!guess.failures.empty() && now - guess.failures.front() >= kFailureWindow) {
        guess.failures.pop_front();
    }
    guess.failures.push_back(now);
    if (static_cast<int>(guess.failures.size()) < kFailuresAllowed) {
        return std::nullopt;
    }
    // A round of wrong passwords: the wait doubles with each round.
    guess.failures.clear();
    // Rounds 0, 1 and 2 wait 60, 120 and 240 seconds; round 6 would be 3840 and is cut to 3600.
    // The limit of 12 keeps the shift and the product small however many rounds follow.
    const int doublings = std::min(guess.rounds, 12);
    ++guess.rounds;
    const auto wait = std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kLongestWait);
    guess.waitUntil = now + wait;
    return SecondsUntil(guess.waitUntil, now);
}

std::optional<TConsoleSessions::TSession> TConsoleSessions::Open(const std::string& address,
                                                                 bool changePasswordOnly,
                                                                 std::uint64_t checked,
                                                                 Clock::time_point now) {
    TSession session;
    // Both tokens are made before any table changes, so an exception from RandomHex leaves the
    // sessions and counts as they were.
    session.Token = RandomHex(32);
    session.Csrf = RandomHex(32);
    session.ChangePasswordOnly = changePasswordOnly;
    session.Generation = checked;
    std::lock_guard lock(lock_);
    // A change after this look is seen by Find: the session holds the
    // generation checked.
    const std::uint64_t current = generation_();
    if (checked != current) {
        return std::nullopt;
    }
    // The group's wait and rounds end here, but its wrong passwords stay in recentFailures_ and
    // still count towards the global limit.
    guesses_.erase(GuessGroup(address));
    // Sessions that Find would refuse go first, so a live one is evicted below only when
    // kMostSessions are live.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        const bool ended =
            now - it->second.lastUsed >= idle_ || it->second.session.Generation != current;
        it = ended ? sessions_.erase(it) : std::next(it);
    }
    if (sessions_.size() >= kMostSessions) {
        const auto oldest =
            std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                return a.second.lastUsed < b.second.lastUsed;
            });
        sessions_.erase(oldest);
    }
    sessions_[session.Token] = Entry{session, now};
    return session;
}

std::optional<TConsoleSessions::TSession>
TConsoleSessions::Find(const std::string& token, Clock::time_point now, bool renew) {
    if (token.empty()) {
        return std::nullopt;
    }
    std::lock_guard lock(lock_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) {
        return std::nullopt;
    }
    // The idle time is up at exactly idle_, the same bound as in Open's sweep.
    if (now - found->second.lastUsed >= idle_) {
        sessions_.erase(found);
        return std::nullopt;
    }
    if (found->second.session.Generation != generation_()) {
        // Opened with a password no longer in force. Kept until Open sweeps,
        // so that the session making the change can be renewed by it.
        return std::nullopt;
    }
    if (renew) {
        found->second.lastUsed = now;
    }
    return found->second.session;
}

bool TConsoleSessions::CsrfMatches(const TSession& session, const std::string& csrf) {
    // The sizes are compared first because sodium_memcmp reads the same number of bytes from both.
    // An empty token is refused even if the session's own is empty.
    return csrf.size() == session.Csrf.size() && !csrf.empty() &&
           sodium_memcmp(csrf.data(), session.Csrf.data(), csrf.size()) == 0;
}

void TConsoleSessions::Unrestrict(const std::string& token, std::uint64_t changed) {
    std::lock_guard lock(lock_);
    // The new generation makes Find accept the session again. A token that has been closed or
    // swept meanwhile is not brought back.
    if (const auto found = sessions_.find(token); found != sessions_.end()) {
        found->second.session.ChangePasswordOnly = false;
        found->second.session.Generation = changed;
    }
}

void TConsoleSessions::Close(const std::string& token) {
    std::lock_guard lock(lock_);
    sessions_.erase(token);
}

void TConsoleSessions::CloseAllBut(const std::string& keep) {
    std::lock_guard lock(lock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // Tokens in the table are never empty, so an empty `keep` closes every session.
        it = it->first == keep ? std::next(it) : sessions_.erase(it);
    }
}

// Called by Failed with lock_ held; the mutex is not recursive, so it must not be locked again
// here.
void TConsoleSessions::Forget(Clock::time_point now) {
    if (guesses_.size() < kMostAddresses) {
        return;
    }
    // Addresses neither waiting nor seen within the window go first; then
    // the least recently seen.
    for (auto it = guesses_.begin(); it != guesses_.end();) {
        const bool stale =
            it->second.waitUntil <= now && now - it->second.lastSeen >= kFailureWindow;
        it = stale ? guesses_.erase(it) : std::next(it);
    }
    // Ends one below the limit, which leaves room for the entry Failed may add.
    while (guesses_.size() >= kMostAddresses) {
        const auto oldest =
            std::min_element(guesses_.begin(), guesses_.end(), [](const auto& a, const auto& b) {
                return a.second.lastSeen < b.second.lastSeen;
            });
        guesses_.erase(oldest);
    }
}
