/*
 * Looks for settings, files and permissions that would surprise an administrator and words each
 * finding together with its consequence. Option.ini is read once into a profile that the helpers
 * share; each helper checks one subject and appends its sentences to the vector it is given.
 * StartupWarningList runs them in a fixed order and joins the results, StartupWarnings keeps only
 * the texts, and WriteStartupWarnings prints those to standard error. The helpers change no
 * setting or file. The start-up path needs gOption and gSysOption to be loaded before it.
 */
#include "server/StartupWarningUnit.h"

#include "admin/OptionRulesUnit.h"
#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "platform/CodePage.h"
#include "platform/LogFileUnit.h"
#include "platform/ProfileFile.h"
#include "platform/SecretText.h"
#include "server/ListenerUnit.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Takes the error number as an argument, so callers copy errno first, before string building or
// another call can overwrite it.
std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

// The errno of a failed write access for this process's effective account,
// 0 when it may write.
int WriteAccessError(const std::string& path) {
    // AT_EACCESS makes the check use the effective user and group; without it faccessat would
    // judge by the real ones. The result also covers causes other than mode bits, such as EROFS on
    // a read-only mount.
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
}

// Gives an account's name for use in a sentence, or "account 1234" when uid 1234 has no entry or
// the lookup fails, so the caller needs no error path.
std::string AccountName(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r puts the strings of `entry` in this buffer, so it has to outlive the use of
    // pw_name; the return below copies the name before the buffer goes.
    std::string buffer(16384, '\0');
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        return found->pw_name;
    }
    return "account " + std::to_string(uid);
}

// "a, b, c, and 4 more"
std::string NameList(const std::vector<std::string>& names) {
    // Caps the length of a warning line. Six names are listed in full; with nine, the first six
    // are followed by ", and 3 more". An empty list gives an empty text.
    constexpr std::size_t kShown = 6;
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
        list += (i == 0 ? "" : ", ") + names[i];
    }
    if (names.size() > kShown) {
        list += ", and " + std::to_string(names.size() - kShown) + " more";
    }
    return list;
}

// The files the program and the encoder simulator write in their folder.
bool IsDataFile(const std::string& name) {
    // Exact, case-sensitive names. A file that is not matched here or by the log pattern below is
    // left out of the ownership check, so a new data file has to be added.
    static const char* const kNames[] = {"Option.ini",     "Client.mdb",         "Client.mdb-wal",
                                         "Client.mdb-shm", "Client.mdb-journal", "Bt73Card.ini",
                                         "Bt73Sim.log",    "Bt73Serial.ini"};
    // A name outside the table can still pass as a log: 20300131.LOG has twelve characters, eight
    // of them leading digits. The length is tested before the digits, which keeps begin() + 8
    // inside the string.
    if (std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames)) {
        return true;
    }
    // The logs: yyyymmdd.LOG
    return name.size() == 12 && name.ends_with(".LOG") &&
           std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; });
}

// Works on the port as loaded rather than on the file's text, so an absent key is judged by the
// value in use.
void PortWarning(std::int32_t port, std::vector<std::string>& warnings) {
    if (port >= 1 && port <= 65535) {
        return;
    }
    // The cast keeps the low 16 bits, and the warning names that port: 70000 becomes 4464 and -1
    // becomes 65535. 65536 becomes 0, for which the system picks a port.
    const auto listened = static_cast<std::uint16_t>(port);
    warnings.push_back("[SysOption] DoorlockPortNo=" + std::to_string(port) +
                       " is outside 1-65535: the server listens on " +
                       (listened == 0 ? std::string("a port the system picks")
                                      : "port " + std::to_string(listened)));
}

// A key given as a number, and that number: a value that reads as the
// key's default whatever the default is not one.
std::optional<std::int32_t> NumberSet(const profile::Profile& options, const char* section,
                                      const char* key) {
    // Reads the key twice with different defaults. A real number gives the same result both times,
    // while a missing or unreadable value gives 0 and then 1, and that difference exposes it. A
    // stored 0 or 1 is therefore still recognised as a number.
    const std::int32_t one = options.Integer(section, key, 0);
    if (!options.Value(section, key) || one != options.Integer(section, key, 1)) {
        return std::nullopt;
    }
    return one;
}

// Shorthand for the keys of [SysOption].
std::optional<std::int32_t> NumberSet(const profile::Profile& options, const char* key) {
    return NumberSet(options, "SysOption", key);
}

// "[Section] Key=value" as the file holds it, one line.
std::string Setting(const profile::Profile& options, const char* section, const char* key) {
    // Shows the raw value without hiding anything, so it is not for keys that hold a password.
    // OneLineUtf8 keeps control characters in the value from breaking the line.
    return std::string("[") + section + "] " + key + "=" +
           OneLineUtf8(options.Value(section, key).value_or(""));
}

// The singular is for 1 alone: "1 second", but "0 seconds" and "600 seconds".
std::string Seconds(std::int32_t seconds) {
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

// A value outside `lowest`-`highest` taken to the nearer end: the
// consequence is `before` + the seconds used + `after`.
void RangeWarning(const profile::Profile& options, const char* section, const char* key,
                  std::int32_t lowest, std::int32_t highest, const std::string& before,
                  const std::string& after, std::vector<std::string>& warnings) {
    // Only a value that is a number gets here; a missing one is silent and a non-number is left to
    // NotANumberWarnings, so one key is not reported twice. Both ends of the range are allowed.
    if (const auto value = NumberSet(options, section, key);
        value && (*value < lowest || *value > highest)) {
        // With a range of 1-600, CardWaitTimeout=0 is reported as waiting at most 1 second, and
        // 900 as waiting at most 600 seconds.
        warnings.push_back(std::string("[") + section + "] " + key + "=" + std::to_string(*value) +
                           " is outside " + std::to_string(lowest) + "-" + std::to_string(highest) +
                           ": " + before + Seconds(*value < lowest ? lowest : highest) + after);
    }
}

// The default a number key falls back to, for the warning about a value that
// is no number: what the program then does.
struct NumberKey {
    // The section and key are the pair looked up in the profile, and they must match the file's
    // names.
    const char* section;
    const char* key;
    // Completes the sentence after "is not a whole number: ". It is a std::string because the text
    // for MaxConnections is put together at run time.
    std::string fallback;
};

// Every key read as a number or a switch but LogMinFreeMB (which the log's
// own setting names): a value that is there, not blank, and no 32-bit
// number reads as the key's default, without a word from the reader.
void NotANumberWarnings(const profile::Profile& options, std::uint64_t openFiles,
                        std::vector<std::string>& warnings) {
    // The largest uint64 value stands for no limit, and the sentence then ends "an open-files
    // limit of no" instead of showing a twenty-digit number.
    const std::string limit =
        openFiles == std::numeric_limits<std::uint64_t>::max() ? "no" : std::to_string(openFiles);
    // One text for both switches, since an unreadable value has the same result for each.
    const std::string off = "the switch is off (0 is off, any other number on)";
    // These texts state the defaults in words and are not derived from the code that reads the
    // settings. When a default changes there, the matching sentence here has to change too.
    const NumberKey keys[] = {
        {"SysOption", "DoorlockPortNo", "the server listens on port 8886, the default"},
        {"SysOption", "PolicePortNo", "it reads as 8885, the default"},
        {"SysOption", "MemberPortNo", "it reads as 8883, the default"},
        {"SysOption", "ScanPortNo", "it reads as 8881, the default"},
        {"SysOption", "MaxClientConnections",
         "one address may hold at most 64 connections at once, the default"},
        {"SysOption", "MaxConnections",
         "the server holds at most " + std::to_string(DefaultConnectionsFor(openFiles)) +
             " connections at once, the default for an open-files limit of " + limit},
        {"SysOption", "CardWaitTimeout",
         "a card operation waits at most 20 seconds for the encoder, the default"},
        {"DoorlockOption", "SectorNo", "the encoder library is given sector 0, the default"},
        {"DoorlockOption", "ClientID",
         "the encoder library is given client 0, the default (a number above 2147483647 is "
         "written less 4294967296: 4294967295 as -1)"},
        {"DoorlockOption", "DelayMinutes", "check-in times are not moved, the default"},
        {"DoorlockOption", "DelayMinutes2", "check-out times are not moved, the default"},
        {"DoorlockOption", "UseNativeDoorlockDb", off},
        {"DoorlockOption", "SaveDoorlockRecord", off},
        {"Encoder", "CallTimeout", "a call of the bridge may take 20 seconds, the default"},
        {"RecordStore", "RoomLockTimeout",
         "a card waits at most 5 seconds for its room, the default"},
    };
    for (const NumberKey& number : keys) {
        // Three cases stay silent: the key is absent, its value is only spaces or tabs, or it
        // reads as a number. CallTimeout=abc passes all three tests and is reported.
        const auto value = options.Value(number.section, number.key);
        if (value && value->find_first_not_of(" \t") != std::string::npos &&
            !NumberSet(options, number.section, number.key)) {
            warnings.push_back(Setting(options, number.section, number.key) +
                               " is not a whole number: " + number.fallback);
        }
    }
}

// Checks the limits on waiting and on connections. The open-files limit is passed in because both
// the default and the highest number of connections are computed from it.
void ListenerWarnings(const profile::Profile& options, std::uint64_t openFiles,
                      std::vector<std::string>& warnings) {
    // The trailing text follows the seconds, giving "a card operation waits at most 600 seconds
    // for the encoder".
    RangeWarning(options, "SysOption", "CardWaitTimeout", 1, 600, "a card operation waits at most ",
                 " for the encoder", warnings);
    // Only the lower end is checked here; there is no warning for a large number per address.
    if (const auto perAddress = NumberSet(options, "MaxClientConnections");
        perAddress && *perAddress < 1) {
        warnings.push_back(Setting(options, "SysOption", "MaxClientConnections") +
                           " is below 1: one address may hold at most 64 connections at once, "
                           "the default");
    }
    // Empty when MaxConnections is absent or no number. There is nothing to compare then, and
    // NotANumberWarnings has already named the second case.
    const auto cap = NumberSet(options, "MaxConnections");
    if (!cap) {
        return;
    }
    const std::string limit =
        openFiles == std::numeric_limits<std::uint64_t>::max() ? "no" : std::to_string(openFiles);
    // Zero and negative numbers must be handled first: the comparison in the next branch casts to
    // an unsigned type, where -1 would become an enormous count and get the wrong message.
    if (*cap < 1) {
        warnings.push_back("[SysOption] MaxConnections=" + std::to_string(*cap) +
                           " is below 1: the server holds at most " +
                           std::to_string(DefaultConnectionsFor(openFiles)) +
                           " connections at once, the default for an open-files limit of " + limit);
    } else if (static_cast<std::uint64_t>(*cap) > MostConnectionsFor(openFiles)) {
        // Names the highest count the open-files limit leaves room for, which replaces the larger
        // number in the file.
        warnings.push_back("[SysOption] MaxConnections=" + std::to_string(*cap) +
                           " is more than an open-files limit of " + limit +
                           " allows: the server holds at most " +
                           std::to_string(MostConnectionsFor(openFiles)) + " connections at once");
    }
}

// Time-outs of the encoder's bridge and the record store, taken to 1-600.
void TimeoutWarnings(const profile::Profile& options, std::vector<std::string>& warnings) {
    // Nothing follows the seconds in this sentence, hence the empty last part.
    RangeWarning(options, "Encoder", "CallTimeout", 1, 600,
                 "a call of the bridge may take at most ", "", warnings);
    RangeWarning(options, "RecordStore", "RoomLockTimeout", 1, 600, "a card waits at most ",
                 " for its room", warnings);
}

// Judges the lock options in use, taken from `lock`, and uses the profile only to tell whether a
// value comes from the file. It fills TStartupWarning entries directly because one of them needs
// the ForRealEncoder mark.
void LockWarnings(const profile::Profile& options, const TOptionValues& lock,
                  std::vector<TStartupWarning>& warnings) {
    // Adds "(the default)" when the key is not in Option.ini, so that an administrator does not
    // search the file for a line that is not there.
    const auto shown = [&](const char* key, const std::string& value) {
        const bool inFile = options.Value("DoorlockOption", key).has_value();
        return std::string("[DoorlockOption] ") + key + "=" + OneLineUtf8(value) +
               (inFile ? "" : " (the default)");
    };
    // Port number 0 is how an unrecognised PortName shows itself; the name is quoted so the
    // misspelling can be seen.
    if (lock.GetPortNo() == 0) {
        warnings.push_back({shown("PortName", lock.PortName) +
                            " is not COM1 to COM6: the encoder library is given port 0"});
    }
    if (lock.GetLockTypeNo() == 0) {
        // The `true` below sets ForRealEncoder. RunCheck still prints such a warning, but does not
        // count it as a problem while the encoder does not use the bridge.
        warnings.push_back({shown("LockTypeName", lock.LockTypeName) +
                                " is not RW-21, RW-33, RW-26D, RW-41 or RW-Z49A: the encoder "
                                "library is given lock type 0",
                            true});
    }
    // The library gets the sector as one byte, so the warning shows the value after the cast: 300
    // becomes 44 and -1 becomes 255.
    if (lock.SectorNo < 0 || lock.SectorNo > 255) {
        warnings.push_back({"[DoorlockOption] SectorNo=" + std::to_string(lock.SectorNo) +
                            " is outside 0-255: the encoder library is given sector " +
                            std::to_string(static_cast<std::uint8_t>(lock.SectorNo))});
    }
}

// Values the option dialog and the console would refuse, which the file
// holds all the same (written by hand, or before the rules): used as they
// stand, and named so that the administrator mends them. The keys with a
// warning of their own above are left to it.
void OptionRuleWarnings(const profile::Profile& options, std::vector<std::string>& warnings) {
    // Matched by key alone, without the section: a rule with one of these key names is skipped in
    // whichever section it stands. Adding a key here silences its rule, so it needs a warning of
    // its own elsewhere.
    static const char* const kNamedElsewhere[] = {"SectorNo", "DoorlockPortNo", "CardWaitTimeout",
                                                  "RoomLockTimeout"};
    // Lock options come first, then system options, each in the order of its rule table.
    for (const auto* rules : {&LockOptionRules(), &SystemOptionRules()}) {
        for (const TOptionRule& rule : *rules) {
            if (std::find_if(std::begin(kNamedElsewhere), std::end(kNamedElsewhere),
                             [&](const char* key) { return std::string_view(key) == rule.Key; }) !=
                std::end(kNamedElsewhere)) {
                continue;
            }
            // A key that is not in the file has no stored value to judge, so defaults are not held
            // against the rules.
            const std::optional<std::string> stored = options.Value(rule.Section, rule.Key);
            if (!stored) {
                continue;
            }
            // The result is empty when the value keeps the rule; otherwise it is the part of the
            // sentence that follows the setting's name.
            const std::optional<std::string> breach = StoredOptionBreach(rule, *stored);
            if (!breach) {
                continue;
            }
            std::string setting = std::string("[") + rule.Section + "] " + rule.Key;
            // Standard error may end up in a journal that others read, so a secret's value is left
            // out altogether.
            if (rule.Secret) {
                setting += " (its value not shown)";
            } else if (std::string_view(rule.Key) == "Connection") {
                // A connection text can carry a password among harmless parts. The passwords are
                // hidden first, and the rest stays visible to help find the mistake.
                setting += "=" + OneLineUtf8(HideConnectionPasswords(*stored));
            } else {
                setting += "=" + OneLineUtf8(*stored);
            }
            warnings.push_back(setting + " " + *breach +
                               ": it is used as it stands, but the option dialog and the console "
                               "refuse such a value");
        }
    }
}

void RepeatedSectionWarnings(const profile::Profile& options, std::vector<std::string>& warnings) {
    for (const profile::RepeatedSection& repeat : options.RepeatedSections()) {
        warnings.push_back("Option.ini has [" + OneLineUtf8(repeat.name) + "] at line " +
                           std::to_string(repeat.firstLine) + " and again at line " +
                           std::to_string(repeat.line) + ": the keys under line " +
                           std::to_string(repeat.line) + " are not read");
    }
}

void DefaultsWarnings(const std::string& dir, const profile::Profile& options,
                      std::vector<std::string>& warnings) {
    // Each password falls back to Defaults.ini on its own, so the two are tracked separately and
    // only the missing one is mentioned.
    const bool lockFromDefaults = !options.Value("DoorlockOption", "Password");
    const bool adminFromDefaults = !options.Value("SysOption", "Password");
    if (!lockFromDefaults && !adminFromDefaults) {
        return; // Option.ini has both: Defaults.ini is not needed
    }
    const std::string defaults = dir + "Defaults.ini";
    // Only whether it can be opened; a FIFO in its place must not block.
    const int fd = ::open(defaults.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // Saved at once, because building the strings below may change errno.
        const int error = errno;
        std::string consequence;
        if (lockFromDefaults) {
            consequence = "the lock-system password is empty";
        }
        if (adminFromDefaults) {
            // Joins the consequences into one sentence. With both passwords missing it reads "the
            // lock-system password is empty and no administrator password is accepted".
            consequence += (consequence.empty() ? "" : " and ") +
                           std::string("no administrator password is accepted");
        }
        warnings.push_back(defaults + " cannot be read (" + ErrnoText(error) + "): " + consequence);
        // Stops here because the key checks below would report the same unreadable file again.
        return;
    }
    ::close(fd);
    // The file can be opened, so what remains is whether it has the key. The lock password and the
    // administrator password can each give a warning.
    if (lockFromDefaults && !profile::ReadValue(defaults, "Defaults", "LockPassword")) {
        warnings.push_back(defaults + " has no LockPassword: the lock-system password is empty");
    }
    if (adminFromDefaults && !profile::ReadValue(defaults, "Defaults", "AdminPassword")) {
        warnings.push_back(defaults +
                           " has no AdminPassword: no administrator password is accepted");
    }
}

void WritableWarnings(const std::string& dir, const profile::Profile& options,
                      std::vector<std::string>& warnings) {
    // The folder is checked apart from the files in it: making a new file needs write permission
    // on the folder, even when the existing files can be written.
    if (const int error = WriteAccessError(dir); error != 0) {
        warnings.push_back("the data folder " + dir + " cannot be written (" + ErrnoText(error) +
                           "): the day's log, the database's side files and Option.ini cannot "
                           "be made there");
    }
    // A desk whose records are kept on a database server never opens
    // Client.mdb: whether it can be written does not matter then.
    const auto connection = options.Value("RecordStore", "Connection");
    // A Connection of only spaces or tabs counts as none, and the check of Client.mdb goes on.
    if (connection && connection->find_first_not_of(" \t") != std::string::npos) {
        return;
    }
    const std::string database = dir + "Client.mdb";
    struct stat info {};
    // A Client.mdb that is not there, or cannot be examined, gives no warning here.
    if (::stat(database.c_str(), &info) == 0) {
        if (const int error = WriteAccessError(database); error != 0) {
            warnings.push_back(database + " cannot be written (" + ErrnoText(error) +
                               "): card records and room times cannot be stored");
        }
    }
}

// The simulator's files of the Windows builds lie beside the bridge.
bool IsSimulatorFile(const std::string& name) {
    // A narrower list than IsDataFile: in the bridge folders a file such as Option.ini is not
    // counted as the program's data.
    return name == "Bt73Card.ini" || name == "Bt73Sim.log" || name == "Bt73Serial.ini";
}

// Finds data files that belong to another account, as happens when the program is run once as root
// and later as a service account. It groups them by owner and writes one line for each owner.
void OwnerWarnings(const std::string& dir, std::vector<std::string>& warnings) {
    const uid_t self = ::geteuid();
    struct Files {
        // `unwritable` is a subset of `all`: every file found is listed as foreign, and also as
        // unwritable when this process has no write access.
        std::vector<std::string> all, unwritable;
    };
    // Ordered by user id, so the lines come out in the same order on each run.
    std::map<uid_t, Files> byOwner;
    // Files in `dir + sub` that `wanted` names, named with `sub` in front.
    const auto scan = [&](const std::string& sub, bool (*wanted)(const std::string&)) {
        // The pointer's deleter closes the folder on every way out, including an exception from
        // the string work in the loop.
        const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir((dir + sub).c_str()),
                                                         &::closedir);
        // A folder that is missing or cannot be opened is passed over quietly; win32/ and win64/
        // need not exist.
        if (!folder) {
            return;
        }
        while (const dirent* entry = ::readdir(folder.get())) {
            const std::string name = sub + entry->d_name;
            if (!wanted(entry->d_name)) {
                continue;
            }
            struct stat info {};
            // lstat examines a symbolic link itself, and since a link is not a regular file it is
            // skipped. The owner of the link's target is not considered. Files of this account are
            // dropped here too.
            if (::lstat((dir + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                info.st_uid == self) {
                continue;
            }
            Files& files = byOwner[info.st_uid];
            files.all.push_back(name);
            // Another owner does not mean no access: group or other permissions may still let this
            // account write, and then the file is listed only as foreign.
            if (WriteAccessError(dir + name) != 0) {
                files.unwritable.push_back(name);
            }
        }
    };
    scan("", &IsDataFile);
    scan("win32/", &IsSimulatorFile);
    scan("win64/", &IsSimulatorFile);
    const std::string me = AccountName(self);
    for (auto& [owner, files] : byOwner) {
        // readdir gives names in no fixed order. Sorting keeps the line stable and decides which
        // six names NameList shows.
        std::sort(files.all.begin(), files.all.end());
        std::sort(files.unwritable.begin(), files.unwritable.end());
        const std::string other = AccountName(owner);
        std::string line = "files in the data folder belong to " + other + ", not to " + me +
                           ", which runs the program: " + NameList(files.all);
        // Files that cannot be written matter now, so they take precedence. The root note below
        // appears only when root can write everything, and points to trouble for later runs under
        // the other account.
        if (!files.unwritable.empty()) {
            line += "; " + me + " cannot write " + NameList(files.unwritable);
        } else if (self == 0) {
            line += "; files this run makes will belong to root, and " + other +
                    " may then be unable to write them";
        }
        warnings.push_back(line);
    }
}

std::string ModeText(mode_t mode) {
    // Masking with 07777 drops the file type and leaves at most four octal digits, which fit with
    // the closing null: 0100666 gives "0666" and a sticky folder 041777 gives "1777".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Folders and the settings file that any account may write: Option.ini
// names commands and libraries the server runs and loads ([Encoder] Wine,
// Bridge, Dll), and the program folder holds the encoder libraries and the
// bridge, so whoever may change them runs code as this account.
void AnyoneWritableWarnings(const std::string& dir, const std::string& programDir,
                            std::vector<std::string>& warnings) {
    const std::string me = AccountName(::geteuid());
    // Uses stat, so a symbolic link is judged by its target. It also fills `info`, whose mode the
    // messages print. A path that cannot be examined counts as not writable by anyone.
    const auto anyone = [](const std::string& path, struct stat& info) {
        return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0;
    };
    const std::string fix = "; remove the others' write permission (chmod o-w)";
    struct stat info {};
    // A comparison of the two texts, not of the folders themselves. When they are equal, the first
    // warning mentions the encoder libraries and the bridge, and the separate one for the program
    // folder is left out.
    const bool oneFolder = programDir.empty() || programDir == dir;
    if (anyone(dir, info)) {
        // The sticky bit changes the wording. In a folder of mode 0777 any account can remove or
        // rename Option.ini and put another in its place; with 1777 it can only add one where none
        // exists.
        warnings.push_back(
            "the data folder " + dir + " can be written by any account (mode " +
            ModeText(info.st_mode) + "): another account " +
            ((info.st_mode & S_ISVTX) != 0 ? "can add an Option.ini where there is none"
                                           : "can replace Option.ini") +
            ", whose [Encoder] Wine names a command the server runs as " + me +
            (oneFolder ? ", and the encoder libraries and the bridge lie there too" : "") + fix);
    }
    const std::string optionFile = dir + "Option.ini";
    // `anyone` has to come first, because S_ISREG reads the `info` it fills.
    if (anyone(optionFile, info) && S_ISREG(info.st_mode)) {
        warnings.push_back(
            optionFile + " can be written by any account (mode " + ModeText(info.st_mode) +
            "): its [Encoder] Wine names a command the server runs as " + me + "; make it 0600");
    }
    if (!oneFolder && anyone(programDir, info)) {
        warnings.push_back("the program folder " + programDir +
                           " can be written by any account (mode " + ModeText(info.st_mode) +
                           "): another account can put its own encoder library or bridge there, "
                           "which the server loads and runs as " +
                           me + fix);
    }
}

// Where the database password is kept: in Connection of an Option.ini that
// other accounts can read, or in a password file that libpq will not take.
void RecordStoreWarnings(const std::string& dir, const profile::Profile& options,
                         std::vector<std::string>& warnings) {
    // Read from the same profile as the other checks, which also settles the password file's path
    // and whether the setting named it.
    TRecordStoreOption store;
    store.Read(options, dir);
    if (store.Connection.find_first_not_of(" \t") == std::string::npos) {
        return; // Client.mdb needs no password
    }
    const std::string see = "see the guide's section \"Several front desks\"";
    struct stat info {};
    const std::string optionFile = dir + "Option.ini";
    // Applies only when Connection itself holds a secret. Mode 0640 or 0604 gives the warning,
    // 0600 does not. There is no return afterwards: the password file is checked as well.
    if (!ConnectionSecrets(store.Connection).empty() && ::stat(optionFile.c_str(), &info) == 0 &&
        (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warnings.push_back(optionFile + " can be read by other accounts (mode " +
                           ModeText(info.st_mode) +
                           ") and its [RecordStore] Connection holds the database password: "
                           "make the file 0600, or put the password in the password file "
                           "([RecordStore] PasswordFile, by default pgpass in the data folder; " +
                           see + ")");
    }
    // Says in brackets that the path comes from the setting, so that an administrator can tell a
    // chosen file from the default one.
    const std::string named = "the password file " + OneLineUtf8(store.PasswordFile) +
                              (store.PasswordFileNamed ? " ([RecordStore] PasswordFile)" : "");
    if (::stat(store.PasswordFile.c_str(), &info) != 0) {
        const int error = errno;
        // Only the absence of the default file is normal. A file named in the setting but missing,
        // or a default file that fails with another error, is reported.
        if (!store.PasswordFileNamed && error == ENOENT) {
            return; // no pgpass in the folder: libpq looks elsewhere
        }
        warnings.push_back(named + " cannot be read (" + ErrnoText(error) +
                           "): no password is taken from it; " + see);
        return;
    }
    // From here each check returns after its warning, so the password file gets one reason at
    // most: first the kind of file, then its mode, then whether it opens.
    if (!S_ISREG(info.st_mode)) {
        warnings.push_back(named + " is not a regular file: no password is taken from it");
        return;
    }
    // libpq's own rule: a file the group or others may use is ignored.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        warnings.push_back(named + " may be used by other accounts (mode " +
                           ModeText(info.st_mode) +
                           "): libpq ignores it and takes no password from it; make it 0600 and "
                           "the program's account its owner; " +
                           see);
        return;
    }
    // The mode alone does not settle it: a 0600 file of another account passes the check above but
    // cannot be opened by this one. Opening it tests exactly that, and nothing is read.
    const int fd = ::open(store.PasswordFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        warnings.push_back(named + " cannot be read (" + ErrnoText(error) +
                           "): no password is taken from it; it must belong to " +
                           AccountName(::geteuid()) + ", which runs the program; " + see);
        return;
    }
    ::close(fd);
}

} // namespace

// Collects the warnings in the order in which they are shown. `lock` and `doorlockPortNo` are the
// loaded values; the other checks look at Option.ini and the folders themselves.
std::vector<TStartupWarning> StartupWarningList(const std::string& dir, const TOptionValues& lock,
                                                std::int32_t doorlockPortNo,
                                                const std::string& programDir) {
    // Two text lists stand around the lock warnings, which have a type of their own. They keep the
    // helpers on plain strings while the lock warnings still come between the settings and the
    // file checks.
    std::vector<std::string> before, after;
    std::vector<TStartupWarning> lockWarnings;
    // Read once, as the settings read it: a file that is not a plain file
    // reads as missing and never blocks.
    const profile::Profile options = profile::Profile::Read(dir + "Option.ini");
    PortWarning(doorlockPortNo, before);
    NotANumberWarnings(options, ListenerOpenFilesLimit(), before);
    ListenerWarnings(options, ListenerOpenFilesLimit(), before);
    TimeoutWarnings(options, before);
    LockWarnings(options, lock, lockWarnings);
    OptionRuleWarnings(options, before);
    // From here on the findings concern the file's structure, other files and permissions rather
    // than single values.
    RepeatedSectionWarnings(options, after);
    DefaultsWarnings(dir, options, after);
    WritableWarnings(dir, options, after);
    OwnerWarnings(dir, after);
    AnyoneWritableWarnings(dir, programDir, after);
    RecordStoreWarnings(dir, options, after);

    // Joined as settings, lock options, then files. Plain texts leave ForRealEncoder at its
    // default; the lock warnings are moved whole and keep their mark.
    std::vector<TStartupWarning> warnings;
    for (std::string& text : before) {
        warnings.push_back({std::move(text)});
    }
    for (TStartupWarning& warning : lockWarnings) {
        warnings.push_back(std::move(warning));
    }
    for (std::string& text : after) {
        warnings.push_back({std::move(text)});
    }
    return warnings;
}

// Drops the ForRealEncoder mark, so a caller that has to tell the two kinds apart, as RunCheck
// does, uses StartupWarningList instead.
std::vector<std::string> StartupWarnings(const std::string& dir, const TOptionValues& lock,
                                         std::int32_t doorlockPortNo,
                                         const std::string& programDir) {
    std::vector<std::string> texts;
    for (TStartupWarning& warning : StartupWarningList(dir, lock, doorlockPortNo, programDir)) {
        texts.push_back(std::move(warning.Text));
    }
    return texts;
}

void WriteStartupWarnings(const std::string& dir, const std::string& programDir) {
    // Both objects supply values below. When either has not been made yet, nothing is written.
    if (!gOption || !gSysOption) {
        return;
    }
    try {
        for (const std::string& warning :
             StartupWarnings(dir, gOption->Snapshot(), gSysOption->DoorlockPortNo, programDir)) {
            // EscapeControls keeps control characters from a path or setting off the terminal; the
            // line end is added afterwards so that it stays a real one.
            const std::string line = "warning: " + EscapeControls(warning) + "\n";
            // write may take only part of the line, so `done` moves forward by what was accepted.
            // An interrupted call is repeated from the same place.
            for (std::size_t done = 0; done < line.size();) {
                const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    // When standard error takes no more, the remaining warnings are dropped too
                    // and the start-up goes on.
                    return;
                }
                done += static_cast<std::size_t>(n);
            }
        }
    } catch (const std::exception&) {
        // Warnings never stop the program.
    }
}
