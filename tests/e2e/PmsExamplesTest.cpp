// The example clients of docs/pms-protocol.md (examples/pms/), run against the
// real program with the encoder simulator, as a PMS developer runs them: a
// card issued, read back and erased, and a failing encoder reported. A client
// whose toolchain is not installed (scripts/setup installs python3, mono-mcs
// and mono-runtime) is skipped, never passed.

#include "CommandRunner.h"
#include "ServiceFixture.h"

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// A program of Debian's /usr/bin, else the first on the PATH; "" when none.
std::string FindProgram(const std::string& name) {
    if (access(("/usr/bin/" + name).c_str(), X_OK) == 0) {
        return "/usr/bin/" + name;
    }
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) {
            return dir + "/" + name;
        }
    }
    return "";
}

const std::string kExamples = std::string(DOORLOCK_SOURCE_DIR) + "/examples/pms/";

struct Client {
    const char* name;
    // The command that runs the client against `port`, after building it in
    // `workDir` where it needs building; empty with `why` set when its
    // toolchain is missing, or with `failure` set when it does not build.
    std::vector<std::string> (*command)(const std::string& workDir, std::uint16_t port,
                                        std::string& why, std::string& failure);
};

std::vector<std::string> PythonCommand(const std::string&, std::uint16_t port, std::string& why,
                                       std::string&) {
    const std::string python = FindProgram("python3");
    if (python.empty()) {
        why = "python3 is not installed";
        return {};
    }
    return {python, kExamples + "pms_client.py", "--port", std::to_string(port), "--timeout", "30"};
}

std::vector<std::string> CSharpCommand(const std::string& workDir, std::uint16_t port,
                                       std::string& why, std::string& failure) {
    const std::string mcs = FindProgram("mcs"), mono = FindProgram("mono");
    if (mcs.empty() || mono.empty()) {
        why = "mono-mcs and mono-runtime are not installed";
        return {};
    }
    const std::string exe = workDir + "PmsClient.exe";
    const CommandResult built =
        RunCommand({mcs, "-out:" + exe, "-r:System.Xml.dll", kExamples + "PmsClient.cs"}, 180s);
    if (built.exitCode != 0) {
        failure = "mcs: " + built.out + built.err;
        return {};
    }
    return {mono, exe, "--port", std::to_string(port), "--timeout", "30"};
}

const Client kClients[] = {{"Python", &PythonCommand}, {"CSharp", &CSharpCommand}};

// The client's name in the test's name and its messages.
void PrintTo(const Client& client, std::ostream* out) {
    *out << client.name;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class PmsExamplesTest : public ServiceFixture, public ::testing::WithParamInterface<Client> {
protected:
    // Starts the program and runs the client against it.
    CommandResult RunClient() {
        StartProgram();
        std::string why, failure;
        const std::vector<std::string> command =
            GetParam().command(folder_.outside(""), port_, why, failure);
        if (!failure.empty()) {
            ADD_FAILURE() << failure;
            return {};
        }
        if (command.empty()) {
            skipped_ = why + " (scripts/setup installs it)";
            return {};
        }
        return RunCommand(command, 180s);
    }

    std::string skipped_;
};

TEST_P(PmsExamplesTest, IssuesReadsAndErasesACard) {
    const CommandResult run = RunClient();
    if (!skipped_.empty()) {
        GTEST_SKIP() << skipped_;
    }
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // The card the simulator wrote for the guest is the one both answers name.
    const std::vector<std::string> writes = folder_.Journal("Write_Guest_Card");
    ASSERT_EQ(writes.size(), 2u) << "the guest's card and the erase";
    const std::size_t at = writes[0].find("\tcardno=");
    const std::string cardNo = writes[0].substr(at + 8, writes[0].find('\t', at + 1) - at - 8);
    EXPECT_NE(writes[0].find("\troom=01\t"), std::string::npos) << writes[0];
    EXPECT_NE(writes[1].find("\troom=000000\t"), std::string::npos) << writes[1];
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{
                  "IssueCard: ResultCode=200 ResultMessage=\"发卡成功\" CardNo=" + cardNo,
                  "ReadCard: ResultCode=200 ResultMessage=\"读卡成功\" CardNo=" + cardNo,
                  "EraseCard: ResultCode=200 ResultMessage=\"注销卡成功 \" CardNo=0"}))
        << run.err;
    StopAndExpectCleanExit();
}

TEST_P(PmsExamplesTest, ReportsAFailingEncoder) {
    WriteFileBytes(folder_.file("Bt73Sim.ini"), "[Encoder]\nWriteResult=7\n");
    const CommandResult run = RunClient();
    if (!skipped_.empty()) {
        GTEST_SKIP() << skipped_;
    }
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
    // The number the card would have had; the encoder holds a blank card.
    const std::string issued = "IssueCard: ResultCode=500 ResultMessage=\"发卡失败\" CardNo=";
    EXPECT_EQ(lines[0].rfind(issued, 0), 0u) << lines[0];
    EXPECT_NE(lines[0], issued + "0");
    EXPECT_EQ(lines[1], "ReadCard: ResultCode=500 ResultMessage=\"读卡失败\" CardNo=0");
    EXPECT_EQ(lines[2], "EraseCard: ResultCode=500 ResultMessage=\"注销卡失败 \" CardNo=0");
    StopAndExpectCleanExit();
}

// The server closes every connection unanswered: the client says so.
TEST_P(PmsExamplesTest, SaysWhenNoAnswerCame) {
    StartProgram("AllowedClients=192.0.2.1\r\n");
    std::string why, failure;
    const std::vector<std::string> command =
        GetParam().command(folder_.outside(""), port_, why, failure);
    ASSERT_TRUE(failure.empty()) << failure;
    if (command.empty()) {
        GTEST_SKIP() << why << " (scripts/setup installs it)";
    }
    const CommandResult run = RunCommand(command, 180s);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
    for (const std::string& line : lines) {
        EXPECT_NE(line.find(": no answer ("), std::string::npos) << line;
    }
    StopAndExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Clients, PmsExamplesTest, ::testing::ValuesIn(kClients),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
