#pragma once
// The administrator's commands without a window: what the password prompt,
// the password change, the lock option dialog and the test dialog do, for
// the dialogs and for the console alike. Each works on the process-wide
// objects (gSysOption, gOption, gDoorlock, the record store) exactly as the
// dialog does; the dialogs only show the outcome.
//
// Threads: password and option changes are made one at a time (a lock of
// this unit); card commands take the card-operation lock like any request.

#include "admin/OptionRulesUnit.h"
#include "driver/OptionUnit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace profile {
class Profile;
}

// An entry as the password dialogs compare it: every leading and trailing
// character of code 32 or less (blanks, control characters) removed.
std::string TrimPasswordEntry(const std::string& entry);

// A password entry as a front end received it (the window's edits, the
// console's JSON, the terminal), in UTF-8, made program text here: the
// characters GBK cannot hold are set apart, since in program text each
// would be a "?" like any other.
struct TPasswordEntry {
    std::string Text;                 // program text (GBK), untrimmed
    std::vector<std::string> Lacking; // CharactersGbkLacks: "U+1F600", …
};
TPasswordEntry PasswordEntryFromUtf8(std::string_view utf8);

// The prompt's check: the entry, trimmed, against the administrator
// password. An entry with characters GBK cannot hold matches nothing.
// `generation`, when given, gets the generation of the password the entry
// was checked against (AdminPasswordGeneration).
bool CheckAdminPassword(const TPasswordEntry& entry, std::uint64_t* generation = nullptr);

// True while the administrator password is still the installation's
// default (Defaults.ini's AdminPassword, hash or plain).
bool AdminPasswordIsDefault();

// Counts the administrator password's changes in this process: whatever
// was opened with a password checked at an earlier generation (a console
// session) was opened with a password no longer in force.
std::uint64_t AdminPasswordGeneration();

enum class TPasswordChange { Changed, Mismatch, Empty, Unconvertible, Default };

// The change dialog's rule: both entries trimmed; different ones change
// nothing (Mismatch). Equal ones are refused when empty, when they hold a
// character GBK cannot hold, or when they are the installation's default
// password (anybody can read it); otherwise they become the administrator
// password, saved with every system option (as loaded, or as SaveOptionKeys
// saved it since), and the password's generation goes up (given in
// `generation`). A failed save raises (the old password stays in force, in
// memory and in the file). Every front end that sets the password comes
// here: the window's dialog, the console, doorlockd --set-password.
TPasswordChange ChangeAdminPassword(const TPasswordEntry& entry, const TPasswordEntry& confirmation,
                                    std::uint64_t* generation = nullptr);

// What the front ends say of a change's outcome (program text): the
// dialog's words for Changed and Mismatch, and one message for each
// refusal (Unconvertible names the characters of `entry`).
std::string PasswordChangeMessage(TPasswordChange outcome, const TPasswordEntry& entry);

// Keys of Option.ini saved as they are (the console's system options, each
// checked by its caller), one after the other; the first that cannot be
// written raises. The system options among them are kept for the password
// change, which writes every system option.
struct TOptionKey {
    std::string FileName; // used when no system options are loaded
    std::string Section;
    std::string Key;
    std::string Value;
};
void SaveOptionKeys(const std::vector<TOptionKey>& keys);

// The lock option dialog's six fields as typed.
struct TLockOptionEntries {
    std::string PortName;
    std::string LockTypeName;
    std::string Password;
    std::string ClientID;
    std::string SectorNo;
    std::string PubDoor;
};

// The lists of the dialog's two drop-down fields.
extern const char* const kPortNames[6];
extern const char* const kLockTypeNames[5];

// The entries a dialog shows for `values`: the list item equal to the name
// with letter case ignored ("" when none), the numbers in decimal.
TLockOptionEntries LockOptionEntriesOf(const TOptionValues& values);

// A change of some of the six fields (the console's form may give any of
// them); a field not given keeps the value in force.
struct TLockOptionChanges {
    std::optional<std::string> PortName;
    std::optional<std::string> LockTypeName;
    std::optional<std::string> Password;
    std::optional<std::string> ClientID;
    std::optional<std::string> SectorNo;
    std::optional<std::string> PubDoor;
};

// The dialog's OK and the console's save: each field given is checked by its
// rule (OptionRulesUnit), in the order Password, PortName, LockTypeName,
// SectorNo, ClientID, PubDoor, and the first that breaks it raises
// EOptionRefused with nothing changed. An entry equal to what the dialog
// shows for the value in force (LockOptionEntriesOf) is taken without its
// rule, so that a value the file held before the rule is kept until it is
// edited. Then the new values replace gOption's at once and are saved to
// Option.ini. The values in force are read and replaced under the
// administrator lock, so two saves of different fields keep both. A failed
// save raises and gOption gets its previous values back. The caller then
// tells LockOptionsSavedMessage().
void SaveLockOptionChanges(const TLockOptionChanges& changes);
// The same with all six fields.
void SaveLockOptions(const TLockOptionEntries& entries);

// What a saved lock option change does, for the operator (program text).
const std::string& LockOptionsSavedMessage();
// The same for the system options.
const std::string& SystemOptionsSavedMessage();

// A system option the console shows: its rule (label, help) and its value
// as Option.ini (`file`) gives it: a number or a switch as read (the key's
// default when it is missing or no number), a text as it stands, the
// connection text with its passwords hidden (HideConnectionPasswords).
// `Stored`: the key is in the file.
struct TShownSystemOption {
    const TOptionRule* Rule = nullptr;
    std::string Text;
    bool Stored = false;
    bool Hidden = false; // a password of the text is hidden
};
std::vector<TShownSystemOption> ShownSystemOptions(const profile::Profile& file);

// A system option's entry as the console gives it (a switch as "1"/"0").
struct TSystemOptionEntry {
    std::string Key;
    std::string Text;
};

// The keys a save of system options writes into `fileName`, for Option.ini
// as `file` holds it: every entry is checked by its rule first, and the
// first that breaks one raises EOptionRefused (an entry equal to what
// ShownSystemOptions shows for a key in the file is taken without its rule);
// the connection text gets the stored passwords back where it shows "***"
// (RestoreConnectionPasswords; none there to put back is refused), and is
// left out when that gives the stored text. In the order of
// SystemOptionRules.
std::vector<TOptionKey> CheckedSystemOptionKeys(const std::vector<TSystemOptionEntry>& entries,
                                                const profile::Profile& file,
                                                const std::string& fileName);

// The console's save of system options: CheckedSystemOptionKeys for the
// file as it is under the administrator lock, then saved as SaveOptionKeys
// saves them (into `fileName` when no system options are loaded).
void SaveSystemOptions(const std::vector<TSystemOptionEntry>& entries, const std::string& fileName);

// Decimal integers as the dialogs read them: blanks before an optional sign,
// then digits, nothing after; out of range or anything else raises
// EConvertError "'text' is not a valid integer value".
std::int32_t StrToInt(const std::string& text);
std::int64_t StrToInt64(const std::string& text);

// The test dialog's commands, each under the card-operation lock, through
// gDoorlock (nothing happens without a driver; false then).
bool TestOpenPort();
bool TestClosePort();
void TestBeep();
bool TestEraseCard();
// The number read, or 0 after a failed read.
std::int64_t TestReadCard();

// The test dialog's "写卡" with its fields as typed.
struct TTestCardEntries {
    std::string RoomBuildingCode = "00";
    std::string RoomFloorCode = "01";
    std::string RoomNo = "01";
    std::string CheckIn;  // "YYYY-MM-DD HH:NN:SS"
    std::string CheckOut; // the same
    bool IsCopy = false;
};

// The check-in text one hour before `now`, the check-out text two days after.
TTestCardEntries InitialTestCardEntries();

struct TTestCardResult {
    bool Written = false;
    std::int64_t CardNo = 0;
};

// Parses both times (the check-in first; a bad one raises EConvertError
// before anything is called or stored), checks each as a card moment, and
// writes the card with guest name "Test" and its bookkeeping
// (WriteGuestCard). The typed times are used as they stand.
TTestCardResult TestWriteCard(const TTestCardEntries& entries);
