// doorlock-copy-records: a Client.mdb's rooms and issue records copied into
// a PostgreSQL database of a throwaway cluster, all or nothing, refused when
// the database already holds rows unless told to append; the source only
// read and never through a link, times a card cannot carry refused, the
// password never shown.

#include "CommandRunner.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/PgCluster.h"
#include "support/TempDir.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace e2e;
using Rows = std::vector<std::vector<std::string>>;

const std::string kCopy = std::string(DOORLOCK_PROGRAM_DIR) + "/doorlock-copy-records";

class CopyRecordsTest : public testing::Test {
protected:
    void SetUp() override {
        connection_ = SharedPgCluster().NewDatabase();
        MakeClientDb(File(), ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        // Rows as the program leaves them, and as a hand-edited file may.
        SqliteFile(File()).Exec(
            "insert into T_Room values('0101', '2026-12-15 09:50:00.000'), ('0102', NULL),"
            " ('0103', ''), ('" +
            GbkToUtf8(GBK("东楼")) +
            "0201', '2026-12-14 08:00:00.123');"
            "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType,"
            " LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) values"
            " ('R1', '1000', '0101', 1, '2026-12-15 09:50:00.000', '2026-12-15 14:00:00.000',"
            "  '2026-12-17 12:00:00.000', 0, '" +
            GbkToUtf8(GBK("张三")) +
            "', '2026-12-15 10:00:00.007'),"
            " ('', '-5', '0101', 1, '2026-12-15 09:50:00.000', '2026-12-15 14:00:00.000',"
            "  '2026-12-17 12:00:00.000', 1, 'Test', '2026-12-15 10:05:00.000'),"
            " (NULL, NULL, NULL, NULL, NULL, '', NULL, NULL, NULL, NULL)");
    }

    std::string File() const { return dir_.file("Client.mdb"); }
    Rows Target(const std::string& sql) { return PgDatabase(connection_).Rows(sql); }

    static std::string Records() {
        return "select coalesce(RegisterId, 'NULL'), coalesce(CardNo, 'NULL'), RoomNo,"
               " CardType, to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS'),"
               " to_char(CheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS'), IsCopy, GuestName,"
               " to_char(OpratingTime, 'YYYY-MM-DD HH24:MI:SS.MS')"
               " from T_IssueCardRecord order by Id";
    }

    TempDir dir_;
    std::string connection_;
};

// A desk's folder whose name holds ";": the tool copies that folder's
// Client.mdb, as the program and doorlock-records read it.
TEST_F(CopyRecordsTest, CopiesFromAFolderWhoseNameHoldsASemicolon) {
    std::filesystem::create_directory(dir_.file("desk;1"));
    const std::string file = dir_.file("desk;1/Client.mdb");
    std::filesystem::rename(File(), file);
    const CommandResult copied = RunCommand({kCopy, file, connection_});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(copied.out.rfind("copied 4 rooms and 3 issue records from " + file + " to ", 0), 0u)
        << copied.out;
}

TEST_F(CopyRecordsTest, CopiesEveryRowAsStoredAndSaysSo) {
    const CommandResult copied = RunCommand({kCopy, File(), connection_});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(copied.out, "copied 4 rooms and 3 issue records from " + File() +
                              " to PostgreSQL host=" + SharedPgCluster().SocketDir() + " dbname=" +
                              connection_.substr(connection_.rfind('=') + 1) + " user=doorlock\n");
    EXPECT_EQ(Target("select RoomNo, to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS')"
                     " from T_Room order by RoomNo"),
              (Rows{{"0101", "2026-12-15 09:50:00.000"},
                    {"0102", "NULL"},
                    {"0103", "NULL"},
                    {GbkToUtf8(GBK("东楼")) + "0201", "2026-12-14 08:00:00.123"}}));
    EXPECT_EQ(
        Target(Records()),
        (Rows{{"R1", "1000", "0101", "1", "2026-12-15 09:50:00.000", "2026-12-15 14:00:00.000", "f",
               GbkToUtf8(GBK("张三")), "2026-12-15 10:00:00.007"},
              {"", "-5", "0101", "1", "2026-12-15 09:50:00.000", "2026-12-15 14:00:00.000", "t",
               "Test", "2026-12-15 10:05:00.000"},
              {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}}));
}

TEST_F(CopyRecordsTest, ADatabaseHoldingRowsIsRefusedUnlessAppending) {
    PgDatabase(connection_).Exec("insert into T_Room values('9999', NULL)");
    const CommandResult refused = RunCommand({kCopy, File(), connection_});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("already holds 1 rows"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--append"), std::string::npos) << refused.err;
    EXPECT_EQ(Target("select count(*) from T_Room"), (Rows{{"1"}}));

    const CommandResult appended = RunCommand({kCopy, "--append", File(), connection_});
    ASSERT_EQ(appended.exitCode, 0) << appended.err;
    EXPECT_EQ(Target("select count(*) from T_Room"), (Rows{{"5"}}));
    EXPECT_EQ(Target("select count(*) from T_IssueCardRecord"), (Rows{{"3"}}));
}

// Appending skips what the database holds already, each row as often as it
// holds it: the same file copied twice adds nothing the second time, and a
// file that has grown since adds only its new rows.
TEST_F(CopyRecordsTest, AppendingTheSameFileAgainCopiesOnlyWhatIsNew) {
    // A room row twice over, as T_Room allows: both are copied once.
    SqliteFile(File()).Exec("insert into T_Room values('0101', '2026-12-15 09:50:00.000')");
    const std::string to = " to PostgreSQL host=" + SharedPgCluster().SocketDir() +
                           " dbname=" + connection_.substr(connection_.rfind('=') + 1) +
                           " user=doorlock";
    const CommandResult first = RunCommand({kCopy, "--append", File(), connection_});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "copied 5 rooms and 3 issue records from " + File() + to +
                             "; skipped 0 rooms and 0 issue records it held already\n");
    const CommandResult again = RunCommand({kCopy, "--append", File(), connection_});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "copied 0 rooms and 0 issue records from " + File() + to +
                             "; skipped 5 rooms and 3 issue records it held already\n");
    EXPECT_EQ(Target("select (select count(*) from T_Room), (select count(*) from"
                     " T_IssueCardRecord)"),
              (Rows{{"5", "3"}}));

    // New rows, and rows that differ from a held one only in the time or
    // the card number, are copied; so is a record the file now holds twice
    // (R7 has R1's room, card and time) where the database holds it once.
    SqliteFile(File()).Exec(
        "insert into T_Room values('0102', '2026-12-16 08:00:00.000');"
        "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, OpratingTime) values"
        " ('R5', '1000', '0101', '2026-12-15 10:00:00.008'),"
        " ('R6', '1001', '0101', '2026-12-15 10:00:00.007'),"
        " ('R7', '1000', '0101', '2026-12-15 10:00:00.007')");
    const CommandResult grown = RunCommand({kCopy, "--append", File(), connection_});
    ASSERT_EQ(grown.exitCode, 0) << grown.err;
    EXPECT_EQ(grown.out, "copied 1 rooms and 3 issue records from " + File() + to +
                             "; skipped 5 rooms and 3 issue records it held already\n");
    EXPECT_EQ(Target("select RegisterId from T_IssueCardRecord where RegisterId like 'R_'"
                     " order by Id"),
              (Rows{{"R1"}, {"R5"}, {"R6"}, {"R7"}}));
}

// The desk that wrote each record goes with it; a database without the
// column takes no file whose records name desks.
TEST_F(CopyRecordsTest, TheDeskOfEachRecordIsCopied) {
    SqliteFile(File()).Exec("update T_IssueCardRecord set Desk = 'frontdesk1:8886'"
                            " where RegisterId = 'R1'");
    PgDatabase(connection_).Exec("alter table T_IssueCardRecord drop column Desk");
    const CommandResult refused = RunCommand({kCopy, File(), connection_});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("has no column Desk: run upgrade-postgresql.sql"), std::string::npos)
        << refused.err;
    EXPECT_EQ(Target("select count(*) from T_Room"), (Rows{{"0"}}));

    PgDatabase(connection_).Exec("alter table T_IssueCardRecord add column Desk text");
    const CommandResult copied = RunCommand({kCopy, File(), connection_});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(Target("select coalesce(RegisterId, 'NULL'), coalesce(Desk, 'NULL')"
                     " from T_IssueCardRecord order by Id"),
              (Rows{{"R1", "frontdesk1:8886"}, {"", "NULL"}, {"NULL", "NULL"}}));
}

TEST_F(CopyRecordsTest, ARowTheDatabaseRefusesCopiesNothing) {
    SqliteFile(File()).Exec("insert into T_IssueCardRecord(CheckInTime) values('next Tuesday')");
    const CommandResult failed = RunCommand({kCopy, File(), connection_});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_NE(failed.err.find("T_IssueCardRecord row 4"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("nothing copied"), std::string::npos) << failed.err;
    EXPECT_EQ(Target("select (select count(*) from T_Room) + (select count(*) from"
                     " T_IssueCardRecord)"),
              (Rows{{"0"}}));
}

TEST_F(CopyRecordsTest, TellsWhatIsWrongWithItsArgumentsOrItsPlaces) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        // A wrong command line ends with 64, as with every tool.
        {{}, 64, "Usage: doorlock-copy-records"},
        {{File()}, 64, "Usage: doorlock-copy-records"},
        {{"--all", File(), connection_}, 64, "unknown option --all"},
        {{dir_.file("missing.mdb"), connection_}, 1, "unable to open database file"},
        {{File(), SharedPgCluster().ConnectionOf("no_such_db")}, 1, "no_such_db"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command{kCopy};
        command.insert(command.end(), c.arguments.begin(), c.arguments.end());
        const CommandResult result = RunCommand(command);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.says;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_.file("missing.mdb")));
}

TEST_F(CopyRecordsTest, TheSourceIsOnlyRead) {
    const std::string before = ReadFileBytes(File());
    const auto modified = std::filesystem::last_write_time(File());
    const CommandResult copied = RunCommand({kCopy, File(), connection_});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(ReadFileBytes(File()), before); // its journal mode too
    EXPECT_EQ(std::filesystem::last_write_time(File()), modified);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// A desk still writing keeps its last rows in the write-ahead log: they are
// read too.
TEST_F(CopyRecordsTest, AWriteAheadLogStillInUseIsRead) {
    SqliteFile desk(File());
    desk.Exec("pragma journal_mode=WAL; pragma wal_autocheckpoint=0;"
              "insert into T_Room values('0199', '2026-12-16 08:00:00.000')");
    const CommandResult copied = RunCommand({kCopy, File(), connection_});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(Target("select to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI') from T_Room"
                     " where RoomNo = '0199'"),
              (Rows{{"2026-12-16 08:00"}}));
}

TEST_F(CopyRecordsTest, ASymbolicLinkIsNotFollowed) {
    const std::string link = dir_.file("link.mdb");
    std::filesystem::create_symlink(File(), link);
    const CommandResult refused = RunCommand({kCopy, link, connection_});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find(link + " is a symbolic link"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("nothing copied"), std::string::npos) << refused.err;
    EXPECT_EQ(Target("select count(*) from T_Room"), (Rows{{"0"}}));
}

// Stored times a card cannot carry would reach the cards of copy cards:
// every one is named, and nothing is copied until they are mended.
TEST_F(CopyRecordsTest, TimesACardCannotCarryAreNamedAndNothingIsCopied) {
    SqliteFile(File()).Exec(
        "insert into T_Room values('0105', '1970-01-01 00:00:00.000'),"
        " ('0106', '2100-01-01 00:00:00.000'), ('0107', 'epoch'),"
        " ('0108', '2000-01-01 00:00:00.000'), ('0109', '2099-12-31 23:59:00.000');"
        "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
        " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) values"
        " ('R4', '1001', '0101', 1, '1999-12-31 23:59:59.999', '2026-12-15 14:00:00.000',"
        "  'infinity', 0, 'x', '2026-12-15 10:00:00.000')");
    const CommandResult refused = RunCommand({kCopy, File(), connection_});
    EXPECT_EQ(refused.exitCode, 1);
    const char* const named[] = {
        "T_Room row 5, room '0105': LastCheckInTime '1970-01-01 00:00:00.000' is outside",
        "T_Room row 6, room '0106': LastCheckInTime '2100-01-01 00:00:00.000' is outside",
        "T_Room row 7, room '0107': LastCheckInTime 'epoch' is not a date and time",
        ("T_IssueCardRecord row 4, room '0101': LastCheckInTime '1999-12-31 23:59:59.999' is "
         "outside"),
        "T_IssueCardRecord row 4, room '0101': CheckOutTime 'infinity' is not a date and time",
        "5 values cannot be copied",
        "nothing copied",
    };
    for (const char* text : named) {
        EXPECT_NE(refused.err.find(text), std::string::npos) << text << "\n" << refused.err;
    }
    EXPECT_EQ(refused.err.find("0108"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("0109"), std::string::npos) << refused.err;
    EXPECT_EQ(Target("select (select count(*) from T_Room) + (select count(*) from"
                     " T_IssueCardRecord)"),
              (Rows{{"0"}}));

    // Mended, the first and the last minute a card carries are copied.
    SqliteFile(File()).Exec("delete from T_Room where RoomNo in ('0105', '0106', '0107');"
                            "delete from T_IssueCardRecord where RegisterId = 'R4'");
    const CommandResult copied = RunCommand({kCopy, File(), connection_});
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    EXPECT_EQ(Target("select RoomNo, to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS.MS')"
                     " from T_Room where RoomNo in ('0108', '0109') order by RoomNo"),
              (Rows{{"0108", "2000-01-01 00:00:00.000"}, {"0109", "2099-12-31 23:59:00.000"}}));
}

TEST_F(CopyRecordsTest, ThePasswordOfAnUnparsableUriIsNeverShown) {
    const CommandResult failed =
        RunCommand({kCopy, File(), "postgresql://doorlock:50%off@127.0.0.1:1/x"});
    EXPECT_EQ(failed.exitCode, 1);
    EXPECT_EQ((failed.out + failed.err).find("50%off"), std::string::npos) << failed.err;
    // libpq's message quotes it: it is there, hidden.
    EXPECT_NE(failed.err.find("\"***\""), std::string::npos) << failed.err;
}

} // namespace
