/*
 * Splits a log file into entries by looking for time stamps at line starts. Both public functions
 * read the whole file and hand it to Entries, which yields begin and end offsets and judges the
 * form on the way.
 */
#include "support/LogReader.h"

#include "support/TempDir.h"

namespace {

bool IsStamp(const std::string& s, size_t at) {
    static const char shape[] = "dddd-dd-dd dd:dd:dd ";
    // Needs at <= s.size(), or the subtraction wraps round; the callers keep to that.
    if (s.size() - at < 20) {
        return false;
    }
    for (size_t k = 0; k < 20; ++k) {
        const char c = s[at + k];
        if (shape[k] == 'd' ? !(c >= '0' && c <= '9') : c != shape[k]) {
            return false;
        }
    }
    return true;
}

// Splits at CR LF followed by a time stamp (or by the end of the file).
std::vector<std::pair<size_t, size_t>> Entries(const std::string& bytes, bool& wellFormed) {
    std::vector<std::pair<size_t, size_t>> entries;
    wellFormed = bytes.empty() || IsStamp(bytes, 0);
    size_t start = 0;
    while (start < bytes.size()) {
        size_t search = start + 20;
        size_t end = std::string::npos;
        while ((search = bytes.find("\r\n", search)) != std::string::npos) {
            // In a stamped entry "a\r\nb\r\n" the first break stays in the text, because "b"
            // starts no stamp.
            if (search + 2 == bytes.size() || IsStamp(bytes, search + 2)) {
                end = search;
                break;
            }
            search += 2;
        }
        // An unterminated last entry is still returned, running to the end of the file.
        if (end == std::string::npos) {
            wellFormed = false;
            end = bytes.size();
        }
        entries.emplace_back(start, end);
        start = end + 2;
    }
    return entries;
}

} // namespace

std::vector<std::string> ReadLogEntries(const std::string& logFileName) {
    const std::string bytes = ReadFileBytes(logFileName);
    bool wellFormed = false;
    std::vector<std::string> texts;
    for (const auto& [begin, end] : Entries(bytes, wellFormed)) {
        // A malformed file shorter than a stamp gives one empty text.
        texts.push_back(begin + 20 <= end ? bytes.substr(begin + 20, end - begin - 20) : "");
    }
    return texts;
}

bool LogIsWellFormed(const std::string& logFileName) {
    bool wellFormed = false;
    Entries(ReadFileBytes(logFileName), wellFormed);
    return wellFormed;
}
