// The program's command line: --help and --version print and end without
// touching a file; an unknown argument is a usage error; --check names each
// problem of the settings, starts no listener and writes no log.

#include "CommandRunner.h"
#include "ProgramRunner.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every entry under a folder with its size and modification time: a file
// made, removed or written shows as a difference.
std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const auto status = entry.symlink_status();
        std::string stamp = std::to_string(static_cast<int>(status.type()));
        if (fs::is_regular_file(status)) {
            stamp += " " + std::to_string(entry.file_size()) + " " +
                     std::to_string(entry.last_write_time().time_since_epoch().count());
        }
        contents[fs::relative(entry.path(), dir).string()] = stamp;
    }
    return contents;
}

// The program of `folder` with these arguments, to its end, with no display
// and no DOORLOCK_FOLDER. A server that started instead would be killed at
// the limit (exit code nullopt).
CommandResult RunProgram(const ProgramFolder& folder, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit = 20s,
                         const std::string& programName = kProgramName) {
    std::vector<std::string> command = {folder.file(programName)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return RunCommand(command, limit,
                      {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DOORLOCK_FOLDER"});
}

// Both programs take the same command line, each under its own name.
std::vector<std::string> Programs() {
    std::vector<std::string> programs = {kProgramName};
    if (WindowProgramBuilt()) {
        programs.push_back(kWindowProgramName);
    }
    return programs;
}

TEST(ProgramArgumentsTest, HelpAndVersionPrintAndTouchNoFile) {
    struct Case {
        std::vector<std::string> arguments;
        bool version; // --version's line, else --help's text
    };
    const std::vector<Case> cases = {
        {{"--help"}, false},
        {{"-h"}, false},
        {{"--version"}, true},
        // Help wins over the rest: not even the folder named is looked at.
        {{"--check", "--folder", "/nonexistent/doorlock", "--help"}, false},
    };
    for (const std::string& program : Programs()) {
        for (const Case& c : cases) {
            const std::string shown = program + " " + testing::PrintToString(c.arguments);
            // A pattern for the whole standard output.
            const std::string expected =
                c.version ? program + " [0-9]+\\.[0-9]+\\.[0-9]+\n"
                          : "Usage: " + program +
                                " \\[--folder DIR\\] \\[--check\\] \\| --help "
                                "\\| --version\n[^]*--folder DIR[^]*--check[^]*--version[^]*";
            // No Option.ini: a server would find its defaults and start on 8886.
            ProgramFolder folder;
            const auto before = Contents(folder.dir());
            const CommandResult run = RunProgram(folder, c.arguments, 20s, program);
            EXPECT_EQ(run.exitCode, 0) << shown << "\n" << run.err;
            EXPECT_TRUE(std::regex_match(run.out, std::regex(expected))) << shown << "\n"
                                                                         << run.out;
            EXPECT_EQ(run.err, "") << shown;
            // No log, no Option.ini, no database side file, no simulator file.
            EXPECT_EQ(Contents(folder.dir()), before) << shown;
        }
    }
}

TEST(ProgramArgumentsTest, AnUnknownArgumentIsAUsageErrorAndStartsNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"check"},
        // The windowing toolkit's own arguments are not taken either.
        {"-platform", "offscreen"},
        {"--folder"},
        {"--folder", ""},
        {"--folder=/tmp", "--folder", "/tmp"},
        {"--help", "--bogus"},
        {"--check", "--version", "-x"},
    };
    for (const std::string& program : Programs()) {
        for (const auto& arguments : cases) {
            const std::string shown = program + " " + testing::PrintToString(arguments);
            ProgramFolder folder;
            const auto before = Contents(folder.dir());
            const CommandResult run = RunProgram(folder, arguments, 20s, program);
            EXPECT_EQ(run.exitCode, 64) << shown << "\n" << run.err;
            EXPECT_EQ(run.out, "") << shown;
            EXPECT_EQ(run.err.rfind(program + ": ", 0), 0U) << shown << "\n" << run.err;
            EXPECT_NE(run.err.find("\nUsage: " + program + " [--folder DIR] [--check]"),
                      std::string::npos)
                << shown << "\n"
                << run.err;
            EXPECT_EQ(Contents(folder.dir()), before) << shown;
        }
    }
}

// Settings without a problem: a port of its own, a lock type the encoder
// library knows, Defaults.ini and Client.mdb as the build lays them out.
// Lines given in `sys` and `lock` come first in their sections, so that the
// first of a key given twice, theirs, is the one read; `more` follows.
std::string Options(std::uint16_t port, const std::string& sys = "", const std::string& lock = "",
                    const std::string& more = "") {
    return "[SysOption]\r\n" + sys + "DoorlockPortNo=" + std::to_string(port) +
           "\r\nAllowedClients=127.0.0.1, ::1\r\n[DoorlockOption]\r\n" + lock +
           "PortName=COM2\r\nLockTypeName=RW-21\r\n" + more;
}

TEST(ProgramArgumentsTest, CheckOfGoodSettingsSaysSoAndStartsNothing) {
    ProgramFolder folder;
    const std::uint16_t port = FreeTcpPort();
    WriteFileBytes(folder.file("Option.ini"), Options(port));
    const auto before = Contents(folder.dir());

    const CommandResult run = RunProgram(folder, {"--check"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "no problem found in the settings of " + folder.dir() + "\n");
    // The lines the start-up says about the store, the library and who may
    // connect; no warning.
    EXPECT_NE(run.err.find("记录库: SQLite " + folder.dir() + "Client.mdb"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("编码器库: 模拟器 " + folder.dir() + "libbtlock73L.so"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("只接受这些地址的连接：127.0.0.1, ::1"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("警告"), std::string::npos) << run.err;
    EXPECT_FALSE(PortAcceptsConnections(port));
    // No log and nothing else made. (Client.mdb itself is opened as at
    // start-up, so its bytes are not held to.)
    auto after = Contents(folder.dir());
    after.erase("Client.mdb");
    auto expected = before;
    expected.erase("Client.mdb");
    EXPECT_EQ(after, expected);
}

TEST(ProgramArgumentsTest, CheckNamesEachProblemAndFailsWithoutWritingALog) {
    struct Case {
        const char* what;
        std::string sys, lock, more; // see Options
        std::string said;            // on standard error
        bool removeDefaults = false;
        bool removeDatabase = false;
        bool optionsAFolder = false;
        fs::perms folderMode = fs::perms::unknown;  // of the data folder, when given
        fs::perms optionsMode = fs::perms::unknown; // of Option.ini, when given
        std::string unsaid = "";                    // found nowhere in the output
    };
    const auto anyone = fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all;
    const auto anyoneReadWrite = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::group_write |
                                 fs::perms::others_read | fs::perms::others_write;
    const std::vector<Case> cases = {
        {"a port out of range", "DoorlockPortNo=70000\r\n", "", "",
         "warning: [SysOption] DoorlockPortNo=70000 is outside 1-65535"},
        {"a wait out of range", "CardWaitTimeout=0\r\n", "", "",
         "warning: [SysOption] CardWaitTimeout=0 is outside 1-600"},
        {"a section given twice", "", "", "[SysOption]\r\nCardWaitTimeout=5\r\n",
         "warning: Option.ini has [SysOption] at line 1 and again at line"},
        {"a malformed AllowedClients entry", "AllowedClients=10.1.0.0/x\r\n", "", "",
         "警告：[SysOption] AllowedClients 中的“10.1.0.0/x”不是地址或网络"},
        {"an encoder library of no known name", "", "", "[Encoder]\r\nLibrary=usb\r\n",
         "[Encoder] Library=usb 既不是 simulator 也不是 bridge"},
        {"no Defaults.ini", "", "", "", "Defaults.ini cannot be read", true},
        {"no Client.mdb", "", "", "", "Client.mdb", false, true},
        {"Option.ini a folder", "", "", "", "Option.ini is not a regular file", false, false, true},
        {"a wait with a unit", "CardWaitTimeout=5s\r\n", "", "",
         "warning: [SysOption] CardWaitTimeout=5s is not a whole number: a card operation waits "
         "at most 20 seconds"},
        {"a cap that is no number", "MaxConnections=abc\r\n", "", "",
         "warning: [SysOption] MaxConnections=abc is not a whole number"},
        {"a data folder any account may write", "", "", "",
         "can be written by any account (mode 0777)", false, false, false, anyone},
        {"an Option.ini any account may write", "", "", "",
         "Option.ini can be written by any account (mode 0666)", false, false, false,
         fs::perms::unknown, anyoneReadWrite},
        // The bridge's lines name the DLL's path: its control characters
        // are shown as the log shows them, never sent to the terminal.
        {"a DLL path with terminal sequences", "", "",
         "[Encoder]\r\nLibrary=bridge\r\nWine=/nonexistent/wine\r\n"
         "Dll=/opt/\x1B]0;owned\x07\x1B[2J.dll\r\n",
         "/opt/\\x1B]0;owned\\x07\\x1B[2J.dll"},
        // libpq decodes a parameter's name; its message for a URI it cannot
        // parse quotes the whole URI.
        {"a password in a URI libpq cannot parse", "", "",
         "[RecordStore]\r\nConnection=postgresql://doorlock@[::1/x?pass%77ord=TopSecret1\r\n",
         "pass%77ord=***", false, false, false, fs::perms::unknown, fs::perms::unknown,
         "TopSecret1"},
    };
    for (const Case& c : cases) {
        ProgramFolder folder;
        const std::uint16_t port = FreeTcpPort();
        if (c.optionsAFolder) {
            fs::create_directory(folder.file("Option.ini"));
        } else {
            WriteFileBytes(folder.file("Option.ini"), Options(port, c.sys, c.lock, c.more));
        }
        if (c.removeDefaults) {
            fs::remove(folder.file("Defaults.ini"));
        }
        if (c.removeDatabase) {
            fs::remove(folder.file("Client.mdb"));
        }
        if (c.folderMode != fs::perms::unknown) {
            fs::permissions(folder.dir(), c.folderMode);
        }
        if (c.optionsMode != fs::perms::unknown) {
            fs::permissions(folder.file("Option.ini"), c.optionsMode);
        }
        const auto before = Contents(folder.dir());

        const CommandResult run = RunProgram(folder, {"--check"});
        EXPECT_EQ(run.exitCode, 1) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << c.what << "\n" << run.err;
        EXPECT_EQ(run.err.find_first_of("\x1B\x07"), std::string::npos) << c.what << "\n"
                                                                        << run.err;
        if (!c.unsaid.empty()) {
            EXPECT_EQ((run.out + run.err).find(c.unsaid), std::string::npos) << c.what << "\n"
                                                                             << run.err;
        }
        EXPECT_TRUE(
            std::regex_match(run.out, std::regex("[1-9][0-9]* problems? found in the settings of " +
                                                 folder.dir() + " \\(see above\\)\n")))
            << c.what << "\n"
            << run.out;
        EXPECT_FALSE(PortAcceptsConnections(port)) << c.what;
        auto after = Contents(folder.dir());
        after.erase("Client.mdb");
        auto expected = before;
        expected.erase("Client.mdb");
        EXPECT_EQ(after, expected) << c.what;
    }
}

// The problems --check counts ("N problems found"), 0 for none.
int ProblemsCounted(const CommandResult& run) {
    if (run.out.starts_with("no problem found")) {
        return 0;
    }
    return std::atoi(run.out.c_str());
}

// A lock type the encoder library does not know, the default IC of a fresh
// installation included, is said; it counts as a problem only where a real
// encoder is driven (the vendor's DLL through the bridge): the simulator
// takes any lock type.
TEST(ProgramArgumentsTest, ALockTypeTheLibraryDoesNotKnowCountsOnlyForARealEncoder) {
    // The bridge under a wine that is not there: it cannot start, which is
    // a problem of its own, the same whatever the lock type.
    const std::string bridge = "[Encoder]\r\nLibrary=bridge\r\nWine=/nonexistent/wine\r\n";
    struct Case {
        const char* what;
        std::string lock, encoder;
    };
    const Case cases[] = {
        {"the simulator, a known lock type", "LockTypeName=RW-21\r\n", ""},
        {"the simulator, the default lock type", "", ""},
        {"the simulator, an unknown lock type", "LockTypeName=XX\r\n", ""},
        {"the bridge, a known lock type", "LockTypeName=RW-21\r\n", bridge},
        {"the bridge, the default lock type", "", bridge},
        {"the bridge, an unknown lock type", "LockTypeName=XX\r\n", bridge},
    };
    std::map<std::string, CommandResult> runs;
    for (const Case& c : cases) {
        ProgramFolder folder;
        WriteFileBytes(folder.file("Option.ini"),
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(FreeTcpPort()) +
                           "\r\nAllowedClients=127.0.0.1\r\n[DoorlockOption]\r\n" + c.lock +
                           c.encoder);
        runs[c.what] = RunProgram(folder, {"--check"}, 60s);
    }
    for (const char* what :
         {"the simulator, the default lock type", "the simulator, an unknown lock type"}) {
        const CommandResult& run = runs[what];
        EXPECT_EQ(run.exitCode, 0) << what << "\n" << run.err;
        EXPECT_TRUE(run.out.starts_with("no problem found")) << what << "\n" << run.out;
        EXPECT_NE(run.err.find("warning: [DoorlockOption] LockTypeName="), std::string::npos)
            << what << "\n"
            << run.err;
        EXPECT_NE(run.err.find("not counted as a problem while [Encoder] Library is the simulator"),
                  std::string::npos)
            << what << "\n"
            << run.err;
    }
    EXPECT_NE(
        runs["the simulator, the default lock type"].err.find("LockTypeName=IC (the default)"),
        std::string::npos);
    EXPECT_EQ(runs["the simulator, a known lock type"].exitCode, 0)
        << runs["the simulator, a known lock type"].err;

    // With the bridge, each unknown lock type is one problem more.
    const int known = ProblemsCounted(runs["the bridge, a known lock type"]);
    EXPECT_GE(known, 1) << runs["the bridge, a known lock type"].err;
    for (const char* what :
         {"the bridge, the default lock type", "the bridge, an unknown lock type"}) {
        const CommandResult& run = runs[what];
        EXPECT_EQ(run.exitCode, 1) << what;
        EXPECT_EQ(ProblemsCounted(run), known + 1) << what << "\n" << run.err;
        EXPECT_NE(run.err.find("warning: [DoorlockOption] LockTypeName="), std::string::npos)
            << what << "\n"
            << run.err;
        EXPECT_EQ(run.err.find("not counted"), std::string::npos) << what << "\n" << run.err;
    }
}

TEST(ProgramArgumentsTest, CheckCountsEveryProblem) {
    ProgramFolder folder;
    WriteFileBytes(folder.file("Option.ini"),
                   Options(FreeTcpPort(), "DoorlockPortNo=70000\r\nAllowedClients=10.1.0.0/x\r\n",
                           "", "[Encoder]\r\nLibrary=usb\r\n"));
    const CommandResult run = RunProgram(folder, {"--check"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    // The port, AllowedClients given twice, the malformed entry, the lines
    // together allowing nobody, the library.
    EXPECT_EQ(run.out, "5 problems found in the settings of " + folder.dir() + " (see above)\n")
        << run.err;
}

} // namespace
