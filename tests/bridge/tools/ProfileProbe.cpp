// profile-probe.exe: asks the Windows profile reader (GetPrivateProfileStringA)
// what it reads, so that the tests can hold our reader against it under wine.
//
// Standard input: one query a line, "FILE<TAB>SECTION<TAB>KEY", each field
// in hexadecimal (two digits a byte), so that any byte can be asked for.
// Standard output: one answer a line, "-" when the reader gave the default,
// otherwise "=" followed by the value in hexadecimal.

#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos
                                                                       : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

} // namespace

int main() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    // A default no file holds, so that "the default" can be told apart.
    const char* const kDefault = "\x01probe-default\x01";
    std::string line;
    for (int c; (c = std::getchar()) != EOF;) {
        if (c != '\n') {
            line.push_back(static_cast<char>(c));
            continue;
        }
        const std::vector<std::string> fields = Fields(line);
        line.clear();
        if (fields.size() != 3) {
            std::fputs("?\n", stdout);
            continue;
        }
        const std::string file = FromHex(fields[0]);
        const std::string section = FromHex(fields[1]);
        const std::string key = FromHex(fields[2]);
        std::vector<char> buffer(65536);
        const DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), kDefault,
                                                 buffer.data(), static_cast<DWORD>(buffer.size()),
                                                 file.c_str());
        const std::string value(buffer.data(), n);
        if (value == kDefault) {
            std::fputs("-\n", stdout);
        } else {
            std::fputs(("=" + ToHex(value) + "\n").c_str(), stdout);
        }
    }
    std::fflush(stdout);
    return 0;
}
