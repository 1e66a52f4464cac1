#pragma once
// The console's sessions and its guard against password guessing.
//
// A session is a random 256-bit token (the cookie) with a CSRF token of its
// own (the header X-CSRF-Token of every request that changes something); it
// ends at logout, after SessionMinutes without a request, and when the
// administrator password changes, wherever it is changed (the window's
// dialog, the console): each session holds the password's generation
// (AdminPasswordGeneration) its login was checked against, and is found
// only while that generation is the password's. A session opened while the
// administrator password was the installation default may only change the
// password (ChangePasswordOnly) until it does.
//
// Logins: wrong passwords count by the address's group: an IPv4 address by
// itself, an IPv6 address by its /64 (one host may hold a whole /64). After
// 5 wrong passwords from one group within 10 minutes the group must wait
// (Retry-After): 1 minute, then twice as long at each further round of 5, up
// to an hour. A right password ends its rounds. Besides, after
// kGlobalFailures wrong passwords from all addresses together within a
// minute, every login waits until fewer were made in the last minute, except
// one from a client that already has a session (or from this host: the
// caller says so).
//
// Threads: any; one lock guards the tables (nothing is called under it but
// the look at the password's generation, which takes no lock).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

class TConsoleSessions {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr int kFailuresAllowed = 5;
    static constexpr std::chrono::minutes kFailureWindow{10};
    static constexpr std::chrono::seconds kFirstWait{60};
    static constexpr std::chrono::seconds kLongestWait{3600};
    static constexpr std::size_t kMostSessions = 64;
    static constexpr std::size_t kMostAddresses = 4096;
    static constexpr int kGlobalFailures = 10;
    static constexpr std::chrono::minutes kGlobalWindow{1};

    // `passwordGeneration` gives the administrator password's generation;
    // by default AdminPasswordGeneration (tests give their own).
    explicit TConsoleSessions(std::chrono::minutes idle,
                              std::function<std::uint64_t()> passwordGeneration = {});

    struct TSession {
        std::string Token;
        std::string Csrf;
        bool ChangePasswordOnly = false;
        std::uint64_t Generation = 0;
    };

    // The group whose wrong passwords the address's count with: the IPv6
    // address's /64 as "2001:db8:1:2::/64", an IPv4 address (also written
    // ::ffff:a.b.c.d) as a.b.c.d, anything else as it is.
    static std::string GuessGroup(const std::string& address);

    // Seconds the address must still wait before a password is checked; none
    // when it may try. `spared`: the client has a session already, or is
    // this host; only its own group's wait holds it up.
    std::optional<std::int64_t> RetryAfter(const std::string& address, Clock::time_point now,
                                           bool spared = false);
    // A wrong password from the address; gives the wait its group now has,
    // if any.
    std::optional<std::int64_t> Failed(const std::string& address, Clock::time_point now);
    // A right password from the address, checked against the password's
    // generation `checked`: a new session. None when the password has
    // changed since the check (that session would hold a password no longer
    // in force). The oldest session gives way beyond kMostSessions.
    std::optional<TSession> Open(const std::string& address, bool changePasswordOnly,
                                 std::uint64_t checked, Clock::time_point now);

    // The session of the token, its idle time renewed (unless `renew` is
    // false: a live list that only listens keeps no session alive); none
    // when unknown or expired (an expired one is ended).
    std::optional<TSession> Find(const std::string& token, Clock::time_point now,
                                 bool renew = true);
    // The session's CSRF token matches `csrf` (constant time).
    static bool CsrfMatches(const TSession& session, const std::string& csrf);
    // The session changed the password (to the generation `changed`): it
    // stays open, and may do everything.
    void Unrestrict(const std::string& token, std::uint64_t changed);
    void Close(const std::string& token);
    // Every session ends (the password changed elsewhere, or shutdown)
    // except `keep`.
    void CloseAllBut(const std::string& keep);

private:
    struct Entry {
        TSession session;
        Clock::time_point lastUsed;
    };
    struct Guess {
        std::deque<Clock::time_point> failures;
        int rounds = 0;
        Clock::time_point waitUntil{};
        Clock::time_point lastSeen{};
    };

    void Forget(Clock::time_point now);

    std::chrono::minutes idle_;
    std::function<std::uint64_t()> generation_;
    std::mutex lock_;
    std::unordered_map<std::string, Entry> sessions_;
    std::unordered_map<std::string, Guess> guesses_;
    // The moments of the last kGlobalFailures wrong passwords, of any address.
    std::deque<Clock::time_point> recentFailures_;
};

// `bytes` random bytes as lower-case hex (from the system's generator).
std::string RandomHex(std::size_t bytes);
