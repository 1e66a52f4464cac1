// The real program driving the encoder through the bridge: libbtlock73L-bridge.so
// starts the 64-bit bridge program under wine64, which loads the Windows
// build of our simulator. The same requests through the native simulator
// must give the same answers, log entries and encoder journal, card numbers
// aside; a hung or killed bridge, a missing DLL or function and a wine that
// cannot start must each fail the card in progress and nothing more.

#include "ServiceFixture.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/Wine.h"

#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

const std::string kEraseCard = RequestToWire(BuildRequest("EraseCard"));

// Card numbers and the clock's moments differ between two runs; everything
// else must not.
std::string WithoutNumbers(const std::string& text) {
    static const std::regex longNumber("-?[0-9]{6,}");
    return std::regex_replace(text, longNumber, "#");
}

std::vector<std::string> JournalLines(const std::string& journal) {
    static const std::regex cardNo("\t(cardno|arg7)=-?[0-9]+");
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(journal));
    for (std::string line; std::getline(in, line);) {
        line = std::regex_replace(line, cardNo, "\t$1=#");
        if (line.rfind("SerialNo_FromNow\t", 0) == 0) {
            line = "SerialNo_FromNow\tresult=#";
        }
        lines.push_back(line);
    }
    return lines;
}

// The program's folder with the bridge library and the 64-bit bridge and
// simulator DLL in win64/.
class BridgeDesk : public ServiceFixture {
protected:
    void SetUp() override {
        if (wine::Loader().empty()) {
            GTEST_SKIP() << wine::MissingText();
        }
        std::string why;
        if (wine::SharedPrefix(&why).empty()) {
            GTEST_SKIP() << "no wine prefix: " << why;
        }
        // The program, and through it the bridge, runs with the tests' prefix.
        wine::ApplyToThisProcess();
        std::filesystem::copy_file(DOORLOCK_PROGRAM_DIR "/libbtlock73L-bridge.so",
                                   folder_.file("libbtlock73L-bridge.so"));
        std::filesystem::copy(DOORLOCK_PROGRAM_DIR "/win64", folder_.file("win64"),
                              std::filesystem::copy_options::recursive);
    }

    static std::string BridgeOptions(const std::string& more = "") {
        return "[Encoder]\r\nLibrary=bridge\r\nBridge=win64/btlock73-bridge.exe\r\nWine=" +
               wine::Loader() + "\r\n" + more + kUseStoreOptions;
    }

    // The simulator's controls, in the folder of whoever loaded it.
    static void Script(const std::string& folder, const std::string& keys) {
        WriteFileBytes(folder + "Bt73Sim.ini", "[Encoder]\r\n" + keys);
    }

    std::string Log() const { return GbkToUtf8(ReadFileBytes(LogFileName())); }

    std::string RoomCount(const std::string& roomKey) const {
        SqliteFile db(folder_.file("Client.mdb"));
        return db.Value("select count(*) from T_Room where RoomNo = '" + roomKey + "'");
    }
};

struct Step {
    std::string script; // Bt73Sim.ini's keys before the request
    std::string request;
};

// What a run of the steps leaves: each answer with its card number masked,
// the log and the encoder's journal.
struct StepsRun {
    std::vector<std::string> answers;
    std::vector<std::string> log;
    std::vector<std::string> journal;
};

// Starts a program in `folder` with `options`, sends the steps and stops it.
StepsRun RunSteps(const ProgramFolder& folder, const std::string& options,
                  const std::vector<Step>& steps, const std::string& simFolder) {
    StepsRun run;
    const std::uint16_t port = FreeTcpPort();
    folder.WriteOptions(port, options);
    RunningProgram program(folder, "stderr-steps.txt");
    if (!program.WaitUntilListening(port)) {
        ADD_FAILURE() << program.StandardError();
        return run;
    }
    for (const Step& step : steps) {
        WriteFileBytes(simFolder + "Bt73Sim.ini", "[Encoder]\r\n" + step.script);
        const std::optional<std::string> bytes = Exchange("127.0.0.1", port, step.request);
        const std::optional<TResponse> answer = bytes ? ParseResponse(*bytes) : std::nullopt;
        run.answers.push_back(answer ? answer->ResultCode + " " + GbkToUtf8(answer->ResultMessage) +
                                           " " + (answer->CardNo == 0 ? "0" : "#")
                                     : "no answer");
    }
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.StandardError();
    EXPECT_NE(program.StandardError().find(options.find("bridge") != std::string::npos
                                               ? "编码器桥接程序已就绪"
                                               : "编码器库: 模拟器"),
              std::string::npos)
        << program.StandardError();
    std::istringstream in(GbkToUtf8(folder.Log()));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        run.log.push_back(WithoutNumbers(line.size() > 20 ? line.substr(20) : line));
    }
    run.journal = JournalLines(simFolder + "Bt73Sim.log");
    return run;
}

using BridgeEncoderTest = BridgeDesk;

TEST_F(BridgeEncoderTest, TheSameRequestsGiveTheSameAnswersLogAndJournalAsTheNativeSimulator) {
    const std::vector<Step> steps = {
        {"", IssueCardWire("R1", "0208")},
        {"", IssueCardWire("R1", "0208", true)},
        {"", ReadCardWire()},
        {"", kEraseCard},
        {"WriteResult=7\r\n", IssueCardWire("R2", "0209")},
        {"ReadResult=-1\r\n", ReadCardWire()},
        {"CardPresent=0\r\n", kEraseCard},
        {"DelayMs=400\r\n", ReadCardWire()},
    };
    const StepsRun bridged = RunSteps(folder_, BridgeOptions(), steps, folder_.file("win64/"));
    ProgramFolder native;
    const StepsRun direct = RunSteps(native, kUseStoreOptions, steps, native.dir());

    EXPECT_EQ(bridged.answers,
              (std::vector<std::string>{"200 发卡成功 #", "200 发卡成功 #", "200 读卡成功 #",
                                        "200 注销卡成功  0", "500 发卡失败 #", "500 读卡失败 0",
                                        "500 注销卡失败  0", "200 读卡成功 #"}));
    EXPECT_EQ(bridged.answers, direct.answers);
    EXPECT_EQ(bridged.log, direct.log);
    EXPECT_EQ(bridged.journal, direct.journal);
    EXPECT_GE(bridged.journal.size(), 16u);
}

// The process ids of the bridges started from this folder.
std::vector<pid_t> BridgeProcesses(const std::string& folder) {
    const std::string name = std::filesystem::path(folder).parent_path().parent_path().filename();
    std::vector<pid_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string cmdline = ReadFileBytes(entry.path().string() + "/cmdline");
        if (cmdline.find("btlock73-bridge.exe") != std::string::npos &&
            cmdline.find(name) != std::string::npos) {
            pids.push_back(std::stoi(pid));
        }
    }
    return pids;
}

// Has the process ended (a zombie its parent has not yet waited for, or
// gone)?
bool Ended(pid_t pid) {
    const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

TEST_F(BridgeEncoderTest, AHungOrKilledBridgeFailsOnlyTheCardInProgress) {
    // The time limit holds for a restart of the bridge within a call as
    // well: room enough for wine to start on a busy machine.
    StartProgram(BridgeOptions("CallTimeout=10\r\n"));
    ASSERT_TRUE(program_->WaitForStandardError("编码器桥接程序已就绪"))
        << program_->StandardError();
    const std::string sim = folder_.file("win64/");

    // Hung inside the call: the card fails with 9002 after the time limit
    // and is not recorded as written.
    Script(sim, "DelayMs=20000\r\n");
    const auto began = std::chrono::steady_clock::now();
    const std::optional<TResponse> hung = SendAndParse(IssueCardWire("R1", "0301"));
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->ResultCode, "500");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 14s);
    EXPECT_NE(Log().find("发卡失败9002"), std::string::npos) << Log();
    EXPECT_EQ(RoomCount("01020301"), "0");

    Script(sim, "");
    std::optional<TResponse> next = SendAndParse(IssueCardWire("R2", "0302"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ResultCode, "200") << Log();
    EXPECT_EQ(RoomCount("01020302"), "1");

    // Killed between two cards: the next card starts a new bridge and is
    // written.
    const std::vector<pid_t> bridges = BridgeProcesses(folder_.dir());
    ASSERT_FALSE(bridges.empty());
    for (const pid_t pid : bridges) {
        kill(pid, SIGKILL);
    }
    for (const pid_t pid : bridges) {
        ASSERT_TRUE(WaitUntil([&] { return Ended(pid); }));
    }
    next = SendAndParse(IssueCardWire("R3", "0303"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ResultCode, "200") << Log();
    EXPECT_NE(Log().find("编码器桥接程序已重新启动"), std::string::npos) << Log();
    StopAndExpectCleanExit();
    EXPECT_TRUE(BridgeProcesses(folder_.dir()).empty()) << "the bridge ends with the server";
}

TEST_F(BridgeEncoderTest, ABridgeThatCannotStartIsNamedAndEveryCardFailsWithoutAHang) {
    struct Case {
        std::string options;
        std::string said;
    };
    const std::string incomplete = DOORLOCK_BINARY_DIR "/tests/win64-dlls/incomplete/btlock73L.dll";
    const Case cases[] = {
        {"Dll=missing/btlock73L.dll\r\n", "LoadLibrary"},
        {"Dll=" + incomplete + "\r\n", "GetProcAddress Read_Guest_Card 失败，Windows 错误码 127"},
        {"Wine=/nonexistent/wine\r\n", "不能运行 wine 命令“/nonexistent/wine”"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Later keys of the same name are not read: the case's key comes first.
        StartProgram("[Encoder]\r\n" + c.options + BridgeOptions().substr(11));
        ASSERT_TRUE(program_->WaitForStandardError("编码器桥接程序不能启动"))
            << program_->StandardError();
        EXPECT_NE(program_->StandardError().find(c.said), std::string::npos)
            << program_->StandardError();
        const auto began = std::chrono::steady_clock::now();
        const std::optional<TResponse> answer = SendAndParse(IssueCardWire("R1", "0401"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->ResultCode, "500");
        EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
        EXPECT_NE(Log().find("发卡失败9001"), std::string::npos) << Log();
        StopAndExpectCleanExit();
    }
}

} // namespace
