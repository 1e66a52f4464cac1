// No card for a client that is gone or has waited too long, and no set of
// addresses can take every connection: the real program, with the encoder
// simulator made slow (Bt73Sim.ini DelayMs) and loopback addresses
// 127.0.0.x standing for many hosts.

#include "ServiceFixture.h"
#include "platform/CodePage.h"
#include "server/ListenerUnit.h"
#include "support/ClientDb.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e {
namespace {

using namespace std::chrono_literals;

class ListenerLimitsTest : public ServiceFixture {
protected:
    // The log (UTF-8).
    std::string Log() const { return GbkToUtf8(folder_.Log()); }

    std::size_t LogCount(const std::string& text) const {
        const std::string log = Log();
        std::size_t count = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++count;
        }
        return count;
    }

    // Waits until `count` requests have been checked.
    bool WaitUntilChecked(std::size_t count) {
        return WaitUntil([&] { return LogCount("执行操作->") >= count; }, 30s);
    }

    void SlowEncoder(int delayMs) {
        WriteFileBytes(folder_.file("Bt73Sim.ini"),
                       "[Encoder]\nDelayMs=" + std::to_string(delayMs) + "\n");
    }
};

TEST_F(ListenerLimitsTest, ARequestWhoseClientResetBehindASlowEncoderWritesNoCard) {
    SlowEncoder(2000);
    StartProgram(kUseStoreOptions);
    TcpClient first;
    ASSERT_TRUE(first.Connect("127.0.0.1", port_));
    ASSERT_TRUE(first.Send(IssueCardWire("first", "0701")));
    ASSERT_TRUE(WaitUntilChecked(1));
    // Behind it: an IssueCard and a ReadCard whose clients give up and
    // reset their connections, and a ReadCard whose client closes its
    // sending side after the request and waits for the answer.
    ResettingClient issue(port_);
    ASSERT_TRUE(issue.Send(IssueCardWire("gone", "0777")));
    ASSERT_TRUE(WaitUntilChecked(2));
    ResettingClient read(port_);
    ASSERT_TRUE(read.Send(ReadCardWire()));
    ASSERT_TRUE(WaitUntilChecked(3));
    TcpClient halfClosed;
    ASSERT_TRUE(halfClosed.Connect("127.0.0.1", port_));
    ASSERT_TRUE(halfClosed.Send(ReadCardWire()));
    halfClosed.ShutdownSend();
    ASSERT_TRUE(WaitUntilChecked(4));
    issue.Reset();
    read.Reset();

    const auto issued = first.ReadUntilClosed(30s);
    ASSERT_TRUE(IsAnswer(issued)) << program_->StandardError();
    EXPECT_EQ(ParseResponse(*issued)->ResultCode, "200");
    const auto readAnswer = halfClosed.ReadUntilClosed(30s);
    ASSERT_TRUE(IsAnswer(readAnswer)) << program_->StandardError();
    EXPECT_EQ(ParseResponse(*readAnswer)->ResultCode, "200");

    // One card written and one read, both for the clients still there.
    const std::vector<std::string> writes = folder_.Journal("Write_Guest_Card");
    ASSERT_EQ(writes.size(), 1u) << Log();
    EXPECT_NE(writes[0].find("\troom=0701\t"), std::string::npos) << writes[0];
    EXPECT_EQ(folder_.Journal("Read_Guest_Card").size(), 1u);
    EXPECT_EQ(LogCount("客户端已断开，请求未执行：房间(0777)发卡"), 1u) << Log();
    EXPECT_EQ(LogCount("客户端已断开，请求未执行：读卡"), 1u) << Log();
    EXPECT_EQ(LogCount("房间(0777)发卡成功"), 0u);
    // Said where an administrator of a service looks, too.
    EXPECT_NE(program_->StandardError().find("客户端已断开，请求未执行：房间(0777)发卡"),
              std::string::npos);
    StopAndExpectCleanExit();
    SqliteFile db(folder_.file("Client.mdb"));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM T_IssueCardRecord"), "1");
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM T_Room WHERE RoomNo LIKE '%0777'"), "0");
}

TEST_F(ListenerLimitsTest, CardsWaitingLongerThanCardWaitTimeoutAreDroppedAtTheirDeadline) {
    SlowEncoder(6000);
    StartProgram("CardWaitTimeout=2\r\n" + kUseStoreOptions);
    TcpClient first;
    ASSERT_TRUE(first.Connect("127.0.0.1", port_));
    ASSERT_TRUE(first.Send(IssueCardWire("first", "0701")));
    ASSERT_TRUE(WaitUntilChecked(1));
    // One client waits for its answer; the other gives up at once and
    // closes as most clients do, which the server cannot tell from a client
    // that only closed its sending side: its deadline drops it all the same.
    TcpClient waiting;
    ASSERT_TRUE(waiting.Connect("127.0.0.1", port_));
    ASSERT_TRUE(waiting.Send(IssueCardWire("late", "0702")));
    ASSERT_TRUE(WaitUntilChecked(2));
    TcpClient gaveUp;
    ASSERT_TRUE(gaveUp.Connect("127.0.0.1", port_));
    ASSERT_TRUE(gaveUp.Send(ReadCardWire()));
    ASSERT_TRUE(WaitUntilChecked(3));
    gaveUp.Close();

    // Closed unanswered at its deadline, while the first card still holds
    // the encoder.
    EXPECT_EQ(waiting.ReadUntilClosed(30s), "");
    EXPECT_EQ(LogCount("房间(0701)发卡成功"), 0u) << Log();
    const auto issued = first.ReadUntilClosed(30s);
    ASSERT_TRUE(IsAnswer(issued)) << Log();
    EXPECT_EQ(ParseResponse(*issued)->ResultCode, "200");

    EXPECT_EQ(LogCount("请求在队列中等待超过 2 秒，未执行，连接已关闭且未应答：房间(0702)发卡"), 1u)
        << Log();
    EXPECT_EQ(LogCount("请求在队列中等待超过 2 秒，未执行，连接已关闭且未应答：读卡"), 1u) << Log();
    EXPECT_EQ(folder_.Journal("Write_Guest_Card").size(), 1u);
    EXPECT_EQ(folder_.Journal("Read_Guest_Card").size(), 0u);
    StopAndExpectCleanExit();
    SqliteFile db(folder_.file("Client.mdb"));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM T_IssueCardRecord"), "1");
}

// The program's open-files limit, and the idle connections of many
// addresses: more than it could hold.
constexpr unsigned kProgramOpenFiles = 2048;
constexpr int kAddresses = 40;
constexpr int kPerAddress = 64; // MaxClientConnections' default

TEST_F(ListenerLimitsTest, ManyAddressesHoldingIdleConnectionsLeaveAnotherAddressAnswered) {
    // This process holds every connection it opens.
    RaiseOpenFilesLimit();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < kAddresses * kPerAddress + 200) {
        GTEST_SKIP() << "the open-files limit of this process is too small";
    }
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    folder_.WriteOptions(port_);
    program_ = std::make_unique<RunningProgram>(folder_, "stderr.txt", true, kProgramOpenFiles);
    ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();

    std::vector<TcpClient> held;
    held.reserve(kAddresses * kPerAddress);
    for (int a = 0; a < kAddresses; ++a) {
        const std::string from = "127.0.0." + std::to_string(10 + a);
        for (int i = 0; i < kPerAddress; ++i) {
            TcpClient client;
            if (client.Connect("127.0.0.1", port_, from)) {
                held.push_back(std::move(client));
            }
        }
    }
    int answered = 0;
    for (int i = 0; i < 10; ++i) {
        const auto bytes = Exchange("127.0.0.1", port_, ReadCardWire(), 20s, "127.0.0.200");
        answered += IsAnswer(bytes) ? 1 : 0;
    }
    EXPECT_EQ(answered, 10) << program_->StandardError();
    // The cap, not the descriptors, kept them out.
    EXPECT_GT(LogCount("的最早一个空闲连接（该地址有 "), 0u) << Log();
    EXPECT_EQ(LogCount("余下的文件描述符留给"), 0u) << Log();
    held.clear();
    StopAndExpectCleanExit();
}

// Connections from many addresses that send a NUL (a request that is done
// at once, unanswered) and never close, each opened again as soon as the
// server has closed it: they hold the cap with connections past their
// answer. Each sends more after its NUL than the server reads at once, so
// that bytes are left unread and the server lets it linger rather than
// closing it under its client.
class NulHolders {
public:
    NulHolders(std::uint16_t port, int addresses, int perAddress) : port_(port) {
        for (int a = 0; a < addresses; ++a) {
            for (int i = 0; i < perAddress; ++i) {
                slots_.push_back({"127.0.8." + std::to_string(10 + a), -1});
            }
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~NulHolders() {
        stop_ = true;
        thread_.join();
        for (const Slot& slot : slots_) {
            if (slot.fd >= 0) {
                ::close(slot.fd);
            }
        }
    }
    NulHolders(const NulHolders&) = delete;
    NulHolders& operator=(const NulHolders&) = delete;

    // Connections opened so far.
    int Opened() const { return opened_; }

private:
    struct Slot {
        std::string from;
        int fd;
    };
    // The NUL and 32 KiB after it.
    inline static const std::string kRequest = std::string(1, '\0') + std::string(32 * 1024, 'x');

    int Open(const std::string& from) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port_);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
            ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(kRequest.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void Run() {
        while (!stop_) {
            for (Slot& slot : slots_) {
                // A NUL more: taken (and discarded) while the server holds
                // the connection; refused once it has closed it.
                if (slot.fd >= 0 && ::send(slot.fd, "", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN && errno != EWOULDBLOCK) {
                    ::close(slot.fd);
                    slot.fd = -1;
                }
                if (slot.fd < 0) {
                    slot.fd = Open(slot.from);
                    opened_ += slot.fd >= 0 ? 1 : 0;
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    }

    std::uint16_t port_;
    std::vector<Slot> slots_;
    std::atomic<bool> stop_{false};
    std::atomic<int> opened_{0};
    std::thread thread_;
};

// The cap held by connections past their answer (8 addresses x 5 against a
// cap of 40): they give way to newcomers, and a client whose request comes
// in two pieces 200 ms apart is never cut in the middle of it.
TEST_F(ListenerLimitsTest, ConnectionsPastTheirAnswerGiveWayAndAHalfSentRequestIsServed) {
    StartProgram("MaxConnections=40\r\n");
    NulHolders holders(port_, 8, 5);
    ASSERT_TRUE(WaitUntil([&] { return LogCount("收到消息") >= 40; }, 30s)) << Log();

    constexpr int kRounds = 10;
    int whole = 0;
    int inTwoPieces = 0;
    const std::string request = ReadCardWire();
    for (int i = 0; i < kRounds; ++i) {
        whole += IsAnswer(Exchange("127.0.0.1", port_, request, 20s, "127.0.9.1")) ? 1 : 0;
        TcpClient client;
        if (client.Connect("127.0.0.1", port_, "127.0.9.2") &&
            client.Send(request.substr(0, request.size() / 2))) {
            std::this_thread::sleep_for(200ms);
            if (client.Send(request.substr(request.size() / 2))) {
                inTwoPieces += IsAnswer(client.ReadUntilClosed(20s)) ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(whole, kRounds) << program_->StandardError();
    EXPECT_EQ(inTwoPieces, kRounds) << program_->StandardError();
    EXPECT_GT(LogCount("的最早一个已处理完、等待客户端关闭的连接，让来自 127.0.9."), 0u) << Log();
    StopAndExpectCleanExit();
}

TEST_F(ListenerLimitsTest, StartUpNamesTheNewSettingsThatLookWrong) {
    port_ = FreeTcpPort();
    ASSERT_NE(port_, 0);
    folder_.WriteOptions(port_, "MaxConnections=100000\r\nCardWaitTimeout=900\r\n");
    program_ = std::make_unique<RunningProgram>(folder_, "stderr.txt", true, kProgramOpenFiles);
    ASSERT_TRUE(program_->WaitUntilListening(port_)) << program_->StandardError();
    const std::string standardError = program_->StandardError();
    EXPECT_NE(standardError.find("warning: [SysOption] MaxConnections=100000 is more than an "
                                 "open-files limit of 2048 allows: the server holds at most 1920 "
                                 "connections at once"),
              std::string::npos)
        << standardError;
    EXPECT_NE(standardError.find("warning: [SysOption] CardWaitTimeout=900 is outside 1-600: a "
                                 "card operation waits at most 600 seconds for the encoder"),
              std::string::npos)
        << standardError;
    StopAndExpectCleanExit();
}

} // namespace
} // namespace e2e
