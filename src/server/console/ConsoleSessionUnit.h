#pragma once
// The console's sessions and its guard against password guessing.
//
// A session is a random 256-bit token (the cookie) with a CSRF token of its
// own (the header X-CSRF-Token of every request that changes something); it
// ends at logout or after SessionMinutes without a request. A session opened
// while the administrator password was the installation default may only
// change the password (ChangePasswordOnly) until it does.
//
// Logins: after 5 wrong passwords from one address within 10 minutes the
// address must wait (Retry-After): 1 minute, then twice as long at each
// further round of 5, up to an hour. A right password ends its rounds.
//
// Threads: any; one lock guards the tables (nothing is called under it).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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

    explicit TConsoleSessions(std::chrono::minutes idle) : idle_(idle) {}

    struct TSession {
        std::string Token;
        std::string Csrf;
        bool ChangePasswordOnly = false;
    };

    // Seconds the address must still wait before a password is checked; none
    // when it may try.
    std::optional<std::int64_t> RetryAfter(const std::string& address, Clock::time_point now);
    // A wrong password from the address; gives the wait it now has, if any.
    std::optional<std::int64_t> Failed(const std::string& address, Clock::time_point now);
    // A right password from the address: a new session. The oldest session
    // gives way beyond kMostSessions.
    TSession Open(const std::string& address, bool changePasswordOnly, Clock::time_point now);

    // The session of the token, its idle time renewed (unless `renew` is
    // false: a live list that only listens keeps no session alive); none
    // when unknown or expired (an expired one is ended).
    std::optional<TSession> Find(const std::string& token, Clock::time_point now,
                                 bool renew = true);
    // The session's CSRF token matches `csrf` (constant time).
    static bool CsrfMatches(const TSession& session, const std::string& csrf);
    // The password changed: the session may do everything.
    void Unrestrict(const std::string& token);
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
    std::mutex lock_;
    std::unordered_map<std::string, Entry> sessions_;
    std::unordered_map<std::string, Guess> guesses_;
};

// `bytes` random bytes as lower-case hex (from the system's generator).
std::string RandomHex(std::size_t bytes);
