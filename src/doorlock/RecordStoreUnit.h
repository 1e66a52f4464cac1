#pragma once
// The record store's back ends. Both keep the same two tables, T_Room (each
// room's last check-in time) and T_IssueCardRecord (one row per attempt to
// write a guest card), with the same statements and bound parameters:
//  - TSqliteRecordStore: the embedded Client.mdb beside the program;
//  - TPgRecordStore: a PostgreSQL database that several front desks share.
// TDoorlockRecordManager is their one user: it keeps calls apart (one at a
// time per store) and turns failures into log entries.
//
// The issue records carry the desk that wrote them (T_IssueCardRecord.Desk,
// SetDesk), where the table has the column: a store made before it takes
// cards without it. Upgrade adds the column, and the index that serves a
// room's history (IX_IssueCardRecord_RoomTime on RoomNo, OpratingTime).
//
// Every operation raises EDbError (DbAccessUnit.h) with the engine's message
// when it fails. A connection that could not be opened, or was lost, is
// opened again by the next operation. Outside a card's transaction each
// statement takes effect on its own.

#include "platform/DateTime.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// What ForEachIssueRecord looks for: the records of one room (its key as
// stored) or of one card number, optionally only those whose operating time
// lies in [Since, Before).
struct TIssueRecordQuery {
    enum class Kind { Room, Card };
    Kind kind = Kind::Room;
    std::string key; // the room key or the card number, program text
    std::optional<TDateTime> Since;
    std::optional<TDateTime> Before;
};

// One issue record as ForEachIssueRecord gives it, in program text. Moments
// are "YYYY-MM-DD HH:MM:SS.SSS", the text as stored when it is no moment the
// program reads, "" for none; Desk is "" for a record written without one.
struct TIssueRecordRow {
    std::string OpratingTime;
    std::string RoomNo;
    std::string Desk;
    std::string CardNo;
    bool IsCopy = false;
    std::string GuestName;
    std::string LastCheckInTime; // the check-in the card carries
    std::string CheckInTime;     // the check-in the request gave
    std::string CheckOutTime;
};

// A table and those of its columns that a back end's statements use.
struct TTableColumns {
    const char* table;
    std::vector<const char*> columns;
};

// The columns of the room table and of the issue records that both back
// ends' statements use (the optional Desk aside).
inline const TTableColumns kRoomColumns{"T_Room", {"RoomNo", "LastCheckInTime"}};
inline const TTableColumns kIssueRecordColumns{"T_IssueCardRecord",
                                               {"RegisterId", "CardNo", "RoomNo", "CardType",
                                                "LastCheckInTime", "CheckInTime", "CheckOutTime",
                                                "IsCopy", "GuestName", "OpratingTime"}};

class TRecordStore {
public:
    virtual ~TRecordStore() = default;

    // The desk written in every issue record this store adds (where the
    // table has the column Desk); a twin has the same.
    void SetDesk(std::string desk) { desk_ = std::move(desk); }
    const std::string& Desk() const { return desk_; }

    // What the start-up line says about the store: its kind and where it
    // is, never a password.
    virtual std::string Describe() const = 0;
    // Opens the connection; raises when it cannot be opened.
    virtual void Open() = 0;
    // The columns of a table as the database names them; none when the
    // database has no such table.
    virtual std::vector<std::string> ColumnsOf(const std::string& table) = 0;
    // The tables and columns this back end's statements use (T_Room first,
    // then T_IssueCardRecord; its optional Desk left out): what the start-up
    // check asks the database for.
    virtual std::vector<TTableColumns> UsedColumns() const = 0;
    // Another store of the same kind on the same database, with the same
    // time-out and a connection of its own (opened at its first use): for
    // waiting for a room beside a card's transaction.
    virtual std::unique_ptr<TRecordStore> Twin() const = 0;
    // True when a card's transaction holds only its room (cards of other
    // rooms go on beside it), false when it holds the whole store.
    virtual bool RoomsApart() const = 0;
    // How long a card waits for its room's lock, in milliseconds.
    virtual int RoomLockTimeoutMs() const = 0;
    // One look whether the room is free, without waiting: takes the room's
    // lock as BeginCard does and lets go of it at once. True when it was
    // had, false when another connection holds it. With `lastLook` a room
    // still held raises instead, with the store's own message of a lock not
    // had in time. Raises on any other failure. `patienceMs`: how long a
    // lock that another connection holds for a moment may be waited for
    // (SQLite's busy wait; PostgreSQL waits for nothing).
    virtual bool TryRoom(const std::string& roomKey, bool lastLook, int patienceMs = 0) = 0;
    // Adds what the records gained after their first tables where it is
    // missing: the column Desk of T_IssueCardRecord and the index
    // IX_IssueCardRecord_RoomTime. Returns what is still missing afterwards
    // ("T_IssueCardRecord.Desk", "IX_IssueCardRecord_RoomTime"), with the
    // database's first refusal in `refusal`; nothing for a store without
    // T_IssueCardRecord (the start-up check names that). Raises when the
    // store cannot be asked.
    virtual std::vector<std::string> Upgrade(std::string& refusal) = 0;
    // Hands each issue record the query asks for to `each`, one at a time
    // as the database delivers them, the newest operating time first
    // (records without one last), of one moment the newest row first. Only
    // a bounded number of rows is held at once, however many match. What
    // `each` raises ends the reading and comes out of here.
    virtual void ForEachIssueRecord(const TIssueRecordQuery& query,
                                    const std::function<void(const TIssueRecordRow&)>& each) = 0;
    // The same records, all of them in one list.
    std::vector<TIssueRecordRow> FindIssueRecords(const TIssueRecordQuery& query) {
        std::vector<TIssueRecordRow> rows;
        ForEachIssueRecord(query, [&rows](const TIssueRecordRow& row) { rows.push_back(row); });
        return rows;
    }

    // Opens the transaction of one card and holds the room's lock in it
    // until Commit or Rollback: the store's write lock (SQLite), or a lock
    // on the room key that other desks take as well (PostgreSQL). Raises
    // when the transaction cannot be opened or the lock is not had within
    // the store's time-out. The card's statements until its write (those
    // before Savepoint's undo, SetIssueCardNo or Commit) are bounded by the
    // same time-out, the waits for the tables' locks included.
    virtual void BeginCard(const std::string& roomKey) = 0;
    virtual void Commit() = 0;
    // Undoes an open transaction; never raises.
    virtual void Rollback() noexcept = 0;
    // Inside a card's transaction: marks the point that RollbackToSavepoint
    // goes back to (one mark; a new one replaces it), and undoes what came
    // after it. Going back waits for nothing: it only lets go. A store may
    // send either with the card's next statement and report its failure
    // there (PostgreSQL does; Settle at the latest).
    virtual void Savepoint() = 0;
    virtual void RollbackToSavepoint() = 0;

    // The room's stored time; 0 when it has no row or an empty time. With
    // several rows, the first that the database delivers.
    virtual TDateTime GetLastCheckInTime(const std::string& RoomNo) = 0;
    // Sets the time of every row of the room; the number of rows changed.
    virtual int UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    virtual void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    // Adds the record; the key of its row, for SetIssueCardNo. Before a
    // card's write a store may keep the insert back for the card's next
    // statement and report its failure there (PostgreSQL does; Settle at the
    // latest), returning a key that only its SetIssueCardNo understands.
    virtual std::int64_t AddIssueCardRecord(const std::string& RegisterId,
                                            const std::string& CardNo, const std::string& RoomNo,
                                            std::int32_t CardType, TDateTime LastCheckInTime,
                                            TDateTime CheckInTime, TDateTime CheckOutTime,
                                            bool IsCopy, const std::string& GuestName,
                                            TDateTime OpratingTime) = 0;
    // Sets the card number and the operating time of a record this card's
    // transaction added: its own row, so nothing is waited for. A store may
    // send it with the commit and fail the commit for it (PostgreSQL does).
    virtual void SetIssueCardNo(std::int64_t record, const std::string& CardNo,
                                TDateTime OpratingTime) = 0;
    // Inside a card's transaction, right before the card is written: sends
    // what the store has kept back and waits for its answers; raises with a
    // refusal.
    virtual void Settle() {}

protected:
    std::string desk_;
};

// The parts Upgrade adds, and their names in its answer.
inline constexpr const char* kDeskColumn = "T_IssueCardRecord.Desk";
inline constexpr const char* kRoomTimeIndex = "IX_IssueCardRecord_RoomTime";
