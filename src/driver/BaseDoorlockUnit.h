#pragma once
// The lock driver seam: every card operation goes through one of these seven
// virtual operations. The base class answers every operation with failure.
//
// Threads: card operations are called from request workers and from the GUI
// thread at once; a concrete driver keeps its library calls apart itself.

#include "platform/DateTime.h"

#include <cstdint>
#include <string>

class TBaseDoorlock {
public:
    TBaseDoorlock() = default;
    virtual ~TBaseDoorlock() = default;
    TBaseDoorlock(const TBaseDoorlock&) = delete;
    TBaseDoorlock& operator=(const TBaseDoorlock&) = delete;

    virtual void ShowOptionDialog() {}
    virtual bool OpenPort() { return false; }
    virtual void Beep() {}
    virtual bool ClosePort() { return false; }
    // Sets CardNo to the number of the card it is writing, also when the
    // write then fails.
    virtual bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                           const std::string& RoomFloorCode, const std::string& RoomNo,
                           const std::string& GuestName, TDateTime CheckInDate,
                           TDateTime CheckInTime, TDateTime CheckOutDate, TDateTime CheckOutTime,
                           bool IsCopy, std::int64_t& CardNo) {
        (void)RegisterId, (void)RoomBuildingCode, (void)RoomFloorCode, (void)RoomNo;
        (void)GuestName, (void)CheckInDate, (void)CheckInTime, (void)CheckOutDate;
        (void)CheckOutTime, (void)IsCopy, (void)CardNo;
        return false;
    }
    // Sets CardNo only when it returns true.
    virtual bool ReadCard(std::int64_t& CardNo) {
        (void)CardNo;
        return false;
    }
    virtual bool EraseCard() { return false; }
};

// The program's driver, not owned; set once by RunShell, never cleared.
// Every user tests it for null first.
extern TBaseDoorlock* gDoorlock;
