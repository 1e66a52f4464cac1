#include "doorlock/CardOperationUnit.h"

#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "driver/BaseDoorlockUnit.h"

std::mutex& CardOperationLock() {
    static std::mutex lock;
    return lock;
}

namespace {

struct Settings {
    std::int32_t DelayMinutes = 0;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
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

} // namespace

bool WriteGuestCard(const TGuestCard& card, std::int64_t& CardNo) {
    const Settings settings = CurrentSettings();
    const std::string roomKey = card.RoomKey();
    TDoorlockRecordManager* store = gRecordManager.get();

    std::lock_guard lock(CardOperationLock());

    TDateTime lockCheckIn = card.CheckIn;
    if (settings.UseNativeDoorlockDb) {
        if (!card.IsCopy) {
            lockCheckIn = DelayedNow(settings);
        } else {
            lockCheckIn = store ? store->GetLastCheckInTime(roomKey) : 0;
            if (lockCheckIn == 0) {
                lockCheckIn = DelayedNow(settings);
                if (store) {
                    store->AddRoom(roomKey, lockCheckIn);
                }
            }
        }
    }

    bool ok = false;
    if (gDoorlock != nullptr) {
        ok = gDoorlock->WriteCard(card.RegisterId, card.RoomBuildingCode, card.RoomFloorCode,
                                  card.RoomNo, card.GuestName, lockCheckIn, lockCheckIn,
                                  card.CheckOut, card.CheckOut, card.IsCopy, CardNo);
    }

    if (ok && settings.UseNativeDoorlockDb && !card.IsCopy && store) {
        store->UpdateLastCheckInTime(roomKey, lockCheckIn);
    }
    if (settings.SaveDoorlockRecord && store) {
        store->AddIssueCardRecord(card.RegisterId, std::to_string(CardNo), roomKey, 1, lockCheckIn,
                                  card.CheckIn, card.CheckOut, card.IsCopy, card.GuestName, Now());
    }
    return ok;
}
