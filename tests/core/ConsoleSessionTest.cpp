// The console's sessions and its guard against password guessing, on a
// clock the test moves.

#include "server/console/ConsoleSessionUnit.h"

#include <gtest/gtest.h>
#include <ostream>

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
    sessions.Open("192.0.2.5", false, 0, now);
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
    const auto session = *sessions.Open("127.0.0.1", false, 0, now);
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
    const auto watched = *sessions.Open("127.0.0.1", false, 0, now);
    now += 10min;
    EXPECT_TRUE(sessions.Find(watched.Token, now, false));
    now += 5min;
    EXPECT_FALSE(sessions.Find(watched.Token, now, false));

    const auto other = *sessions.Open("127.0.0.1", false, 0, now);
    sessions.Close(other.Token);
    EXPECT_FALSE(sessions.Find(other.Token, now));
    EXPECT_FALSE(sessions.Find("", now));
}

TEST(ConsoleSessionTest, TheCsrfTokenMustMatchExactly) {
    TConsoleSessions sessions(15min);
    const auto session = *sessions.Open("127.0.0.1", false, 0, Clock::time_point{});
    EXPECT_TRUE(TConsoleSessions::CsrfMatches(session, session.Csrf));
    EXPECT_FALSE(TConsoleSessions::CsrfMatches(session, ""));
    EXPECT_FALSE(TConsoleSessions::CsrfMatches(session, session.Token));
    EXPECT_FALSE(TConsoleSessions::CsrfMatches(session, session.Csrf.substr(1)));
}

TEST(ConsoleSessionTest, ARestrictedSessionIsFreedByThePasswordChangeAndTheOthersEnd) {
    TConsoleSessions sessions(15min);
    Clock::time_point now{};
    const auto first = *sessions.Open("127.0.0.1", true, 0, now);
    const auto second = *sessions.Open("127.0.0.1", true, 0, now);
    EXPECT_TRUE(sessions.Find(first.Token, now)->ChangePasswordOnly);
    sessions.CloseAllBut(first.Token);
    sessions.Unrestrict(first.Token, 0);
    EXPECT_FALSE(sessions.Find(first.Token, now)->ChangePasswordOnly);
    EXPECT_FALSE(sessions.Find(second.Token, now));
}

// Wrong passwords from a second address after four from a first: they make
// a round together exactly when the two share a group.
struct GroupCase {
    const char* name;
    const char* first;
    const char* second;
    bool together;
};
void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.name;
}

class GuessGroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GuessGroupTest, WrongPasswordsCountTogetherWithinOneGroup) {
    const GroupCase& c = GetParam();
    TConsoleSessions sessions(15min);
    Clock::time_point now{};
    for (int i = 0; i < 4; ++i) {
        ASSERT_FALSE(sessions.Failed(c.first, now));
    }
    EXPECT_EQ(sessions.Failed(c.second, now).has_value(), c.together);
    EXPECT_EQ(sessions.RetryAfter(c.first, now, true).has_value(), c.together);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, GuessGroupTest,
    ::testing::Values(
        GroupCase{"SameIpv6Slash64", "2001:db8:5:6::1", "2001:db8:5:6:ffff:1:2:3", true},
        GroupCase{"SameIpv6Slash64WrittenInFull", "2001:db8:5:6::1",
                  "2001:0DB8:0005:0006:0000:0000:0000:0009", true},
        GroupCase{"NeighbouringIpv6Slash64", "2001:db8:5:6::1", "2001:db8:5:7::1", false},
        GroupCase{"SameIpv4", "198.18.0.5", "198.18.0.5", true},
        GroupCase{"NeighbouringIpv4", "198.18.0.5", "198.18.0.6", false},
        GroupCase{"Ipv4AndItsMappedForm", "198.18.0.5", "::ffff:198.18.0.5", true},
        GroupCase{"MappedIpv4NeighboursApart", "::ffff:198.18.0.5", "::ffff:198.18.0.6", false}),
    [](const ::testing::TestParamInfo<GroupCase>& info) { return info.param.name; });

TEST(ConsoleSessionTest, WrongPasswordsFromEverywhereHoldUpEveryLoginButThoseSpared) {
    TConsoleSessions sessions(15min);
    const Clock::time_point start{};
    Clock::time_point now = start;
    // One wrong password each from many addresses, none of which waits.
    const auto address = [](int i) { return "2001:db8:" + std::to_string(i) + "::1"; };
    for (int i = 0; i < TConsoleSessions::kGlobalFailures - 1; ++i) {
        EXPECT_FALSE(sessions.Failed(address(i), now));
        now += 5s;
    }
    EXPECT_FALSE(sessions.RetryAfter("198.18.0.9", now));
    EXPECT_FALSE(sessions.Failed(address(100), now));
    // The bound is reached: a fresh address waits until the first of them
    // is a minute old; a spared one (a session, this host) does not.
    const auto wait = sessions.RetryAfter("198.18.0.9", now);
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, std::chrono::duration_cast<std::chrono::seconds>(
                         start + TConsoleSessions::kGlobalWindow - now)
                         .count());
    EXPECT_FALSE(sessions.RetryAfter("198.18.0.9", now, true));
    now = start + TConsoleSessions::kGlobalWindow;
    EXPECT_FALSE(sessions.RetryAfter("198.18.0.9", now));
    // Wrong passwords spread over more than a minute never reach it.
    now += TConsoleSessions::kGlobalWindow;
    for (int i = 0; i < 3 * TConsoleSessions::kGlobalFailures; ++i) {
        sessions.Failed(address(200 + i), now);
        EXPECT_FALSE(sessions.RetryAfter("198.18.0.9", now)) << i;
        now += 7s;
    }
}

TEST(ConsoleSessionTest, APasswordChangeEndsTheSessionsOpenedBeforeIt) {
    std::uint64_t generation = 3;
    TConsoleSessions sessions(15min, [&generation] { return generation; });
    Clock::time_point now{};
    const auto changer = *sessions.Open("127.0.0.1", false, 3, now);
    const auto other = *sessions.Open("198.18.0.7", false, 3, now);
    EXPECT_TRUE(sessions.Find(other.Token, now));

    // Changed elsewhere (the window): every session is gone, even to a look
    // that renews nothing (the live list).
    ++generation;
    EXPECT_FALSE(sessions.Find(other.Token, now));
    EXPECT_FALSE(sessions.Find(other.Token, now, false));
    // Changed by a session: that one goes on.
    sessions.Unrestrict(changer.Token, generation);
    EXPECT_TRUE(sessions.Find(changer.Token, now));
    EXPECT_FALSE(sessions.Find(other.Token, now));

    // A login whose password was checked before the change opens nothing.
    EXPECT_FALSE(sessions.Open("198.18.0.7", false, 3, now));
    EXPECT_TRUE(sessions.Open("198.18.0.7", false, 4, now));
}

} // namespace
