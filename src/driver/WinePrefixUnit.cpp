/*
 * Prepares a Wine prefix and ties its COM ports to serial devices, mostly by running wine commands
 * as child processes. RunWine starts a command with an adjusted environment and a time limit;
 * MakeWinePrefix and MapSerialPort build on it and put the reason for a failure into `why`.
 * LookAtPrefix and MappedDevice only read the file system. TPrefixPortLock keeps processes apart
 * through a lock file inside the prefix, so the folder has to exist first. The functions here do
 * not take that lock themselves: a caller that needs it holds one around its calls.
 */
#include "driver/WinePrefixUnit.h"

#include "platform/ChildSpawn.h"
#include "platform/CodePage.h"
#include "platform/Machine32Bit.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

#ifndef DOORLOCK_WINE_PREFIX
#define DOORLOCK_WINE_PREFIX "/var/lib/quorvelzunari-doorlock/.wine"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// The name is copied at once because getpwuid returns storage that its next call may overwrite. A
// user id without an account gives its number as text, such as "1001".
std::string AccountName(uid_t uid) {
    if (const passwd* account = getpwuid(uid); account != nullptr) {
        return account->pw_name;
    }
    return std::to_string(static_cast<unsigned long>(uid));
}

std::string PortName(int port) {
    return "COM" + std::to_string(port);
}

// The link's name is in lower case while the registry value from PortName is in upper case: port 3
// is dosdevices/com3 here and COM3 there.
std::string LinkPath(const std::string& prefix, int port) {
    return prefix + "/dosdevices/com" + std::to_string(port);
}

// What a wine command that could not run as a program owes to the machine,
// if anything (after a "：").
std::string Note(int spawnError, int waitStatus) {
    // Callers pass either a spawn error or a wait status and 0 for the other.
    const std::string note = No32BitProgramsNote(WineNotExecutable(spawnError, waitStatus));
    return note.empty() ? note : GBK("：") + Utf8ToGbk(note);
}

// Runs `wine args…` in the prefix to its end; its exit code, or -1 when it
// could not start, was ended by a signal or outlived the limit (then it and
// its group are killed). `why` says which.
int RunWine(const std::string& wine, const std::string& prefix,
            const std::vector<std::string>& args, int timeoutSeconds, std::string& why) {
    std::vector<std::string> command = {wine};
    command.insert(command.end(), args.begin(), args.end());
    const std::vector<char*> argv = NullTerminated(command);
    std::vector<std::string> environment;
    bool debugSet = false;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        // The prefix and the overrides are set again below and must not appear twice. Without the
        // two display variables wine finds no desktop to open windows on.
        if (entry.rfind("WINEPREFIX=", 0) == 0 || entry.rfind("DISPLAY=", 0) == 0 ||
            entry.rfind("WAYLAND_DISPLAY=", 0) == 0 || entry.rfind("WINEDLLOVERRIDES=", 0) == 0) {
            continue;
        }
        debugSet = debugSet || entry.rfind("WINEDEBUG=", 0) == 0;
        environment.push_back(entry);
    }
    environment.push_back("WINEPREFIX=" + prefix);
    // No dialogs offering to install Mono or Gecko into a new prefix, and no
    // menu entries written into the home folder of whoever runs it.
    environment.push_back("WINEDLLOVERRIDES=mscoree,mshtml=;winemenubuilder.exe=d");
    if (!debugSet) {
        environment.push_back("WINEDEBUG=-all");
    }
    // Taken only when the list is complete: a later push_back could move the strings these
    // pointers refer to.
    const std::vector<char*> envp = NullTerminated(environment);

    TChildFileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
    // Closes the other inherited descriptors, so that a wine server outliving the command does not
    // keep this process's files open.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    const TChildAttributes attributes;
    pid_t pid = -1;
    // posix_spawnp returns the error number itself instead of setting errno, and searches PATH
    // when the name has no slash.
    const int spawned =
        posix_spawnp(&pid, wine.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
    if (spawned != 0) {
        why = GBK("不能运行 wine 命令“") + wine + GBK("”：") + std::strerror(spawned) +
              Note(spawned, 0);
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        // WNOHANG gives 0 while the child still runs. The deadline is looked at only after this,
        // so a command that has just ended counts as finished.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            const int error = errno;
            why = std::string("waitpid: ") + std::strerror(error);
            return -1;
        }
        if (Clock::now() >= deadline) {
            // The negative number addresses the whole process group, so the child must lead a
            // group of its own. The waitpid after it collects the killed child, which would
            // otherwise stay a zombie.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            why = GBK("在 ") + std::to_string(timeoutSeconds) + GBK(" 秒内没有结束");
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!WIFEXITED(status)) {
        why = GBK("被信号 ") + std::to_string(WTERMSIG(status)) + GBK(" 结束");
        return -1;
    }
    // A nonzero exit code is returned as it is, with `why` filled in; -1 is kept for a command
    // that did not run to its own end.
    if (WEXITSTATUS(status) != 0) {
        why = GBK("退出码 ") + std::to_string(WEXITSTATUS(status)) + Note(0, status);
    }
    return WEXITSTATUS(status);
}

} // namespace

std::string DefaultWinePrefix() {
    return DOORLOCK_WINE_PREFIX;
}

TPrefixInfo LookAtPrefix(const std::string& prefix) {
    TPrefixInfo info;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder is reported as kNotFolder. Any
    // failure of the call counts as missing.
    if (lstat(prefix.c_str(), &st) != 0) {
        info.State = TPrefixState::kMissing;
        return info;
    }
    if (!S_ISDIR(st.st_mode)) {
        info.State = TPrefixState::kNotFolder;
        return info;
    }
    // Wine refuses a prefix that belongs to another user, so the owner is compared with the
    // effective user this process runs as.
    if (st.st_uid != geteuid()) {
        info.State = TPrefixState::kOtherOwner;
        info.Owner = AccountName(st.st_uid);
        return info;
    }
    // Wine writes system.reg when its server ends; the Windows folder is
    // there as soon as the prefix is made.
    struct stat made {};
    info.State = stat((prefix + "/system.reg").c_str(), &made) == 0 ||
                         stat((prefix + "/drive_c/windows").c_str(), &made) == 0
                     ? TPrefixState::kReady
                     : TPrefixState::kEmpty;
    return info;
}

bool MakeWinePrefix(const std::string& wine, const std::string& prefix, int timeoutSeconds,
                    std::string& why) {
    // A folder already there is accepted, so a failed attempt can be repeated. Only the last level
    // is created; the parent folder must exist.
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        const int error = errno;
        why = GBK("不能建立文件夹 ") + prefix + ": " + std::strerror(error);
        return false;
    }
    std::string how;
    const int booted = RunWine(wine, prefix, {"wineboot", "-i"}, timeoutSeconds, how);
    if (booted != 0) {
        why = "wine wineboot -i " + how;
        return false;
    }
    return true;
}

std::string MappedDevice(const std::string& prefix, int port) {
    std::string target(4096, '\0');
    const ssize_t n = readlink(LinkPath(prefix, port).c_str(), target.data(), target.size());
    if (n <= 0) {
        return {};
    }
    // readlink writes no terminating zero; its result is the length. For /dev/ttyS0 it returns 10,
    // and the buffer shrinks from 4096 to those characters.
    target.resize(static_cast<std::size_t>(n));
    return target;
}

bool MapSerialPort(const std::string& wine, const std::string& prefix, int port,
                   const std::string& device, int timeoutSeconds, std::string& why) {
    // Always written: system.reg on disk lags behind a running wine server,
    // so what it says cannot tell that the value in force is this one.
    {
        std::string how;
        // /f overwrites an existing value without asking; a question could not be answered, as the
        // command reads from /dev/null.
        const int added = RunWine(wine, prefix,
                                  {"reg", "add", "HKLM\\Software\\Wine\\Ports", "/v",
                                   PortName(port), "/t", "REG_SZ", "/d", device, "/f"},
                                  timeoutSeconds, how);
        if (added != 0) {
            why = "wine reg add HKLM\\Software\\Wine\\Ports /v " + PortName(port) + " " + how;
            return false;
        }
    }
    // The link now, for a wine that is running already; the registry keeps
    // it at wine's next start.
    const std::string link = LinkPath(prefix, port);
    if (MappedDevice(prefix, port) != device) {
        // symlink cannot replace an existing name but rename can, in one step, so a running wine
        // finds the old link or the new one and never a gap. A leftover temporary link is removed
        // first, as it would make symlink fail.
        const std::string temporary = link + ".doorlock-new";
        unlink(temporary.c_str());
        if (symlink(device.c_str(), temporary.c_str()) != 0 ||
            rename(temporary.c_str(), link.c_str()) != 0) {
            // Kept before the unlink below, which can change errno.
            const int error = errno;
            why = GBK("不能建立链接 ") + link + " -> " + device + ": " + std::strerror(error);
            unlink(temporary.c_str());
            return false;
        }
    }
    return true;
}

TPrefixPortLock::TPrefixPortLock(const std::string& prefix, int timeoutSeconds) {
    const std::string path = prefix + "/doorlock-ports.lock";
    // O_CLOEXEC matters because an flock belongs to the open file: a child inheriting the
    // descriptor would keep the lock after this object is gone.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        const int error = errno;
        failure_ = GBK("不能打开锁文件 ") + path + ": " + std::strerror(error);
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    // Tried without blocking so that the time limit can be kept; even a limit of 0 gets one
    // attempt.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            failure_ = GBK("不能锁定 ") + path + ": " + std::strerror(error);
            close(fd);
            return;
        }
        if (Clock::now() >= deadline) {
            failure_ = GBK("另一个进程在 ") + std::to_string(timeoutSeconds) +
                       GBK(" 秒内没有放开 ") + path;
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Set only once the lock is held, so after a failure fd_ does not refer to the file closed
    // above.
    fd_ = fd;
}

// The lock file itself is left in place. If it were removed, one process could hold the lock on
// the old file while another locks a new one of the same name.
TPrefixPortLock::~TPrefixPortLock() {
    if (fd_ >= 0) {
        close(fd_); // lets go of the flock
    }
}
