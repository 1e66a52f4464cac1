// The real program driving the encoder through the bridge: libbtlock73L-bridge.so
// starts the bridge program under wine, which loads the Windows build of our
// simulator; each test runs with the 32-bit pair the package ships (win32/,
// under the 32-bit wine) and with the 64-bit pair (win64/, under wine64). The
// same requests through the native simulator must give the same answers, log
// entries and encoder journal, card numbers aside; a hung or killed bridge, a
// missing DLL or function and a wine that cannot start must each fail the
// card in progress and nothing more. The server maps the COM port to the
// serial device of [Encoder] SerialDevice in the prefix (here a
// pseudo-terminal per test), and holds that device: one process per encoder.

#include "CommandRunner.h"
#include "ServiceFixture.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/Pty.h"
#include "support/Wine.h"

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>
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

// The Windows pair a test runs with: "win32" (the package's, under the
// 32-bit wine) or "win64" (under wine64).
std::string ArchName(const ::testing::TestParamInfo<std::string>& info) {
    return info.param;
}

// The wine loader for the pair; "" when it is not installed.
std::string LoaderFor(const std::string& arch) {
    return arch == "win32" ? wine::Loader32() : wine::Loader();
}

// The program's folder with the bridge library and the bridge and simulator
// DLL of both pairs, in win32/ and win64/.
class BridgeDesk : public ServiceFixture {
protected:
    void SetUpFor(const std::string& arch) {
        arch_ = arch;
        if (wine::Loader().empty()) {
            GTEST_SKIP() << wine::MissingText();
        }
        if (LoaderFor(arch).empty()) {
            GTEST_SKIP() << wine::Missing32Text();
        }
        std::string why;
        if (wine::SharedPrefix(&why).empty()) {
            GTEST_SKIP() << "no wine prefix: " << why;
        }
        ASSERT_TRUE(pty_.Open());
        // What wine needs besides the prefix (no display, no Mono dialog);
        // the prefix itself the program takes from its settings.
        wine::ApplyToThisProcess();
        std::filesystem::copy_file(DOORLOCK_PROGRAM_DIR "/libbtlock73L-bridge.so",
                                   folder_.file("libbtlock73L-bridge.so"));
        for (const char* pair : {"win32", "win64"}) {
            std::filesystem::copy(std::string(DOORLOCK_PROGRAM_DIR "/") + pair, folder_.file(pair),
                                  std::filesystem::copy_options::recursive);
        }
    }

    // [Encoder] for the pair, in the tests' prefix, with the encoder on the
    // test's pseudo-terminal as COM`port`.
    std::string BridgeOptions(const std::string& more = "", int port = 1) const {
        return BridgeOptionsFor(arch_, pty_.Device(), port, more);
    }
    static std::string BridgeOptionsFor(const std::string& arch, const std::string& device,
                                        int port, const std::string& more = "") {
        return "[Encoder]\r\nLibrary=bridge\r\nBridge=" + arch +
               "/btlock73-bridge.exe\r\nWine=" + LoaderFor(arch) +
               "\r\nWinePrefix=" + wine::SharedPrefix() + "\r\nSerialDevice=" + device + "\r\n" +
               more + "[DoorlockOption]\r\nPortName=COM" + std::to_string(port) +
               "\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n";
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

    std::string arch_;
    PtyPair pty_;
};

// Each test once with each pair.
class BridgeEncoderTest : public BridgeDesk, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { SetUpFor(GetParam()); }
};

// With the 64-bit pair, which every host with wine64 runs.
class BridgeSerialPortTest : public BridgeDesk {
protected:
    void SetUp() override { SetUpFor("win64"); }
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

TEST_P(BridgeEncoderTest, TheSameRequestsGiveTheSameAnswersLogAndJournalAsTheNativeSimulator) {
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
    const StepsRun bridged = RunSteps(folder_, BridgeOptions(), steps, folder_.file(arch_ + "/"));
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

TEST_P(BridgeEncoderTest, AHungOrKilledBridgeFailsOnlyTheCardInProgress) {
    // The time limit covers a start of the bridge too, which takes seconds
    // on a busy machine; the hang is far longer.
    StartProgram(BridgeOptions("CallTimeout=20\r\n"));
    ASSERT_TRUE(program_->WaitForStandardError("编码器桥接程序已就绪"))
        << program_->StandardError();
    const std::string sim = folder_.file(arch_ + "/");

    // Hung inside the call: the card fails with 9002 after the time limit
    // and is not recorded as written.
    Script(sim, "DelayMs=90000\r\n");
    const auto began = std::chrono::steady_clock::now();
    const std::optional<std::string> hungBytes = Send(IssueCardWire("R1", "0301"), 80s);
    const std::optional<TResponse> hung = hungBytes ? ParseResponse(*hungBytes) : std::nullopt;
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->ResultCode, "500");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    EXPECT_NE(Log().find("发卡失败9002"), std::string::npos) << Log();
    EXPECT_EQ(RoomCount("01020301"), "0");

    Script(sim, "");
    const std::optional<std::string> nextBytes = Send(IssueCardWire("R2", "0302"), 60s);
    std::optional<TResponse> next = nextBytes ? ParseResponse(*nextBytes) : std::nullopt;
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
    const std::optional<std::string> afterKill = Send(IssueCardWire("R3", "0303"), 60s);
    next = afterKill ? ParseResponse(*afterKill) : std::nullopt;
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ResultCode, "200") << Log();
    EXPECT_NE(Log().find("编码器桥接程序已重新启动"), std::string::npos) << Log();
    StopAndExpectCleanExit();
    EXPECT_TRUE(BridgeProcesses(folder_.dir()).empty()) << "the bridge ends with the server";
}

TEST_P(BridgeEncoderTest, ABridgeThatCannotStartIsNamedAndEveryCardFailsWithoutAHang) {
    struct Case {
        std::string options;
        std::string said;
    };
    // A DLL without Read_Guest_Card: the test DLL for the 64-bit bridge;
    // for the 32-bit one, the 64-bit simulator, which it cannot load.
    const std::string incomplete = DOORLOCK_BINARY_DIR "/tests/win64-dlls/incomplete/btlock73L.dll";
    const Case cases[] = {
        {"Dll=missing/btlock73L.dll\r\n", "LoadLibrary"},
        arch_ == "win64" ? Case{"Dll=" + incomplete + "\r\n",
                                "GetProcAddress Read_Guest_Card 失败，Windows 错误码 127"}
                         : Case{"Dll=win64/btlock73L.dll\r\n", "LoadLibrary"},
        {"Wine=/nonexistent/wine\r\n", "不能运行 wine 命令“/nonexistent/wine”"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Later keys of the same name are not read: the case's key comes first.
        StartProgram("[Encoder]\r\n" + c.options + BridgeOptions().substr(11));
        // The bridge does not start, or (no wine) the port is not mapped.
        ASSERT_TRUE(program_->WaitForStandardError("卡操作失败（错误码 9001）"))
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

INSTANTIATE_TEST_SUITE_P(BothPairs, BridgeEncoderTest, ::testing::Values("win32", "win64"),
                         ArchName);

const std::string kComWriter = DOORLOCK_BINARY_DIR "/tests/win64-dlls/tools/com-writer.exe";

TEST_F(BridgeSerialPortTest, TheServerMapsTheComPortToTheSerialDeviceInThePrefixsRegistry) {
    // COM3 of the shared prefix leads elsewhere first (an earlier run may
    // have left it on a pseudo-terminal of the same name).
    const CommandResult reset =
        RunCommand({wine::Loader(), "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", "COM3", "/t",
                    "REG_SZ", "/d", "/dev/null", "/f"},
                   120s);
    ASSERT_EQ(reset.exitCode, 0) << reset.out << reset.err;
    const std::string link = wine::SharedPrefix() + "/dosdevices/com3";
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/dev/null", link);

    StartProgram(BridgeOptions("", 3));
    ASSERT_TRUE(program_->WaitForStandardError("编码器桥接程序已就绪"))
        << program_->StandardError();
    EXPECT_NE(program_->StandardError().find("串口映射: COM3 -> " + pty_.Device()),
              std::string::npos)
        << program_->StandardError();

    // The registry holds it, so wine keeps it when it makes its links anew.
    const CommandResult query = RunCommand(
        {wine::Loader(), "reg", "query", "HKLM\\Software\\Wine\\Ports", "/v", "COM3"}, 120s);
    EXPECT_NE(query.out.find(pty_.Device()), std::string::npos) << query.out << query.err;

    // A Windows program in the prefix that opens COM3 writes to the device.
    const CommandResult written =
        RunCommand({wine::Loader(), kComWriter, "COM3", "doorlock-probe-7"}, 120s);
    EXPECT_EQ(written.exitCode, 0) << written.out << written.err;
    EXPECT_NE(written.out.find("wrote 16"), std::string::npos) << written.out;
    const std::string arrived = pty_.ReadUntil("doorlock-probe-7", 20s);
    EXPECT_NE(arrived.find("doorlock-probe-7"), std::string::npos) << arrived;

    // The check shows the mapping in force and who drives the device.
    const CommandResult check = RunCommand({folder_.file(kProgramName), "--check"}, 120s);
    EXPECT_NE(check.err.find("串口映射: COM3 -> " + pty_.Device()), std::string::npos) << check.err;
    EXPECT_NE(check.err.find("串口 " + pty_.Device() + " 正由进程 " +
                             std::to_string(program_->Pid()) + "使用"),
              std::string::npos)
        << check.err;
    EXPECT_EQ(check.err.find("warning: [Encoder] SerialDevice"), std::string::npos) << check.err;
    StopAndExpectCleanExit();

    // Another device named: the check names the mismatch and counts it.
    PtyPair other;
    ASSERT_TRUE(other.Open());
    folder_.WriteOptions(port_, BridgeOptionsFor("win64", other.Device(), 3));
    const CommandResult mismatch = RunCommand({folder_.file(kProgramName), "--check"}, 120s);
    EXPECT_EQ(mismatch.exitCode, 1) << mismatch.err << mismatch.out;
    EXPECT_NE(mismatch.err.find("warning: [Encoder] SerialDevice=" + other.Device() +
                                "，但 COM3 映射到 " + pty_.Device()),
              std::string::npos)
        << mismatch.err;
}

// A desk of its own beside the test's: a data folder with Option.ini and
// Client.mdb, run by the program of the test's folder (one installation of
// the bridge and the DLL).
struct Desk {
    TempDir data;
    std::uint16_t port = FreeTcpPort();
    std::unique_ptr<RunningProgram> program;

    void Start(const ProgramFolder& installation, const std::string& options) {
        std::filesystem::copy_file(DOORLOCK_PROGRAM_DIR "/Client.mdb", data.file("Client.mdb"));
        WriteFileBytes(data.file("Option.ini"),
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n" + options);
        program = std::make_unique<RunningProgram>(
            installation, "stderr-" + std::to_string(port) + ".txt", true, 0,
            std::vector<std::string>{"--folder", data.dir()});
    }
    std::string Result(const std::string& request) const {
        const std::optional<std::string> bytes = Exchange("127.0.0.1", port, request, 30s);
        const std::optional<TResponse> answer = bytes ? ParseResponse(*bytes) : std::nullopt;
        return answer ? answer->ResultCode : "no answer";
    }
    std::string Log() const {
        for (const auto& entry : std::filesystem::directory_iterator(data.dir())) {
            if (entry.path().extension() == ".LOG") {
                return GbkToUtf8(ReadFileBytes(entry.path().string()));
            }
        }
        return "";
    }
};

TEST_F(BridgeSerialPortTest, TwoDesksDriveTwoEncodersThroughOneDllAndNoDeskTakesAnothersEncoder) {
    StartProgram(BridgeOptions("", 1));
    ASSERT_TRUE(program_->WaitForStandardError("编码器桥接程序已就绪"))
        << program_->StandardError();
    PtyPair secondEncoder;
    ASSERT_TRUE(secondEncoder.Open());
    Desk second;
    second.Start(folder_, BridgeOptionsFor("win64", secondEncoder.Device(), 2));
    ASSERT_TRUE(second.program->WaitUntilListening(second.port)) << second.program->StandardError();
    ASSERT_TRUE(second.program->WaitForStandardError("编码器桥接程序已就绪", 120s))
        << second.program->StandardError();
    EXPECT_EQ(SendAndParse(IssueCardWire("R1", "0501"))->ResultCode, "200");
    EXPECT_EQ(second.Result(IssueCardWire("R2", "0502")), "200") << second.Log();

    // A third desk naming the first one's device, or its COM port with
    // another device, is refused at start-up and touches no encoder.
    PtyPair thirdEncoder;
    ASSERT_TRUE(thirdEncoder.Open());
    const struct {
        std::string device;
        int port;
        std::string said;
    } cases[] = {
        {pty_.Device(), 4, "串口 " + pty_.Device() + " 正由进程 "},
        {thirdEncoder.Device(), 1,
         "COM1（wine 前缀 " + wine::SharedPrefix() + " 中映射到 " + pty_.Device() +
             "；给本台另一个 PortName） 正由进程 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.said);
        Desk third;
        third.Start(folder_, BridgeOptionsFor("win64", c.device, c.port));
        ASSERT_TRUE(third.program->WaitUntilListening(third.port, 120s))
            << third.program->StandardError();
        EXPECT_NE(
            third.program->StandardError().find(c.said + std::to_string(program_->Pid()) + "使用"),
            std::string::npos)
            << third.program->StandardError();
        const std::string journal = ReadFileBytes(folder_.file("win64/Bt73Sim.log"));
        EXPECT_EQ(third.Result(IssueCardWire("R3", "0503")), "500");
        EXPECT_EQ(ReadFileBytes(folder_.file("win64/Bt73Sim.log")), journal)
            << "nothing of the third desk reached an encoder";
        EXPECT_NE(third.Log().find("发卡失败9004"), std::string::npos) << third.Log();
        EXPECT_EQ(third.program->Stop(SIGTERM), 0);
    }
    // The mapping of the first desk's port was left alone.
    EXPECT_EQ(std::filesystem::read_symlink(wine::SharedPrefix() + "/dosdevices/com1").string(),
              pty_.Device());
    EXPECT_EQ(SendAndParse(IssueCardWire("R4", "0504"))->ResultCode, "200");
    EXPECT_EQ(second.program->Stop(SIGTERM), 0);
    StopAndExpectCleanExit();
}

// The prefix of the settings, whoever starts the program: a missing one is
// made by a run (with a line saying so), never by a check as root, and never
// in the caller's home folder.
TEST_F(BridgeSerialPortTest, AMissingPrefixIsMadeByTheServerAndNeverByACheckAsRoot) {
    TempDir places;
    const std::string prefix = places.file("new-prefix");
    const std::string home = places.file("home");
    std::filesystem::create_directory(home);
    const std::string options =
        "[Encoder]\r\nLibrary=bridge\r\nBridge=win64/btlock73-bridge.exe\r\n"
        "Wine=" +
        wine::Loader() + "\r\nWinePrefix=" + prefix + "\r\nSerialDevice=" + pty_.Device() +
        "\r\n[DoorlockOption]\r\nLockTypeName=RW-21\r\n";
    const std::uint16_t port = FreeTcpPort();
    folder_.WriteOptions(port, options);
    setenv("HOME", home.c_str(), 1);
    unsetenv("WINEPREFIX");

    if (geteuid() == 0) {
        const CommandResult check = RunCommand({folder_.file(kProgramName), "--check"}, 120s);
        EXPECT_EQ(check.exitCode, 0) << check.err << check.out;
        EXPECT_NE(check.err.find("wine 前缀 " + prefix + " 还没有建立：服务启动时建立"),
                  std::string::npos)
            << check.err;
        EXPECT_FALSE(std::filesystem::exists(prefix)) << "a check as root makes no prefix";
        EXPECT_TRUE(std::filesystem::is_empty(home)) << "nor anything in the caller's home";
    }

    RunningProgram program(folder_, "stderr-new-prefix.txt");
    ASSERT_TRUE(program.WaitUntilListening(port, 300s)) << program.StandardError();
    ASSERT_TRUE(program.WaitForStandardError("编码器桥接程序已就绪", 120s))
        << program.StandardError();
    const std::string said = program.StandardError();
    const std::size_t making = said.find("wine 前缀 " + prefix + " 还没有建立，现在建立");
    const std::size_t made = said.find("wine 前缀 " + prefix + " 已建立");
    EXPECT_NE(making, std::string::npos) << said;
    EXPECT_NE(made, std::string::npos) << said;
    EXPECT_LT(making, made) << said;
    EXPECT_TRUE(std::filesystem::exists(prefix + "/drive_c/windows"));
    EXPECT_EQ(std::filesystem::read_symlink(prefix + "/dosdevices/com1").string(), pty_.Device());
    EXPECT_TRUE(std::filesystem::is_empty(home)) << "no ~/.wine";
    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.StandardError();
    wine::ApplyToThisProcess();
}

// A check as root beside the service account's prefix starts no wine in it
// and counts no problem for it.
TEST(BridgePrefixCheckTest, ACheckAsRootLeavesAnotherAccountsPrefixAlone) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the prefix to another account";
    }
    ProgramFolder folder;
    std::filesystem::copy_file(DOORLOCK_PROGRAM_DIR "/libbtlock73L-bridge.so",
                               folder.file("libbtlock73L-bridge.so"));
    TempDir places;
    const std::string prefix = places.file("theirs");
    std::filesystem::create_directory(prefix);
    WriteFileBytes(prefix + "/system.reg", "WINE REGISTRY Version 2\n");
    ASSERT_EQ(chown(prefix.c_str(), 65534, 65534), 0);
    folder.WriteOptions(FreeTcpPort(), "[Encoder]\r\nLibrary=bridge\r\nWine=/nonexistent/wine\r\n"
                                       "WinePrefix=" +
                                           prefix +
                                           "\r\n[DoorlockOption]\r\nLockTypeName=RW-21\r\n");
    const CommandResult check = RunCommand({folder.file(kProgramName), "--check"}, 60s);
    EXPECT_EQ(check.exitCode, 0) << check.err << check.out;
    EXPECT_NE(check.err.find("wine 前缀 " + prefix + " 属于账户 "), std::string::npos) << check.err;
    EXPECT_EQ(check.err.find("/nonexistent/wine”"), std::string::npos)
        << "no wine was started: " << check.err;
}

} // namespace
