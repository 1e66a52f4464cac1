#include "driver/EncoderLockUnit.h"

#include "platform/CodePage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr const char* kFolderLockName = "Bt73Sim.lock";

// A lock file whose content is no process id yet: another program may be
// writing it. Taken as stale only once it is this old.
constexpr time_t kUnreadableGraceSeconds = 10;

// The HDB format: the process id in ten characters, right-aligned, and a
// line break.
std::string HdbText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(pid));
    return text;
}

std::optional<pid_t> ParsePid(const std::string& text) {
    const char* p = text.c_str();
    while (*p == ' ') {
        ++p;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || value <= 0 || value > INT_MAX || (*end != '\0' && *end != '\n')) {
        return std::nullopt;
    }
    return static_cast<pid_t>(value);
}

std::string ReadSmall(int fd) {
    char buffer[64];
    const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool Alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// The process id a folder's lock file names (0 when it names none).
pid_t PidInFile(int fd) {
    return ParsePid(ReadSmall(fd)).value_or(0);
}

enum class LckState { kFree, kHeld, kStale };

// What the LCK file at `path` says: free (none), held by a live process
// (its id in `pid`; 0 when not readable yet), or stale.
LckState LookAtLck(const std::string& path, pid_t& pid) {
    pid = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? LckState::kFree : LckState::kHeld;
    }
    const std::string text = ReadSmall(fd);
    struct stat st {};
    const bool statted = fstat(fd, &st) == 0;
    close(fd);
    const std::optional<pid_t> owner = ParsePid(text);
    if (!owner) {
        const bool old = statted && st.st_mtime + kUnreadableGraceSeconds < std::time(nullptr);
        return old ? LckState::kStale : LckState::kHeld;
    }
    pid = *owner;
    if (*owner == getpid() || !Alive(*owner)) {
        return LckState::kStale;
    }
    return LckState::kHeld;
}

} // namespace

TEncoderLock::TEncoderLock(TEncoderLock&& other) noexcept {
    *this = std::move(other);
}

TEncoderLock& TEncoderLock::operator=(TEncoderLock&& other) noexcept {
    if (this != &other) {
        Release();
        held_ = std::exchange(other.held_, false);
        holder_ = std::exchange(other.holder_, std::nullopt);
        failure_ = std::move(other.failure_);
        what_ = std::move(other.what_);
        fileFd_ = std::exchange(other.fileFd_, -1);
        deviceFd_ = std::exchange(other.deviceFd_, -1);
        lckPath_ = std::exchange(other.lckPath_, std::string());
    }
    return *this;
}

void TEncoderLock::Release() {
    if (!lckPath_.empty()) {
        // Only a file that still names this process is removed.
        const int fd = open(lckPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd >= 0) {
            const std::optional<pid_t> owner = ParsePid(ReadSmall(fd));
            close(fd);
            if (owner == getpid()) {
                unlink(lckPath_.c_str());
            }
        }
        lckPath_.clear();
    }
    if (fileFd_ >= 0) {
        close(fileFd_); // lets go of the flock
        fileFd_ = -1;
    }
    if (deviceFd_ >= 0) {
        close(deviceFd_);
        deviceFd_ = -1;
    }
    held_ = false;
}

TEncoderLock TEncoderLock::TakeFolder(const std::string& folder) {
    TEncoderLock lock;
    lock.what_ = folder + kFolderLockName;
    bool made = false;
    int fd = open(lock.what_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && errno == ENOENT) {
        fd = open(lock.what_.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
        made = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = open(lock.what_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        }
    }
    // A file another account made (a trial as root): an flock needs no
    // write access.
    if (fd < 0 && errno == EACCES) {
        fd = open(lock.what_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    }
    struct stat st {};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd < 0) {
        // No lock file can be had (a folder this account cannot write):
        // nothing to hold, nobody else found either.
        const int error = errno;
        lock.failure_ =
            std::string(GBK("不能打开锁文件 ")) + lock.what_ + ": " + std::strerror(error);
        lock.held_ = true;
        return lock;
    }
    if (made) {
        // Readable by every account, so that any of them can lock it: the
        // file holds a process id and nothing else.
        fchmod(fd, 0644);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        lock.holder_ = errno == EWOULDBLOCK ? PidInFile(fd) : 0;
        close(fd);
        return lock;
    }
    const std::string text = HdbText(getpid());
    if ((fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR) {
        if (pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
            [[maybe_unused]] const int cut = ftruncate(fd, static_cast<off_t>(text.size()));
        }
    }
    lock.fileFd_ = fd;
    lock.held_ = true;
    return lock;
}

std::optional<pid_t> TEncoderLock::FolderHolder(const std::string& folder) {
    const std::string path = folder + kFolderLockName;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<pid_t> holder;
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        holder = errno == EWOULDBLOCK ? PidInFile(fd) : 0;
    }
    close(fd); // a shared lock taken goes with it
    return holder;
}

std::string TEncoderLock::DeviceLockName(const std::string& device) {
    std::string path = device;
    if (char* real = realpath(device.c_str(), nullptr); real != nullptr) {
        path = real;
        std::free(real);
    }
    if (path.rfind("/dev/", 0) == 0) {
        path.erase(0, 5);
    }
    while (!path.empty() && path.front() == '/') {
        path.erase(0, 1);
    }
    for (char& c : path) {
        if (c == '/') {
            c = '_';
        }
    }
    return "LCK.." + path;
}

std::optional<pid_t> TEncoderLock::DeviceHolder(const std::string& device,
                                                const std::string& lockDir) {
    pid_t pid = 0;
    if (LookAtLck(lockDir + DeviceLockName(device), pid) == LckState::kHeld) {
        return pid;
    }
    return std::nullopt;
}

TEncoderLock TEncoderLock::TakeDevice(const std::string& device, const std::string& lockDir) {
    TEncoderLock lock;
    const std::string path = lockDir + DeviceLockName(device);
    lock.what_ = path;

    // The LCK file: written whole under a name of this process, then linked
    // to its name, so that nobody reads half of it; a stale one (its
    // process gone) is removed and the link tried again.
    const std::string temporary = lockDir + "LTMP." + std::to_string(getpid());
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) {
        const int error = errno;
        lock.failure_ = GBK("不能写串口锁文件 ") + path + ": " + std::strerror(error);
    } else {
        fchmod(fd, 0644);
        const std::string text = HdbText(getpid());
        const bool written =
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        for (int attempt = 0; written && attempt < 3; ++attempt) {
            if (link(temporary.c_str(), path.c_str()) == 0) {
                lock.lckPath_ = path;
                break;
            }
            if (errno != EEXIST) {
                const int error = errno;
                lock.failure_ = GBK("不能写串口锁文件 ") + path + ": " + std::strerror(error);
                break;
            }
            pid_t owner = 0;
            const LckState state = LookAtLck(path, owner);
            if (state == LckState::kHeld) {
                lock.holder_ = owner;
                break;
            }
            if (state == LckState::kStale) {
                unlink(path.c_str());
            }
        }
        unlink(temporary.c_str());
    }
    if (lock.holder_) {
        return lock;
    }

    // The device itself, for programs that flock it instead.
    int device_fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device_fd < 0 && errno == EACCES) {
        device_fd = open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (device_fd >= 0) {
        if (flock(device_fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            close(device_fd);
            lock.Release();
            lock.holder_ = 0;
            return lock;
        }
        lock.deviceFd_ = device_fd;
    }
    lock.held_ = true;
    return lock;
}
