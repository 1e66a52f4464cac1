/*
 * Turns typed administrator input into checked changes of the process-wide options and into card
 * driver calls. A change runs in one direction: text is trimmed or checked by its rule, merged
 * into a copy of the values in force, and only then saved. AdminLock covers each read-merge-save
 * of passwords and options, while the direct driver tests hold CardOperationLock instead. System
 * option saves and password changes are tied together by SavedSinceStart: the first record what
 * they wrote, and the second lays it over the options as loaded before writing them all.
 */
#include "admin/AdminCommandsUnit.h"

#include "admin/SysOptionUnit.h"
#include "doorlock/CardOperationUnit.h"
#include "driver/BaseDoorlockUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/InstallationDefaults.h"
#include "platform/ProfileFile.h"
#include "platform/SecretText.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <map>
#include <mutex>

// The bounds repeat those of the extern declarations in the header and must change with them. A
// bound larger than the list would leave null items, which ListItemFor would turn into a
// std::string.
const char* const kPortNames[6] = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"};
const char* const kLockTypeNames[5] = {"RW-21", "RW-33", "RW-26D", "RW-41", "RW-Z49A"};

namespace {

// The administrator password is read and replaced by the dialogs (main
// thread) and the console (its own threads): one at a time.
std::mutex& AdminLock() {
    // Not recursive: code that already holds it must not call a function that takes it, which is
    // why SaveOptionKeysHeld exists beside SaveOptionKeys.
    static std::mutex lock;
    return lock;
}

constexpr const char* kDateTimePattern = "YYYY-MM-DD HH:NN:SS";

// The administrator password's changes in this process: raised under
// AdminLock once a change is saved; read by anybody without the lock (the
// console's sessions at every request).
std::atomic<std::uint64_t>& PasswordGeneration() {
    // Starts at 0 in every process, so two generations can be compared only within one run.
    static std::atomic<std::uint64_t> generation{0};
    return generation;
}

// System options saved since the start (key name -> value), under AdminLock.
std::map<std::string, std::string>& SavedSinceStart() {
    // The section is not part of the key, so a name must be unique across the two sections that
    // SaveOptionKeysHeld records.
    static std::map<std::string, std::string> saved;
    return saved;
}

[[noreturn]] void RaiseNotAnInteger(const std::string& text) {
    throw EConvertError("'" + text + "' is not a valid integer value");
}

// The decimal number of the text, within [low, high].
std::int64_t ParseDecimal(const std::string& text, std::int64_t low, std::int64_t high) {
    // Only the space character is skipped, and only in front: a tab, or a blank after the digits,
    // ends in the error.
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ') {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // Catches empty text, blanks alone and a lone sign, which would otherwise pass the digit loop
    // untouched and come out as 0.
    if (i == text.size()) {
        RaiseNotAnInteger(text);
    }
    // Counted as a negative number, which reaches the lowest 64-bit value.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            RaiseNotAnInteger(text);
        }
        const int digit = c - '0';
        // Tests for overflow before it can happen; the division rounds toward zero, which gives
        // the exact limit. With value -922337203685477580, digit 8 gives that same limit and is
        // accepted, reaching the lowest value; digit 9 gives a limit of -922337203685477579 and is
        // refused.
        if (value < (lowest + digit) / 10) {
            RaiseNotAnInteger(text);
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so "9223372036854775808" without a minus
        // must stop here: negating it would overflow.
        if (value == lowest) {
            RaiseNotAnInteger(text);
        }
        value = -value;
    }
    if (value < low || value > high) {
        RaiseNotAnInteger(text);
    }
    return value;
}

bool EqualIgnoringCase(const std::string& a, const char* b) {
    const std::string other(b);
    // The sizes must be compared first, because std::equal gets no end for the second string and
    // would read past a shorter one.
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               // std::tolower is undefined for negative values other than EOF, and bytes of GBK
               // text above 127 are negative where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives back the list's own spelling, so "com3" becomes "COM3". The array is taken by reference to
// let the compiler deduce its length.
template <std::size_t N>
std::string ListItemFor(const std::string& name, const char* const (&items)[N]) {
    for (const char* item : items) {
        if (EqualIgnoringCase(name, item)) {
            return item;
        }
    }
    return "";
}

// A driver call apart from every other card operation of the program.
template <class Call> auto WithCardLock(Call&& call) {
    // Held until the call has returned and its result is built. The plain return also works for a
    // call that yields nothing, as in TestBeep.
    std::lock_guard lock(CardOperationLock());
    return call();
}

} // namespace

std::string TrimPasswordEntry(const std::string& entry) {
    // Without the cast, bytes of Chinese characters would be negative where char is signed and
    // would be trimmed as blanks. Working byte by byte cannot split a GBK character, since neither
    // of its two bytes is 32 or less.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    std::size_t first = 0;
    std::size_t last = entry.size();
    while (first < last && blank(entry[first])) {
        ++first;
    }
    // Stops at first, so an entry of blanks alone leaves a length of zero and gives "".
    while (last > first && blank(entry[last - 1])) {
        --last;
    }
    return entry.substr(first, last - first);
}

TPasswordEntry PasswordEntryFromUtf8(std::string_view utf8) {
    return {Utf8ToGbk(utf8), CharactersGbkLacks(utf8)};
}

bool CheckAdminPassword(const TPasswordEntry& entry, std::uint64_t* generation) {
    const std::string trimmed = TrimPasswordEntry(entry.Text);
    // The generation and the comparison belong under one lock. Otherwise a change in between could
    // pair an old password with the new generation, and a session opened with it would look
    // current.
    std::lock_guard lock(AdminLock());
    if (generation != nullptr) {
        *generation = PasswordGeneration();
    }
    // "????" stored before such entries were refused is no match for four
    // characters of any kind.
    return entry.Lacking.empty() && gSysOption && gSysOption->PasswordMatches(trimmed);
}

std::uint64_t AdminPasswordGeneration() {
    return PasswordGeneration().load();
}

bool AdminPasswordIsDefault() {
    const std::optional<std::string> installation = DefaultAdminPassword();
    std::lock_guard lock(AdminLock());
    if (!gSysOption || !installation) {
        return false;
    }
    // A reference into gSysOption, to be used only while the lock is held.
    const std::string& stored = gSysOption->Password;
    // Equal texts settle it whether both are plain or both are the same hash. The steps below
    // handle one plain side and one hash; two different hashes cannot be compared with each other
    // and count as not the default.
    if (stored == *installation) {
        return true;
    }
    if (!IsStoredPasswordHash(stored)) {
        // A plain password in Option.ini that is the default one.
        return StoredPasswordMatches(*installation, stored);
    }
    // A hash of its own: set by a change; a plain default is checked against it.
    return !IsStoredPasswordHash(*installation) && StoredPasswordMatches(stored, *installation);
}

TPasswordChange ChangeAdminPassword(const TPasswordEntry& entry, const TPasswordEntry& confirmation,
                                    std::uint64_t* generation) {
    const std::string password = TrimPasswordEntry(entry.Text);
    // The texts alone are not enough: two different characters that GBK lacks both become "?", so
    // only the Lacking lists tell such entries apart. This test comes before the one for empty, so
    // one blank and one filled entry give Mismatch.
    if (password != TrimPasswordEntry(confirmation.Text) || entry.Lacking != confirmation.Lacking) {
        return TPasswordChange::Mismatch;
    }
    if (password.empty()) {
        return TPasswordChange::Empty;
    }
    if (!entry.Lacking.empty()) {
        return TPasswordChange::Unconvertible;
    }
    if (const auto installation = DefaultAdminPassword();
        installation && StoredPasswordMatches(*installation, password)) {
        return TPasswordChange::Default;
    }
    std::lock_guard lock(AdminLock());
    if (!gSysOption) {
        throw Exception("the system options are not loaded");
    }
    // The other system options are written as loaded, except those saved
    // since the start (SaveOptionKeys), which a password change must not
    // undo.
    TSysOption current(*gSysOption);
    for (const auto& [name, value] : SavedSinceStart()) {
        // The map keeps values as written to the file, so each is parsed again here; a switch is
        // on for any number but 0.
        std::int32_t number = 0;
        profile::TryParseProfileInteger(value, number);
        if (name == "DoorlockPortNo") {
            current.DoorlockPortNo = number;
        } else if (name == "DelayMinutes") {
            current.DelayMinutes = number;
        } else if (name == "DelayMinutes2") {
            current.DelayMinutes2 = number;
        } else if (name == "UseNativeDoorlockDb") {
            current.UseNativeDoorlockDb = number != 0;
        } else if (name == "SaveDoorlockRecord") {
            current.SaveDoorlockRecord = number != 0;
        }
    }
    // Done on the copy: if the save raises, neither gSysOption nor the generation has been
    // touched.
    current.ChangePassword(password);
    // Only the password goes back into the options in force. The values laid over the copy stay
    // out of memory, since saved system options take effect at the next start.
    gSysOption->Password = current.Password;
    // The increment returns the new count in one step, so the caller gets the generation of this
    // very change.
    const std::uint64_t changed = ++PasswordGeneration();
    if (generation != nullptr) {
        *generation = changed;
    }
    return TPasswordChange::Changed;
}

std::string PasswordChangeMessage(TPasswordChange outcome, const TPasswordEntry& entry) {
    switch (outcome) {
    case TPasswordChange::Changed:
        return GBK("管理员密码更改成功！");
    case TPasswordChange::Mismatch:
        return GBK("您两次输入的密码不一致，请重新输入！");
    case TPasswordChange::Empty:
        return GBK("管理员密码不能为空，请重新输入！");
    case TPasswordChange::Default:
        return GBK("新密码不能是安装时的默认密码，请重新输入！");
    // Joins the names with the Chinese enumeration comma, placed before every name but the first.
    case TPasswordChange::Unconvertible: {
        std::string names;
        for (const std::string& name : entry.Lacking) {
            if (!names.empty()) {
                names += GBK("、");
            }
            names += name;
        }
        return GBK("密码中有无法保存的字符：") + names + GBK("（只能使用 GBK 字符），请重新输入！");
    }
    }
    // Reached only by a value outside the enumeration. The switch has no default, which lets a
    // compiler warn when a new outcome has no message.
    return "";
}

std::int32_t StrToInt(const std::string& text) {
    // The limits make the narrowing exact: "2147483648" raises here, though StrToInt64 accepts it.
    return static_cast<std::int32_t>(ParseDecimal(text, std::numeric_limits<std::int32_t>::min(),
                                                  std::numeric_limits<std::int32_t>::max()));
}

std::int64_t StrToInt64(const std::string& text) {
    return ParseDecimal(text, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}

TLockOptionEntries LockOptionEntriesOf(const TOptionValues& values) {
    TLockOptionEntries entries;
    // SaveLockOptionChanges compares entries with this text, not with the raw name. A port held as
    // "com3" therefore counts as unchanged when "COM3" comes in, and is then stored in the list's
    // spelling.
    entries.PortName = ListItemFor(values.PortName, kPortNames);
    entries.LockTypeName = ListItemFor(values.LockTypeName, kLockTypeNames);
    entries.Password = values.Password;
    entries.ClientID = std::to_string(values.ClientID);
    entries.SectorNo = std::to_string(values.SectorNo);
    entries.PubDoor = values.PubDoor;
    return entries;
}

void SaveLockOptionChanges(const TLockOptionChanges& changes) {
    const std::vector<TOptionRule>& rules = LockOptionRules();
    const auto rule = [&](const char* key) -> const TOptionRule& {
        // The key must be one of LockOptionRules, because the iterator found is dereferenced at
        // once.
        return *std::find_if(rules.begin(), rules.end(),
                             [&](const TOptionRule& r) { return std::string_view(r.Key) == key; });
    };
    std::lock_guard lock(AdminLock());
    if (!gOption) {
        throw Exception("the lock options are not loaded");
    }
    // Read and replaced under the lock: a save made meanwhile is not undone.
    const TOptionValues current = gOption->Snapshot();
    const TLockOptionEntries shown = LockOptionEntriesOf(current);
    const auto take = [&](const std::optional<std::string>& entry, const std::string& inForce,
                          const char* key) -> std::optional<std::string> {
        if (!entry) {
            return std::nullopt;
        }
        // For an edited field the text returned by CheckOptionEntry is what gets stored, not the
        // entry as typed.
        return *entry == inForce ? *entry : CheckOptionEntry(rule(key), *entry);
    };
    TOptionValues values = current;
    // Every field is checked before anything is taken.
    const auto password = take(changes.Password, shown.Password, "Password");
    const auto portName = take(changes.PortName, shown.PortName, "PortName");
    const auto lockTypeName = take(changes.LockTypeName, shown.LockTypeName, "LockTypeName");
    const auto sectorNo = take(changes.SectorNo, shown.SectorNo, "SectorNo");
    const auto clientId = take(changes.ClientID, shown.ClientID, "ClientID");
    const auto pubDoor = take(changes.PubDoor, shown.PubDoor, "PubDoor");
    if (password) {
        values.Password = *password;
    }
    if (portName) {
        values.PortName = *portName;
    }
    if (lockTypeName) {
        values.LockTypeName = *lockTypeName;
    }
    if (sectorNo) {
        // Conversion may still raise, but values is a local copy, so gOption stays as it was.
        values.SectorNo = StrToInt(*sectorNo);
    }
    if (clientId) {
        // A number in force is shown from 0 to 4294967295.
        values.ClientID = static_cast<std::uint32_t>(StrToInt64(*clientId));
    }
    if (pubDoor) {
        values.PubDoor = *pubDoor;
    }
    gOption->Change(values);
}

void SaveLockOptions(const TLockOptionEntries& entries) {
    // The order must follow the fields of TLockOptionChanges. All six are strings, so a swapped
    // pair would compile and be saved under the wrong names.
    SaveLockOptionChanges({entries.PortName, entries.LockTypeName, entries.Password,
                           entries.ClientID, entries.SectorNo, entries.PubDoor});
}

const std::string& LockOptionsSavedMessage() {
    return GBK("门锁选项已保存。本程序从下一张卡起使用新设置（使用 wine 桥接时，端口的改动在重新"
               "启动后生效）；使用同一数据文件夹的另一个程序（窗口程序或服务 doorlockd）在它"
               "重新启动后才使用。");
}

const std::string& SystemOptionsSavedMessage() {
    return GBK("系统选项已保存，在程序（服务 doorlockd 或窗口程序）重新启动后生效。");
}

bool TestOpenPort() {
    // The null test comes first and short-circuits, so without a driver the card lock is not even
    // taken.
    return gDoorlock != nullptr && WithCardLock([] { return gDoorlock->OpenPort(); });
}

bool TestClosePort() {
    return gDoorlock != nullptr && WithCardLock([] { return gDoorlock->ClosePort(); });
}

void TestBeep() {
    if (gDoorlock != nullptr) {
        WithCardLock([] { gDoorlock->Beep(); });
    }
}

bool TestEraseCard() {
    return gDoorlock != nullptr && WithCardLock([] { return gDoorlock->EraseCard(); });
}

std::int64_t TestReadCard() {
    std::int64_t cardNo = 0;
    const bool read =
        gDoorlock != nullptr && WithCardLock([&cardNo] { return gDoorlock->ReadCard(cardNo); });
    // Whatever a failed read left in cardNo is dropped, so callers see 0 and no partial number.
    return read ? cardNo : 0;
}

TTestCardEntries InitialTestCardEntries() {
    const TDateTime now = Now();
    TTestCardEntries entries;
    // A TDateTime counts days, so 1.0 / 24 is one hour; written as 1 / 24 it would be integer
    // division and give 0. With now at 10:30 on the 1st, the texts show 09:30 on the 1st and 10:30
    // on the 3rd.
    entries.CheckIn = FormatDateTime(kDateTimePattern, now - 1.0 / 24);
    entries.CheckOut = FormatDateTime(kDateTimePattern, now + 2);
    return entries;
}

TTestCardResult TestWriteCard(const TTestCardEntries& entries) {
    TGuestCard card;
    card.RegisterId = "";
    card.RoomBuildingCode = entries.RoomBuildingCode;
    card.RoomFloorCode = entries.RoomFloorCode;
    card.RoomNo = entries.RoomNo;
    // The check-in text first: a bad one is told even when both are bad.
    // Either stops the write before anything is called or stored. A moment
    // outside the dates a card can carry is told the same way.
    card.CheckIn = StrToDateTime(entries.CheckIn);
    // Runs before the check-out is parsed, so a check-in outside the range is reported ahead of a
    // malformed check-out.
    CheckCardMoment(card.CheckIn);
    card.CheckOut = StrToDateTime(entries.CheckOut);
    CheckCardMoment(card.CheckOut);
    card.IsCopy = entries.IsCopy;
    card.GuestName = "Test";
    // The typed times as they stand: the dialog moves them by no delay.
    TTestCardResult result;
    result.Written = WriteGuestCard(card, result.CardNo);
    return result;
}

namespace {

// SaveOptionKeys under the administrator lock.
void SaveOptionKeysHeld(const std::vector<TOptionKey>& keys) {
    // The caller must hold AdminLock. The keys are not written as a unit: if one raises, those
    // before it stay in the file and in the map.
    for (const TOptionKey& key : keys) {
        profile::WriteString(gSysOption ? gSysOption->FileName : key.FileName, key.Section, key.Key,
                             key.Value);
        // Recorded only after the write succeeded. With DelayMinutes loaded as 30 and saved here
        // as 45, a later password change writes 45 instead of putting 30 back.
        if (key.Section == "SysOption" || key.Section == "DoorlockOption") {
            SavedSinceStart()[key.Key] = key.Value;
        }
    }
}

std::string OptionFileOf(const std::string& fileName) {
    // Must choose the same file as SaveOptionKeysHeld, so that entries are checked against the
    // file that is then written.
    return gSysOption ? gSysOption->FileName : fileName;
}

const TOptionRule* SystemOptionRule(const std::string& key) {
    for (const TOptionRule& rule : SystemOptionRules()) {
        if (rule.Key == key) {
            return &rule;
        }
    }
    return nullptr;
}

} // namespace

void SaveOptionKeys(const std::vector<TOptionKey>& keys) {
    std::lock_guard lock(AdminLock());
    SaveOptionKeysHeld(keys);
}

std::vector<TShownSystemOption> ShownSystemOptions(const profile::Profile& file) {
    std::vector<TShownSystemOption> shown;
    for (const TOptionRule& rule : SystemOptionRules()) {
        TShownSystemOption option;
        // Points into the list SystemOptionRules returns, so that list must outlive the result.
        option.Rule = &rule;
        const std::optional<std::string> stored = file.Value(rule.Section, rule.Key);
        option.Stored = stored.has_value();
        std::int32_t number = 0;
        switch (rule.Kind) {
        case TOptionKind::Number:
            profile::TryParseProfileInteger(rule.Default, number);
            option.Text = std::to_string(file.Integer(rule.Section, rule.Key, number));
            break;
        case TOptionKind::Switch:
            option.Text = file.Bool(rule.Section, rule.Key, false) ? "1" : "0";
            break;
        default:
            option.Text = stored.value_or(rule.Default);
            break;
        }
        if (std::string_view(rule.Key) == "Connection") {
            std::string hidden = HideConnectionPasswords(option.Text);
            // Compared before the text is replaced: a difference is the only sign that something
            // was hidden.
            option.Hidden = hidden != option.Text;
            option.Text = std::move(hidden);
        }
        shown.push_back(std::move(option));
    }
    return shown;
}

std::vector<TOptionKey> CheckedSystemOptionKeys(const std::vector<TSystemOptionEntry>& entries,
                                                const profile::Profile& file,
                                                const std::string& fileName) {
    // Unknown names need a pass of their own, since the loop below walks the rules and would
    // silently skip them.
    for (const TSystemOptionEntry& entry : entries) {
        if (SystemOptionRule(entry.Key) == nullptr) {
            throw Exception("no system option is named " + entry.Key);
        }
    }
    // Every entry is checked before anything is written, in the rules' order.
    std::vector<TOptionKey> keys;
    for (const TShownSystemOption& inFile : ShownSystemOptions(file)) {
        const TOptionRule& rule = *inFile.Rule;
        // Takes the first entry with the key; a second one for the same key has no effect.
        const auto entry =
            std::find_if(entries.begin(), entries.end(),
                         [&](const TSystemOptionEntry& e) { return e.Key == rule.Key; });
        if (entry == entries.end()) {
            continue;
        }
        // A key missing from the file shows its default, and that text still has to pass its rule
        // even when it comes back unedited.
        const bool unchanged = inFile.Stored && entry->Text == inFile.Text;
        std::string value = unchanged ? entry->Text : CheckOptionEntry(rule, entry->Text);
        if (std::string_view(rule.Key) == "Connection") {
            // The text as shown, or edited from it: the stored passwords
            // stay where it shows "***".
            const std::string stored = file.String(rule.Section, rule.Key, "");
            const std::optional<std::string> restored = RestoreConnectionPasswords(value, stored);
            if (!restored) {
                throw EOptionRefused(
                    OptionLabel(rule) +
                    GBK("中的 *** 代表已保存的密码，但已保存的连接文字在那里没有密码：请输入密码"));
            }
            // An unedited connection text ends here once its passwords are back, so the key is not
            // rewritten.
            if (*restored == stored) {
                continue;
            }
            value = *restored;
        }
        keys.push_back({fileName, rule.Section, rule.Key, value});
    }
    return keys;
}

void SaveSystemOptions(const std::vector<TSystemOptionEntry>& entries,
                       const std::string& fileName) {
    // Held from the read to the last write: the passwords put back into the connection text come
    // from the file as it stands, and no other save in this process can come between.
    std::lock_guard lock(AdminLock());
    const std::vector<TOptionKey> keys =
        CheckedSystemOptionKeys(entries, profile::Profile::Read(OptionFileOf(fileName)), fileName);
    // Reached only when every entry has passed, so a refused one leaves the file as it was.
    SaveOptionKeysHeld(keys);
}
