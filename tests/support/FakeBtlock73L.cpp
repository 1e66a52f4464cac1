/*
 * Stands in for the encoder library with one process-wide, mutex-guarded state that the control
 * functions and the library calls share. Each library call counts itself as running, takes its
 * answer from the script, then records itself and runs the hook before it returns. Tests set the
 * script and hook first, make their calls, and read copies of the record afterwards.
 */
#include "support/FakeBtlock73L.h"

#include "driver/Btlock73L.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace fake_btlock73l {
namespace {

// The mutex guards every other member and is not recursive, so no function may call another that
// locks it while holding it.
struct State {
    std::mutex mutex;
    Script script;
    std::vector<Call> calls;
    std::function<void(const Call&)> hook;
    int running = 0;
    int maxRunning = 0;
};

// Built on first use, which the language makes thread-safe, so it is ready even for a call made
// during static initialization.
State& TheState() {
    static State state;
    return state;
}

// Counts the call as running while it lives; records it and runs the hook.
class Running {
public:
    Running() {
        State& s = TheState();
        const std::lock_guard guard(s.mutex);
        ++s.running;
        // Keeps the peak: two overlapping calls leave 2 here, even after both have returned.
        s.maxRunning = std::max(s.maxRunning, s.running);
    }
    ~Running() {
        State& s = TheState();
        const std::lock_guard guard(s.mutex);
        --s.running;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

void Record(const Call& call) {
    State& s = TheState();
    std::function<void(const Call&)> hook;
    {
        const std::lock_guard guard(s.mutex);
        s.calls.push_back(call);
        // Copied under the lock but called after it is released, so a hook may itself use Calls or
        // SetScript without deadlock.
        hook = s.hook;
    }
    if (hook) {
        hook(call);
    }
}

Script CurrentScript() {
    State& s = TheState();
    const std::lock_guard guard(s.mutex);
    return s.script;
}

// The buffer needs width + 1 bytes, as the NUL comes after the text: "1234567" with width 6
// becomes "123456" and fills 7 bytes.
void CopyCut(char* buffer, const std::string& text, std::size_t width) {
    const std::size_t n = std::min(text.size(), width);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

} // namespace

void Reset() {
    State& s = TheState();
    const std::lock_guard guard(s.mutex);
    s.script = Script{};
    s.calls.clear();
    s.hook = nullptr;
    // Calls still in flight keep their count, as their destructors will lower it later; the new
    // peak therefore starts from them and not from 0.
    s.maxRunning = s.running;
}

void SetScript(const Script& script) {
    State& s = TheState();
    const std::lock_guard guard(s.mutex);
    s.script = script;
}

Script GetScript() {
    return CurrentScript();
}

void SetCallHook(std::function<void(const Call&)> hook) {
    State& s = TheState();
    const std::lock_guard guard(s.mutex);
    s.hook = std::move(hook);
}

std::vector<Call> Calls() {
    State& s = TheState();
    const std::lock_guard guard(s.mutex);
    return s.calls;
}

std::vector<Call> CallsOf(Function function) {
    std::vector<Call> all = Calls();
    std::erase_if(all, [function](const Call& c) { return c.function != function; });
    return all;
}

int MaxCallsAtOnce() {
    State& s = TheState();
    const std::lock_guard guard(s.mutex);
    return s.maxRunning;
}

} // namespace fake_btlock73l

using namespace fake_btlock73l;

extern "C" {

int32_t BTLOCK73L_CALL Write_Guest_Card(int32_t port, int32_t locktype, uint32_t sector,
                                        const char* password, uint32_t clientid, int32_t cardno,
                                        uint32_t arg7, int32_t arg8, const char* room,
                                        const char* arg10, const char* pubdoor, const char* start,
                                        const char* end) {
    // Declared first and so destroyed last: a call whose hook blocks still counts as running,
    // which lets a test provoke or rule out overlap.
    const Running running;
    Call call;
    call.function = Function::WriteGuestCard;
    call.port = port;
    call.locktype = locktype;
    call.sector = sector;
    call.password = password;
    call.clientid = clientid;
    call.cardno = cardno;
    call.arg7 = arg7;
    call.arg8 = arg8;
    call.room = room;
    call.arg10 = arg10;
    call.pubdoor = pubdoor;
    call.start = start;
    call.end = end;
    // Read before the hook runs, so a hook that changes the script affects later calls and not
    // this one.
    call.result = CurrentScript().writeResult;
    Record(call);
    return call.result;
}

int16_t BTLOCK73L_CALL Read_Guest_Card(int32_t port, int32_t locktype, uint32_t sector,
                                       const char* password, uint32_t clientid, int32_t* cardno,
                                       uint32_t* arg7, int32_t* arg8, char* room, char* arg10,
                                       char* pubdoor, char* start, char* end) {
    const Running running;
    // One snapshot serves the whole call, so the result and the card data come from the same
    // script even if another thread replaces it meanwhile.
    const Script script = CurrentScript();
    Call call;
    call.function = Function::ReadGuestCard;
    call.port = port;
    call.locktype = locktype;
    call.sector = sector;
    call.password = password;
    call.clientid = clientid;
    call.result = script.readResult;
    // On any other result the caller's outputs stay untouched and the recorded cardno stays 0.
    if (script.readResult == 0) {
        // Full widths, so a buffer that is too small shows under the
        // address sanitizer.
        *cardno = script.readCardNo;
        *arg7 = script.readArg7;
        *arg8 = script.readArg8;
        CopyCut(room, script.readRoom, BTLOCK73L_ROOM_CHARS);
        CopyCut(arg10, script.readArg10, BTLOCK73L_ARG10_CHARS);
        CopyCut(pubdoor, script.readPubDoor, BTLOCK73L_PUBDOOR_CHARS);
        CopyCut(start, script.readStart, BTLOCK73L_VALIDITY_CHARS);
        CopyCut(end, script.readEnd, BTLOCK73L_VALIDITY_CHARS);
        call.cardno = script.readCardNo;
    }
    Record(call);
    return script.readResult;
}

int32_t BTLOCK73L_CALL Reader_Alarm(int32_t port, int32_t locktype, int32_t mode) {
    const Running running;
    Call call;
    call.function = Function::ReaderAlarm;
    call.port = port;
    call.locktype = locktype;
    call.mode = mode;
    Record(call);
    return 0;
}

int32_t BTLOCK73L_CALL SerialNo_FromNow(void) {
    const Running running;
    Call call;
    call.function = Function::SerialNoFromNow;
    {
        // Taking the number and counting it up happen under one lock, so concurrent calls get
        // different numbers. CurrentScript would not do here, since it returns a copy.
        State& s = TheState();
        const std::lock_guard guard(s.mutex);
        call.result = s.script.nextSerialNo;
        // Adding as unsigned avoids signed overflow: 2147483647 is followed by -2147483648.
        s.script.nextSerialNo =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(call.result) + 1u);
    }
    Record(call);
    return call.result;
}

} // extern "C"
