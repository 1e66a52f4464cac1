#pragma once
// The encoder library the driver calls: by default the one the program links
// (libbtlock73L.so beside it, our simulator), or, when Option.ini says
// [Encoder] Library=bridge, libbtlock73L-bridge.so, which carries every call
// to the vendor's Windows DLL through the bridge program under wine.
//
// Threads: StartEncoderLibrary and StopEncoderLibrary run on the main thread,
// before any card operation and after the last; EncoderFunctions() is read
// by card operations on any thread in between.

#include "driver/Btlock73L.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Card operations of a process that could not take the encoder, because
// another process drives it, fail with this code without touching it.
constexpr std::int32_t kEncoderInUse = 9004;

// The [Encoder] section of Option.ini, read once at start-up. Relative paths
// are taken from the program's folder (which may differ from the data folder
// holding Option.ini).
struct TEncoderOption {
    // "simulator" (the default) or "bridge", in any case.
    std::string Library = "simulator";
    // The bridge program; default win32/btlock73-bridge.exe in the program's folder.
    std::string Bridge;
    // The vendor's DLL; default btlock73L.dll beside the bridge.
    std::string Dll;
    // The command that runs the bridge: a path, or a name looked up on PATH.
    std::string Wine = "wine";
    // Seconds a call of the library may take, starting the bridge included;
    // counted from 1 to 600.
    std::int32_t CallTimeout = 20;
    // The serial device the encoder hangs on (e.g. /dev/ttyUSB0): the COM
    // port of [DoorlockOption] PortName is mapped to it in the wine prefix
    // before the bridge starts. Empty: the mapping is left as it is.
    std::string SerialDevice;
    // The wine prefix of the bridge, an absolute path (a relative one is
    // taken from the data folder); default DefaultWinePrefix().
    std::string WinePrefix;
    // The number of [DoorlockOption] PortName (COM1 -> 1 ... COM6 -> 6), 0
    // when it names none of them.
    int Port = 0;

    // Reads dir + "Option.ini" (dir ends in "/").
    void Load(const std::string& dir);
    // Reads dataDir + "Option.ini"; relative paths from programDir.
    void Load(const std::string& dataDir, const std::string& programDir);
    bool UsesBridge() const;
    // Is Library one of the two names?
    bool KnownLibrary() const;
};

// The four functions of the library in use.
struct TEncoderFunctions {
    decltype(&::Write_Guest_Card) Write_Guest_Card;
    decltype(&::Read_Guest_Card) Read_Guest_Card;
    decltype(&::Reader_Alarm) Reader_Alarm;
    decltype(&::SerialNo_FromNow) SerialNo_FromNow;
};

const TEncoderFunctions& EncoderFunctions();

// Start-up: reads [Encoder] of dir + "Option.ini" and makes its library the
// one in use; for the bridge, loads libbtlock73L-bridge.so from dir and
// starts the bridge, waiting until it answers or its time runs out. Returns
// the lines for standard error: which library is in use and, for the bridge,
// the DLL and whether the bridge answered. A failure is also logged. When no
// library can serve (an unknown Library, a bridge library that does not
// load), every card operation fails with BTLOCK73_BRIDGE_NOT_STARTED; a
// bridge that did not answer is tried again at the next call.
//
// Before that it takes the encoder for this process (EncoderLockUnit): the
// simulator's folder (the data folder), or for the bridge the serial device
// COMn is mapped to. When another process holds it, no library is started,
// every card operation fails with kEncoderInUse, and the lines say which
// process holds it. For the bridge it makes the wine prefix when it is
// missing (`progress` gets that line at once: it takes seconds) and maps COMn
// to [Encoder] SerialDevice.
//
// kCheck (--check) only looks: it takes no lock and maps nothing, names the
// mapping in force and a mismatch, makes no prefix that is not this
// account's, and starts the bridge only in a prefix of this account and
// when no other process holds the encoder.
enum class TEncoderStart { kRun, kCheck };
std::vector<std::string> StartEncoderLibrary(const std::string& dir);
// The same with Option.ini read from the data folder `dataDir` and the
// libraries (and relative paths of [Encoder]) from `programDir`.
std::vector<std::string>
StartEncoderLibrary(const std::string& dataDir, const std::string& programDir,
                    TEncoderStart how = TEncoderStart::kRun,
                    const std::function<void(const std::string&)>& progress = {});

// After a kCheck start: the problems it named (a mapping that differs from
// SerialDevice, a prefix that cannot serve), besides a library that did not
// start. A library not started because another process holds the encoder,
// or because the prefix is another account's (a check as root), is no
// problem: the lines say so.
int EncoderCheckProblems();
// After StartEncoderLibrary: does another process hold the encoder? The line
// that said so ("" when none).
bool EncoderInUseElsewhere();
std::string EncoderInUseLine();

// After StartEncoderLibrary: could the library in use be started? False when
// Library names neither library, the bridge library did not load, or the
// bridge did not answer.
bool EncoderLibraryStarted();

// Shutdown: ends the bridge, if one runs, and lets go of the encoder. The
// functions stay in use.
void StopEncoderLibrary();
