// The console's sessions and its guard against password guessing, on a
// clock the test moves.

#include "server/console/ConsoleSessionUnit.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = TConsoleSessions::Clock;

TEST(ConsoleSessionTest, FiveWrongPasswordsInTenMinutesMakeTheAddressWaitLongerEachRound) {
    TConsoleSessions sessions(15min);
    const Clock::time_point start{};
    Clock::time_point now = start;
    // Four failures spread over more than ten minutes never make a round.
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(sessions.Failed("192.0.2.5", now)) << i;
        now += 3min;
    }
    now += 10min;
    // Five within ten minutes do: a minute, then two, then four.
    for (const auto wait : {60s, 120s, 240s}) {
        std::optional<std::int64_t> waited;
        for (int i = 0; i < 5; ++i) {
            waited = sessions.Failed("192.0.2.5", now);
            now += 1s;
        }
        ASSERT_TRUE(waited);
        EXPECT_EQ(*waited, wait.count());
        EXPECT_TRUE(sessions.RetryAfter("192.0.2.5", now));
        // Another address is not held up.
        EXPECT_FALSE(sessions.RetryAfter("192.0.2.6", now));
        now += wait;
        EXPECT_FALSE(sessions.RetryAfter("192.0.2.5", now));
    }
    // The right password ends the rounds: the next round waits a minute.
    sessions.Open("192.0.2.5", false, now);
    std::optional<std::int64_t> waited;
    for (int i = 0; i < 5; ++i) {
        waited = sessions.Failed("192.0.2.5", now);
    }
    ASSERT_TRUE(waited);
    EXPECT_EQ(*waited, 60);
}

TEST(ConsoleSessionTest, TheWaitNeverGrowsBeyondAnHour) {
    TConsoleSessions sessions(15min);
    Clock::time_point now{};
    std::optional<std::int64_t> waited;
    for (int round = 0; round < 20; ++round) {
        for (int i = 0; i < 5; ++i) {
            waited = sessions.Failed("::1", now);
        }
        now += std::chrono::seconds(*waited);
    }
    EXPECT_EQ(*waited, 3600);
}

TEST(ConsoleSessionTest, ASessionEndsAfterItsIdleTimeAndAtLogout) {
    TConsoleSessions sessions(15min);
    Clock::time_point now{};
    const auto session = sessions.Open("127.0.0.1", false, now);
    EXPECT_EQ(session.Token.size(), 64u); // 256 bits in hex
    EXPECT_NE(session.Token, session.Csrf);
    // Each request renews the idle time.
    now += 14min;
    EXPECT_TRUE(sessions.Find(session.Token, now));
    now += 14min;
    EXPECT_TRUE(sessions.Find(session.Token, now));
    now += 15min;
    EXPECT_FALSE(sessions.Find(session.Token, now));

    // A look that renews nothing (the live list) keeps no session alive.
    const auto watched = sessions.Open("127.0.0.1", false, now);
    now += 10min;
    EXPECT_TRUE(sessions.Find(watched.Token, now, false));
    now += 5min;
    EXPECT_FALSE(sessions.Find(watched.Token, now, false));

    const auto other = sessions.Open("127.0.0.1", false, now);
    sessions.Close(other.Token);
    EXPECT_FALSE(sessions.Find(other.Token, now));
    EXPECT_FALSE(sessions.Find("", now));
}

TEST(ConsoleSessionTest, TheCsrfTokenMustMatchExactly) {
    TConsoleSessions sessions(15min);
    const auto session = sessions.Open("127.0.0.1", false, Clock::time_point{});
    EXPECT_TRUE(TConsoleSessions::CsrfMatches(session, session.Csrf));
    EXPECT_FALSE(TConsoleSessions::CsrfMatches(session, ""));
    EXPECT_FALSE(TConsoleSessions::CsrfMatches(session, session.Token));
    EXPECT_FALSE(TConsoleSessions::CsrfMatches(session, session.Csrf.substr(1)));
}

TEST(ConsoleSessionTest, ARestrictedSessionIsFreedByThePasswordChangeAndTheOthersEnd) {
    TConsoleSessions sessions(15min);
    Clock::time_point now{};
    const auto first = sessions.Open("127.0.0.1", true, now);
    const auto second = sessions.Open("127.0.0.1", true, now);
    EXPECT_TRUE(sessions.Find(first.Token, now)->ChangePasswordOnly);
    sessions.CloseAllBut(first.Token);
    sessions.Unrestrict(first.Token);
    EXPECT_FALSE(sessions.Find(first.Token, now)->ChangePasswordOnly);
    EXPECT_FALSE(sessions.Find(second.Token, now));
}

} // namespace
