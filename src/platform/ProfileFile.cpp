#include "platform/ProfileFile.h"

#include "platform/CodePage.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace profile {
namespace {

// ---- The line scanner -------------------------------------------------------

// Blanks as the Windows reader takes them: white space and Ctrl+Z, which
// old editors put at the end of a file.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\x1a';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Names match without regard to ASCII case; a GBK character (lead and trail
// byte) must match exactly, as its trail byte may look like a letter.
// The bytes of a file's text: GBK, or UTF-8 in a file with a byte order mark
// (whose bytes from 0x80 up are never ASCII, so no pairs are kept there).
enum class Bytes { Gbk, Utf8 };

bool SameName(std::string_view a, std::string_view b, Bytes bytes = Bytes::Gbk) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (bytes == Bytes::Gbk && IsGbkLeadByte(static_cast<unsigned char>(a[i]))) {
            if (a[i] != b[i]) {
                return false;
            }
            if (i + 1 < a.size()) {
                ++i;
                if (a[i] != b[i]) {
                    return false;
                }
            }
        } else if (LowerAscii(a[i]) != LowerAscii(b[i])) {
            return false;
        }
    }
    return true;
}

// A name as SameName compares it: ASCII letters folded, GBK characters kept.
void AppendFoldedName(std::string& out, std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (IsGbkLeadByte(static_cast<unsigned char>(name[i]))) {
            out.push_back(name[i]);
            if (i + 1 < name.size()) {
                out.push_back(name[++i]);
            }
        } else {
            out.push_back(LowerAscii(name[i]));
        }
    }
}

// The last "]" that is not the trail byte of a GBK character.
size_t FindClosingBracket(std::string_view s, Bytes bytes) {
    size_t found = std::string_view::npos;
    for (size_t i = 0; i < s.size(); ++i) {
        if (bytes == Bytes::Gbk && IsGbkLeadByte(static_cast<unsigned char>(s[i]))) {
            ++i;
        } else if (s[i] == ']') {
            found = i;
        }
    }
    return found;
}

// A UTF-8 byte order mark at the start of a file: the Windows reader skips it
// and reads the file as UTF-8.
constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool HasUtf8Mark(std::string_view content) {
    return content.substr(0, kUtf8Mark.size()) == kUtf8Mark;
}

enum class LineKind { Blank, Section, Key };

struct Line {
    size_t begin = 0; // first byte of the line
    size_t end = 0;   // first byte after its line break (or the end of the content)
    bool terminated = false;
    LineKind kind = LineKind::Blank;
    std::string_view name;  // section or key name, trimmed
    bool hasValue = false;  // a key line with "="
    std::string_view value; // key value, trimmed, quotes still on
};

// One line as the Windows reader takes it: a line ends at CR LF, LF or a lone
// CR. A line "[name]" opens a section, the name running to the last "]";
// every other line that is not blank is a key, the name up to the first "="
// and the value after it; a line without "=" is a key without a value (it
// reads as missing, and hides a later key of its name). A line beginning with
// ";" is no exception: its key's name begins with ";", so no look-up of the
// program ever finds it, which makes it a comment.
Line ReadLine(std::string_view content, size_t pos, Bytes bytes = Bytes::Gbk) {
    Line line;
    line.begin = pos;
    const size_t br = content.find_first_of("\r\n", pos);
    const size_t textEnd = br == std::string_view::npos ? content.size() : br;
    line.terminated = br != std::string_view::npos;
    line.end = !line.terminated ? content.size()
               : content[br] == '\r' && br + 1 < content.size() && content[br + 1] == '\n' ? br + 2
                                                                                           : br + 1;
    const std::string_view text = Trim(content.substr(pos, textEnd - pos));
    if (text.empty()) {
        line.kind = LineKind::Blank;
    } else if (const size_t close = text.front() == '[' ? FindClosingBracket(text.substr(1), bytes)
                                                        : std::string_view::npos;
               close != std::string_view::npos) {
        line.kind = LineKind::Section;
        line.name = Trim(text.substr(1, close));
    } else {
        line.kind = LineKind::Key;
        const size_t eq = text.find('=');
        line.name = Trim(text.substr(0, eq));
        line.hasValue = eq != std::string_view::npos;
        if (line.hasValue) {
            line.value = Trim(text.substr(eq + 1));
        }
    }
    return line;
}

// Where a key stands, or would stand, in a content.
struct Place {
    bool sectionFound = false;
    Line lastOfSection; // the last non-blank line of the section (its header at least)
    bool keyFound = false;
    Line keyLine;
};

// `findOnly`: only the key's value is wanted, so the scan ends at the key or
// at the end of its section.
Place Locate(std::string_view content, std::string_view section, std::string_view key,
             bool findOnly = false, Bytes bytes = Bytes::Gbk) {
    section = Trim(section);
    key = Trim(key);
    Place place;
    // Keys before the first section header belong to the section without a
    // name.
    bool inSection = section.empty();
    if (inSection) {
        place.sectionFound = true;
        place.lastOfSection.terminated = true;
    }
    for (size_t pos = 0; pos < content.size();) {
        const Line line = ReadLine(content, pos, bytes);
        pos = line.end;
        if (line.kind == LineKind::Section) {
            if (inSection) {
                break; // the first of duplicate sections wins
            }
            if (SameName(line.name, section, bytes)) {
                inSection = true;
                place.sectionFound = true;
                place.lastOfSection = line;
            }
            continue;
        }
        if (!inSection) {
            continue;
        }
        if (line.kind != LineKind::Blank) {
            place.lastOfSection = line;
        }
        if (line.kind == LineKind::Key && !place.keyFound && SameName(line.name, key, bytes)) {
            place.keyFound = true;
            place.keyLine = line;
            if (findOnly) {
                break;
            }
        }
    }
    return place;
}

// True when the content's last line (ended by its line break) is blank.
bool EndsWithBlankLine(std::string_view content) {
    if (content.empty() || content.back() != '\n') {
        return false;
    }
    content.remove_suffix(1);
    const size_t nl = content.rfind('\n');
    return Trim(nl == std::string_view::npos ? content : content.substr(nl + 1)).empty();
}

std::string Unquote(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
}

// ---- Files ------------------------------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and tells whether the close succeeded.
    bool Close() {
        if (fd_ < 0) {
            return true;
        }
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

bool ReadAll(int fd, std::string& out) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The file opened for reading; not valid when it is missing, cannot be
// opened or is not a plain file (said on standard error but for a missing
// one). Never blocks, whatever stands in the file's place.
Fd OpenForReading(const std::string& fileName) {
    Fd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) {
        if (errno != ENOENT && errno != ENOTDIR) {
            const int error = errno;
            std::fprintf(stderr, "%s cannot be read (%s): it is read as missing\n",
                         EscapeControls(fileName).c_str(), std::strerror(error));
        }
        return Fd();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "%s is not a regular file: it is read as missing\n",
                     EscapeControls(fileName).c_str());
        return Fd();
    }
    return fd;
}

[[noreturn]] void RaiseWriteError(const std::string& fileName) {
    throw EIniFileError("Unable to write to " + fileName);
}

// Writes of this process, one after the other: each reads the file, changes
// it and replaces it, so two at once would lose one change.
std::mutex writeMutex;

template <typename Change>
void ChangeFile(const std::string& fileName, unsigned newFileMode, Change change) {
    std::lock_guard lock(writeMutex);

    std::string content;
    struct stat st {};
    bool exists = false;
    {
        Fd fd(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.valid()) {
            exists = true;
            if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                !ReadAll(fd.get(), content)) {
                RaiseWriteError(fileName);
            }
        } else if (errno != ENOENT) {
            RaiseWriteError(fileName);
        }
    }
    std::optional<std::string> changed = change(std::string_view(content));
    if (!changed) {
        return; // nothing to change
    }
    if (exists) {
        // A read-only file stays as it is, although its folder would allow
        // replacing it.
        Fd probe(::open(fileName.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK));
        if (!probe.valid()) {
            RaiseWriteError(fileName);
        }
    }

    const size_t slash = fileName.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : fileName.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
    std::string tempName =
        (slash == std::string::npos ? std::string() : dir) + "." + base + ".XXXXXX";

    Fd temp(::mkostemp(tempName.data(), O_CLOEXEC));
    if (!temp.valid()) {
        RaiseWriteError(fileName);
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : static_cast<mode_t>(newFileMode & 07777);
    bool ok = ::fchmod(temp.get(), mode) == 0;
    if (ok && exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Keep the owner when we may (root saving a user's file); a user
        // cannot give a file away, and then the file becomes theirs.
        if (::fchown(temp.get(), st.st_uid, st.st_gid) != 0) {
            // The mode stays; only the owner differs.
        }
    }
    ok = ok && WriteAll(temp.get(), *changed) && ::fsync(temp.get()) == 0;
    ok = temp.Close() && ok;
    ok = ok && ::rename(tempName.c_str(), fileName.c_str()) == 0;
    if (!ok) {
        ::unlink(tempName.c_str());
        RaiseWriteError(fileName);
    }
    // The rename itself reaches the disk with the folder's entry.
    Fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        ::fsync(folder.get());
    }
}

// A section, key or value that would not stay on its line: a CR or LF in it
// would end the line and begin another, one that the reader takes for a
// section or a key of its own, and a NUL ends the text where other programs
// read it. Says which, or nothing when all three are one line.
std::optional<std::string> LineBreakIn(std::string_view section, std::string_view key,
                                       std::string_view value) {
    constexpr std::string_view kBreaks("\r\n\0", 3);
    const char* part = nullptr;
    if (section.find_first_of(kBreaks) != std::string_view::npos) {
        part = "section name";
    } else if (key.find_first_of(kBreaks) != std::string_view::npos) {
        part = "key name";
    } else if (value.find_first_of(kBreaks) != std::string_view::npos) {
        part = "value";
    } else {
        return std::nullopt;
    }
    return "the " + std::string(part) + " of [" + EscapeControls(section) + "] " +
           EscapeControls(key) + " holds a line break or NUL, which a profile file cannot hold";
}

} // namespace

// ---- In memory --------------------------------------------------------------

// A file that begins with a UTF-8 byte order mark is read as UTF-8 and its
// texts handed over as GBK, as the Windows reader converts them to the ANSI
// code page; what is written into it is written as UTF-8.
std::optional<std::string> FindValue(std::string_view content, std::string_view section,
                                     std::string_view key) {
    std::string converted;
    if (HasUtf8Mark(content)) {
        converted = Utf8ToGbk(content.substr(kUtf8Mark.size()));
        content = converted;
    }
    const Place place = Locate(content, section, key, /*findOnly=*/true);
    if (!place.keyFound || !place.keyLine.hasValue) {
        return std::nullopt;
    }
    return Unquote(place.keyLine.value);
}

namespace {

std::string SetValueIn(std::string_view content, std::string_view section, std::string_view key,
                       std::string_view value, Bytes bytes) {
    const Place place = Locate(content, section, key, false, bytes);
    std::string out;
    out.reserve(content.size() + section.size() + key.size() + value.size() + 8);
    if (place.keyFound) {
        // The key keeps its spelling and place; the line is written anew.
        out.append(content.substr(0, place.keyLine.begin));
        out.append(place.keyLine.name).append("=").append(value).append("\r\n");
        out.append(content.substr(place.keyLine.end));
    } else if (place.sectionFound) {
        const Line& last = place.lastOfSection;
        out.append(content.substr(0, last.end));
        if (!last.terminated) {
            out.append("\r\n");
        }
        out.append(key).append("=").append(value).append("\r\n");
        out.append(content.substr(last.end));
    } else {
        out.append(content);
        if (!content.empty()) {
            if (content.back() != '\n' && content.back() != '\r') {
                out.append("\r\n");
            }
            // A blank line between sections, unless the file ends in one.
            if (!EndsWithBlankLine(out)) {
                out.append("\r\n");
            }
        }
        out.append("[").append(section).append("]\r\n");
        out.append(key).append("=").append(value).append("\r\n");
    }
    return out;
}

std::string RemoveKeyIn(std::string_view content, std::string_view section, std::string_view key,
                        Bytes bytes) {
    const Place place = Locate(content, section, key, false, bytes);
    if (!place.keyFound) {
        return std::string(content);
    }
    std::string out(content.substr(0, place.keyLine.begin));
    out.append(content.substr(place.keyLine.end));
    return out;
}

} // namespace

std::string SetValue(std::string_view content, std::string_view section, std::string_view key,
                     std::string_view value) {
    if (const std::optional<std::string> why = LineBreakIn(section, key, value)) {
        throw EIniFileError(*why);
    }
    if (HasUtf8Mark(content)) {
        return std::string(kUtf8Mark) + SetValueIn(content.substr(kUtf8Mark.size()),
                                                   GbkToUtf8(section), GbkToUtf8(key),
                                                   GbkToUtf8(value), Bytes::Utf8);
    }
    return SetValueIn(content, section, key, value, Bytes::Gbk);
}

std::string RemoveKey(std::string_view content, std::string_view section, std::string_view key) {
    if (HasUtf8Mark(content)) {
        return std::string(kUtf8Mark) + RemoveKeyIn(content.substr(kUtf8Mark.size()),
                                                    GbkToUtf8(section), GbkToUtf8(key),
                                                    Bytes::Utf8);
    }
    return RemoveKeyIn(content, section, key, Bytes::Gbk);
}

// ---- Reading ------------------------------------------------------------------

// Section and key name joined as the index's key: a line break never stands
// in a name.
static std::string IndexKey(std::string_view section, std::string_view key) {
    section = Trim(section);
    key = Trim(key);
    std::string joined;
    joined.reserve(section.size() + key.size() + 1);
    AppendFoldedName(joined, section);
    joined.push_back('\n');
    AppendFoldedName(joined, key);
    return joined;
}

// Takes the file's lines in order, a block at a time, with the rules of a
// look-up: the first section of a name holds its keys (a later one of the
// same name is never looked into), and the first of duplicate keys in it
// wins. Keys before the first header belong to the section without a name.
class Profile::Builder {
public:
    explicit Builder(Profile& profile) : profile_(profile) { firstLines_.emplace("", 0); }

    // Whole lines (the last one may lack its line break only at the end);
    // the first block of the file first.
    void Lines(std::string_view lines) {
        if (first_) {
            first_ = false;
            utf8_ = HasUtf8Mark(lines);
            if (utf8_) {
                lines.remove_prefix(kUtf8Mark.size());
            }
        }
        std::string converted;
        if (utf8_) {
            converted = Utf8ToGbk(lines);
            lines = converted;
        }
        for (size_t pos = 0; pos < lines.size();) {
            const Line line = ReadLine(lines, pos);
            pos = line.end;
            ++number_;
            if (line.kind == LineKind::Section) {
                std::string folded;
                AppendFoldedName(folded, line.name);
                const auto [first, isNew] = firstLines_.try_emplace(folded, number_);
                inUse_ = isNew;
                if (isNew) {
                    section_ = line.name;
                } else if (!line.name.empty()) {
                    profile_.repeats_.push_back({std::string(line.name), first->second, number_});
                }
            } else if (line.kind == LineKind::Key && inUse_) {
                std::optional<std::string> value =
                    line.hasValue ? std::optional<std::string>(line.value) : std::nullopt;
                std::string index = IndexKey(section_, line.name);
                if (profile_.values_.contains(index)) {
                    profile_.repeatsOf_[std::move(index)].push_back(std::move(value));
                } else {
                    profile_.values_.emplace(std::move(index), std::move(value));
                }
            }
        }
    }

private:
    Profile& profile_;
    std::unordered_map<std::string, int> firstLines_; // by folded name
    std::string section_;                             // the section in use
    bool inUse_ = true;
    bool first_ = true;
    bool utf8_ = false;
    int number_ = 0;
};

namespace {

// What a ReadOnceScope keeps: each file's identity when read, and what was
// read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

struct ReadOnce {
    std::mutex mutex;
    int scopes = 0;
    std::unordered_map<std::string, std::pair<FileIdentity, Profile>> read;
};

ReadOnce& ReadOnceState() {
    static ReadOnce state;
    return state;
}

std::optional<FileIdentity> IdentityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

void ForgetWhatWasRead() {
    ReadOnce& state = ReadOnceState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.read.clear();
}

} // namespace

ReadOnceScope::ReadOnceScope() {
    ReadOnce& state = ReadOnceState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    ++state.scopes;
}

ReadOnceScope::~ReadOnceScope() {
    ReadOnce& state = ReadOnceState();
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.scopes == 0) {
        state.read.clear();
    }
}

namespace {

struct LookupNotes {
    std::atomic<bool> on{false};
    std::mutex mutex;
    std::vector<KeyLookup> taken;
};

LookupNotes& Notes() {
    static LookupNotes notes;
    return notes;
}

} // namespace

void RecordLookupsForTesting(bool on) {
    Notes().on.store(on, std::memory_order_relaxed);
}

std::vector<KeyLookup> TakeLookupsForTesting() {
    LookupNotes& notes = Notes();
    const std::lock_guard<std::mutex> lock(notes.mutex);
    return std::exchange(notes.taken, {});
}

void Profile::Noted(std::string_view section, std::string_view key) const {
    LookupNotes& notes = Notes();
    if (!notes.on.load(std::memory_order_relaxed) || fileName_.empty()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(notes.mutex);
    notes.taken.push_back({fileName_, std::string(section), std::string(key)});
}

Profile Profile::Read(const std::string& fileName) {
    Profile profile = ReadNamed(fileName);
    profile.fileName_ = fileName;
    return profile;
}

Profile Profile::ReadNamed(const std::string& fileName) {
    const Fd fd = OpenForReading(fileName);
    if (!fd.valid()) {
        return Profile();
    }
    ReadOnce& state = ReadOnceState();
    std::optional<FileIdentity> identity;
    {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.scopes > 0) {
            identity = IdentityOf(fd.get());
            const auto found = state.read.find(fileName);
            if (identity && found != state.read.end() && found->second.first == *identity) {
                return found->second.second;
            }
        }
    }
    Profile profile = ReadFrom(fd.get());
    if (identity) {
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (state.scopes > 0) {
            state.read.insert_or_assign(fileName, std::make_pair(*identity, profile));
        }
    }
    return profile;
}

Profile Profile::ReadFrom(int fd) {
    Profile profile;
    Builder builder(profile);
    std::string pending; // read, not yet taken: a line not yet ended
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return Profile(); // cannot be read: as missing
        }
        if (n == 0) {
            builder.Lines(pending);
            return profile;
        }
        // Only the new block is searched, so a line longer than many blocks
        // is not searched again and again.
        const size_t inBlock = std::string_view(buffer, static_cast<size_t>(n)).rfind('\n');
        const size_t before = pending.size();
        pending.append(buffer, static_cast<size_t>(n));
        if (inBlock != std::string_view::npos) {
            const size_t ended = before + inBlock + 1;
            builder.Lines(std::string_view(pending).substr(0, ended));
            pending.erase(0, ended);
        }
    }
}

std::optional<std::string> Profile::Value(std::string_view section, std::string_view key) const {
    Noted(section, key);
    const auto found = values_.find(IndexKey(section, key));
    if (found == values_.end() || !found->second) {
        return std::nullopt;
    }
    return Unquote(*found->second);
}

std::vector<std::optional<std::string>> Profile::All(std::string_view section,
                                                     std::string_view key) const {
    Noted(section, key);
    std::vector<std::optional<std::string>> all;
    const std::string index = IndexKey(section, key);
    const auto first = values_.find(index);
    if (first == values_.end()) {
        return all;
    }
    const auto unquoted = [](const std::optional<std::string>& v) {
        return v ? std::optional<std::string>(Unquote(*v)) : std::nullopt;
    };
    all.push_back(unquoted(first->second));
    if (const auto more = repeatsOf_.find(index); more != repeatsOf_.end()) {
        for (const std::optional<std::string>& v : more->second) {
            all.push_back(unquoted(v));
        }
    }
    return all;
}

std::string Profile::String(std::string_view section, std::string_view key,
                            const std::string& defaultValue) const {
    std::optional<std::string> value = Value(section, key);
    return value ? std::move(*value) : defaultValue;
}

std::int32_t Profile::Integer(std::string_view section, std::string_view key,
                              std::int32_t defaultValue) const {
    const std::optional<std::string> text = Value(section, key);
    std::int32_t value = 0;
    if (text && TryParseProfileInteger(*text, value)) {
        return value;
    }
    return defaultValue;
}

bool Profile::Bool(std::string_view section, std::string_view key, bool defaultValue) const {
    return Integer(section, key, defaultValue ? 1 : 0) != 0;
}

std::optional<std::string> ReadValue(const std::string& fileName, std::string_view section,
                                     std::string_view key) {
    return Profile::Read(fileName).Value(section, key);
}

std::string ReadString(const std::string& fileName, std::string_view section, std::string_view key,
                       const std::string& defaultValue) {
    std::optional<std::string> value = ReadValue(fileName, section, key);
    return value ? std::move(*value) : defaultValue;
}

bool TryParseProfileInteger(std::string_view text, std::int32_t& value) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == '$' || text[0] == 'x' || text[0] == 'X')) {
        base = 16;
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    // Decimal must lie in the signed range; hexadecimal may use all 32 bits.
    const std::uint64_t limit =
        base == 16 ? 0xFFFFFFFFull : (negative ? 0x80000000ull : 0x7FFFFFFFull);
    std::uint64_t magnitude = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        magnitude =
            magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
        if (magnitude > limit) {
            return false;
        }
    }
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative) {
        bits = 0u - bits;
    }
    value = static_cast<std::int32_t>(bits);
    return true;
}

std::int32_t ReadInteger(const std::string& fileName, std::string_view section,
                         std::string_view key, std::int32_t defaultValue) {
    return Profile::Read(fileName).Integer(section, key, defaultValue);
}

bool ReadBool(const std::string& fileName, std::string_view section, std::string_view key,
              bool defaultValue) {
    return Profile::Read(fileName).Bool(section, key, defaultValue);
}

// ---- Writing ------------------------------------------------------------------

void WriteString(const std::string& fileName, std::string_view section, std::string_view key,
                 std::string_view value, unsigned newFileMode) {
    // Refused before the file is touched: nothing is written.
    if (const std::optional<std::string> why = LineBreakIn(section, key, value)) {
        throw EIniFileError("Unable to write to " + fileName + ": " + *why);
    }
    ForgetWhatWasRead();
    ChangeFile(fileName, newFileMode, [&](std::string_view content) -> std::optional<std::string> {
        return SetValue(content, section, key, value);
    });
}

void WriteInteger(const std::string& fileName, std::string_view section, std::string_view key,
                  std::int32_t value, unsigned newFileMode) {
    WriteString(fileName, section, key, std::to_string(value), newFileMode);
}

void WriteBool(const std::string& fileName, std::string_view section, std::string_view key,
               bool value, unsigned newFileMode) {
    WriteString(fileName, section, key, value ? "1" : "0", newFileMode);
}

void DeleteKey(const std::string& fileName, std::string_view section, std::string_view key) {
    ForgetWhatWasRead();
    ChangeFile(fileName, 0600, [&](std::string_view content) -> std::optional<std::string> {
        if (!Locate(content, section, key).keyFound) {
            return std::nullopt;
        }
        return RemoveKey(content, section, key);
    });
}

} // namespace profile
