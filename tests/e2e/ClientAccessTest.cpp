// Who may use the service, and that no one client can hold it: the real
// program, with a second loopback address (127.0.0.2) as another host.

#include "ServiceFixture.h"
#include "platform/CodePage.h"

#include <string>
#include <vector>

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::string kOtherHost = "127.0.0.2";

class ClientAccessTest : public ServiceFixture {
protected:
    std::optional<std::string> SendFrom(const std::string& from, const std::string& bytes) {
        return Exchange("127.0.0.1", port_, bytes, 20s, from);
    }

    // Count of the log's entries that contain `text` (UTF-8).
    std::size_t LogEntriesWith(const std::string& text) const {
        const std::string log = GbkToUtf8(folder_.Log());
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // Opens `count` connections from 127.0.0.1 that send nothing.
    std::vector<TcpClient> Hog(int count) {
        std::vector<TcpClient> held;
        for (int i = 0; i < count; ++i) {
            TcpClient client;
            if (client.Connect("127.0.0.1", port_)) {
                held.push_back(std::move(client));
            }
        }
        return held;
    }
};

TEST_F(ClientAccessTest, OnlyAllowedAddressesAreServedAndRefusalsAreLoggedOncePerMinute) {
    StartProgram("AllowedClients=127.0.0.2, frontdesk\r\n");
    ASSERT_TRUE(program_->WaitForStandardError("“frontdesk”不是地址或网络"))
        << program_->StandardError();

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Send(IssueCardWire("R" + std::to_string(i), "0101")), "");
    }
    const std::optional<TResponse> served = [&] {
        const auto bytes = SendFrom(kOtherHost, IssueCardWire("allowed", "0102"));
        return bytes ? ParseResponse(*bytes) : std::nullopt;
    }();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->ResultCode, "200");
    StopAndExpectCleanExit();

    // Nothing of the refused requests reached the log or the encoder; one
    // entry names the refused address.
    EXPECT_EQ(LogEntriesWith("房间(0101)"), 0u);
    EXPECT_EQ(LogEntriesWith("房间(0102)发卡成功"), 1u);
    EXPECT_EQ(LogEntriesWith("拒绝了来自 127.0.0.1 的连接"), 1u) << GbkToUtf8(folder_.Log());
    // Also where an administrator of a service looks.
    EXPECT_NE(program_->StandardError().find("拒绝了来自 127.0.0.1 的连接"), std::string::npos);
}

// Mistakes in the list never open the port to more addresses, and each is
// named at start-up.
TEST_F(ClientAccessTest, AMistakenListFailsClosedAndSaysSo) {
    struct Case {
        const char* name;
        std::string lines; // of Option.ini after the port
        bool byteOrderMark;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"ByteOrderMark", "AllowedClients=127.0.0.2\r\n", true, {}},
        {"GivenTwice",
         "AllowedClients=\r\nAllowedClients=127.0.0.2\r\n",
         false,
         {"AllowedClients 出现了 2 次"}},
        {"SignedPrefix", "AllowedClients=127.0.0.2/-0, 127.0.0.2\r\n", false, {"“127.0.0.2/-0”"}},
        {"CommasAlone", "AllowedClients=,\r\n", false, {"空项", "没有一项有效"}},
    };
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(folder_.file("Option.ini"),
                       std::string(c.byteOrderMark ? "\xEF\xBB\xBF" : "") +
                           "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n" +
                           c.lines);
        Restart();
        // 127.0.0.1 is in no list: refused, unread.
        EXPECT_EQ(Send(ReadCardWire()), "");
        const bool otherServed = IsAnswer(SendFrom(kOtherHost, ReadCardWire()));
        EXPECT_EQ(otherServed, std::string(c.name) != "CommasAlone");
        StopAndExpectCleanExit();
        for (const std::string& text : c.said) {
            EXPECT_NE(program_->StandardError().find(text), std::string::npos)
                << program_->StandardError();
        }
    }
}

TEST_F(ClientAccessTest, OneClientHoldingAllItCanLeavesAnotherAddressAnsweredEveryTime) {
    StartProgram(kSaveRecordsOnly);
    std::vector<TcpClient> held = Hog(300);
    for (int i = 0; i < 10; ++i) {
        const auto bytes = SendFrom(kOtherHost, IssueCardWire("G" + std::to_string(i), "0201"));
        ASSERT_TRUE(IsAnswer(bytes)) << i;
        EXPECT_EQ(ParseResponse(*bytes)->ResultCode, "200") << i;
    }
    EXPECT_EQ(LogEntriesWith("该地址已有 64 个连接"), 1u) << GbkToUtf8(folder_.Log());
    held.clear();
    StopAndExpectCleanExit();
}

// With no limit per address, the cap on all connections (by default half of
// what the descriptor reserve leaves) is met long before the descriptors the
// program needs run out: a card operation whose client got in before still
// succeeds, with its log entries and its record.
TEST_F(ClientAccessTest, TheConnectionCapKeepsCardOperationsWorking) {
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    folder_.WriteOptions(port_, "MaxClientConnections=100000\r\n" + kSaveRecordsOnly);
    program_ = std::make_unique<RunningProgram>(folder_, "stderr.txt", true, 128);
    ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();

    TcpClient early;
    ASSERT_TRUE(early.Connect("127.0.0.1", port_, kOtherHost));
    std::vector<TcpClient> held = Hog(300);
    ASSERT_TRUE(WaitUntil([&] {
        return LogEntriesWith("连接已满（[SysOption] MaxConnections 为 48）") == 1;
    })) << GbkToUtf8(folder_.Log());

    ASSERT_TRUE(early.Send(IssueCardWire("early", "0301")));
    const auto bytes = early.ReadUntilClosed();
    ASSERT_TRUE(IsAnswer(bytes)) << program_->StandardError();
    EXPECT_EQ(ParseResponse(*bytes)->ResultCode, "200");
    EXPECT_EQ(LogEntriesWith("房间(0301)发卡成功"), 1u);
    held.clear();
    StopAndExpectCleanExit();
}

} // namespace
} // namespace e2e
