/*
 * Tests the database layer from the connection text down to the rows in real files. Pure text
 * functions come first: finding the file in a connection text, quoting a file name for it, and
 * date-times stored as text. The rest runs DbConnection and DbQuery on files in a temporary
 * folder, often with a separate SqliteFile on the same path to prepare rows or to see what was
 * really stored. DbFileTest starts without a database, DbQueryTest with a new one made from the
 * schema. A statement is cleared, given its SQL and its parameter values, and then run, which
 * opens the connection if need be.
 */
#include "doorlock/DbAccessUnit.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/TempDir.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// Set up before the tests start; the build has to define DOORLOCK_SOURCE_DIR.
const std::string kSchema = ClientDbSchemaFile(DOORLOCK_SOURCE_DIR);

// The file goes in as it is, followed by a blank that is not part of its name. A name with ";" or
// quotes has to pass through ConnectionValue first, or the text is split in the wrong place.
std::string JetText(const std::string& file) {
    return "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + file +
           " ;Persist Security Info=False;Jet OLEDB:Database Password=";
}

// Catches EDbError alone, so another kind of exception still fails the test. The text for "no
// error" matches none of the expected messages, which makes a missing error show up in the
// comparison.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EDbError& e) {
        return e.what();
    }
    return "(no error)";
}

// ---- The connection text ----

struct DataSourceCase {
    const char* name;
    std::string text;
    std::string file; // "" when the text names none
};

class DataSourceTest : public ::testing::TestWithParam<DataSourceCase> {};

TEST_P(DataSourceTest, TakesTheFileFromTheDataSourceItem) {
    const auto& c = GetParam();
    // An empty expected file stands for an error: a text that names no file is refused, not
    // answered with an empty name.
    if (c.file.empty()) {
        EXPECT_THROW(DataSourceOf(c.text), EDbError);
    } else {
        EXPECT_EQ(DataSourceOf(c.text), c.file);
    }
}

// Blanks around a plain value are dropped, those inside quotes are kept. Within double quotes a
// doubled one stands for a single one, so "/a""b';c.mdb" in quotes reads as /a"b';c.mdb, and the
// other kind of quote and the ";" are ordinary characters. A quote left open, or text after the
// closing one, is an error, not a guess at the name.
INSTANTIATE_TEST_SUITE_P(
    Texts, DataSourceTest,
    ::testing::Values(
        DataSourceCase{"JetTextWithTheBlankBeforeTheSemicolon", JetText("/opt/dl/Client.mdb"),
                       "/opt/dl/Client.mdb"},
        DataSourceCase{"BlanksInsideThePathStay", JetText("/opt/door lock/Client.mdb"),
                       "/opt/door lock/Client.mdb"},
        DataSourceCase{"KeyInAnyCaseWithBlanks", " data source = /a/b.mdb ", "/a/b.mdb"},
        DataSourceCase{"LastItemWithoutSemicolon", "Provider=x;Data Source=/a/b.mdb", "/a/b.mdb"},
        DataSourceCase{"NoDataSource", "Provider=Microsoft.Jet.OLEDB.4.0;Password=", ""},
        DataSourceCase{"EmptyDataSource", JetText(""), ""},
        // A folder whose name holds ";": the value quoted, as OLE DB texts
        // quote one, is read whole.
        DataSourceCase{"DoubleQuotedWithSemicolon",
                       "Provider=x;Data Source=\"/tmp/x/desk;1/Client.mdb\" ;Password=",
                       "/tmp/x/desk;1/Client.mdb"},
        DataSourceCase{"SingleQuotedWithDoubleQuote",
                       "Data Source='/a\"b;c/Client.mdb';Password=", "/a\"b;c/Client.mdb"},
        DataSourceCase{"QuoteInsideDoubledQuotes", "Data Source=\"/a\"\"b';c.mdb\"",
                       "/a\"b';c.mdb"},
        DataSourceCase{"QuotedBlanksAtTheEndsStay", "Data Source=\" /a.mdb \"", " /a.mdb "},
        DataSourceCase{"AQuotedValueOfAnotherKeyIsPassedOver",
                       "Password=\"a;Data Source=/x.mdb\";Data Source=/a/b.mdb", "/a/b.mdb"},
        DataSourceCase{"UnclosedQuote", "Data Source=\"/tmp/x/desk;1/Client.mdb", ""},
        DataSourceCase{"TextAfterTheClosingQuote", "Data Source=\"/a\"b.mdb;Password=", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Whatever a file's name holds, the connection text the store builds from
// it gives it back whole.
TEST(ConnectionValue, EveryFileNameComesBackWholeFromTheConnectionText) {
    // The names cover a separator, each kind of quote, both kinds together, a quote or a blank at
    // the start, and "=", which needs no quoting to be told from the key.
    for (const std::string file :
         {"/opt/dl/Client.mdb", "/opt/door lock/Client.mdb", "/tmp/x/desk;1/Client.mdb",
          "/a\"b;c/Client.mdb", "/a'b;c/Client.mdb", "/a'b\";c/Client.mdb", "\"/a.mdb", "'/a.mdb",
          " /a.mdb", "/a=b;c=d/Client.mdb"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(DataSourceOf(JetText(ConnectionValue(file))), file);
    }
    // A name without ";" or quotes or blanks at its ends stays as it was.
    EXPECT_EQ(ConnectionValue("/opt/door lock/Client.mdb"), "/opt/door lock/Client.mdb");
}

// ---- Date-time text ----

struct DateTextCase {
    const char* name;
    TDateTime value;
    std::string text;
};

class DateTextTest : public ::testing::TestWithParam<DateTextCase> {};

TEST_P(DateTextTest, WritesAndReadsBackToTheMillisecond) {
    const auto& c = GetParam();
    // Both directions are compared exactly, so the value read back has to be the same double and
    // not just the same millisecond.
    EXPECT_EQ(DateTimeToDbText(c.value), c.text);
    EXPECT_EQ(DbTextToDateTime(c.text), c.value);
}

// The rows take in both ends of the range, the years 1 and 9999, and a moment before day zero,
// where a negative day number meets a time of day.
INSTANTIATE_TEST_SUITE_P(
    Values, DateTextTest,
    ::testing::Values(
        DateTextCase{"Zero", 0, "1899-12-30 00:00:00.000"},
        DateTextCase{"WithMilliseconds", EncodeDateTime(2008, 5, 20, 14, 30, 15, 123),
                     "2008-05-20 14:30:15.123"},
        DateTextCase{"LastMillisecondOfADay", EncodeDateTime(2024, 2, 29, 23, 59, 59, 999),
                     "2024-02-29 23:59:59.999"},
        DateTextCase{"Midnight", EncodeDateTime(2000, 1, 1), "2000-01-01 00:00:00.000"},
        DateTextCase{"BeforeDayZero", EncodeDateTime(1899, 12, 29, 6, 0),
                     "1899-12-29 06:00:00.000"},
        DateTextCase{"FirstDay", EncodeDateTime(1, 1, 1), "0001-01-01 00:00:00.000"},
        DateTextCase{"LastDay", EncodeDateTime(9999, 12, 31, 23, 59, 59, 999),
                     "9999-12-31 23:59:59.999"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DateText, RoundsToTheNearestMillisecondAndReadsThatBack) {
    // A day has 86400000 milliseconds, so this is 123.6 ms past the second and is written as 124;
    // the value read back is then 0.4 ms off, within the half allowed below.
    const TDateTime moment = EncodeDateTime(2008, 5, 20, 14, 30, 15, 123) + 0.6 / 86400000.0;
    EXPECT_EQ(DateTimeToDbText(moment), "2008-05-20 14:30:15.124");
    EXPECT_NEAR(DbTextToDateTime(DateTimeToDbText(moment)), moment, 0.5 / 86400000.0);
}

TEST(DateText, ReadsTheShorterFormsOfSqlite) {
    // Empty text reads as 0, the same value as day zero, and not as an error.
    EXPECT_EQ(DbTextToDateTime(""), 0);
    EXPECT_EQ(DbTextToDateTime("2008-05-20"), EncodeDateTime(2008, 5, 20));
    EXPECT_EQ(DbTextToDateTime("2008-05-20 14:30"), EncodeDateTime(2008, 5, 20, 14, 30));
    EXPECT_EQ(DbTextToDateTime("2008-05-20T14:30:15"), EncodeDateTime(2008, 5, 20, 14, 30, 15));
    // The digits after the point are a fraction: ".5" is 500 milliseconds, not 5.
    EXPECT_EQ(DbTextToDateTime("2008-05-20 14:30:15.5"),
              EncodeDateTime(2008, 5, 20, 14, 30, 15, 500));
    // More than three digits are accepted, but the result stays at whole milliseconds.
    EXPECT_EQ(DbTextToDateTime("2008-05-20 14:30:15.123456"),
              EncodeDateTime(2008, 5, 20, 14, 30, 15, 123));
}

TEST(DateText, RefusesWhatIsNoDate) {
    // Stricter than the parser for typed text: month and day need two digits and a trailing blank
    // is refused. The last entry has the form of a Julian day number, which SQLite's own date
    // functions would accept.
    for (const char* text : {"x", "2008-5-20", "2008-02-30", "2008-05-20 24:00:00",
                             "2008-05-20 14:30:15.", "2008-05-20 14:30:15 ", "2454607.1"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(DbTextToDateTime(text), EDbError);
    }
    EXPECT_THROW(DateTimeToDbText(NAN), EDbError);
    // Day 3000000 lies beyond 9999-12-31, which is day 2958465, so it has no four-digit year to be
    // written with.
    EXPECT_THROW(DateTimeToDbText(3e6), EDbError);
}

// ---- Connection and query on real files ----

class DbFileTest : public ::testing::Test {
protected:
    // Gives just the path; nothing exists there until a test makes it.
    std::string DbFile() const { return dir_.file("Client.mdb"); }

    // Declared before connection_ and therefore destroyed after it, so the connection is gone
    // before its folder is.
    TempDir dir_;
    DbConnection connection_;
};

TEST_F(DbFileTest, AMissingFileIsAnErrorAndIsNotCreated) {
    connection_.SetConnectionString(JetText(DbFile()));
    // SQLite by default creates a missing file; an empty new database would then hide a wrong
    // path.
    EXPECT_EQ(ErrorOf([&] { connection_.Open(); }), "unable to open database file");
    EXPECT_FALSE(connection_.Connected());
    EXPECT_FALSE(std::filesystem::exists(DbFile()));
}

TEST_F(DbFileTest, AFileThatIsNoDatabaseFailsAtOpen) {
    // SQLite reads nothing from a file when it is merely opened, so Open has to touch the content
    // for the error to come here and not at the first statement.
    WriteFileBytes(DbFile(), "Standard Jet DB" + std::string(2000, '\0'));
    connection_.SetConnectionString(JetText(DbFile()));
    EXPECT_EQ(ErrorOf([&] { connection_.Open(); }), "file is not a database");
    EXPECT_FALSE(connection_.Connected());
}

// A link in the file's place is never followed: a program started as root
// would otherwise turn whatever file it points to into a database. Links
// among the folders on the way are resolved.
TEST_F(DbFileTest, ALinkInTheFilesPlaceIsNotFollowed) {
    const std::string elsewhere = dir_.file("elsewhere.mdb");
    // The empty target matters as much as the other: SQLite takes an empty file for a new database
    // and would write into it.
    for (const std::string& target : {std::string(), std::string("not a database")}) {
        // Removes the link of the round before, not what it points to; in the first round there is
        // nothing to remove, which is no error.
        std::filesystem::remove(DbFile());
        WriteFileBytes(elsewhere, target);
        std::filesystem::create_symlink(elsewhere, DbFile());
        connection_.SetConnectionString(JetText(DbFile()));
        EXPECT_EQ(ErrorOf([&] { connection_.Open(); }),
                  GBK("记录库文件是符号链接，不经链接打开：") + DbFile());
        EXPECT_FALSE(connection_.Connected());
        EXPECT_EQ(ReadFileBytes(elsewhere), target) << "the file behind the link was touched";
    }
    // A real database behind the link is not opened either.
    std::filesystem::remove(elsewhere);
    MakeClientDb(elsewhere, kSchema);
    // The connection text set in the loop still names the link, whose target is now a proper
    // database; the refusal depends on the link and not on the content.
    EXPECT_THROW(connection_.Open(), EDbError);

    // The folder reached through a link is fine.
    std::filesystem::remove(DbFile());
    std::filesystem::create_directory(dir_.file("real"));
    MakeClientDb(dir_.file("real/Client.mdb"), kSchema);
    std::filesystem::create_directory_symlink(dir_.file("real"), dir_.file("linked"));
    connection_.SetConnectionString(JetText(dir_.file("linked/Client.mdb")));
    // Here the link is a folder on the way and Client.mdb itself is a regular file, so Open is
    // expected to succeed.
    connection_.Open();
    EXPECT_TRUE(connection_.Connected());
}

TEST_F(DbFileTest, OpensWithWalAndFullSynchronisation) {
    MakeClientDb(DbFile(), kSchema);
    connection_.SetConnectionString(JetText(DbFile()));
    connection_.Open();
    ASSERT_TRUE(connection_.Connected());

    sqlite3_stmt* stmt = nullptr;
    // The synchronous setting belongs to a connection and is not stored in the file, so it has to
    // be asked through this very handle. The journal mode WAL is stored, which is why a separate
    // SqliteFile can ask for it below.
    ASSERT_EQ(sqlite3_prepare_v2(connection_.Handle(), "pragma synchronous", -1, &stmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 2); // FULL
    sqlite3_finalize(stmt);
    EXPECT_EQ(SqliteFile(DbFile()).Value("pragma journal_mode"), "wal");
}

// A reader changes nothing: not the file's bytes, not its journal mode, no
// file beside it, also in a folder whose name a URI would take apart; a
// file it may not write is no error; a write is refused. While a writer
// keeps its write-ahead log, the reader sees what is only there.
TEST_F(DbFileTest, AReaderChangesNothingAndMakesNoFile) {
    // Read as a URI, "%20" would turn into a blank and the name would end at "?" or "#".
    const std::string folder = dir_.file("desk 1%20?a=b#c");
    std::filesystem::create_directory(folder);
    const std::string file = folder + "/Client.mdb";
    MakeClientDb(file, kSchema);
    {
        DbConnection writer;
        writer.SetConnectionString(JetText(file));
        writer.Open(); // WAL from here on, and closed again
    }
    // The temporary SqliteFile is gone at the end of the statement, before the bytes are taken for
    // comparison.
    SqliteFile(file).Exec("insert into T_Room values('0208', '')");
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    const std::string before = ReadFileBytes(file);

    // A WAL database normally wants a log and a shared-memory file beside it even for reading;
    // this reader has to manage without making them.
    connection_.SetReadOnly(true);
    connection_.SetConnectionString(JetText(file));
    DbQuery query(connection_);
    query.AddSql("select count(*) as n from T_Room");
    query.Open();
    EXPECT_EQ(query.FieldAsStoredText("n"), "1");
    query.Close();
    query.ClearSql();
    query.AddSql("insert into T_Room values('0301', '')");
    // SQLite's message for a refused write contains this word; a count of rows or another error
    // would not.
    EXPECT_NE(ErrorOf([&] { query.ExecSql(); }).find("readonly"), std::string::npos);
    connection_.Close();
    // Compared after Close, so that changes made while closing would be seen too.
    EXPECT_EQ(ReadFileBytes(file), before);
    // One entry in the folder means that no -wal, -shm or -journal file was left next to the
    // database.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);

    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    // Stays open to the end of the test, since the last connection to close would move the log
    // into the main file.
    SqliteFile writer(file);
    writer.Exec("pragma wal_autocheckpoint=0; insert into T_Room values('0302', '')");
    query.ClearSql();
    query.AddSql("select count(*) as n from T_Room");
    query.Open();
    // Rooms 0208 and 0302: the insert of 0301 was refused. The query opens the connection closed
    // above again by itself.
    EXPECT_EQ(query.FieldAsStoredText("n"), "2");
}

// The online backup: a new file of its own, mode 0600, one file without a
// log beside it, holding what the source holds, the newest rows that are
// still in the source's write-ahead log included.
TEST_F(DbFileTest, ABackupIsANewCheckedFileOfItsOwn) {
    MakeClientDb(DbFile(), kSchema);
    SqliteFile writer(DbFile());
    writer.Exec("pragma journal_mode=wal; pragma wal_autocheckpoint=0;"
                "insert into T_Room values('0208', '2026-12-15 14:00:00.000')");
    // Without a log here the test would not show that rows outside the main file reach the copy.
    ASSERT_TRUE(std::filesystem::exists(DbFile() + "-wal"));
    connection_.SetReadOnly(true);
    connection_.SetConnectionString(JetText(DbFile()));
    std::filesystem::create_directory(dir_.file("backups"));
    const std::string copy = dir_.file("backups/copy.mdb");
    // With no mask the mode of the copy comes from the code alone; a usual mask could turn a wider
    // mode into a narrower one and hide it. The mask is process-wide, so it is put back straight
    // after the call.
    const mode_t mask = umask(0);
    const std::int64_t pages = connection_.BackupTo(copy);
    umask(mask);
    EXPECT_GT(pages, 0);
    struct stat info {};
    // lstat reports a link as a link, where stat would describe its target.
    ASSERT_EQ(lstat(copy.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Counted before the copy is opened for the checks below, which could make files of its own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.file("backups")),
                            std::filesystem::directory_iterator()),
              1)
        << "no journal or log beside the copy";
    SqliteFile copied(copy);
    // The source is in WAL mode and its copy is not, so the copy can be used as one file.
    EXPECT_EQ(copied.Value("pragma journal_mode"), "delete");
    EXPECT_EQ(copied.Value("select RoomNo || ' ' || LastCheckInTime from T_Room"),
              "0208 2026-12-15 14:00:00.000");
    EXPECT_EQ(copied.Value("pragma integrity_check"), "ok");

    // A name the engine would take for a URI is a file's name all the same.
    const std::filesystem::path working = std::filesystem::current_path();
    // The name has to start with "file:" to look like a URI, so it must be relative and the
    // working folder is changed for one call. As a URI, mode=memory would give a database without
    // a file; the absolute path used afterwards shows that a file was made.
    std::filesystem::current_path(dir_.file("backups"));
    EXPECT_GT(connection_.BackupTo("file:uri.mdb?mode=memory"), 0);
    std::filesystem::current_path(working);
    EXPECT_EQ(SqliteFile(dir_.file("backups/file:uri.mdb?mode=memory"))
                  .Value("select count(*) from T_Room"),
              "1");
}

// A copy is only ever a new file: an existing file, a link (to a file, or to
// nothing) in its place is refused and left as it was, nothing is made
// behind a link, and a copy that cannot be made leaves nothing.
TEST_F(DbFileTest, ABackupNeverWritesOverAFileOrThroughALink) {
    MakeClientDb(DbFile(), kSchema);
    connection_.SetConnectionString(JetText(DbFile()));
    const std::string existing = dir_.file("existing.mdb");
    WriteFileBytes(existing, "keep me");
    const std::string victim = dir_.file("victim");
    WriteFileBytes(victim, "keep me too");
    std::filesystem::create_symlink(victim, dir_.file("link-to-file"));
    std::filesystem::create_symlink(dir_.file("nothing-yet"), dir_.file("link-to-nothing"));
    struct Case {
        std::string target;
        std::string says;
    };
    // The link to nothing is the trap: a check that follows links finds no file there, and
    // creating one would make nothing-yet behind the link.
    const Case cases[] = {
        {existing, "the file exists already"},
        {dir_.file("link-to-file"), "the file exists already"},
        {dir_.file("link-to-nothing"), "the file exists already"},
        {dir_.file("no-folder/copy.mdb"), "cannot create the file: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The message may say more than the reason, so the reason is searched for and not
        // compared.
        EXPECT_NE(ErrorOf([&] { connection_.BackupTo(c.target); }).find(c.says), std::string::npos);
    }
    EXPECT_EQ(ReadFileBytes(existing), "keep me");
    EXPECT_EQ(ReadFileBytes(victim), "keep me too");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("nothing-yet")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("link-to-file")));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("link-to-nothing")));
    EXPECT_FALSE(std::filesystem::exists(dir_.file("no-folder")));

    // A source that cannot be read leaves no copy behind.
    DbConnection broken;
    // No file is ever made under this name, so the failure is on the source's side while the
    // target folder is fine.
    broken.SetConnectionString(JetText(dir_.file("missing.mdb")));
    EXPECT_THROW(broken.BackupTo(dir_.file("copy.mdb")), EDbError);
    EXPECT_FALSE(std::filesystem::exists(dir_.file("copy.mdb")));
}

class DbQueryTest : public DbFileTest {
protected:
    // The connection gets its text but is not opened, which leaves the opening to the first
    // statement.
    void SetUp() override {
        MakeClientDb(DbFile(), kSchema);
        connection_.SetConnectionString(JetText(DbFile()));
    }

    // Starts a new statement in the order the query needs. Parameter values of the statement
    // before do not carry over, so they have to be set after this call.
    void Statement(const std::string& sql) {
        query_.Close();
        query_.ClearSql();
        query_.AddSql(sql);
    }

    // As a member of the derived class it is destroyed before the connection_ it was made with.
    DbQuery query_{connection_};
};

TEST_F(DbQueryTest, OpensTheConnectionWhenAStatementRuns) {
    ASSERT_FALSE(connection_.Connected());
    Statement("insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    query_.SetText("RoomNo", "0301");
    query_.SetDateTime("LastCheckInTime", EncodeDateTime(2008, 5, 20));
    EXPECT_EQ(query_.ExecSql(), 1);
    EXPECT_TRUE(connection_.Connected());
}

TEST_F(DbQueryTest, BindsEveryKindOfValueByName) {
    // The statement is added in two pieces, which AddSql joins with a line break, as the
    // comparison below shows.
    Statement("insert into T_IssueCardRecord(RegisterId, CardType, IsCopy, CheckInTime)");
    query_.AddSql(" Values(:RegisterId, :CardType, :IsCopy, :CheckInTime)");
    EXPECT_EQ(query_.Sql(), "insert into T_IssueCardRecord(RegisterId, CardType, IsCopy, "
                            "CheckInTime)\n Values(:RegisterId, :CardType, :IsCopy, :CheckInTime)");
    // Set in another order than the statement names them.
    query_.SetBoolean("IsCopy", true);
    // The lowest 32-bit integer, written as a subtraction because 2147483648 does not fit an int.
    query_.SetInteger("CardType", -2147483647 - 1);
    query_.SetDateTime("CheckInTime", EncodeDateTime(2008, 5, 20, 12));
    // The quotes and the ":2" are there to be taken for SQL; as a bound value they are stored
    // literally. The text goes in as GBK and is found in the file as UTF-8.
    query_.SetText("RegisterId", GBK("登记") + "'1:2'");
    EXPECT_EQ(query_.ExecSql(), 1);

    EXPECT_EQ(SqliteFile(DbFile()).Rows("select RegisterId, CardType, IsCopy, CheckInTime"
                                        " from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{
                  {"登记'1:2'", "-2147483648", "1", "2008-05-20 12:00:00.000"}}));
}

TEST_F(DbQueryTest, ReportsTheRowsAnUpdateChanged) {
    SqliteFile(DbFile()).Exec("insert into T_Room values('a', ''), ('a', ''), ('b', '')");
    Statement("update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    query_.SetDateTime("LastCheckInTime", 1);
    query_.SetText("RoomNo", "a");
    // Two rooms are named 'a', and the count is of the rows changed; a room that does not exist
    // gives 0 below and no error.
    EXPECT_EQ(query_.ExecSql(), 2);
    Statement("update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    query_.SetDateTime("LastCheckInTime", 1);
    query_.SetText("RoomNo", "c");
    EXPECT_EQ(query_.ExecSql(), 0);
}

TEST_F(DbQueryTest, WalksTheRowsOfAResultAndReadsDateTimesByColumnName) {
    SqliteFile(DbFile()).Exec("insert into T_Room values('a', '2008-05-20 01:02:03.004'),"
                              " ('a', NULL), ('a', ''), ('b', '2001-01-01')");
    // The order by rowid fixes the order of the expected values; without it SQL promises none.
    Statement("select LastCheckInTime from T_Room where RoomNo=:RoomNo order by rowid");
    query_.SetText("RoomNo", "a");
    query_.Open();
    std::vector<TDateTime> values;
    for (; !query_.Eof(); query_.Next()) {
        // The name is in another case than the column's. NULL and the empty text both read as 0,
        // so the result has one real moment and two zeros.
        values.push_back(query_.FieldAsDateTime("lastcheckintime"));
    }
    EXPECT_EQ(values, (std::vector<TDateTime>{EncodeDateTime(2008, 5, 20, 1, 2, 3, 4), 0, 0}));
    EXPECT_THROW(query_.FieldAsDateTime("LastCheckInTime"), EDbError); // past the last row
    query_.Close();
    EXPECT_FALSE(query_.Active());
}

TEST_F(DbQueryTest, RefusesMismatchedParametersAndBadStatements) {
    Statement("select * from T_Room where RoomNo=:RoomNo");
    // SQLite itself would treat an unset parameter as NULL and quietly find no row; here it is an
    // error.
    EXPECT_EQ(ErrorOf([&] { query_.Open(); }), "Parameter ':RoomNo' has no value");

    Statement("select * from T_Room where RoomNo=:RoomNo");
    query_.SetText("RoomNo", "a");
    // A value whose name is not in the statement is refused too, so a misspelt name cannot go
    // unnoticed.
    query_.SetText("Room", "a");
    EXPECT_EQ(ErrorOf([&] { query_.Open(); }), "Parameter 'Room' not found");

    Statement("select * from T_Nothing");
    EXPECT_EQ(ErrorOf([&] { query_.Open(); }), "no such table: T_Nothing");
    EXPECT_FALSE(query_.Active());

    // Runs although RoomNo and Room were set earlier: values left over would fail as parameters
    // not found.
    Statement("select RoomNo from T_Room");
    query_.Open();
    EXPECT_EQ(ErrorOf([&] { query_.FieldAsDateTime("Missing"); }), "Field 'Missing' not found");
}

// A room row added through the query; the number of rows it changed.
int AddRoomRow(DbQuery& query, const std::string& room) {
    query.Close();
    query.ClearSql();
    query.AddSql("insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    query.SetText("RoomNo", room);
    query.SetDateTime("LastCheckInTime", EncodeDateTime(2008, 5, 20));
    return query.ExecSql();
}

TEST_F(DbQueryTest, AFileDeletedWhileOpenIsAnErrorUntilAnotherIsPutInItsPlace) {
    ASSERT_EQ(AddRoomRow(query_, "before"), 1);
    // On POSIX a deleted file lives on while it is open, so the engine alone would go on writing
    // into it and report success, and the rows would be lost on closing.
    std::filesystem::remove(DbFile());
    // Not quietly written into the deleted file.
    EXPECT_EQ(ErrorOf([&] { AddRoomRow(query_, "gone"); }), "unable to open database file");
    EXPECT_FALSE(std::filesystem::exists(DbFile()));
    // The journal of the deleted file is not laid over the new one.
    MakeClientDb(DbFile(), kSchema);
    EXPECT_EQ(AddRoomRow(query_, "back"), 1);
    SqliteFile db(DbFile());
    // The single row "back" shows that neither the first row nor the refused one came over into
    // the new file.
    EXPECT_EQ(db.Rows("select RoomNo from T_Room"),
              (std::vector<std::vector<std::string>>{{"back"}}));
    EXPECT_EQ(db.Value("pragma integrity_check"), "ok");
}

TEST_F(DbQueryTest, AFileReplacedWhileOpenIsTakenUpByTheNextStatement) {
    ASSERT_EQ(AddRoomRow(query_, "old"), 1);
    const std::string other = dir_.file("Other.mdb");
    MakeClientDb(other, kSchema);
    SqliteFile(other).Exec("insert into T_Room values('other', NULL)");
    // The rename puts the other file in place in one step, so the path is never missing; the open
    // connection still holds the old file and has to notice that the path now means another one.
    std::filesystem::rename(other, DbFile());
    EXPECT_EQ(AddRoomRow(query_, "new"), 1);
    EXPECT_EQ(SqliteFile(DbFile()).Rows("select RoomNo from T_Room order by rowid"),
              (std::vector<std::vector<std::string>>{{"other"}, {"new"}}));
}

TEST_F(DbQueryTest, AStoredTextThatIsNoDateIsAnError) {
    SqliteFile(DbFile()).Exec("insert into T_Room values('a', 'soon')");
    Statement("select LastCheckInTime from T_Room");
    // Opening the result succeeds; the error comes when the field is read as a date-time, and it
    // names the stored text.
    query_.Open();
    EXPECT_EQ(ErrorOf([&] { query_.FieldAsDateTime("LastCheckInTime"); }),
              "'soon' is not a valid date and time");
}

} // namespace
