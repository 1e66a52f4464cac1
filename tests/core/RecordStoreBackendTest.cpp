// The record store's cases on both back ends, from one table: the embedded
// Client.mdb and a PostgreSQL database of a throwaway cluster. What differs
// between them (how rows look to another tool, which rooms one card's
// transaction holds) is said by the back end's row in kBackends.

#include "doorlock/DbAccessUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/PgRecordStoreUnit.h"
#include "doorlock/SqliteRecordStoreUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "support/ClientDb.h"
#include "support/LogReader.h"
#include "support/PgCluster.h"
#include "support/TempDir.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

struct Backend {
    const char* name;
    bool postgres;
    // A card's transaction holds only its room (true), or the whole store.
    bool roomsApart;
    // Room times as another tool may have left them (SQL literals), and the
    // stamp each reads as; 1899-12-30 00:00:00.000 is 0, no time.
    std::vector<std::pair<std::string, std::string>> roomTimesLeft;
    // A room of two rows reads as the one added first (SQLite's rows come
    // in the order they were added; PostgreSQL promises none).
    bool firstRowOfARoomRead;
    // How another tool sees the records of AnIssueRecordKeepsEveryValue
    // beyond their values (SQLite's columns take any type: the types the
    // store gave them, and SQLite's own date functions reading the times);
    // "" for nothing more.
    const char* recordsToOtherTools;
    Rows recordsSeen;
};

void PrintTo(const Backend& backend, std::ostream* os) {
    *os << backend.name;
}

const Backend kBackends[] = {
    {"Sqlite",
     false,
     false,
     {{"'2008-05-20 14:30:15.123'", "2008-05-20 14:30:15.123"},
      {"'2008-05-21 08:00'", "2008-05-21 08:00:00.000"},
      {"''", "1899-12-30 00:00:00.000"}},
     true,
     "select typeof(RegisterId), typeof(CardNo), typeof(CardType), typeof(IsCopy),"
     " round((julianday(CheckOutTime) - julianday(CheckInTime)) * 24), date(OpratingTime)"
     " from T_IssueCardRecord order by Id",
     {{"text", "text", "integer", "integer", "46.0", "2008-05-20"},
      {"text", "text", "integer", "integer", "46.0", "2008-05-20"}}},
    {"PostgreSQL",
     true,
     true,
     {{"'2008-05-20 14:30:15.123'", "2008-05-20 14:30:15.123"},
      {"'2008-05-21 08:00'", "2008-05-21 08:00:00.000"}},
     false,
     "",
     {}},
};

TDateTime May20() {
    return EncodeDateTime(2008, 5, 20, 14, 30, 15, 123);
}
TDateTime May21() {
    return EncodeDateTime(2008, 5, 21, 8, 0, 0, 7);
}
std::string Stamp(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

class RecordStoreBackendTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        gLogFile = std::make_unique<TLogFile>(dir_.file("20261215.LOG"));
        if (GetParam().postgres) {
            connection_ = SharedPgCluster().NewDatabase();
        } else {
            MakeClientDb(dir_.file("Client.mdb"), ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        }
    }
    void TearDown() override {
        gRecordManager.reset();
        gLogFile.reset();
    }

    // One desk's store on this test's database.
    std::unique_ptr<TDoorlockRecordManager> Desk(int lockTimeoutMs = 5000) {
        if (GetParam().postgres) {
            return std::make_unique<TDoorlockRecordManager>(
                std::make_unique<TPgRecordStore>(connection_, lockTimeoutMs));
        }
        return std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TSqliteRecordStore>(dir_.file("Client.mdb"), lockTimeoutMs));
    }

    // A select as another tool sees it; Time(column) and Flag(column) give
    // both back ends' values the same look.
    Rows Query(const std::string& sql) {
        if (GetParam().postgres) {
            return PgDatabase(connection_).Rows(sql);
        }
        return SqliteFile(dir_.file("Client.mdb")).Rows(sql);
    }
    void Exec(const std::string& sql) {
        if (GetParam().postgres) {
            PgDatabase(connection_).Exec(sql);
        } else {
            SqliteFile(dir_.file("Client.mdb")).Exec(sql);
        }
    }
    std::string Time(const std::string& column) const {
        return GetParam().postgres
                   ? "coalesce(to_char(" + column + ", 'YYYY-MM-DD HH24:MI:SS.MS'), 'NULL')"
                   : column;
    }
    std::string Flag(const std::string& column) const {
        return GetParam().postgres ? column + "::int" : column;
    }

    std::vector<std::string> Log() { return ReadLogEntries(gLogFile->LogFileName()); }

    // The columns of the index by room and time, in its order, lower case;
    // none when there is no such index.
    std::vector<std::string> RoomTimeIndexColumns() {
        std::vector<std::string> columns;
        const Rows rows =
            GetParam().postgres
                ? Query("select lower(a.attname) from pg_index i"
                        " join pg_attribute a on a.attrelid = i.indrelid"
                        " and a.attnum = any(i.indkey)"
                        " where i.indexrelid = to_regclass('ix_issuecardrecord_roomtime')"
                        " order by array_position(i.indkey, a.attnum)")
                : Query("select lower(name) from pragma_index_info('IX_IssueCardRecord_RoomTime')"
                        " order by seqno");
        for (const auto& row : rows) {
            columns.push_back(row[0]);
        }
        return columns;
    }

    // Takes the issue records back to how the first schema made them: no
    // Desk, no index by room and time.
    void MakeIssueRecordsOld() {
        Exec("drop index IX_IssueCardRecord_RoomTime;"
             " alter table T_IssueCardRecord drop column Desk");
    }

    // Start-up on this test's store, with the desk's name.
    void StartUp(const std::string& desk) {
        WriteFileBytes(dir_.file("Option.ini"),
                       "[RecordStore]\r\nDesk=" + desk + "\r\n" +
                           (GetParam().postgres ? "Connection=" + connection_ + "\r\n" : ""));
        StartRecordManager(dir_.dir());
        ASSERT_NE(gRecordManager, nullptr);
    }

    TempDir dir_;
    std::string connection_;
};

// A card through its transaction, as WriteGuestCard records it.
void RecordCard(TDoorlockRecordManager& desk, const std::string& registerId,
                const std::string& room, const std::string& cardNo) {
    TCardTransaction card(desk, room);
    ASSERT_TRUE(card.Ok());
    ASSERT_TRUE(card.AddIssueCardRecord(registerId, "0", room, 1, May20(), May20(), May21(), false,
                                        "Test", May20()));
    ASSERT_TRUE(card.SetIssueCardNo(cardNo, May21()));
    ASSERT_TRUE(card.Commit());
}

TEST_P(RecordStoreBackendTest, RoomTimesAreStoredAndFoundWhateverTheKey) {
    auto desk = Desk();
    desk->Open();
    const std::vector<std::string> keys = {
        "0301",          "0'301", "A\"1\"", "1:2",
        ":RoomNo",       "$1",    "%_*",    "x'; delete from T_Room; --",
        GBK("东楼3层01")};
    for (const std::string& key : keys) {
        SCOPED_TRACE(GbkToUtf8(key));
        EXPECT_EQ(desk->GetLastCheckInTime(key), 0);
        desk->UpdateLastCheckInTime(key, May20()); // adds the room
        desk->UpdateLastCheckInTime(key, May21()); // changes it
        EXPECT_EQ(desk->GetLastCheckInTime(key), May21());
    }
    EXPECT_EQ(Query("select count(*) from T_Room"), (Rows{{std::to_string(keys.size())}}));
    std::vector<std::string> expected;
    for (const std::string& key : keys) {
        expected.push_back(GBK("新建房间") + key);
    }
    EXPECT_EQ(Log(), expected);
    EXPECT_EQ(Query("select " + Time("LastCheckInTime") + " from T_Room where RoomNo='" +
                    GbkToUtf8(GBK("东楼3层01")) + "'"),
              (Rows{{Stamp(May21())}}));
}

TEST_P(RecordStoreBackendTest, EveryRowOfARoomIsUpdatedAndAnEmptyTimeReadsAsZero) {
    Exec("insert into T_Room(RoomNo, LastCheckInTime) values('0301', NULL), ('0302', NULL),"
         " ('0301', NULL)");
    auto desk = Desk();
    EXPECT_EQ(desk->GetLastCheckInTime("0301"), 0);
    desk->UpdateLastCheckInTime("0301", May20());
    EXPECT_EQ(Query("select RoomNo, " + Time("LastCheckInTime") +
                    " from T_Room order by RoomNo, LastCheckInTime"),
              (Rows{{"0301", Stamp(May20())}, {"0301", Stamp(May20())}, {"0302", "NULL"}}));
    desk->AddRoom("0302", May21()); // a second row, and the log says so
    EXPECT_EQ(Query("select count(*) from T_Room where RoomNo='0302'"), (Rows{{"2"}}));
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("新建房间") + "0302"});
    // A new room added twice: two rows, each logged.
    desk->AddRoom("0303", May20());
    desk->AddRoom("0303", May21());
    EXPECT_EQ(Query("select count(*) from T_Room where RoomNo='0303'"), (Rows{{"2"}}));
    EXPECT_EQ(Log(), (std::vector<std::string>{GBK("新建房间") + "0302", GBK("新建房间") + "0303",
                                               GBK("新建房间") + "0303"}));
    if (GetParam().firstRowOfARoomRead) {
        EXPECT_EQ(desk->GetLastCheckInTime("0303"), May20());
    }
}

// Times another tool left in the store are read as they stand.
TEST_P(RecordStoreBackendTest, RoomTimesAnotherToolLeftAreRead) {
    const auto& left = GetParam().roomTimesLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        Exec("insert into T_Room(RoomNo, LastCheckInTime) values('R" + std::to_string(i) + "', " +
             left[i].first + ")");
    }
    auto desk = Desk();
    for (std::size_t i = 0; i < left.size(); ++i) {
        SCOPED_TRACE(left[i].first);
        EXPECT_EQ(Stamp(desk->GetLastCheckInTime("R" + std::to_string(i))), left[i].second);
    }
    EXPECT_TRUE(Log().empty());
}

TEST_P(RecordStoreBackendTest, AnIssueRecordKeepsEveryValue) {
    auto desk = Desk();
    const TDateTime in = EncodeDateTime(2008, 5, 20, 14, 0);
    const TDateTime out = EncodeDateTime(2008, 5, 22, 12, 0);
    const TDateTime operating = EncodeDateTime(2008, 5, 20, 14, 31, 2, 999);
    desk->AddIssueCardRecord("REG-1", "-2147483648", "0301", 1, May20(), in, out, true, GBK("张三"),
                             operating);
    desk->AddIssueCardRecord("", "9223372036854775807", "0302", 1, 0, in, out, false, "Test",
                             operating);
    EXPECT_EQ(Query("select RegisterId, CardNo, RoomNo, CardType, " + Time("LastCheckInTime") +
                    ", " + Time("CheckInTime") + ", " + Time("CheckOutTime") + ", " +
                    Flag("IsCopy") + ", GuestName, " + Time("OpratingTime") +
                    " from T_IssueCardRecord order by Id"),
              (Rows{{"REG-1", "-2147483648", "0301", "1", "2008-05-20 14:30:15.123",
                     "2008-05-20 14:00:00.000", "2008-05-22 12:00:00.000", "1",
                     GbkToUtf8(GBK("张三")), "2008-05-20 14:31:02.999"},
                    {"", "9223372036854775807", "0302", "1", "1899-12-30 00:00:00.000",
                     "2008-05-20 14:00:00.000", "2008-05-22 12:00:00.000", "0", "Test",
                     "2008-05-20 14:31:02.999"}}));
    if (*GetParam().recordsToOtherTools) {
        EXPECT_EQ(Query(GetParam().recordsToOtherTools), GetParam().recordsSeen);
    }
    EXPECT_TRUE(Log().empty());
}

TEST_P(RecordStoreBackendTest, ACardsTransactionKeepsAllOfItOrNothing) {
    auto desk = Desk();
    desk->UpdateLastCheckInTime("0301", May20());
    {
        TCardTransaction card(*desk, "0301");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.UpdateLastCheckInTime("0301", May21()));
        EXPECT_TRUE(card.AddRoom("0302", May21()));
        EXPECT_TRUE(card.AddIssueCardRecord("kept", "1", "0301", 1, May21(), May21(), May21(),
                                            false, "Test", May21()));
        EXPECT_TRUE(card.Commit());
    }
    {
        // Gone before its commit: nothing of it stays.
        TCardTransaction card(*desk, "0301");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.UpdateLastCheckInTime("0301", May20()));
        EXPECT_TRUE(card.AddRoom("0303", May20()));
        EXPECT_TRUE(card.AddIssueCardRecord("undone", "2", "0301", 1, May20(), May20(), May20(),
                                            false, "Test", May20()));
        TDateTime seen = 0;
        EXPECT_TRUE(card.GetLastCheckInTime("0301", seen));
        EXPECT_EQ(seen, May20()); // its own change, inside
    }
    EXPECT_EQ(desk->GetLastCheckInTime("0301"), May21());
    EXPECT_EQ(Query("select RoomNo from T_Room order by RoomNo"), (Rows{{"0301"}, {"0302"}}));
    EXPECT_EQ(Query("select RegisterId from T_IssueCardRecord"), (Rows{{"kept"}}));
}

TEST_P(RecordStoreBackendTest, AClientMdbReplacedDuringACardFailsItsCommit) {
    if (GetParam().postgres) {
        GTEST_SKIP() << "a file of the SQLite store";
    }
    auto desk = Desk();
    {
        TCardTransaction card(*desk, "0301");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.AddRoom("0301", May20()));
        // Another Client.mdb put in the file's place while the card is
        // written: the card's records must not end in the file that is gone
        // while the card is reported recorded.
        const std::string other = dir_.file("Other.mdb");
        MakeClientDb(other, ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        std::filesystem::rename(other, dir_.file("Client.mdb"));
        EXPECT_TRUE(card.AddIssueCardRecord("r", "1", "0301", 1, May20(), May20(), May20(), false,
                                            "Test", May20()));
        EXPECT_FALSE(card.Commit());
    }
    EXPECT_EQ(Query("select count(*) from T_Room"), (Rows{{"0"}}));
    // The next card goes to the file that carries the name now.
    TCardTransaction next(*desk, "0302");
    ASSERT_TRUE(next.Ok());
    EXPECT_TRUE(next.AddRoom("0302", May21()));
    EXPECT_TRUE(next.Commit());
    EXPECT_EQ(Query("select RoomNo from T_Room"), (Rows{{"0302"}}));
}

TEST_P(RecordStoreBackendTest, AFailedStepEndsTheTransactionAndIsLoggedOnce) {
    auto desk = Desk();
    Exec("drop table T_IssueCardRecord");
    {
        TCardTransaction card(*desk, "0301");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.AddRoom("0301", May20()));
        // Refused at once, or kept back and refused before the card is
        // written.
        EXPECT_FALSE(card.AddIssueCardRecord("r", "1", "0301", 1, May20(), May20(), May20(), false,
                                             "Test", May20()) &&
                     card.Settle());
        EXPECT_FALSE(card.Commit()); // nothing more reaches the store
    }
    // The room was never made, so the log does not say it was: only the
    // store's message.
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    std::string message = log[0];
    std::transform(message.begin(), message.end(), message.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(message.find("t_issuecardrecord"), std::string::npos) << log[0];
    EXPECT_EQ(Query("select count(*) from T_Room"), (Rows{{"0"}}));
    // The store works on for the next card, whose room is reported once
    // it is committed.
    TCardTransaction next(*desk, "0301");
    EXPECT_TRUE(next.Ok());
    EXPECT_TRUE(next.AddRoom("0301", May21()));
    EXPECT_EQ(Log().size(), 1u);
    EXPECT_TRUE(next.Commit());
    EXPECT_EQ(Log().back(), GBK("新建房间") + "0301");
}

// A card's record is added before the card is written and takes the card
// number by an update of its own row afterwards; the room's time set after
// a savepoint is undone for a card that was not written, its new room
// unreported.
TEST_P(RecordStoreBackendTest, ARecordTakesItsCardNumberAfterTheWriteAndASavepointUndoesTheRoom) {
    auto desk = Desk();
    const auto card = [&desk](const std::string& registerId, bool written,
                              const std::string& cardNo) {
        TCardTransaction transaction(*desk, "0301");
        ASSERT_TRUE(transaction.Ok());
        ASSERT_TRUE(transaction.AddIssueCardRecord(registerId, "0", "0301", 1, May20(), May20(),
                                                   May21(), false, "Test", May20()));
        ASSERT_TRUE(transaction.Savepoint());
        ASSERT_TRUE(transaction.UpdateLastCheckInTime("0301", May20())); // adds the room
        if (!written) {
            ASSERT_TRUE(transaction.RollbackToSavepoint());
        }
        ASSERT_TRUE(transaction.SetIssueCardNo(cardNo, May21()));
        ASSERT_TRUE(transaction.Commit());
    };
    card("failed", false, "4242");
    EXPECT_EQ(Query("select count(*) from T_Room"), (Rows{{"0"}}));
    EXPECT_TRUE(Log().empty());
    card("written", true, "4243");
    EXPECT_EQ(Query("select RegisterId, CardNo, " + Time("OpratingTime") +
                    " from T_IssueCardRecord order by Id"),
              (Rows{{"failed", "4242", Stamp(May21())}, {"written", "4243", Stamp(May21())}}));
    EXPECT_EQ(desk->GetLastCheckInTime("0301"), May20());
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("新建房间") + "0301"});
}

// The steps after the write (a failed write's undo, the card number) may
// reach the store only with the commit: a refusal of any of them fails the
// commit, keeps nothing of the card, reports no room, and leaves the store
// ready for the next card.
TEST_P(RecordStoreBackendTest, ARefusalAfterTheWriteFailsTheCommitAndKeepsNothing) {
    Exec(GetParam().postgres
             ? "alter table T_IssueCardRecord add constraint NoCard4242 check (CardNo <> '4242')"
             : "create trigger NoCard4242 before update on T_IssueCardRecord"
               " when new.CardNo = '4242' begin select raise(abort, 'card 4242 refused'); end");
    auto desk = Desk();
    for (const bool written : {true, false}) {
        SCOPED_TRACE(written ? "written" : "not written");
        TCardTransaction card(*desk, "0301");
        ASSERT_TRUE(card.Ok());
        ASSERT_TRUE(card.AddIssueCardRecord("refused", "0", "0301", 1, May20(), May20(), May21(),
                                            false, "Test", May20()));
        ASSERT_TRUE(card.Savepoint());
        ASSERT_TRUE(card.UpdateLastCheckInTime("0301", May20())); // adds the room
        // Either step may fail at once, or only with the commit.
        if (!written) {
            card.RollbackToSavepoint();
        }
        card.SetIssueCardNo("4242", May21());
        EXPECT_FALSE(card.Commit());
    }
    EXPECT_EQ(Query("select count(*) from T_IssueCardRecord"), (Rows{{"0"}}));
    EXPECT_EQ(Query("select count(*) from T_Room"), (Rows{{"0"}}));
    EXPECT_EQ(Log().size(), 2u); // the store's message, once per card
    RecordCard(*desk, "next", "0301", "4243");
    EXPECT_EQ(Query("select RegisterId, CardNo from T_IssueCardRecord"), (Rows{{"next", "4243"}}));
    EXPECT_EQ(Log().size(), 2u);
}

// What a store lacks of the tables and columns of the records, letter case
// aside.
TEST_P(RecordStoreBackendTest, MissingTablesAndColumnsAreNamed) {
    struct Case {
        const char* name;
        const char* change;
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        {"Whole", "", {}},
        {"NoRecords", "drop table T_IssueCardRecord", {"T_IssueCardRecord"}},
        {"NoTables",
         "drop table T_IssueCardRecord; drop table T_Room",
         {"T_Room", "T_IssueCardRecord"}},
        {"RenamedColumn",
         "alter table T_Room rename column LastCheckInTime to LastTime",
         {"T_Room.LastCheckInTime"}},
        {"NoDesk", "alter table T_IssueCardRecord drop column Desk", {}},
        // SQLite finds a record's row again by its rowid, PostgreSQL by Id.
        {"NoId", "alter table T_IssueCardRecord rename column Id to RecordId", {}},
        {"FewColumnsInOtherLetterCase",
         "drop table T_IssueCardRecord; create table t_issuecardrecord(ID integer, registerid "
         "text, CARDNO text, RoomNo text, CardType integer, LastCheckInTime text, "
         "CheckInTime text, CheckOutTime text, GuestName text)",
         {"T_IssueCardRecord.IsCopy", "T_IssueCardRecord.OpratingTime"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (GetParam().postgres) {
            connection_ = SharedPgCluster().NewDatabase();
        } else {
            std::filesystem::remove(dir_.file("Client.mdb"));
            MakeClientDb(dir_.file("Client.mdb"), ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        }
        if (*c.change) {
            Exec(c.change);
        }
        std::vector<std::string> missing = c.missing;
        if (GetParam().postgres && std::string(c.name) == "NoId") {
            missing = {"T_IssueCardRecord.Id"};
        }
        EXPECT_EQ(Desk()->MissingSchema(), missing);
    }
}

// Before a card takes its turn it waits for its room on a connection of its
// own: for another program's or desk's lock, up to the time-out, but not for
// a card of its own store (that card's turn comes first).
TEST_P(RecordStoreBackendTest, WaitForRoomWaitsForOthersButNotForItsOwnCard) {
    auto desk = Desk(300);
    desk->Open(); // as at start-up: Client.mdb is in WAL mode from then on
    {
        std::unique_ptr<PgDatabase> pg;
        std::unique_ptr<SqliteFile> file;
        if (GetParam().postgres) {
            pg = std::make_unique<PgDatabase>(connection_);
            pg->Exec("begin; select pg_advisory_xact_lock(hashtextextended('0101', 0))");
        } else {
            file = std::make_unique<SqliteFile>(dir_.file("Client.mdb"));
            file->Exec("begin immediate");
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(desk->WaitForRoom("0101"));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << "it did not wait";
        EXPECT_EQ(Log().size(), 1u); // the store's message
        EXPECT_EQ(desk->WaitForRoom("0202"), GetParam().roomsApart);
    }
    const std::size_t logged = Log().size();
    EXPECT_TRUE(desk->WaitForRoom("0101"));
    {
        TCardTransaction card(*desk, "0101");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(desk->WaitForRoom("0101"));
        EXPECT_TRUE(desk->WaitForRoom("0202"));
        EXPECT_TRUE(card.Commit());
    }
    EXPECT_EQ(Log().size(), logged);
    // Nothing of the waits stays in the store.
    EXPECT_EQ(Query("select count(*) from T_Room"), (Rows{{"0"}}));
}

// The look at a room that a listener repeats instead of waiting: it never
// waits for another program's or desk's lock; its last look gives the room
// up with the store's own message; a card of its own store holds no room
// for it.
TEST_P(RecordStoreBackendTest, LookAtRoomNeverWaitsAndItsLastLookGivesTheRoomUp) {
    auto desk = Desk(10000); // a wait would show
    desk->Open();
    EXPECT_EQ(desk->RoomLockTimeout(), 10000ms);
    {
        std::unique_ptr<PgDatabase> pg;
        std::unique_ptr<SqliteFile> file;
        if (GetParam().postgres) {
            pg = std::make_unique<PgDatabase>(connection_);
            pg->Exec("begin; select pg_advisory_xact_lock(hashtextextended('0101', 0))");
        } else {
            file = std::make_unique<SqliteFile>(dir_.file("Client.mdb"));
            file->Exec("begin immediate");
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(desk->LookAtRoom("0101", false), TRoomLook::Held);
        EXPECT_EQ(desk->LookAtRoom("0101", false), TRoomLook::Held);
        EXPECT_EQ(desk->LookAtRoom("0202", false),
                  GetParam().roomsApart ? TRoomLook::Free : TRoomLook::Held);
        EXPECT_TRUE(Log().empty());
        EXPECT_EQ(desk->LookAtRoom("0101", true), TRoomLook::NotFree);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a look waited";
        ASSERT_EQ(Log().size(), 1u);
        EXPECT_EQ(Log()[0], GetParam().postgres ? "canceling statement due to lock timeout"
                                                : "database is locked");
        // Let go now (a closed session's locks go a moment later).
        if (pg) {
            pg->Exec("rollback");
        } else {
            file->Exec("rollback");
        }
    }
    EXPECT_EQ(desk->LookAtRoom("0101", false), TRoomLook::Free);
    EXPECT_EQ(desk->LookAtRoom("0101", true), TRoomLook::Free);
    {
        TCardTransaction card(*desk, "0101");
        ASSERT_TRUE(card.Ok());
        EXPECT_EQ(desk->LookAtRoom("0101", false), TRoomLook::Free);
        EXPECT_EQ(desk->LookAtRoom("0202", true), TRoomLook::Free);
        EXPECT_TRUE(card.Commit());
    }
    EXPECT_EQ(Log().size(), 1u);
    EXPECT_EQ(Query("select count(*) from T_Room"), (Rows{{"0"}}));
}

// Two desks on one database: while one writes a card for a room, another
// desk's card for that room waits; given up after the lock time-out, it is
// a logged failure; once the first is done, the second carries its time.
TEST_P(RecordStoreBackendTest, ADeskWaitsForTheRoomAnotherDeskHolds) {
    auto deskA = Desk();
    auto deskB = Desk(300);
    deskA->UpdateLastCheckInTime("0101", May20());
    auto card = std::make_unique<TCardTransaction>(*deskA, "0101");
    ASSERT_TRUE(card->Ok());
    ASSERT_TRUE(card->UpdateLastCheckInTime("0101", May21()));

    const std::size_t logged = Log().size();
    {
        TCardTransaction waiting(*deskB, "0101");
        EXPECT_FALSE(waiting.Ok());
    }
    EXPECT_EQ(Log().size(), logged + 1);
    {
        TCardTransaction otherRoom(*deskB, "0202");
        EXPECT_EQ(otherRoom.Ok(), GetParam().roomsApart);
    }

    // A copy card at desk B that waits long enough gets the new time.
    auto deskC = Desk(5000);
    auto copy = std::async(std::launch::async, [&deskC] {
        TCardTransaction waiting(*deskC, "0101");
        TDateTime time = 0;
        const bool read = waiting.Ok() && waiting.GetLastCheckInTime("0101", time);
        return read && waiting.Commit() ? time : -1.0;
    });
    EXPECT_EQ(copy.wait_for(200ms), std::future_status::timeout) << "it did not wait";
    EXPECT_TRUE(card->Commit());
    card.reset();
    EXPECT_EQ(copy.get(), May21());
}

TEST_P(RecordStoreBackendTest, AStoreThatIsNotThereIsLoggedPerOperationUntilItIs) {
    std::unique_ptr<TDoorlockRecordManager> desk;
    if (GetParam().postgres) {
        const std::string name = "later_" + std::to_string(::getpid());
        desk = std::make_unique<TDoorlockRecordManager>(
            std::make_unique<TPgRecordStore>(SharedPgCluster().ConnectionOf(name), 1000));
        EXPECT_THROW(desk->Open(), EDbError);
        desk->UpdateLastCheckInTime("0301", May20());
        EXPECT_FALSE(TCardTransaction(*desk, "0301").Ok());
        EXPECT_EQ(Log().size(), 2u);
        SharedPgCluster().CreateDatabase(name);
        connection_ = SharedPgCluster().ConnectionOf(name);
    } else {
        std::filesystem::remove(dir_.file("Client.mdb"));
        desk = Desk(1000);
        EXPECT_THROW(desk->Open(), EDbError);
        desk->UpdateLastCheckInTime("0301", May20());
        EXPECT_FALSE(TCardTransaction(*desk, "0301").Ok());
        EXPECT_EQ(Log().size(), 2u);
        EXPECT_FALSE(std::filesystem::exists(dir_.file("Client.mdb")));
        MakeClientDb(dir_.file("Client.mdb"), ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
    }
    {
        TCardTransaction card(*desk, "0301");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.UpdateLastCheckInTime("0301", May20()));
        EXPECT_TRUE(card.Commit());
    }
    EXPECT_EQ(desk->GetLastCheckInTime("0301"), May20());
}

// Each desk's records name it, whichever way they are added; the name is
// program text like any other.
TEST_P(RecordStoreBackendTest, EveryIssueRecordNamesTheDeskThatWroteIt) {
    auto east = Desk();
    east->SetDesk("frontdesk1:8886");
    auto west = Desk();
    west->SetDesk(GBK("西楼前台"));
    RecordCard(*east, "east-card", "0101", "11");
    RecordCard(*west, "west-card", "0101", "12");
    east->AddIssueCardRecord("east-alone", "13", "0102", 1, May20(), May20(), May21(), true, "Test",
                             May21());
    EXPECT_EQ(Query("select RegisterId, Desk from T_IssueCardRecord order by Id"),
              (Rows{{"east-card", "frontdesk1:8886"},
                    {"west-card", GbkToUtf8(GBK("西楼前台"))},
                    {"east-alone", "frontdesk1:8886"}}));
    EXPECT_EQ(east->Describe().substr(east->Describe().size() - 21), " Desk=frontdesk1:8886");
}

// A room's history and a card's, newest first, from the rows any desk or
// tool left: records without a desk (written before it was kept) and
// without an operating time included.
TEST_P(RecordStoreBackendTest, FindsARoomsOrACardsRecordsNewestFirstWithinTheirTimes) {
    auto desk = Desk();
    desk->SetDesk("east:8886");
    const auto at = [](int day, int hour, int minute = 0, int second = 0) {
        return EncodeDateTime(2026, 12, day, hour, minute, second);
    };
    const auto add = [&desk](const std::string& card, const std::string& room, TDateTime when,
                             bool copy) {
        desk->AddIssueCardRecord("", card, room, 1, when, EncodeDateTime(2026, 12, 15, 14, 0),
                                 EncodeDateTime(2026, 12, 17, 12, 0), copy, GBK("张三"), when);
    };
    add("100", "0208", at(14, 9), false);
    add("101", "0208", at(15, 10), false);
    add("102", "0208", at(15, 10), true); // the same moment: the later row first
    add("103", "0208", at(16, 8, 30, 15), true);
    add("100", "0301", at(16, 9), false);
    add("104", "0'208", at(16, 9), false);
    Exec("insert into T_IssueCardRecord(CardNo, RoomNo, IsCopy) values('105', '0208', " +
         std::string(GetParam().postgres ? "false" : "0") + ")");

    TRecordStoreOption option;
    option.Connection = GetParam().postgres ? connection_ : "";
    const std::unique_ptr<TRecordStore> reader = MakeRecordStore(option, dir_.dir(), true);
    TRecordStore& store = *reader;
    const auto cards = [&store](TIssueRecordQuery::Kind kind, const std::string& key,
                                std::optional<TDateTime> since = std::nullopt,
                                std::optional<TDateTime> before = std::nullopt) {
        std::vector<std::string> found;
        for (const TIssueRecordRow& row : store.FindIssueRecords({kind, key, since, before})) {
            found.push_back(row.CardNo);
        }
        return found;
    };
    using Kind = TIssueRecordQuery::Kind;
    using Cards = std::vector<std::string>;
    EXPECT_EQ(cards(Kind::Room, "0208"), (Cards{"103", "102", "101", "100", "105"}));
    EXPECT_EQ(cards(Kind::Room, "0208", at(15, 10)), (Cards{"103", "102", "101"}));
    EXPECT_EQ(cards(Kind::Room, "0208", std::nullopt, at(15, 10)), (Cards{"100"}));
    EXPECT_EQ(cards(Kind::Room, "0208", at(15, 0), at(16, 0)), (Cards{"102", "101"}));
    EXPECT_EQ(cards(Kind::Room, "0'208"), (Cards{"104"}));
    EXPECT_EQ(cards(Kind::Room, "02"), Cards{});
    EXPECT_EQ(cards(Kind::Card, "100"), (Cards{"100", "100"}));

    const auto rows = store.FindIssueRecords({Kind::Room, "0208", at(16, 0), std::nullopt});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].OpratingTime, "2026-12-16 08:30:15.000");
    EXPECT_EQ(rows[0].RoomNo, "0208");
    EXPECT_EQ(rows[0].Desk, "east:8886");
    EXPECT_TRUE(rows[0].IsCopy);
    EXPECT_EQ(rows[0].GuestName, GBK("张三"));
    EXPECT_EQ(rows[0].LastCheckInTime, "2026-12-16 08:30:15.000");
    EXPECT_EQ(rows[0].CheckInTime, "2026-12-15 14:00:00.000");
    EXPECT_EQ(rows[0].CheckOutTime, "2026-12-17 12:00:00.000");
    const auto old = store.FindIssueRecords({Kind::Card, "105", std::nullopt, std::nullopt});
    ASSERT_EQ(old.size(), 1u);
    EXPECT_EQ(old[0].Desk, "");
    EXPECT_EQ(old[0].OpratingTime, "");
    EXPECT_FALSE(old[0].IsCopy);
}

// A store made before the desk was kept gains the column and the index at
// start-up, keeps its rows, and names the desk from then on; nothing is
// said about it.
TEST_P(RecordStoreBackendTest, AStoreFromBeforeTheDeskGainsItAndTheRoomIndexKeepingItsRows) {
    MakeIssueRecordsOld();
    Exec("insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo) values('before', '1', '0208')");
    ASSERT_TRUE(RoomTimeIndexColumns().empty());
    StartUp("frontdesk1:8886");
    RecordCard(*gRecordManager, "after", "0208", "2");
    EXPECT_EQ(Query("select RegisterId, CardNo, coalesce(Desk, 'NULL') from T_IssueCardRecord"
                    " order by Id"),
              (Rows{{"before", "1", "NULL"}, {"after", "2", "frontdesk1:8886"}}));
    EXPECT_EQ(RoomTimeIndexColumns(), (std::vector<std::string>{"roomno", "opratingtime"}));
    EXPECT_TRUE(Log().empty()) << Log().front();
    // Started again, it finds nothing to do.
    StopRecordManager();
    StartUp("frontdesk1:8886");
    EXPECT_TRUE(Log().empty()) << Log().front();
}

// The start-up check asks for the described columns only: a store without
// Desk takes cards, which are recorded without it.
TEST_P(RecordStoreBackendTest, AStoreWithoutTheDeskTakesCardsWithoutIt) {
    MakeIssueRecordsOld();
    auto desk = Desk();
    desk->SetDesk("frontdesk1:8886");
    EXPECT_EQ(desk->MissingSchema(), std::vector<std::string>{});
    RecordCard(*desk, "old-store", "0208", "7");
    EXPECT_EQ(Query("select RegisterId, CardNo from T_IssueCardRecord"),
              (Rows{{"old-store", "7"}}));
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordStoreBackendTest, testing::ValuesIn(kBackends),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- PostgreSQL only ----

class PgStoreTest : public testing::Test {
protected:
    void SetUp() override {
        gLogFile = std::make_unique<TLogFile>(dir_.file("20261215.LOG"));
        connection_ = SharedPgCluster().NewDatabase();
    }
    void TearDown() override {
        StopRecordManager();
        gLogFile.reset();
    }
    std::vector<std::string> Log() { return ReadLogEntries(gLogFile->LogFileName()); }

    TempDir dir_;
    std::string connection_;
};

TEST_F(PgStoreTest, ACommitTheServerRefusesKeepsNothingAndSaysSo) {
    PgDatabase db(connection_);
    // A check the server makes only at the commit.
    db.Exec("create function refuse() returns trigger language plpgsql as"
            " $$ begin raise exception 'records are frozen'; end $$;"
            " create constraint trigger frozen after insert on T_IssueCardRecord"
            " deferrable initially deferred for each row execute function refuse()");
    TDoorlockRecordManager desk(std::make_unique<TPgRecordStore>(connection_, 1000));
    {
        TCardTransaction card(desk, "0301");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.UpdateLastCheckInTime("0301", May20()));
        EXPECT_TRUE(card.AddIssueCardRecord("r", "1", "0301", 1, May20(), May20(), May20(), false,
                                            "Test", May20()));
        EXPECT_FALSE(card.Commit());
    }
    EXPECT_EQ(Log().back(), "records are frozen");
    EXPECT_EQ(db.Value("select count(*) from T_Room"), "0");
}

// A card's statements before its write are bounded by the room's time-out
// itself, not only the wait for the room: a slow trigger, or a table another
// connection has locked, fails the step in about that time, and the
// transaction with it. The server says which of its time-outs ended it.
TEST_F(PgStoreTest, ACardsStatementsAreBoundedByTheRoomsTimeOut) {
    PgDatabase db(connection_);
    db.Exec("create function slow() returns trigger language plpgsql as"
            " $$ begin perform pg_sleep(30); return new; end $$;"
            " create trigger slow before insert on T_IssueCardRecord"
            " for each row execute function slow()");
    // 0.1 s for the room: a card's statement is given up after 0.6 s on the
    // server, 1.1 s here; a statement on its own only after 3.1 s.
    TDoorlockRecordManager desk(std::make_unique<TPgRecordStore>(connection_, 100));
    const auto bounded = [this, &desk](const char* what, const char* serverSays,
                                       const std::function<bool(TCardTransaction&)>& step) {
        SCOPED_TRACE(what);
        TCardTransaction card(desk, "0301");
        ASSERT_TRUE(card.Ok());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(step(card));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms)
            << "bounded as a statement on its own";
        ASSERT_FALSE(Log().empty());
        EXPECT_EQ(Log().back(), serverSays);
    };
    bounded("slow trigger", "canceling statement due to statement timeout",
            [](TCardTransaction& card) {
                // The record may wait for the next step: the last before the
                // write.
                return card.AddIssueCardRecord("r", "0", "0301", 1, May20(), May20(), May20(),
                                               false, "Test", May20()) &&
                       card.Settle();
            });
    PgDatabase other(connection_);
    other.Exec("begin; lock table T_Room in access exclusive mode");
    bounded("locked table", "canceling statement due to lock timeout", [](TCardTransaction& card) {
        TDateTime time = 0;
        return card.GetLastCheckInTime("0301", time);
    });
    other.Exec("rollback");
    EXPECT_EQ(db.Value("select count(*) from T_IssueCardRecord"), "0");
}

TEST_F(PgStoreTest, AConnectionTheServerEndedIsMadeAnewByTheNextOperation) {
    TDoorlockRecordManager desk(std::make_unique<TPgRecordStore>(connection_, 1000));
    desk.UpdateLastCheckInTime("0301", May20());
    const auto endDesk = [] {
        SharedPgCluster().AdminExec("select pg_terminate_backend(pid) from pg_stat_activity"
                                    " where usename = 'doorlock'");
    };
    // A card's transaction opens on a new connection without a word.
    endDesk();
    {
        TCardTransaction card(desk, "0301");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.UpdateLastCheckInTime("0301", May21()));
        EXPECT_TRUE(card.Commit());
    }
    EXPECT_EQ(Log().size(), 1u); // the new room only
    // A lone operation fails once, logged; the next one connects again.
    endDesk();
    EXPECT_EQ(desk.GetLastCheckInTime("0301"), 0);
    EXPECT_EQ(Log().size(), 2u);
    EXPECT_EQ(desk.GetLastCheckInTime("0301"), May21());
}

TEST_F(PgStoreTest, StartUpTakesTheConnectionOfOptionIniAndLeavesClientMdbAlone) {
    WriteFileBytes(dir_.file("Option.ini"),
                   "[RecordStore]\r\nConnection=" + connection_ + "\r\nRoomLockTimeout=2\r\n");
    StartRecordManager(dir_.dir());
    ASSERT_NE(gRecordManager, nullptr);
    EXPECT_EQ(gRecordManager->Describe().rfind("PostgreSQL ", 0), 0u);
    gRecordManager->UpdateLastCheckInTime("0301", May20());
    EXPECT_EQ(PgDatabase(connection_).Value("select count(*) from T_Room"), "1");
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("新建房间") + "0301"});
    EXPECT_FALSE(std::filesystem::exists(dir_.file("Client.mdb")));
}

// An account that may use the tables but not alter them: start-up names
// what is missing and how to add it; cards go on, recorded without the
// desk. The upgrade file, run by the owner (twice: it may be), mends it.
TEST_F(PgStoreTest, AnAccountThatDoesNotOwnTheTablesIsToldToRunTheUpgrade) {
    const std::string database = connection_.substr(connection_.rfind('=') + 1);
    SharedPgCluster().AdminExecIn(
        database, "drop index IX_IssueCardRecord_RoomTime;"
                  " alter table T_IssueCardRecord drop column Desk;"
                  " alter table T_IssueCardRecord owner to doorlock_admin;"
                  " alter table T_Room owner to doorlock_admin;"
                  " grant select, insert, update on T_Room, T_IssueCardRecord to doorlock");
    WriteFileBytes(dir_.file("Option.ini"),
                   "[RecordStore]\r\nConnection=" + connection_ + "\r\nDesk=desk-1\r\n");
    StartRecordManager(dir_.dir());
    ASSERT_NE(gRecordManager, nullptr);
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u);
    for (const char* text :
         {"T_IssueCardRecord.Desk, IX_IssueCardRecord_RoomTime", "must be owner of table",
          "upgrade-postgresql.sql",
          "ALTER TABLE T_IssueCardRecord ADD COLUMN IF NOT EXISTS Desk text",
          "CREATE INDEX IF NOT EXISTS IX_IssueCardRecord_RoomTime ON T_IssueCardRecord "
          "(RoomNo, OpratingTime)"}) {
        EXPECT_NE(log[0].find(text), std::string::npos) << text << "\n" << log[0];
    }
    {
        TCardTransaction card(*gRecordManager, "0208");
        ASSERT_TRUE(card.Ok());
        EXPECT_TRUE(card.AddIssueCardRecord("no-desk", "1", "0208", 1, May20(), May20(), May21(),
                                            false, "Test", May20()));
        EXPECT_TRUE(card.Commit());
    }
    StopRecordManager();

    const std::string upgrade =
        ReadFileBytes(std::string(DOORLOCK_SOURCE_DIR) + "/db/upgrade-postgresql.sql");
    SharedPgCluster().AdminExecIn(database, upgrade);
    SharedPgCluster().AdminExecIn(database, upgrade);
    StartRecordManager(dir_.dir());
    gRecordManager->AddIssueCardRecord("desk", "2", "0208", 1, May20(), May20(), May21(), false,
                                       "Test", May20());
    EXPECT_EQ(Log().size(), 1u);
    EXPECT_EQ(PgDatabase(connection_)
                  .Rows("select RegisterId, coalesce(Desk, 'NULL') from T_IssueCardRecord"
                        " order by Id"),
              (Rows{{"no-desk", "NULL"}, {"desk", "desk-1"}}));
}

TEST(PgStoreDescribeTest, NamesWhereTheStoreIsAndNeverThePassword) {
    struct Case {
        const char* connection;
        const char* described;
    };
    const Case cases[] = {
        {"postgresql://doorlock:s3cret@pms-db:5433/hotel?connect_timeout=2",
         "PostgreSQL host=pms-db port=5433 dbname=hotel user=doorlock"},
        {"host=/run/postgresql dbname=doorlock password=s3cret user=desk1",
         "PostgreSQL host=/run/postgresql dbname=doorlock user=desk1"},
        {"service=hotel", "PostgreSQL service=hotel"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TPgRecordStore(c.connection, 1000).Describe(), c.described);
    }
    // A text that cannot be read is not shown at all: the password in it
    // stays hidden.
    for (const char* unreadable :
         {"password=s3cret host='unterminated", "postgresql://doorlock:s3cret@[::1/hotel",
          "user=doorlock password=s3cret nosuchkey=1"}) {
        const std::string described = TPgRecordStore(unreadable, 1000).Describe();
        EXPECT_EQ(described, "PostgreSQL (" + GBK("连接串无法解读") + ")") << unreadable;
        EXPECT_EQ(described.find("s3cret"), std::string::npos) << described;
    }
}

} // namespace
