// The installation: `cmake --install` into a temporary prefix lays out the
// program's folder with the client and the encoder simulator, the service
// unit and the desktop entry naming that folder; and a copy of the installed
// folder runs headless and answers.

#include "CommandRunner.h"
#include "ProgramRunner.h"
#include "driver/WinePrefixUnit.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// One installation for the whole suite: it takes a few seconds.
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
          std::string("KillSignal=SIGTERM"), std::string("Restart=on-failure")}) {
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

} // namespace
