/*
 * Carries out the card operations through the Bt73 encoder library, one at a time under lock_.
 * Writing, reading and erasing follow one path: copy the options, make the library call, then beep
 * and log, or on a nonzero result log and count the code and return false. While an operation
 * runs, operationOptions_ points to its copy, so Beep uses the same port and lock type even if the
 * settings change meanwhile. The option dialog stands apart, with a handler under its own mutex.
 */
#include "driver/Dediru73DArudiverUnit.h"

#include "doorlock/RequestEventUnit.h"
#include "driver/Btlock73L.h"
#include "driver/EncoderLibraryUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"

#include <utility>

namespace {

// The lock options of one operation. Without gOption (tests that make none)
// the built-in values stand.
TOptionValues TakeOptions() {
    return gOption ? gOption->Snapshot() : TOptionValues{};
}

// The library's sector: the low 8 bits of SectorNo, widened to the slot.
std::uint32_t SectorArgument(const TOptionValues& options) {
    // For example, 300 becomes 44 and -1 becomes 255.
    return static_cast<std::uint32_t>(options.SectorNo) & 0xFFu;
}

// Makes the options of a card operation the ones its Beep uses, until the
// operation ends.
class OperationOptions {
public:
    OperationOptions(const TOptionValues*& slot, const TOptionValues& options) : slot_(slot) {
        slot_ = &options;
    }
    // Resets to null, not to an earlier value, so operations must not nest. The guard is declared
    // after the options it points to and is therefore destroyed before them.
    ~OperationOptions() { slot_ = nullptr; }
    OperationOptions(const OperationOptions&) = delete;
    OperationOptions& operator=(const OperationOptions&) = delete;

private:
    const TOptionValues*& slot_;
};

std::mutex optionDialogMutex;
std::function<void()> optionDialogHandler;

} // namespace

std::uint32_t TDediru73DArudiver::DateTimeArgument(TDateTime moment) {
    // Ten digits may exceed 32 bits; the unsigned arithmetic keeps the value
    // modulo 2^32, which is the slot's content.
    std::uint32_t value = 0;
    // 2024-05-06 14:30 gives 2405061430, which fits. 2043-01-01 00:00 gives 4301010000, which is
    // past 4294967296 and leaves 6042704.
    for (const char c : FormatDateTime("yymmddhhnn", moment)) {
        if (c >= '0' && c <= '9') {
            value = value * 10u + static_cast<std::uint32_t>(c - '0');
        }
    }
    return value;
}

void TDediru73DArudiver::SetOptionDialogHandler(std::function<void()> handler) {
    const std::lock_guard guard(optionDialogMutex);
    optionDialogHandler = std::move(handler);
}

void TDediru73DArudiver::ShowOptionDialog() {
    std::function<void()> handler;
    {
        const std::lock_guard guard(optionDialogMutex);
        // The handler is copied and then called without the mutex, so a dialog that stays open
        // does not block SetOptionDialogHandler.
        handler = optionDialogHandler;
    }
    if (handler) {
        handler();
    }
}

bool TDediru73DArudiver::OpenPort() {
    // Nothing is held open between calls: the library receives the port number with each card
    // operation.
    return true;
}

bool TDediru73DArudiver::ClosePort() {
    return true;
}

// The pointer leads to a local variable of the running operation, so this may only be called with
// lock_ held. Outside an operation a fresh snapshot is taken.
TOptionValues TDediru73DArudiver::CurrentOptions() const {
    return operationOptions_ != nullptr ? *operationOptions_ : TakeOptions();
}

void TDediru73DArudiver::Beep() {
    // The card operations call Beep while they hold lock_, so it must be a mutex that the same
    // thread can take again; with a plain one they would hang here.
    const std::lock_guard guard(lock_);
    const TOptionValues options = CurrentOptions();
    // The result is ignored: a failed beep does not turn a finished card operation into a failure.
    EncoderFunctions().Reader_Alarm(options.GetPortNo(), options.GetLockTypeNo(), 1);
}

bool TDediru73DArudiver::WriteCard(const std::string& RegisterId,
                                   const std::string& RoomBuildingCode,
                                   const std::string& RoomFloorCode, const std::string& RoomNo,
                                   const std::string& GuestName, TDateTime CheckInDate,
                                   TDateTime CheckInTime, TDateTime CheckOutDate,
                                   TDateTime CheckOutTime, bool IsCopy, std::int64_t& CardNo) {
    // A copy is written like a first card, with a number of its own; the
    // guest and the registration do not go on the card.
    (void)RegisterId, (void)RoomBuildingCode, (void)RoomFloorCode, (void)GuestName, (void)IsCopy;

    const std::lock_guard guard(lock_);
    const TOptionValues options = TakeOptions();
    const OperationOptions current(operationOptions_, options);

    const std::uint32_t startMoment = DateTimeArgument(CheckInDate);
    // The number is the card's before the write, so the caller has it also
    // when the write fails.
    const std::int32_t serialNo = EncoderFunctions().SerialNo_FromNow();
    CardNo = serialNo;
    // The day and the time of day come from separate arguments: CheckInDate 2024-05-06 with
    // CheckInTime 14:30 gives "2405061430".
    const std::string start =
        FormatDateTime("YYMMDD", CheckInDate) + FormatDateTime("HHNN", CheckInTime);
    const std::string end =
        FormatDateTime("YYMMDD", CheckOutDate) + FormatDateTime("HHNN", CheckOutTime);

    const std::int32_t result = EncoderFunctions().Write_Guest_Card(
        options.GetPortNo(), options.GetLockTypeNo(), SectorArgument(options),
        options.Password.c_str(), options.ClientID, serialNo, startMoment, 1, RoomNo.c_str(),
        "0000", options.PubDoor.c_str(), start.c_str(), end.c_str());
    if (result != 0) {
        WriteErrorLog(GBK("发卡失败") + std::to_string(result));
        CountEncoderFailure(result);
        return false;
    }
    Beep();
    WriteLog(GBK("发卡成功,卡号为: CardNo = ") + std::to_string(CardNo));
    return true;
}

bool TDediru73DArudiver::ReadCard(std::int64_t& CardNo) {
    const std::lock_guard guard(lock_);
    const TOptionValues options = TakeOptions();
    const OperationOptions current(operationOptions_, options);

    // The library fills all of these, but only cardNo is used. Each buffer has one byte more than
    // its text for the NUL.
    std::int32_t cardNo = 0;
    std::uint32_t startMoment = 0;
    std::int32_t arg8 = 0;
    char room[BTLOCK73L_ROOM_CHARS + 1] = {};
    char arg10[BTLOCK73L_ARG10_CHARS + 1] = {};
    char pubDoor[BTLOCK73L_PUBDOOR_CHARS + 1] = {};
    char start[BTLOCK73L_VALIDITY_CHARS + 1] = {};
    char end[BTLOCK73L_VALIDITY_CHARS + 1] = {};

    const std::int16_t result = EncoderFunctions().Read_Guest_Card(
        options.GetPortNo(), options.GetLockTypeNo(), SectorArgument(options),
        options.Password.c_str(), options.ClientID, &cardNo, &startMoment, &arg8, room, arg10,
        pubDoor, start, end);
    if (result != 0) {
        WriteErrorLog(GBK("读卡失败") + std::to_string(result));
        CountEncoderFailure(result);
        return false;
    }
    Beep();
    // Assigned only after success, so the caller's value survives a failed read.
    CardNo = cardNo;
    WriteLog(GBK("读卡成功,卡号为: CardNo = ") + std::to_string(CardNo));
    return true;
}

bool TDediru73DArudiver::EraseCard() {
    const std::lock_guard guard(lock_);
    const TOptionValues options = TakeOptions();
    const OperationOptions current(operationOptions_, options);

    const std::uint32_t moment = DateTimeArgument(Now());
    // The library has no erase call, so erasing overwrites the card with a guest card for room
    // "000000" under a new number, which the caller is not told.
    const std::int32_t cardNo = EncoderFunctions().SerialNo_FromNow();
    // An expired card: valid from and to 2013-01-01 12:00.
    const std::int32_t result = EncoderFunctions().Write_Guest_Card(
        options.GetPortNo(), options.GetLockTypeNo(), SectorArgument(options),
        options.Password.c_str(), options.ClientID, cardNo, moment, 1, "000000", "0000",
        options.PubDoor.c_str(), "1301011200", "1301011200");
    if (result != 0) {
        WriteErrorLog(GBK("注销失败") + std::to_string(result));
        CountEncoderFailure(result);
        return false;
    }
    Beep();
    WriteLog(GBK("注销成功"));
    return true;
}
