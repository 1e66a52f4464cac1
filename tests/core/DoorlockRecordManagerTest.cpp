// The record manager on Client.mdb: its file, start-up and failures. The
// store's cases that hold for both back ends (room times, keys, issue
// records) are RecordStoreBackendTest's, SQLite's own looks in its row.

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/RecordStoreUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "support/ClientDb.h"
#include "support/Privileges.h"
#include "support/TempDir.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Passed to MakeClientDb by MakeDb, so a fresh database has the tables of the program's own schema
// under DOORLOCK_SOURCE_DIR. A test that needs another shape changes the file afterwards through
// SqliteFile.
const std::string kSchema = ClientDbSchemaFile(DOORLOCK_SOURCE_DIR);

// A program folder with a real log and, unless told otherwise, a fresh
// Client.mdb made from the schema; the store under test is opened on it.
class RecordStoreTest : public ::testing::Test {
protected:
    // Only the log is set up here. Whether Client.mdb exists, and in what state, is each test's
    // own choice, made before the store is opened.
    void SetUp() override { gLogFile = std::make_unique<TLogFile>(dir_.file("20080520.LOG")); }
    void TearDown() override {
        // The stores write to gLogFile, so both go before it. Resetting gRecordManager also clears
        // up after a test that an ASSERT ended before it reached StopRecordManager.
        store_.reset();
        gRecordManager.reset();
        gLogFile.reset();
    }

    // The same path StartRecordManager(dir_.dir()) arrives at, so tests of the global manager and
    // tests of store_ work on one file.
    std::string DbFile() const { return dir_.file("Client.mdb"); }
    void MakeDb() { MakeClientDb(DbFile(), kSchema); }

    // The file name has to be set before Open. An exception from Open passes through to the test,
    // and the returned reference is good only until store_ is replaced or reset by TearDown.
    TDoorlockRecordManager& OpenStore() {
        store_ = std::make_unique<TDoorlockRecordManager>();
        store_->SetDatabaseFileName(DbFile());
        store_->Open();
        return *store_;
    }

    // The texts of the log entries written so far, without their time stamps.
    std::vector<std::string> LogTexts() const {
        // The file is read afresh on each call, so the result holds everything since the log was
        // created or last removed, not just what is new since the previous call.
        const std::string bytes = ReadFileBytes(gLogFile->LogFileName());
        std::vector<std::string> texts;
        size_t start = 0;
        while (start < bytes.size()) {
            size_t end = bytes.find("\r\n", start);
            if (end == std::string::npos) {
                // A last line without its line end still counts as an entry.
                end = bytes.size();
            }
            const std::string entry = bytes.substr(start, end - start);
            // The first 20 characters are the time stamp. A shorter line is kept whole, so it
            // shows up in a comparison instead of making substr throw.
            texts.push_back(entry.size() >= 20 ? entry.substr(20) : entry);
            // Steps over the two bytes of the line end. After an unterminated last line this lands
            // beyond the size, which ends the loop.
            start = end + 2;
        }
        return texts;
    }

    TempDir dir_;
    // Declared after dir_ and therefore destroyed before it, so the store is gone by the time its
    // folder is.
    std::unique_ptr<TDoorlockRecordManager> store_;
};

// Functions, not constants: date-times are not made during static initialisation.
TDateTime May20() {
    // The 123 milliseconds make a store that keeps whole seconds only fail the comparisons.
    return EncodeDateTime(2008, 5, 20, 14, 30, 15, 123);
}
TDateTime May21() {
    // Seven milliseconds need padding in the stored text: it must read 08:00:00.007, not
    // 08:00:00.7, which would be 700.
    return EncodeDateTime(2008, 5, 21, 8, 0, 0, 7);
}

// No database is made and Open is not called: the text follows from the name alone. The blank in
// the folder name goes in without quotes, and the blank before the first semicolon is part of the
// expected text.
TEST_F(RecordStoreTest, BuildsTheJetStyleConnectionTextFromTheFileName) {
    TDoorlockRecordManager store;
    store.SetDatabaseFileName("/opt/door lock/Client.mdb");
    EXPECT_EQ(store.DatabaseFileName(), "/opt/door lock/Client.mdb");
    EXPECT_EQ(store.ConnectionString(),
              "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/opt/door lock/Client.mdb "
              ";Persist Security Info=False;Jet OLEDB:Database Password=");
}

TEST_F(RecordStoreTest, AnInsertTheDatabaseRefusesIsLoggedAsTheEngineSaysIt) {
    MakeDb();
    SqliteFile db(DbFile());
    // This index makes SQLite refuse the second AddRoom for room 0301. It is created before the
    // store opens the file.
    db.Exec("create unique index UX_Room on T_Room(RoomNo)");
    auto& store = OpenStore();

    store.AddRoom("0301", May20());
    store.AddRoom("0301", May21());

    // The first entry is from the AddRoom that worked, with the room number directly after the
    // text. The second is SQLite's message with nothing added.
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{GBK("新建房间") + "0301",
                                                    "UNIQUE constraint failed: T_Room.RoomNo"}));
    // The refused insert threw nothing at the caller and left the first row with its time.
    EXPECT_EQ(store.GetLastCheckInTime("0301"), May20());
}

TEST_F(RecordStoreTest, AMissingDatabaseIsLoggedOncePerOperationUntilItAppears) {
    // Start-up cannot open the file, yet the global manager has to exist afterwards, since later
    // operations try the file again.
    StartRecordManager(dir_.dir());
    ASSERT_NE(gRecordManager, nullptr);
    auto& store = *gRecordManager;
    EXPECT_EQ(store.DatabaseFileName(), dir_.file("Client.mdb"));

    // A read that fails gives 0, the same value a caller would have to treat as no known check-in.
    EXPECT_EQ(store.GetLastCheckInTime("0301"), 0);
    store.UpdateLastCheckInTime("0301", May20());
    store.AddRoom("0301", May20());
    store.AddIssueCardRecord("", "1", "0301", 1, May20(), May20(), May21(), false, "Test", May20());

    const std::string cannotOpen = "unable to open database file";
    EXPECT_EQ(LogTexts(), std::vector<std::string>(5, cannotOpen)); // start-up + 4 operations
    EXPECT_FALSE(std::filesystem::exists(DbFile())) << "the store must never create the file";

    MakeDb();
    // No room 0301 exists in the new file, so the update adds it. That is the one further log
    // entry: 5 failures + 1 new room = 6, and the read that follows logs nothing.
    store.UpdateLastCheckInTime("0301", May20());
    EXPECT_EQ(store.GetLastCheckInTime("0301"), May20());
    EXPECT_EQ(LogTexts().size(), 6u);
    EXPECT_EQ(LogTexts().back(), GBK("新建房间") + "0301");

    // Ends the global manager, so the reference store must not be used from here on.
    StopRecordManager();
    EXPECT_EQ(gRecordManager, nullptr);
}

TEST_F(RecordStoreTest, AFileThatIsNoDatabaseIsLoggedAtStartUp) {
    // The content matters: a file of zero bytes would count as an empty database to SQLite, while
    // 4096 letters fail its header check.
    WriteFileBytes(DbFile(), std::string(4096, 'x'));
    StartRecordManager(dir_.dir());
    ASSERT_NE(gRecordManager, nullptr);
    EXPECT_EQ(gRecordManager->GetLastCheckInTime("0301"), 0);
    // One entry from start-up and one from the read, which tried the file again.
    EXPECT_EQ(LogTexts(), std::vector<std::string>(2, "file is not a database"));
    StopRecordManager();
}

// At start-up the store's tables are checked; what is missing is named in
// a warning (the log, and standard error when headless).
TEST_F(RecordStoreTest, StartUpNamesTheTablesAndColumnsTheDatabaseLacks) {
    struct Case {
        const char* name;
        const char* change; // "" for a zero-byte file
        // What the warning must list: a missing table by its name alone, without its columns, and
        // a missing column as table.column, joined by a comma and a blank.
        const char* missing;
        const char* switches; // the switches under which cards are refused
    };
    const Case cases[] = {
        {"ZeroByteFile", "", "T_Room, T_IssueCardRecord",
         "UseNativeDoorlockDb 或 SaveDoorlockRecord"},
        {"NoRecordTable", "drop table T_IssueCardRecord", "T_IssueCardRecord",
         "SaveDoorlockRecord"},
        {"NoRoomTime", "alter table T_Room drop column LastCheckInTime", "T_Room.LastCheckInTime",
         "UseNativeDoorlockDb"},
        // A record's row is found again by its rowid: no Id is needed.
        {"NoIdButAGuestName",
         "alter table T_IssueCardRecord rename column Id to RecordId; "
         "alter table T_IssueCardRecord drop column GuestName",
         "T_IssueCardRecord.GuestName", "SaveDoorlockRecord"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the file of the case before, whose tables have been altered.
        std::filesystem::remove(DbFile());
        // With the old log gone, the comparison below is with exactly one entry, the warning of
        // this case.
        std::filesystem::remove(gLogFile->LogFileName());
        if (*c.change) {
            MakeDb();
            // The temporary connection ends with this statement, before StartRecordManager opens
            // the file.
            SqliteFile(DbFile()).Exec(c.change);
        } else {
            WriteFileBytes(DbFile(), "");
        }
        StartRecordManager(dir_.dir());
        // The log is in GBK, so the Chinese parts are converted. Comparing the whole vector also
        // proves that the lacks are gathered in a single warning, not one line for each.
        EXPECT_EQ(LogTexts(), std::vector<std::string>{GBK("警告：记录库（SQLite ") + DbFile() +
                                                       GBK("）缺少 ") + c.missing + GBK("。打开 ") +
                                                       Utf8ToGbk(c.switches) +
                                                       GBK(" 后，发卡一律不写卡，应答 500")});
        StopRecordManager();
    }
    // A whole database: not a word.
    std::filesystem::remove(DbFile());
    std::filesystem::remove(gLogFile->LogFileName());
    MakeDb();
    StartRecordManager(dir_.dir());
    // The log was removed just above, so if start-up had written even one line, the file would be
    // there again.
    EXPECT_FALSE(std::filesystem::exists(gLogFile->LogFileName()));
    StopRecordManager();
}

// Client.mdb as the first schema made it: no Desk, no index by room and
// time.
const char* const kFirstSchema =
    "CREATE TABLE T_Room (RoomNo TEXT, LastCheckInTime TEXT);"
    "CREATE INDEX IX_Room_RoomNo ON T_Room (RoomNo);"
    "CREATE TABLE T_IssueCardRecord (Id INTEGER PRIMARY KEY, RegisterId TEXT, CardNo TEXT,"
    " RoomNo TEXT, CardType INTEGER, LastCheckInTime TEXT, CheckInTime TEXT,"
    " CheckOutTime TEXT, IsCopy INTEGER, GuestName TEXT, OpratingTime TEXT);"
    "INSERT INTO T_Room VALUES('000208', '2026-12-14 13:35:00.000');"
    "INSERT INTO T_IssueCardRecord VALUES(1, 'R1', '850660959', '000208', 1,"
    " '2026-12-14 13:35:00.000', '2026-12-14 14:00:00.000', '2026-12-16 12:00:00.000', 0,"
    " 'Guest', '2026-12-14 14:05:12.345');";

// Looked at only, an old file stays as it is; opened by the program, it
// gains the column and the index, keeps every row, and a room's history is
// then found through the index.
TEST_F(RecordStoreTest, AClientMdbOfTheFirstSchemaGainsTheDeskAndTheRoomIndexWhenOpened) {
    WriteFileBytes(DbFile(), ""); // an empty database
    SqliteFile(DbFile()).Exec(kFirstSchema);
    // Taken after the old tables and rows are in, as the measure for the read-only look below.
    const std::string before = ReadFileBytes(DbFile());
    {
        TRecordStoreOption option;
        // Opened for looking only, by the last argument: the missing Desk column must be coped
        // with in the reading, as it may not be added.
        const auto reader = MakeRecordStore(option, dir_.dir(), true);
        const auto rows = reader->FindIssueRecords(
            {TIssueRecordQuery::Kind::Room, "000208", std::nullopt, std::nullopt});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].CardNo, "850660959");
        // A column the file does not have reads as an empty text, not as an error.
        EXPECT_EQ(rows[0].Desk, "");
    }
    // Compared byte by byte, so even a change that no query would show counts as a failure.
    EXPECT_EQ(ReadFileBytes(DbFile()), before);

    auto& store = OpenStore();
    store.SetDesk("frontdesk1:8886");
    store.AddIssueCardRecord("R2", "850660960", "000208", 1, May20(), May20(), May21(), true,
                             "Guest", May21());
    SqliteFile db(DbFile());
    // The coalesce tells an unset Desk from an empty one: the old row must hold NULL in the added
    // column. The new row gets Id 2 from SQLite, one above the old row's 1, and its true copy flag
    // is stored as 1.
    EXPECT_EQ(db.Rows("select Id, RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
                      " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime,"
                      " coalesce(Desk, 'NULL') from T_IssueCardRecord order by Id"),
              (Rows{{"1", "R1", "850660959", "000208", "1", "2026-12-14 13:35:00.000",
                     "2026-12-14 14:00:00.000", "2026-12-16 12:00:00.000", "0", "Guest",
                     "2026-12-14 14:05:12.345", "NULL"},
                    {"2", "R2", "850660960", "000208", "1", "2008-05-20 14:30:15.123",
                     "2008-05-20 14:30:15.123", "2008-05-21 08:00:00.007", "1", "Guest",
                     "2008-05-21 08:00:00.007", "frontdesk1:8886"}}));
    // The new issue record carries a last check-in time for the same room, but adding it leaves
    // T_Room alone. That time changes only through the room methods.
    EXPECT_EQ(db.Rows("select * from T_Room"), (Rows{{"000208", "2026-12-14 13:35:00.000"}}));
    std::string plan;
    for (const auto& row : db.Rows("explain query plan select * from T_IssueCardRecord"
                                   " where RoomNo = '000208' order by OpratingTime desc")) {
        // The last column of a query plan row is its readable description.
        plan += row.back() + "\n";
    }
    // The equality on RoomNo is answered by the index instead of a scan of the whole table.
    EXPECT_NE(plan.find("USING INDEX IX_IssueCardRecord_RoomTime (RoomNo=?)"), std::string::npos)
        << plan;
    // A temporary B-tree would mean that SQLite sorts the rows itself. Without one, the order by
    // OpratingTime comes straight from the index.
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    EXPECT_TRUE(LogTexts().empty());
}

TEST_F(RecordStoreTest, AReadOnlyDatabaseFailsEachOperationUntilItMayBeWritten) {
    MakeDb();
    SqliteFile(DbFile()).Exec("insert into T_Room values('0301', '2008-05-20 14:30:15.123')");
    ASSERT_EQ(chmod(DbFile().c_str(), 0444), 0);
    {
        // A superuser can write a file of mode 0444, and then nothing here would fail. This object
        // spans the block in which the mode must count, and ends before the mode is changed back.
        ScopedFilePermissionsObeyed obeyed;
        // Built by hand rather than by OpenStore, because Open is expected to throw here and the
        // store is to be used all the same.
        store_ = std::make_unique<TDoorlockRecordManager>();
        store_->SetDatabaseFileName(DbFile());
        EXPECT_THROW(store_->Open(), std::exception);
        store_->UpdateLastCheckInTime("0301", May21());
        store_->AddRoom("0302", May21());
        // Even the read fails, though the row is there, and gives 0 instead of the stored time.
        EXPECT_EQ(store_->GetLastCheckInTime("0301"), 0);
        // Three entries for three operations: the failed Open reports by its exception and adds no
        // line.
        EXPECT_EQ(LogTexts(), std::vector<std::string>(3, "attempt to write a readonly database"));
    }
    ASSERT_EQ(chmod(DbFile().c_str(), 0644), 0);
    ScopedFilePermissionsObeyed obeyed;
    // The same object as before, with no second call of Open: the operation itself opens the file
    // once it may be written.
    store_->UpdateLastCheckInTime("0301", May21());
    EXPECT_EQ(store_->GetLastCheckInTime("0301"), May21());
    // Room 0301 was already in the table, so this update creates nothing and logs nothing.
    EXPECT_EQ(LogTexts().size(), 3u);
}

TEST_F(RecordStoreTest, AFailedUpdateIsLoggedOnceAndAddsNoRoom) {
    MakeDb();
    SqliteFile db(DbFile());
    // Dropped before the store is opened, and Open must still succeed, since OpenStore would pass
    // on an exception.
    db.Exec("drop table T_Room");
    auto& store = OpenStore();

    store.UpdateLastCheckInTime("0301", May20());
    EXPECT_EQ(store.GetLastCheckInTime("0301"), 0);
    store.AddRoom("0301", May20());

    // One line each for the update, the read and AddRoom. An update that went on to insert the
    // room after its failure would have logged a fourth.
    EXPECT_EQ(LogTexts(), std::vector<std::string>(3, "no such table: T_Room"));
    // The store goes on working once the table is back.
    db.Exec("create table T_Room(RoomNo TEXT, LastCheckInTime TEXT)");
    // The store is not reopened. With the table back and empty, the update adds the room.
    store.UpdateLastCheckInTime("0301", May20());
    EXPECT_EQ(store.GetLastCheckInTime("0301"), May20());
}

TEST_F(RecordStoreTest, WritesWhileAnotherProgramReadsTheFile) {
    MakeDb();
    auto& store = OpenStore();
    store.AddRoom("0301", May20());
    SqliteFile reader(DbFile());
    reader.Exec("begin; select count(*) from T_Room;"); // holds a read snapshot

    // In write-ahead logging a writer does not wait for readers, so both writes succeed while the
    // snapshot is held.
    store.UpdateLastCheckInTime("0301", May21());
    store.AddIssueCardRecord("", "1", "0301", 1, May21(), May21(), May21(), false, "Test", May21());

    // A write refused because of the reader would have left a second entry.
    EXPECT_EQ(LogTexts().size(), 1u); // only the new room
    EXPECT_EQ(store.GetLastCheckInTime("0301"), May21());
    // Ends the snapshot, without which the same connection would go on seeing the tables as they
    // were before the record was added.
    reader.Exec("commit");
    EXPECT_EQ(reader.Value("select count(*) from T_IssueCardRecord"), "1");
    // The journal mode is kept in the file itself, so a new connection sees what the store has
    // set.
    EXPECT_EQ(SqliteFile(DbFile()).Value("pragma journal_mode"), "wal");
}

TEST_F(RecordStoreTest, ManyThreadsUseTheStoreAtOnce) {
    MakeDb();
    auto& store = OpenStore();
    constexpr int kThreads = 6;
    constexpr int kRounds = 15;

    std::atomic<int> readErrors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The number t is copied because the loop changes it. The store and the counter are taken
        // by reference, and both outlive the threads, which are joined below.
        threads.emplace_back([&store, &readErrors, t] {
            const std::string room = "R" + std::to_string(t);
            for (int i = 1; i <= kRounds; ++i) {
                // Adding i moves the time by whole days: round 1 is 21 May 2008 and round 15 is 4
                // June 2008.
                const TDateTime time = May20() + i;
                store.UpdateLastCheckInTime(room, time);
                // Each thread has a room of its own, so no other thread can change the time
                // between its update and this read.
                if (store.GetLastCheckInTime(room) != time) {
                    ++readErrors;
                }
                store.AddIssueCardRecord(std::to_string(i), std::to_string(t), room, 1, time, time,
                                         time + 1, i % 2 == 0, "Test", time);
            }
        });
    }
    for (auto& thread : threads) {
        // The counter and the tables are final only after all threads have ended.
        thread.join();
    }

    EXPECT_EQ(readErrors, 0);
    SqliteFile db(DbFile());
    EXPECT_EQ(db.Value("select count(*) from T_Room"), std::to_string(kThreads));
    // 6 threads with 15 rounds each make 90 records. A lost or doubled insert changes the count.
    EXPECT_EQ(db.Value("select count(*) from T_IssueCardRecord"),
              std::to_string(kThreads * kRounds));
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(store.GetLastCheckInTime("R" + std::to_string(t)), May20() + kRounds);
    }
    // Only the first update of each room logs, as a new room.
    const auto texts = LogTexts();
    EXPECT_EQ(texts.size(), static_cast<size_t>(kThreads));
    for (const auto& text : texts) {
        // A search that may start only at position 0 is a test for the prefix.
        EXPECT_EQ(text.rfind(GBK("新建房间"), 0), 0u) << text;
    }
}

// What the console shows of the store never waits for a card: the
// description is answered while a card's transaction holds the store.
TEST_F(RecordStoreTest, TheDescriptionIsAnsweredWhileACardsTransactionIsOpen) {
    MakeDb();
    auto& store = OpenStore();
    store.SetDesk("frontdesk1:8886");
    // Declared outside the block on purpose: the future of std::async waits for its task when
    // destroyed. If the ASSERT below fails, the card is released first, so a description stuck
    // behind it can finish instead of hanging the test.
    std::future<std::string> described;
    {
        TCardTransaction card(store, "010208");
        ASSERT_TRUE(card.Ok());
        described = std::async(std::launch::async, [&store] { return store.Describe(); });
        // The limit only matters in the failing case, since a description that needs no lock is
        // ready long before ten seconds.
        ASSERT_EQ(described.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the description waited for the card";
    }
    EXPECT_EQ(described.get(), "SQLite " + DbFile() + " Desk=frontdesk1:8886");
    // With false the desk is left out, though it is still set.
    EXPECT_EQ(store.Describe(false), "SQLite " + DbFile());
}

} // namespace
