#pragma once
// The issue-card record store: each room's last check-in time (T_Room) and
// one record per card issue attempt (T_IssueCardRecord), kept by one of two
// back ends (RecordStoreUnit.h): the embedded Client.mdb beside the program,
// or, when Option.ini's [RecordStore] Connection names one, a PostgreSQL
// database that several front desks share.
//
// The four operations report nothing to their callers: every failure is
// logged as the engine's message text alone and the operation returns
// normally. A card's bookkeeping instead runs as one TCardTransaction, which
// tells its caller whether each step worked.
//
// Threads: any thread may call any operation. One lock per store is held
// for a whole operation (UpdateLastCheckInTime with its fall-back to AddRoom
// counts as one) and for the whole life of a card's transaction. The
// connection is opened once and kept; when opening failed or the connection
// was lost, the next operation tries again.

#include "platform/DateTime.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class TRecordStore;

// The [RecordStore] section of Option.ini, read once at start-up.
struct TRecordStoreOption {
    // A libpq connection string or URI; empty: Client.mdb beside the program.
    std::string Connection;
    // Seconds a card waits for its room: for the room's lock that another
    // desk holds (PostgreSQL), or for another program's write lock on
    // Client.mdb. Counted from 1 to 600.
    std::int32_t RoomLockTimeout = 5;

    void Load(const std::string& optionFileName);
};

class TDoorlockRecordManager {
public:
    // The embedded store, without a file until SetDatabaseFileName.
    TDoorlockRecordManager();
    // A store of the caller's choice.
    explicit TDoorlockRecordManager(std::unique_ptr<TRecordStore> store);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Makes the store the embedded one on this file, sets DatabaseFileName
    // and builds the connection text from it.
    void SetDatabaseFileName(const std::string& fileName, int lockTimeoutMs = 5000);
    // Opens the connection; raises on failure (start-up logs the message).
    void Open();
    // The store's kind and place, never a password.
    std::string Describe();

    TDateTime GetLastCheckInTime(const std::string& RoomNo);
    void UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, std::int32_t CardType,
                            TDateTime LastCheckInTime, TDateTime CheckInTime,
                            TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                            TDateTime OpratingTime);

    const std::string& DatabaseFileName() const { return databaseFileName_; }
    const std::string& ConnectionString() const { return connectionString_; }

private:
    friend class TCardTransaction;

    std::mutex mutex_;
    std::unique_ptr<TRecordStore> store_;
    std::string databaseFileName_;
    std::string connectionString_;
};

// The store work of one card as one transaction, from choosing the card's
// check-in time to adding its record. The store's lock is held for the
// object's life; what is not committed is rolled back when it goes.
//
// Each step returns false when it fails: the store's message has then been
// logged (WriteErrorLog) and the transaction rolled back, and every later
// step fails at once without a word.
class TCardTransaction {
public:
    // Opens the transaction and takes the room's lock; Ok() tells whether
    // that worked.
    TCardTransaction(TDoorlockRecordManager& manager, const std::string& roomKey);
    ~TCardTransaction();
    TCardTransaction(const TCardTransaction&) = delete;
    TCardTransaction& operator=(const TCardTransaction&) = delete;

    bool Ok() const { return open_; }

    bool GetLastCheckInTime(const std::string& RoomNo, TDateTime& LastCheckInTime);
    // Adds the room (logging "新建房间") when it has no row yet.
    bool UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    // Logs "新建房间" and the room key.
    bool AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    bool AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, std::int32_t CardType,
                            TDateTime LastCheckInTime, TDateTime CheckInTime,
                            TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                            TDateTime OpratingTime);
    bool Commit();

private:
    template <class Step> bool Run(Step&& step);

    std::unique_lock<std::mutex> lock_;
    TRecordStore* store_;
    bool open_ = false;
};

extern std::unique_ptr<TDoorlockRecordManager> gRecordManager;

// Start-up: reads [RecordStore] of dir + "Option.ini" (dir ends in "/"),
// creates gRecordManager on the database it names, or on dir + "Client.mdb"
// when it names none, and opens the connection; a failure is logged and the
// program goes on without an open database (each operation then tries
// again).
void StartRecordManager(const std::string& dir);
// Shutdown: releases gRecordManager, which closes the connection. No
// operation may run or start any more.
void StopRecordManager();
