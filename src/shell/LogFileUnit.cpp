#include "shell/LogFileUnit.h"

#include "platform/DateTime.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

std::unique_ptr<TLogFile> gLogFile;

namespace {

// How long an entry waits for a writer in another process to let the file go.
constexpr auto kLockWait = std::chrono::milliseconds(200);
constexpr auto kLockRetry = std::chrono::milliseconds(2);

// The buffer of one entry is kept from entry to entry up to this size.
constexpr std::size_t kKeptEntryCapacity = 64 * 1024;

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

// The file shut to other writers for one entry; false when another process
// keeps it past the bounded wait.
bool LockForEntry(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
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

void TLogFile::WriteLog(std::string_view text) {
    try {
        // This program's entries go one after the other: none is dropped
        // because another thread is writing.
        std::lock_guard lock(mutex_);
        FileHandle file(::open(logFileName_.c_str(),
                               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
        if (file.get() < 0) {
            return; // read-only file or folder, no folder: the entry is dropped
        }
        if (!LockForEntry(file.get())) {
            return;
        }
        entry_ = TimeStamp(Now());
        entry_.append(text).append("\r\n");

        const ssize_t written = ::write(file.get(), entry_.data(), entry_.size());
        if (written > 0 && static_cast<size_t>(written) < entry_.size()) {
            // The disk filled up in the middle: take the torn entry back out.
            // The entry went to the end of the file, which nobody else writes
            // while it is locked.
            struct stat after {};
            if (::fstat(file.get(), &after) == 0 && after.st_size >= written &&
                ::ftruncate(file.get(), after.st_size - written) != 0) {
                // Nothing more can be done for this entry.
            }
        }
        if (entry_.capacity() > kKeptEntryCapacity) {
            entry_ = std::string(); // a huge entry's buffer is not kept
        }
    } catch (...) {
        // The log never disturbs its callers.
    }
}

void WriteLog(std::string_view text) {
    if (gLogFile) {
        gLogFile->WriteLog(text);
    }
}

void WriteErrorLog(std::string_view text) {
    WriteLog(text);
}
