// What the console's bound per address counts together: an IPv4 address
// alone, an IPv6 address with its whole /64.

#include "platform/ClientAddress.h"
#include "server/console/ConsoleServerUnit.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TClientAddress Address(const std::string& text) {
    TClientAddress address{};
    EXPECT_TRUE(ParseClientAddress(text, address)) << text;
    return address;
}

TEST(ConsoleServerTest, AnIpv6AddressCountsWithItsSlash64AndAnIpv4OneAlone) {
    struct Case {
        const char* one;
        const char* other;
        bool together;
    };
    const Case cases[] = {
        {"2001:db8:35:1::1", "2001:db8:35:1:ffff:ffff:ffff:ffff", true},
        {"2001:db8:35:1::1", "2001:db8:35:2::1", false},
        {"fe80::1", "fe80::2", true},
        {"192.168.10.5", "192.168.10.6", false},
        {"192.168.10.5", "::ffff:192.168.10.5", true},
        // An IPv4 address is never taken with others of its /64.
        {"::ffff:192.168.10.5", "::ffff:192.168.10.6", false},
        {"127.0.0.1", "127.0.0.2", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConsoleClientGroup(Address(c.one)) == ConsoleClientGroup(Address(c.other)),
                  c.together)
            << c.one << " " << c.other;
    }
}

} // namespace
