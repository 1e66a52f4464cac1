#include "platform/CodePage.h"
#include "server/listener/ClientLimitsUnit.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <utility>
#include <vector>

namespace {

// The address of a peer as the acceptor sees it: "1.2.3.4" arrives as an
// IPv4 peer, anything with a colon as an IPv6 peer (IPv4-mapped ones on a
// dual-stack socket included).
TClientAddress Peer(const std::string& text) {
    sockaddr_storage storage{};
    if (text.find(':') == std::string::npos) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4.sin_addr), 1) << text;
        std::memcpy(&storage, &v4, sizeof v4);
    } else {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
        std::memcpy(&storage, &v6, sizeof v6);
    }
    TClientAddress address{};
    EXPECT_TRUE(ClientAddressOf(reinterpret_cast<const sockaddr*>(&storage), address));
    return address;
}

struct AllowCase {
    const char* list;
    const char* peer;
    bool allowed;
};

class AllowedClientsTest : public ::testing::TestWithParam<AllowCase> {};

TEST_P(AllowedClientsTest, MatchesAddressesAndNetworks) {
    const AllowCase& c = GetParam();
    std::vector<std::string> malformed;
    const TAllowedClients allowed = TAllowedClients::Parse(c.list, &malformed);
    EXPECT_TRUE(malformed.empty());
    EXPECT_EQ(allowed.Allows(Peer(c.peer)), c.allowed) << c.list << " / " << c.peer;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowedClientsTest,
    ::testing::Values(
        // Empty or blank: every address.
        AllowCase{"", "203.0.113.9", true}, AllowCase{"  ", "2001:db8::1", true},
        // Single addresses, blanks around entries, a trailing comma.
        AllowCase{"127.0.0.1, ::1", "127.0.0.1", true}, AllowCase{"127.0.0.1, ::1", "::1", true},
        AllowCase{"127.0.0.1, ::1", "127.0.0.2", false}, AllowCase{" 10.1.2.3 ", "10.1.2.3", true},
        // IPv4 networks, on their edges.
        AllowCase{"192.168.10.0/24", "192.168.10.255", true},
        AllowCase{"192.168.10.0/24", "192.168.11.0", false},
        AllowCase{"10.0.0.0/9", "10.127.255.255", true},
        AllowCase{"10.0.0.0/9", "10.128.0.0", false},
        AllowCase{"192.168.10.77/24", "192.168.10.1", true}, // host bits ignored
        AllowCase{"0.0.0.0/0", "198.51.100.7", true}, AllowCase{"0.0.0.0/0", "2001:db8::1", false},
        // IPv4-mapped IPv6 peers match IPv4 entries, and only those.
        AllowCase{"192.168.10.0/24", "::ffff:192.168.10.20", true},
        AllowCase{"127.0.0.1", "::ffff:127.0.0.2", false}, AllowCase{"::1", "127.0.0.1", false},
        // IPv6 networks.
        AllowCase{"2001:db8:abcd::/48", "2001:db8:abcd:ffff::1", true},
        AllowCase{"2001:db8:abcd::/48", "2001:db8:abce::1", false},
        AllowCase{"fe80::/10", "febf::1", true}, AllowCase{"fe80::/10", "fec0::1", false}));

struct MalformedCase {
    const char* list;
    std::vector<std::string> malformed;
    const char* peer;
    bool allowed;
};

class MalformedAllowedClientsTest : public ::testing::TestWithParam<MalformedCase> {};

// A bad entry is named and allows nothing; the good ones stay in force; a
// list of bad entries only allows no address at all, never every address.
TEST_P(MalformedAllowedClientsTest, NamesTheEntryAndNeverWidensTheList) {
    const MalformedCase& c = GetParam();
    std::vector<std::string> malformed;
    const TAllowedClients allowed = TAllowedClients::Parse(c.list, &malformed);
    EXPECT_EQ(malformed, c.malformed);
    EXPECT_FALSE(allowed.Everyone());
    EXPECT_EQ(allowed.Allows(Peer(c.peer)), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedAllowedClientsTest,
    ::testing::Values(
        MalformedCase{"192.168.10.0/244", {"192.168.10.0/244"}, "192.168.10.1", false},
        MalformedCase{"frontdesk", {"frontdesk"}, "127.0.0.1", false},
        MalformedCase{"127.0.0.1; ::1", {"127.0.0.1; ::1"}, "127.0.0.1", false},
        MalformedCase{"10.0.0.0/, 127.0.0.1", {"10.0.0.0/"}, "127.0.0.1", true},
        MalformedCase{
            "10.0.0.0/8x, ::1/129, 127.0.0.1", {"10.0.0.0/8x", "::1/129"}, "10.0.0.1", false},
        MalformedCase{"256.1.1.1, 127.0.0.1", {"256.1.1.1"}, "127.0.0.1", true},
        MalformedCase{"10.0.0.0/-1", {"10.0.0.0/-1"}, "10.0.0.1", false},
        // "/-0" is no prefix /0: it would open the list to every address.
        MalformedCase{"127.0.0.2/-0", {"127.0.0.2/-0"}, "203.0.113.9", false},
        MalformedCase{"127.0.0.2/+8", {"127.0.0.2/+8"}, "127.0.0.9", false},
        // Empty entries are named too; commas alone allow nobody.
        MalformedCase{" 10.1.2.3 ,", {""}, "10.1.2.3", true},
        MalformedCase{"10.1.2.3,,::1", {""}, "::1", true},
        MalformedCase{",", {"", ""}, "127.0.0.1", false}));

// Several lines of the setting: an address must be allowed by each of them,
// so a second line never widens the first, nor a blank first line the second.
TEST(AllowedClientsTest, EveryListRequiredMustAllowTheAddress) {
    struct Case {
        std::vector<const char*> lines;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {{"", "127.0.0.2"}, "127.0.0.2", true},
        {{"", "127.0.0.2"}, "127.0.0.3", false},
        {{"127.0.0.0/8", "127.0.0.2, ::1"}, "127.0.0.2", true},
        {{"127.0.0.0/8", "127.0.0.2, ::1"}, "::1", false},
        {{"127.0.0.1", ""}, "127.0.0.1", true},
        {{"127.0.0.1", ""}, "127.0.0.5", false},
        {{"", ""}, "203.0.113.9", true},
    };
    for (const Case& c : cases) {
        TAllowedClients allowed;
        for (const char* line : c.lines) {
            allowed.Require(TAllowedClients::Parse(line));
        }
        EXPECT_EQ(allowed.Allows(Peer(c.peer)), c.allowed) << c.lines[0] << " | " << c.lines[1];
    }
    TAllowedClients none;
    none.Require(TAllowedClients::Parse(","));
    EXPECT_TRUE(none.Nobody());
    EXPECT_FALSE(TAllowedClients::Parse("127.0.0.1").Nobody());
}

TEST(ClientAddressTest, TextOfIpv4AndIpv6Peers) {
    EXPECT_EQ(ClientAddressText(Peer("127.0.0.2")), "127.0.0.2");
    EXPECT_EQ(ClientAddressText(Peer("::ffff:192.168.1.9")), "192.168.1.9");
    EXPECT_EQ(ClientAddressText(Peer("0.10.100.255")), "0.10.100.255");
    EXPECT_EQ(ClientAddressText(Peer("2001:db8::7")), "2001:db8::7");
}

// The console reads its client's address as text; a client on this host may
// log in with the installation's default password, no other.
TEST(ClientAddressTest, TextAddressesAndTheLoopback) {
    struct Case {
        const char* text;
        bool parsed;
        const char* shown;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true, "127.0.0.1", true},
        {"127.255.0.9", true, "127.255.0.9", true},
        {"::1", true, "::1", true},
        {"::ffff:127.0.0.1", true, "127.0.0.1", true},
        {"128.0.0.1", true, "128.0.0.1", false},
        {"10.127.0.1", true, "10.127.0.1", false},
        {"::2", true, "::2", false},
        // 127.0.0.1 written as an IPv4-compatible address is no loopback.
        {"::127.0.0.1", true, "::127.0.0.1", false},
        {"::ffff:192.168.1.9", true, "192.168.1.9", false},
        {"fe80::1", true, "fe80::1", false},
        {"localhost", false, "", false},
        {"10.0.0.0/8", false, "", false},
        {"", false, "", false},
    };
    for (const Case& c : cases) {
        TClientAddress address{};
        ASSERT_EQ(ParseClientAddress(c.text, address), c.parsed) << c.text;
        if (c.parsed) {
            EXPECT_EQ(ClientAddressText(address), c.shown) << c.text;
            EXPECT_EQ(IsLoopback(address), c.loopback) << c.text;
            EXPECT_EQ(address, Peer(c.text)) << c.text;
        }
    }
}

TEST(ClientTableTest, CountsOpenConnectionsPerAddress) {
    TClientTable table(2, nullptr);
    const TClientAddress a = Peer("127.0.0.1");
    const TClientAddress b = Peer("127.0.0.2");
    TClientEntry a1, a2, a3, a4, a5, b1;
    EXPECT_TRUE(table.Open(a, a1).Admitted);
    EXPECT_TRUE(table.Open(a, a2).Admitted);
    const TAdmission third = table.Open(a, a3);
    EXPECT_FALSE(third.Admitted);
    EXPECT_EQ(third.Refusal, TRefusal::TooManyFromAddress);
    EXPECT_TRUE(table.Open(b, b1).Admitted); // another address has a limit of its own
    table.Close(a1);
    table.Close(a1); // closing twice counts once
    table.Close(a3); // never admitted: counts nothing
    EXPECT_TRUE(table.Open(a, a4).Admitted);
    EXPECT_FALSE(table.Open(a, a5).Admitted);
    EXPECT_EQ(table.OpenCount(), 3u);
}

// The client table at a cap of all connections: who gives way to whom.
class ClientCapTest : public ::testing::Test {
protected:
    // Opens `count` connections from `address`; each must be admitted.
    void OpenFrom(const std::string& address, int count) {
        for (int i = 0; i < count; ++i) {
            entries_.push_back(std::make_unique<TClientEntry>());
            ASSERT_TRUE(table_.Open(Peer(address), *entries_.back()).Admitted) << address;
            from_.push_back(address);
        }
    }
    TClientEntry& Entry(std::size_t i) { return *entries_.at(i); }
    // The index of the entry the admission replaces, or -1.
    int ReplacedIndex(const TAdmission& admission) const {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].get() == admission.Replaced) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    std::vector<std::string> reports_;
    std::chrono::steady_clock::time_point now_{};
    // 64 per address, 6 in all; the minute between entries on the test's
    // clock.
    TClientTable table_{64, [this](const std::string& text) { reports_.push_back(text); }, 6,
                        [this] { return now_; }};
    std::vector<std::unique_ptr<TClientEntry>> entries_;
    std::vector<std::string> from_;
};

TEST_F(ClientCapTest, ANewcomerTakesThePlaceOfTheOldestIdleConnectionOfTheBusiestAddress) {
    OpenFrom("10.0.0.1", 2); // 0, 1
    OpenFrom("10.0.0.2", 3); // 2, 3, 4
    OpenFrom("10.0.0.3", 1); // 5
    table_.Busy(Entry(2));   // its request is complete: no longer idle
    TClientEntry newcomer;
    const TAdmission admission = table_.Open(Peer("10.0.0.9"), newcomer);
    ASSERT_TRUE(admission.Admitted);
    EXPECT_EQ(ReplacedIndex(admission), 3) << "the oldest idle one of 10.0.0.2";
    EXPECT_EQ(ClientAddressText(admission.ReplacedAddress), "10.0.0.2");
    // The caller closes it; until then it counts.
    EXPECT_EQ(table_.OpenCount(), 7u);
    table_.Close(Entry(3));
    EXPECT_EQ(table_.OpenCount(), 6u);
}

struct CapCase {
    const char* name;
    std::vector<std::pair<std::string, int>> open; // in this order
    std::vector<int> busy;                         // indexes that completed their request
    std::string newcomer;
    int replaced; // index of the entry replaced, -1: refused
    TRefusal refusal;
};
void PrintTo(const CapCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientCapChoiceTest : public ClientCapTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(ClientCapChoiceTest, ReplacesOnlyForAnAddressThatHoldsFewer) {
    const CapCase& c = GetParam();
    for (const auto& [address, count] : c.open) {
        OpenFrom(address, count);
    }
    for (int i : c.busy) {
        table_.Busy(Entry(static_cast<std::size_t>(i)));
    }
    TClientEntry newcomer;
    const TAdmission admission = table_.Open(Peer(c.newcomer), newcomer);
    EXPECT_EQ(admission.Admitted, c.replaced >= 0);
    EXPECT_EQ(ReplacedIndex(admission), c.replaced);
    if (c.replaced < 0) {
        EXPECT_EQ(admission.Refusal, c.refusal);
        EXPECT_EQ(table_.OpenCount(), 6u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientCapChoiceTest,
                         ::testing::Values(CapCase{"NewAddressReplacesTheOldestOfTheBusiest",
                                                   {{"10.0.0.1", 4}, {"10.0.0.2", 2}},
                                                   {},
                                                   "10.0.0.3",
                                                   0,
                                                   {}},
                                           CapCase{"AddressHoldingFewerReplaces",
                                                   {{"10.0.0.1", 4}, {"10.0.0.2", 2}},
                                                   {},
                                                   "10.0.0.2",
                                                   0,
                                                   {}},
                                           CapCase{"TheBusiestAddressItselfIsRefused",
                                                   {{"10.0.0.1", 4}, {"10.0.0.2", 2}},
                                                   {},
                                                   "10.0.0.1",
                                                   -1,
                                                   TRefusal::TooManyConnections},
                                           CapCase{"AnAddressHoldingAsManyAsTheBusiestIsRefused",
                                                   {{"10.0.0.1", 3}, {"10.0.0.2", 3}},
                                                   {},
                                                   "10.0.0.2",
                                                   -1,
                                                   TRefusal::TooManyConnections},
                                           CapCase{"BusyConnectionsAreNeverReplaced",
                                                   {{"10.0.0.1", 4}, {"10.0.0.2", 2}},
                                                   {0, 1, 2, 3},
                                                   "10.0.0.3",
                                                   4,
                                                   {}},
                                           CapCase{"TheNextIdleOneOfTheBusiestIsTaken",
                                                   {{"10.0.0.1", 4}, {"10.0.0.2", 2}},
                                                   {0, 1},
                                                   "10.0.0.3",
                                                   2,
                                                   {}},
                                           CapCase{"NoIdleConnectionAnywhere",
                                                   {{"10.0.0.1", 3}, {"10.0.0.2", 3}},
                                                   {0, 1, 2, 3, 4, 5},
                                                   "10.0.0.3",
                                                   -1,
                                                   TRefusal::TooManyConnections},
                                           CapCase{
                                               "OnlyAnAddressHoldingMoreThanTheNewcomerGivesWay",
                                               {{"10.0.0.1", 4}, {"10.0.0.2", 2}},
                                               {0, 1, 2, 3},
                                               "10.0.0.2",
                                               -1,
                                               TRefusal::TooManyConnections},
                                           CapCase{"AMappedPeerCountsAsItsIpv4Address",
                                                   {{"10.0.0.1", 5}, {"2001:db8::1", 1}},
                                                   {},
                                                   "::ffff:10.0.0.1",
                                                   -1,
                                                   TRefusal::TooManyConnections}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientCapTest, WithoutAFreeDescriptorTheSameChoiceIsMadeBelowTheCap) {
    OpenFrom("10.0.0.1", 3);
    TClientEntry first, second;
    const TAdmission replacing = table_.Open(Peer("10.0.0.2"), first, false);
    ASSERT_TRUE(replacing.Admitted);
    EXPECT_EQ(ReplacedIndex(replacing), 0);
    table_.Close(Entry(0));
    table_.Busy(Entry(1));
    table_.Busy(Entry(2));
    table_.Busy(first);
    const TAdmission refused = table_.Open(Peer("10.0.0.3"), second, false);
    EXPECT_FALSE(refused.Admitted);
    EXPECT_EQ(refused.Refusal, TRefusal::DescriptorReserve);
}

TEST_F(ClientCapTest, AClosedOrReplacedConnectionIsNoLongerChosen) {
    OpenFrom("10.0.0.1", 4);
    OpenFrom("10.0.0.2", 2);
    table_.Close(Entry(0));
    OpenFrom("10.0.0.1", 1); // 6: the newest
    TClientEntry a, b;
    const TAdmission first = table_.Open(Peer("10.0.0.3"), a);
    EXPECT_EQ(ReplacedIndex(first), 1);
    table_.Close(Entry(1));
    const TAdmission second = table_.Open(Peer("10.0.0.4"), b);
    EXPECT_EQ(ReplacedIndex(second), 2);
}

// A connection past its answer gives way first, whoever comes; one in the
// middle of its request never does; and the entry names the address whose
// connection was closed, with what it held.
TEST_F(ClientCapTest, ALingeringConnectionGivesWayFirstAndOneInTheMiddleOfItsRequestNever) {
    OpenFrom("10.0.0.1", 3); // 0, 1, 2: in the middle of their requests
    OpenFrom("10.0.0.2", 3); // 3: lingering; 4: busy; 5: in the middle
    for (int i : {0, 1, 2, 5}) {
        table_.Sending(Entry(static_cast<std::size_t>(i)));
    }
    table_.Busy(Entry(3));
    table_.Lingering(Entry(3));
    table_.Busy(Entry(4));

    // Even the address holding the most gets the lingering one's place.
    TClientEntry first;
    const TAdmission lingering = table_.Open(Peer("10.0.0.1"), first);
    ASSERT_TRUE(lingering.Admitted);
    EXPECT_EQ(ReplacedIndex(lingering), 3);
    EXPECT_TRUE(lingering.ReplacedLingering);
    table_.Replaced(lingering, Peer("10.0.0.1"));
    table_.Close(Entry(3));

    // Then only an idle connection (nothing sent yet) of the address
    // holding the most among those with one gives way: `first`, while
    // 10.0.0.2 holds as many but none idle.
    TClientEntry second;
    const TAdmission idle = table_.Open(Peer("10.0.0.9"), second);
    ASSERT_TRUE(idle.Admitted);
    EXPECT_EQ(idle.Replaced, &first);
    EXPECT_FALSE(idle.ReplacedLingering);
    table_.Replaced(idle, Peer("10.0.0.9"));
    table_.Close(first);
    table_.Sending(second);

    // Nothing idle or lingering is left: a newcomer is refused, and no
    // connection in the middle of its request is closed for it.
    TClientEntry third;
    const TAdmission refused = table_.Open(Peer("10.0.0.8"), third);
    EXPECT_FALSE(refused.Admitted);
    EXPECT_EQ(refused.Refusal, TRefusal::TooManyConnections);

    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(GbkToUtf8(reports_[0]),
              "连接已满（[SysOption] MaxConnections 为 6）：关闭了来自 10.0.0.2 "
              "的最早一个已处理完、等待客户端关闭的连接，让来自 10.0.0.1 的新连接进来");
    EXPECT_EQ(GbkToUtf8(reports_[1]),
              "连接已满（[SysOption] MaxConnections 为 6）：关闭了来自 10.0.0.1 "
              "的最早一个空闲连接（该地址有 4 个连接，在有空闲连接的地址中最多），让来自 "
              "10.0.0.9 的新连接进来");
}

TEST_F(ClientCapTest, ReplacementsAndRefusalsAtTheCapAreReportedOncePerMinutePerAddress) {
    const TClientAddress busy = Peer("10.0.0.1");
    const TClientAddress other = Peer("10.0.0.2");
    TAdmission admission;
    admission.ReplacedAddress = busy;
    admission.ReplacedHolds = 4;
    for (int i = 0; i < 5; ++i) {
        table_.Replaced(admission, other);
    }
    table_.Refused(busy, TRefusal::TooManyConnections);
    EXPECT_EQ(table_.ReplacedCount(), 5u);
    EXPECT_EQ(table_.RefusedCount(), 1u);
    ASSERT_EQ(reports_.size(), 2u);
    EXPECT_EQ(GbkToUtf8(reports_[0]),
              "连接已满（[SysOption] MaxConnections 为 6）：关闭了来自 10.0.0.1 "
              "的最早一个空闲连接（该地址有 4 个连接，在有空闲连接的地址中最多），让来自 "
              "10.0.0.2 的新连接进来");
    EXPECT_EQ(GbkToUtf8(reports_[1]), "拒绝了来自 10.0.0.1 的连接：连接已满（[SysOption] "
                                      "MaxConnections 为 6），该地址的连接不比其他地址少");

    // A minute later the next replacement is reported with the ones left
    // unsaid; the refusal has none to count.
    now_ += std::chrono::minutes(1);
    table_.Replaced(admission, other);
    table_.Refused(busy, TRefusal::TooManyConnections);
    ASSERT_EQ(reports_.size(), 4u);
    EXPECT_EQ(GbkToUtf8(reports_[2]),
              "连接已满（[SysOption] MaxConnections 为 6）：关闭了来自 10.0.0.1 "
              "的最早一个空闲连接（该地址有 4 个连接，在有空闲连接的地址中最多），让来自 "
              "10.0.0.2 的新连接进来；上一条记录之后又关闭了该地址的 4 个连接");
    EXPECT_EQ(GbkToUtf8(reports_[3]), GbkToUtf8(reports_[1]));
}

struct CapForCase {
    std::uint64_t openFiles;
    std::size_t setting;
    std::size_t cap;
};

class ConnectionCapForTest : public ::testing::TestWithParam<CapForCase> {};

// The default leaves half of what the reserve leaves to the program; a
// setting is taken up to the limit less twice the reserve.
TEST_P(ConnectionCapForTest, FollowsTheOpenFilesLimit) {
    const CapForCase& c = GetParam();
    EXPECT_EQ(ConnectionCapFor(c.setting, c.openFiles), c.cap) << c.openFiles << " / " << c.setting;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionCapForTest,
    ::testing::Values(CapForCase{2048, 0, 992}, CapForCase{1024, 0, 480},
                      CapForCase{20000, 0, 4096},
                      CapForCase{std::numeric_limits<std::uint64_t>::max(), 0, 4096},
                      CapForCase{100, 0, 37}, CapForCase{2048, 100, 100},
                      CapForCase{2048, 1920, 1920}, CapForCase{2048, 100000, 1920},
                      CapForCase{100, 1000, 50}, CapForCase{4, 0, 1}, CapForCase{4, 9, 2}));

// One entry per address per minute, on the table's clock: the first
// refusal is reported, those within the minute only counted, and the first
// one a minute after an entry is reported with the count of those unsaid.
TEST(ClientTableTest, ReportsARefusedAddressOncePerMinuteWithTheRefusalsLeftUnsaid) {
    using namespace std::chrono_literals;
    std::vector<std::string> entries;
    std::chrono::steady_clock::time_point now{};
    TClientTable table(
        64, [&entries](const std::string& text) { entries.push_back(GbkToUtf8(text)); },
        static_cast<std::size_t>(-1), [&now] { return now; });
    const TClientAddress a = Peer("192.0.2.10");
    const TClientAddress b = Peer("2001:db8::10");
    const std::string notAllowed =
        "拒绝了来自 192.0.2.10 的连接：该地址不在 [SysOption] AllowedClients 之内";
    const std::string tooMany = "拒绝了来自 192.0.2.10 的连接：该地址已有 64 个连接"
                                "（[SysOption] MaxClientConnections）";
    for (int i = 0; i < 100; ++i) {
        table.Refused(a, TRefusal::NotAllowed);
    }
    table.Refused(a, TRefusal::TooManyFromAddress);
    table.Refused(b, TRefusal::TooManyFromAddress);
    EXPECT_EQ(entries,
              (std::vector<std::string>{notAllowed, "拒绝了来自 2001:db8::10 的连接：该地址已有 64 "
                                                    "个连接（[SysOption] MaxClientConnections）"}));

    now += 59s + 999ms;
    table.Refused(a, TRefusal::NotAllowed);
    EXPECT_EQ(entries.size(), 2u) << "within the minute";
    now += 1ms;
    table.Refused(a, TRefusal::TooManyFromAddress);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], tooMany + "；上一条记录之后又拒绝了 101 个");

    // The next minute counts from that entry.
    now += 30s;
    table.Refused(a, TRefusal::NotAllowed);
    now += 30s;
    table.Refused(a, TRefusal::NotAllowed);
    // An address quiet since its entry has nothing to count.
    table.Refused(b, TRefusal::NotAllowed);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[3], notAllowed + "；上一条记录之后又拒绝了 1 个");
    EXPECT_EQ(entries[4],
              "拒绝了来自 2001:db8::10 的连接：该地址不在 [SysOption] AllowedClients 之内");
    EXPECT_EQ(table.RefusedCount(), 107u);
}

// The table remembers 4096 addresses: a new address that finds it full of
// entries less than a minute old is counted but not reported; once they
// are a minute old they are forgotten and it is.
TEST(ClientTableTest, ANewAddressBeyondTheRememberedOnesIsReportedOnceTheOldEntriesAreAMinuteOld) {
    std::size_t reported = 0;
    std::chrono::steady_clock::time_point now{};
    TClientTable table(
        64, [&reported](const std::string&) { ++reported; }, static_cast<std::size_t>(-1),
        [&now] { return now; });
    TClientAddress address = Peer("2001:db8::");
    for (int i = 0; i < 4096; ++i) {
        address[14] = static_cast<std::uint8_t>(i >> 8);
        address[15] = static_cast<std::uint8_t>(i);
        table.Refused(address, TRefusal::NotAllowed);
    }
    EXPECT_EQ(reported, 4096u);
    const TClientAddress newcomer = Peer("192.0.2.99");
    table.Refused(newcomer, TRefusal::NotAllowed);
    now += std::chrono::seconds(59);
    table.Refused(newcomer, TRefusal::NotAllowed);
    EXPECT_EQ(reported, 4096u);
    now += std::chrono::seconds(1);
    table.Refused(newcomer, TRefusal::NotAllowed);
    EXPECT_EQ(reported, 4097u);
    EXPECT_EQ(table.RefusedCount(), 4099u);
}

} // namespace
