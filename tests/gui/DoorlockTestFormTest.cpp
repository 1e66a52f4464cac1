// The door lock test dialog: its controls and initial texts, the write with
// the shared card bookkeeping, a bad date, the read, and the driver calls
// under the card-operation lock.

#include "DialogScript.h"
#include "admin/DoorlockTestFormUnit.h"
#include "admin/SysOptionUnit.h"
#include "doorlock/CardOperationUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/Exceptions.h"
#include "shell/gui/MessageBoxUnit.h"
#include "support/ClientDb.h"
#include "support/RecordingDoorlock.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// In the format string nn stands for minutes and zzz for milliseconds. The database tests compare
// this text with the time columns as stored, so it must match their layout to the last digit.
std::string Stamp(TDateTime t) {
    return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", t);
}

// Is the card-operation lock held (by anybody)? Asked from another thread.
bool CardLockHeld() {
    // The attempt needs a thread of its own: try_lock by a thread that already holds the lock is
    // undefined for a plain mutex and succeeds for a recursive one. get() waits for the answer, so
    // it describes the moment of the call.
    return std::async(std::launch::async,
                      [] {
                          if (!CardOperationLock().try_lock()) {
                              return true;
                          }
                          // The probe took the lock itself and must give it back on the same
                          // thread, or the next card operation would wait for ever.
                          CardOperationLock().unlock();
                          return false;
                      })
        .get();
}

// Records, for each of the other driver calls, whether the card-operation
// lock was held.
class LockCheckingDoorlock : public RecordingDoorlock {
public:
    // One entry per driver call, in call order, such as "ReadCard locked" or "ReadCard unlocked".
    std::vector<std::string> calls;
    // Makes OpenPort throw instead of succeeding; set it before the button is clicked.
    bool failOpenPort = false;

    bool OpenPort() override {
        // Noted before the throw, so a failing call still appears in `calls` with its lock state.
        Note("OpenPort");
        if (failOpenPort) {
            throw Exception("port trouble");
        }
        return true;
    }
    // Note returns nothing, so the comma expression yields the true after it.
    bool ClosePort() override { return Note("ClosePort"), true; }
    void Beep() override { Note("Beep"); }
    // Passed on to the base class after the note, because Erases() counts there.
    bool EraseCard() override {
        Note("EraseCard");
        return RecordingDoorlock::EraseCard();
    }
    bool ReadCard(std::int64_t& CardNo) override {
        Note("ReadCard");
        return RecordingDoorlock::ReadCard(CardNo);
    }
    // The base class keeps the arguments that the tests read through Writes(), and supplies the
    // card number and result set in nextCardNo and writeResult.
    bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                   const std::string& RoomFloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime CheckInDate, TDateTime CheckInTime,
                   TDateTime CheckOutDate, TDateTime CheckOutTime, bool IsCopy,
                   std::int64_t& CardNo) override {
        Note("WriteCard");
        return RecordingDoorlock::WriteCard(RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo,
                                            GuestName, CheckInDate, CheckInTime, CheckOutDate,
                                            CheckOutTime, IsCopy, CardNo);
    }

private:
    // Runs inside the driver call, while the form's click handler is still on the stack, so it
    // sees whether that handler took the lock around the call.
    void Note(const char* call) {
        calls.push_back(std::string(call) + (CardLockHeld() ? " locked" : " unlocked"));
    }
};

// Each test gets a fresh folder, database, options and driver, and a clock standing at `now`. A
// test sets switches and driver results first, then builds a form and clicks its buttons; the
// outcome is read from the driver, the two tables and the shown messages.
class DoorlockTestFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The clock reads `now` through `this` at each call, so a test can still change it after
        // SetUp. For the same reason TearDown has to remove it before the fixture goes.
        SetClockForTesting([this] { return now; });
        gSysOption = std::make_unique<TSysOption>(dir.file("Option.ini"));
        gSysOption->DelayMinutes = 10;
        gSysOption->DelayMinutes2 = 20;
        // The database file must be in place before the record manager is started on its folder.
        MakeClientDb(dir.file("Client.mdb"), ClientDbSchemaFile(DOORLOCK_SOURCE_DIR));
        StartRecordManager(dir.dir());
        SetMessageBoxAnswerForTesting(true);
        // Drops messages left by earlier tests, so that a count of one or none speaks for this
        // test alone.
        TakeShownMessagesForTesting();
    }
    void TearDown() override {
        SetMessageBoxAnswerForTesting(false);
        TakeShownMessagesForTesting();
        // Stopped while the options and the database folder still exist; `dir` is a member and
        // outlives TearDown.
        StopRecordManager();
        gSysOption.reset();
        SetClockForTesting({});
    }

    // With the first switch on, a write uses T_Room and the room's stored time; with the second
    // on, it adds a row to T_IssueCardRecord. The tests cover both off, both on, and the first
    // alone.
    void Switches(bool useNativeDoorlockDb, bool saveDoorlockRecord) {
        gSysOption->UseNativeDoorlockDb = useNativeDoorlockDb;
        gSysOption->SaveDoorlockRecord = saveDoorlockRecord;
    }
    // Opens the file anew for each query, so the rows are what has reached the database and not
    // what the record manager holds in memory. Despite its extension the file is read as SQLite.
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        SqliteFile db(dir.file("Client.mdb"));
        return db.Rows(sql);
    }
    // Neither this query nor the next sorts its rows; the tests compare at most one row, so order
    // does not matter.
    std::vector<std::vector<std::string>> Rooms() {
        return Rows("select RoomNo, LastCheckInTime from T_Room");
    }
    // Tests rely on this column order: index 4 is the time used for the card, 5 and 6 are the
    // typed times, and 7 is IsCopy.
    std::vector<std::vector<std::string>> Records() {
        return Rows("select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, "
                    "CheckOutTime, IsCopy, GuestName, OpratingTime from T_IssueCardRecord");
    }

    TempDir dir;
    TDateTime now = EncodeDateTime(2026, 12, 15, 10, 20, 30);
    LockCheckingDoorlock driver;
    // Declared after `driver` because it holds its address: members are destroyed in reverse
    // order, so it goes first.
    ScopedDoorlock scoped{&driver};
    // The initial texts' times.
    const TDateTime typedIn = EncodeDateTime(2026, 12, 15, 9, 20, 30);
    // Both follow from the default `now` of 10:20:30 on the 15th: one hour earlier is 09:20:30,
    // two days later is the 17th at 10:20:30. They do not move when a test changes `now`.
    const TDateTime typedOut = EncodeDateTime(2026, 12, 17, 10, 20, 30);
};

TEST_F(DoorlockTestFormTest, Layout) {
    TDoorlockTestForm form;
    EXPECT_EQ(form.windowTitle(), Q("测试"));
    EXPECT_EQ(form.size(), QSize(599, 394));
    // Equal minimum and maximum sizes mean the user cannot resize the dialog.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    struct Control {
        QWidget* widget;
        QRect geometry;
        const char* caption;
    };
    const Control buttons[] = {{form.OpenPortBtn, {144, 24, 75, 25}, "打开串口"},
                               {form.beepBtn, {280, 24, 75, 25}, "Beep"},
                               {form.ClosePortBtn, {424, 24, 75, 25}, "关闭串口"},
                               {form.WriteCardBtn, {424, 248, 75, 25}, "写卡"},
                               {form.ReadCardBtn, {320, 304, 75, 25}, "读卡"},
                               {form.EraseCardBtn, {424, 304, 75, 25}, "销卡"}};
    for (const Control& c : buttons) {
        EXPECT_EQ(c.widget->geometry(), c.geometry) << c.caption;
        EXPECT_EQ(qobject_cast<QPushButton*>(c.widget)->text(), Q(c.caption));
        // A default button would be pressed by Return from any text field.
        EXPECT_FALSE(qobject_cast<QPushButton*>(c.widget)->isDefault());
    }
    // A null caption skips the text check: the two date texts depend on the clock and are covered
    // by InitialTextsTest.
    const Control edits[] = {{form.RoomBuildingCodeTxt, {160, 152, 71, 21}, "00"},
                             {form.RoomFloorCodeTxt, {280, 152, 71, 21}, "01"},
                             {form.RoomNoTxt, {424, 152, 71, 21}, "01"},
                             {form.CheckInDateTimeTxt, {160, 200, 121, 21}, nullptr},
                             {form.CheckOutDateTimeTxt, {336, 200, 121, 21}, nullptr},
                             {form.CardNoTxt, {160, 304, 121, 21}, ""}};
    for (const Control& c : edits) {
        EXPECT_EQ(c.widget->geometry(), c.geometry) << c.widget->objectName().toStdString();
        if (c.caption != nullptr) {
            EXPECT_EQ(qobject_cast<QLineEdit*>(c.widget)->text(), Q(c.caption));
        }
    }
    // Width and height are 0 because only the top left corner of a label is compared.
    const Control labels[] = {
        {form.Label2, {104, 152, 0, 0}, "楼号:"}, {form.Label3, {248, 152, 0, 0}, "楼层:"},
        {form.Label4, {392, 152, 0, 0}, "房号:"}, {form.Label7, {96, 200, 0, 0}, "起始时间："},
        {form.Label8, {304, 200, 0, 0}, "到"},    {form.Label1, {104, 312, 0, 0}, "卡号"}};
    for (const Control& c : labels) {
        EXPECT_EQ(c.widget->pos(), c.geometry.topLeft()) << c.caption;
        EXPECT_EQ(qobject_cast<QLabel*>(c.widget)->text(), Q(c.caption));
    }
    EXPECT_EQ(form.IsCopyCheckBox->geometry(), QRect(320, 256, 57, 17));
    EXPECT_EQ(form.IsCopyCheckBox->text(), Q("复制"));
    EXPECT_FALSE(form.IsCopyCheckBox->isChecked());
}

TEST_F(DoorlockTestFormTest, TabOrderAndFocus) {
    TDoorlockTestForm form;
    form.show();
    // On a window, focusWidget() gives the child that will have the focus once the window is
    // active, so the check does not need the window to be activated.
    EXPECT_EQ(form.focusWidget(), form.OpenPortBtn);
    QStringList order;
    QWidget* w = form.OpenPortBtn;
    // The focus chain is a ring that also holds labels and the form itself, hence the filter on
    // TabFocus. The walk ends back at OpenPortBtn; the limit of 20 names, against 13 expected,
    // stops it if the chain keeps yielding fields without returning there.
    do {
        if (w->focusPolicy() & Qt::TabFocus) {
            order << w->objectName();
        }
        w = w->nextInFocusChain();
    } while (w != form.OpenPortBtn && order.size() < 20);
    EXPECT_EQ(order, QStringList({"OpenPortBtn", "ClosePortBtn", "CardNoTxt", "RoomNoTxt",
                                  "RoomFloorCodeTxt", "RoomBuildingCodeTxt", "ReadCardBtn",
                                  "WriteCardBtn", "EraseCardBtn", "CheckInDateTimeTxt",
                                  "CheckOutDateTimeTxt", "beepBtn", "IsCopyCheckBox"}));
}

TEST_F(DoorlockTestFormTest, NoKeyClosesTheDialog) {
    TDoorlockTestForm form;
    form.show();
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        // A line edit leaves these keys unaccepted, so Qt passes them up to the dialog, where a
        // plain QDialog would close on Escape and press its default button on Return. sendEvent
        // delivers at once, so the checks can follow directly.
        QApplication::sendEvent(form.RoomNoTxt, &press);
    }
    EXPECT_TRUE(form.isVisible());
    // Return must not have pressed any of the driver buttons either.
    EXPECT_TRUE(driver.calls.empty());
}

struct OpeningCase {
    const char* name;
    TDateTime now;
    const char* checkIn;
    const char* checkOut;
};
// GoogleTest finds this by the argument's type, so it must stay in the same namespace as the
// struct; without it a failing case is printed as raw bytes.
void PrintTo(const OpeningCase& c, std::ostream* os) {
    *os << c.name;
}

class InitialTextsTest : public DoorlockTestFormTest,
                         public ::testing::WithParamInterface<OpeningCase> {};

TEST_P(InitialTextsTest, OneHourBeforeAndTwoDaysAfterTheOpening) {
    // Set before the form is built, because the constructor fills in the two texts.
    now = GetParam().now;
    TDoorlockTestForm form;
    EXPECT_EQ(form.CheckInDateTimeTxt->text(), Q(GetParam().checkIn));
    EXPECT_EQ(form.CheckOutDateTimeTxt->text(), Q(GetParam().checkOut));
}

// The cases cross calendar limits: 00:05:09 on 1 January less an hour falls in the old year, and
// 28 February 2028 plus two days is 1 March because that year has a 29th.
INSTANTIATE_TEST_SUITE_P(
    Openings, InitialTextsTest,
    ::testing::Values(OpeningCase{"Morning", EncodeDateTime(2026, 12, 15, 10, 20, 30),
                                  "2026-12-15 09:20:30", "2026-12-17 10:20:30"},
                      OpeningCase{"AfterMidnightAtYearEnd", EncodeDateTime(2027, 1, 1, 0, 5, 9),
                                  "2026-12-31 23:05:09", "2027-01-03 00:05:09"},
                      OpeningCase{"LeapDay", EncodeDateTime(2028, 2, 28, 23, 59, 59),
                                  "2028-02-28 22:59:59", "2028-03-01 23:59:59"}),
    [](const ::testing::TestParamInfo<OpeningCase>& info) { return info.param.name; });

TEST_F(DoorlockTestFormTest, WriteWithBothSwitchesOffUsesTheTypedTimes) {
    TDoorlockTestForm form;
    form.WriteCardBtn->click();
    // The whole list is compared, so a write must not open the port or beep by itself.
    EXPECT_EQ(driver.calls, std::vector<std::string>{"WriteCard locked"});
    const auto writes = driver.Writes();
    ASSERT_EQ(writes.size(), 1u);
    const RecordedWrite& w = writes[0];
    EXPECT_EQ(w.RegisterId, "");
    EXPECT_EQ(w.RoomBuildingCode, "00");
    EXPECT_EQ(w.RoomFloorCode, "01");
    EXPECT_EQ(w.RoomNo, "01");
    EXPECT_EQ(w.GuestName, "Test");
    // Neither DelayMinutes nor DelayMinutes2 moves the typed times.
    EXPECT_EQ(w.CheckInDate, typedIn);
    // Date and time parameters both receive the full date-time, not its two halves.
    EXPECT_EQ(w.CheckInTime, typedIn);
    EXPECT_EQ(w.CheckOutDate, typedOut);
    EXPECT_EQ(w.CheckOutTime, typedOut);
    EXPECT_FALSE(w.IsCopy);
    EXPECT_TRUE(Rooms().empty());
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(TakeShownMessagesForTesting().empty());
    EXPECT_TRUE(form.CardNoTxt->text().isEmpty()); // the number written is not shown
}

TEST_F(DoorlockTestFormTest, NewCardWithBothSwitchesOn) {
    Switches(true, true);
    driver.nextCardNo = 4711;
    TDoorlockTestForm form;
    form.RoomBuildingCodeTxt->setText(Q("1"));
    form.RoomFloorCodeTxt->setText(Q(" 2"));
    form.RoomNoTxt->setText(Q("03"));
    form.WriteCardBtn->click();

    // With the native database on, a new card starts DelayMinutes before the clock, 10:20:30 less
    // 10 minutes = 10:10:30, instead of at the typed 09:20:30. The check-out stays as typed.
    const TDateTime t = IncMinutes(now, -10);
    const auto writes = driver.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].CheckInDate, t);
    EXPECT_EQ(writes[0].CheckInTime, t);
    EXPECT_EQ(writes[0].CheckOutDate, typedOut);
    // The room key is the three texts as typed.
    EXPECT_EQ(Rooms(), (std::vector<std::vector<std::string>>{{"1 203", Stamp(t)}}));
    // The record keeps both starts: 10:10:30, which went to the card, as LastCheckInTime and the
    // typed 09:20:30 as CheckInTime.
    EXPECT_EQ(Records(), (std::vector<std::vector<std::string>>{{"", "4711", "1 203", "1", Stamp(t),
                                                                 Stamp(typedIn), Stamp(typedOut),
                                                                 "0", "Test", Stamp(now)}}));
}

TEST_F(DoorlockTestFormTest, CopyCardForAStoredRoomCarriesItsTime) {
    Switches(true, false);
    const TDateTime stored = EncodeDateTime(2026, 12, 14, 8, 0, 0);
    // "000101" is the key made of the form's initial texts "00", "01" and "01", so the copy finds
    // this room.
    gRecordManager->AddRoom("000101", stored);
    TDoorlockTestForm form;
    form.IsCopyCheckBox->setChecked(true);
    form.WriteCardBtn->click();
    const auto writes = driver.Writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0].IsCopy);
    // A copy must carry the time of the card already in use, here 08:00 on the 14th, and not the
    // 10:10:30 on the 15th that a new card would get.
    EXPECT_EQ(writes[0].CheckInDate, stored);
    EXPECT_EQ(Rooms(), (std::vector<std::vector<std::string>>{{"000101", Stamp(stored)}}));
    EXPECT_TRUE(Records().empty());
}

TEST_F(DoorlockTestFormTest, CopyCardForAnUnstoredRoomStoresItFirst) {
    Switches(true, true);
    driver.writeResult = false; // the room stays stored all the same
    TDoorlockTestForm form;
    form.IsCopyCheckBox->setChecked(true);
    form.WriteCardBtn->click();
    const TDateTime t = IncMinutes(now, -10);
    const auto writes = driver.Writes();
    ASSERT_EQ(writes.size(), 1u);
    // With no stored time to take over, the copy gets the same start as a new card, and that time
    // is stored for the room before the driver is called.
    EXPECT_EQ(writes[0].CheckInDate, t);
    EXPECT_EQ(Rooms(), (std::vector<std::vector<std::string>>{{"000101", Stamp(t)}}));
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_EQ(Records()[0][7], "1");
}

TEST_F(DoorlockTestFormTest, FailedWriteIsStillRecordedButTheRoomIsNotUpdated) {
    Switches(true, true);
    driver.writeResult = false;
    driver.nextCardNo = 88;
    TDoorlockTestForm form;
    form.WriteCardBtn->click();
    const TDateTime t = IncMinutes(now, -10);
    // For a new card the room is stored only after a successful write, unlike the copy above,
    // whose room is stored beforehand.
    EXPECT_TRUE(Rooms().empty());
    EXPECT_EQ(Records(), (std::vector<std::vector<std::string>>{{"", "88", "000101", "1", Stamp(t),
                                                                 Stamp(typedIn), Stamp(typedOut),
                                                                 "0", "Test", Stamp(now)}}));
    // A false result from the driver is not reported to the user; only exceptions lead to a
    // message.
    EXPECT_TRUE(TakeShownMessagesForTesting().empty());
}

// A null text leaves the form's initial, valid one in place, while "" really empties the field.
struct BadDateCase {
    const char* name;
    const char* checkIn;
    const char* checkOut;
    const char* message;
};
void PrintTo(const BadDateCase& c, std::ostream* os) {
    *os << c.name;
}

class BadDateTest : public DoorlockTestFormTest,
                    public ::testing::WithParamInterface<BadDateCase> {};

// A text that is not a date-time stops the write before anything is called
// or stored; the error is shown and the dialog stays open.
TEST_P(BadDateTest, StopsBeforeAnythingIsCalledOrStored) {
    const BadDateCase& c = GetParam();
    Switches(true, true);
    TDoorlockTestForm form;
    form.show();
    form.IsCopyCheckBox->setChecked(true); // would store the room first
    if (c.checkIn != nullptr) {
        form.CheckInDateTimeTxt->setText(Q(c.checkIn));
    }
    if (c.checkOut != nullptr) {
        form.CheckOutDateTimeTxt->setText(Q(c.checkOut));
    }
    form.WriteCardBtn->click();

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].standardError);
    EXPECT_EQ(shown[0].text, Q(c.message));
    EXPECT_TRUE(form.isVisible());
    // The texts are checked before the first driver call and before the room is stored, so a bad
    // date leaves nothing to undo.
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_TRUE(Rooms().empty());
    EXPECT_TRUE(Records().empty());
}

// The order of checks shows in the messages: the check-in is parsed and tested for its range
// before the check-out is looked at, so a check-out of "x" goes unmentioned. "14:30:00" does
// parse, as a time on day zero, 1899-12-30, and fails only on the range.
INSTANTIATE_TEST_SUITE_P(
    Texts, BadDateTest,
    ::testing::Values(
        BadDateCase{"CheckInDayFirst", "20-05-2008 14:30:00", nullptr,
                    "'20-05-2008 14:30:00' is not a valid date and time"},
        BadDateCase{"CheckInWord", "tomorrow", nullptr, "'tomorrow' is not a valid date and time"},
        BadDateCase{"CheckOutEmpty", nullptr, "", "'' is not a valid date and time"},
        BadDateCase{"BothBadTellsTheCheckIn", "x", "y", "'x' is not a valid date and time"},
        // Card dates carry two-digit years: only 2000 to 2099 can be written.
        BadDateCase{"CheckOutPastTheCardsLastYear", nullptr, "2100-01-01 00:00:00",
                    "'2100-01-01 00:00:00' is outside the dates a card can carry, "
                    "2000-01-01 00:00 to 2099-12-31 23:59"},
        BadDateCase{"CheckInBeforeTheCardsFirstYear", "1999-12-31 23:59:59", "x",
                    "'1999-12-31 23:59:59' is outside the dates a card can carry, "
                    "2000-01-01 00:00 to 2099-12-31 23:59"},
        BadDateCase{"TimeAloneIsDayZero", "14:30:00", nullptr,
                    "'1899-12-30 14:30:00' is outside the dates a card can carry, "
                    "2000-01-01 00:00 to 2099-12-31 23:59"}),
    [](const ::testing::TestParamInfo<BadDateCase>& info) { return info.param.name; });

TEST_F(DoorlockTestFormTest, DateWithoutTimeIsAccepted) {
    TDoorlockTestForm form;
    form.CheckInDateTimeTxt->setText(Q("2008-05-20"));
    form.WriteCardBtn->click();
    ASSERT_EQ(driver.Writes().size(), 1u);
    // A missing time counts as midnight.
    EXPECT_EQ(driver.Writes()[0].CheckInDate, EncodeDateTime(2008, 5, 20));
}

// `number` is what the driver hands back even when `result` is false; the failed case has 517
// there and still expects "0".
struct ReadCase {
    const char* name;
    bool result;
    std::int64_t number;
    const char* shown;
};
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReadCardTest : public DoorlockTestFormTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCardTest, ShowsTheNumberReadOrZero) {
    driver.readResult = GetParam().result;
    driver.readCardNo = GetParam().number;
    TDoorlockTestForm form;
    // An old text in the field proves that a failed read overwrites it too.
    form.CardNoTxt->setText(Q("stale"));
    form.ReadCardBtn->click();
    EXPECT_EQ(form.CardNoTxt->text(), Q(GetParam().shown));
    EXPECT_EQ(driver.calls, std::vector<std::string>{"ReadCard locked"});
}

INSTANTIATE_TEST_SUITE_P(Reads, ReadCardTest,
                         ::testing::Values(ReadCase{"Read", true, 517, "517"},
                                           ReadCase{"Negative", true, -2147483648LL, "-2147483648"},
                                           ReadCase{"Failed", false, 517, "0"}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             return info.param.name;
                         });

TEST_F(DoorlockTestFormTest, OtherButtonsCallTheDriverUnderTheCardLock) {
    TDoorlockTestForm form;
    form.OpenPortBtn->click();
    form.beepBtn->click();
    form.EraseCardBtn->click();
    form.ClosePortBtn->click();
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"OpenPort locked", "Beep locked",
                                                      "EraseCard locked", "ClosePort locked"}));
    EXPECT_EQ(driver.Erases(), 1);
    // The lock is held for each call only, not from opening the port to closing it.
    EXPECT_FALSE(CardLockHeld());
    EXPECT_TRUE(TakeShownMessagesForTesting().empty());
}

TEST_F(DoorlockTestFormTest, DriverErrorIsShownAndTheDialogStaysOpen) {
    driver.failOpenPort = true;
    TDoorlockTestForm form;
    form.show();
    form.OpenPortBtn->click();
    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].standardError);
    EXPECT_EQ(shown[0].text, Q("port trouble"));
    EXPECT_TRUE(form.isVisible());
    // The exception left the driver while the lock was held; the handler must release it on that
    // path too, or later card operations would block.
    EXPECT_FALSE(CardLockHeld());
}

TEST_F(DoorlockTestFormTest, ShowDoorlockTestFormOpensOneDialogWithoutOwner) {
    // Must exist before the dialog is shown: ShowDoorlockTestForm returns only when the dialog
    // closes, and the script's timer acts from within that modal loop.
    DialogScript script;
    // A non-null start value that is never dereferenced: finding nullptr afterwards proves that
    // the step ran and that the dialog has no parent.
    QWidget* owner = reinterpret_cast<QWidget*>(1);
    script.Then<TDoorlockTestForm>([&owner](TDoorlockTestForm& f) {
        owner = f.parentWidget();
        // Ends the modal loop; without it the dialog would stay until the script closes it after
        // 30 seconds.
        f.close();
    });
    ShowDoorlockTestForm();
    EXPECT_EQ(script.opened, std::vector<QString>{Q("DoorlockTestForm")});
    EXPECT_EQ(owner, nullptr);
}

} // namespace
