/*
 * Plays a lock driver: each card operation counts itself in, yields, records the call and takes
 * its scripted answer under the mutex, then counts itself out. The mutex is not held for the whole
 * operation, so overlapping callers can be inside together and show up in the maximum.
 * BufferConnection is independent of this and takes no lock.
 */
#include "support/RecordingDoorlock.h"

#include <stdexcept>
#include <thread>

void RecordingDoorlock::Enter() {
    std::lock_guard lock(mutex_);
    ++inside_;
    // Two overlapping calls raise inside_ to 2, and maxInside_ keeps the 2 after both have left.
    if (inside_ > maxInside_) {
        maxInside_ = inside_;
    }
}

void RecordingDoorlock::Leave() {
    std::lock_guard lock(mutex_);
    --inside_;
}

bool RecordingDoorlock::WriteCard(const std::string& RegisterId,
                                  const std::string& RoomBuildingCode,
                                  const std::string& RoomFloorCode, const std::string& RoomNo,
                                  const std::string& GuestName, TDateTime CheckInDate,
                                  TDateTime CheckInTime, TDateTime CheckOutDate,
                                  TDateTime CheckOutTime, bool IsCopy, std::int64_t& CardNo) {
    Enter();
    std::this_thread::yield(); // give an overlapping caller its chance to show
    bool result;
    {
        std::lock_guard lock(mutex_);
        writes_.push_back({RegisterId, RoomBuildingCode, RoomFloorCode, RoomNo, GuestName,
                           CheckInDate, CheckInTime, CheckOutDate, CheckOutTime, IsCopy});
        // A number is used up even when the scripted answer is false.
        CardNo = nextCardNo++;
        result = writeResult;
    }
    Leave();
    return result;
}

bool RecordingDoorlock::ReadCard(std::int64_t& CardNo) {
    Enter();
    std::this_thread::yield();
    bool result;
    {
        std::lock_guard lock(mutex_);
        ++reads_;
        CardNo = readCardNo;
        result = readResult;
    }
    Leave();
    return result;
}

bool RecordingDoorlock::EraseCard() {
    Enter();
    std::this_thread::yield();
    bool result;
    {
        std::lock_guard lock(mutex_);
        ++erases_;
        result = eraseResult;
    }
    Leave();
    return result;
}

std::vector<RecordedWrite> RecordingDoorlock::Writes() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so later writes do not change the caller's list.
    return writes_;
}

int RecordingDoorlock::Reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

int RecordingDoorlock::Erases() const {
    std::lock_guard lock(mutex_);
    return erases_;
}

int RecordingDoorlock::MaxConcurrent() const {
    std::lock_guard lock(mutex_);
    return maxInside_;
}

void BufferConnection::Write(std::string_view bytes) {
    // Counted before the failure check, so failed writes count too.
    ++writes;
    if (failWrites) {
        throw std::runtime_error("connection reset by peer");
    }
    written.append(bytes);
}
