#include "platform/LogFileUnit.h"

#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/ProfileFile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

std::unique_ptr<TLogFile> gLogFile;

namespace {

// How long an entry waits for a writer in another process to let the file go.
constexpr auto kLockWait = std::chrono::milliseconds(200);
constexpr auto kLockRetry = std::chrono::milliseconds(2);

// The buffer of one entry is kept from entry to entry up to this size.
constexpr std::size_t kKeptEntryCapacity = 64 * 1024;

constexpr const char* kNotRegular = "it is not a regular file";

// Writes at the end of a file opened for appending. A positioned write on
// Linux goes to the end of such a file whatever position it names, and is
// refused (ESPIPE) by a FIFO, a socket or a terminal: so a FIFO somebody
// reads, standing in the log's place, never receives an entry.
ssize_t AppendAt(int fd, const char* bytes, std::size_t size) {
    return ::pwrite(fd, bytes, size, 0);
}

// The day's file for one entry, appended to; -1 when it cannot be had. A
// symbolic link in its place is never followed, and a file that is not made
// yet is created exclusively and readable by its owner only. Opening never
// waits: a FIFO nobody reads is refused at once, as are a socket and a
// folder. Whatever else is not a plain file is refused by the write itself
// (AppendAt), which costs no call of its own.
// `why` tells what stood in the way when it fails.
int OpenLogFile(const std::string& name, std::string& why) {
    constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(name.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) {
                continue; // made by another writer meanwhile, or a dangling link
            }
        }
        if (fd < 0) {
            why = errno == ELOOP                      ? "a symbolic link stands in its place"
                  : errno == ENXIO || errno == EISDIR ? kNotRegular // a FIFO nobody reads
                                                      : std::generic_category().message(errno);
            return -1;
        }
        return fd;
    }
    why = "a symbolic link stands in its place";
    return -1;
}

// The characters iconv's GBK converts, as the administrator's
// `iconv -f GBK -t UTF-8` does: found once, by asking iconv about each byte
// from 0x80 and each pair of a lead and a trail byte. Without such a
// converter, every lead byte with a trail byte in GBK's range is taken.
class GbkCharacters {
public:
    GbkCharacters() {
        const iconv_t cd = ::iconv_open("UTF-8", "GBK");
        const bool none = cd == reinterpret_cast<iconv_t>(-1);
        for (unsigned c = 0x80; c <= 0xFF; ++c) {
            valid_[c] = !none && Converts(cd, {static_cast<char>(c)});
        }
        for (unsigned lead = 0x81; lead <= 0xFE; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFE; ++trail) {
                valid_[lead << 8 | trail] =
                    trail != 0x7F &&
                    (none || Converts(cd, {static_cast<char>(lead), static_cast<char>(trail)}));
            }
        }
        if (!none) {
            ::iconv_close(cd);
        }
    }
    // A byte from 0x80 that is a character by itself.
    bool Single(unsigned char c) const { return valid_[c]; }
    bool Pair(unsigned char lead, unsigned char trail) const { return valid_[lead << 8 | trail]; }

private:
    static bool Converts(iconv_t cd, std::string in) {
        char out[8];
        char* inPtr = in.data();
        char* outPtr = out;
        std::size_t inLeft = in.size(), outLeft = sizeof out;
        ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1) &&
               inLeft == 0;
    }
    std::bitset<0x10000> valid_;
};

const GbkCharacters& ValidGbk() {
    static const GbkCharacters characters;
    return characters;
}

// Printable ASCII but the backslash: logged as it is.
constexpr auto kPlainAscii = [] {
    std::array<bool, 256> plain{};
    for (int b = 0x20; b < 0x7F; ++b) {
        plain[static_cast<std::size_t>(b)] = b != '\\';
    }
    return plain;
}();

// Appends `text` as the file shows it (see the header): each line break as
// CR LF and a TAB, so that every line of the file that begins with a time
// stamp was begun by this program; bytes that are no GBK character, and
// control characters, as \xNN. Stops before the bytes appended would pass
// `limit`; returns how many bytes of `text` were taken, never half a
// character, a line break or an escape.
std::size_t AppendLogText(std::string& out, std::string_view text, std::size_t limit = SIZE_MAX) {
    const GbkCharacters& gbk = ValidGbk();
    std::size_t written = 0;
    std::size_t at = 0;
    char unit[8];
    while (at < text.size()) {
        // A run of printable ASCII but the backslash, and of GBK characters
        // of two bytes, is taken as it is.
        const std::size_t runEnd = at + std::min(text.size() - at, limit - written);
        std::size_t plain = at;
        while (plain < runEnd) {
            const auto b = static_cast<unsigned char>(text[plain]);
            if (kPlainAscii[b]) {
                ++plain;
            } else if (IsGbkLeadByte(b) && plain + 1 < runEnd &&
                       gbk.Pair(b, static_cast<unsigned char>(text[plain + 1]))) {
                plain += 2;
            } else {
                break;
            }
        }
        if (plain > at) {
            out.append(text.data() + at, plain - at);
            written += plain - at;
            at = plain;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[at]);
        const bool hasNext = at + 1 < text.size();
        const auto next = hasNext ? static_cast<unsigned char>(text[at + 1]) : 0;
        std::size_t taken = 1;
        std::size_t size = 1;
        unit[0] = text[at];
        if (c == '\r' || c == '\n') {
            taken = c == '\r' && hasNext && next == '\n' ? 2 : 1;
            unit[0] = '\r';
            unit[1] = '\n';
            unit[2] = '\t';
            size = 3;
        } else if (IsGbkLeadByte(c) && hasNext && gbk.Pair(c, next)) {
            unit[1] = text[at + 1];
            taken = size = 2;
        } else if ((c < 0x20 && c != '\t') || c == 0x7F || (c >= 0x80 && !gbk.Single(c)) ||
                   (c == '\\' && hasNext && next == 'x')) {
            // Not a GBK character, a control character, or a backslash
            // that would look like the start of an escape.
            static constexpr char kHex[] = "0123456789ABCDEF";
            unit[0] = '\\';
            unit[1] = 'x';
            unit[2] = kHex[c >> 4];
            unit[3] = kHex[c & 0xF];
            size = 4;
        }
        if (size > limit - written) {
            break;
        }
        out.append(unit, size);
        written += size;
        at += taken;
    }
    return at;
}

// The parts of the request handler's entry of a received request.
struct ReceivedRequest {
    std::string_view Text;     // the part of the request the handler kept
    std::uint64_t LeftOut = 0; // the bytes the handler left out
};

const std::string& ReceivedHead() {
    static const std::string head = GBK("收到消息: ") + "\r\n";
    return head;
}

std::string LeftOutNote(std::uint64_t bytes) {
    return GBK("（以下 ") + std::to_string(bytes) + GBK(" 字节未记录）");
}

// The entry's text with each value a request gave cut as the file shows it
// (see the header); `lowSpace`: the log's file system is short of space.
std::string ShownText(TLogPieces entry, bool lowSpace) {
    std::string shown;
    std::string scratch;
    for (const TLogPiece& piece : entry) {
        if (!piece.FromRequest) {
            shown += piece.Text;
            continue;
        }
        scratch.clear();
        const std::size_t taken = AppendLogText(
            scratch, piece.Text, lowSpace ? kLoggedValueBytesLowSpace : kLoggedValueBytes);
        shown.append(piece.Text, 0, taken);
        if (taken < piece.Text.size()) {
            shown += (lowSpace ? GBK("（磁盘剩余空间不足，以下 ") : GBK("（以下 ")) +
                     std::to_string(piece.Text.size() - taken) + GBK(" 字节未记录）");
        }
    }
    return shown;
}

// The handler's entry of a received request taken apart; nullopt for any
// other entry. The handler keeps at most kLoggedRequestBytes of a request,
// so a longer text after the head holds its note about the rest on its last
// line.
std::optional<ReceivedRequest> AsReceivedRequest(std::string_view text) {
    if (!text.starts_with(ReceivedHead())) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(ReceivedHead().size());
    if (rest.size() <= kLoggedRequestBytes) {
        return ReceivedRequest{rest, 0};
    }
    const std::size_t lineBreak = rest.rfind("\r\n");
    static const std::string before = GBK("（以下 ");
    static const std::string after = GBK(" 字节未记录）");
    if (lineBreak != std::string_view::npos) {
        std::string_view note = rest.substr(lineBreak + 2);
        if (note.starts_with(before) && note.ends_with(after) &&
            note.size() > before.size() + after.size()) {
            note = note.substr(before.size(), note.size() - before.size() - after.size());
            std::uint64_t count = 0;
            bool digits = note.size() <= 19;
            for (const char ch : note) {
                digits = digits && ch >= '0' && ch <= '9';
                count = count * 10 + static_cast<unsigned>(ch - '0');
            }
            if (digits) {
                return ReceivedRequest{rest.substr(0, lineBreak), count};
            }
        }
    }
    return ReceivedRequest{rest, 0}; // not the handler's form: all of it is the request
}

std::optional<TFreeSpace> StatvfsFreeSpace(const std::string& folder) {
    struct statvfs st {};
    if (::statvfs(folder.c_str(), &st) != 0) {
        return std::nullopt;
    }
    const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    return TFreeSpace{static_cast<std::uint64_t>(st.f_bavail) * unit,
                      static_cast<std::uint64_t>(st.f_blocks) * unit};
}

std::string MiB(std::uint64_t bytes) {
    return std::to_string(bytes >> 20) + " MiB";
}

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) {
            ::close(fd_); // also lets go of the lock
        }
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The file shut to other writers for one entry; false, with the reason,
// when it cannot be locked or another process keeps it past the bounded wait.
bool LockForEntry(int fd, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why = std::generic_category().message(errno);
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            why = "another program holds the file";
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

// The error echo's descriptor, -1 while it is off.
std::atomic<int> errorEchoFd{-1};
// Echoed lines of several threads do not mix.
std::mutex errorEchoMutex;

void Echo(std::string_view text, const std::string& logFileName, const std::string& why) {
    const int fd = errorEchoFd.load();
    if (fd < 0) {
        return;
    }
    const std::string line = ErrorEchoLine(text, logFileName, why);
    std::lock_guard lock(errorEchoMutex);
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // standard error is gone: nothing more to do
        }
        done += static_cast<size_t>(n);
    }
}

} // namespace

TLogFile::TLogFile(std::string logFileName) : logFileName_(std::move(logFileName)) {}

std::string TLogFile::MakeLogFileName(const std::string& dir, double date) {
    return dir + FormatDateTime("yyyymmdd", date) + ".LOG";
}

const std::string& TLogFile::TimeStamp(double now) {
    // The text changes once a second: made again only then.
    const std::string& second = SecondText(now);
    if (stamp_.size() != second.size() + 1 || stamp_.compare(0, second.size(), second) != 0) {
        stamp_ = second;
        stamp_ += ' ';
    }
    return stamp_;
}

void TLogFile::SetMinFreeSpace(std::optional<std::uint64_t> bytes) {
    std::lock_guard lock(mutex_);
    minFreeBytes_ = bytes;
    lastSpaceCheck_.reset();
    spaceLow_ = false;
}

void TLogFile::SetFreeSpaceSourceForTesting(TFreeSpaceSource source) {
    std::lock_guard lock(mutex_);
    freeSpaceSource_ = std::move(source);
    lastSpaceCheck_.reset();
}

std::string TLogFile::CheckFreeSpace(double now) {
    if (minFreeBytes_ == std::uint64_t{0}) {
        return "";
    }
    constexpr double kSecond = 1.0 / 86400.0;
    // A clock set back looks again at once.
    if (lastSpaceCheck_ && now >= *lastSpaceCheck_ && now - *lastSpaceCheck_ < kSecond) {
        return "";
    }
    lastSpaceCheck_ = now;
    const std::string folder = logFileName_.substr(0, logFileName_.find_last_of('/') + 1);
    const std::optional<TFreeSpace> space = freeSpaceSource_
                                                ? freeSpaceSource_(folder.empty() ? "." : folder)
                                                : StatvfsFreeSpace(folder.empty() ? "." : folder);
    if (!space) {
        return "";
    }
    const std::uint64_t minimum =
        minFreeBytes_
            ? *minFreeBytes_
            : std::min(kDefaultLogMinFreeBytes, space->Size / 100 * kDefaultLogMinFreePercent);
    const std::uint64_t enough = minimum + minimum / 10;
    if (!spaceLow_ && space->Available < minimum) {
        spaceLow_ = true;
        return GBK("日志所在磁盘的剩余空间不足：剩余 ") + MiB(space->Available) + GBK("，低于 ") +
               MiB(minimum) + GBK("；收到的请求内容不再记入日志，直到剩余空间回到 ") + MiB(enough) +
               GBK(" 以上");
    }
    if (spaceLow_ && space->Available >= enough) {
        spaceLow_ = false;
        return GBK("日志所在磁盘的剩余空间已回到 ") + MiB(space->Available) +
               GBK("；收到的请求内容重新记入日志");
    }
    return "";
}

void TLogFile::AppendEntryText(std::string_view text) {
    const std::optional<ReceivedRequest> request = AsReceivedRequest(text);
    if (!request) {
        AppendLogText(entry_, text);
        return;
    }
    AppendLogText(entry_, ReceivedHead());
    if (spaceLow_) {
        entry_ += GBK("（磁盘剩余空间不足，以下 ") +
                  std::to_string(request->Text.size() + request->LeftOut) + GBK(" 字节未记录）");
        return;
    }
    // The request's text counted as the file shows it.
    const std::string_view shown = request->Text;
    const std::size_t taken = AppendLogText(entry_, shown, kLoggedRequestBytes);
    if (const std::uint64_t leftOut = shown.size() - taken + request->LeftOut; leftOut > 0) {
        AppendLogText(entry_, "\r\n" + LeftOutNote(leftOut));
    }
}

bool TLogFile::Append(TLogPieces pieces, double moment, std::string& shown, std::string& why,
                      std::string& notice) {
    // This program's entries go one after the other: none is dropped
    // because another thread is writing.
    std::lock_guard lock(mutex_);
    const double now = Now();
    notice = CheckFreeSpace(now);
    shown = ShownText(pieces, spaceLow_);
    const std::string_view text = shown;
    FileHandle file(OpenLogFile(logFileName_, why));
    if (file.get() < 0) {
        return false; // read-only file or folder, no folder, a link: the entry is dropped
    }
    if (!LockForEntry(file.get(), why)) {
        return false;
    }
    entry_.clear();
    if (!notice.empty()) {
        entry_ += TimeStamp(now);
        AppendEntryText(notice);
        entry_.append("\r\n");
    }
    entry_ += TimeStamp(moment);
    AppendEntryText(text);
    entry_.append("\r\n");

    size_t written = 0;
    int error = 0;
    while (written < entry_.size()) {
        const ssize_t n = AppendAt(file.get(), entry_.data() + written, entry_.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            error = n < 0 ? errno : EIO;
            break;
        }
    }
    const bool whole = written == entry_.size();
    if (written > 0 && !whole) {
        // The disk filled up in the middle: take the torn entry back out.
        // The entry went to the end of the file, which nobody else writes
        // while it is locked.
        struct stat after {};
        const auto torn = static_cast<off_t>(written);
        if (::fstat(file.get(), &after) == 0 && after.st_size >= torn &&
            ::ftruncate(file.get(), after.st_size - torn) != 0) {
            // Nothing more can be done for this entry.
        }
    }
    if (entry_.capacity() > kKeptEntryCapacity) {
        entry_ = std::string(); // a huge entry's buffer is not kept
    }
    if (!whole) {
        why = error == ESPIPE ? kNotRegular : std::generic_category().message(error);
    }
    return whole;
}

void TLogFile::Write(TLogPieces entry, bool reportsFailure, double moment) {
    try {
        std::string shown, why, notice;
        const bool taken = Append(entry, moment, shown, why, notice);
        if (!notice.empty()) {
            Echo(notice, logFileName_, taken ? std::string() : why);
        }
        if (!taken || reportsFailure) {
            Echo(shown, logFileName_, why);
        }
    } catch (...) {
        // The log never disturbs its callers.
    }
}

void TLogFile::WriteLog(std::string_view text) {
    const TLogPiece piece{std::string(text)};
    Write({&piece, 1}, false, Now());
}

void TLogFile::WriteErrorLog(std::string_view text) {
    const TLogPiece piece{std::string(text)};
    Write({&piece, 1}, true, Now());
}

void TLogFile::WriteLog(const TLogEntry& entry) {
    Write(entry, false, Now());
}

void TLogFile::WriteErrorLog(const TLogEntry& entry) {
    Write(entry, true, Now());
}

namespace {

// Where this thread's entries go instead of the log, while a hold lasts.
thread_local TLogHeld* heldEntries = nullptr;
// Where the texts of this thread's failure entries are added, while a catch
// lasts.
thread_local std::string* caughtFailures = nullptr;

void CatchFailure(TLogPieces entry) {
    try {
        std::string& into = *caughtFailures;
        if (into.size() >= TLogFailureCatch::kMostCaughtBytes) {
            return;
        }
        if (!into.empty()) {
            into += "; ";
        }
        into += ShownText(entry, false);
        if (into.size() > TLogFailureCatch::kMostCaughtBytes) {
            // Cut between characters.
            std::size_t end = 0;
            while (end < TLogFailureCatch::kMostCaughtBytes) {
                const std::size_t step =
                    IsGbkLeadByte(static_cast<unsigned char>(into[end])) ? 2 : 1;
                if (end + step > TLogFailureCatch::kMostCaughtBytes) {
                    break;
                }
                end += step;
            }
            into.resize(end);
        }
    } catch (...) {
        // The log never disturbs its callers.
    }
}

// An entry to gLogFile; without a log, a failure is still echoed.
void Deliver(TLogPieces entry, bool reportsFailure, double moment) {
    if (gLogFile) {
        gLogFile->Write(entry, reportsFailure, moment);
        return;
    }
    if (reportsFailure) {
        try {
            Echo(ShownText(entry, false), "", "");
        } catch (...) {
            // The log never disturbs its callers.
        }
    }
}

// An entry of this thread: kept aside while a hold lasts, written now
// otherwise.
void LogEntry(TLogPieces entry, bool reportsFailure) {
    if (reportsFailure && caughtFailures != nullptr) {
        CatchFailure(entry);
    }
    if (heldEntries != nullptr) {
        heldEntries->Keep(TLogEntry(entry.begin(), entry.end()), reportsFailure);
        return;
    }
    Deliver(entry, reportsFailure, Now());
}

} // namespace

void TLogHeld::Keep(TLogEntry&& entry, bool reportsFailure) {
    if (kept_.capacity() == 0) {
        kept_.reserve(8); // a card's turn makes a few
    }
    kept_.push_back(Kept{std::move(entry), reportsFailure, Now()});
}

void TLogHeld::WriteAll() noexcept {
    for (const Kept& kept : kept_) {
        Deliver(kept.Entry, kept.ReportsFailure, kept.Moment);
    }
    kept_.clear();
}

TLogFailureCatch::TLogFailureCatch(std::string& into)
    : outer_(std::exchange(caughtFailures, &into)) {}

TLogFailureCatch::~TLogFailureCatch() {
    caughtFailures = outer_;
}

TLogHold::TLogHold(TLogHeld& held) : outer_(std::exchange(heldEntries, &held)) {}

TLogHold::~TLogHold() {
    heldEntries = outer_;
}

TLogPiece RequestValue(std::string_view value) {
    TLogPiece piece{std::string(value)};
    piece.FromRequest = true;
    return piece;
}

void WriteLog(std::string_view text) {
    const TLogPiece piece{std::string(text)};
    LogEntry({&piece, 1}, false);
}

void WriteLog(const TLogEntry& entry) {
    LogEntry(entry, false);
}

void WriteErrorLog(std::string_view text) {
    const TLogPiece piece{std::string(text)};
    LogEntry({&piece, 1}, true);
}

void WriteErrorLog(const TLogEntry& entry) {
    LogEntry(entry, true);
}

void SetErrorEcho(int fd) {
    errorEchoFd.store(fd);
}

std::string OneLineUtf8(std::string_view gbk) {
    return EscapeControls(GbkToUtf8(gbk));
}

std::string ErrorEchoLine(std::string_view text, const std::string& logFileName,
                          const std::string& why) {
    std::string line = OneLineUtf8(text);
    if (!why.empty()) {
        line += " (not written to the log " + logFileName + ": " + why + ")";
    }
    line += '\n';
    return line;
}

TLogSpaceSetting ReadLogSpaceSetting(const std::string& optionFileName) {
    constexpr std::int32_t kMostMiB = 1 << 20; // 1 TiB
    TLogSpaceSetting setting;
    const std::optional<std::string> value =
        profile::ReadValue(optionFileName, "SysOption", "LogMinFreeMB");
    if (!value || value->find_first_not_of(" \t") == std::string::npos) {
        return setting; // the default
    }
    // A value that is no number reads as either default.
    const std::int32_t mib = profile::ReadInteger(optionFileName, "SysOption", "LogMinFreeMB", -1);
    const bool number =
        mib != -1 || profile::ReadInteger(optionFileName, "SysOption", "LogMinFreeMB", -2) == -1;
    if (number && mib >= 0 && mib <= kMostMiB) {
        setting.MinFreeBytes = static_cast<std::uint64_t>(mib) << 20;
        return setting;
    }
    setting.Warning = "[SysOption] LogMinFreeMB=" + GbkToUtf8(*value) +
                      " is not a number of MiB from 0 to " + std::to_string(kMostMiB) +
                      ": the log keeps the default, 256 MiB or 5 % of its file system when that "
                      "is less";
    return setting;
}
