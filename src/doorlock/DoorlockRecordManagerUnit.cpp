/*
 * Guards one record store with a lock and turns its exceptions into log entries, for single
 * operations as well as for a card's whole transaction. A transaction holds mutex_ until it is
 * destroyed, so questions that must not wait for a card use copies kept under two smaller locks:
 * the description texts, and the probes, which are twin stores with connections of their own.
 * Where locks nest, mutex_ is taken first and a smaller one inside it. Start-up builds the manager
 * from the options, opens it, checks the tables and then upgrades them; the last two steps are
 * skipped when opening fails.
 */
#include "doorlock/DoorlockRecordManagerUnit.h"

#include "doorlock/DbAccessUnit.h"
#include "doorlock/PgRecordStoreUnit.h"
#include "doorlock/RecordStoreUnit.h"
#include "doorlock/SqliteRecordStoreUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <unistd.h>
#include <utility>

// Null until StartRecordManager has built it, and still null afterwards if reading the options
// raised. A manager that is present may still have no open connection.
std::unique_ptr<TDoorlockRecordManager> gRecordManager;

namespace {

// The store reports nothing to its callers: the failure's message alone
// becomes one log entry.
void LogFailure(const std::exception& e) {
    WriteErrorLog(e.what());
}

// The room key is the request's: the log cuts it when it is long.
void LogNewRoom(const std::string& RoomNo) {
    WriteLog(TLogEntry{GBK("新建房间"), RequestValue(RoomNo)});
}

// Changes only the ASCII letters A to Z, so the result does not depend on the locale and other
// bytes pass through as they are.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return text;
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

// Keeping the low 16 bits means that 74422 gives the same port text as 8886, since 74422 - 65536 =
// 8886.
std::string DefaultDeskName(std::int32_t doorlockPortNo) {
    char host[256] = {};
    // One byte less than the array is offered: a name cut to fit may come back without a
    // terminator, and the last zero of the array then ends it. A failed call and an empty name
    // both lead to "localhost", so the part before the colon is never empty.
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "%s", "localhost");
    }
    // The port the listener takes: the number's low 16 bits.
    return std::string(host) + ":" + std::to_string(static_cast<std::uint16_t>(doorlockPortNo));
}

void TRecordStoreOption::Load(const std::string& optionFileName) {
    // "/data/Option.ini" gives the folder "/data/", slash included. A name without a slash gives
    // an empty folder, which leaves the password file relative to the current directory.
    const std::size_t slash = optionFileName.rfind('/');
    Read(profile::Profile::Read(optionFileName),
         slash == std::string::npos ? std::string() : optionFileName.substr(0, slash + 1));
}

void TRecordStoreOption::Read(const profile::Profile& file, const std::string& dir) {
    Connection = file.String("RecordStore", "Connection", "");
    RoomLockTimeout = file.Integer("RecordStore", "RoomLockTimeout", 5);
    const std::string named = file.String("RecordStore", "PasswordFile", "");
    // Noted before the default path is filled in, because afterwards PasswordFile is never empty
    // and could not tell a setting from the default.
    PasswordFileNamed = !named.empty();
    // With dir "/data/", no setting gives "/data/pgpass", "pw" gives "/data/pw", and "/etc/pw"
    // stays as it is.
    PasswordFile = !PasswordFileNamed ? dir + "pgpass" : named.front() == '/' ? named : dir + named;
    Desk = file.String("RecordStore", "Desk", "");
    if (Desk.empty()) {
        Desk = DefaultDeskName(file.Integer("SysOption", "DoorlockPortNo", 8886));
    }
}

// Matches English wording only. A refusal worded in another language gives false, and start-up
// then logs the bare message instead of the password advice.
bool IsPasswordRefusal(std::string_view message) {
    return message.find("no password supplied") != std::string_view::npos ||
           message.find("password authentication failed") != std::string_view::npos;
}

std::unique_ptr<TRecordStore> MakeRecordStore(const TRecordStoreOption& option,
                                              const std::string& dir, bool readOnly) {
    // Clamping comes before the multiplication, so the product always fits an int: 0 becomes 1000
    // ms, 5 becomes 5000 ms and 900 becomes 600000 ms.
    const int lockTimeoutMs = std::clamp(option.RoomLockTimeout, 1, 600) * 1000;
    std::unique_ptr<TRecordStore> store;
    if (option.Connection.empty()) {
        store = std::make_unique<TSqliteRecordStore>(dir + "Client.mdb", lockTimeoutMs, readOnly);
    } else {
        auto pg = std::make_unique<TPgRecordStore>(option.Connection, lockTimeoutMs);
        pg->SetPasswordFile(option.PasswordFile, !option.PasswordFileNamed);
        pg->SetReadOnly(readOnly);
        store = std::move(pg);
    }
    // Set before the store is handed over, since SetStore takes over the store's desk when the
    // manager has none of its own yet.
    store->SetDesk(option.Desk);
    return store;
}

// ---- TDoorlockRecordManager ----

TDoorlockRecordManager::TDoorlockRecordManager() {
    // No lock is taken in the constructors although SetStore asks for mutex_: no other thread can
    // know the object yet.
    SetStore(std::make_unique<TSqliteRecordStore>("", 5000));
}

TDoorlockRecordManager::TDoorlockRecordManager(std::unique_ptr<TRecordStore> store) {
    SetStore(std::move(store));
}

// Defined here and not in the header, where TRecordStore is only declared: destroying the
// unique_ptr members needs the complete type.
TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::SetStore(std::unique_ptr<TRecordStore> store) {
    // A desk the manager already has wins over the new store's. Only when it has none does the
    // store's own desk become the manager's.
    if (!desk_.empty()) {
        store->SetDesk(desk_);
    }
    desk_ = store->Desk();
    // The twin has to be made before the move below, which leaves `store` null.
    auto model = store->Twin();
    store_ = std::move(store);
    // Reads store_ and desk_, so both must be in place by now. It takes and releases its own lock
    // before probeMutex_ is taken, so the two smaller locks are never held together here.
    KeepDescription();
    std::lock_guard lock(probeMutex_);
    // Model, idle list and generation change under one lock, so TakeProbe cannot pair a probe of
    // the old store with the new number. Probes on loan at this moment are dropped by
    // GiveBackProbe when they return.
    probeModel_ = std::move(model);
    probes_.clear();
    ++storeGeneration_;
}

void TDoorlockRecordManager::SetDatabaseFileName(const std::string& fileName, int lockTimeoutMs) {
    std::lock_guard lock(mutex_);
    // The new store is built before any member changes; if that raises, the old store and both
    // texts stay as they were.
    auto store = std::make_unique<TSqliteRecordStore>(fileName, lockTimeoutMs);
    databaseFileName_ = fileName;
    connectionString_ = store->ConnectionString();
    SetStore(std::move(store));
}

void TDoorlockRecordManager::SetDesk(const std::string& desk) {
    std::lock_guard lock(mutex_);
    desk_ = desk;
    store_->SetDesk(desk);
    KeepDescription();
    std::lock_guard probeLock(probeMutex_);
    probeModel_->SetDesk(desk);
    for (auto& probe : probes_) {
        probe->SetDesk(desk);
    }
}

void TDoorlockRecordManager::Open() {
    std::lock_guard lock(mutex_);
    store_->Open();
}

void TDoorlockRecordManager::KeepDescription() {
    std::string store = store_->Describe();
    std::string desk = desk_.empty() ? std::string() : " Desk=" + desk_;
    // The texts are already built, so the lock covers two moves only and Describe never waits on
    // the store.
    std::lock_guard lock(descriptionMutex_);
    storeDescription_ = std::move(store);
    deskDescription_ = std::move(desk);
}

std::string TDoorlockRecordManager::Describe(bool withDesk) const {
    std::lock_guard lock(descriptionMutex_);
    return storeDescription_ + (withDesk ? deskDescription_ : std::string());
}

std::vector<std::string> TDoorlockRecordManager::Upgrade(std::string& refusal) {
    std::lock_guard lock(mutex_);
    return store_->Upgrade(refusal);
}

std::vector<std::string> TDoorlockRecordManager::MissingSchema() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> missing;
    for (const TTableColumns& table : store_->UsedColumns()) {
        std::vector<std::string> present = store_->ColumnsOf(table.table);
        // An empty column list is taken as a missing table. Only the table's name is reported
        // then, not each of its columns as well.
        if (present.empty()) {
            missing.emplace_back(table.table);
            continue;
        }
        for (std::string& column : present) {
            column = Lower(column);
        }
        for (const char* column : table.columns) {
            // Both sides are compared in lower case, because PostgreSQL folds unquoted names: a
            // stored "roomno" satisfies "RoomNo". What is reported keeps the spelling of
            // UsedColumns.
            if (std::find(present.begin(), present.end(), Lower(column)) == present.end()) {
                missing.push_back(std::string(table.table) + "." + column);
            }
        }
    }
    return missing;
}

// Called by TCardTransaction while it holds mutex_, so there is at most one card's room at a time;
// nullopt clears it.
void TDoorlockRecordManager::CardRoom(const std::optional<std::string>& roomKey) {
    std::lock_guard lock(probeMutex_);
    cardRoom_ = roomKey;
}

std::unique_ptr<TRecordStore> TDoorlockRecordManager::TakeProbe(const std::string& roomKey,
                                                                unsigned& generation) {
    std::lock_guard lock(probeMutex_);
    // While a card has room "0103", a request for "0103" gets no probe. A request for "0104" gets
    // one only if the store keeps rooms apart; otherwise the running card counts as holding every
    // room. `generation` is left unset when nullptr is returned.
    if (cardRoom_ && (!probeModel_->RoomsApart() || *cardRoom_ == roomKey)) {
        // This store's own card has the room: the turns keep the two apart.
        return nullptr;
    }
    generation = storeGeneration_;
    // Every idle probe is on loan, so another twin is made. Several callers can thus wait at once,
    // and the idle list grows to the largest number that were out together.
    if (probes_.empty()) {
        return probeModel_->Twin();
    }
    std::unique_ptr<TRecordStore> probe = std::move(probes_.back());
    probes_.pop_back();
    return probe;
}

void TDoorlockRecordManager::GiveBackProbe(std::unique_ptr<TRecordStore> probe,
                                           unsigned generation) {
    std::lock_guard lock(probeMutex_);
    // A probe lent at generation 2 and returned at generation 3 belongs to a replaced store. It is
    // not kept, and its connection goes with it.
    if (generation == storeGeneration_) {
        probes_.push_back(std::move(probe));
    }
}

bool TDoorlockRecordManager::WaitForRoom(const std::string& roomKey) {
    unsigned generation = 0;
    std::unique_ptr<TRecordStore> probe = TakeProbe(roomKey, generation);
    if (!probe) {
        return true;
    }
    bool free = true;
    try {
        // May wait up to the store's time-out; no lock of the manager is held meanwhile. The
        // answer holds only for the moment, because the rollback gives the room up again, so the
        // card must still take the lock in its own transaction.
        probe->BeginCard(roomKey);
        probe->Rollback();
    } catch (const std::exception& e) {
        // Ends whatever the failed attempt left open, so the next user of this probe starts
        // without a transaction.
        probe->Rollback();
        LogFailure(e);
        free = false;
    }
    GiveBackProbe(std::move(probe), generation);
    return free;
}

TRoomLook TDoorlockRecordManager::LookAtRoom(const std::string& roomKey, bool lastLook,
                                             int patienceMs) {
    unsigned generation = 0;
    std::unique_ptr<TRecordStore> probe = TakeProbe(roomKey, generation);
    if (!probe) {
        return TRoomLook::Free;
    }
    // Stays at this value when TryRoom raises. A normal return replaces it: true becomes Free,
    // false becomes Held.
    TRoomLook look = TRoomLook::NotFree;
    try {
        look = probe->TryRoom(roomKey, lastLook, patienceMs) ? TRoomLook::Free : TRoomLook::Held;
    } catch (const std::exception& e) {
        probe->Rollback();
        LogFailure(e);
    }
    GiveBackProbe(std::move(probe), generation);
    return look;
}

std::chrono::milliseconds TDoorlockRecordManager::RoomLockTimeout() {
    // Asks the model rather than store_, so the answer does not wait for a card's transaction that
    // holds mutex_.
    std::lock_guard lock(probeMutex_);
    return std::chrono::milliseconds(probeModel_->RoomLockTimeoutMs());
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
        // Zero rows changed means that the room has no row, and only then does control reach the
        // insert below. A failed update returns without trying it.
        if (store_->UpdateLastCheckInTime(RoomNo, LastCheckInTime) > 0) {
            return;
        }
    } catch (const std::exception& e) {
        LogFailure(e);
        return;
    }
    // The helper is used instead of the AddRoom method, which would lock mutex_ a second time;
    // std::mutex is not recursive. Update and insert under one lock keep other threads from adding
    // the same room in between.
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
        // The returned record key is dropped, so a card number can be set later only for records
        // added through TCardTransaction, which keeps the key.
        store_->AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
                                   CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime);
    } catch (const std::exception& e) {
        LogFailure(e);
    }
}

// ---- TCardTransaction ----

TCardTransaction::TCardTransaction(TDoorlockRecordManager& manager, const std::string& roomKey)
    : manager_(manager), lock_(manager.mutex_), store_(manager.store_.get()) {
    // From here on a card waiting for this room at this desk need not wait
    // for it in the store: this card's turn ends first.
    manager_.CardRoom(roomKey);
    // store_ was read after lock_ was taken, so the store cannot be replaced under this card. If
    // BeginCard raises, the object still exists with Ok() false and keeps the manager's lock until
    // it is destroyed.
    try {
        store_->BeginCard(roomKey);
        open_ = true;
    } catch (const std::exception& e) {
        Close();
        LogFailure(e);
    }
}

// This body runs before lock_ is released, so the rollback and the clearing of the card's room are
// both finished before the next card can begin and set its own.
TCardTransaction::~TCardTransaction() {
    if (open_) {
        Close();
    }
    manager_.CardRoom(std::nullopt);
}

// Also called from exception handlers and from the destructor. Being noexcept, it would end the
// program if Rollback raised.
void TCardTransaction::Close() noexcept {
    open_ = false;
    store_->Rollback();
}

// Runs the step at once or, after an earlier failure, not at all. A failing step costs the whole
// transaction, not just itself, and the rollback comes before the log entry so that the room is
// not held while the log is written.
template <class Step> bool TCardTransaction::Run(Step&& step) {
    if (!open_) {
        return false;
    }
    try {
        step();
        return true;
    } catch (const std::exception& e) {
        Close();
        LogFailure(e);
        return false;
    }
}

bool TCardTransaction::GetLastCheckInTime(const std::string& RoomNo, TDateTime& LastCheckInTime) {
    // On failure the caller's variable keeps its old value, because the assignment is never
    // reached.
    return Run([&] { LastCheckInTime = store_->GetLastCheckInTime(RoomNo); });
}

bool TCardTransaction::UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) {
    return Run([&] {
        if (store_->UpdateLastCheckInTime(RoomNo, LastCheckInTime) == 0) {
            store_->AddRoom(RoomNo, LastCheckInTime);
            // Noted only after the insert went through; Commit logs these names later, and a
            // transaction that is rolled back logs none of them.
            newRooms_.push_back(RoomNo);
        }
    });
}

bool TCardTransaction::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
    return Run([&] {
        store_->AddRoom(RoomNo, LastCheckInTime);
        newRooms_.push_back(RoomNo);
    });
}

bool TCardTransaction::AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                          const std::string& RoomNo, std::int32_t CardType,
                                          TDateTime LastCheckInTime, TDateTime CheckInTime,
                                          TDateTime CheckOutTime, bool IsCopy,
                                          const std::string& GuestName, TDateTime OpratingTime) {
    return Run([&] {
        // Each new record replaces the key, so SetIssueCardNo works on the latest one. It
        // therefore needs a record added before it.
        record_ =
            store_->AddIssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,
                                       CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime);
    });
}

bool TCardTransaction::SetIssueCardNo(const std::string& CardNo, TDateTime OpratingTime) {
    return Run([&] { store_->SetIssueCardNo(record_, CardNo, OpratingTime); });
}

bool TCardTransaction::Savepoint() {
    return Run([&] {
        store_->Savepoint();
        // With two rooms added so far the mark is 2. If a third is added and the card then goes
        // back, the list is cut to 2 and the third room is never logged.
        roomsAtSavepoint_ = newRooms_.size();
    });
}

bool TCardTransaction::RollbackToSavepoint() {
    return Run([&] {
        store_->RollbackToSavepoint();
        // The minimum lets resize only shorten the list; lengthening it would add empty room
        // names.
        newRooms_.resize(std::min(newRooms_.size(), roomsAtSavepoint_));
    });
}

bool TCardTransaction::Settle() {
    return Run([&] { store_->Settle(); });
}

bool TCardTransaction::Commit() {
    const bool done = Run([&] { store_->Commit(); });
    // Cleared after success too, so that the destructor does not roll back and any later step
    // fails at once.
    open_ = false;
    if (done) {
        // Only now are the rooms made.
        for (const std::string& room : newRooms_) {
            LogNewRoom(room);
        }
    }
    newRooms_.clear();
    return done;
}

// ---- Start-up and shutdown ----

void StartRecordManager(const std::string& dir) {
    // Declared outside the try block because the upgrade warning at the end still needs to know
    // which back end was chosen.
    TRecordStoreOption option;
    try {
        option.Load(dir + "Option.ini");
        const int lockTimeoutMs = std::clamp(option.RoomLockTimeout, 1, 600) * 1000;
        if (option.Connection.empty()) {
            // This branch goes through SetDatabaseFileName rather than MakeRecordStore, since only
            // that call fills the manager's file name and connection text.
            gRecordManager = std::make_unique<TDoorlockRecordManager>();
            gRecordManager->SetDatabaseFileName(dir + "Client.mdb", lockTimeoutMs);
            gRecordManager->SetDesk(option.Desk);
        } else {
            // Client.mdb is not opened at all.
            gRecordManager = std::make_unique<TDoorlockRecordManager>(MakeRecordStore(option, dir));
        }
        // Done after the manager is stored, so a failed opening leaves it in place for later
        // operations to try again.
        gRecordManager->Open();
    } catch (const std::exception& e) {
        // The manager is null when the failure came from reading the options or making the store;
        // the message is then logged as it is.
        if (gRecordManager && IsPasswordRefusal(e.what())) {
            WriteErrorLog(GBK("警告：记录库（") + gRecordManager->Describe(false) +
                          GBK("）因口令拒绝连接：") + e.what() +
                          GBK("。口令放在 [RecordStore] PasswordFile 指定的口令文件里（默认："
                              "数据文件夹里的 pgpass，属运行本程序的账户，权限 0600），见操作手册 "
                              "Several front desks 一节。在此之前，用到记录库的发卡一律应答 "
                              "500；口令文件写好后，下一张卡即重新连接"));
        } else {
            WriteErrorLog(e.what());
        }
        return;
    }
    // Has its own try block: when the check raises, the upgrade below is still attempted.
    try {
        const std::vector<std::string> missing = gRecordManager->MissingSchema();
        if (!missing.empty()) {
            // T_Room serves UseNativeDoorlockDb, T_IssueCardRecord
            // SaveDoorlockRecord: a card refused for want of a part is
            // refused only while the switch that needs it is on.
            std::string list;
            bool rooms = false, records = false;
            for (const std::string& part : missing) {
                list += (list.empty() ? "" : ", ") + part;
                // "T_Room" and "T_Room.RoomNo" set `rooms`; "T_IssueCardRecord.CardNo" sets
                // `records`. The dot in the prefix keeps a longer table name that merely begins
                // the same way from counting as this table.
                const std::string room = kRoomColumns.table;
                (part == room || part.starts_with(room + ".") ? rooms : records) = true;
            }
            const std::string switches = rooms && records
                                             ? "UseNativeDoorlockDb 或 SaveDoorlockRecord"
                                         : rooms ? "UseNativeDoorlockDb"
                                                 : "SaveDoorlockRecord";
            WriteErrorLog(GBK("警告：记录库（") + gRecordManager->Describe(false) + GBK("）缺少 ") +
                          list + GBK("。打开 ") + Utf8ToGbk(switches) +
                          GBK(" 后，发卡一律不写卡，应答 500"));
        }
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
    try {
        std::string refusal;
        // Holds what is still absent after the attempt, so an empty list means that there is
        // nothing to warn about.
        const std::vector<std::string> missing = gRecordManager->Upgrade(refusal);
        if (!missing.empty()) {
            std::string list, consequence;
            for (const std::string& part : missing) {
                list += (list.empty() ? "" : ", ") + part;
                // Each part adds its own consequence: without the desk column records lack the
                // desk, and any other part is reported as a slower search by room.
                consequence +=
                    GBK("；") + (part == kDeskColumn ? GBK("发卡照常，但记录不记前台")
                                                     : GBK("按房间查发卡记录要逐行查找"));
            }
            // The embedded file is tried again at the next start, while a PostgreSQL database
            // needs its table owner to run the statements.
            const std::string how =
                option.Connection.empty()
                    ? GBK("下次启动时再试")
                    : GBK("请以表的所有者运行安装目录里的 upgrade-postgresql.sql（ALTER TABLE "
                          "T_IssueCardRecord ADD COLUMN IF NOT EXISTS Desk text; CREATE INDEX "
                          "IF NOT EXISTS IX_IssueCardRecord_RoomTime ON T_IssueCardRecord "
                          "(RoomNo, OpratingTime);）");
            WriteErrorLog(GBK("警告：记录库（") + gRecordManager->Describe(false) + GBK("）缺少 ") +
                          list + GBK("，未能补上：") + refusal + consequence + GBK("。") + how);
        }
    } catch (const std::exception& e) {
        WriteErrorLog(e.what());
    }
}

void StopRecordManager() {
    gRecordManager.reset();
}
