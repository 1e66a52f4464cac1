#pragma once
// The record store's back ends. Both keep the same two tables, T_Room (each
// room's last check-in time) and T_IssueCardRecord (one row per attempt to
// write a guest card), with the same statements and bound parameters:
//  - TSqliteRecordStore: the embedded Client.mdb beside the program;
//  - TPgRecordStore: a PostgreSQL database that several front desks share.
// TDoorlockRecordManager is their one user: it keeps calls apart (one at a
// time per store) and turns failures into log entries.
//
// Every operation raises EDbError (DbAccessUnit.h) with the engine's message
// when it fails. A connection that could not be opened, or was lost, is
// opened again by the next operation. Outside a card's transaction each
// statement takes effect on its own.

#include "platform/DateTime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TRecordStore {
public:
    virtual ~TRecordStore() = default;

    // What the start-up line says about the store: its kind and where it
    // is, never a password.
    virtual std::string Describe() const = 0;
    // Opens the connection; raises when it cannot be opened.
    virtual void Open() = 0;
    // The columns of a table as the database names them; none when the
    // database has no such table.
    virtual std::vector<std::string> ColumnsOf(const std::string& table) = 0;
    // Another store of the same kind on the same database, with the same
    // time-out and a connection of its own (opened at its first use): for
    // waiting for a room beside a card's transaction.
    virtual std::unique_ptr<TRecordStore> Twin() const = 0;
    // True when a card's transaction holds only its room (cards of other
    // rooms go on beside it), false when it holds the whole store.
    virtual bool RoomsApart() const = 0;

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
    // after it. Going back waits for nothing: it only lets go.
    virtual void Savepoint() = 0;
    virtual void RollbackToSavepoint() = 0;

    // The room's stored time; 0 when it has no row or an empty time. With
    // several rows, the first that the database delivers.
    virtual TDateTime GetLastCheckInTime(const std::string& RoomNo) = 0;
    // Sets the time of every row of the room; the number of rows changed.
    virtual int UpdateLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    virtual void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) = 0;
    // Adds the record; the key of its row, for SetIssueCardNo.
    virtual std::int64_t AddIssueCardRecord(const std::string& RegisterId,
                                            const std::string& CardNo, const std::string& RoomNo,
                                            std::int32_t CardType, TDateTime LastCheckInTime,
                                            TDateTime CheckInTime, TDateTime CheckOutTime,
                                            bool IsCopy, const std::string& GuestName,
                                            TDateTime OpratingTime) = 0;
    // Sets the card number and the operating time of a record this card's
    // transaction added: its own row, so nothing is waited for.
    virtual void SetIssueCardNo(std::int64_t record, const std::string& CardNo,
                                TDateTime OpratingTime) = 0;
};
