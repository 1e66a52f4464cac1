// The encoder simulator's dealings with the system on Linux: its folder
// (DOORLOCK_FOLDER, else the program's through /proc/self/exe), files opened
// with O_NOFOLLOW and O_NONBLOCK, created 0600 with O_EXCL, flock locks, the
// card written in place under an exclusive flock (pwrite, then ftruncate),
// and inotify for change notices.

#include "Bt73SimPlatform.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace bt73sim {

// ---- The folder of the running program ----

// The program's data folder when it names one in DOORLOCK_FOLDER (the server
// sets it from --folder before its first call), else the program's own.
const Path& ProgramFolder() {
    static const std::string folder = [] {
        if (const char* named = std::getenv("DOORLOCK_FOLDER");
            named != nullptr && *named != '\0') {
            std::string dir = named;
            return dir.back() == '/' ? dir : dir + '/';
        }
        std::string path(4096, '\0');
        const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
        if (n <= 0) {
            return std::string("./");
        }
        path.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    }();
    return folder;
}

Path ProgramFile(std::string_view name) {
    return ProgramFolder() + std::string(name);
}

// ---- Plain files ----

namespace {

int OpenFlags(Access access) {
    switch (access) {
    case Access::kRead:
        return O_RDONLY;
    case Access::kWrite:
        return O_WRONLY;
    case Access::kReadWrite:
        return O_RDWR;
    case Access::kAppend:
        return O_WRONLY | O_APPEND;
    }
    return O_RDONLY;
}

} // namespace

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), missing_(std::exchange(other.missing_, false)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        missing_ = std::exchange(other.missing_, false);
    }
    return *this;
}

File File::OpenPlain(const Path& path, Access access, bool onlyName) {
    File file;
    const int fd =
        open(path.c_str(), OpenFlags(access) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        file.missing_ = errno == ENOENT;
        return file;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!onlyName || st.st_nlink == 1)) {
        file.fd_ = fd;
    } else {
        close(fd);
    }
    return file;
}

File File::OpenOrCreatePlain(const Path& path, Access access, bool onlyName) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        File file = OpenPlain(path, access, onlyName);
        if (file.IsOpen() || !file.Missing()) {
            return file;
        }
        const int made =
            open(path.c_str(),
                 OpenFlags(access) | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
        if (made >= 0) {
            file.fd_ = made;
            file.missing_ = false;
            return file;
        }
        if (errno != EEXIST) {
            return File();
        }
    }
    return File();
}

bool File::IsOpen() const {
    return fd_ >= 0;
}

void File::Lock(bool exclusive) {
    if (fd_ >= 0) {
        flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    }
}

void File::Unlock() {
    if (fd_ >= 0) {
        flock(fd_, LOCK_UN);
    }
}

std::string File::ReadRest() {
    std::string content;
    char buffer[4096];
    while (fd_ >= 0) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::string File::ReadFromStart(std::size_t most) {
    std::string content(most, '\0');
    const ssize_t n = fd_ >= 0 ? pread(fd_, content.data(), content.size(), 0) : -1;
    content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return content;
}

bool File::WriteAll(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        const ssize_t n = write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

bool File::WriteFromStart(std::string_view bytes, bool cut) {
    return fd_ >= 0 &&
           pwrite(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) &&
           (!cut || ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0);
}

bool File::StillNamed() const {
    struct stat st {};
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink != 0;
}

void File::Close() {
    if (fd_ >= 0) {
        close(fd_); // lets go of the lock
        fd_ = -1;
    }
}

// In place: before a file is renamed over another, ext4 starts writing its
// data out to the disk (its guard against empty files after a crash), which
// made the rename far the largest cost of a card. Readers take a shared lock, so they read the
// card before this write or after it.
bool WriteCardFile(const Path& path, std::string_view content) {
    // A card file that cannot be written (read-only), a link, a file with
    // another name as well, or anything but a plain file is not written.
    File file = File::OpenOrCreatePlain(path, Access::kWrite, true);
    if (!file.IsOpen()) {
        return false;
    }
    file.Lock(true);
    if (!file.WriteFromStart(content, true)) {
        // Part of a card is no card: what was written is cut away.
        file.WriteFromStart({}, true);
        return false;
    }
    return true; // closing the file lets go of the lock
}

// ---- Stamps and time ----

Stamp StampOf(const Path& path) {
    Stamp stamp;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        stamp.exists = true;
        stamp.device = static_cast<std::uint64_t>(st.st_dev);
        stamp.inode = static_cast<std::uint64_t>(st.st_ino);
        stamp.size = static_cast<std::int64_t>(st.st_size);
        stamp.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
        stamp.modifiedNanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    }
    return stamp;
}

bool IsSettled(const Stamp& stamp) {
    if (!stamp.exists) {
        return true;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return stamp.modifiedSeconds + 2 < static_cast<std::int64_t>(now.tv_sec);
}

std::tm LocalNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

// ---- Change notices (inotify) ----

// One read of the notices per call instead of a stat per file. The folder is
// watched for names that appear, go or are replaced; the control and card
// files are watched for changes of their content.
FileWatch::FileWatch(const Path& folder, Path controlPath, Path cardPath)
    : paths_{std::move(controlPath), std::move(cardPath)} {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) {
        return;
    }
    folderWatch_ = inotify_add_watch(fd_, folder.c_str(),
                                     IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    if (folderWatch_ < 0) {
        Disable();
    }
}

void FileWatch::Poll() {
    // A read hands over every waiting notice that fits: when room for one
    // more of the largest kind is left, none was waiting any more, and the
    // read that would say so is saved.
    alignas(inotify_event) char buffer[4096];
    constexpr std::size_t kLargest = sizeof(inotify_event) + NAME_MAX + 1;
    while (fd_ >= 0) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return; // EAGAIN: nothing more
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            Take(event->wd, event->mask,
                 std::string_view(event->name,
                                  event->len > 0 ? strnlen(event->name, event->len) : 0));
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        if (static_cast<std::size_t>(n) + kLargest <= sizeof buffer) {
            return;
        }
    }
}

void FileWatch::Renew(Which file) {
    changed_ &= ~static_cast<unsigned>(file);
    if (fd_ < 0 || (file != kControl && file != kCard)) {
        return;
    }
    const int slot = file == kControl ? 0 : 1;
    // A watch on the file still under the name goes on telling its changes.
    if (watches_[slot] >= 0 && (renamed_ & file) == 0) {
        return;
    }
    renamed_ &= ~static_cast<unsigned>(file);
    watches_[slot] = inotify_add_watch(fd_, paths_[slot].c_str(),
                                       IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                           IN_DONT_FOLLOW | IN_DELETE_SELF);
}

void FileWatch::Take(int watch, std::uint32_t mask, std::string_view name) {
    if ((mask & IN_Q_OVERFLOW) != 0) {
        changed_ = kAll;
        renamed_ = kAll;
        return;
    }
    if (watch == folderWatch_) {
        if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
            Disable(); // the folder went: look at the files themselves
            return;
        }
        unsigned named = 0;
        if (name == "Bt73Sim.ini") {
            named = kControl;
        } else if (name == "Bt73Card.ini") {
            named = kCard;
        } else if (name == "Bt73Sim.log") {
            named = kJournal;
        } else if (name == "Bt73Serial.ini") {
            named = kSerial;
        }
        changed_ |= named;
        renamed_ |= named;
        return;
    }
    for (int slot = 0; slot < 2; ++slot) {
        if (watch == watches_[slot]) {
            changed_ |= slot == 0 ? kControl : kCard;
            if ((mask & IN_IGNORED) != 0) {
                watches_[slot] = -1;
            }
        }
    }
}

void FileWatch::Disable() {
    if (fd_ >= 0) {
        close(fd_); // removes every watch
    }
    fd_ = -1;
    changed_ = kAll;
    renamed_ = kAll;
}

} // namespace bt73sim
