#pragma once
// The issue-card record store over Client.mdb (SQLite): each room's last
// check-in time (T_Room) and one record per card issue attempt
// (T_IssueCardRecord).
//
// Nothing is reported to the callers: every failure is logged as the
// engine's message text alone and the operation returns normally.
//
// Threads: any thread may call any operation. One lock per store is held for
// a whole operation (UpdateLastCheckInTime with its fall-back to AddRoom
// counts as one). The connection is opened once and kept; when opening
// failed, the next operation tries again.

#include "platform/DateTime.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class DbConnection;
class DbQuery;

class TDoorlockRecordManager {
public:
    TDoorlockRecordManager();
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Sets DatabaseFileName and builds the connection text from it.
    void SetDatabaseFileName(const std::string& fileName);
    // Opens the connection; raises on failure (start-up logs the message).
    void Open();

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
    // The operations' bodies; the caller holds mutex_.
    void AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime);

    std::mutex mutex_;
    // DbQuery_ is released before the connection it uses.
    std::unique_ptr<DbConnection> DbConnection_;
    std::unique_ptr<DbQuery> DbQuery_;
    std::string databaseFileName_;
    std::string connectionString_;
};

extern std::unique_ptr<TDoorlockRecordManager> gRecordManager;

// Start-up: creates gRecordManager for dir + "Client.mdb" (dir ends in "/")
// and opens its connection; a failure is logged and the program goes on
// without an open database (each operation then tries again).
void StartRecordManager(const std::string& dir);
// Shutdown: releases gRecordManager, which closes the connection. No
// operation may run or start any more.
void StopRecordManager();
