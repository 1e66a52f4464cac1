#pragma once
// A lock driver for tests: records every call with its arguments and answers
// as scripted. Thread-safe.

#include "doorlock/DoorlockConnection.h"
#include "driver/BaseDoorlockUnit.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct RecordedWrite {
    std::string RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName;
    TDateTime CheckInDate = 0, CheckInTime = 0, CheckOutDate = 0, CheckOutTime = 0;
    bool IsCopy = false;
};

class RecordingDoorlock : public TBaseDoorlock {
public:
    // Scripted answers.
    bool writeResult = true;
    bool readResult = true;
    bool eraseResult = true;
    std::int64_t nextCardNo = 1000; // handed out by WriteCard, then counted up
    std::int64_t readCardNo = 517;  // what ReadCard gives (also left behind on failure)

    bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                   const std::string& RoomFloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime CheckInDate, TDateTime CheckInTime,
                   TDateTime CheckOutDate, TDateTime CheckOutTime, bool IsCopy,
                   std::int64_t& CardNo) override;
    bool ReadCard(std::int64_t& CardNo) override;
    bool EraseCard() override;

    std::vector<RecordedWrite> Writes() const;
    int Reads() const;
    int Erases() const;
    // How many card operations ran at the same time at the most.
    int MaxConcurrent() const;

private:
    mutable std::mutex mutex_;
    std::vector<RecordedWrite> writes_;
    int reads_ = 0;
    int erases_ = 0;
    int inside_ = 0;
    int maxInside_ = 0;
    void Enter();
    void Leave();
};

// Makes `driver` gDoorlock while it lives.
class ScopedDoorlock {
public:
    explicit ScopedDoorlock(TBaseDoorlock* driver) : saved_(gDoorlock) { gDoorlock = driver; }
    ~ScopedDoorlock() { gDoorlock = saved_; }
    ScopedDoorlock(const ScopedDoorlock&) = delete;
    ScopedDoorlock& operator=(const ScopedDoorlock&) = delete;

private:
    TBaseDoorlock* saved_;
};

// A connection that keeps what is written to it, or fails every write.
class BufferConnection : public TDoorlockConnection {
public:
    bool failWrites = false;
    std::string written;
    int writes = 0;
    void Write(std::string_view bytes) override;
};
