/*
 * Holds the rules for the editable options in two tables and tests values against them. A new
 * entry goes through CheckOptionEntry, which returns the text to store or throws EOptionRefused
 * with a GBK message. A value already stored goes through StoredOptionBreach, which never refuses
 * but describes the breach in English. Both pick their tests by the rule's Kind, so adding an
 * option of an existing kind means adding a table row. The tables are built on first use and stay
 * unchanged, so references and pointers to rules remain valid.
 */
#include "admin/OptionRulesUnit.h"

#include "admin/AdminCommandsUnit.h"
#include "platform/ClientAddress.h"
#include "platform/CodePage.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

// Days a check-in or check-out time may be moved: a year (a leap one).
constexpr std::int64_t kMostDelayMinutes = 1440 * 366;
// The longest a path, an address list or a connection text may be.
constexpr std::size_t kMostLineBytes = 4096;

// Copies the names into strings owned by the rule; std::begin and std::end accept plain arrays as
// well as containers.
std::vector<std::string> ListOf(const auto& items) {
    return std::vector<std::string>(std::begin(items), std::end(items));
}

bool IsControl(char c) {
    // Where char is signed, a GBK byte such as 0xB0 is negative and would pass for a control
    // character without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// Explicit ranges keep the answer independent of the locale, and no byte of 0x80 or above passes.
bool IsLetterOrDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The entry as a message quotes it: control characters as the log shows
// them, and no more than 32 bytes (a GBK character kept whole).
std::string Quoted(const std::string& entry) {
    constexpr std::size_t kMostQuoted = 32;
    // Escaping comes first, so the 32-byte limit applies to the text as shown, not as typed.
    std::string text = EscapeControls(entry);
    if (text.size() > kMostQuoted) {
        std::size_t cut = 0;
        // Steps over whole characters. After 31 ASCII bytes a two-byte character would end at 33,
        // so the cut stays at 31; after 30 it ends at 32 and is kept. The index stays inside the
        // text, which is longer than 32 bytes here.
        while (cut < text.size()) {
            const std::size_t next =
                cut + (IsGbkLeadByte(static_cast<unsigned char>(text[cut])) ? 2 : 1);
            if (next > kMostQuoted) {
                break;
            }
            cut = next;
        }
        text = text.substr(0, cut) + "...";
    }
    return GBK("“") + text + GBK("”");
}

// The reason follows the label directly, so callers phrase it as the rest of a sentence. Since
// this never returns, the code after a call can rely on the tested condition.
[[noreturn]] void Refuse(const TOptionRule& rule, const std::string& why) {
    throw EOptionRefused(OptionLabel(rule) + why);
}

// A decimal whole number: blanks, an optional sign, digits and nothing
// after them. None for anything else or beyond 64 bits.
std::optional<std::int64_t> DecimalNumber(const std::string& text) {
    // Only spaces are skipped, so a leading tab makes the entry no number. Empty and all-blank
    // entries end here too.
    std::size_t i = text.find_first_not_of(' ');
    if (i == std::string::npos) {
        return std::nullopt;
    }
    bool negative = false;
    if (text[i] == '-' || text[i] == '+') {
        negative = text[i] == '-';
        ++i;
    }
    // A sign with nothing after it is no number; a blank after the sign fails in the digit loop.
    if (i == text.size()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    // 2^63 is the magnitude of the smallest 64-bit number, one more than the largest positive one.
    constexpr std::uint64_t kMost = std::uint64_t{1} << 63;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, so the sum cannot pass kMost. With 922337203685477580 so far,
        // the digit 8 fits and gives exactly 2^63, while 9 lowers the limit to 922337203685477579
        // and is refused.
        if (magnitude > (kMost - digit) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 is allowed with a minus sign alone.
    if (!negative && magnitude == kMost) {
        return std::nullopt;
    }
    // Subtracting while still unsigned avoids negating a signed value, which would overflow for
    // the smallest number.
    return negative ? static_cast<std::int64_t>(0 - magnitude)
                    : static_cast<std::int64_t>(magnitude);
}

// The text rules shared by Text and AddressList: one line, not too long,
// and letters and digits where the rule wants them.
void CheckText(const TOptionRule& rule, const std::string& entry) {
    if (std::any_of(entry.begin(), entry.end(), IsControl)) {
        Refuse(rule, GBK("不能含换行符或其他控制字符"));
    }
    if (entry.size() > rule.MostBytes) {
        Refuse(rule,
               GBK("最多 ") + std::to_string(rule.MostBytes) +
                   (rule.LettersAndDigits ? GBK(" 个字符") : GBK(" 个字符（一个汉字占 2 个）")) +
                   GBK("，输入的有 ") + std::to_string(entry.size()) + GBK(" 个"));
    }
    if (rule.LettersAndDigits && !std::all_of(entry.begin(), entry.end(), IsLetterOrDigit)) {
        Refuse(rule, GBK("只能由英文字母和数字组成"));
    }
}

// Fields left out take the defaults in TOptionRule, so a Number needs its High and a Text its
// MostBytes: with 0, a Text would refuse everything but an empty entry. The initializers must
// follow the order in which the struct declares its fields.
std::vector<TOptionRule> MakeLockOptionRules() {
    return {
        {.Section = "DoorlockOption",
         .Key = "PortName",
         .Kind = TOptionKind::Choice,
         .Label = "端口",
         .Help = "编码器所接的串口；使用 wine 桥接时，改动在重新启动后生效",
         .Choices = ListOf(kPortNames)},
        {.Section = "DoorlockOption",
         .Key = "LockTypeName",
         .Kind = TOptionKind::Choice,
         .Label = "卡类型",
         .Help = "编码器和卡的型号",
         .Choices = ListOf(kLockTypeNames)},
        {.Section = "DoorlockOption",
         .Key = "Password",
         .Kind = TOptionKind::Text,
         .Label = "门锁系统密码",
         .Help = "门锁系统的密码，原样交给编码器库；最多 8 个英文字母或数字",
         .MostBytes = 8,
         .LettersAndDigits = true,
         .Secret = true},
        {.Section = "DoorlockOption",
         .Key = "ClientID",
         .Kind = TOptionKind::Number,
         .Label = "客户标识",
         .Help = "门锁系统给酒店的客户标识，0 到 4294967295",
         .Low = 0,
         .High = std::numeric_limits<std::uint32_t>::max()},
        {.Section = "DoorlockOption",
         .Key = "SectorNo",
         .Kind = TOptionKind::Number,
         .Label = "扇区号",
         .Help = "卡上写入的扇区，0 到 255",
         .Low = 0,
         .High = 255},
        {.Section = "DoorlockOption",
         .Key = "PubDoor",
         .Kind = TOptionKind::Text,
         .Label = "公共门",
         .Help = "每张宾客卡的公共门字段，最多 8 个字符（一个汉字占 2 个）",
         .MostBytes = 8},
    };
}

// The tables are split by who edits them, not by section: DelayMinutes is here although it belongs
// to DoorlockOption. Both delays may run from -527040 to 527040 minutes, 366 days either way.
// CheckOptionEntry returns a Connection as typed, *** included.
std::vector<TOptionRule> MakeSystemOptionRules() {
    return {
        {.Section = "SysOption",
         .Key = "DoorlockPortNo",
         .Kind = TOptionKind::Number,
         .Label = "门锁接口端口",
         .Help = "酒店管理软件连接的 TCP 端口，1 到 65535；未设 [WebConsole] Port "
                 "时，控制台的端口随它而定（此端口加 1000）",
         .Default = "8886",
         .Low = 1,
         .High = 65535},
        {.Section = "DoorlockOption",
         .Key = "DelayMinutes",
         .Kind = TOptionKind::Number,
         .Label = "入住时间提前（分钟）",
         .Help = "写卡时把入住时间提前的分钟数，负数为推后",
         .Default = "0",
         .Low = -kMostDelayMinutes,
         .High = kMostDelayMinutes},
        {.Section = "DoorlockOption",
         .Key = "DelayMinutes2",
         .Kind = TOptionKind::Number,
         .Label = "退房时间推后（分钟）",
         .Help = "写卡时把退房时间推后的分钟数，负数为提前",
         .Default = "0",
         .Low = -kMostDelayMinutes,
         .High = kMostDelayMinutes},
        {.Section = "DoorlockOption",
         .Key = "UseNativeDoorlockDb",
         .Kind = TOptionKind::Switch,
         .Label = "记录房间的入住时间",
         .Help = "开：每张新卡记下房间的入住时间，复制卡写入该房间最后一张新卡的入住时间"},
        {.Section = "DoorlockOption",
         .Key = "SaveDoorlockRecord",
         .Kind = TOptionKind::Switch,
         .Label = "保存发卡记录",
         .Help = "开：每次写卡（无论成败）都在记录库中加一条发卡记录"},
        {.Section = "SysOption",
         .Key = "AllowedClients",
         .Kind = TOptionKind::AddressList,
         .Label = "允许的客户端",
         .Help = "可以连接门锁接口的地址或网络，以逗号分隔（如 127.0.0.1, 192.168.1.0/24）；"
                 "空为所有地址",
         .MostBytes = kMostLineBytes},
        {.Section = "SysOption",
         .Key = "CardWaitTimeout",
         .Kind = TOptionKind::Number,
         .Label = "等待编码器（秒）",
         .Help = "一张卡检查完后最多等编码器多少秒，1 到 600；过时不写卡",
         .Default = "20",
         .Low = 1,
         .High = 600},
        {.Section = "RecordStore",
         .Key = "Connection",
         .Kind = TOptionKind::Text,
         .Label = "记录库连接",
         .Help = "PostgreSQL 的连接文字（libpq 的格式）；空为数据文件夹中的 "
                 "Client.mdb；密码显示为 ***，保留 *** 即保留已保存的密码",
         .MostBytes = kMostLineBytes},
        {.Section = "RecordStore",
         .Key = "PasswordFile",
         .Kind = TOptionKind::Text,
         .Label = "数据库密码文件",
         .Help = "libpq 的密码文件；空为数据文件夹中的 pgpass（存在时）",
         .MostBytes = kMostLineBytes},
        {.Section = "RecordStore",
         .Key = "RoomLockTimeout",
         .Kind = TOptionKind::Number,
         .Label = "等待房间（秒）",
         .Help = "另一台前台或程序正在写同一房间的卡时，一张卡最多等多少秒，1 到 600",
         .Default = "5",
         .Low = 1,
         .High = 600},
        {.Section = "RecordStore",
         .Key = "Desk",
         .Kind = TOptionKind::Text,
         .Label = "前台名称",
         .Help = "写入每条发卡记录的前台名称；空为本机主机名加端口（如 frontdesk1:8886）",
         .MostBytes = 100},
    };
}

// Ignores case for ASCII letters alone, adding 32 to turn "A" (65) into "a" (97). Comparing the
// sizes first keeps std::equal from reading past the end of b.
bool SameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

} // namespace

const std::vector<TOptionRule>& LockOptionRules() {
    // Built once, on the first call; the language guarantees this even when several threads arrive
    // together.
    static const std::vector<TOptionRule> rules = MakeLockOptionRules();
    return rules;
}

const std::vector<TOptionRule>& SystemOptionRules() {
    static const std::vector<TOptionRule> rules = MakeSystemOptionRules();
    return rules;
}

// Searches the lock options before the system options. The pointer leads into a static table, so
// the caller must not free it and may keep it.
const TOptionRule* FindOptionRule(std::string_view section, std::string_view key) {
    for (const auto* rules : {&LockOptionRules(), &SystemOptionRules()}) {
        for (const TOptionRule& rule : *rules) {
            if (SameName(rule.Section, section) && SameName(rule.Key, key)) {
                return &rule;
            }
        }
    }
    return nullptr;
}

std::string OptionLabel(const TOptionRule& rule) {
    return Utf8ToGbk(rule.Label);
}

std::string OptionHelp(const TOptionRule& rule) {
    return Utf8ToGbk(rule.Help);
}

// Callers should store the returned text rather than their own entry, since a number may come back
// rewritten.
std::string CheckOptionEntry(const TOptionRule& rule, const std::string& entry) {
    switch (rule.Kind) {
    case TOptionKind::Number: {
        const std::optional<std::int64_t> number = DecimalNumber(entry);
        // A missing number is tested first, so the range comparisons never read an empty optional.
        if (!number || *number < rule.Low || *number > rule.High) {
            Refuse(rule, GBK("必须是 ") + std::to_string(rule.Low) + GBK(" 到 ") +
                             std::to_string(rule.High) + GBK(" 之间的整数") +
                             (rule.Secret ? std::string() : GBK("，输入的是") + Quoted(entry)));
        }
        // Writing the number out again gives one form for each value: " +007" becomes "7" and "-0"
        // becomes "0".
        return std::to_string(*number);
    }
    case TOptionKind::Switch:
        if (entry != "0" && entry != "1") {
            Refuse(rule, GBK("只能是开或关"));
        }
        return entry;
    case TOptionKind::Choice:
        // The match is exact, including case. Empty means that nothing is chosen and is accepted.
        if (!entry.empty() &&
            std::find(rule.Choices.begin(), rule.Choices.end(), entry) == rule.Choices.end()) {
            std::string list;
            for (const std::string& choice : rule.Choices) {
                list += (list.empty() ? "" : GBK("、")) + choice;
            }
            Refuse(rule, GBK("必须是 ") + list + GBK(" 之一（或不选）") + GBK("，输入的是") +
                             Quoted(entry));
        }
        return entry;
    case TOptionKind::Text:
        CheckText(rule, entry);
        return entry;
    case TOptionKind::AddressList: {
        CheckText(rule, entry);
        // Read as the listener reads it: a list with no good entry allows
        // nobody, which is no list to save either.
        std::vector<std::string> malformed;
        const TAllowedClients list = TAllowedClients::Parse(entry, &malformed);
        // Quotes the first bad item when there is one; if the list merely admits nobody, the whole
        // entry is quoted.
        if (!malformed.empty() || list.Nobody()) {
            Refuse(rule,
                   GBK("中") + Quoted(malformed.empty() ? entry : malformed.front()) +
                       GBK("不是地址或网络（例如 192.168.1.20 或 192.168.1.0/24，以逗号分隔）"));
        }
        return entry;
    }
    }
    return entry;
}

std::optional<std::string> StoredOptionBreach(const TOptionRule& rule, const std::string& stored) {
    switch (rule.Kind) {
    case TOptionKind::Number: {
        std::int32_t number = 0;
        // Text that is no number is not reported as a breach here.
        if (!profile::TryParseProfileInteger(stored, number)) {
            return std::nullopt;
        }
        // The 32 bits of a client identifier are all it can hold.
        if (rule.Low == 0 && rule.High == std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
        if (number < rule.Low || number > rule.High) {
            // A negative lower limit is joined with "to", as in "-527040 to 527040", because a
            // dash would blur with the minus sign; otherwise it reads "1-65535".
            return "is outside " + std::to_string(rule.Low) + (rule.Low < 0 ? " to " : "-") +
                   std::to_string(rule.High);
        }
        return std::nullopt;
    }
    case TOptionKind::Text:
    case TOptionKind::AddressList:
        // Applies the tests of CheckText in the same order, but returns the first breach instead
        // of throwing. The messages give sizes and never the value, which may be a password. An
        // address list is not parsed here.
        if (std::any_of(stored.begin(), stored.end(), IsControl)) {
            return std::string("holds a control character");
        }
        if (stored.size() > rule.MostBytes) {
            return "is longer than " + std::to_string(rule.MostBytes) + " bytes (" +
                   std::to_string(stored.size()) + ")";
        }
        if (rule.LettersAndDigits && !std::all_of(stored.begin(), stored.end(), IsLetterOrDigit)) {
            return std::string("holds characters other than ASCII letters and digits");
        }
        return std::nullopt;
    case TOptionKind::Switch:
    case TOptionKind::Choice:
        // Stored switches and choices are never reported, whatever they hold.
        return std::nullopt;
    }
    return std::nullopt;
}
