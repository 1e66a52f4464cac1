// The data folder: --folder DIR or DOORLOCK_FOLDER names where Option.ini,
// Defaults.ini, Client.mdb, the log and the simulator's files lie, so that
// several desks run from one program folder; a named folder that cannot be
// used stops the start.

#include "CommandRunner.h"
#include "ProgramRunner.h"
#include "support/ClientDb.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace e2e;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The names in a folder.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The day's log of a folder ("" when there is none).
std::string LogIn(const std::string& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".LOG") {
            return ReadFileBytes(entry.path().string());
        }
    }
    return "";
}

// A desk's data folder beside the program's folder: Option.ini with its port
// and the records switched on, Client.mdb and Defaults.ini as the build lays
// them out. The path ends in "/".
std::string MakeDesk(const ProgramFolder& folder, const std::string& name, std::uint16_t port) {
    const std::string dir = folder.outside(name) + "/";
    fs::create_directory(dir);
    for (const char* file : {"Client.mdb", "Defaults.ini"}) {
        fs::copy_file(std::string(DOORLOCK_PROGRAM_DIR) + "/" + file, dir + file);
    }
    WriteFileBytes(dir + "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                           "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
    return dir;
}

std::string CardNoOf(const CommandResult& answer) {
    const std::size_t at = answer.out.find("CardNo: ");
    return at == std::string::npos ? ""
                                   : answer.out.substr(at + 8, answer.out.find('\n', at) - at - 8);
}

TEST(DataFolderTest, TwoDesksRunFromOneProgramFolderEachWithItsOwnFiles) {
    ProgramFolder folder(false);
    const std::set<std::string> programFiles = Names(folder.dir());
    const std::uint16_t port1 = FreeTcpPort();
    std::uint16_t port2 = FreeTcpPort();
    while (port2 == port1) {
        port2 = FreeTcpPort();
    }
    const std::string desk1 = MakeDesk(folder, "desk1", port1);
    const std::string desk2 = MakeDesk(folder, "desk2", port2);

    // Desk 1 is named by --folder, which wins over the environment naming
    // desk 2; desk 2 by the environment alone (without its last "/").
    RunningProgram first(folder, "desk1.txt", true, 0, {"--folder", desk1},
                         {"DOORLOCK_FOLDER=" + desk2});
    RunningProgram second(folder, "desk2.txt", true, 0, {},
                          {"DOORLOCK_FOLDER=" + desk2.substr(0, desk2.size() - 1)});
    ASSERT_TRUE(first.WaitUntilListening(port1)) << first.StandardError();
    ASSERT_TRUE(second.WaitUntilListening(port2)) << second.StandardError();

    const auto issue = [](std::uint16_t port, const std::string& room) {
        return RunClient({"issue", "--port", std::to_string(port), "--building", "01", "--floor",
                          "02", "--room", room, "--in", "2026-12-15 14:00:00", "--out",
                          "2026-12-17 12:00:00"});
    };
    const CommandResult issued1 = issue(port1, "11");
    const CommandResult issued2 = issue(port2, "22");
    ASSERT_EQ(issued1.exitCode, 0) << issued1.out << issued1.err << first.StandardError();
    ASSERT_EQ(issued2.exitCode, 0) << issued2.out << issued2.err << second.StandardError();
    const std::string card1 = CardNoOf(issued1), card2 = CardNoOf(issued2);

    EXPECT_EQ(first.Stop(), 0) << first.StandardError();
    EXPECT_EQ(second.Stop(), 0) << second.StandardError();

    // The program's folder is as it was: no log, settings, records or
    // simulator files.
    EXPECT_EQ(Names(folder.dir()), programFiles);
    // Each desk has its own log with its own request, its simulator's files
    // with its own card, and its record. (Both cards may have one number:
    // the simulator numbers cards by the time.)
    struct Expected {
        std::string dir, card, room, otherRoom;
    };
    for (const Expected& desk :
         {Expected{desk1, card1, "11", "22"}, Expected{desk2, card2, "22", "11"}}) {
        const std::string log = LogIn(desk.dir);
        EXPECT_NE(log.find("<RoomNo>" + desk.room + "</RoomNo>"), std::string::npos)
            << desk.dir << "\n"
            << log;
        EXPECT_EQ(log.find("<RoomNo>" + desk.otherRoom + "</RoomNo>"), std::string::npos)
            << desk.dir << "\n"
            << log;
        for (const char* file : {"Bt73Card.ini", "Bt73Sim.log", "Bt73Serial.ini"}) {
            EXPECT_TRUE(fs::is_regular_file(desk.dir + file)) << desk.dir << file;
        }
        const std::string card = ReadFileBytes(desk.dir + "Bt73Card.ini");
        EXPECT_NE(card.find("CardNo=" + desk.card), std::string::npos) << card;
        const std::size_t roomAt = card.find("RoomNo=");
        ASSERT_NE(roomAt, std::string::npos) << card;
        const std::string cardRoom =
            card.substr(roomAt + 7, card.find_first_of("\r\n", roomAt) - roomAt - 7);
        EXPECT_TRUE(cardRoom.ends_with(desk.room)) << cardRoom;
        SqliteFile records(desk.dir + "Client.mdb");
        const auto rows = records.Rows("select RoomNo, CardNo from T_IssueCardRecord");
        ASSERT_EQ(rows.size(), 1u) << desk.dir;
        EXPECT_TRUE(rows[0][0].ends_with(desk.room)) << rows[0][0];
        EXPECT_EQ(rows[0][1], desk.card);
    }
}

// A folder whose name holds ";" (which separates the items of the store's
// connection text): the records go into its own Client.mdb, never into a
// file named by the part of the path before the ";", and start-up, --check
// and doorlock-records all name and read that one file.
TEST(DataFolderTest, AFolderWhoseNameHoldsASemicolonKeepsItsRecordsInItsOwnClientMdb) {
    ProgramFolder folder(false);
    const std::uint16_t port = FreeTcpPort();
    const std::string desk = MakeDesk(folder, "desk;1", port);
    WriteFileBytes(desk + "Option.ini",
                   ReadFileBytes(desk + "Option.ini") + "LockTypeName=RW-21\r\n");
    // The file the cut path would name: a database too, so that records
    // written there would go unnoticed.
    const std::string decoy = folder.outside("desk");
    fs::copy_file(std::string(DOORLOCK_PROGRAM_DIR) + "/Client.mdb", decoy);

    const std::string program = folder.file(kProgramName);
    const CommandResult checked =
        RunCommand({program, "--folder", desk, "--check"}, 30s, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
    EXPECT_EQ(checked.out, "no problem found in the settings of " + desk + "\n") << checked.err;

    RunningProgram running(folder, "semicolon.txt", true, 0, {"--folder", desk});
    ASSERT_TRUE(running.WaitUntilListening(port)) << running.StandardError();
    EXPECT_NE(running.StandardError().find(desk + "Client.mdb"), std::string::npos)
        << running.StandardError();
    const CommandResult issued =
        RunClient({"issue", "--port", std::to_string(port), "--building", "01", "--floor", "02",
                   "--room", "11", "--in", "2026-12-15 14:00:00", "--out", "2026-12-17 12:00:00"});
    ASSERT_EQ(issued.exitCode, 0) << issued.out << issued.err << running.StandardError();
    const std::string card = CardNoOf(issued);
    EXPECT_EQ(running.Stop(), 0) << running.StandardError();
    EXPECT_EQ(running.StandardError().find("warning"), std::string::npos)
        << running.StandardError();

    EXPECT_EQ(SqliteFile(desk + "Client.mdb").Value("select CardNo from T_IssueCardRecord"), card);
    EXPECT_EQ(SqliteFile(decoy).Value("select count(*) from T_IssueCardRecord"), "0");
    const CommandResult shown = RunCommand({std::string(DOORLOCK_PROGRAM_DIR) + "/doorlock-records",
                                            "--folder", desk, "--csv", "room", "010211"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("," + card + ",new,"), std::string::npos) << shown.out;
}

TEST(DataFolderTest, TheCheckReadsTheFolderTheEnvironmentNames) {
    ProgramFolder folder(false);
    const std::string desk = MakeDesk(folder, "desk", FreeTcpPort());
    WriteFileBytes(desk + "Option.ini",
                   ReadFileBytes(desk + "Option.ini") + "LockTypeName=RW-21\r\n");
    const std::string program = folder.file(kProgramName);
    const CommandResult named =
        RunCommand({"/usr/bin/env", "DOORLOCK_FOLDER=" + desk, program, "--check"}, 30s,
                   {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(named.out, "no problem found in the settings of " + desk + "\n") << named.err;
    // An empty variable names nothing: the program's folder, which has no
    // Client.mdb, serves.
    const CommandResult empty = RunCommand({"/usr/bin/env", "DOORLOCK_FOLDER=", program, "--check"},
                                           30s, {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(empty.exitCode, 1) << empty.err;
    EXPECT_NE(empty.out.find("found in the settings of " + folder.dir() + " "), std::string::npos)
        << empty.out;
    EXPECT_EQ(Names(desk), (std::set<std::string>{"Client.mdb", "Defaults.ini", "Option.ini"}));
}

TEST(DataFolderTest, AFolderThatCannotBeUsedStopsTheStart) {
    ProgramFolder folder(false);
    const std::set<std::string> programFiles = Names(folder.dir());
    const std::string missing = folder.outside("missing");
    const std::string file = folder.outside("a-file");
    WriteFileBytes(file, "");
    struct Case {
        std::vector<std::string> arguments, variables;
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--folder", missing},
         {},
         "error: the data folder " + missing + "/ does not exist (named by --folder)"},
        {{},
         {"DOORLOCK_FOLDER=" + missing},
         "error: the data folder " + missing + "/ does not exist (named by DOORLOCK_FOLDER)"},
        {{"--folder=" + file}, {}, "error: the data folder " + file + "/ is not a folder"},
        // The argument wins over a good folder in the environment.
        {{"--folder", missing}, {"DOORLOCK_FOLDER=" + folder.dir()}, "(named by --folder)"},
    };
    for (const Case& c : cases) {
        RunningProgram program(folder, "stderr.txt", true, 0, c.arguments, c.variables);
        EXPECT_EQ(program.WaitForExit(20s), 1) << c.said;
        EXPECT_NE(program.StandardError().find(c.said), std::string::npos)
            << program.StandardError();
        EXPECT_EQ(Names(folder.dir()), programFiles) << c.said;
    }
}

TEST(DataFolderTest, AFolderThisAccountCannotWriteStopsTheStart) {
    ProgramFolder folder(false);
    const std::string desk = MakeDesk(folder, "desk", FreeTcpPort());
    ASSERT_EQ(chmod(desk.c_str(), 0555), 0);
    std::vector<std::string> command = {folder.file(kProgramName), "--folder", desk};
    if (geteuid() == 0) {
        // Root writes any folder: run without the capabilities that allow it.
        if (!fs::exists("/usr/bin/setpriv")) {
            chmod(desk.c_str(), 0755);
            GTEST_SKIP() << "run as root without setpriv to drop its file capabilities";
        }
        command.insert(command.begin(), {"/usr/bin/setpriv", "--inh-caps=-all",
                                         "--bounding-set=-dac_override,-dac_read_search,-fowner"});
    }
    const CommandResult run =
        RunCommand(command, 20s, {"DISPLAY", "WAYLAND_DISPLAY", "DOORLOCK_FOLDER"});
    chmod(desk.c_str(), 0755);
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("error: the data folder " + desk +
                           " cannot be written (Permission denied) (named by --folder)"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Names(desk), (std::set<std::string>{"Client.mdb", "Defaults.ini", "Option.ini"}));
}

} // namespace
