#pragma once
// The driver for the Bt73 lock system: turns each card operation into calls
// of the encoder library btlock73L (driver/Btlock73L.h) and writes each
// outcome to the operation log.
//
// Every operation takes one snapshot of gOption when it starts, so an option
// changed in the option dialog counts from the next operation on.
//
// Threads: card operations come from request workers and from the GUI thread
// at once. The driver runs one operation at a time: a card operation holds
// the driver's lock from its first library call to its log line, so no two
// library calls ever overlap and an operation's beep follows its own write.
// The lock is recursive, so the virtual Beep, which a card operation calls
// while it holds the lock, takes it again without waiting; a derived
// driver's Beep runs under the lock too.

#include "driver/BaseDoorlockUnit.h"
#include "driver/OptionUnit.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TDediru73DArudiver : public TBaseDoorlock {
public:
    TDediru73DArudiver() = default;

    // Shows the lock options dialog modally through the handler the GUI has
    // registered; does nothing when there is none.
    void ShowOptionDialog() override;
    // Return true; the port number goes with every library call.
    bool OpenPort() override;
    bool ClosePort() override;
    // Reader_Alarm with the port number, the lock type code and 1.
    void Beep() override;
    // Uses RoomNo, the check-in and check-out dates and times, and CardNo;
    // ignores the rest. CardNo is the new card's number, also when the write
    // fails.
    bool WriteCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                   const std::string& RoomFloorCode, const std::string& RoomNo,
                   const std::string& GuestName, TDateTime CheckInDate, TDateTime CheckInTime,
                   TDateTime CheckOutDate, TDateTime CheckOutTime, bool IsCopy,
                   std::int64_t& CardNo) override;
    bool ReadCard(std::int64_t& CardNo) override;
    // Overwrites the card with an expired card for room "000000".
    bool EraseCard() override;

    // The GUI registers the code that creates, shows and frees TOptionForm;
    // an empty function removes it.
    static void SetOptionDialogHandler(std::function<void()> handler);

    // Argument 7 of Write_Guest_Card: the moment formatted "yymmddhhnn" read
    // as a decimal number and passed as the unsigned value of the 32-bit
    // slot. Exact for every year whose last two digits are 00 to 42; for the
    // years ending in 43 to 99 the ten-digit number exceeds 32 bits and the
    // slot carries it modulo 2^32.
    static std::uint32_t DateTimeArgument(TDateTime moment);

private:
    // The options of the running operation, or a fresh snapshot when Beep is
    // called on its own. Called with lock_ held.
    TOptionValues CurrentOptions() const;

    std::recursive_mutex lock_;
    // Set while a card operation holds lock_, so its Beep uses the same
    // snapshot as its write or read.
    const TOptionValues* operationOptions_ = nullptr;
};
