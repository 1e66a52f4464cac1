#include "doorlock/CardOperationUnit.h"

#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "driver/BaseDoorlockUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "platform/LogFileUnit.h"
#include "platform/WaitNotice.h"

#include <cmath>
#include <optional>

namespace {

std::string MomentText(TDateTime value) {
    return std::isfinite(value) && value > -693594 && value < 2958466
               ? FormatDateTime("yyyy-mm-dd hh:nn:ss", value)
               : std::string("?");
}

} // namespace

std::mutex& CardOperationLock() {
    static std::mutex lock;
    return lock;
}

bool IsCardMoment(TDateTime value) {
    static const TDateTime first = EncodeDateTime(2000, 1, 1);
    static const TDateTime end = EncodeDateTime(2100, 1, 1);
    return std::isfinite(value) && value >= first && value < end;
}

void CheckCardMoment(TDateTime value) {
    if (!IsCardMoment(value)) {
        throw EConvertError("'" + MomentText(value) +
                            "' is outside the dates a card can carry, 2000-01-01 00:00 to "
                            "2099-12-31 23:59");
    }
}

namespace {

struct Settings {
    std::int32_t DelayMinutes = 0;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;

    bool UsesStore() const { return UseNativeDoorlockDb || SaveDoorlockRecord; }
};

Settings CurrentSettings() {
    Settings s;
    if (gSysOption) {
        s.DelayMinutes = gSysOption->DelayMinutes;
        s.UseNativeDoorlockDb = gSysOption->UseNativeDoorlockDb;
        s.SaveDoorlockRecord = gSysOption->SaveDoorlockRecord;
    }
    return s;
}

// The current time moved DelayMinutes earlier.
TDateTime DelayedNow(const Settings& s) {
    return IncMinutes(Now(), -std::int64_t{s.DelayMinutes});
}

// True when `value` may be written; otherwise logs why the card is not
// written: which moment (`what`), its value and where it came from
// (`source`, which may quote the request's room).
bool WritableMoment(TDateTime value, const std::string& what, const TLogEntry& source) {
    if (IsCardMoment(value)) {
        return true;
    }
    TLogEntry entry{GBK("卡未写入：") + what + " " + MomentText(value) + GBK("（")};
    entry.insert(entry.end(), source.begin(), source.end());
    entry.emplace_back(GBK("）不在门卡能写的 2000-01-01 00:00 至 2099-12-31 23:59 之内"));
    WriteErrorLog(entry);
    return false;
}

const std::string& CheckInText() {
    static const std::string text = GBK("入住时间");
    return text;
}

bool CallWriteCard(const TGuestCard& card, TDateTime lockCheckIn, std::int64_t& CardNo) {
    if (gDoorlock == nullptr) {
        return false;
    }
    return gDoorlock->WriteCard(card.RegisterId, card.RoomBuildingCode, card.RoomFloorCode,
                                card.RoomNo, card.GuestName, lockCheckIn, lockCheckIn,
                                card.CheckOut, card.CheckOut, card.IsCopy, CardNo);
}

} // namespace

bool WaitForCardRoom(const TGuestCard& card) {
    if (!CurrentSettings().UsesStore()) {
        return true;
    }
    NoticeWait();
    if (!gRecordManager) {
        return true; // the card's turn says so
    }
    return gRecordManager->WaitForRoom(card.RoomKey());
}

TRoomLook LookAtCardRoom(const TGuestCard& card, std::chrono::steady_clock::time_point waitingSince,
                         bool firstLook) {
    if (!CurrentSettings().UsesStore()) {
        return TRoomLook::Free;
    }
    // A look waits for nothing (but a moment's lock, at most the patience),
    // so the thread keeps its lead: a request read meanwhile on another
    // thread would be checked, and might be queued, before this card.
    if (!gRecordManager) {
        return TRoomLook::Free; // the card's turn says so
    }
    const bool lastLook =
        std::chrono::steady_clock::now() - waitingSince >= gRecordManager->RoomLockTimeout();
    return gRecordManager->LookAtRoom(card.RoomKey(), lastLook,
                                      firstLook || lastLook ? kRoomLookPatienceMs : 0);
}

bool WriteGuestCard(const TGuestCard& card, std::int64_t& CardNo) {
    const Settings settings = CurrentSettings();
    const std::string roomKey = card.RoomKey();

    // The caller's moments, where they are the ones written.
    if (!WritableMoment(card.CheckOut, GBK("离店时间"), {GBK("请求的离店时间加 DelayMinutes2")})) {
        return false;
    }
    if (!settings.UseNativeDoorlockDb &&
        !WritableMoment(card.CheckIn, CheckInText(), {GBK("请求的入住时间减 DelayMinutes")})) {
        return false;
    }

    const bool store = settings.UsesStore();
    if (store) {
        // The card waits for the store's sync (or the test dialog's card):
        // meanwhile this thread's other work goes on elsewhere.
        NoticeWait();
    }
    std::lock_guard lock(CardOperationLock());

    if (!store) {
        // No store at all.
        return CallWriteCard(card, card.CheckIn, CardNo);
    }
    if (!gRecordManager) {
        WriteErrorLog(GBK("记录库未建立，卡未写入"));
        return false;
    }

    // From here to the commit the room is ours: no other card for it, at
    // this desk or another, reads or sets its time meanwhile.
    TCardTransaction transaction(*gRecordManager, roomKey);
    if (!transaction.Ok()) {
        return false;
    }

    TDateTime lockCheckIn = card.CheckIn;
    if (settings.UseNativeDoorlockDb) {
        if (!card.IsCopy) {
            lockCheckIn = DelayedNow(settings);
            if (!WritableMoment(lockCheckIn, CheckInText(), {GBK("当前时间减 DelayMinutes")})) {
                return false;
            }
        } else {
            // A room time that cannot be read is no reason to take a new
            // one: the lock would take the copy for a newer check-in.
            if (!transaction.GetLastCheckInTime(roomKey, lockCheckIn)) {
                return false;
            }
            if (lockCheckIn != 0) {
                if (!WritableMoment(lockCheckIn, CheckInText(),
                                    {GBK("房间"), RequestValue(roomKey), GBK("存储的入住时间")})) {
                    return false;
                }
            } else {
                lockCheckIn = DelayedNow(settings);
                if (!WritableMoment(lockCheckIn, CheckInText(), {GBK("当前时间减 DelayMinutes")}) ||
                    !transaction.AddRoom(roomKey, lockCheckIn)) {
                    return false;
                }
            }
        }
    }

    // Whatever the store may refuse is asked now, while no card is written.
    if (settings.SaveDoorlockRecord &&
        !transaction.AddIssueCardRecord(card.RegisterId, std::to_string(CardNo), roomKey, 1,
                                        lockCheckIn, card.CheckIn, card.CheckOut, card.IsCopy,
                                        card.GuestName, Now())) {
        return false;
    }
    // A new card's room takes its time now; a card that is not written
    // goes back to the savepoint.
    const bool movesRoom = settings.UseNativeDoorlockDb && !card.IsCopy;
    if (movesRoom &&
        (!transaction.Savepoint() || !transaction.UpdateLastCheckInTime(roomKey, lockCheckIn))) {
        return false;
    }
    // The store may have kept steps back to send them together: all are
    // answered before the card is written.
    if (!transaction.Settle()) {
        return false;
    }

    const bool ok = CallWriteCard(card, lockCheckIn, CardNo);

    bool recorded = true;
    if (movesRoom && !ok) {
        recorded = transaction.RollbackToSavepoint();
    }
    if (recorded && settings.SaveDoorlockRecord) {
        recorded = transaction.SetIssueCardNo(std::to_string(CardNo), Now());
    }
    if (recorded) {
        recorded = transaction.Commit();
    }
    if (!recorded) {
        if (ok) {
            // The guest holds a working card the books do not know of.
            WriteErrorLog(TLogEntry{GBK("卡已写入但未记录，卡号：") + std::to_string(CardNo) +
                                        GBK("，房间："),
                                    RequestValue(roomKey)});
        }
        return false;
    }
    return ok;
}
