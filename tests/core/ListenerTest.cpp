#include "doorlock/DoorlockConnection.h"
#include "platform/CodePage.h"
#include "server/ListenerUnit.h"
#include "support/TcpClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Stands in for the request handler. Its check records every request text;
// "boom" raises there, "done" needs no card (the request ends unanswered),
// "decided" is card work that needs no encoder (answered at once).
// Any other request leaves card work whose answer is "answer:" + text + 0x00;
// "slow" waits in its turn at the encoder until released, "cardboom" raises
// there; one that begins with "room" waits before it is queued (its look
// answers Wait) until the rooms are freed ("room0", if there is one, comes
// first and sees it).
class FakeHandler {
public:
    TCardWork operator()(const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(text);
        }
        if (text == "boom") {
            throw std::runtime_error("boom");
        }
        if (text == "done") {
            return {};
        }
        TCardWork work;
        // Decided without the encoder: answered at once.
        work.NeedsEncoder = text != "decided";
        work.Run = [this, text]() -> TCardWork::TAnswer {
            Run(text);
            return [text](TDoorlockConnection& connection) {
                connection.Write("answer:" + text + std::string(1, '\0'));
            };
        };
        if (text.rfind("room", 0) == 0) {
            // The rooms come free between two rounds of looks, never in the
            // middle of one: a round looks at the waiting work oldest first,
            // and the first room's look decides for the round.
            work.Look = [this, first = text == "room0"] {
                if (first) {
                    roomsGo_ = roomsFree_.load();
                }
                return roomsGo_ ? TCardReadiness::Go : TCardReadiness::Wait;
            };
        }
        work.Dropped = [this, text](TCardDropReason why) {
            std::lock_guard lock(mutex_);
            dropped_.push_back(text);
            dropReasons_.push_back(why);
        };
        return work;
    }

    std::vector<std::string> Requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // The card work run, in the order it started.
    std::vector<std::string> Run() {
        std::lock_guard lock(mutex_);
        return run_;
    }
    std::vector<std::string> Dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }
    std::vector<TCardDropReason> DropReasons() {
        std::lock_guard lock(mutex_);
        return dropReasons_;
    }
    int MostAtOnce() {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }
    void FreeRooms() { roomsFree_ = true; }
    void WaitUntilSlowStarted() { slowStartedFuture_.wait(); }
    void ReleaseSlow() { release_.set_value(); }

private:
    void Run(const std::string& text) {
        {
            std::lock_guard lock(mutex_);
            run_.push_back(text);
            mostAtOnce_ = std::max(mostAtOnce_, ++atOnce_);
        }
        struct Leave {
            FakeHandler& handler;
            ~Leave() {
                std::lock_guard lock(handler.mutex_);
                --handler.atOnce_;
            }
        } leave{*this};
        if (text == "cardboom") {
            throw std::runtime_error("cardboom");
        }
        if (text == "slow") {
            slowStarted_.set_value();
            release_.get_future().wait();
        }
    }

    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> run_;
    std::vector<std::string> dropped_;
    std::vector<TCardDropReason> dropReasons_;
    int atOnce_ = 0;
    int mostAtOnce_ = 0;
    std::promise<void> slowStarted_;
    std::future<void> slowStartedFuture_ = slowStarted_.get_future();
    std::promise<void> release_;
    std::atomic<bool> roomsFree_{false};
    std::atomic<bool> roomsGo_{false};
};

class ListenerTest : public ::testing::Test {
protected:
    void StartListener(std::chrono::milliseconds idleTimeout = TListener::kDefaultIdleTimeout,
                       TListenerLimits limits = {}) {
        listener_ = std::make_unique<TListener>(
            [this](const std::string& text) { return handler_(text); }, idleTimeout);
        listener_->SetLimits(std::move(limits));
        listener_->Start(0);
        ASSERT_NE(listener_->Port(), 0);
    }
    std::uint16_t Port() const { return listener_->Port(); }

    FakeHandler handler_;
    std::unique_ptr<TListener> listener_;
};

std::string Answer(const std::string& text) {
    return "answer:" + text + std::string(1, '\0');
}

class ListenerAddressTest : public ListenerTest,
                            public ::testing::WithParamInterface<const char*> {};

TEST_P(ListenerAddressTest, ServesOneRequestAndCloses) {
    const std::string host = GetParam();
    if (host == "::1" && !HaveIpv6Loopback()) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    StartListener();
    EXPECT_EQ(Exchange(host, Port(), std::string("ReadCard\0", 9)), Answer("ReadCard"));
    EXPECT_EQ(handler_.Requests(), std::vector<std::string>{"ReadCard"});
}

INSTANTIATE_TEST_SUITE_P(EveryLocalAddress, ListenerAddressTest,
                         ::testing::Values("127.0.0.1", "::1"), [](const auto& info) {
                             return std::string(info.param) == "::1" ? "IPv6" : "IPv4";
                         });

// How the bytes a client sends become (or do not become) a request.
struct FramingCase {
    const char* name;
    std::string sent;
    bool closeSendingSide; // the client ends its stream after sending
    bool handled;
    std::string requestText; // what the handler receives (GBK)
};

class ListenerFramingTest : public ListenerTest,
                            public ::testing::WithParamInterface<FramingCase> {};

TEST_P(ListenerFramingTest, FramesTheRequest) {
    const FramingCase& c = GetParam();
    StartListener();
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(client.Send(c.sent));
    if (c.closeSendingSide) {
        client.ShutdownSend();
    }
    const auto received = client.ReadUntilClosed();
    ASSERT_TRUE(received.has_value()) << "the listener did not close the connection";
    if (c.handled) {
        EXPECT_EQ(*received, Answer(c.requestText));
        EXPECT_EQ(handler_.Requests(), std::vector<std::string>{c.requestText});
    } else {
        EXPECT_EQ(*received, "");
        EXPECT_TRUE(handler_.Requests().empty());
    }
}

const std::string kNul(1, '\0');

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerFramingTest,
    ::testing::Values(
        FramingCase{"ExactlyTheLimit", std::string(16384, 'a') + kNul, false, true,
                    std::string(16384, 'a')},
        FramingCase{"OneByteOverTheLimit", std::string(16385, 'a'), false, false, ""},
        FramingCase{"OverTheLimitThenNul", std::string(16385, 'a') + kNul, false, false, ""},
        FramingCase{"BytesAfterTheNulIgnored", "abc" + kNul + "garbage" + kNul, false, true, "abc"},
        FramingCase{"LongRequestWithBytesAfterTheNul",
                    std::string(16000, 'b') + kNul + std::string(20000, 'x'), false, true,
                    std::string(16000, 'b')},
        FramingCase{"ClientClosesBeforeTheNul", "abc", true, false, ""},
        FramingCase{"ClientClosesWithoutSending", "", true, false, ""},
        FramingCase{"EmptyRequest", kNul, false, true, ""},
        FramingCase{"Utf8DecodedToGbk", "\xE9\x97\xA8\xE9\x94\x81" + kNul, false, true,
                    GBK("门锁")},
        FramingCase{"InvalidUtf8IsAnEmptyText", "\xC4\xE3\xBA\xC3" + kNul, false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ListenerTest, ClosesAConnectionThatSendsNothingForTheTimeOut) {
    StartListener(200ms);
    TcpClient silent;
    ASSERT_TRUE(silent.Connect("127.0.0.1", Port()));
    TcpClient halfway;
    ASSERT_TRUE(halfway.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(halfway.Send("IssueCard"));

    EXPECT_EQ(silent.ReadUntilClosed(), "");
    EXPECT_EQ(halfway.ReadUntilClosed(), "");
    EXPECT_TRUE(handler_.Requests().empty());
    // The listener goes on serving.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "next" + kNul), Answer("next"));
}

TEST_F(ListenerTest, ClosesAConnectionThatTricklesPastTheTimeOut) {
    StartListener(300ms);
    TcpClient trickling;
    ASSERT_TRUE(trickling.Connect("127.0.0.1", Port()));
    // A byte every 50 ms: never silent for long, never complete. Given ten
    // times the time-out, the listener must have closed it.
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {
        closed = !trickling.Send("x") || trickling.ReadUntilClosed(50ms).has_value();
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(handler_.Requests().empty());
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "next" + kNul), Answer("next"));
}

// Polls until `done` holds, at most 10 s.
template <typename Done> bool WaitFor(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST_F(ListenerTest, AnErrorInOneRequestEndsOnlyThatConnection) {
    StartListener();
    TcpClient waiting;
    ASSERT_TRUE(waiting.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(waiting.Send("wai"));

    // Raised by the check, and by the card work.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "boom" + kNul), "");
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "cardboom" + kNul), "");

    ASSERT_TRUE(waiting.Send("ting" + kNul));
    EXPECT_EQ(waiting.ReadUntilClosed(), Answer("waiting"));
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "after" + kNul), Answer("after"));
}

TEST_F(ListenerTest, CardWorkRunsOneAtATimeInTheOrderRequestsCame) {
    StartListener();
    TcpClient slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(slow.Send("slow" + kNul));
    handler_.WaitUntilSlowStarted();
    std::vector<TcpClient> queued(3);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        ASSERT_TRUE(queued[i].Connect("127.0.0.1", Port()));
        ASSERT_TRUE(queued[i].Send("card " + std::to_string(i) + kNul));
        // Checked as it comes, while the encoder is still busy.
        ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == i + 2; }));
    }
    EXPECT_EQ(handler_.Run(), std::vector<std::string>{"slow"});

    handler_.ReleaseSlow();
    EXPECT_EQ(slow.ReadUntilClosed(), Answer("slow"));
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].ReadUntilClosed(), Answer("card " + std::to_string(i)));
    }
    EXPECT_EQ(handler_.Run(), (std::vector<std::string>{"slow", "card 0", "card 1", "card 2"}));
    EXPECT_EQ(handler_.MostAtOnce(), 1);
}

TEST_F(ListenerTest, RequestsThatNeedNoCardDoNotWaitForTheEncoder) {
    StartListener();
    TcpClient slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(slow.Send("slow" + kNul));
    handler_.WaitUntilSlowStarted();
    // Card work waits behind the slow one, more of it than the crew has
    // threads.
    std::vector<TcpClient> queued(2 * TListener::kDefaultWorkerCount + 2);
    for (std::size_t i = 0; i < queued.size(); ++i) {
        ASSERT_TRUE(queued[i].Connect("127.0.0.1", Port()));
        ASSERT_TRUE(queued[i].Send("card " + std::to_string(i) + kNul));
    }
    ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == queued.size() + 1; }));

    // A bad request and one that names no card operation end at once.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "boom" + kNul), "");
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "done" + kNul), "");
    EXPECT_EQ(handler_.Run(), std::vector<std::string>{"slow"});
    // Card work already decided (a card refused before its turn) is answered
    // without waiting for the cards ahead of it.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "decided" + kNul), Answer("decided"));

    handler_.ReleaseSlow();
    EXPECT_EQ(slow.ReadUntilClosed(), Answer("slow"));
    for (std::size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].ReadUntilClosed(), Answer("card " + std::to_string(i)));
    }
}

TEST_F(ListenerTest, ManyClientsAtOnceEachGetTheirOwnAnswer) {
    // All from one address, which stands for many hosts here.
    TListenerLimits limits;
    limits.MaxClientConnections = 1000;
    StartListener(TListener::kDefaultIdleTimeout, limits);
    constexpr int kClients = 200;
    std::vector<TcpClient> clients(kClients);
    for (auto& client : clients) {
        ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
    }
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i].Send("client " + std::to_string(i) + kNul));
    }
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(clients[i].ReadUntilClosed(), Answer("client " + std::to_string(i)));
    }
    EXPECT_EQ(handler_.Requests().size(), static_cast<std::size_t>(kClients));
}

TEST_F(ListenerTest, StartOnATakenPortRaisesTheSystemsMessage) {
    StartListener();
    TListener second([](const std::string&) { return TCardWork{}; });
    try {
        second.Start(Port());
        FAIL() << "the second listener started on a taken port";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::address_in_use);
        EXPECT_NE(std::string(e.what()).find("in use"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "first" + kNul), Answer("first"));
}

TEST_F(ListenerTest, StartOnAPortHeldByAnIpv4ListenerFails) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);

    TListener listener([](const std::string&) { return TCardWork{}; });
    EXPECT_THROW(listener.Start(ntohs(address.sin_port)), std::system_error);
    ::close(fd);
}

TEST_F(ListenerTest, StopFinishesTheCardWorkInProgressAndDropsTheWaiting) {
    StartListener();
    const std::uint16_t port = Port();
    TcpClient slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", port));
    ASSERT_TRUE(slow.Send("slow" + kNul));
    handler_.WaitUntilSlowStarted();
    std::vector<TcpClient> waiting(2);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        ASSERT_TRUE(waiting[i].Connect("127.0.0.1", port));
        ASSERT_TRUE(waiting[i].Send("waiting " + std::to_string(i) + kNul));
        ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == i + 2; }));
    }
    TcpClient reading;
    ASSERT_TRUE(reading.Connect("127.0.0.1", port));
    ASSERT_TRUE(reading.Send("unfinished"));

    auto stopped = std::async(std::launch::async, [this] { listener_->Stop(); });
    // Closed unanswered while the card in progress is still being written.
    EXPECT_EQ(reading.ReadUntilClosed(), "");
    for (auto& client : waiting) {
        EXPECT_EQ(client.ReadUntilClosed(), "");
    }
    EXPECT_EQ(handler_.Dropped(), (std::vector<std::string>{"waiting 0", "waiting 1"}));
    EXPECT_EQ(handler_.DropReasons(),
              std::vector<TCardDropReason>(2, TCardDropReason::ListenerStopped));
    // The slow one is still running, so Stop cannot have returned.
    EXPECT_NE(stopped.wait_for(0s), std::future_status::ready);

    handler_.ReleaseSlow();
    stopped.get();
    EXPECT_EQ(slow.ReadUntilClosed(), Answer("slow"));
    EXPECT_EQ(handler_.Run(), std::vector<std::string>{"slow"});
    EXPECT_FALSE(listener_->Active());
    EXPECT_FALSE(PortAcceptsConnections(port));
}

std::size_t OpenFiles() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST_F(ListenerTest, ConnectionsAreClosedOnceTheirClientsHaveClosed) {
    StartListener();
    const std::size_t before = OpenFiles();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(Exchange("127.0.0.1", Port(), "r" + kNul), Answer("r"));
    }
    // After its answer a connection waits for its client to close; every
    // client here has, so none may stay open.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (OpenFiles() > before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(OpenFiles(), before);
}

// Every request waits in its check until released, as a check does behind a
// log file another program holds locked.
class HeldHandler {
public:
    TCardWork operator()(const std::string& text) {
        std::unique_lock lock(mutex_);
        ++entered_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
        TCardWork work;
        work.Run = [text]() -> TCardWork::TAnswer {
            return [text](TDoorlockConnection& connection) {
                connection.Write("answer:" + text + std::string(1, '\0'));
            };
        };
        return work;
    }
    bool WaitUntilEntered(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
    }
    int Entered() {
        std::lock_guard lock(mutex_);
        return entered_;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool released_ = false;
};

// After its answer a connection whose client sent nothing more is closed at
// once, while the client still holds it; one whose client sent more than its
// request while it was handled gets its whole answer (a close with those
// bytes unread would reset it) and stays until the client closes.
TEST(ListenerLingerTest, OnlyAClientThatSentMoreIsWaitedForAfterItsAnswer) {
    HeldHandler handler;
    TListener listener([&handler](const std::string& text) { return handler(text); });
    listener.Start(0);
    const std::size_t before = OpenFiles();

    TcpClient quiet;
    ASSERT_TRUE(quiet.Connect("127.0.0.1", listener.Port()));
    ASSERT_TRUE(quiet.Send("quiet" + kNul));
    TcpClient chatty;
    ASSERT_TRUE(chatty.Connect("127.0.0.1", listener.Port()));
    ASSERT_TRUE(chatty.Send("chatty" + kNul));
    ASSERT_TRUE(handler.WaitUntilEntered(2));
    ASSERT_TRUE(chatty.Send("and more"));
    ASSERT_TRUE(chatty.WaitUntilReceived());
    handler.Release();

    EXPECT_EQ(quiet.ReadUntilClosed(), Answer("quiet"));
    EXPECT_EQ(chatty.ReadUntilClosed(), Answer("chatty"));
    // Both clients' sockets, and the server's side of the chatty one.
    EXPECT_EQ(OpenFiles(), before + 3);
    chatty.Close();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (OpenFiles() > before + 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(OpenFiles(), before + 1);
}

TEST(ListenerCrewTest, ConnectionsAreStillReadAndTimedOutWhileEveryWorkerIsHeld) {
    HeldHandler handler;
    constexpr std::size_t kWorkers = 2;
    TListener listener([&handler](const std::string& text) { return handler(text); }, 300ms,
                       kWorkers);
    listener.Start(0);
    // More held requests than workers: two in their checks, the rest
    // waiting for a worker.
    std::vector<TcpClient> held(4);
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_TRUE(held[i].Connect("127.0.0.1", listener.Port()));
        ASSERT_TRUE(held[i].Send("held " + std::to_string(i) + kNul));
    }
    ASSERT_TRUE(handler.WaitUntilEntered(static_cast<int>(kWorkers)));

    // The I/O goes on: a silent connection is closed at its time-out, and a
    // new request is read and waits its turn.
    TcpClient silent;
    ASSERT_TRUE(silent.Connect("127.0.0.1", listener.Port()));
    EXPECT_EQ(silent.ReadUntilClosed(5s), "");
    TcpClient late;
    ASSERT_TRUE(late.Connect("127.0.0.1", listener.Port()));
    ASSERT_TRUE(late.Send("late" + kNul));
    EXPECT_EQ(handler.Entered(), static_cast<int>(kWorkers)) << "no more at once than workers";

    handler.Release();
    for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i].ReadUntilClosed(), Answer("held " + std::to_string(i)));
    }
    EXPECT_EQ(late.ReadUntilClosed(), Answer("late"));
}

TEST_F(ListenerTest, StartRaisesTheOpenFilesLimitToItsHardLimit) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max > 1024) {
        limit.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    StartListener();
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

// Entries about refused connections, as the listener reports them.
class RefusalLog {
public:
    std::function<void(const std::string&)> Reporter() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            entries_.push_back(GbkToUtf8(text));
        };
    }
    std::vector<std::string> Entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// A connection the listener closed at once: no bytes, closed long before
// the time-out (a minute).
void ExpectClosedAtOnce(TcpClient& client) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.ReadUntilClosed(5s), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ListenerTest, AnAddressNotAllowedIsClosedUnreadAndReportedOncePerMinute) {
    RefusalLog refusals;
    TListenerLimits limits;
    limits.AllowedClients = TAllowedClients::Parse("127.0.0.2, 10.0.0.0/8");
    limits.ReportRefused = refusals.Reporter();
    StartListener(TListener::kDefaultIdleTimeout, limits);

    for (int i = 0; i < 5; ++i) {
        TcpClient refused;
        ASSERT_TRUE(refused.Connect("127.0.0.1", Port()));
        refused.Send("ReadCard" + kNul);
        ExpectClosedAtOnce(refused);
    }
    EXPECT_TRUE(handler_.Requests().empty());
    EXPECT_EQ(listener_->RefusedCount(), 5u);
    ASSERT_EQ(refusals.Entries().size(), 1u);
    EXPECT_NE(refusals.Entries()[0].find("127.0.0.1"), std::string::npos);

    // The allowed address is served as ever.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "ReadCard" + kNul, 20s, "127.0.0.2"),
              Answer("ReadCard"));
    EXPECT_EQ(handler_.Requests(), std::vector<std::string>{"ReadCard"});
}

TEST_F(ListenerTest, OneAddressHoldsNoMoreThanItsLimitAndOthersAreServed) {
    RefusalLog refusals;
    TListenerLimits limits;
    limits.MaxClientConnections = 3;
    limits.ReportRefused = refusals.Reporter();
    StartListener(TListener::kDefaultIdleTimeout, limits);

    std::vector<TcpClient> held(3);
    for (auto& client : held) {
        ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
        ASSERT_TRUE(client.Send("Read")); // never complete
    }
    for (int i = 0; i < 3; ++i) {
        TcpClient beyond;
        ASSERT_TRUE(beyond.Connect("127.0.0.1", Port()));
        ExpectClosedAtOnce(beyond);
    }
    // The three held ones stay open, and another address is served.
    for (auto& client : held) {
        EXPECT_EQ(client.ReadUntilClosed(50ms), std::nullopt);
    }
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "other" + kNul, 20s, "127.0.0.2"), Answer("other"));
    EXPECT_EQ(listener_->RefusedCount(), 3u);
    ASSERT_EQ(refusals.Entries().size(), 1u);
    EXPECT_NE(refusals.Entries()[0].find("127.0.0.1"), std::string::npos);

    // Once one of them ends, the address may open one more.
    ASSERT_TRUE(held[0].Send("Card" + kNul));
    EXPECT_EQ(held[0].ReadUntilClosed(), Answer("ReadCard"));
    held[0].Close();
    std::optional<std::string> again;
    for (int i = 0; i < 100 && again != Answer("again"); ++i) {
        again = Exchange("127.0.0.1", Port(), "again" + kNul);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(again, Answer("again"));
}

TEST_F(ListenerTest, CardWorkOfAClientThatResetIsDroppedAndAHalfClosedClientIsAnswered) {
    StartListener();
    TcpClient slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(slow.Send("slow" + kNul));
    handler_.WaitUntilSlowStarted();
    // Queued behind the slow card: one whose client resets, one whose
    // client closes its sending side after the request and waits for the
    // answer, and one more whose client resets.
    ResettingClient first(Port());
    ASSERT_TRUE(first.Send("gone 1" + kNul));
    ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == 2; }));
    TcpClient halfClosed;
    ASSERT_TRUE(halfClosed.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(halfClosed.Send("half" + kNul));
    halfClosed.ShutdownSend();
    ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == 3; }));
    ResettingClient last(Port());
    ASSERT_TRUE(last.Send("gone 2" + kNul));
    ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == 4; }));
    first.Reset();
    last.Reset();

    handler_.ReleaseSlow();
    EXPECT_EQ(slow.ReadUntilClosed(), Answer("slow"));
    EXPECT_EQ(halfClosed.ReadUntilClosed(), Answer("half"));
    ASSERT_TRUE(WaitFor([&] { return handler_.Dropped().size() == 2; }));
    EXPECT_EQ(handler_.Run(), (std::vector<std::string>{"slow", "half"}));
    EXPECT_EQ(handler_.Dropped(), (std::vector<std::string>{"gone 1", "gone 2"}));
    EXPECT_EQ(handler_.DropReasons(), std::vector<TCardDropReason>(2, TCardDropReason::ClientGone));
    // The encoder's turn has passed on, and nothing is left in progress.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "next" + kNul), Answer("next"));
    listener_->Stop();
    EXPECT_FALSE(listener_->Active());
}

TEST_F(ListenerTest, CardWorkWaitingPastItsDeadlineIsDroppedThenAndItsClientClosed) {
    TListenerLimits limits;
    limits.CardWaitTimeout = 300ms;
    StartListener(TListener::kDefaultIdleTimeout, limits);
    TcpClient slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(slow.Send("slow" + kNul));
    handler_.WaitUntilSlowStarted();
    std::vector<TcpClient> late(2);
    for (std::size_t i = 0; i < late.size(); ++i) {
        ASSERT_TRUE(late[i].Connect("127.0.0.1", Port()));
        ASSERT_TRUE(late[i].Send("late " + std::to_string(i) + kNul));
        ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == i + 2; }));
    }

    // Closed unanswered while the slow card still holds the encoder (the
    // slow card itself took its turn at once and is not bound by it).
    for (auto& client : late) {
        EXPECT_EQ(client.ReadUntilClosed(10s), "");
    }
    EXPECT_EQ(handler_.Dropped(), (std::vector<std::string>{"late 0", "late 1"}));
    EXPECT_EQ(handler_.DropReasons(),
              std::vector<TCardDropReason>(2, TCardDropReason::WaitedTooLong));
    EXPECT_EQ(handler_.Run(), std::vector<std::string>{"slow"});

    handler_.ReleaseSlow();
    EXPECT_EQ(slow.ReadUntilClosed(), Answer("slow"));
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "next" + kNul), Answer("next"));
    EXPECT_EQ(handler_.Run(), (std::vector<std::string>{"slow", "next"}));
}

// The card wait time-out counts from the end of the request's check, a wait
// for its room included: a card that waited for its room and then joined
// the encoder's queue is not written once the time-out has passed since its
// check, though it has waited in the queue for less than that.
TEST_F(ListenerTest, TheCardWaitTimeOutCountsFromTheCheckAWaitForTheRoomIncluded) {
    TListenerLimits limits;
    limits.CardWaitTimeout = 1000ms;
    StartListener(TListener::kDefaultIdleTimeout, limits);
    TcpClient slow;
    ASSERT_TRUE(slow.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(slow.Send("slow" + kNul));
    handler_.WaitUntilSlowStarted();
    TcpClient late;
    ASSERT_TRUE(late.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(late.Send("room0" + kNul));
    ASSERT_TRUE(WaitFor([&] { return handler_.Requests().size() == 2; }));
    const auto checked = std::chrono::steady_clock::now();

    // Its room comes free 700 ms after its check: it joins the queue
    // behind the slow card. The slow card ends 1300 ms after the check,
    // when the card has waited in the queue for about 600 ms only.
    std::this_thread::sleep_until(checked + 700ms);
    handler_.FreeRooms();
    std::this_thread::sleep_until(checked + 1300ms);
    handler_.ReleaseSlow();

    EXPECT_EQ(slow.ReadUntilClosed(), Answer("slow"));
    EXPECT_EQ(late.ReadUntilClosed(10s), "") << "not answered";
    EXPECT_EQ(handler_.Run(), std::vector<std::string>{"slow"}) << "the late card not written";
    EXPECT_EQ(handler_.Dropped(), std::vector<std::string>{"room0"});
    EXPECT_EQ(handler_.DropReasons(), std::vector<TCardDropReason>{TCardDropReason::WaitedTooLong});
}

TEST_F(ListenerTest, AtTheCapANewAddressTakesThePlaceOfTheBusiestAddresssOldestIdleConnection) {
    RefusalLog reports;
    TListenerLimits limits;
    limits.MaxConnections = 6;
    limits.ReportRefused = reports.Reporter();
    StartListener(TListener::kDefaultIdleTimeout, limits);
    EXPECT_EQ(listener_->MaxConnections(), 6u);

    std::vector<TcpClient> held(6);
    for (auto& client : held) {
        ASSERT_TRUE(client.Connect("127.0.0.1", Port())); // sends nothing
    }
    // At the cap: another address gets in, in the place of the oldest.
    TcpClient idle;
    ASSERT_TRUE(idle.Connect("127.0.0.1", Port(), "127.0.0.2"));
    EXPECT_EQ(held[0].ReadUntilClosed(5s), "");
    // The address holding the most gets no more.
    TcpClient beyond;
    ASSERT_TRUE(beyond.Connect("127.0.0.1", Port()));
    ExpectClosedAtOnce(beyond);
    // A third address is served, in the place of the next oldest.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "other" + kNul, 20s, "127.0.0.3"), Answer("other"));
    EXPECT_EQ(held[1].ReadUntilClosed(5s), "");
    for (std::size_t i = 2; i < held.size(); ++i) {
        EXPECT_EQ(held[i].ReadUntilClosed(50ms), std::nullopt) << i;
    }
    EXPECT_EQ(idle.ReadUntilClosed(50ms), std::nullopt);
    EXPECT_EQ(listener_->ReplacedCount(), 2u);
    EXPECT_EQ(listener_->RefusedCount(), 1u);
    // One entry each for the address within the minute.
    const std::vector<std::string> entries = reports.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].find("关闭了来自 127.0.0.1 的最早一个空闲连接"), std::string::npos)
        << entries[0];
    EXPECT_NE(entries[1].find("拒绝了来自 127.0.0.1 的连接：连接已满"), std::string::npos)
        << entries[1];
}

// At the cap a connection past its answer (here, given none) that waits for
// its client to close gives way first, whoever comes; one in the middle of
// its request is never cut, and is served when the rest of it comes. A
// connection lingers when its client sent more than its request: here more
// than the server reads at once, so that bytes are left unread.
TEST_F(ListenerTest, AtTheCapALingeringConnectionGivesWayAndOneInTheMiddleOfItsRequestNever) {
    RefusalLog reports;
    TListenerLimits limits;
    limits.MaxConnections = 6;
    limits.ReportRefused = reports.Reporter();
    StartListener(TListener::kDefaultIdleTimeout, limits);

    std::vector<TcpClient> halfSent(3);
    for (auto& client : halfSent) {
        ASSERT_TRUE(client.Connect("127.0.0.1", Port()));
        ASSERT_TRUE(client.Send("Read")); // the rest comes later
    }
    std::vector<TcpClient> answered(3);
    for (auto& client : answered) {
        ASSERT_TRUE(client.Connect("127.0.0.1", Port(), "127.0.0.2"));
        // No answer; never closes.
        ASSERT_TRUE(client.Send("done" + kNul + std::string(32 * 1024, 'x')));
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (handler_.Requests().size() < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(handler_.Requests().size(), 3u);

    // A third address, then the one holding the most: both served.
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "other" + kNul, 10s, "127.0.0.3"), Answer("other"));
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "more" + kNul, 10s), Answer("more"));
    for (auto& client : halfSent) {
        ASSERT_TRUE(client.Send("Card" + kNul));
        EXPECT_EQ(client.ReadUntilClosed(10s), Answer("ReadCard"));
    }
    // "more" may find "other" closed already.
    EXPECT_GE(listener_->ReplacedCount(), 1u);
    const std::vector<std::string> entries = reports.Entries();
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries[0].find("关闭了来自 127.0.0.2 的最早一个已处理完、等待客户端关闭的连接"),
              std::string::npos)
        << entries[0];
}

TEST_F(ListenerTest, WithoutASettingTheCapFollowsTheOpenFilesLimit) {
    StartListener();
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::uint64_t openFiles = limit.rlim_cur == RLIM_INFINITY
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : static_cast<std::uint64_t>(limit.rlim_cur);
    EXPECT_EQ(listener_->MaxConnections(), DefaultConnectionsFor(openFiles));
    EXPECT_EQ(ListenerOpenFilesLimit(), openFiles);
}

// Card work waiting before it may be queued holds no thread: with far more
// of it waiting than the crew has threads, another request is answered; once
// free, the waiting work is queued and run in the order it was checked (each
// request is sent once the one before is in its check: the two threads may
// hand their waits over in the other order).
TEST_F(ListenerTest, CardWorkWaitingToBeQueuedHoldsNoThread) {
    TListenerLimits limits;
    limits.MaxClientConnections = 100;
    StartListener(TListener::kDefaultIdleTimeout, limits);
    constexpr std::size_t kWaiting = 64;
    std::vector<TcpClient> clients(kWaiting);
    std::vector<std::string> rooms;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        rooms.push_back("room" + std::to_string(i));
        ASSERT_TRUE(clients[i].Connect("127.0.0.1", Port()));
        ASSERT_TRUE(clients[i].Send(rooms[i] + kNul));
        while (handler_.Requests().size() <= i && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(handler_.Requests().size(), i + 1);
    }
    EXPECT_EQ(Exchange("127.0.0.1", Port(), "read" + kNul, 10s), Answer("read"));
    EXPECT_EQ(handler_.Run(), std::vector<std::string>{"read"});

    handler_.FreeRooms();
    for (std::size_t i = 0; i < kWaiting; ++i) {
        EXPECT_EQ(clients[i].ReadUntilClosed(), Answer(rooms[i]));
    }
    std::vector<std::string> checked = handler_.Requests();
    checked.erase(std::remove(checked.begin(), checked.end(), "read"), checked.end());
    std::vector<std::string> run = handler_.Run();
    run.erase(std::remove(run.begin(), run.end(), "read"), run.end());
    EXPECT_EQ(run, checked);
}

// Card work waiting to be queued is dropped unrun when its client resets
// the connection, and when the listener stops.
TEST_F(ListenerTest, WaitingCardWorkIsDroppedWhenItsClientResetsOrTheListenerStops) {
    StartListener();
    ResettingClient gone(Port());
    ASSERT_TRUE(gone.Send("room-gone" + kNul));
    TcpClient stays;
    ASSERT_TRUE(stays.Connect("127.0.0.1", Port()));
    ASSERT_TRUE(stays.Send("room-stays" + kNul));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (handler_.Requests().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    gone.Reset();
    while (handler_.Dropped().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(handler_.Dropped(), std::vector<std::string>{"room-gone"});
    EXPECT_EQ(handler_.DropReasons(), std::vector<TCardDropReason>{TCardDropReason::ClientGone});

    listener_->Stop();
    EXPECT_EQ(stays.ReadUntilClosed(5s), "");
    EXPECT_EQ(handler_.Dropped(), (std::vector<std::string>{"room-gone", "room-stays"}));
    EXPECT_EQ(handler_.DropReasons(),
              (std::vector<TCardDropReason>{TCardDropReason::ClientGone,
                                            TCardDropReason::ListenerStopped}));
    EXPECT_TRUE(handler_.Run().empty());
}

} // namespace
