#pragma once
// Start-up warnings: settings the program will use although they look wrong,
// and a program folder it cannot fully use. The program goes on exactly as
// it would without them; the warnings only tell an administrator, on
// standard error, one line each, before anything goes wrong quietly:
//
//   - a DoorlockPortNo outside 1-65535 (the listener keeps its low 16 bits);
//   - a CardWaitTimeout outside 1-600 (the nearer end is used), and a
//     MaxConnections below 1 or above what the open-files limit the listener
//     will run under allows (its default, or the most it allows, is used);
//     a MaxClientConnections below 1 (the default is used); an [Encoder]
//     CallTimeout or a [RecordStore] RoomLockTimeout outside 1-600 (the
//     nearer end is used);
//   - a key read as a number or a switch whose value is no whole number
//     (the key's default is used; LogMinFreeMB is named by the log's own
//     setting, ReadLogSpaceSetting);
//   - a PortName or LockTypeName that gives the encoder library no number
//     (the lock type matters only to a real encoder: a fresh installation's
//     default, IC, is none, and the simulator takes it);
//   - a SectorNo outside 0-255 (the library gets its low 8 bits);
//   - any other value of an option the dialog or the console edits that
//     breaks the option's rule (OptionRulesUnit: a PubDoor longer than 8
//     bytes, a lock-system password of other characters, a DelayMinutes
//     beyond a year); a password's value is not shown;
//   - a section that stands twice in Option.ini (the second is never read);
//   - Defaults.ini missing, unreadable or without a key the settings need;
//   - a program folder or Client.mdb this account cannot write;
//   - a data folder, Option.ini or program folder that any account may write
//     ([Encoder] Wine names a command the server runs);
//   - data files in the folder that belong to another account (a trial run
//     as root leaves the log and the simulator's files to root);
//   - the database password in [RecordStore] Connection of an Option.ini
//     other accounts can read, and a password file ([RecordStore]
//     PasswordFile, or pgpass in the folder) that is missing, unreadable or
//     open to other accounts (libpq ignores such a file).

#include "driver/OptionUnit.h"

#include <cstdint>
#include <string>
#include <vector>

// One warning: a UTF-8 line without "warning: " and without a line break.
// ForRealEncoder: it matters only to a real encoder (the vendor's DLL through
// the bridge); the simulator takes any lock type. --check counts such a
// warning as a problem only with [Encoder] Library=bridge.
struct TStartupWarning {
    std::string Text;
    bool ForRealEncoder = false;
};

// The warnings for the data folder `dir` (ending in "/") with the settings
// as loaded, and the program folder `programDir` (ending in "/"; empty or
// `dir`: the same folder), in the order they are written.
std::vector<TStartupWarning> StartupWarningList(const std::string& dir, const TOptionValues& lock,
                                                std::int32_t doorlockPortNo,
                                                const std::string& programDir = "");
// Their texts alone.
std::vector<std::string> StartupWarnings(const std::string& dir, const TOptionValues& lock,
                                         std::int32_t doorlockPortNo,
                                         const std::string& programDir = "");

// Writes each warning for the loaded gOption and gSysOption to standard
// error as "warning: " + text + LF, control characters escaped
// (EscapeControls).
void WriteStartupWarnings(const std::string& dir, const std::string& programDir);
