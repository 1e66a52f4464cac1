#include "admin/SysOptionUnit.h"
#include "doorlock/DbAccessUnit.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "doorlock/SqliteRecordStoreUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/LogFileUnit.h"
#include "support/ClientDb.h"
#include "support/LogReader.h"
#include "support/RecordingDoorlock.h"
#include "support/TempDir.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>

namespace {

std::string Stamp(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

const char kWorkedExample[] =
    "<DoorRequest type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId><B>00</B><F>01</F>"
    "<R>01</R><G>Test</G><InD>2008-05-20</InD><InT>14:30:00</InT><OutD>2008-05-21</OutD>"
    "<OutT>12:00:00</OutT><C>False</C></DoorRequest>";

std::string IssueCardRequest(const std::string& room, bool copy,
                             const std::string& checkOutDate = "2008-05-21") {
    return "<DoorRequest type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>" + room +
           "</e><f>张三</f><g>2008-05-20</g><h>14:30:00</h><i>" + checkOutDate +
           "</i><j>12:00:00</j><k>" + (copy ? "1" : "0") + "</k></DoorRequest>";
}

std::string Answer(const char* code, const char* message, const char* cardNo) {
    return std::string("<DoorResponse><RequestID></RequestID><ResultCode>") + code +
           "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" + cardNo +
           "</CardNo></DoorResponse>" + '\0';
}

class HandlerTest : public testing::Test {
protected:
    void SetUp() override {
        SetClockForTesting([this] { return now_.load(); });
        gLogFile = std::make_unique<TLogFile>(dir_.file("20261215.LOG"));
        gSysOption = std::make_unique<TSysOption>(dir_.file("Option.ini")); // the defaults
        MakeClientDb(dir_.file("Client.mdb"), ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        StartRecordManager(dir_.dir());
    }

    void TearDown() override {
        StopRecordManager();
        gSysOption.reset();
        gLogFile.reset();
        SetClockForTesting({});
    }

    // Handles a request written in UTF-8, as the listener hands it over (in
    // the program's text); returns the answer bytes.
    std::string Handle(const std::string& utf8Request) {
        BufferConnection connection;
        TDoorlockMessageHandler handler;
        handler.HandleMessage(connection, Utf8ToGbk(utf8Request));
        return connection.written;
    }

    // The log's entries, in UTF-8 for readable comparisons.
    std::vector<std::string> Log() {
        std::vector<std::string> entries;
        for (const std::string& e : ReadLogEntries(gLogFile->LogFileName())) {
            entries.push_back(GbkToUtf8(e));
        }
        return entries;
    }

    std::string RoomTime(const std::string& key) {
        SqliteFile db(dir_.file("Client.mdb"));
        return db.Value("select LastCheckInTime from T_Room where RoomNo='" + key + "'");
    }

    int Count(const char* table) {
        SqliteFile db(dir_.file("Client.mdb"));
        return std::stoi(db.Value(std::string("select count(*) from ") + table));
    }

    TempDir dir_;
    std::atomic<TDateTime> now_{EncodeDateTime(2026, 12, 15, 10, 0, 0)};
    RecordingDoorlock driver_;
    ScopedDoorlock scoped_{&driver_};
};

TEST_F(HandlerTest, WorkedExampleWithDefaults) {
    driver_.nextCardNo = 517;
    EXPECT_EQ(Handle(kWorkedExample), Answer("200", "发卡成功", "517"));

    const auto writes = driver_.Writes();
    ASSERT_EQ(writes.size(), 1u);
    const RecordedWrite& w = writes[0];
    EXPECT_EQ(w.RegisterId, "R1");
    EXPECT_EQ(w.RoomBuildingCode, "00");
    EXPECT_EQ(w.RoomFloorCode, "01");
    EXPECT_EQ(w.RoomNo, "01");
    EXPECT_EQ(w.GuestName, "Test");
    EXPECT_EQ(w.CheckInDate, EncodeDateTime(2008, 5, 20, 14, 30));
    EXPECT_EQ(w.CheckInTime, w.CheckInDate);
    EXPECT_EQ(w.CheckOutDate, EncodeDateTime(2008, 5, 21, 12, 0));
    EXPECT_EQ(w.CheckOutTime, w.CheckOutDate);
    EXPECT_FALSE(w.IsCopy);

    EXPECT_EQ(Log(), (std::vector<std::string>{"收到消息: \r\n\t" + std::string(kWorkedExample),
                                               "执行操作->", "房间(01)发卡成功", "完成一次操作"}));
    EXPECT_EQ(Count("T_Room"), 0);
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
}

TEST_F(HandlerTest, ValuesReachTheDriverInTheProgramsText) {
    Handle(IssueCardRequest("0101", false));
    ASSERT_EQ(driver_.Writes().size(), 1u);
    EXPECT_EQ(driver_.Writes()[0].GuestName, Utf8ToGbk("张三"));
    EXPECT_EQ(driver_.Writes()[0].RoomNo, "0101");
}

// ---- The check-in and check-out time rules ----

struct TimeRuleCase {
    const char* name;
    int delayIn, delayOut;
    bool native, copy, writeOk;
    const char* storedBefore; // the room's time before, "" for no row
    const char* lockCheckIn;  // what the driver receives
    const char* lockCheckOut;
    const char* storedAfter; // the room's time after, "" for no row
};

// The clock stands at 2026-12-15 10:00:00.
const TimeRuleCase kTimeRules[] = {
    {"Defaults", 0, 0, false, false, true, "", "2008-05-20 14:30:00.000", "2008-05-21 12:00:00.000",
     ""},
    {"Delays", 30, 60, false, false, true, "", "2008-05-20 14:00:00.000", "2008-05-21 13:00:00.000",
     ""},
    {"NegativeDelays", -5, -60, false, false, true, "", "2008-05-20 14:35:00.000",
     "2008-05-21 11:00:00.000", ""},
    {"NativeOffCopyCard", 0, 0, false, true, true, "2026-01-01 08:00:00.000",
     "2008-05-20 14:30:00.000", "2008-05-21 12:00:00.000", "2026-01-01 08:00:00.000"},
    {"NativeNewCardTakesTheClock", 10, 0, true, false, true, "", "2026-12-15 09:50:00.000",
     "2008-05-21 12:00:00.000", "2026-12-15 09:50:00.000"},
    {"NativeNewCardUpdatesStoredRoom", 10, 0, true, false, true, "2026-01-01 08:00:00.000",
     "2026-12-15 09:50:00.000", "2008-05-21 12:00:00.000", "2026-12-15 09:50:00.000"},
    {"NativeNewCardFailedKeepsStoredTime", 10, 0, true, false, false, "2026-01-01 08:00:00.000",
     "2026-12-15 09:50:00.000", "2008-05-21 12:00:00.000", "2026-01-01 08:00:00.000"},
    {"NativeNewCardFailedAddsNoRoom", 10, 0, true, false, false, "", "2026-12-15 09:50:00.000",
     "2008-05-21 12:00:00.000", ""},
    {"NativeCopyCardTakesStoredTime", 10, 0, true, true, true, "2026-01-01 08:00:00.000",
     "2026-01-01 08:00:00.000", "2008-05-21 12:00:00.000", "2026-01-01 08:00:00.000"},
    {"NativeCopyCardFailedLeavesRoom", 10, 0, true, true, false, "2026-01-01 08:00:00.000",
     "2026-01-01 08:00:00.000", "2008-05-21 12:00:00.000", "2026-01-01 08:00:00.000"},
    {"NativeCopyCardUnstoredRoomIsAdded", 10, 0, true, true, true, "", "2026-12-15 09:50:00.000",
     "2008-05-21 12:00:00.000", "2026-12-15 09:50:00.000"},
    {"NativeCopyCardUnstoredRoomAddedEvenWhenWriteFails", 10, 0, true, true, false, "",
     "2026-12-15 09:50:00.000", "2008-05-21 12:00:00.000", "2026-12-15 09:50:00.000"},
};

class TimeRuleTest : public HandlerTest, public testing::WithParamInterface<TimeRuleCase> {};

TEST_P(TimeRuleTest, LockReceivesTheRightMomentsAndTheRoomKeepsItsTime) {
    const TimeRuleCase& c = GetParam();
    gSysOption->DelayMinutes = c.delayIn;
    gSysOption->DelayMinutes2 = c.delayOut;
    gSysOption->UseNativeDoorlockDb = c.native;
    driver_.writeResult = c.writeOk;
    if (*c.storedBefore) {
        SqliteFile(dir_.file("Client.mdb"))
            .Exec(std::string("insert into T_Room values('000101','") + c.storedBefore + "')");
    }

    const std::string answer = Handle(IssueCardRequest("01", c.copy));
    EXPECT_EQ(answer,
              c.writeOk ? Answer("200", "发卡成功", "1000") : Answer("500", "发卡失败", "1000"));
    ASSERT_EQ(driver_.Writes().size(), 1u);
    const RecordedWrite w = driver_.Writes()[0];
    EXPECT_EQ(Stamp(w.CheckInDate), c.lockCheckIn);
    EXPECT_EQ(Stamp(w.CheckInTime), c.lockCheckIn);
    EXPECT_EQ(Stamp(w.CheckOutDate), c.lockCheckOut);
    EXPECT_EQ(Stamp(w.CheckOutTime), c.lockCheckOut);
    EXPECT_EQ(w.IsCopy, c.copy);
    EXPECT_EQ(RoomTime("000101"), c.storedAfter);
    EXPECT_EQ(Count("T_Room"), *c.storedAfter ? 1 : 0);
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimeRuleTest, testing::ValuesIn(kTimeRules),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, CopyCardAfterNewCardCarriesTheNewCardsTime) {
    gSysOption->UseNativeDoorlockDb = true;
    Handle(IssueCardRequest("01", false));
    now_ = EncodeDateTime(2026, 12, 15, 18, 0, 0);
    Handle(IssueCardRequest("01", true));
    const auto writes = driver_.Writes();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(Stamp(writes[1].CheckInDate), "2026-12-15 10:00:00.000");
    EXPECT_EQ(Log()[2], "新建房间000101");
}

TEST_F(HandlerTest, RecordIsKeptForAFailedWriteWithTheDriversCardNumber) {
    gSysOption->SaveDoorlockRecord = true;
    driver_.writeResult = false;
    driver_.nextCardNo = 4242;
    EXPECT_EQ(Handle(IssueCardRequest("01", false)), Answer("500", "发卡失败", "4242"));

    SqliteFile db(dir_.file("Client.mdb"));
    const auto rows = db.Rows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
                              "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime "
                              "from T_IssueCardRecord");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{"R1", "4242", "000101", "1", "2008-05-20 14:30:00.000",
                                        "2008-05-20 14:30:00.000", "2008-05-21 12:00:00.000", "0",
                                        "张三", "2026-12-15 10:00:00.000"}));
    EXPECT_EQ(Log()[2], "房间(01)发卡失败");
}

TEST_F(HandlerTest, RecordWithNativeTimesKeepsBothCheckInTimes) {
    gSysOption->SaveDoorlockRecord = true;
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->DelayMinutes = 30;
    Handle(IssueCardRequest("01", false));
    SqliteFile db(dir_.file("Client.mdb"));
    const auto rows = db.Rows("select LastCheckInTime, CheckInTime from T_IssueCardRecord");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "2026-12-15 09:30:00.000");
    EXPECT_EQ(rows[0][1], "2008-05-20 14:00:00.000");
}

// ---- ReadCard, EraseCard, and no driver ----

TEST_F(HandlerTest, ReadCard) {
    EXPECT_EQ(Handle("<DoorRequest type=\"ReadCard\"/>"), Answer("200", "读卡成功", "517"));
    EXPECT_EQ(Log()[2], "读卡成功，卡号为：517");

    driver_.readResult = false; // the driver leaves 517 behind all the same
    EXPECT_EQ(Handle("<DoorRequest type=\"ReadCard\"></DoorRequest>"),
              Answer("500", "读卡失败", "0"));
    EXPECT_EQ(Log()[6], "读卡失败");
}

TEST_F(HandlerTest, EraseCard) {
    EXPECT_EQ(Handle("<r type='EraseCard'/>"), Answer("200", "注销卡成功 ", "0"));
    driver_.eraseResult = false;
    EXPECT_EQ(Handle("<r type='EraseCard'/>"), Answer("500", "注销卡失败 ", "0"));
    const auto log = Log();
    EXPECT_EQ(log[2], "注销卡成功");
    EXPECT_EQ(log[6], "注销卡失败");
}

// Without a driver, and with the base driver (a lock system without an
// encoder), every card request gets its failure answer.
TEST_F(HandlerTest, WithoutADriverOrWithTheBaseDriverEveryOperationFails) {
    TBaseDoorlock base;
    gSysOption->SaveDoorlockRecord = true;
    int records = 0;
    for (TBaseDoorlock* driver : {static_cast<TBaseDoorlock*>(nullptr), &base}) {
        SCOPED_TRACE(driver == nullptr ? "no driver" : "the base driver");
        ScopedDoorlock scoped(driver);
        EXPECT_EQ(Handle(IssueCardRequest("01", false)), Answer("500", "发卡失败", "0"));
        EXPECT_EQ(Handle("<r type='ReadCard'/>"), Answer("500", "读卡失败", "0"));
        EXPECT_EQ(Handle("<r type='EraseCard'/>"), Answer("500", "注销卡失败 ", "0"));
        EXPECT_EQ(Count("T_IssueCardRecord"), ++records);
    }
}

// ---- Requests that get no answer ----

struct UnansweredCase {
    const char* name;
    std::string request;
    bool raises;
    std::vector<std::string> logAfterReceived; // entries after "收到消息"
};

const UnansweredCase kUnanswered[] = {
    {"NotXml", "hello", true, {}},
    {"EmptyText", "", true, {}},
    {"MismatchedEndTag", "<r type='ReadCard'><a></b></r>", true, {}},
    {"UnknownType", "<r type='Status'/>", false, {"执行操作->", "完成一次操作"}},
    {"TypeInOtherLetterCase", "<r type='issuecard'/>", false, {"执行操作->", "完成一次操作"}},
    {"MissingType", "<r/>", false, {"执行操作->", "完成一次操作"}},
    {"TenValues",
     "<r type='IssueCard'><a/><b>R</b><c>00</c><d>01</d><e>01</e><f>G</f><g>2008-05-20</g>"
     "<h>14:30:00</h><i>2008-05-21</i><j>12:00:00</j></r>",
     true,
     {"执行操作->"}},
    {"InvalidCheckOutDate", IssueCardRequest("01", false, "2008-02-30"), true, {"执行操作->"}},
    {"DayFirstDate", IssueCardRequest("01", false, "21-05-2008"), true, {"执行操作->"}},
    // A NUL would cut the room short at the encoder and change its key.
    {"NulInARoomNumber", IssueCardRequest("01&#0;99", false), true, {"执行操作->"}},
    {"NulWithLeadingZeros", IssueCardRequest("&#x0000;", false), true, {"执行操作->"}},
};

class UnansweredTest : public HandlerTest, public testing::WithParamInterface<UnansweredCase> {};

TEST_P(UnansweredTest, NoAnswerNothingWrittenAndTheRightLog) {
    const UnansweredCase& c = GetParam();
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->SaveDoorlockRecord = true;
    // Decided by the check as the request comes: none of these waits for
    // the encoder.
    TDoorlockMessageHandler handler;
    if (c.raises) {
        EXPECT_ANY_THROW(handler.CheckMessage(Utf8ToGbk(c.request)));
    } else {
        EXPECT_FALSE(handler.CheckMessage(Utf8ToGbk(c.request)).has_value());
    }
    EXPECT_TRUE(driver_.Writes().empty());
    EXPECT_EQ(Count("T_Room"), 0);
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
    std::vector<std::string> expected{"收到消息: \r\n\t" + c.request};
    expected.insert(expected.end(), c.logAfterReceived.begin(), c.logAfterReceived.end());
    EXPECT_EQ(Log(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnansweredTest, testing::ValuesIn(kUnanswered),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The check as a request comes, and the card operation in its turn ----

TEST_F(HandlerTest, ACheckedCardTouchesNothingUntilItsTurn) {
    gSysOption->DelayMinutes = 10;
    gSysOption->DelayMinutes2 = 20;
    gSysOption->SaveDoorlockRecord = true;
    TDoorlockMessageHandler handler;
    const std::optional<TCardOperation> operation =
        handler.CheckMessage(Utf8ToGbk(IssueCardRequest("0101", true)));
    ASSERT_TRUE(operation.has_value());
    EXPECT_EQ(operation->Kind, TCardOperation::TKind::IssueCard);
    EXPECT_EQ(operation->Card.RoomKey(), "00010101");
    EXPECT_EQ(operation->Card.GuestName, Utf8ToGbk("张三"));
    EXPECT_EQ(operation->Card.CheckIn, EncodeDateTime(2008, 5, 20, 14, 20));
    EXPECT_EQ(operation->Card.CheckOut, EncodeDateTime(2008, 5, 21, 12, 20));
    EXPECT_TRUE(operation->Card.IsCopy);
    EXPECT_TRUE(driver_.Writes().empty());
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
    EXPECT_EQ(Log().size(), 2u); // received, 执行操作->

    BufferConnection connection;
    handler.RunCardOperation(connection, *operation);
    EXPECT_EQ(connection.written, Answer("200", "发卡成功", "1000"));
    ASSERT_EQ(driver_.Writes().size(), 1u);
    EXPECT_EQ(driver_.Writes()[0].CheckInDate, EncodeDateTime(2008, 5, 20, 14, 20));
    EXPECT_EQ(Count("T_IssueCardRecord"), 1);
    const std::vector<std::string> log = Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + 1, log.end()),
              (std::vector<std::string>{"执行操作->", "房间(0101)发卡成功", "完成一次操作"}));
}

struct DroppedCase {
    const char* name;
    std::string request;
    TCardDrop why;
    std::int32_t waitSeconds;
    std::string entry;
};

const DroppedCase kDropped[] = {
    {"IssueCard", IssueCardRequest("0808", false), TCardDrop::ServerStopped, 20,
     "服务停止，请求未执行，连接已关闭且未应答：房间(0808)发卡"},
    {"ReadCard", "<r type='ReadCard'/>", TCardDrop::ServerStopped, 20,
     "服务停止，请求未执行，连接已关闭且未应答：读卡"},
    {"EraseCard", "<r type='EraseCard'/>", TCardDrop::ServerStopped, 20,
     "服务停止，请求未执行，连接已关闭且未应答：注销卡"},
    {"IssueCardClientGone", IssueCardRequest("0809", true), TCardDrop::ClientGone, 20,
     "客户端已断开，请求未执行：房间(0809)发卡"},
    {"ReadCardClientGone", "<r type='ReadCard'/>", TCardDrop::ClientGone, 20,
     "客户端已断开，请求未执行：读卡"},
    {"EraseCardClientGone", "<r type='EraseCard'/>", TCardDrop::ClientGone, 20,
     "客户端已断开，请求未执行：注销卡"},
    // A room of any length is logged with at most 256 bytes of it.
    {"IssueCardOfALongRoomClientGone", IssueCardRequest(std::string(300, '9'), false),
     TCardDrop::ClientGone, 20,
     "客户端已断开，请求未执行：房间(" + std::string(256, '9') + "（以下 44 字节未记录）)发卡"},
    {"IssueCardWaitedTooLong", IssueCardRequest("0810", false), TCardDrop::WaitedTooLong, 20,
     "请求在队列中等待超过 20 秒，未执行，连接已关闭且未应答：房间(0810)发卡"},
    {"ReadCardWaitedTooLong", "<r type='ReadCard'/>", TCardDrop::WaitedTooLong, 1,
     "请求在队列中等待超过 1 秒，未执行，连接已关闭且未应答：读卡"},
    {"EraseCardWaitedTooLong", "<r type='EraseCard'/>", TCardDrop::WaitedTooLong, 600,
     "请求在队列中等待超过 600 秒，未执行，连接已关闭且未应答：注销卡"},
};

class DroppedTest : public HandlerTest, public testing::WithParamInterface<DroppedCase> {};

// A card operation whose turn never came: the server stopped, its client
// went, or it waited too long.
TEST_P(DroppedTest, IsLoggedAsNotDoneAndTouchesNothing) {
    const DroppedCase& c = GetParam();
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->SaveDoorlockRecord = true;
    TDoorlockMessageHandler handler;
    const std::optional<TCardOperation> operation = handler.CheckMessage(Utf8ToGbk(c.request));
    ASSERT_TRUE(operation.has_value());
    handler.DropCardOperation(*operation, c.why, c.waitSeconds);
    EXPECT_TRUE(driver_.Writes().empty());
    EXPECT_EQ(driver_.Reads(), 0);
    EXPECT_EQ(driver_.Erases(), 0);
    EXPECT_EQ(Count("T_Room"), 0);
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
    const std::vector<std::string> log = Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], c.entry);
}

INSTANTIATE_TEST_SUITE_P(Cases, DroppedTest, testing::ValuesIn(kDropped),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, EleventhValueMakesItAnswerAndBlanksAroundTypeAreTrimmed) {
    EXPECT_EQ(Handle("<r type='  IssueCard\t'><a/><b>R</b><c>00</c><d>01</d><e>01</e><f>G</f>"
                     "<g>2008-05-20</g><h>14:30:00</h><i>2008-05-21</i><j>12:00:00</j><k/></r>"),
              Answer("200", "发卡成功", "1000"));
}

// ---- What the log keeps of a request ----

TEST_F(HandlerTest, ALongRequestIsLoggedAsItsFirst4KiBAndTheCountLeftOut) {
    // 4095 ASCII bytes, then double-byte characters: the one across the 4 KiB
    // mark is left out whole.
    const std::string head(4095, 'x');
    const std::string tail = "门门门";
    const std::string request = "<r type='ReadCard'><v>" + head + tail + "</v></r>";
    driver_.readCardNo = 8;
    EXPECT_EQ(Handle(request), Answer("200", "读卡成功", "8")); // handled whole
    const std::string gbk = Utf8ToGbk(request);
    const std::string kept = Utf8ToGbk("<r type='ReadCard'><v>" + head).substr(0, 4096);
    ASSERT_EQ(kept.size(), 4096u);
    const std::vector<std::string> log = Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "收到消息: \r\n\t" + GbkToUtf8(kept) + "\r\n\t（以下 " +
                          std::to_string(gbk.size() - 4096) + " 字节未记录）");

    // Exactly 4 KiB is kept whole; the log stays well formed.
    const std::string exact = "<r type='X'>" + std::string(4096 - 16, 'y') + "</r>";
    ASSERT_EQ(exact.size(), 4096u);
    Handle(exact);
    EXPECT_EQ(Log().at(4), "收到消息: \r\n\t" + exact); // after the 4 entries of the first
    EXPECT_TRUE(LogIsWellFormed(gLogFile->LogFileName()));
}

TEST_F(HandlerTest, ARequestCannotForgeALogEntry) {
    // A line break in the request, raw or as a reference in a logged value,
    // never starts a line with a time stamp: every line is the program's own
    // entry or a continuation beginning with a TAB.
    const std::string forged = "\r\n2026-12-15 09:00:00 房间(0808)发卡成功";
    EXPECT_ANY_THROW(Handle("x" + forged));
    Handle(IssueCardRequest("01&#13;&#10;2026-12-15 09:00:00 房间(0808)发卡成功", false));
    const std::string bytes = GbkToUtf8(ReadFileBytes(gLogFile->LogFileName()));
    std::size_t lineStart = 0;
    int stamped = 0;
    while (lineStart < bytes.size()) {
        const std::size_t end = bytes.find("\r\n", lineStart);
        ASSERT_NE(end, std::string::npos);
        const std::string line = bytes.substr(lineStart, end - lineStart);
        if (!line.empty() && line[0] != '\t') {
            ++stamped;
            EXPECT_EQ(line.substr(0, 20), "2026-12-15 10:00:00 ") << line;
        }
        lineStart = end + 2;
    }
    // 收到消息 of each, then 执行操作->, the card line and 完成一次操作 of the second.
    EXPECT_EQ(stamped, 5);
}

TEST_F(HandlerTest, AFailedAnswerWriteIsIgnored) {
    BufferConnection connection;
    connection.failWrites = true;
    TDoorlockMessageHandler handler;
    EXPECT_NO_THROW(handler.HandleMessage(connection, "<r type='ReadCard'/>"));
    EXPECT_EQ(connection.writes, 1);
    EXPECT_EQ(Log().back(), "完成一次操作");
}

// ---- The dates a card can carry ----

std::string IssueCardAt(const std::string& checkIn, const std::string& checkOut) {
    const auto in = checkIn.find(' '), out = checkOut.find(' ');
    return "<DoorRequest type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f>G</f><g>" +
           checkIn.substr(0, in) + "</g><h>" + checkIn.substr(in + 1) + "</h><i>" +
           checkOut.substr(0, out) + "</i><j>" + checkOut.substr(out + 1) +
           "</j><k>0</k></DoorRequest>";
}

// What becomes of a request with a moment near or past the card's dates.
enum class Outcome {
    Written,    // "200"
    Refused,    // "500": a moment the delays moved out of the card's dates
    BadRequest, // unanswered: a moment of the request itself that is written
};

struct CardMomentCase {
    const char* name;
    bool native; // UseNativeDoorlockDb: the card's check-in is the clock's
    int delayIn, delayOut;
    const char* checkIn;
    const char* checkOut;
    Outcome outcome;
    const char* refusal; // the log's reason for a refused card
    // What the driver receives for a written card ("" for the others).
    const char* lockCheckIn = "";
    const char* lockCheckOut = "";
};

// The clock stands at 2026-12-15 10:00:00.
const CardMomentCase kCardMoments[] = {
    {"CheckOutShiftedPastYear9999", true, 0, 60, "2008-05-20 14:30:00", "9999-12-31 23:30:00",
     Outcome::BadRequest, ""},
    {"CheckOutAtTheLastMinute", true, 0, 0, "2008-05-20 14:30:00", "2099-12-31 23:59:00",
     Outcome::Written, "", "2026-12-15 10:00:00.000", "2099-12-31 23:59:00.000"},
    {"CheckOutShiftedIntoTheNextCentury", true, 0, 1, "2008-05-20 14:30:00", "2099-12-31 23:59:00",
     Outcome::Refused,
     "卡未写入：离店时间 2100-01-01 00:00:00（请求的离店时间加 DelayMinutes2）不在门卡能写的 "
     "2000-01-01 00:00 至 2099-12-31 23:59 之内"},
    {"CheckOutShiftedBackIntoRange", true, 0, -60, "2008-05-20 14:30:00", "2100-01-01 00:30:00",
     Outcome::Written, "", "2026-12-15 10:00:00.000", "2099-12-31 23:30:00.000"},
    {"CheckOutLastCentury", true, 0, 0, "2008-05-20 14:30:00", "1999-12-31 12:00:00",
     Outcome::BadRequest, ""},
    {"CheckInAtTheFirstMinute", false, 0, 0, "2000-01-01 00:00:00", "2008-05-21 12:00:00",
     Outcome::Written, "", "2000-01-01 00:00:00.000", "2008-05-21 12:00:00.000"},
    {"CheckInShiftedBeforeTheFirstYear", false, 1, 0, "2000-01-01 00:00:00", "2008-05-21 12:00:00",
     Outcome::Refused,
     "卡未写入：入住时间 1999-12-31 23:59:00（请求的入住时间减 DelayMinutes）不在门卡能写的 "
     "2000-01-01 00:00 至 2099-12-31 23:59 之内"},
    {"CheckInShiftedPastTheLastYear", false, -60, 0, "2099-12-31 23:30:00", "2099-12-31 23:59:00",
     Outcome::Refused,
     "卡未写入：入住时间 2100-01-01 00:30:00（请求的入住时间减 DelayMinutes）不在门卡能写的 "
     "2000-01-01 00:00 至 2099-12-31 23:59 之内"},
    {"CheckInLastCentury", false, 0, 0, "1999-12-31 23:59:59", "2008-05-21 12:00:00",
     Outcome::BadRequest, ""},
    // With UseNativeDoorlockDb on the request's check-in is not written:
    // the card carries the clock's time, whatever the request says.
    {"NativeCheckInLastCentury", true, 0, 0, "1999-12-31 23:59:59", "2008-05-21 12:00:00",
     Outcome::Written, "", "2026-12-15 10:00:00.000", "2008-05-21 12:00:00.000"},
    {"NativeCheckInShiftedBeforeTheFirstYear", true, 1, 0, "2000-01-01 00:00:00",
     "2008-05-21 12:00:00", Outcome::Written, "", "2026-12-15 09:59:00.000",
     "2008-05-21 12:00:00.000"},
    // ... and the clock's time less DelayMinutes is what is checked.
    {"NativeClockShiftedIntoTheLastCentury", true, 20000000, 0, "2008-05-20 14:30:00",
     "2008-05-21 12:00:00", Outcome::Refused,
     "卡未写入：入住时间 1988-12-05 12:40:00（当前时间减 DelayMinutes）不在门卡能写的 "
     "2000-01-01 00:00 至 2099-12-31 23:59 之内"},
};

class CardMomentTest : public HandlerTest, public testing::WithParamInterface<CardMomentCase> {};

// A moment of the request that the card would carry as it stands, and that
// no card can carry, is a bad request, like a date that does not parse: no
// card, no record, no answer. A moment that the delays or the clock move out
// of the card's dates writes no card and no record either; the request was
// good, so it is answered "500" and the log says which moment it was.
TEST_P(CardMomentTest, OnlyMomentsOfTheCardsCenturyAreWritten) {
    const CardMomentCase& c = GetParam();
    gSysOption->DelayMinutes = c.delayIn;
    gSysOption->DelayMinutes2 = c.delayOut;
    gSysOption->UseNativeDoorlockDb = c.native;
    gSysOption->SaveDoorlockRecord = true;
    BufferConnection connection;
    TDoorlockMessageHandler handler;
    const std::string request = IssueCardAt(c.checkIn, c.checkOut);
    switch (c.outcome) {
    case Outcome::Written:
        handler.HandleMessage(connection, request);
        EXPECT_EQ(connection.written, Answer("200", "发卡成功", "1000"));
        ASSERT_EQ(driver_.Writes().size(), 1u);
        EXPECT_EQ(Stamp(driver_.Writes()[0].CheckInDate), c.lockCheckIn);
        EXPECT_EQ(Stamp(driver_.Writes()[0].CheckInTime), c.lockCheckIn);
        EXPECT_EQ(Stamp(driver_.Writes()[0].CheckOutDate), c.lockCheckOut);
        EXPECT_EQ(Stamp(driver_.Writes()[0].CheckOutTime), c.lockCheckOut);
        EXPECT_EQ(Count("T_IssueCardRecord"), 1);
        return;
    case Outcome::Refused:
        handler.HandleMessage(connection, request);
        EXPECT_EQ(connection.written, Answer("500", "发卡失败", "0"));
        EXPECT_TRUE(driver_.Writes().empty());
        EXPECT_EQ(Count("T_Room"), 0);
        EXPECT_EQ(Count("T_IssueCardRecord"), 0);
        EXPECT_EQ(Log(), (std::vector<std::string>{"收到消息: \r\n\t" + request, "执行操作->",
                                                   c.refusal, "房间(01)发卡失败", "完成一次操作"}));
        return;
    case Outcome::BadRequest:
        // Refused by the check as the request comes.
        EXPECT_THROW(handler.CheckMessage(request), EConvertError);
        EXPECT_TRUE(driver_.Writes().empty());
        EXPECT_EQ(Count("T_Room"), 0);
        EXPECT_EQ(Count("T_IssueCardRecord"), 0);
        EXPECT_EQ(Log(), (std::vector<std::string>{"收到消息: \r\n\t" + request, "执行操作->"}));
        return;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CardMomentTest, testing::ValuesIn(kCardMoments),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy card carries the room's stored time only when a card can hold it:
// a time another tool left in the store outside the card's dates writes no
// card and no record, and the desk hears "500".
struct StoredTimeCase {
    const char* name;
    const char* stored;
    bool written;
};

const StoredTimeCase kStoredTimes[] = {
    {"Year1970", "1970-01-01 00:00:00.000", false},
    {"LastSecondOf1999", "1999-12-31 23:59:59.000", false},
    {"FirstMomentOf2000", "2000-01-01 00:00:00.000", true},
    {"LastMinuteOf2099", "2099-12-31 23:59:00.000", true},
    {"Year2100", "2100-01-01 00:00:00.000", false},
    {"Year2150", "2150-06-01 12:00:00.000", false},
};

class StoredTimeTest : public HandlerTest, public testing::WithParamInterface<StoredTimeCase> {};

TEST_P(StoredTimeTest, ACopyCardCarriesOnlyAStoredTimeACardCanHold) {
    const StoredTimeCase& c = GetParam();
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->SaveDoorlockRecord = true;
    SqliteFile(dir_.file("Client.mdb"))
        .Exec(std::string("insert into T_Room values('000101','") + c.stored + "')");

    const std::string answer = Handle(IssueCardRequest("01", true));
    EXPECT_EQ(RoomTime("000101"), c.stored);
    if (c.written) {
        EXPECT_EQ(answer, Answer("200", "发卡成功", "1000"));
        ASSERT_EQ(driver_.Writes().size(), 1u);
        EXPECT_EQ(Stamp(driver_.Writes()[0].CheckInDate), c.stored);
        EXPECT_EQ(Count("T_IssueCardRecord"), 1);
        return;
    }
    EXPECT_EQ(answer, Answer("500", "发卡失败", "0"));
    EXPECT_TRUE(driver_.Writes().empty());
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
    EXPECT_EQ(Log().at(2), "卡未写入：入住时间 " + std::string(c.stored).substr(0, 19) +
                               "（房间000101存储的入住时间）不在门卡能写的 2000-01-01 00:00 至 "
                               "2099-12-31 23:59 之内");
}

INSTANTIATE_TEST_SUITE_P(Cases, StoredTimeTest, testing::ValuesIn(kStoredTimes),
                         [](const auto& info) { return std::string(info.param.name); });

// A copy card for a room without a stored time takes the clock's, less the
// delay; when that is no card moment, nothing is written or stored.
TEST_F(HandlerTest, ACopyCardOfANewRoomWritesNothingWhenTheDelayedClockIsNoCardMoment) {
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->DelayMinutes = 20000000; // 2026-12-15 10:00 less it is 1988-12-05 12:40
    EXPECT_EQ(Handle(IssueCardRequest("01", true)), Answer("500", "发卡失败", "0"));
    EXPECT_TRUE(driver_.Writes().empty());
    EXPECT_EQ(Count("T_Room"), 0);
    EXPECT_EQ(Log().at(2),
              "卡未写入：入住时间 1988-12-05 12:40:00（当前时间减 DelayMinutes）不在门卡"
              "能写的 2000-01-01 00:00 至 2099-12-31 23:59 之内");
}

// A card whose room another program holds waits for it as the request
// comes; one that does not get it in time takes its turn without touching
// the encoder or the store.
TEST_F(HandlerTest, ACardWhoseRoomIsNotFreeInTimeIsAnswered500WithoutACard) {
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->SaveDoorlockRecord = true;
    gRecordManager->SetDatabaseFileName(dir_.file("Client.mdb"), 200);
    gRecordManager->Open();
    TDoorlockMessageHandler handler;
    std::optional<TCardOperation> operation =
        handler.CheckMessage(Utf8ToGbk(IssueCardRequest("01", false)));
    ASSERT_TRUE(operation.has_value());
    {
        SqliteFile other(dir_.file("Client.mdb"));
        other.Exec("BEGIN IMMEDIATE");
        handler.WaitForRoom(*operation);
        EXPECT_TRUE(operation->RoomNotFree);
    }
    // Free by the turn, the card is still not written: it did not wait.
    BufferConnection connection;
    handler.RunCardOperation(connection, *operation);
    EXPECT_EQ(connection.written, Answer("500", "发卡失败", "0"));
    EXPECT_TRUE(driver_.Writes().empty());
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
    EXPECT_EQ(Log(), (std::vector<std::string>{"收到消息: \r\n\t" + IssueCardRequest("01", false),
                                               "执行操作->", "database is locked",
                                               "房间(01)发卡失败", "完成一次操作"}));

    // Reads and erases do not wait for any room.
    for (const char* request : {"<r type='ReadCard'/>", "<r type='EraseCard'/>"}) {
        std::optional<TCardOperation> other = handler.CheckMessage(request);
        ASSERT_TRUE(other.has_value());
        SqliteFile holder(dir_.file("Client.mdb"));
        holder.Exec("BEGIN IMMEDIATE");
        handler.WaitForRoom(*other);
        EXPECT_FALSE(other->RoomNotFree);
    }
}

// ---- A card's bookkeeping is one store transaction ----

// The store step that fails.
enum class FailAt {
    Begin,
    GetTime,
    AddRoom,
    Update,
    AddRecord,
    Savepoint,
    RollbackToSavepoint,
    SetCardNo,
    Commit
};

// The real store on Client.mdb, failing at one step with the engine's
// message for a broken disk.
class FailingStore : public TSqliteRecordStore {
public:
    FailingStore(const std::string& file, FailAt failAt)
        : TSqliteRecordStore(file, 1000), failAt_(failAt) {}

    void BeginCard(const std::string& roomKey) override {
        TSqliteRecordStore::BeginCard(roomKey);
        Fail(FailAt::Begin);
    }
    void Commit() override {
        Fail(FailAt::Commit);
        TSqliteRecordStore::Commit();
    }
    TDateTime GetLastCheckInTime(const std::string& RoomNo) override {
        Fail(FailAt::GetTime);
        return TSqliteRecordStore::GetLastCheckInTime(RoomNo);
    }
    int UpdateLastCheckInTime(const std::string& RoomNo, TDateTime time) override {
        Fail(FailAt::Update);
        return TSqliteRecordStore::UpdateLastCheckInTime(RoomNo, time);
    }
    void AddRoom(const std::string& RoomNo, TDateTime time) override {
        Fail(FailAt::AddRoom);
        TSqliteRecordStore::AddRoom(RoomNo, time);
    }
    std::int64_t AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, std::int32_t CardType,
                                    TDateTime Last, TDateTime In, TDateTime Out, bool IsCopy,
                                    const std::string& GuestName, TDateTime Operating) override {
        Fail(FailAt::AddRecord);
        return TSqliteRecordStore::AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, Last,
                                                      In, Out, IsCopy, GuestName, Operating);
    }
    void Savepoint() override {
        Fail(FailAt::Savepoint);
        TSqliteRecordStore::Savepoint();
    }
    void RollbackToSavepoint() override {
        Fail(FailAt::RollbackToSavepoint);
        TSqliteRecordStore::RollbackToSavepoint();
    }
    void SetIssueCardNo(std::int64_t record, const std::string& CardNo,
                        TDateTime Operating) override {
        Fail(FailAt::SetCardNo);
        TSqliteRecordStore::SetIssueCardNo(record, CardNo, Operating);
    }

private:
    void Fail(FailAt step) const {
        if (step == failAt_) {
            throw EDbError("disk I/O error");
        }
    }
    FailAt failAt_;
};

struct StoreFailureCase {
    const char* name;
    FailAt failAt;
    bool native, save, copy, writeOk;
    bool roomStored;  // the room has a time before the card
    bool cardWritten; // the encoder is called
    bool notRecorded; // the log says the card was written but not recorded
};

const StoreFailureCase kStoreFailures[] = {
    // The transaction cannot be opened: no card.
    {"BeginNewCard", FailAt::Begin, true, true, false, true, true, false, false},
    {"BeginRecordsOnly", FailAt::Begin, false, true, false, true, true, false, false},
    {"BeginCopyCard", FailAt::Begin, true, false, true, true, true, false, false},
    // A copy card whose room time cannot be read, or stored, gets no fresh
    // time: no card.
    {"RoomTimeUnreadable", FailAt::GetTime, true, true, true, true, true, false, false},
    {"NewRoomNotStored", FailAt::AddRoom, true, true, true, true, false, false, false},
    // Whatever the store may refuse is asked before the card is written:
    // no card.
    {"UpdateBeforeWrite", FailAt::Update, true, true, false, true, true, false, false},
    {"NewRoomBeforeWrite", FailAt::AddRoom, true, false, false, true, false, false, false},
    {"RecordBeforeWrite", FailAt::AddRecord, true, true, false, true, true, false, false},
    {"RecordOnlyBeforeWrite", FailAt::AddRecord, false, true, false, true, true, false, false},
    {"SavepointBeforeWrite", FailAt::Savepoint, true, false, false, true, true, false, false},
    // The card is written and what is left of its books fails: nothing of
    // them is kept.
    {"CardNoAfterWrite", FailAt::SetCardNo, true, true, false, true, true, true, true},
    {"CommitAfterNewCard", FailAt::Commit, true, true, false, true, true, true, true},
    {"CommitAfterNewCardInANewRoom", FailAt::Commit, true, false, false, true, false, true, true},
    {"CommitAfterCopyCard", FailAt::Commit, true, true, true, true, true, true, true},
    {"CommitAfterCopyCardInANewRoom", FailAt::Commit, true, true, true, true, false, true, true},
    {"CommitAfterFailedWrite", FailAt::Commit, true, true, false, false, true, true, false},
    {"UndoAfterFailedWrite", FailAt::RollbackToSavepoint, true, true, false, false, true, true,
     false},
};

class StoreFailureTest : public HandlerTest,
                         public testing::WithParamInterface<StoreFailureCase> {};

TEST_P(StoreFailureTest, NoSuccessWithoutItsRecords) {
    const StoreFailureCase& c = GetParam();
    gSysOption->UseNativeDoorlockDb = c.native;
    gSysOption->SaveDoorlockRecord = c.save;
    driver_.writeResult = c.writeOk;
    const std::string before = "2026-01-01 08:00:00.000";
    if (c.roomStored) {
        SqliteFile(dir_.file("Client.mdb"))
            .Exec("insert into T_Room values('000101','" + before + "')");
    }
    gRecordManager = std::make_unique<TDoorlockRecordManager>(
        std::make_unique<FailingStore>(dir_.file("Client.mdb"), c.failAt));

    EXPECT_EQ(Handle(IssueCardRequest("01", c.copy)),
              Answer("500", "发卡失败", c.cardWritten ? "1000" : "0"));

    EXPECT_EQ(driver_.Writes().size(), c.cardWritten ? 1u : 0u);
    // Nothing of the card's books is kept, the room's time included.
    EXPECT_EQ(RoomTime("000101"), c.roomStored ? before : "");
    EXPECT_EQ(Count("T_Room"), c.roomStored ? 1 : 0);
    EXPECT_EQ(Count("T_IssueCardRecord"), 0);
    // The store's message once, and what the desk must act on; a room whose
    // making was undone is not reported as made.
    std::vector<std::string> expected{"收到消息: \r\n\t" + IssueCardRequest("01", c.copy),
                                      "执行操作->", "disk I/O error"};
    if (c.notRecorded) {
        expected.push_back("卡已写入但未记录，卡号：1000，房间：000101");
    }
    expected.insert(expected.end(), {"房间(01)发卡失败", "完成一次操作"});
    EXPECT_EQ(Log(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreFailureTest, testing::ValuesIn(kStoreFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandlerTest, AStoreLockedByAnotherProgramWritesNoCardUntilItIsFree) {
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->SaveDoorlockRecord = true;
    gRecordManager->SetDatabaseFileName(dir_.file("Client.mdb"), 200);
    Handle(IssueCardRequest("01", false)); // the first guest's card
    ASSERT_EQ(driver_.Writes().size(), 1u);
    {
        SqliteFile other(dir_.file("Client.mdb"));
        other.Exec("BEGIN IMMEDIATE");
        now_ = EncodeDateTime(2026, 12, 15, 12, 0, 0);
        // The next guest's new card, and a copy card: neither is written.
        EXPECT_EQ(Handle(IssueCardRequest("01", false)), Answer("500", "发卡失败", "0"));
        EXPECT_EQ(Handle(IssueCardRequest("01", true)), Answer("500", "发卡失败", "0"));
        EXPECT_EQ(driver_.Writes().size(), 1u);
        other.Exec("ROLLBACK");
    }
    const auto log = Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "database is locked"), 2);

    // Free again: the new card sets the room's time, its copy carries it.
    Handle(IssueCardRequest("01", false));
    Handle(IssueCardRequest("01", true));
    const auto writes = driver_.Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(Stamp(writes[2].CheckInDate), "2026-12-15 12:00:00.000");
    EXPECT_EQ(RoomTime("000101"), "2026-12-15 12:00:00.000");
    EXPECT_EQ(Count("T_IssueCardRecord"), 3);
}

// ---- Concurrent requests ----

TEST_F(HandlerTest, ConcurrentNewAndCopyCardsStayConsistent) {
    gSysOption->UseNativeDoorlockDb = true;
    gSysOption->SaveDoorlockRecord = true;
    // Every new card is written at a moment of its own, so each copy card
    // shows which new card's time it carries.
    std::atomic<int> tick{0};
    SetClockForTesting(
        [&tick] { return IncMinutes(EncodeDateTime(2026, 12, 15, 0, 0), tick.fetch_add(1)); });
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::string room = "0" + std::to_string((t + i) % 3);
                const std::string answer = Handle(IssueCardRequest(room, (i + t) % 2 == 1));
                if (answer.find("<ResultCode>200</ResultCode>") != std::string::npos) {
                    ++answered;
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(answered, kThreads * kPerThread);
    EXPECT_EQ(driver_.MaxConcurrent(), 1);
    EXPECT_TRUE(LogIsWellFormed(gLogFile->LogFileName()));
    EXPECT_EQ(Log().size(), static_cast<size_t>(kThreads * kPerThread * 4) +
                                static_cast<size_t>(Count("T_Room")));

    // In the order the encoder saw them, each copy card carries the time of
    // the room's last new card (or of the room's first copy, stored then).
    std::map<std::string, TDateTime> roomTime;
    for (const RecordedWrite& w : driver_.Writes()) {
        if (!w.IsCopy) {
            roomTime[w.RoomNo] = w.CheckInDate;
        } else {
            auto it = roomTime.find(w.RoomNo);
            if (it == roomTime.end()) {
                roomTime[w.RoomNo] = w.CheckInDate;
            } else {
                EXPECT_EQ(Stamp(w.CheckInDate), Stamp(it->second)) << "room " << w.RoomNo;
            }
        }
    }
    EXPECT_EQ(Count("T_IssueCardRecord"), kThreads * kPerThread);
}

} // namespace
