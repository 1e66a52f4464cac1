#pragma once
// Writing a guest card with its bookkeeping, shared by the request handler
// and the test dialog: the check-in time rule, the card write, the room's
// stored time and the issue record.
//
// Threads: card operations of concurrent callers are kept apart by one
// process-wide lock, held from choosing the check-in time to the commit of
// the card's records, and around every other driver call of a card
// operation (WaitForCardRoom takes it not: it runs beside them). So two
// requests never overlap at the encoder, and a copy card never reads a
// room's time while a new card for the same room is being written. Across
// processes (several desks on one database) the card's store transaction
// holds the room's lock in the database for the same stretch.

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/DateTime.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// The process-wide card-operation lock.
std::mutex& CardOperationLock();

// The moments a card can carry: its dates have two-digit years, so only
// 2000-01-01 00:00 up to the last minute of 2099-12-31 are written as they
// are meant. Every moment written to a card is one, whatever its source.
bool IsCardMoment(TDateTime value);
// Raises EConvertError naming the moment when it is not a card moment.
void CheckCardMoment(TDateTime value);

struct TGuestCard {
    std::string RegisterId;
    std::string RoomBuildingCode;
    std::string RoomFloorCode;
    std::string RoomNo;
    std::string GuestName;
    TDateTime CheckIn = 0;  // the check-in moment as the caller worked it out
    TDateTime CheckOut = 0; // the check-out moment as the caller worked it out
    bool IsCopy = false;

    std::string RoomKey() const { return RoomBuildingCode + RoomFloorCode + RoomNo; }
};

// Before a card that uses the record store (UseNativeDoorlockDb or
// SaveDoorlockRecord on) takes its turn at the encoder: says that a wait
// follows (NoticeWait) and waits until no other program or desk holds the
// card's room, up to [RecordStore] RoomLockTimeout
// (TDoorlockRecordManager::WaitForRoom). False, with the store's message
// logged, when the room did not come free in time: the card is then not to
// be written. True at once for a card that needs no store. Takes no lock of
// this unit: cards in their turns go on meanwhile.
bool WaitForCardRoom(const TGuestCard& card);

// WaitForCardRoom without the wait, for a caller that waits elsewhere
// holding no thread: one look (TDoorlockRecordManager::LookAtRoom), without
// NoticeWait. `waitingSince`: when the card began to wait for its room; once
// RoomLockTimeout has passed since, a room still held is NotFree (its
// message logged). The first look (`firstLook`) and the last wait up to
// kRoomLookPatienceMs for a lock held only for a moment (another
// connection's short write), so that a card is not sent to wait, or given
// up, for that; the looks between wait for nothing. Free at once for a card
// that needs no store.
inline constexpr int kRoomLookPatienceMs = 50;
TRoomLook LookAtCardRoom(const TGuestCard& card, std::chrono::steady_clock::time_point waitingSince,
                         bool firstLook = false);

// When UseNativeDoorlockDb or SaveDoorlockRecord is on, the store work
// below runs as one transaction of the record store, opened before the card
// is written and committed before this returns.
//
// The check-in time written to the card:
//  - UseNativeDoorlockDb off: the caller's check-in moment;
//  - on, new card: the current time less DelayMinutes;
//  - on, copy card: the room's stored time; a room without one gets the
//    current time less DelayMinutes, stored at once with AddRoom.
// The check-out time is the caller's. Each moment written is checked
// (IsCardMoment) as soon as it is known: one outside the card's dates
// writes no card and no record; the failure is logged naming the moment and
// where it came from; false.
//
// Everything the store can refuse is asked before the card is written: the
// room's time read or added (copy card), the issue record added with the
// card number the caller passed in (SaveDoorlockRecord), and, for a new card
// with UseNativeDoorlockDb on, the room's time set (or the room added) after
// a savepoint. Then gDoorlock->WriteCard (false when there is no driver;
// CardNo then stays as it was). A failed write goes back to the savepoint,
// so the room keeps its time; the record keeps the card number the driver
// gave back, whatever the outcome, set by an update of its own row; then
// the commit.
//
// Store failures (each logged with the store's message):
//  - before the write (the transaction, the room's lock, any statement,
//    within RoomLockTimeout): no card is written; false;
//  - after the write (the card number's update, the commit): false, and the
//    log says that the card was written but not recorded, with its number
//    and room.
// An error raised by the driver leaves at once; the store work is undone.
bool WriteGuestCard(const TGuestCard& card, std::int64_t& CardNo);
