#pragma once
// Writing a guest card with its bookkeeping, shared by the request handler
// and the test dialog: the check-in time rule, the card write, the room's
// stored time and the issue record.
//
// Threads: card operations of concurrent callers are kept apart by one
// process-wide lock, held from choosing the check-in time to adding the
// record, and around every other driver call of a card operation. So two
// requests never overlap at the encoder, and a copy card never reads a
// room's time while a new card for the same room is being written.

#include "platform/DateTime.h"

#include <cstdint>
#include <mutex>
#include <string>

// The process-wide card-operation lock.
std::mutex& CardOperationLock();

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

// The check-in time written to the card:
//  - UseNativeDoorlockDb off: the caller's check-in moment;
//  - on, new card: the current time less DelayMinutes;
//  - on, copy card: the room's stored time; a room without one gets the
//    current time less DelayMinutes, stored at once with AddRoom.
// Then gDoorlock->WriteCard (false when there is no driver; CardNo then
// stays as it was); after a successful new card with UseNativeDoorlockDb on,
// the room's stored time becomes the card's check-in time; with
// SaveDoorlockRecord on, an issue record is added whatever the outcome.
// An error raised by the driver leaves at once (nothing after the call runs).
bool WriteGuestCard(const TGuestCard& card, std::int64_t& CardNo);
