#include "doorlock/DoorlockRecordManagerUnit.h"

#include "doorlock/DbAccessUnit.h"
#include "doorlock/PgRecordStoreUnit.h"
#include "doorlock/RecordStoreUnit.h"
#include "doorlock/SqliteRecordStoreUnit.h"
#include "platform/CodePage.h"
#include "platform/ProfileFile.h"
#include "shell/LogFileUnit.h"

#include <algorithm>
#include <exception>

std::unique_ptr<TDoorlockRecordManager> gRecordManager;

namespace {

// The store reports nothing to its callers: the failure's message alone
// becomes one log entry.
void LogFailure(const std::exception& e) {
    WriteErrorLog(e.what());
}

void LogNewRoom(const std::string& RoomNo) {
    WriteLog(GBK("新建房间") + RoomNo);
}

// Adds the room, then logs that it was added; a failure is logged instead.
void AddRoomOrLog(TRecordStore& store, const std::string& RoomNo, TDateTime LastCheckInTime) {
    try {
        store.AddRoom(RoomNo, LastCheckInTime);
    } catch (const std::exception& e) {
        LogFailure(e);
        return;
    }
    LogNewRoom(RoomNo);
}

} // namespace

void TRecordStoreOption::Load(const std::string& optionFileName) {
    Connection = profile::ReadString(optionFileName, "RecordStore", "Connection", "");
    RoomLockTimeout = profile::ReadInteger(optionFileName, "RecordStore", "RoomLockTimeout", 5);
}

// ---- TDoorlockRecordManager ----

TDoorlockRecordManager::TDoorlockRecordManager()
    : store_(std::make_unique<TSqliteRecordStore>("", 5000)) {}

TDoorlockRecordManager::TDoorlockRecordManager(std::unique_ptr<TRecordStore> store)
    : store_(std::move(store)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::SetDatabaseFileName(const std::string& fileName, int lockTimeoutMs) {
    std::lock_guard lock(mutex_);
    auto store = std::make_unique<TSqliteRecordStore>(fileName, lockTimeoutMs);
    databaseFileName_ = fileName;
    connectionString_ = store->ConnectionString();
    store_ = std::move(store);
}

void TDoorlockRecordManager::Open() {
    std::lock_guard lock(mutex_);
    store_->Open();
}

std::string TDoorlockRecordManager::Describe() {
    std::lock_guard lock(mutex_);
    return store_->Describe();
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
    std::lock_guard lock(mutex_);
    try {
        return store_->GetLastCheckInTime(RoomNo);
    } catch (const std::exception& e) {
        LogFailure(e);
        // The callers take 0 as "no stored time".
        return 0;
    }
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& RoomNo,
                                                   TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    try {
        if (store_->UpdateLastCheckInTime(RoomNo, LastCheckInTime) > 0) {
            return;
        }
    } catch (const std::exception& e) {
        LogFailure(e);
        return;
    }
    AddRoomOrLog(*store_, RoomNo, LastCheckInTime);
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    std::lock_guard lock(mutex_);
    AddRoomOrLog(*store_, RoomNo, LastCheckInTime);
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    std::int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
    std::lock_guard lock(mutex_);
    try {
        store_->AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
                                   CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime);
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

// ---- TCardTransaction ----

TCardTransaction::TCardTransaction(TDoorlockRecordManager& manager, const std::string& roomKey)
    : lock_(manager.mutex_), store_(manager.store_.get()) {
    try {
        store_->BeginCard(roomKey);
        open_ = true;
    } catch (const std::exception& e) {
        store_->Rollback();
        LogFailure(e);
    }
}

TCardTransaction::~TCardTransaction() {
    if (open_) {
        store_->Rollback();
    }
}

template <class Step> bool TCardTransaction::Run(Step&& step) {
    if (!open_) {
        return false;
    }
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        open_ = false;
        store_->Rollback();
        LogFailure(e);
        return false;
    }
}

bool TCardTransaction::GetLastCheckInTime(const std::string& RoomNo, TDateTime& LastCheckInTime) {
    return Run([&] { LastCheckInTime = store_->GetLastCheckInTime(RoomNo); });
}

bool TCardTransaction::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    bool added = false;
    const bool done = Run([&] {
        if (store_->UpdateLastCheckInTime(RoomNo, LastCheckInTime) == 0) {
            store_->AddRoom(RoomNo, LastCheckInTime);
            added = true;
        }
    });
    if (added) {
        LogNewRoom(RoomNo);
    }
    return done;
}

bool TCardTransaction::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    const bool done = Run([&] { store_->AddRoom(RoomNo, LastCheckInTime); });
    if (done) {
        LogNewRoom(RoomNo);
    }
    return done;
}

bool TCardTransaction::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                          const std::string& RoomNo, std::int32_t CardType,
                                          TDateTime LastCheckInTime, TDateTime CheckInTime,
                                          TDateTime CheckOutTime, bool IsCopy,
                                          const std::string& GuestName, TDateTime OpratingTime) {
    return Run([&] {
        store_->AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
                                   CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime);
    });
}

bool TCardTransaction::Commit() {
    const bool done = Run([&] { store_->Commit(); });
    open_ = false;
    return done;
}

// ---- Start-up and shutdown ----

void StartRecordManager(const std::string& dir) {
    try {
        TRecordStoreOption option;
        option.Load(dir + "Option.ini");
        const int lockTimeoutMs = std::clamp(option.RoomLockTimeout, 1, 600) * 1000;
        if (option.Connection.empty()) {
            gRecordManager = std::make_unique<TDoorlockRecordManager>();
            gRecordManager->SetDatabaseFileName(dir + "Client.mdb", lockTimeoutMs);
        } else {
            // Client.mdb is not opened at all.
            gRecordManager = std::make_unique<TDoorlockRecordManager>(
                std::make_unique<TPgRecordStore>(option.Connection, lockTimeoutMs));
        }
        gRecordManager->Open();
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
}

void StopRecordManager() {
    gRecordManager.reset();
}
