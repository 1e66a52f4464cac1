// The Bt73 driver against a recording stand-in of the encoder library.

#include "driver/Dediru73DArudiverUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "support/FakeBtlock73L.h"
#include "support/TempDir.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using fake_btlock73l::Call;
using fake_btlock73l::CallsOf;
using fake_btlock73l::Function;

// The texts of the log's entries, without their time stamps.
std::vector<std::string> LogTexts(const std::string& fileName) {
    // Lines end in CR LF and getline takes off the LF alone, so the CR is removed by hand. The
    // first 20 characters are the stamp; a shorter line is kept whole, so that a malformed entry
    // shows in the comparison.
    std::vector<std::string> texts;
    std::istringstream in(ReadFileBytes(fileName));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        texts.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return texts;
}

// Reduces the recorded calls to their order, for tests that care about which function follows
// which.
std::vector<Function> Sequence() {
    std::vector<Function> sequence;
    for (const Call& call : fake_btlock73l::Calls()) {
        sequence.push_back(call.function);
    }
    return sequence;
}

// Values whose translation can be seen: COM3 becomes port 3, RW-33 lock type 2, and sector 300
// does not fit eight bits. The client number is the largest unsigned 32-bit value, so a signed
// conversion on the way would show.
TOptionValues Options() {
    TOptionValues values;
    values.PortName = "COM3";
    values.LockTypeName = "RW-33";
    values.Password = "52703864";
    values.SectorNo = 300;
    values.ClientID = 4294967295u;
    values.PubDoor = "00000001";
    return values;
}

class Dediru73DArudiverTest : public ::testing::Test {
protected:
    // The driver is a member and so exists before these globals are set; it has to look them up
    // when it is called, not when it is made.
    void SetUp() override {
        fake_btlock73l::Reset();
        gLogFile = std::make_unique<TLogFile>(temp_.file("20130506.LOG"));
        gOption = std::make_unique<TOption>(temp_.file("Option.ini"));
        gOption->Assign(Options());
    }
    void TearDown() override {
        gLogFile.reset();
        gOption.reset();
        SetClockForTesting({});
        fake_btlock73l::Reset();
    }

    // Changes a copy of the current script and stores it again, so the fields a test does not name
    // keep their values.
    void SetScript(const std::function<void(fake_btlock73l::Script&)>& change) {
        fake_btlock73l::Script script = fake_btlock73l::GetScript();
        change(script);
        fake_btlock73l::SetScript(script);
    }

    // Passes one moment as both the date and the time of its end, which suits tests that do not
    // tell them apart. cardNo is passed on to the driver by reference.
    bool Write(TDateTime in, TDateTime out, std::int64_t& cardNo,
               const std::string& roomNo = "0101") {
        return driver_.WriteCard("R1", "A", "3", roomNo, "Guest", in, in, out, out, false, cardNo);
    }

    std::vector<std::string> Log() const { return LogTexts(gLogFile->LogFileName()); }

    TempDir temp_;
    TDediru73DArudiver driver_;
};

TEST_F(Dediru73DArudiverTest, WriteCardPassesTheTablesValues) {
    SetScript([](auto& s) { s.nextSerialNo = 123456; });
    // A value the library does not give out here, so the number below must have been stored by the
    // call.
    std::int64_t cardNo = -1;
    ASSERT_TRUE(Write(EncodeDateTime(2013, 5, 6, 7, 8), EncodeDateTime(2013, 5, 8, 12, 0), cardNo));

    EXPECT_EQ(cardNo, 123456);
    // The serial number is fetched first because the write needs it, and the beep follows a write
    // that succeeded.
    EXPECT_EQ(Sequence(), (std::vector<Function>{Function::SerialNoFromNow,
                                                 Function::WriteGuestCard, Function::ReaderAlarm}));
    const Call write = CallsOf(Function::WriteGuestCard).at(0);
    EXPECT_EQ(write.port, 3);
    EXPECT_EQ(write.locktype, 2);
    // The low eight bits of 300: 300 - 256 = 44.
    EXPECT_EQ(write.sector, 44u);
    EXPECT_EQ(write.password, "52703864");
    EXPECT_EQ(write.clientid, 4294967295u);
    EXPECT_EQ(write.cardno, 123456);
    // The check-in moment as a number in the form yymmddhhnn, with the same digits as the start
    // text below.
    EXPECT_EQ(write.arg7, 1305060708u);
    EXPECT_EQ(write.arg8, 1);
    EXPECT_EQ(write.room, "0101"); // as received, not padded to six
    EXPECT_EQ(write.arg10, "0000");
    EXPECT_EQ(write.pubdoor, "00000001");
    EXPECT_EQ(write.start, "1305060708");
    EXPECT_EQ(write.end, "1305081200");
    const Call alarm = CallsOf(Function::ReaderAlarm).at(0);
    EXPECT_EQ(alarm.port, 3);
    EXPECT_EQ(alarm.locktype, 2);
    EXPECT_EQ(alarm.mode, 1);
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("发卡成功,卡号为: CardNo = ") + "123456"});
}

TEST_F(Dediru73DArudiverTest, DateAndTimeOfEachEndComeFromTheirOwnArguments) {
    std::int64_t cardNo = 0;
    // The arguments are check-in date, check-in time, check-out date and check-out time. The start
    // takes 130506 from the first and 1430 from the second, the end 130508 and 1205 likewise; the
    // unused halves, such as the year 1999, are there to be noticed if they leak in.
    ASSERT_TRUE(driver_.WriteCard("", "", "", "8201", "", EncodeDateTime(2013, 5, 6, 0, 0),
                                  EncodeDateTime(2013, 1, 1, 14, 30),
                                  EncodeDateTime(2013, 5, 8, 23, 59),
                                  EncodeDateTime(1999, 12, 31, 12, 5), true, cardNo));
    const Call write = CallsOf(Function::WriteGuestCard).at(0);
    EXPECT_EQ(write.arg7, 1305060000u); // from CheckInDate alone
    EXPECT_EQ(write.start, "1305061430");
    EXPECT_EQ(write.end, "1305081205");
    EXPECT_EQ(write.room, "8201");
}

TEST_F(Dediru73DArudiverTest, RoomNoAndPubDoorGoAsTheyAre) {
    // Empty options are passed as empty and not replaced by a default, and a room number of eight
    // characters is not cut.
    TOptionValues options = Options();
    options.PubDoor = "";
    options.Password = "";
    gOption->Assign(options);
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo, "12345678"));
    const Call write = CallsOf(Function::WriteGuestCard).at(0);
    EXPECT_EQ(write.room, "12345678");
    EXPECT_EQ(write.pubdoor, "");
    EXPECT_EQ(write.password, "");
}

struct SectorCase {
    std::int32_t sectorNo;
    std::uint32_t sector;
};

// GoogleTest finds this overload by the argument's type and uses it to describe the parameter;
// otherwise it would print the raw bytes.
void PrintTo(const SectorCase& c, std::ostream* os) {
    *os << "SectorNo " << c.sectorNo;
}

class SectorTest : public Dediru73DArudiverTest,
                   public ::testing::WithParamInterface<SectorCase> {};

TEST_P(SectorTest, TheLibraryGetsTheLowEightBits) {
    TOptionValues options = Options();
    options.SectorNo = GetParam().sectorNo;
    gOption->Assign(options);
    std::int64_t cardNo = 0;
    // The results of the three operations do not matter here, just the sector each one hands over.
    Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo);
    driver_.ReadCard(cardNo);
    driver_.EraseCard();
    const auto writes = CallsOf(Function::WriteGuestCard);
    // Erasing is itself a write of a guest card, hence two writes and one read.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].sector, GetParam().sector);
    EXPECT_EQ(writes[1].sector, GetParam().sector);
    EXPECT_EQ(CallsOf(Function::ReadGuestCard).at(0).sector, GetParam().sector);
}

// 256 has no low bits left and becomes 0; -1 has all its bits set and becomes 255.
INSTANTIATE_TEST_SUITE_P(Sectors, SectorTest,
                         ::testing::Values(SectorCase{300, 44}, SectorCase{256, 0},
                                           SectorCase{255, 255}, SectorCase{15, 15},
                                           SectorCase{-1, 255}));

TEST_F(Dediru73DArudiverTest, PortAndLockTypeGoToAllThreeFunctions) {
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo));
    ASSERT_TRUE(driver_.ReadCard(cardNo));
    ASSERT_TRUE(driver_.EraseCard());
    driver_.Beep();
    int checked = 0;
    for (const Call& call : fake_btlock73l::Calls()) {
        // The serial number comes without a port or lock type, so there is nothing to compare.
        if (call.function == Function::SerialNoFromNow) {
            continue;
        }
        EXPECT_EQ(call.port, 3);
        EXPECT_EQ(call.locktype, 2);
        ++checked;
    }
    EXPECT_EQ(checked, 3 + 4); // a write, a read and an erase, each with its beep, and a beep
}

TEST_F(Dediru73DArudiverTest, UnknownNamesPassWhatTheOptionsGive) {
    // The driver has to cope with a null options pointer and still carry out the write.
    gOption.reset(); // no options at all: the built-in values
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo));
    const Call write = CallsOf(Function::WriteGuestCard).at(0);
    EXPECT_EQ(write.port, 1);     // "COM1"
    EXPECT_EQ(write.locktype, 0); // "IC" has no number
    EXPECT_EQ(write.pubdoor, "00000000");
}

TEST_F(Dediru73DArudiverTest, AFailedWriteKeepsTheNewNumberAndDoesNotBeep) {
    SetScript([](auto& s) {
        s.writeResult = 3;
        s.nextSerialNo = 777;
    });
    std::int64_t cardNo = 5;
    EXPECT_FALSE(Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo));
    // The number was drawn before the write and is handed to the caller even though the write
    // failed.
    EXPECT_EQ(cardNo, 777);
    EXPECT_TRUE(CallsOf(Function::ReaderAlarm).empty());
    // The library's result code is appended directly to the text of the failure.
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("发卡失败") + "3"});
}

TEST_F(Dediru73DArudiverTest, TheCardNumberKeepsItsSign) {
    // Both numbers are negative 32-bit values that have to be widened with their sign; taken as
    // unsigned, -5 would come back as 4294967291.
    SetScript([](auto& s) {
        s.nextSerialNo = -5;
        s.readCardNo = -2147483647 - 1;
    });
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo));
    EXPECT_EQ(cardNo, -5);
    ASSERT_TRUE(driver_.ReadCard(cardNo));
    EXPECT_EQ(cardNo, -2147483648LL);
    EXPECT_EQ(Log(), (std::vector<std::string>{GBK("发卡成功,卡号为: CardNo = ") + "-5",
                                               GBK("读卡成功,卡号为: CardNo = ") + "-2147483648"}));
}

TEST_F(Dediru73DArudiverTest, ReadCardHandsBackTheNumberAndBeeps) {
    SetScript([](auto& s) { s.readCardNo = 4242; });
    std::int64_t cardNo = 0;
    ASSERT_TRUE(driver_.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 4242);
    // Reading needs no new serial number, so the sequence starts with the read itself.
    EXPECT_EQ(Sequence(), (std::vector<Function>{Function::ReadGuestCard, Function::ReaderAlarm}));
    const Call read = CallsOf(Function::ReadGuestCard).at(0);
    EXPECT_EQ(read.port, 3);
    EXPECT_EQ(read.locktype, 2);
    EXPECT_EQ(read.password, "52703864");
    EXPECT_EQ(read.clientid, 4294967295u);
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("读卡成功,卡号为: CardNo = ") + "4242"});
}

TEST_F(Dediru73DArudiverTest, AFailedReadLeavesTheNumberAndDoesNotBeep) {
    SetScript([](auto& s) {
        s.readResult = -1;
        s.readCardNo = 4242;
    });
    std::int64_t cardNo = 99;
    EXPECT_FALSE(driver_.ReadCard(cardNo));
    EXPECT_EQ(cardNo, 99);
    EXPECT_TRUE(CallsOf(Function::ReaderAlarm).empty());
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("读卡失败") + "-1"});
}

TEST_F(Dediru73DArudiverTest, EraseWritesAnExpiredCardForRoomZero) {
    // The seconds do not appear in the ten digits: 04:05:06 ends argument 7 as 0405.
    SetClockForTesting([] { return EncodeDateTime(2030, 2, 3, 4, 5, 6); });
    SetScript([](auto& s) { s.nextSerialNo = 31; });
    ASSERT_TRUE(driver_.EraseCard());
    EXPECT_EQ(Sequence(), (std::vector<Function>{Function::SerialNoFromNow,
                                                 Function::WriteGuestCard, Function::ReaderAlarm}));
    const Call write = CallsOf(Function::WriteGuestCard).at(0);
    EXPECT_EQ(write.port, 3);
    EXPECT_EQ(write.locktype, 2);
    EXPECT_EQ(write.sector, 44u);
    EXPECT_EQ(write.password, "52703864");
    EXPECT_EQ(write.clientid, 4294967295u);
    EXPECT_EQ(write.cardno, 31);
    EXPECT_EQ(write.arg7, 3002030405u); // the clock's moment, beyond the signed range
    EXPECT_EQ(write.arg8, 1);
    EXPECT_EQ(write.room, "000000");
    EXPECT_EQ(write.arg10, "0000");
    EXPECT_EQ(write.pubdoor, "00000001");
    // Start and end are the same fixed moment, noon on 1 January 2013, and do not follow the
    // clock, which stands at 2030 here.
    EXPECT_EQ(write.start, "1301011200");
    EXPECT_EQ(write.end, "1301011200");
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("注销成功")});
}

// The same library function fails as in a failed write, but the log has the text for erasing.
TEST_F(Dediru73DArudiverTest, AFailedEraseLogsTheCode) {
    SetScript([](auto& s) { s.writeResult = 5; });
    EXPECT_FALSE(driver_.EraseCard());
    EXPECT_TRUE(CallsOf(Function::ReaderAlarm).empty());
    EXPECT_EQ(Log(), std::vector<std::string>{GBK("注销失败") + "5"});
}

// On every successful card operation the beep comes before the log line.
TEST_F(Dediru73DArudiverTest, TheBeepComesBeforeTheLogLine) {
    std::vector<std::size_t> entriesAtBeep;
    // The hook runs inside the library call and counts the log lines at that moment. A beep that
    // sees 0, 1 and 2 lines sees those of the earlier operations alone; logging first would give
    // 1, 2 and 3.
    fake_btlock73l::SetCallHook([&](const Call& call) {
        if (call.function == Function::ReaderAlarm) {
            entriesAtBeep.push_back(Log().size());
        }
    });
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo));
    ASSERT_TRUE(driver_.ReadCard(cardNo));
    ASSERT_TRUE(driver_.EraseCard());
    EXPECT_EQ(entriesAtBeep, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(Log().size(), 3u);
}

// A derived driver's Beep is the one the card operations use.
class QuietDriver : public TDediru73DArudiver {
public:
    // Counts and does not call the base class, so the alarm function stays silent and the count
    // shows that the operations go through the virtual method.
    void Beep() override { ++beeps; }
    int beeps = 0;
};

TEST_F(Dediru73DArudiverTest, CardOperationsCallTheVirtualBeep) {
    QuietDriver driver;
    std::int64_t cardNo = 0;
    // The moments are plain day numbers: 1 and 2 are the last day of 1899 and the first of 1900.
    ASSERT_TRUE(driver.WriteCard("", "", "", "1", "", 1, 1, 2, 2, false, cardNo));
    ASSERT_TRUE(driver.ReadCard(cardNo));
    ASSERT_TRUE(driver.EraseCard());
    EXPECT_EQ(driver.beeps, 3);
    EXPECT_TRUE(CallsOf(Function::ReaderAlarm).empty());
}

// The beep of a card operation goes to the encoder the operation used, even
// when the options change meanwhile.
TEST_F(Dediru73DArudiverTest, AnOperationUsesOneSnapshotOfTheOptions) {
    // The options change while the write is in the library, that is between the operation's start
    // and its beep. Read afresh for the beep, they would send it to port 5.
    fake_btlock73l::SetCallHook([](const Call& call) {
        if (call.function == Function::WriteGuestCard) {
            TOptionValues changed = Options();
            changed.PortName = "COM5";
            gOption->Assign(changed);
        }
    });
    std::int64_t cardNo = 0;
    ASSERT_TRUE(Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo));
    EXPECT_EQ(CallsOf(Function::ReaderAlarm).at(0).port, 3);

    // The next operation sees the change.
    fake_btlock73l::SetCallHook(nullptr);
    driver_.Beep();
    EXPECT_EQ(CallsOf(Function::ReaderAlarm).at(1).port, 5);
}

TEST_F(Dediru73DArudiverTest, OpenAndClosePortNeverCallTheLibrary) {
    // Both report success without a library call and without a log entry.
    EXPECT_TRUE(driver_.OpenPort());
    EXPECT_TRUE(driver_.ClosePort());
    EXPECT_TRUE(fake_btlock73l::Calls().empty());
    EXPECT_TRUE(Log().empty());
}

struct MomentCase {
    const char* name;
    TDateTime moment;
    std::uint32_t argument;
};

// Prints the row's name in place of its raw bytes when a case fails.
void PrintTo(const MomentCase& c, std::ostream* os) {
    *os << c.name;
}

class MomentTest : public Dediru73DArudiverTest,
                   public ::testing::WithParamInterface<MomentCase> {};

// Argument 7 is the ten-digit number as the unsigned value of its slot,
// modulo 2^32 beyond 2042.
TEST_P(MomentTest, ArgumentSevenIsTheUnsignedNumber) {
    std::int64_t cardNo = 0;
    // Adding 1 puts the check-out one day later.
    ASSERT_TRUE(Write(GetParam().moment, GetParam().moment + 1, cardNo));
    EXPECT_EQ(CallsOf(Function::WriteGuestCard).at(0).arg7, GetParam().argument);
}

// The signed limit is 2147483647: the end of 2021 gives 2112312359, below it, and 2022 starts at
// 2201010000, above it. The unsigned limit is 4294967295, so 2043 wraps: 4301010000 - 4294967296 =
// 6042704. For 2100 the two-digit year is 00, and the leading zeros vanish to leave 1010001
// without wrapping.
INSTANTIATE_TEST_SUITE_P(
    Moments, MomentTest,
    ::testing::Values(MomentCase{"LastSigned", EncodeDateTime(2021, 12, 31, 23, 59), 2112312359u},
                      MomentCase{"FirstAboveSigned", EncodeDateTime(2022, 1, 1, 0, 0), 2201010000u},
                      MomentCase{"Year2025", EncodeDateTime(2025, 6, 30, 23, 59), 2506302359u},
                      MomentCase{"LastExact", EncodeDateTime(2042, 12, 31, 23, 59), 4212312359u},
                      MomentCase{"FirstWrapped", EncodeDateTime(2043, 1, 1, 0, 0),
                                 static_cast<std::uint32_t>(4301010000ULL - 4294967296ULL)},
                      MomentCase{"Year2100", EncodeDateTime(2100, 1, 1, 0, 1), 1010001u}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Dediru73DArudiverTest, ConcurrentCallersNeverOverlapInTheLibrary) {
    // Each library call lingers a little, so calls that are not kept apart
    // would meet.
    fake_btlock73l::SetCallHook(
        [](const Call&) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
    // 4 threads with 15 rounds make 60 operations. In a given round the threads have four
    // different values of t + i modulo 4, so each kind of operation runs 15 times.
    constexpr int kThreads = 4;
    constexpr int kRounds = 15;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs.
        // Failures are just counted here and judged after the join.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                std::int64_t cardNo = 0;
                bool ok = true;
                switch ((t + i) % 4) {
                case 0:
                    ok = Write(EncodeDateTime(2013, 5, 6), EncodeDateTime(2013, 5, 7), cardNo);
                    break;
                case 1:
                    ok = driver_.ReadCard(cardNo);
                    break;
                case 2:
                    ok = driver_.EraseCard();
                    break;
                default:
                    driver_.Beep();
                    break;
                }
                if (!ok) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(failures, 0);
    // The lingering calls would overlap without a lock, so a maximum of 1 shows that they were
    // kept apart.
    EXPECT_EQ(fake_btlock73l::MaxCallsAtOnce(), 1);
    // Every card operation's beep follows its own library call.
    const std::vector<Function> sequence = Sequence();
    for (std::size_t i = 0; i < sequence.size(); ++i) {
        if (sequence[i] == Function::WriteGuestCard || sequence[i] == Function::ReadGuestCard) {
            // A write or read as the last call would mean its beep is missing, and looking at the
            // next element would run past the end.
            ASSERT_LT(i + 1, sequence.size());
            // The beep has to be the very next call: the library stays reserved from the operation
            // through its beep, so no other thread's call gets between them.
            EXPECT_EQ(sequence[i + 1], Function::ReaderAlarm) << "call " << i;
        }
    }
    // Writes, reads and erases leave one line each and a plain beep leaves none: 60 * 3 / 4 = 45.
    EXPECT_EQ(Log().size(), static_cast<std::size_t>(kThreads * kRounds * 3 / 4));
}

TEST_F(Dediru73DArudiverTest, ShowOptionDialogCallsTheRegisteredDialog) {
    driver_.ShowOptionDialog(); // nothing registered: nothing happens
    int shown = 0;
    // The handler is static and so shared by all drivers. It refers to the local shown, so it has
    // to be taken out again before the test ends.
    TDediru73DArudiver::SetOptionDialogHandler([&] { ++shown; });
    driver_.ShowOptionDialog();
    TDediru73DArudiver::SetOptionDialogHandler(nullptr);
    driver_.ShowOptionDialog();
    // One call out of three counts: those before the registration and after the removal do
    // nothing.
    EXPECT_EQ(shown, 1);
    EXPECT_TRUE(fake_btlock73l::Calls().empty());
}

} // namespace
