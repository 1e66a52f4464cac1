// The installation: `cmake --install` into a temporary prefix lays out the
// program's folder with the client and the encoder simulator, the service
// unit and the desktop entry naming that folder; and a copy of the installed
// folder runs headless and answers.

#include "CommandRunner.h"
#include "ProgramRunner.h"
#include "driver/WinePrefixUnit.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <regex>
#include <signal.h>
#include <vector>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// One installation for the whole suite: it takes a few seconds, and
// `cmake --install` rewrites the build's install_manifest.txt. The cases run
// in one process, as one ctest entry (tests/CMakeLists.txt: a program with
// SetUpTestSuite), so it runs once, never twice at once.
class InstallTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        temp_ = std::make_unique<TempDir>();
        prefix_ = temp_->file("prefix");
        const CommandResult installed = RunCommand(
            {DOORLOCK_CMAKE_COMMAND, "--install", DOORLOCK_BINARY_DIR, "--prefix", prefix_},
            std::chrono::minutes(3), {"DESTDIR"});
        installLog_ = installed.out + installed.err;
        installed_ = installed.exitCode == 0;
    }

    static void TearDownTestSuite() { temp_.reset(); }

    void SetUp() override { ASSERT_TRUE(installed_) << installLog_; }

    static std::string Installed(const std::string& path) { return prefix_ + "/" + path; }

    static inline std::unique_ptr<TempDir> temp_;
    static inline std::string prefix_;
    static inline std::string installLog_;
    static inline bool installed_ = false;
};

TEST_F(InstallTest, LaysOutTheProgramsFolderWithClientAndSimulator) {
    for (const char* name : {"doorlockd", "Dediru73DArudiver", "libbtlock73L.so", "doorlock-client",
                             "Client.mdb", "Defaults.ini"}) {
        EXPECT_TRUE(fs::is_regular_file(Installed(std::string("bin/") + name))) << name;
    }
    EXPECT_TRUE(fs::is_regular_file(
        Installed("share/icons/hicolor/scalable/apps/quorvelzunari-doorlock.svg")));
    // The records are for the service's owner only (and so is the journal
    // SQLite makes beside them, which takes the database's permissions).
    EXPECT_EQ(fs::status(Installed("bin/Client.mdb")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InstallTest, TheServiceAndTheMenuEntryNameTheInstalledFolder) {
    const std::string dir = Installed("bin");
    const std::string unit = ReadFileBytes(Installed("lib/systemd/system/doorlock.service"));
    for (const std::string& line :
         {"WorkingDirectory=" + dir, "ExecStart=\"" + dir + "/doorlockd\"",
          // The one folder the hardened service may write, besides the
          // bridge's wine prefix and the serial devices' lock files.
          "ReadWritePaths=" + dir, "ReadWritePaths=-" + DefaultWinePrefix() + " -/run/lock",
          std::string("KillSignal=SIGTERM"), std::string("Restart=on-failure"),
          // The console's restart: the unit starts the program again after
          // exit status 75, and says so to it.
          std::string("RestartForceExitStatus=75"),
          std::string("Environment=DOORLOCK_RESTART_EXIT_STATUS=75")}) {
        EXPECT_NE(unit.find("\n" + line + "\n"), std::string::npos) << line << "\n" << unit;
    }
    // The service program needs no display and no windowing toolkit.
    EXPECT_EQ(unit.find("QT_QPA_PLATFORM"), std::string::npos) << unit;

    const std::string entry =
        ReadFileBytes(Installed("share/applications/quorvelzunari-doorlock.desktop"));
    EXPECT_NE(entry.find("\nExec=\"" + dir + "/Dediru73DArudiver\"\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nPath=" + dir + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" +
                         Installed("share/icons/hicolor/scalable/apps/quorvelzunari-doorlock.svg") +
                         "\n"),
              std::string::npos)
        << entry;
}

TEST_F(InstallTest, ACopyOfTheInstalledFolderRunsHeadlessAndStopsOnSigterm) {
    // A program folder made of the installed files alone.
    ProgramFolder folder(false);
    for (const auto& entry : fs::directory_iterator(folder.dir())) {
        fs::remove(entry.path());
    }
    fs::copy(Installed("bin"), folder.dir(), fs::copy_options::recursive);

    const std::uint16_t port = FreeTcpPort();
    folder.WriteOptions(port);
    WriteFileBytes(folder.file("Bt73Card.ini"), "[Card]\nCardNo=4242\n");
    RunningProgram program(folder, "stderr.txt");
    ASSERT_TRUE(program.Started());
    ASSERT_TRUE(program.WaitUntilListening(port)) << program.StandardError();

    const CommandResult read =
        RunClient({"read", "--port", std::to_string(port)}, folder.file("doorlock-client"));
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "ResultCode: 200\nResultMessage: 读卡成功\nCardNo: 4242\n");

    EXPECT_EQ(program.Stop(SIGTERM), 0) << program.StandardError();
    EXPECT_NE(folder.Log().find("4242"), std::string::npos);
}

// Every program the installation puts into bin/ answers --version with its
// name and the version, and --help; and every wrong command line ends it
// with exit code 64, nothing on standard output, its reason on standard
// error. The programs are found in the installed folder, so a new tool
// cannot be left out.
TEST_F(InstallTest, EveryInstalledToolAnswersVersionAndEndsAUsageErrorWith64) {
    // Wrong command lines of each tool beyond an unknown option (doorlockd
    // and the window program run the server without arguments).
    const std::map<std::string, std::vector<std::vector<std::string>>> wrong = {
        {"doorlock-client", {{}, {"read", "extra"}}},
        {"doorlock-records", {{}, {"room"}}},
        {"doorlock-copy-records", {{}, {"Client.mdb"}, {"a", "b", "c"}}},
        {"doorlock-desk", {{}, {"list", "extra"}, {"add", "../x"}}},
        {"doorlockd", {{"--folder"}}},
    };
    // Without a display the window program answers as doorlockd does.
    const std::vector<std::string> noDisplay = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM",
                                                "DOORLOCK_FOLDER"};
    const CommandResult server =
        RunCommand({Installed("bin/doorlockd"), "--version"}, std::chrono::seconds(30), noDisplay);
    ASSERT_EQ(server.exitCode, 0) << server.err;
    std::smatch found;
    ASSERT_TRUE(
        std::regex_match(server.out, found, std::regex("doorlockd ([0-9]+\\.[0-9]+\\.[0-9]+)\n")))
        << server.out;
    const std::string version = found[1];

    std::vector<std::string> tools;
    for (const auto& entry : fs::directory_iterator(Installed("bin"))) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && !name.ends_with(".so") &&
            (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
            tools.push_back(name);
        }
    }
    std::sort(tools.begin(), tools.end());
    // The server, the client and the two record tools at least (the desk
    // script and the window program come with the packaging's build).
    for (const char* tool :
         {"doorlockd", "doorlock-client", "doorlock-records", "doorlock-copy-records"}) {
        EXPECT_NE(std::find(tools.begin(), tools.end(), tool), tools.end()) << tool;
    }
    for (const std::string& tool : tools) {
        const std::string path = Installed("bin/" + tool);
        const CommandResult shown =
            RunCommand({path, "--version"}, std::chrono::seconds(30), noDisplay);
        EXPECT_EQ(shown.exitCode, 0) << tool << "\n" << shown.err;
        EXPECT_EQ(shown.out, tool + " " + version + "\n") << tool;
        EXPECT_EQ(shown.err, "") << tool;

        const CommandResult help =
            RunCommand({path, "--help"}, std::chrono::seconds(30), noDisplay);
        EXPECT_EQ(help.exitCode, 0) << tool << "\n" << help.err;
        EXPECT_NE(help.out.find("--version"), std::string::npos) << tool << "\n" << help.out;

        std::vector<std::vector<std::string>> cases = {{"--no-such-option"}};
        if (const auto more = wrong.find(tool); more != wrong.end()) {
            cases.insert(cases.end(), more->second.begin(), more->second.end());
        }
        for (const std::vector<std::string>& arguments : cases) {
            std::vector<std::string> command = {path};
            command.insert(command.end(), arguments.begin(), arguments.end());
            const std::string what = tool + " " + testing::PrintToString(arguments);
            const CommandResult run = RunCommand(command, std::chrono::seconds(30), noDisplay);
            EXPECT_EQ(run.exitCode, 64) << what << "\n" << run.out << run.err;
            EXPECT_EQ(run.out, "") << what;
            EXPECT_TRUE(run.err.starts_with(tool + ": ")) << what << "\n" << run.err;
        }
    }
}

} // namespace
