// doorlock-copy-records: a Client.mdb's rooms and issue records copied into
// a PostgreSQL database of a throwaway cluster, all or nothing, refused when
// the database already holds rows unless told to append.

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
        {{}, 2, "usage:"},
        {{File()}, 2, "usage:"},
        {{"--all", File(), connection_}, 2, "unknown option --all"},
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

} // namespace
