// The record store is asked before a card is written: a store that would
// refuse the card's books (a table another connection has locked, a table
// that is not there, a Client.mdb that is a link) gets no card written, and
// the desk is answered "500" within the room's lock time-out; a card that
// waits for its room held by another desk waits before it takes the
// encoder's turn, so reads and erases pass it.

#include "ServiceFixture.h"
#include "platform/CodePage.h"
#include "support/ClientDb.h"
#include "support/LogReader.h"
#include "support/PgCluster.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <vector>

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// The cards the encoder wrote for guests: the simulator's journal lines of
// Write_Guest_Card, less the blank cards an erase writes (room 000000).
std::vector<std::string> GuestCardsWritten(const ProgramFolder& folder) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFileBytes(folder.file("Bt73Sim.log")));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Write_Guest_Card\t", 0) == 0 &&
            (line + "\t").find("\troom=000000\t") == std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

class StoreBeforeCardTest : public ServiceFixture {
protected:
    std::optional<TResponse> Issue(const std::string& registerId, bool copy = false) {
        return SendAndParse(IssueCardWire(registerId, "101", copy));
    }

    // Entries of the log (GBK).
    std::vector<std::string> Log() {
        const std::string file = LogFileName();
        return file.empty() ? std::vector<std::string>() : ReadLogEntries(file);
    }
    std::size_t CountLogged(const std::string& gbk) {
        const auto log = Log();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), gbk));
    }
    std::size_t CountContaining(const std::string& gbk) {
        const auto log = Log();
        return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const auto& e) {
            return e.find(gbk) != std::string::npos;
        }));
    }
};

// ---- PostgreSQL: a table locked by another connection ----

struct LockedTable {
    const char* name;
    const char* table;
    bool copy;
};

class LockedTableTest : public StoreBeforeCardTest,
                        public ::testing::WithParamInterface<LockedTable> {};

// Another program holds a table of the records past the room's time-out:
// the card is not written, and the desk hears "500" within the bound.
TEST_P(LockedTableTest, WritesNoCardAndAnswersWithinTheRoomsTimeOut) {
    const LockedTable& c = GetParam();
    const std::string connection = SharedPgCluster().NewDatabase();
    StartProgram(kUseStoreOptions + "[RecordStore]\r\nConnection=" + connection +
                 "\r\nRoomLockTimeout=2\r\n");
    // The room has a time, so that a copy card reads it.
    ASSERT_EQ(Issue("first")->ResultCode, "200");
    ASSERT_EQ(GuestCardsWritten(folder_).size(), 1u);

    PgDatabase other(connection);
    other.Exec(std::string("begin; lock table ") + c.table + " in access exclusive mode");
    const std::optional<TResponse> answer = Issue("while-locked", c.copy);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ResultCode, "500");
    EXPECT_EQ(answer->CardNo, 0);
    // Ended by the server's lock time-out, RoomLockTimeout (2 s), not by a
    // statement's longer one: the server's own word, in the log.
    EXPECT_EQ(CountLogged("canceling statement due to lock timeout"), 1u)
        << ::testing::PrintToString(Log());
    EXPECT_EQ(GuestCardsWritten(folder_).size(), 1u) << "a card was written while the store "
                                                        "could not take its books";
    EXPECT_EQ(CountContaining(GBK("卡已写入但未记录")), 0u);
    other.Exec("rollback");

    // Free again: the next card is written and recorded.
    const std::optional<TResponse> after = Issue("after", c.copy);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->ResultCode, "200");
    EXPECT_EQ(GuestCardsWritten(folder_).size(), 2u);
    EXPECT_EQ(PgDatabase(connection).Value("select count(*) from T_IssueCardRecord"), "2");
    StopAndExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(
    Tables, LockedTableTest,
    ::testing::Values(LockedTable{"RecordsNewCard", "T_IssueCardRecord", false},
                      LockedTable{"RecordsCopyCard", "T_IssueCardRecord", true},
                      LockedTable{"RoomsNewCard", "T_Room", false},
                      LockedTable{"RoomsCopyCard", "T_Room", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Client.mdb without its tables ----

struct BrokenDatabase {
    const char* name;
    const char* change; // "" for a zero-byte file
    const char* named;  // what the start-up warning names
};

class BrokenDatabaseTest : public StoreBeforeCardTest,
                           public ::testing::WithParamInterface<BrokenDatabase> {};

TEST_P(BrokenDatabaseTest, IsNamedAtStartUpAndWritesNoCard) {
    const BrokenDatabase& c = GetParam();
    if (*c.change) {
        SqliteFile(folder_.file("Client.mdb")).Exec(c.change);
    } else {
        WriteFileBytes(folder_.file("Client.mdb"), "");
    }
    StartProgram(kUseStoreOptions);
    EXPECT_TRUE(program_->WaitForStandardError(std::string("缺少 ") + c.named))
        << program_->StandardError();

    for (bool copy : {false, true}) {
        const std::optional<TResponse> answer = Issue(copy ? "copy" : "new", copy);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->ResultCode, "500");
        EXPECT_EQ(answer->CardNo, 0);
    }
    EXPECT_TRUE(GuestCardsWritten(folder_).empty());
    EXPECT_EQ(CountContaining(GBK("卡已写入但未记录")), 0u);
    StopAndExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(
    Databases, BrokenDatabaseTest,
    ::testing::Values(BrokenDatabase{"NoRecordTable", "drop table T_IssueCardRecord",
                                     "T_IssueCardRecord"},
                      BrokenDatabase{"RecordColumnMisnamed",
                                     "alter table T_IssueCardRecord rename column CardNo to Card",
                                     "T_IssueCardRecord.CardNo"},
                      BrokenDatabase{"ZeroByteFile", "", "T_Room, T_IssueCardRecord"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Client.mdb a link ----

// Started as whoever runs the tests (root here, as an installation's first
// start may be), the program does not follow a link in Client.mdb's place:
// the file behind it stays as it was.
TEST_F(StoreBeforeCardTest, AClientMdbLinkIsNotFollowed) {
    const std::string target = folder_.outside("precious.conf");
    const std::string contents = "# not a database\n";
    WriteFileBytes(target, contents);
    std::filesystem::remove(folder_.file("Client.mdb"));
    std::filesystem::create_symlink(target, folder_.file("Client.mdb"));

    StartProgram(kUseStoreOptions);
    EXPECT_TRUE(program_->WaitForStandardError("记录库文件是符号链接，不经链接打开：" +
                                               folder_.file("Client.mdb")))
        << program_->StandardError();
    const std::optional<TResponse> answer = Issue("guest");
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ResultCode, "500");
    EXPECT_TRUE(GuestCardsWritten(folder_).empty());
    EXPECT_EQ(ReadFileBytes(target), contents);
    EXPECT_TRUE(std::filesystem::is_symlink(folder_.file("Client.mdb")));
    StopAndExpectCleanExit();
}

// ---- A card waiting for its room ----

struct RoomHolder {
    const char* name;
    bool postgres;
};

class WaitingCardTest : public StoreBeforeCardTest,
                        public ::testing::WithParamInterface<RoomHolder> {
protected:
    // Starts the program on this case's store; `sysOptions`: more lines of
    // [SysOption].
    void Start(int roomLockTimeout = 3, const std::string& sysOptions = "") {
        std::string options = sysOptions + kUseStoreOptions + "[RecordStore]\r\nRoomLockTimeout=" +
                              std::to_string(roomLockTimeout) + "\r\n";
        if (GetParam().postgres) {
            connection_ = SharedPgCluster().NewDatabase();
            options += "Connection=" + connection_ + "\r\n";
        }
        StartProgram(options);
    }

    // Another desk (PostgreSQL) or program (Client.mdb) holds room 0102101.
    void HoldRoom() {
        if (GetParam().postgres) {
            pg_ = std::make_unique<PgDatabase>(connection_);
            pg_->Exec("begin; select pg_advisory_xact_lock(hashtextextended('0102101', 0))");
        } else {
            file_ = std::make_unique<SqliteFile>(folder_.file("Client.mdb"));
            file_->Exec("begin immediate");
        }
    }
    void FreeRoom() {
        pg_.reset();
        file_.reset();
    }
    // The database's clock now, for CardWaitsForRoom.
    std::string DatabaseNow() {
        return GetParam().postgres ? pg_->Value("select clock_timestamp()::text") : "";
    }
    // A card of the program waits for the room now: on PostgreSQL the
    // program has looked at a room (a try for its lock) since `since`, by
    // the database's clock, while this test holds the room; on Client.mdb a
    // thread of the program sleeps in SQLite's short wait for the lock on
    // its first look.
    bool CardWaitsForRoom(const std::string& since) {
        if (GetParam().postgres) {
            return pg_->Value("select count(*) from pg_stat_activity"
                              " where pid <> pg_backend_pid()"
                              " and query like 'select pg_try_advisory_xact_lock%'"
                              " and query_start > '" +
                              since + "'::timestamptz") != "0";
        }
        return AThreadSleeps(program_->Pid());
    }

    // Sends a new card for room 101 on a thread of its own, and waits until
    // the program has checked it.
    std::future<std::optional<TResponse>> IssueAside(const std::string& registerId) {
        const std::size_t checked = CountLogged(GBK("执行操作->"));
        auto answer = std::async(std::launch::async, [this, registerId] {
            const auto bytes = Exchange("127.0.0.1", port_, IssueCardWire(registerId, "101"), 20s);
            return bytes ? ParseResponse(*bytes) : std::nullopt;
        });
        EXPECT_TRUE(WaitUntil([&] { return CountLogged(GBK("执行操作->")) > checked; }));
        return answer;
    }

    std::string connection_;
    std::unique_ptr<PgDatabase> pg_;
    std::unique_ptr<SqliteFile> file_;
};

TEST_P(WaitingCardTest, ReadsAndErasesPassIt) {
    Start();
    ASSERT_EQ(Issue("first")->ResultCode, "200"); // Client.mdb is open, in WAL mode
    HoldRoom();
    auto card = IssueAside("waiting");
    // The card waits for its room outside the encoder's turn: these are
    // answered meanwhile.
    EXPECT_TRUE(IsAnswer(Send(ReadCardWire(), 10s)));
    EXPECT_TRUE(IsAnswer(Send(RequestToWire(BuildRequest("EraseCard")), 10s)));
    EXPECT_EQ(card.wait_for(0s), std::future_status::timeout) << "the reads waited for the card";
    // The room does not come free: no card, "500".
    const std::optional<TResponse> refused = card.get();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->ResultCode, "500");
    EXPECT_EQ(refused->CardNo, 0);
    EXPECT_EQ(GuestCardsWritten(folder_).size(), 1u);

    // A room that comes free while its card waits: the card is written.
    const std::string before = DatabaseNow();
    auto next = IssueAside("patient");
    ASSERT_TRUE(WaitUntil([&] { return CardWaitsForRoom(before); }));
    FreeRoom();
    const std::optional<TResponse> written = next.get();
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->ResultCode, "200");
    EXPECT_EQ(GuestCardsWritten(folder_).size(), 2u);
    StopAndExpectCleanExit();
}

// A room key as the program makes it: building, floor and room.
std::string RoomKey(const std::string& roomNo) {
    return "0102" + roomNo;
}

// Many cards waiting for their rooms take no thread: a read, an erase and,
// on PostgreSQL, another room's card are answered while every one of them
// still waits; then each waiting card has its answer, "200" once its room
// is free, "500" at RoomLockTimeout while it stays held.
TEST_P(WaitingCardTest, SixtyFourWaitingCardsLeaveOtherRequestsAnswered) {
    constexpr int kWaiting = 64;
    constexpr int kRoomLockTimeout = 20;
    Start(kRoomLockTimeout, "MaxClientConnections=100\r\n");
    ASSERT_EQ(Issue("first")->ResultCode, "200"); // Client.mdb is open, in WAL mode
    std::vector<std::string> rooms;
    for (int i = 0; i < kWaiting; ++i) {
        rooms.push_back(std::to_string(201 + i));
    }
    // On PostgreSQL two other desks hold the rooms, half each; on SQLite
    // another program holds Client.mdb's write lock, so every room.
    std::unique_ptr<PgDatabase> freedLater;
    std::unique_ptr<PgDatabase> heldOn;
    if (GetParam().postgres) {
        const auto hold = [&](int from, int to) {
            auto desk = std::make_unique<PgDatabase>(connection_);
            std::string sql = "begin";
            for (int i = from; i < to; ++i) {
                sql += "; select pg_advisory_xact_lock(hashtextextended('" + RoomKey(rooms[i]) +
                       "', 0))";
            }
            desk->Exec(sql);
            return desk;
        };
        freedLater = hold(0, kWaiting / 2);
        heldOn = hold(kWaiting / 2, kWaiting);
    } else {
        HoldRoom();
    }

    const std::size_t checkedBefore = CountLogged(GBK("执行操作->"));
    std::vector<std::future<std::optional<TResponse>>> waiting;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(std::async(std::launch::async, [this, i, room = rooms[i]] {
            const auto bytes = Exchange("127.0.0.1", port_,
                                        IssueCardWire("waiting" + std::to_string(i), room), 60s);
            return bytes ? ParseResponse(*bytes) : std::nullopt;
        }));
    }
    // Every one of them checked, and waiting for its room.
    ASSERT_TRUE(
        WaitUntil([&] { return CountLogged(GBK("执行操作->")) >= checkedBefore + kWaiting; }, 15s))
        << "only " << CountLogged(GBK("执行操作->")) - checkedBefore << " checked";

    EXPECT_TRUE(IsAnswer(Send(ReadCardWire(), 10s)));
    EXPECT_TRUE(IsAnswer(Send(RequestToWire(BuildRequest("EraseCard")), 10s)));
    if (GetParam().postgres) {
        const std::optional<TResponse> other = SendAndParse(IssueCardWire("other room", "301"));
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->ResultCode, "200");
    }
    for (auto& answer : waiting) {
        ASSERT_EQ(answer.wait_for(0s), std::future_status::timeout)
            << "a waiting card was answered before the others were";
    }

    // The rooms come free (PostgreSQL: the first half).
    if (GetParam().postgres) {
        freedLater.reset();
    } else {
        FreeRoom();
    }
    std::size_t written = 0;
    for (int i = 0; i < kWaiting; ++i) {
        const std::optional<TResponse> answer = waiting[i].get();
        ASSERT_TRUE(answer.has_value()) << "room " << rooms[i];
        const bool freed = !GetParam().postgres || i < kWaiting / 2;
        EXPECT_EQ(answer->ResultCode, freed ? "200" : "500") << "room " << rooms[i];
        written += freed ? 1 : 0;
    }
    const std::size_t others = GetParam().postgres ? 2 : 1;
    EXPECT_EQ(GuestCardsWritten(folder_).size(), written + others);
    heldOn.reset();
    StopAndExpectCleanExit();
}

INSTANTIATE_TEST_SUITE_P(Stores, WaitingCardTest,
                         ::testing::Values(RoomHolder{"Sqlite", false},
                                           RoomHolder{"PostgreSQL", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
