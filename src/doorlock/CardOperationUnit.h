#pragma once
// Writing a guest card with its bookkeeping, shared by the request handler
// and the test dialog: the check-in time rule, the card write, the room's
// stored time and the issue record.
//
// Threads: card operations of concurrent callers are kept apart by one
// process-wide lock, held from choosing the check-in time to adding the
// record, and around every other driver call of a card operation. So two
// requests never overlap at the encoder, and a copy card never reads a
// room's time while a new card for the same room is being written. Across
// processes (several desks on one database) the card's store transaction
// holds the room's lock in the database for the same stretch.

#include "platform/DateTime.h"

#include <cstdint>
#include <mutex>
#include <string>

// The process-wide card-operation lock.
std::mutex& CardOperationLock();

// The moments a card can carry: its dates have two-digit years, so only
// 2000-01-01 00:00 up to the last minute of 2099-12-31 are written as they
// are meant.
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

// First, both moments must be card moments (CheckCardMoment raises before
// anything is touched). Then, when UseNativeDoorlockDb or SaveDoorlockRecord
// is on, the store work below runs as one transaction of the record store,
// opened before the card is written and committed before this returns.
//
// The check-in time written to the card:
//  - UseNativeDoorlockDb off: the caller's check-in moment;
//  - on, new card: the current time less DelayMinutes;
//  - on, copy card: the room's stored time; a room without one gets the
//    current time less DelayMinutes, stored at once with AddRoom.
// Then gDoorlock->WriteCard (false when there is no driver; CardNo then
// stays as it was); after a successful new card with UseNativeDoorlockDb on,
// the room's stored time becomes the card's check-in time; with
// SaveDoorlockRecord on, an issue record is added whatever the outcome.
//
// Store failures (each logged with the store's message):
//  - the transaction cannot be opened, or a copy card's room time cannot be
//    read or stored: no card is written; false;
//  - the card was written but its bookkeeping or the commit failed: false,
//    and the log says that the card was written but not recorded, with its
//    number and room.
// An error raised by the driver leaves at once; the store work is undone.
bool WriteGuestCard(const TGuestCard& card, std::int64_t& CardNo);
