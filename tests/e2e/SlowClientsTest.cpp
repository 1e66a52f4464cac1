// A slow-loris load: many connections that send a byte now and then and never
// finish their request. Ordinary clients at the same time still get their
// answers, and the slow connections are held, not dropped, until the
// program's request time-out (whose expiry the listener's own tests cover
// with a short time-out; the program's is a minute).

#include "ServiceFixture.h"
#include "server/ListenerUnit.h"

#include <algorithm>
#include <atomic>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

constexpr std::size_t kWantedSlowConnections = 1000;
constexpr int kTrickleRounds = 3;
constexpr auto kTrickleRound = 2s; // one byte per slow connection in each round
constexpr int kClientThreads = 4;
// At most 2,500 requests a second from each client thread.
constexpr auto kClientPause = 400us;

// As many slow connections as the open-files limit leaves room for, at most
// the number wanted: this process and the program each hold one descriptor
// per connection.
std::size_t SlowConnectionsThatFit() {
    RaiseOpenFilesLimit();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 0;
    }
    const rlim_t spare = 200;
    return limit.rlim_cur > spare
               ? std::min<std::size_t>(kWantedSlowConnections, limit.rlim_cur - spare)
               : 0;
}

class SlowClientsTest : public ServiceFixture {};

TEST_F(SlowClientsTest, OrdinaryClientsAreAnsweredWhileAThousandConnectionsTrickle) {
    const std::size_t slowCount = SlowConnectionsThatFit();
    ASSERT_GE(slowCount, 100u) << "the open-files limit leaves no room";
    if (slowCount < kWantedSlowConnections) {
        std::cout << "open-files limit: " << slowCount << " slow connections\n";
    }
    // The slow connections come from one address, which stands for many
    // hosts here: neither the limit per address nor the cap on all
    // connections gets in the way.
    StartProgram("MaxClientConnections=" + std::to_string(slowCount + 100) +
                 "\r\nMaxConnections=" + std::to_string(slowCount + 100) + "\r\n");
    const auto issued = SendAndParse(IssueCardWire("loris", "501"));
    ASSERT_TRUE(issued.has_value());
    ASSERT_EQ(issued->ResultCode, "200");

    // A request that would be a good one, sent one byte at a time.
    const std::string trickle = "<DoorRequest type=\"ReadCard\">" + std::string(100, ' ');
    std::vector<TcpClient> slow(slowCount);
    for (auto& connection : slow) {
        ASSERT_TRUE(connection.Connect("127.0.0.1", port_));
        ASSERT_TRUE(connection.Send(trickle.substr(0, 1)));
    }

    std::atomic<bool> trickling{true};
    std::atomic<int> sendFailures{0};
    std::thread trickler([&] {
        const auto pause = std::chrono::microseconds(kTrickleRound) / slow.size();
        for (int round = 1; round <= kTrickleRounds; ++round) {
            for (auto& connection : slow) {
                if (!connection.Send(trickle.substr(static_cast<std::size_t>(round), 1))) {
                    ++sendFailures;
                }
                std::this_thread::sleep_for(pause);
            }
        }
        trickling = false;
    });

    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
        clients.emplace_back([&] {
            // Paced, so that the clients' own connections never use up the
            // loopback's ephemeral ports (a few tens of thousands, each held
            // a second after it closes): a failed connect would be counted
            // as unanswered.
            auto next = std::chrono::steady_clock::now();
            while (trickling) {
                std::this_thread::sleep_until(next);
                next += kClientPause;
                ++sent;
                const auto bytes = Send(ReadCardWire(), 10s);
                const auto response = bytes ? ParseResponse(*bytes) : std::nullopt;
                if (response && response->ResultCode == "200" &&
                    response->CardNo == issued->CardNo) {
                    ++answered;
                }
            }
        });
    }
    trickler.join();
    for (auto& client : clients) {
        client.join();
    }

    RecordProperty("slow_connections", static_cast<int>(slowCount));
    RecordProperty("requests", sent.load());
    EXPECT_GE(sent.load(), 100);
    EXPECT_GE(answered * 100, sent * 99) << answered << " of " << sent << " answered";
    EXPECT_EQ(sendFailures.load(), 0);
    // Every slow connection is still open: none was dropped before its time.
    std::size_t closed = 0;
    for (auto& connection : slow) {
        closed += connection.ReadUntilClosed(1ms).has_value() ? 1 : 0;
    }
    EXPECT_EQ(closed, 0u);

    slow.clear();
    EXPECT_TRUE(IsAnswer(Send(ReadCardWire())));
    StopAndExpectCleanExit();
}

} // namespace
