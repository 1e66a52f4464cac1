#include "shell/LogFileUnit.h"

#include "platform/CodePage.h"
#include "platform/DateTime.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

std::unique_ptr<TLogFile> gLogFile;

namespace {

// How long an entry waits for a writer in another process to let the file go.
constexpr auto kLockWait = std::chrono::milliseconds(200);
constexpr auto kLockRetry = std::chrono::milliseconds(2);

// The buffer of one entry is kept from entry to entry up to this size.
constexpr std::size_t kKeptEntryCapacity = 64 * 1024;

// The day's file for one entry, appended to; -1 when it cannot be had. A
// symbolic link in its place is never followed, and a file that is not made
// yet is created exclusively and readable by its owner only. Opening never
// waits: a FIFO in its place is refused at once, like anything that is not a
// plain file.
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
            why = errno == ELOOP   ? "a symbolic link stands in its place"
                  : errno == ENXIO ? "it is not a regular file" // a FIFO nobody reads
                                   : std::generic_category().message(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            why = "it is not a regular file";
            return -1;
        }
        return fd;
    }
    why = "a symbolic link stands in its place";
    return -1;
}

// The entry's text with each line break (CR LF, a lone CR or a lone LF)
// written as CR LF and a TAB, so that every line of the file that begins with
// a time stamp was begun by this program. CR and LF are never part of a
// double-byte character.
void AppendEntryText(std::string& entry, std::string_view text) {
    for (;;) {
        const std::size_t lineBreak = text.find_first_of("\r\n");
        if (lineBreak == std::string_view::npos) {
            entry.append(text);
            return;
        }
        entry.append(text.substr(0, lineBreak)).append("\r\n\t");
        const bool crLf =
            text[lineBreak] == '\r' && lineBreak + 1 < text.size() && text[lineBreak + 1] == '\n';
        text.remove_prefix(lineBreak + (crLf ? 2 : 1));
    }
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
    // The text changes once a second: made again only then. The second is
    // the one FormatDateTime shows (the time rounded to the millisecond).
    const double ms = std::round(now * 86400000.0);
    const bool cacheable = ms >= 0 && ms < 9.0e15;
    const auto second = cacheable ? static_cast<std::int64_t>(ms) / 1000 : -1;
    if (!cacheable || second != stampSecond_) {
        stamp_ = FormatDateTime("yyyy-mm-dd hh:nn:ss ", now);
        stampSecond_ = second;
    }
    return stamp_;
}

bool TLogFile::Append(std::string_view text, std::string& why) {
    // This program's entries go one after the other: none is dropped
    // because another thread is writing.
    std::lock_guard lock(mutex_);
    FileHandle file(OpenLogFile(logFileName_, why));
    if (file.get() < 0) {
        return false; // read-only file or folder, no folder, a link: the entry is dropped
    }
    if (!LockForEntry(file.get(), why)) {
        return false;
    }
    entry_ = TimeStamp(Now());
    AppendEntryText(entry_, text);
    entry_.append("\r\n");

    size_t written = 0;
    int error = 0;
    while (written < entry_.size()) {
        const ssize_t n = ::write(file.get(), entry_.data() + written, entry_.size() - written);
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
        why = std::generic_category().message(error);
    }
    return whole;
}

void TLogFile::Write(std::string_view text, bool reportsFailure) {
    try {
        std::string why;
        if (!Append(text, why) || reportsFailure) {
            Echo(text, logFileName_, why);
        }
    } catch (...) {
        // The log never disturbs its callers.
    }
}

void TLogFile::WriteLog(std::string_view text) {
    Write(text, false);
}

void TLogFile::WriteErrorLog(std::string_view text) {
    Write(text, true);
}

void WriteLog(std::string_view text) {
    if (gLogFile) {
        gLogFile->WriteLog(text);
    }
}

void WriteErrorLog(std::string_view text) {
    if (gLogFile) {
        gLogFile->WriteErrorLog(text);
        return;
    }
    try {
        Echo(text, "", "");
    } catch (...) {
        // The log never disturbs its callers.
    }
}

void SetErrorEcho(int fd) {
    errorEchoFd.store(fd);
}

std::string OneLineUtf8(std::string_view gbk) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string utf8 = GbkToUtf8(gbk);
    std::string line;
    line.reserve(utf8.size() + 16);
    for (const char ch : utf8) {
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

std::string ErrorEchoLine(std::string_view text, const std::string& logFileName,
                          const std::string& why) {
    std::string line = OneLineUtf8(text);
    if (!why.empty()) {
        line += " (not written to the log " + logFileName + ": " + why + ")";
    }
    line += '\n';
    return line;
}
