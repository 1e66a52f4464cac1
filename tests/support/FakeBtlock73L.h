#pragma once
// A recording stand-in for the encoder library's four functions
// (driver/Btlock73L.h), linked into the core tests in place of
// libbtlock73L.so. Every call is recorded with copies of all its arguments;
// the results are scripted. Safe to call from any thread.
//
// A test that drives the lock driver calls fake_btlock73l::Reset() in its
// set-up; besides clearing the script, that reference is what links this
// fake into the test.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_btlock73l {

enum class Function { WriteGuestCard, ReadGuestCard, ReaderAlarm, SerialNoFromNow };

struct Call {
    Function function = Function::SerialNoFromNow;
    // The block of Write_Guest_Card and Read_Guest_Card; port and locktype
    // also of Reader_Alarm.
    std::int32_t port = 0;
    std::int32_t locktype = 0;
    std::uint32_t sector = 0;
    std::string password;
    std::uint32_t clientid = 0;
    // Write_Guest_Card: what it received. Read_Guest_Card: cardno is what it
    // handed back (0 on failure).
    std::int32_t cardno = 0;
    std::uint32_t arg7 = 0;
    std::int32_t arg8 = 0;
    std::string room, arg10, pubdoor, start, end;
    // Reader_Alarm
    std::int32_t mode = 0;
    // The function's result (for Read_Guest_Card the 16-bit value widened).
    std::int32_t result = 0;
};

// What the next calls answer.
struct Script {
    std::int32_t writeResult = 0;
    std::int16_t readResult = 0;
    // The card a successful Read_Guest_Card hands back; the texts are
    // written to the caller's buffers cut to their widths (6, 4, 8, 10, 10)
    // and NUL-terminated.
    std::int32_t readCardNo = 0;
    std::uint32_t readArg7 = 0;
    std::int32_t readArg8 = 0;
    std::string readRoom = "000000", readArg10 = "0000", readPubDoor = "00000000";
    std::string readStart = "1301011200", readEnd = "1301011200";
    // SerialNo_FromNow answers this number and counts it up by one.
    std::int32_t nextSerialNo = 1000;
};

// Clears the record, the script and the hook.
void Reset();
void SetScript(const Script& script);
Script GetScript();

// Called inside every library call, after its arguments are recorded and
// before it returns, on the caller's thread, with no lock of the fake held.
void SetCallHook(std::function<void(const Call&)> hook);

std::vector<Call> Calls();
std::vector<Call> CallsOf(Function function);
// The largest number of library calls that were running at one moment.
int MaxCallsAtOnce();

} // namespace fake_btlock73l
