#include "driver/EncoderLockUnit.h"

#include "platform/CodePage.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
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

// What the open LCK file `fd` says: held by a live process (its id in `pid`;
// 0 when not readable yet), or stale.
LckState JudgeLck(int fd, pid_t& pid) {
    pid = 0;
    const std::string text = ReadSmall(fd);
    const std::optional<pid_t> owner = ParsePid(text);
    if (!owner) {
        struct stat st {};
        const bool old =
            fstat(fd, &st) == 0 && st.st_mtime + kUnreadableGraceSeconds < std::time(nullptr);
        return old ? LckState::kStale : LckState::kHeld;
    }
    pid = *owner;
    if (*owner == getpid() || !Alive(*owner)) {
        return LckState::kStale;
    }
    return LckState::kHeld;
}

// What the LCK file at `path` says: free (none), held by a live process
// (its id in `pid`; 0 when not readable yet), or stale.
LckState LookAtLck(const std::string& path, pid_t& pid) {
    pid = 0;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? LckState::kFree : LckState::kHeld;
    }
    const LckState state = JudgeLck(fd, pid);
    close(fd);
    return state;
}

// Tries to give the name an LCK file of this process takes this often, when
// it is taken and let go or replaced under it meanwhile.
constexpr int kTakeAttempts = 5;

// How long a taker waits for another one's flock on a stale file: it is
// held for a rename and a few looks.
constexpr int kStaleLockWaitMs = 2000;

std::string AccountName(uid_t uid) {
    if (const passwd* account = getpwuid(uid); account != nullptr) {
        return account->pw_name;
    }
    return std::to_string(static_cast<unsigned long>(uid));
}

enum class TakeOver { kTaken, kLookAgain, kCannot };

// Replaces the stale LCK file at `path` with `temporary` (this process's
// whole file). Takers of a stale file take turns by an flock on that file
// itself: under it the name must still lead to the very file that was
// opened, and the file must still be stale; only then is it replaced, by a
// rename, so that the name never goes missing. A second taker that judged
// the same file stale gets the flock after the first has replaced it, sees
// that the name leads elsewhere, and looks again (finding the first one's
// live lock). kCannot: the file could not be replaced (`failure` says why).
TakeOver TakeOverStale(const std::string& path, const std::string& temporary,
                       std::string& failure) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return TakeOver::kLookAgain;
    }
    int waited = 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kStaleLockWaitMs) {
            close(fd);
            return TakeOver::kLookAgain;
        }
        usleep(1000);
        ++waited;
    }
    TakeOver result = TakeOver::kLookAgain;
    struct stat opened {
    }, named{};
    pid_t owner = 0;
    if (fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
        JudgeLck(fd, owner) == LckState::kStale) {
        if (rename(temporary.c_str(), path.c_str()) == 0) {
            result = TakeOver::kTaken;
        } else if (errno == EPERM || errno == EACCES) {
            const int error = errno;
            // A folder with the sticky bit (/run/lock): only a file's owner
            // (or root) may remove or replace it.
            failure = GBK("串口锁文件 ") + path + GBK(" 是账户 ") + AccountName(opened.st_uid) +
                      GBK(" 留下的") +
                      (owner > 0 ? GBK("（它的进程 ") + std::to_string(owner) + GBK(" 已不在）")
                                 : std::string()) +
                      GBK("，本账户不能删除它（") + std::strerror(error) +
                      GBK("）：请以 root 删除它（rm ") + path + GBK("），然后重新启动本程序");
            result = TakeOver::kCannot;
        } else {
            const int error = errno;
            failure = GBK("不能写串口锁文件 ") + path + ": " + std::strerror(error);
            result = TakeOver::kCannot;
        }
    }
    close(fd); // lets go of the flock
    return result;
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

    // The LCK file is written whole under a name of this process first, so
    // that nobody reads half of it, and then given its name in one step:
    // by link(2), which fails when the name is taken (of two processes
    // linking at once, one wins), or, over a stale file, by rename(2)
    // under an flock on that stale file (TakeOverStale). No file under
    // the name is ever removed but by its holder, or replaced but by a
    // process holding the flock on it that has found it still stale: so
    // of two processes taking over one stale file only one can replace it,
    // and a holder's file is never removed under it.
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
        const ssize_t wrote = write(fd, text.data(), text.size());
        const int writeError = wrote < 0 ? errno : ENOSPC; // a short write: no room
        close(fd);
        if (wrote != static_cast<ssize_t>(text.size())) {
            lock.failure_ = GBK("不能写串口锁文件 ") + path + ": " + std::strerror(writeError);
        }
        for (int attempt = 0; lock.failure_.empty() && attempt < kTakeAttempts; ++attempt) {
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
            if (state == LckState::kStale &&
                TakeOverStale(path, temporary, lock.failure_) == TakeOver::kTaken) {
                lock.lckPath_ = path;
                break;
            }
            // Free again, or changed under us: look again.
        }
        if (lock.lckPath_.empty() && !lock.holder_ && lock.failure_.empty()) {
            // Taken over and let go again and again by others: somebody
            // else is busy with it.
            lock.holder_ = 0;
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
