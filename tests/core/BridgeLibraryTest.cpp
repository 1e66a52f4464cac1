// The bridge library (libbtlock73L-bridge.so) as the program loads it, with a
// Linux stand-in in place of wine and the bridge (tests/fakebridge), so that
// hangs, deaths, broken answers and failed starts can be made at will.

#include "driver/Btlock73Bridge.h"
#include "driver/Btlock73L.h"
#include "platform/Machine32Bit.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <mutex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// What a call or a start bounded by a time-out may take beyond it on the
// slowest configuration (the sanitizers, two loaded cores): enough to tell
// a bounded call from one that is not.
constexpr std::chrono::seconds kBeyondTheTimeOut{10};

struct Library {
    decltype(&::Write_Guest_Card) Write = nullptr;
    decltype(&::Read_Guest_Card) Read = nullptr;
    decltype(&::Reader_Alarm) Alarm = nullptr;
    decltype(&::SerialNo_FromNow) SerialNo = nullptr;
    decltype(&::Btlock73Bridge_Start) Start = nullptr;
    decltype(&::Btlock73Bridge_Stop) Stop = nullptr;
};

const Library& Lib() {
    static const Library library = [] {
        void* handle =
            dlopen(DOORLOCK_PROGRAM_DIR "/libbtlock73L-bridge.so", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            ADD_FAILURE() << dlerror();
            std::abort();
        }
        Library lib;
        lib.Write = reinterpret_cast<decltype(lib.Write)>(dlsym(handle, "Write_Guest_Card"));
        lib.Read = reinterpret_cast<decltype(lib.Read)>(dlsym(handle, "Read_Guest_Card"));
        lib.Alarm = reinterpret_cast<decltype(lib.Alarm)>(dlsym(handle, "Reader_Alarm"));
        lib.SerialNo = reinterpret_cast<decltype(lib.SerialNo)>(dlsym(handle, "SerialNo_FromNow"));
        lib.Start = reinterpret_cast<decltype(lib.Start)>(dlsym(handle, "Btlock73Bridge_Start"));
        lib.Stop = reinterpret_cast<decltype(lib.Stop)>(dlsym(handle, "Btlock73Bridge_Stop"));
        if (!lib.Write || !lib.Read || !lib.Alarm || !lib.SerialNo || !lib.Start || !lib.Stop) {
            ADD_FAILURE() << "the bridge library lacks a function";
            std::abort();
        }
        return lib;
    }();
    return library;
}

std::mutex reportsMutex;
std::vector<std::string> reports;

void Collect(const char* message) {
    const std::lock_guard guard(reportsMutex);
    reports.emplace_back(message);
}

std::vector<std::string> Reports() {
    const std::lock_guard guard(reportsMutex);
    return reports;
}

// Lines of the stand-in's log that begin with `prefix`.
std::vector<std::string> LinesStarting(const std::string& log, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

class BridgeLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("FAKE_BRIDGE_CONTROL", temp_.file("control").c_str(), 1);
        setenv("FAKE_BRIDGE_LOG", temp_.file("log").c_str(), 1);
        WriteFileBytes(temp_.file("btlock73-bridge.exe"), "");
        const std::lock_guard guard(reportsMutex);
        reports.clear();
    }
    void TearDown() override { Lib().Stop(); }

    void Control(const std::string& words) { WriteFileBytes(temp_.file("control"), words + "\n"); }
    std::string Log() const { return ReadFileBytes(temp_.file("log")); }
    int Starts() const { return static_cast<int>(LinesStarting(Log(), "start ").size()); }
    // The process id of the stand-in started last.
    pid_t LastPid() const {
        const auto starts = LinesStarting(Log(), "start ");
        return starts.empty() ? -1 : std::atoi(starts.back().c_str() + 6);
    }

    int32_t Start(const std::string& wine = DOORLOCK_FAKE_BRIDGE, int timeoutMs = 1500) {
        const std::string bridge = temp_.file("btlock73-bridge.exe");
        const std::string dll = "/opt/vendor dir/btlock73L.dll";
        Btlock73BridgeSettings settings{};
        settings.wine = wine.c_str();
        settings.bridge = bridge.c_str();
        settings.dll = dll.c_str();
        settings.callTimeoutMs = timeoutMs;
        settings.report = &Collect;
        char text[2048] = {};
        const int32_t result = Lib().Start(&settings, text, sizeof text);
        message_ = text;
        return result;
    }

    int32_t WriteCard(int32_t cardno = 42) {
        return Lib().Write(3, 2, 44, "pass\xb0\xa1", 7, cardno, 2601011200u, 1, "0208", "0000",
                           "00000000", "2601011200", "2601021200");
    }

    TempDir temp_;
    std::string message_;
};

TEST_F(BridgeLibraryTest, CarriesEveryArgumentAndResultExactly) {
    ASSERT_EQ(Start(), 0) << message_;
    EXPECT_NE(message_.find("Z:\\opt\\vendor dir\\btlock73L.dll"), std::string::npos) << message_;

    Control("write=0");
    EXPECT_EQ(WriteCard(-17), 0);
    EXPECT_EQ(Lib().SerialNo(), 123456789);
    EXPECT_EQ(Lib().Alarm(3, 2, 1), 0);

    int32_t cardno = 0, arg8 = 0;
    uint32_t arg7 = 0;
    char room[7], arg10[5], pubdoor[9], start[11], end[11];
    EXPECT_EQ(Lib().Read(3, 2, 44, "", 7, &cardno, &arg7, &arg8, room, arg10, pubdoor, start, end),
              0);
    EXPECT_EQ(cardno, -5);
    EXPECT_EQ(arg7, 4000000000u);
    EXPECT_EQ(arg8, 7);
    EXPECT_STREQ(room, "R01234");
    EXPECT_STREQ(arg10, "0000");
    EXPECT_STREQ(pubdoor, "PUB00001");
    EXPECT_STREQ(start, "2601011200");
    EXPECT_STREQ(end, "2601021200");

    // A negative 16-bit result comes back as it was; a failed write as its code.
    Control("read=-1 write=3");
    EXPECT_EQ(Lib().Read(3, 2, 44, "", 7, &cardno, &arg7, &arg8, room, arg10, pubdoor, start, end),
              -1);
    EXPECT_EQ(WriteCard(), 3);

    const auto writes = LinesStarting(Log(), "W|");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0],
              "W|3|2|44|pass\xb0\xa1|7|-17|2601011200|1|0208|0000|00000000|2601011200|2601021200");
    EXPECT_EQ(LinesStarting(Log(), "A|"), std::vector<std::string>{"A|3|2|1"});
    EXPECT_EQ(Starts(), 1) << "one bridge serves every call";
}

// Each fault fails the call in progress with its code, never reports a card
// as written, and the next call is served by a new bridge.
TEST_F(BridgeLibraryTest, AFaultFailsTheCallAndTheNextCallGetsANewBridge) {
    struct Case {
        const char* control;
        int32_t code;
        const char* reported;
    };
    const Case cases[] = {
        {"hang", BTLOCK73_BRIDGE_TIMEOUT, "秒内没有应答"},
        {"die", BTLOCK73_BRIDGE_BROKEN, "在调用中结束"},
        {"garble", BTLOCK73_BRIDGE_BROKEN, "应答无法读取"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        ASSERT_EQ(Start(), 0) << message_;
        const int startsBefore = Starts();
        Control(c.control);
        const auto began = Clock::now();
        EXPECT_EQ(WriteCard(), c.code);
        EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1500) + kBeyondTheTimeOut)
            << "the call is bounded by its 1.5 s";
        bool reported = false;
        for (const std::string& r : Reports()) {
            reported = reported || r.find(c.reported) != std::string::npos;
        }
        EXPECT_TRUE(reported) << "reports: " << ::testing::PrintToString(Reports());

        Control("write=0");
        EXPECT_EQ(WriteCard(), 0);
        EXPECT_EQ(Starts(), startsBefore + 1) << "a new bridge for the next call";
    }
}

// CallTimeout bounds the whole call: a start of the bridge that the call
// needs, the request, and a second start after a bridge that would not take
// the request share one time limit. Each case would take about twice the
// limit if each step had a limit of its own.
TEST_F(BridgeLibraryTest, OneTimeLimitHoldsForTheStartTheCallAndASecondStart) {
    constexpr int kLimitMs = 6000;
    // Scheduling on a loaded machine, ending the bridge; far below the
    // second limit a step of its own would add.
    constexpr auto kMargin = std::chrono::milliseconds(2500);
    struct Case {
        const char* control;
        int32_t code;
    };
    const Case cases[] = {
        // Ready after most of the limit, then the call hangs.
        {"ready-after=4500 hang", BTLOCK73_BRIDGE_TIMEOUT},
        // Ready late but takes no request; the start after it hangs.
        {"ready-after=4000 close-input later-starts-silent", BTLOCK73_BRIDGE_NOT_STARTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control);
        // No bridge runs: the call starts one.
        Control("start=exit");
        ASSERT_EQ(Start(DOORLOCK_FAKE_BRIDGE, kLimitMs), BTLOCK73_BRIDGE_NOT_STARTED);
        const int startsBefore = Starts();
        Control(c.control);
        int32_t cardno = 0, arg8 = 0;
        uint32_t arg7 = 0;
        char room[7], arg10[5], pubdoor[9], start[11], end[11];
        const auto began = Clock::now();
        EXPECT_EQ(
            Lib().Read(3, 2, 44, "", 7, &cardno, &arg7, &arg8, room, arg10, pubdoor, start, end),
            c.code);
        const auto took = Clock::now() - began;
        EXPECT_LT(took, std::chrono::milliseconds(kLimitMs) + kMargin)
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_GT(Starts(), startsBefore) << "the call started a bridge";
        Lib().Stop();
    }
}

// Read_Guest_Card's result is 16 bits: an answer outside them is out of
// step, never a read (65536 cut to 16 bits would be 0, a success).
TEST_F(BridgeLibraryTest, AReadResultOutsideSixteenBitsIsRefusedAsOutOfStep) {
    struct Case {
        int32_t answered;
        int16_t returned;
    };
    const Case cases[] = {
        {65536, BTLOCK73_BRIDGE_BROKEN},
        {-65536, BTLOCK73_BRIDGE_BROKEN},
        {32768, BTLOCK73_BRIDGE_BROKEN},
        {-32769, BTLOCK73_BRIDGE_BROKEN},
        {32767, 32767},
        {-32768, -32768},
    };
    ASSERT_EQ(Start(), 0) << message_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answered);
        const int startsBefore = Starts();
        Control("read=" + std::to_string(c.answered));
        int32_t cardno = 77, arg8 = 0;
        uint32_t arg7 = 0;
        char room[7], arg10[5], pubdoor[9], start[11], end[11];
        EXPECT_EQ(
            Lib().Read(3, 2, 44, "", 7, &cardno, &arg7, &arg8, room, arg10, pubdoor, start, end),
            c.returned);
        EXPECT_EQ(cardno, 77) << "no card is handed back";
        Control("write=0");
        EXPECT_EQ(WriteCard(), 0);
        const bool refused = c.returned == BTLOCK73_BRIDGE_BROKEN;
        EXPECT_EQ(Starts(), startsBefore + (refused ? 1 : 0))
            << "an out-of-step bridge is ended and the next call gets a new one";
    }
    bool reported = false;
    for (const std::string& r : Reports()) {
        reported = reported || r.find("读卡结果 65536 超出 16 位") != std::string::npos;
    }
    EXPECT_TRUE(reported) << "reports: " << ::testing::PrintToString(Reports());
}

TEST_F(BridgeLibraryTest, ABridgeKilledBetweenCallsIsStartedAgainForTheNextCall) {
    ASSERT_EQ(Start(), 0) << message_;
    Control("write=0");
    ASSERT_EQ(WriteCard(), 0);
    const pid_t first = LastPid();
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    // Dead before the call: waited for without reaping it, so that the
    // library finds it as it would.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(info.si_code, CLD_KILLED);

    EXPECT_EQ(WriteCard(), 0) << "the call does not fail for a bridge that died before it";
    EXPECT_EQ(Starts(), 2);
    EXPECT_NE(LastPid(), first);
}

TEST_F(BridgeLibraryTest, AFailedSerialNumberFailsTheWriteThatFollowsIt) {
    ASSERT_EQ(Start(), 0) << message_;
    Control("hang");
    EXPECT_EQ(Lib().SerialNo(), 0);
    // The bridge would answer now, but the write must not go out with a
    // number the encoder did not give.
    Control("write=0");
    EXPECT_EQ(WriteCard(0), BTLOCK73_BRIDGE_TIMEOUT);
    EXPECT_TRUE(LinesStarting(Log(), "W|").empty());
    // The one after is carried again.
    EXPECT_EQ(Lib().SerialNo(), 123456789);
    EXPECT_EQ(WriteCard(), 0);
}

TEST_F(BridgeLibraryTest, AStartThatFailsIsNamedAndEveryCallFailsUntilABridgeStarts) {
    struct Case {
        const char* control;
        std::string wine;
        const char* said;
    };
    const Case cases[] = {
        {"start=error", DOORLOCK_FAKE_BRIDGE,
         "GetProcAddress Read_Guest_Card 失败，Windows 错误码 127"},
        {"start=silent", DOORLOCK_FAKE_BRIDGE, "秒内没有应答"},
        {"start=exit", DOORLOCK_FAKE_BRIDGE, "退出码 5"},
        {"", "/nonexistent/wine", "不能运行 wine 命令“/nonexistent/wine”"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.control + std::string(" ") + c.wine);
        Control(c.control);
        const auto began = Clock::now();
        EXPECT_EQ(Start(c.wine, 1000), BTLOCK73_BRIDGE_NOT_STARTED);
        EXPECT_NE(message_.find(c.said), std::string::npos) << message_;
        EXPECT_EQ(WriteCard(), BTLOCK73_BRIDGE_NOT_STARTED);
        // The start, and the call's own try to start a bridge: 1 s each.
        EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(2000) + kBeyondTheTimeOut)
            << "no hang";
    }
}

// A kernel without 32-bit support refuses wine's 32-bit half: the wine
// script ends with exit code 126 ("Exec format error"). The start, and each
// call's try to start the bridge again, say that this machine runs no
// 32-bit programs (only where that is so), not an exit code alone.
TEST_F(BridgeLibraryTest, AWineThatCannotRunIsNamedAsAMachineWithout32BitPrograms) {
    const std::string wine = temp_.file("wine");
    WriteFileBytes(wine, "#!/bin/sh\n"
                         "echo \"$0: 40: exec: /usr/lib/wine/wine: Exec format error\" >&2\n"
                         "exit 126\n");
    ASSERT_EQ(chmod(wine.c_str(), 0755), 0);
    const bool no32Bit = Machine32Bit() == TMachine32Bit::kNo;
    const std::string note = "本机不能运行 32 位程序";

    EXPECT_EQ(Start(wine, 1000), BTLOCK73_BRIDGE_NOT_STARTED);
    EXPECT_NE(message_.find("没有应答就结束了（退出码 126）"), std::string::npos) << message_;
    EXPECT_EQ(message_.find(note) != std::string::npos, no32Bit) << message_;
    if (no32Bit) {
        EXPECT_NE(message_.find("需要一台能运行 32 位程序的机器，或前台的一台 Windows 电脑"),
                  std::string::npos)
            << message_;
    }
    EXPECT_EQ(WriteCard(), BTLOCK73_BRIDGE_NOT_STARTED);
    const std::vector<std::string> said = Reports();
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said.back().find(note) != std::string::npos, no32Bit) << said.back();
}

TEST_F(BridgeLibraryTest, ACallAfterAFailedStartStartsTheBridge) {
    Control("start=exit");
    ASSERT_EQ(Start(), BTLOCK73_BRIDGE_NOT_STARTED);
    Control("write=0");
    EXPECT_EQ(WriteCard(), 0);
}

TEST_F(BridgeLibraryTest, CallsFromManyThreadsNeverOverlap) {
    ASSERT_EQ(Start(), 0) << message_;
    Control("write=0");
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                if (WriteCard() != 0 || Lib().SerialNo() != 123456789) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(LinesStarting(Log(), "W|").size(), 200u);
    EXPECT_EQ(Starts(), 1);
}

} // namespace
