// One process per encoder, with the simulator: the first server in a data
// folder holds its encoder; a second one started there is told at start-up,
// and its cards fail with 9004 without reaching the simulator. Desks with
// folders of their own each drive their own.

#include "CommandRunner.h"
#include "ServiceFixture.h"
#include "platform/CodePage.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace e2e;

// A lock type the library knows, so that the check has nothing else to say.
const std::string kOptions = kUseStoreOptions + "LockTypeName=RW-21\r\n";
using namespace std::chrono_literals;

std::size_t JournalLines(const ProgramFolder& folder) {
    const std::string journal = ReadFileBytes(folder.file("Bt73Sim.log"));
    return static_cast<std::size_t>(std::count(journal.begin(), journal.end(), '\n'));
}

std::string ResultOf(std::uint16_t port, const std::string& request) {
    const std::optional<std::string> bytes = Exchange("127.0.0.1", port, request, 20s);
    const std::optional<TResponse> answer = bytes ? ParseResponse(*bytes) : std::nullopt;
    return answer ? answer->ResultCode : "no answer";
}

TEST(OneProcessPerEncoderTest, ASecondServerInTheFolderIsToldAndItsCardsFailWithoutReachingTheEncoder) {
    ProgramFolder folder;
    const std::uint16_t firstPort = FreeTcpPort();
    folder.WriteOptions(firstPort, kOptions);
    RunningProgram first(folder, "stderr-first.txt");
    ASSERT_TRUE(first.WaitUntilListening(firstPort)) << first.StandardError();
    ASSERT_EQ(ResultOf(firstPort, IssueCardWire("R1", "0201")), "200");

    // The second reads a port of its own from the same folder's Option.ini.
    const std::uint16_t secondPort = FreeTcpPort();
    folder.WriteOptions(secondPort, kOptions);
    RunningProgram second(folder, "stderr-second.txt");
    ASSERT_TRUE(second.WaitUntilListening(secondPort)) << second.StandardError();
    const std::string said = second.StandardError();
    EXPECT_NE(said.find("正由进程 " + std::to_string(first.Pid()) + "使用"), std::string::npos)
        << said;

    const std::size_t before = JournalLines(folder);
    EXPECT_EQ(ResultOf(secondPort, IssueCardWire("R2", "0202")), "500");
    EXPECT_EQ(ResultOf(secondPort, ReadCardWire()), "500");
    EXPECT_EQ(JournalLines(folder), before) << "nothing of the second reached the simulator";
    const std::string log = GbkToUtf8(folder.Log());
    EXPECT_NE(log.find("发卡失败9004"), std::string::npos) << log;
    EXPECT_NE(log.find("读卡失败9004"), std::string::npos) << log;

    // The check says so too, and finds no problem in it.
    const CommandResult check = RunCommand({folder.file(kProgramName), "--check"}, 60s);
    EXPECT_EQ(check.exitCode, 0) << check.err << check.out;
    EXPECT_NE(check.err.find("正由进程 " + std::to_string(first.Pid()) + "使用"), std::string::npos)
        << check.err;

    // The first drives the encoder on.
    EXPECT_EQ(ResultOf(firstPort, IssueCardWire("R3", "0203")), "200");
    EXPECT_GT(JournalLines(folder), before);
    EXPECT_EQ(second.Stop(SIGTERM), 0);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

TEST(OneProcessPerEncoderTest, AServerThatWasKilledLeavesTheEncoderFree) {
    ProgramFolder folder;
    const std::uint16_t port = FreeTcpPort();
    folder.WriteOptions(port, kOptions);
    {
        RunningProgram killed(folder, "stderr-killed.txt");
        ASSERT_TRUE(killed.WaitUntilListening(port)) << killed.StandardError();
        killed.Stop(SIGKILL);
    }
    RunningProgram next(folder, "stderr-next.txt");
    ASSERT_TRUE(next.WaitUntilListening(port)) << next.StandardError();
    EXPECT_EQ(next.StandardError().find("使用：一个编码器只由一个进程驱动"), std::string::npos)
        << next.StandardError();
    EXPECT_EQ(ResultOf(port, IssueCardWire("R1", "0301")), "200");
    EXPECT_EQ(next.Stop(SIGTERM), 0);
}

TEST(OneProcessPerEncoderTest, TwoDesksWithFoldersOfTheirOwnBothDriveTheirEncoders) {
    ProgramFolder one, two;
    const std::uint16_t onePort = FreeTcpPort();
    one.WriteOptions(onePort, kOptions);
    RunningProgram first(one, "stderr.txt");
    ASSERT_TRUE(first.WaitUntilListening(onePort)) << first.StandardError();
    const std::uint16_t twoPort = FreeTcpPort();
    two.WriteOptions(twoPort, kOptions);
    RunningProgram second(two, "stderr.txt");
    ASSERT_TRUE(second.WaitUntilListening(twoPort)) << second.StandardError();

    EXPECT_EQ(ResultOf(onePort, IssueCardWire("R1", "0401")), "200");
    EXPECT_EQ(ResultOf(twoPort, IssueCardWire("R2", "0402")), "200");
    EXPECT_EQ(ResultOf(twoPort, ReadCardWire()), "200");
    EXPECT_EQ(one.Journal("Write_Guest_Card").size(), 1u);
    EXPECT_EQ(two.Journal("Write_Guest_Card").size(), 1u);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
    EXPECT_EQ(second.Stop(SIGTERM), 0);
}

} // namespace
