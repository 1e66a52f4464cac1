/*
 * Turns the [WebConsole] section into checked values and a list of warnings. Load reads the option
 * file and passes it to Read, which takes each setting in turn, replaces or clamps numbers out of
 * range and adds a line to Warnings for what it finds wrong. Nothing here stops the start: a
 * setting that rules the console out, such as a certificate without its key, is only reported, and
 * the caller has to act on it. The port is settled before it is compared with the door lock's, and
 * both file names before the key's permissions are looked at.
 */
#include "server/console/ConsoleSettingsUnit.h"

#include "platform/CodePage.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

constexpr const char* kSection = "WebConsole";
constexpr std::int32_t kPortOffset = 1000;
constexpr std::int32_t kDefaultSessionMinutes = 15;
constexpr std::int32_t kMostSessionMinutes = 24 * 60;
constexpr const char* kDefaultMetricsClients = "127.0.0.1, ::1";

// Every line of a list setting must allow an address; each mistake is told
// and allows nothing.
TAllowedClients ReadList(const profile::Profile& file, const char* key, const std::string& fallback,
                         std::vector<std::string>& warnings, std::string* text) {
    const auto lines = file.All(kSection, key);
    std::vector<std::string> values;
    for (const auto& line : lines) {
        // A line without a value counts as an empty one. It still fills the list, so the fallback
        // below applies only when the key does not occur at all.
        values.push_back(line.value_or(""));
    }
    if (values.empty()) {
        values.push_back(fallback);
    }
    const std::string name = std::string("[WebConsole] ") + key;
    if (values.size() > 1) {
        warnings.push_back(GBK("警告：") + name + GBK(" 出现了 ") + std::to_string(values.size()) +
                           GBK(" 次：只接受每一行都允许的地址；请只留一行"));
    }
    TAllowedClients allowed;
    for (const std::string& value : values) {
        std::vector<std::string> malformed;
        // Each line narrows the result further, so a second line can take addresses away but not
        // add any.
        allowed.Require(TAllowedClients::Parse(value, &malformed));
        for (const std::string& entry : malformed) {
            warnings.push_back(
                entry.empty()
                    ? GBK("警告：") + name +
                          GBK(" 中有空项（多余的逗号），它不允许任何地址；其余各项照常有效")
                    : GBK("警告：") + name + GBK(" 中的“") + entry +
                          GBK("”不是地址或网络，它不允许任何地址；其余各项照常有效"));
        }
    }
    if (allowed.Nobody()) {
        warnings.push_back(GBK("警告：") + name + GBK(" 中没有一项有效：任何地址都不能连接"));
    }
    // With several lines this is the first one's text, while the returned list is what all of them
    // allow together.
    if (text != nullptr) {
        *text = values.front();
    }
    return allowed;
}

std::string InFolder(const std::string& dir, const std::string& name) {
    // An empty name stays empty: with the folder put before it, Read could no longer tell that a
    // file was not named.
    if (name.empty() || name.front() == '/') {
        return name;
    }
    return dir + name;
}

// A console key that any account may read: whoever reads it can pose as
// the console to the administrator's browser.
void KeyReadableWarning(const std::string& keyFile, std::vector<std::string>& warnings) {
    struct stat info {};
    // stat follows links, so the type and the mode are those of the key itself, not of a link to
    // it.
    if (::stat(keyFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        (info.st_mode & S_IROTH) == 0) {
        return; // missing: made at the start, 0600
    }
    std::string target = keyFile;
    std::string named = keyFile;
    struct stat link {};
    // lstat looks at the name itself. For a link, the warning shows both paths, and the chmod it
    // suggests names the resolved file; if that cannot be resolved, the name as given is used.
    if (::lstat(keyFile.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(keyFile.c_str(), resolved) != nullptr) {
            target = resolved;
        }
        named += GBK("（链接，指向 ") + target + GBK("）");
    }
    char mode[8];
    // The mask drops the file type bits and leaves four octal digits, such as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    warnings.push_back(GBK("警告：控制台的私钥 ") + named + GBK(" 任何账户都能读取（权限 ") + mode +
                       GBK("）：读到它的人能冒充控制台；请执行 chmod 600 ") + target);
}

} // namespace

void TConsoleSettings::Read(const profile::Profile& file, const std::string& dir,
                            std::int32_t doorlockPortNo) {
    // Warnings of an earlier Read would otherwise be repeated.
    Warnings.clear();
    const std::optional<std::string> enabled = file.Value(kSection, "Enabled");
    Enabled = file.Bool(kSection, "Enabled", true);
    // An absent key is no mistake and gives no warning; for odd text, the warning tells which
    // value Bool settled on.
    if (enabled && *enabled != "0" && *enabled != "1") {
        Warnings.push_back(GBK("警告：[WebConsole] Enabled=") + *enabled +
                           GBK(" 既不是 0 也不是 1：按 ") + (Enabled ? "1" : "0") + GBK(" 处理"));
    }
    // Clamped before the offset is added, so the default is itself a valid port: 8886 gives 9886,
    // 65000 gives 64535 + 1000 = 65535, and 0 gives 1001.
    const std::int32_t defaultPort =
        std::clamp(doorlockPortNo, 1, 65535 - kPortOffset) + kPortOffset;
    Port = file.Integer(kSection, "Port", defaultPort);
    if (Port < 1 || Port > 65535) {
        Warnings.push_back(GBK("警告：[WebConsole] Port=") + std::to_string(Port) +
                           GBK(" 不在 1-65535 之内：控制台使用端口 ") +
                           std::to_string(defaultPort));
        Port = defaultPort;
    }
    if (Port == doorlockPortNo) {
        Warnings.push_back(
            GBK("警告：[WebConsole] Port 与 [SysOption] DoorlockPortNo 相同：控制台无法启动"));
    }
    AllowedClients = ReadList(file, "AllowedClients", "", Warnings, &AllowedClientsText);
    MetricsClients = ReadList(file, "MetricsClients", kDefaultMetricsClients, Warnings, nullptr);
    CertFile = InFolder(dir, file.String(kSection, "CertFile", ""));
    KeyFile = InFolder(dir, file.String(kSection, "KeyFile", ""));
    // True when exactly one of the two is named.
    if (CertFile.empty() != KeyFile.empty()) {
        Warnings.push_back(GBK("警告：[WebConsole] CertFile 和 KeyFile 要同时给出：控制台不启动"));
    } else if (Enabled) {
        // Without a named key, the one in the data folder is checked, since that is the one the
        // console will use.
        KeyReadableWarning(KeyFile.empty() ? dir + kConsoleKeyName : KeyFile, Warnings);
    }
    SessionMinutes = file.Integer(kSection, "SessionMinutes", kDefaultSessionMinutes);
    if (SessionMinutes < 1 || SessionMinutes > kMostSessionMinutes) {
        // Goes to the nearest bound, not to the default as Port does: 0 becomes 1 and 2000 becomes
        // 1440.
        const std::int32_t taken = std::clamp(SessionMinutes, 1, kMostSessionMinutes);
        Warnings.push_back(GBK("警告：[WebConsole] SessionMinutes=") +
                           std::to_string(SessionMinutes) + GBK(" 不在 1-1440 之内：使用 ") +
                           std::to_string(taken));
        SessionMinutes = taken;
    }
}

void TConsoleSettings::Load(const std::string& optionFileName, const std::string& dir,
                            std::int32_t doorlockPortNo) {
    Read(profile::Profile::Read(optionFileName), dir, doorlockPortNo);
}
