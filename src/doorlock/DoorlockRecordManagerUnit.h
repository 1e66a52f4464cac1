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
// was lost, the next operation tries again. WaitForRoom runs beside all of
// them, on connections of its own.

#include "platform/DateTime.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TRecordStore;
namespace profile {
class Profile;
}

// The [RecordStore] section of Option.ini, read once at start-up.
struct TRecordStoreOption {
    // A libpq connection string or URI; empty: Client.mdb beside the program.
    std::string Connection;
    // Seconds a card waits for its room: for the room's lock that another
    // desk holds (PostgreSQL), or for another program's write lock on
    // Client.mdb. Counted from 1 to 600.
    std::int32_t RoomLockTimeout = 5;
    // The libpq password file handed to the database's connections: the
    // setting PasswordFile (a name without "/" in front is taken in the
    // folder of Option.ini), or else "pgpass" in that folder, which is
    // handed over only while it exists (otherwise libpq makes its own
    // choice, ~/.pgpass).
    std::string PasswordFile;
    // True when PasswordFile comes from the setting.
    bool PasswordFileNamed = false;
    // The name written in every issue record: the setting Desk, or, when it
    // is missing or empty, this computer's host name, ":" and the port the
    // program listens on ([SysOption] DoorlockPortNo), e.g.
    // "frontdesk1:8886".
    std::string Desk;

    void Load(const std::string& optionFileName);
    // The same from a file already read; `dir`: its folder, ending in "/".
    void Read(const profile::Profile& file, const std::string& dir);
};

// This computer's host name, ":" and the port, as the default desk name.
std::string DefaultDeskName(std::int32_t doorlockPortNo);

// True for a database's refusal that a missing or wrong password explains
// (libpq's "no password supplied", the server's "password authentication
// failed").
bool IsPasswordRefusal(std::string_view message);

// The store that `option` names: Client.mdb in `dir` (ending in "/") when
// its Connection is empty, otherwise the PostgreSQL database with the
// password file; the desk set. `readOnly`: for a tool that only reads (the
// file opened for reading only, read-only transactions).
std::unique_ptr<TRecordStore> MakeRecordStore(const TRecordStoreOption& option,
                                              const std::string& dir, bool readOnly = false);

// What one look at a room found (TDoorlockRecordManager::LookAtRoom).
enum class TRoomLook {
    Free,   // the card may go on
    Held,   // another program or desk holds it: look again later
    NotFree // not free in time, or the store failed: the message is logged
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
    // The desk written in every issue record (where the table has the
    // column Desk); kept for a store set later.
    void SetDesk(const std::string& desk);
    // Opens the connection; raises on failure (start-up logs the message).
    void Open();
    // The store's kind and place, never a password, and (`withDesk`)
    // " Desk=" with the desk when one is set. Kept aside when the store or
    // the desk is set, so that it never waits for a card's transaction.
    std::string Describe(bool withDesk = true) const;
    // TRecordStore::Upgrade: adds the Desk column and the index by room and
    // time where missing; what stays missing, the refusal in `refusal`.
    // Raises when the store cannot be asked.
    std::vector<std::string> Upgrade(std::string& refusal);
    // The tables and columns the store's statements use
    // (TRecordStore::UsedColumns: T_Room: RoomNo, LastCheckInTime;
    // T_IssueCardRecord: RegisterId, CardNo, RoomNo, CardType,
    // LastCheckInTime, CheckInTime, CheckOutTime, IsCopy, GuestName,
    // OpratingTime, and on PostgreSQL Id) that the database lacks: "T_Room"
    // for a missing table, "T_Room.RoomNo" for a missing column. Letter case
    // is ignored.
    // Raises when the store cannot be asked.
    std::vector<std::string> MissingSchema();

    // Waits until no other program or desk holds the room's lock, up to the
    // store's time-out, on a connection of its own: takes the lock in a
    // transaction of its own and lets go of it at once. Does not wait for
    // a card's transaction of this store (its turn ends before the next
    // card's begins). True when the room was free in time; false, with the
    // store's message logged, when not.
    bool WaitForRoom(const std::string& roomKey);
    // WaitForRoom without the wait, for a caller that waits elsewhere
    // holding no thread: one look, on a connection of its own, that takes
    // the room's lock without waiting for it and lets go at once. With
    // `lastLook` (the wait has lasted RoomLockTimeout), a room still held is
    // NotFree, with the store's message of a lock not had in time logged; a
    // failure of the store is NotFree as well, its message logged.
    // `patienceMs`: TRecordStore::TryRoom's.
    TRoomLook LookAtRoom(const std::string& roomKey, bool lastLook, int patienceMs = 0);
    // How long a card waits for its room ([RecordStore] RoomLockTimeout).
    std::chrono::milliseconds RoomLockTimeout();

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

    // Makes `store` the store; the caller holds mutex_.
    void SetStore(std::unique_ptr<TRecordStore> store);
    // Keeps Describe's text of store_ and desk_; the caller holds mutex_.
    void KeepDescription();
    void CardRoom(const std::optional<std::string>& roomKey);
    // WaitForRoom's and LookAtRoom's connections: an idle one (or a new
    // one), or nullptr when this store's own card has the room; back to the
    // idle ones afterwards unless the store was replaced meanwhile.
    std::unique_ptr<TRecordStore> TakeProbe(const std::string& roomKey, unsigned& generation);
    void GiveBackProbe(std::unique_ptr<TRecordStore> probe, unsigned generation);

    std::mutex mutex_;
    std::unique_ptr<TRecordStore> store_;
    std::string desk_;
    std::string databaseFileName_;
    std::string connectionString_;
    // Describe's texts, under their own lock (never held while calling out).
    mutable std::mutex descriptionMutex_;
    std::string storeDescription_;
    std::string deskDescription_;

    // WaitForRoom's own: under probeMutex_, held only to look at or change
    // these, never while waiting.
    std::mutex probeMutex_;
    std::unique_ptr<TRecordStore> probeModel_;          // a twin of store_, never opened
    std::vector<std::unique_ptr<TRecordStore>> probes_; // idle, each with its connection
    unsigned storeGeneration_ = 0;                      // counts the stores set
    std::optional<std::string> cardRoom_;               // of the card's transaction
};

// The store work of one card as one transaction, from choosing the card's
// check-in time to setting its record's card number. The store's lock is
// held for the object's life; what is not committed is rolled back when it
// goes. Rooms it adds are logged ("新建房间" and the room key) only once
// the commit has succeeded.
//
// Each step returns false when it fails: the store's message has then been
// logged (WriteErrorLog) and the transaction rolled back, and every later
// step fails at once without a word. A step whose answer nothing waits for
// (AddIssueCardRecord, Savepoint, RollbackToSavepoint, SetIssueCardNo) may
// be answered with the next one, which then fails for it (RecordStoreUnit.h):
// Settle answers all of them before the card is written.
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
    // Adds the room when it has no row yet.
    bool UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
    bool AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
    bool AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, std::int32_t CardType,
                            TDateTime LastCheckInTime, TDateTime CheckInTime,
                            TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                            TDateTime OpratingTime);
    // Sets the card number and operating time of the record added last by
    // AddIssueCardRecord (its own row: nothing is waited for).
    bool SetIssueCardNo(const std::string& CardNo, TDateTime OpratingTime);
    // Marks the point that RollbackToSavepoint goes back to; going back
    // undoes the steps after the mark (the rooms they added included) and
    // waits for nothing.
    bool Savepoint();
    bool RollbackToSavepoint();
    // Right before the card is written: the answers of every step so far.
    bool Settle();
    // Commits, then logs the rooms added.
    bool Commit();

private:
    template <class Step> bool Run(Step&& step);
    void Close() noexcept;

    TDoorlockRecordManager& manager_;
    std::unique_lock<std::mutex> lock_;
    TRecordStore* store_;
    bool open_ = false;
    std::int64_t record_ = 0;           // the key of the record added last
    std::vector<std::string> newRooms_; // added by this transaction
    std::size_t roomsAtSavepoint_ = 0;
};

extern std::unique_ptr<TDoorlockRecordManager> gRecordManager;

// Start-up: reads [RecordStore] of dir + "Option.ini" (dir, the data
// folder, ends in "/"), creates gRecordManager on the database it names
// (with its password file), or on dir + "Client.mdb" when it names none,
// with the desk's name, and opens the connection; a failure is logged and
// the program goes on without an open database (each operation then tries
// again); a refusal for want of the right password is a warning that says
// where the password belongs. An open store's tables are checked: what is
// missing is named in a warning (WriteErrorLog) with the switch that needs
// it (T_Room: UseNativeDoorlockDb, T_IssueCardRecord: SaveDoorlockRecord);
// while that switch is on, every card fails before it is written. Then the store is upgraded
// (Upgrade): what stays missing is a warning naming the statements, and records go on without the
// desk.
void StartRecordManager(const std::string& dir);
// Shutdown: releases gRecordManager, which closes the connection. No
// operation may run or start any more.
void StopRecordManager();
