#pragma once
// The record store in the embedded database file Client.mdb (SQLite, through
// DbAccessUnit). A card's transaction takes the file's write lock at once
// ("begin immediate"), so a copy card never reads a room's time that a
// writer of another connection is about to change; waiting for it is bounded
// by the lock time-out; once it is had, no statement of the card waits for
// anything else.
//
// Each time the file is opened (at start-up, and again after it was
// replaced) the store adds what an older Client.mdb lacks (Upgrade: the
// column Desk, the index by room and time) before anything else, outside
// any transaction; a file that keeps lacking Desk takes records without it.
// A reader's store (readOnly) opens the file for reading only and changes
// nothing in it.
//
// Threads: one caller at a time (TDoorlockRecordManager keeps them apart).

#include "doorlock/RecordStoreUnit.h"

#include <memory>
#include <string>

class DbConnection;
class DbQuery;

class TSqliteRecordStore : public TRecordStore {
public:
    // `lockTimeoutMs`: how long a statement waits for another connection's
    // lock on the file.
    TSqliteRecordStore(std::string databaseFileName, int lockTimeoutMs, bool readOnly = false);
    ~TSqliteRecordStore() override;

    // The connection text of the Jet provider the store was first written
    // against; the access layer reads the file name out of it.
    const std::string& ConnectionString() const { return connectionString_; }
    const std::string& DatabaseFileName() const { return databaseFileName_; }

    // Copies the file into a new file `target` while other programs go on
    // writing it (DbConnection::BackupTo); the pages copied.
    std::int64_t BackupTo(const std::string& target);

    std::string Describe() const override;
    void Open() override;
    std::vector<std::string> ColumnsOf(const std::string& table) override;
    // A record's row is found again by its rowid: T_IssueCardRecord needs
    // no Id.
    std::vector<TTableColumns> UsedColumns() const override;
    std::unique_ptr<TRecordStore> Twin() const override;
    bool RoomsApart() const override { return false; }
    int RoomLockTimeoutMs() const override { return lockTimeoutMs_; }
    // The file's write lock, tried with no busy wait.
    bool TryRoom(const std::string& roomKey, bool lastLook, int patienceMs = 0) override;
    std::vector<std::string> Upgrade(std::string& refusal) override;
    void ForEachIssueRecord(const TIssueRecordQuery& query,
                            const std::function<void(const TIssueRecordRow&)>& each) override;
    void BeginCard(const std::string& roomKey) override;
    void Commit() override;
    void Rollback() noexcept override;
    void Savepoint() override;
    void RollbackToSavepoint() override;
    TDateTime GetLastCheckInTime(const std::string& RoomNo) override;
    int UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) override;
    // The record's key is its row id (Id, where the table has it).
    std::int64_t AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, std::int32_t CardType,
                                    TDateTime LastCheckInTime, TDateTime CheckInTime,
                                    TDateTime CheckOutTime, bool IsCopy,
                                    const std::string& GuestName, TDateTime OpratingTime) override;
    void SetIssueCardNo(std::int64_t record, const std::string& CardNo,
                        TDateTime OpratingTime) override;

private:
    void Run(const char* sql);
    // Opens the file when it is not open; on a new opening, upgrades it
    // (outside a transaction) and finds out whether records carry the desk.
    void OpenAndUpgrade();
    bool HasIndex(const char* name);

    std::string databaseFileName_;
    int lockTimeoutMs_;
    bool readOnly_;
    unsigned upgradedGeneration_ = 0; // the opening OpenAndUpgrade last saw
    bool deskColumn_ = false;         // T_IssueCardRecord has Desk
    std::string connectionString_;
    // query_ is released before the connection it uses.
    std::unique_ptr<DbConnection> connection_;
    std::unique_ptr<DbQuery> query_;
};
