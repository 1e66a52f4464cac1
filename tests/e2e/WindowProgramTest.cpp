// The two programs over one core: doorlockd, the service, links no part of
// the windowing toolkit; the window program without a display runs exactly
// as doorlockd does, and so does it with an off-screen window: the same
// answers, standard-error lines, log entries and exit codes.

#include "CommandRunner.h"
#include "ProgramRunner.h"
#include "support/TcpClient.h"

#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <signal.h>
#include <string>
#include <vector>

namespace {

using namespace e2e;

const std::string kNul(1, '\0');

// What one run leaves, with what differs between two folders and ports
// replaced by "<folder>" and "<port>", and card numbers (the simulator
// starts them from the clock) by "<card>".
struct RunRecord {
    std::optional<int> exitCode;
    std::vector<std::string> answers;
    std::string standardError;
    std::vector<std::string> logEntries; // without their time stamps
};

std::string Normalised(std::string text, const std::string& folder, std::uint16_t port) {
    for (std::size_t at; (at = text.find(folder)) != std::string::npos;) {
        text.replace(at, folder.size(), "<folder>/");
    }
    text = std::regex_replace(text, std::regex("\\b" + std::to_string(port) + "\\b"), "<port>");
    return std::regex_replace(text, std::regex("[0-9]{6,}"), "<card>");
}

const std::vector<std::string> kRequests = {
    R"(<Request type="IssueCard"><A></A><B>R1</B><C>00</C><D>01</D><E>0101</E><F>张三</F>)"
    R"(<G>2008-05-20</G><H>14:30:00</H><I>2008-05-21</I><J>12:00:00</J><K>False</K></Request>)",
    R"(<Request type="ReadCard"/>)",
    R"(<Request type="Bogus"/>)",
    R"(<Request type="IssueCard"><A/></Request>)",
    R"(<Request type="EraseCard"></Request>)",
};

// Runs `program` in a folder of its own: settings with a malformed
// AllowedClients entry (a start-up line of its own), the requests one after
// the other, then `signal`. With `holdPort` the port is taken before the
// start, and the run is only its failure.
RunRecord RunOnce(const std::string& program, bool offscreen, int signal, bool holdPort) {
    ProgramFolder folder;
    const std::uint16_t port = FreeTcpPort();
    folder.WriteOptions(port, "AllowedClients=127.0.0.1, ::1, 10.0.0.0/33\r\n"
                              "[DoorlockOption]\r\nPortName=COM2\r\nLockTypeName=RW-21\r\n");
    std::optional<PortHolder> holder;
    if (holdPort) {
        holder.emplace(port);
        EXPECT_TRUE(holder->Holds());
    }
    RunRecord record;
    {
        RunningProgram running(folder, "stderr.txt", offscreen, 0, {}, {}, program);
        EXPECT_TRUE(running.Started());
        if (holdPort) {
            record.exitCode = running.Stop(0, std::chrono::seconds(30));
        } else {
            EXPECT_TRUE(running.WaitUntilListening(port)) << running.StandardError();
            for (const std::string& request : kRequests) {
                const std::optional<std::string> answer =
                    Exchange("127.0.0.1", port, request + kNul);
                record.answers.push_back(
                    Normalised(answer.value_or("(no answer)"), folder.dir(), port));
            }
            record.exitCode = running.Stop(signal);
        }
        record.standardError = Normalised(running.StandardError(), folder.dir(), port);
    }
    holder.reset();
    for (const std::string& entry : LogLineTexts(folder.Log())) {
        record.logEntries.push_back(Normalised(entry, folder.dir(), port));
    }
    return record;
}

TEST(WindowProgramTest, TheServiceProgramLinksNoPartOfTheWindowingToolkit) {
    const CommandResult ldd =
        RunCommand({"/usr/bin/ldd", std::string(DOORLOCK_PROGRAM_DIR) + "/doorlockd"});
    ASSERT_EQ(ldd.exitCode, 0) << ldd.err;
    EXPECT_NE(ldd.out.find("libbtlock73L.so"), std::string::npos) << ldd.out;
    for (const char* library : {"libQt", "libX", "libxcb", "libGL", "libEGL", "libwayland"}) {
        EXPECT_EQ(ldd.out.find(library), std::string::npos) << library << "\n" << ldd.out;
    }
}

struct SameRunCase {
    const char* name;
    bool offscreen; // QT_QPA_PLATFORM=offscreen: the window program runs its window off-screen
    int signal;
    bool holdPort;
};

class WindowProgramSameRunTest : public ::testing::TestWithParam<SameRunCase> {};

TEST_P(WindowProgramSameRunTest, AnswersLinesLogAndExitCodeAreTheServiceProgramsByteForByte) {
    if (!WindowProgramBuilt()) {
        GTEST_SKIP() << "the window program is not built here (no GUI build)";
    }
    const SameRunCase& c = GetParam();
    const RunRecord service = RunOnce(kProgramName, c.offscreen, c.signal, c.holdPort);
    const RunRecord window = RunOnce(kWindowProgramName, c.offscreen, c.signal, c.holdPort);

    EXPECT_EQ(service.exitCode, c.holdPort ? std::optional<int>(1) : std::optional<int>(0))
        << service.standardError;
    // The run did what it is for: cards answered, the failure named.
    if (c.holdPort) {
        EXPECT_NE(service.standardError.find("门锁接口无法在端口 <port> 上监听："),
                  std::string::npos)
            << service.standardError;
    } else {
        ASSERT_EQ(service.answers.size(), kRequests.size());
        EXPECT_NE(service.answers[0].find("<ResultCode>200</ResultCode>"), std::string::npos)
            << service.answers[0];
        EXPECT_NE(service.standardError.find("接口监听服务器已经停止。\n"), std::string::npos)
            << service.standardError;
    }
    EXPECT_NE(service.standardError.find("10.0.0.0/33"), std::string::npos)
        << service.standardError;

    EXPECT_EQ(window.exitCode, service.exitCode);
    EXPECT_EQ(window.answers, service.answers);
    EXPECT_EQ(window.standardError, service.standardError);
    EXPECT_EQ(window.logEntries, service.logEntries);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WindowProgramSameRunTest,
    ::testing::Values(SameRunCase{"NoDisplaySigterm", false, SIGTERM, false},
                      SameRunCase{"NoDisplaySighup", false, SIGHUP, false},
                      SameRunCase{"NoDisplayPortTaken", false, 0, true},
                      SameRunCase{"OffscreenWindowSigint", true, SIGINT, false},
                      SameRunCase{"OffscreenWindowPortTaken", true, 0, true}),
    [](const ::testing::TestParamInfo<SameRunCase>& info) { return std::string(info.param.name); });

} // namespace
