// Arbitrary bytes through the profile-file rules, in memory: finding a value,
// setting it, removing it. Besides crashes it checks what the writer promises:
// a key set reads back as written, setting it again changes nothing, and no
// other key of the file changes its value.
//
// Input: byte 0 picks the section, byte 1 the key, byte 2 the other key that
// must stay as it was; then the value up to the first NUL; then the content.
#include "platform/ProfileFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Names as the program uses them, in other cases, and GBK ones (one with a
// trail byte that looks like a letter).
constexpr std::string_view kNames[] = {
    "SysOption",
    "DoorlockOption",
    "sysoption",
    "DOORLOCKOPTION",
    "Password",
    "password",
    "PortName",
    "ClientID",
    "S",
    "s",
    "K",
    "Defaults",
    "\xC3\xDC\xC2\xEB",
    "\xB0\x41",
    "\xB0\x61",
    "a b",
};
constexpr size_t kNameCount = sizeof kNames / sizeof kNames[0];

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

// What a reader gives back for a written value: blanks trimmed, one pair of
// matching quotes taken off.
std::string AsRead(std::string_view v) {
    while (!v.empty() && IsBlank(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && IsBlank(v.back())) {
        v.remove_suffix(1);
    }
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
    }
    return std::string(v);
}

// Could the two names be one for the reader? ASCII case folded on every byte
// says yes more often than the reader does, which only skips a check.
bool MaybeSame(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    const std::string_view section = kNames[data[0] % kNameCount];
    const std::string_view key = kNames[data[1] % kNameCount];
    const std::string_view other = kNames[data[2] % kNameCount];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    const size_t nul = rest.find('\0');
    std::string value(rest.substr(0, nul == std::string_view::npos ? 0 : nul));
    const std::string_view content = nul == std::string_view::npos ? rest : rest.substr(nul + 1);
    // A value is one line.
    std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
    // A file with a UTF-8 byte order mark keeps its texts as UTF-8, so only
    // what converts both ways comes back as written: ASCII here.
    if (content.substr(0, 3) == "\xEF\xBB\xBF") {
        std::erase_if(value, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    }

    std::int32_t number = 0;
    if (const std::optional<std::string> found = profile::FindValue(content, section, key)) {
        profile::TryParseProfileInteger(*found, number);
    }
    profile::TryParseProfileInteger(value, number);

    const std::string after = profile::SetValue(content, section, key, value);
    Check(profile::FindValue(after, section, key) == AsRead(value));
    Check(profile::SetValue(after, section, key, value) == after);

    const std::string removed = profile::RemoveKey(after, section, key);
    Check(removed.size() < after.size());

    for (const std::string_view s : {section, other}) {
        for (const std::string_view k : kNames) {
            if (MaybeSame(s, section) && MaybeSame(k, key)) {
                continue;
            }
            const std::optional<std::string> before = profile::FindValue(content, s, k);
            Check(profile::FindValue(after, s, k) == before);
            Check(profile::FindValue(removed, s, k) == before);
        }
    }
    return 0;
}
