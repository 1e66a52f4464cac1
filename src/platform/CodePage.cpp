#include "platform/CodePage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iconv.h>

namespace {

// One converter per direction and thread: iconv_t carries state and costs
// far more to open than to use.
class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (cd_ != reinterpret_cast<iconv_t>(-1)) {
            iconv_close(cd_);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts `in`; where a character cannot be converted (or is malformed),
    // writes "?" and skips `skip(rest)` bytes of the input.
    template <typename Skip> std::string Convert(std::string_view in, Skip skip) {
        std::string out;
        if (cd_ == reinterpret_cast<iconv_t>(-1)) {
            return out;
        }
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        out.resize(in.size() * 2 + 16);
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        size_t used = 0;
        while (srcLeft > 0) {
            char* dst = out.data() + used;
            size_t dstLeft = out.size() - used;
            size_t rc = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            used = out.size() - dstLeft;
            if (rc != static_cast<size_t>(-1)) {
                break;
            }
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ or EINVAL: one character that cannot be converted.
            if (out.size() - used < 1) {
                out.resize(out.size() * 2);
            }
            out[used++] = '?';
            size_t n = skip(std::string_view(src, srcLeft));
            src += n;
            srcLeft -= n;
            iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

// Length of the UTF-8 character at the start of `s` (1 for a stray byte).
size_t Utf8CharLength(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF8 ? 4 : 1;
    if (n > s.size()) {
        return 1;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return n;
}

// A GBK character is one ASCII byte, or a lead byte and a trail byte.
size_t GbkCharLength(std::string_view s) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (IsGbkLeadByte(c) && s.size() >= 2) {
        const auto t = static_cast<unsigned char>(s[1]);
        if (t >= 0x40 && t <= 0xFE && t != 0x7F) {
            return 2;
        }
    }
    return 1;
}

bool IsAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string Utf8ToGbk(std::string_view utf8) {
    if (IsAscii(utf8)) {
        return std::string(utf8);
    }
    thread_local Converter converter("GBK", "UTF-8");
    return converter.Convert(utf8, Utf8CharLength);
}

std::string GbkToUtf8(std::string_view gbk) {
    if (IsAscii(gbk)) {
        return std::string(gbk);
    }
    thread_local Converter converter("UTF-8", "GBK");
    return converter.Convert(gbk, GbkCharLength);
}

std::vector<std::string> CharactersGbkLacks(std::string_view utf8) {
    std::vector<std::string> lacking;
    auto add = [&lacking](std::string name) {
        if (std::find(lacking.begin(), lacking.end(), name) == lacking.end()) {
            lacking.push_back(std::move(name));
        }
    };
    char name[16];
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = Utf8CharLength(utf8.substr(i));
        if (n == 1) {
            std::snprintf(name, sizeof name, "0x%02X", c);
            add(name);
            ++i;
            continue;
        }
        const std::string_view one = utf8.substr(i, n);
        if (Utf8ToGbk(one) == "?") {
            unsigned cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
            for (std::size_t k = 1; k < n; ++k) {
                cp = (cp << 6) | (static_cast<unsigned char>(one[k]) & 0x3F);
            }
            std::snprintf(name, sizeof name, "U+%04X", cp);
            add(name);
        }
        i += n;
    }
    return lacking;
}

std::string DecodeWireText(std::string_view bytes) {
    // Check the sequences first: one bad one empties the whole text. Code
    // points beyond U+FFFF, and surrogates, become "?" (GBK has neither).
    std::string clean;
    clean.reserve(bytes.size());
    // One byte order mark at the start, as some clients write it, is no text.
    size_t i = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    const size_t n = bytes.size();
    bool ascii = true;
    while (i < n) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t len = 0;
        if (c < 0x80) {
            // A run of ASCII is taken whole.
            size_t end = i + 1;
            while (end < n && static_cast<unsigned char>(bytes[end]) < 0x80) {
                ++end;
            }
            clean.append(bytes.data() + i, end - i);
            i = end;
            continue;
        }
        ascii = false;
        if (c >= 0xC0 && c < 0xE0) {
            len = 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            len = 3;
        } else if (c >= 0xF0 && c < 0xF8) {
            len = 4;
        } else {
            return std::string(); // a continuation byte without its lead, or no lead at all
        }
        if (i + len > n) {
            return std::string(); // cut off at the end
        }
        for (size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) {
                return std::string();
            }
        }
        unsigned cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        }
        if (len == 4 || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x80) {
            // Beyond U+FFFF, a surrogate, or an overlong form of ASCII: a
            // character GBK cannot represent.
            clean.push_back('?');
        } else {
            clean.append(bytes.substr(i, len));
        }
        i += len;
    }
    if (ascii) {
        return clean; // ASCII is the same in GBK
    }
    return Utf8ToGbk(clean);
}

std::string EscapeControls(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string line;
    line.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            line += "\\r";
        } else if (c == '\n') {
            line += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            line += "\\x";
            line += kHex[c >> 4];
            line += kHex[c & 0xF];
        } else {
            line += ch;
        }
    }
    return line;
}
