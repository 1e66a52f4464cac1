#include "platform/CodePage.h"
#include "shell/listener/ClientLimitsUnit.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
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
        AllowCase{"127.0.0.1, ::1", "127.0.0.2", false}, AllowCase{" 10.1.2.3 ,", "10.1.2.3", true},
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
        MalformedCase{"10.0.0.0/-1", {"10.0.0.0/-1"}, "10.0.0.1", false}));

TEST(ClientAddressTest, TextOfIpv4AndIpv6Peers) {
    EXPECT_EQ(ClientAddressText(Peer("127.0.0.2")), "127.0.0.2");
    EXPECT_EQ(ClientAddressText(Peer("::ffff:192.168.1.9")), "192.168.1.9");
    EXPECT_EQ(ClientAddressText(Peer("2001:db8::7")), "2001:db8::7");
}

TEST(ClientTableTest, CountsOpenConnectionsPerAddress) {
    TClientTable table(2, nullptr);
    const TClientAddress a = Peer("127.0.0.1");
    const TClientAddress b = Peer("127.0.0.2");
    EXPECT_TRUE(table.Open(a));
    EXPECT_TRUE(table.Open(a));
    EXPECT_FALSE(table.Open(a));
    EXPECT_TRUE(table.Open(b)); // another address has a limit of its own
    table.Close(a);
    EXPECT_TRUE(table.Open(a));
    EXPECT_FALSE(table.Open(a));
}

TEST(ClientTableTest, ReportsARefusedAddressOncePerMinuteAndCountsEveryRefusal) {
    std::vector<std::string> entries;
    TClientTable table(64, [&entries](const std::string& text) { entries.push_back(text); });
    const TClientAddress a = Peer("192.0.2.10");
    const TClientAddress b = Peer("2001:db8::10");
    for (int i = 0; i < 100; ++i) {
        table.Refused(a, TRefusal::NotAllowed);
    }
    table.Refused(a, TRefusal::TooManyFromAddress);
    table.Refused(b, TRefusal::TooManyFromAddress);
    EXPECT_EQ(table.RefusedCount(), 102u);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(GbkToUtf8(entries[0]),
              "拒绝了来自 192.0.2.10 的连接：该地址不在 [SysOption] AllowedClients 之内");
    EXPECT_EQ(GbkToUtf8(entries[1]), "拒绝了来自 2001:db8::10 的连接：该地址已有 64 个连接"
                                     "（[SysOption] MaxClientConnections）");
}

} // namespace
