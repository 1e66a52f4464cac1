/*
 * Finds the wine loaders, prepares one wine prefix per user and builds the environment that
 * children under wine run with. SharedPrefix drives the work: it picks a folder this user owns,
 * and MakePrefix fills it by running wineboot through RunToEnd while holding a file lock.
 * ChildSettings, ChildEnvironment and ApplyToThisProcess all go through SharedPrefix, so the first
 * of them to be called may wait for the prefix to be made. Loader paths, the 32-bit probe and the
 * prefix result are kept in function statics and stay fixed for the life of the process.
 */
#include "support/Wine.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wine {

namespace {

using Clock = std::chrono::steady_clock;

// A new prefix takes about 15 s; these bounds are far above it.
constexpr auto kBootLimit = std::chrono::seconds(240);
constexpr auto kServerLimit = std::chrono::seconds(60);
constexpr auto kLockLimit = std::chrono::seconds(280);

// The file that says the prefix was made completely; it holds "32" when the
// 32-bit wine took part (a prefix made by wine64 alone has no 32-bit
// half, and is updated once the 32-bit wine is there).
constexpr const char* kMadeMark = "doorlock-prefix-made";

// The regular-file test matters because a folder with search permission also passes access() with
// X_OK.
bool IsExecutable(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Tries the PATH entries from left to right; an empty entry means the current folder. With
// "/a::/b" it tries /a/name, ./name and /b/name. An unset PATH gives "".
std::string OnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string dir = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (IsExecutable(candidate)) {
            return candidate;
        }
    }
    return {};
}

// The wine server beside the loader, or on the PATH.
std::string Server(const std::string& loader) {
    const std::string beside = std::filesystem::path(loader).parent_path() / "wineserver";
    return IsExecutable(beside) ? beside : OnPath("wineserver");
}

// The effective id, the same one OwnFolder compares with the folder's owner.
std::string Uid() {
    return std::to_string(static_cast<unsigned long>(geteuid()));
}

// The folder of the running test program.
std::filesystem::path ProgramFolder() {
    // On an error the result is an empty path, which SharedPrefix takes as having no place beside
    // the program.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

// Makes `dir` when it is missing; true when it is then a folder of this user
// (not a link) that only this user can change.
bool OwnFolder(const std::string& dir, std::string& why) {
    // EEXIST is no failure: the folder may come from an earlier run or from a test program started
    // at the same time. The checks below then decide whether it can be used.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make " + dir + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = dir + " is not a folder";
        return false;
    }
    if (st.st_uid != geteuid()) {
        why = dir + " belongs to another user; wine will not use it";
        return false;
    }
    return true;
}

// Copies the current environment without the names in `set` and `unset`, then appends the `set`
// entries. An inherited WINEPREFIX is thus dropped rather than left beside the new one, where a
// child might find the old value first.
std::vector<std::string> EnvironmentWith(const Settings& settings) {
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [setName, value] : settings.set) {
            replaced = replaced || name == setName;
        }
        for (const std::string& unsetName : settings.unset) {
            replaced = replaced || name == unsetName;
        }
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    for (const auto& [name, value] : settings.set) {
        environment.push_back(name + "=" + value);
    }
    return environment;
}

// Takes the prefix as an argument instead of asking SharedPrefix, because MakePrefix needs these
// settings while SharedPrefix is still inside its call_once; asking there would wait on itself.
Settings SettingsFor(const std::string& prefix) {
    Settings settings;
    settings.set = {{"WINEPREFIX", prefix},
                    {"WINEDEBUG", "-all"},
                    // No dialogs offering to install Mono or Gecko.
                    {"WINEDLLOVERRIDES", "mscoree,mshtml="}};
    settings.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    return settings;
}

// Runs a command to its end with its output in `logFile`; its exit code, or
// -1 when it could not start, ended by a signal or outlived `limit` (then it
// and its process group are killed).
int RunToEnd(const std::vector<std::string>& command, const std::vector<std::string>& environment,
             const std::string& logFile, Clock::duration limit) {
    // These arrays hold pointers into the strings of `command` and `environment`, so both must
    // stay alive and unchanged until posix_spawn returns. Each array ends with a null pointer.
    std::vector<char*> argv, envp;
    for (const std::string& a : command) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    for (const std::string& e : environment) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending lets the wineboot and wineserver runs of MakePrefix share one log. Descriptor 1
    // has to be open before it is duplicated onto 2.
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Group 0 makes the child the leader of a new process group whose id is its pid. The
    // kill(-pid) below then reaches its descendants in that group but not the test program.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    // posix_spawn does not search the PATH, so command[0] must already be a path, as Loader,
    // Loader32 and Server give it.
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
        return -1;
    }
    const auto deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        // waitpid has no time limit of its own, so it is polled every 50 ms; 0 means the child is
        // still running.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            return -1; // not ours to wait for: nothing is known of its end
        }
        if (Clock::now() >= deadline) {
            kill(-pid, SIGKILL);
            // Reaps the killed child so that it does not stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds an exclusive lock on a file while it lives.
class FileLock {
public:
    // Close-on-exec keeps the descriptor out of spawned programs; a wine server that inherited it
    // would hold the lock after this object is gone. If the open fails, fd_ is negative and Take
    // returns false at once.
    explicit FileLock(const std::string& path)
        : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {}
    ~FileLock() {
        if (fd_ >= 0) {
            // Closing the descriptor releases the lock. The lock file itself stays on disk for the
            // next user.
            close(fd_);
        }
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Waits for the lock, at most `limit`.
    bool Take(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (fd_ >= 0) {
            // A blocking flock could not keep to `limit`, so the lock is tried without blocking
            // and again every 100 ms.
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                return true;
            }
            if ((errno != EWOULDBLOCK && errno != EINTR) || Clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

private:
    int fd_;
};

// The mark is read only once the lock is held, since another test program may have finished the
// prefix during the wait. The lock and log files lie next to the prefix folder, not in it.
bool MakePrefix(const std::string& prefix, std::string& why) {
    FileLock lock(prefix + ".lock");
    if (!lock.Take(kLockLimit)) {
        why = "cannot lock " + prefix + ".lock";
        return false;
    }
    const std::filesystem::path made = std::filesystem::path(prefix) / kMadeMark;
    std::error_code ec;
    const bool with32 = !Loader32().empty();
    std::string madeWith;
    if (std::filesystem::exists(made, ec)) {
        std::ifstream in(made);
        std::getline(in, madeWith);
        // A mark of "32" is always enough, and "64" is enough while no 32-bit loader runs here.
        // With "64" and a working 32-bit loader, control falls through and wineboot runs with -u
        // instead of -i.
        if (madeWith == "32" || !with32) {
            return true;
        }
    }
    const std::string loader = with32 ? Loader32() : Loader();
    const std::vector<std::string> environment = EnvironmentWith(SettingsFor(prefix));
    const std::string log = prefix + ".log";
    const int booted =
        RunToEnd({loader, "wineboot", std::filesystem::exists(made, ec) ? "-u" : "-i"}, environment,
                 log, kBootLimit);
    if (booted != 0) {
        why = "`" + loader + " wineboot -i` for " + prefix + " failed (" +
              (booted < 0 ? std::string("did not end") : "exit code " + std::to_string(booted)) +
              "); see " + log;
        return false;
    }
    // The wine server keeps the new registry until it ends; waiting for that
    // leaves a complete prefix on disk.
    const std::string server = Server(loader);
    if (!server.empty()) {
        // The exit code is not used; the check for system.reg below decides whether the prefix
        // counts as made.
        RunToEnd({server, "-w"}, environment, log, kServerLimit);
    }
    if (!std::filesystem::exists(std::filesystem::path(prefix) / "system.reg", ec)) {
        why = "wineboot left no registry in " + prefix + "; see " + log;
        return false;
    }
    // Written last, so a run that stops earlier leaves no new mark. The next run then starts over
    // with -i, or repeats the update if the old "64" mark is still there.
    std::ofstream(made, std::ios::trunc) << (with32 ? "32\n" : "64\n");
    return true;
}

} // namespace

// The search runs once per process, so a PATH changed after the first call has no effect on the
// result.
std::string Loader() {
    static const std::string loader = [] {
        if (IsExecutable("/usr/lib/wine/wine64")) {
            return std::string("/usr/lib/wine/wine64");
        }
        std::string found = OnPath("wine64");
        return found.empty() ? OnPath("wine") : found;
    }();
    return loader;
}

std::string MissingText() {
    return "wine is not installed: no /usr/lib/wine/wine64, wine64 or wine on the PATH "
           "(install the Debian package wine64)";
}

namespace {

constexpr const char* k32BitLoader = "/usr/lib/wine/wine";

// Does the 32-bit loader run here? A kernel without the 32-bit x86 system
// call interface refuses every 32-bit program ("Exec format error").
bool Runs32BitLoader() {
    // Starts the loader once and keeps the answer, because being executable on disk does not show
    // that the kernel will run it.
    static const bool runs = [] {
        if (!IsExecutable(k32BitLoader)) {
            return false;
        }
        std::vector<std::string> environment;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            environment.emplace_back(*e);
        }
        const std::string log =
            (std::filesystem::temp_directory_path() / ("doorlock-wine32-probe-" + Uid() + ".log"))
                .string();
        // Uses the plain inherited environment: ChildEnvironment would lead to SharedPrefix, and
        // from there through MakePrefix and Loader32 back into this unfinished probe.
        const int code =
            RunToEnd({k32BitLoader, "--version"}, environment, log, std::chrono::seconds(60));
        std::ifstream in(log);
        std::string said;
        std::getline(in, said);
        unlink(log.c_str());
        // rfind with position 0 tests the start of the line only, so "wine-8.0" passes. Exit code
        // 0 alone is not enough.
        return code == 0 && said.rfind("wine-", 0) == 0;
    }();
    return runs;
}

} // namespace

// Also "" when the loader is installed but does not run here; MakePrefix then uses the 64-bit
// loader.
std::string Loader32() {
    return Runs32BitLoader() ? std::string(k32BitLoader) : std::string();
}

// The file being present separates the two reasons: installed but unable to run, or not installed.
std::string Missing32Text() {
    if (IsExecutable(k32BitLoader)) {
        return std::string("this machine does not run 32-bit x86 programs: ") + k32BitLoader +
               " --version failed (a kernel without 32-bit system calls answers \"Exec format "
               "error\"); the 32-bit bridge is tried only where it does";
    }
    return "the 32-bit wine is not installed: no /usr/lib/wine/wine (scripts/setup installs it: "
           "dpkg --add-architecture i386, apt-get update, apt-get install wine32:i386)";
}

// The work is done once per process and a failure is kept like a success, so later calls return
// the same result without trying again. Both strings are written only inside call_once, and so can
// be read after it without a lock.
std::string SharedPrefix(std::string* why) {
    static std::once_flag once;
    static std::string prefix, failure;
    std::call_once(once, [] {
        if (Loader().empty()) {
            failure = MissingText();
            return;
        }
        const std::string name = "wine-prefix-" + Uid();
        std::vector<std::string> places;
        const std::filesystem::path beside = ProgramFolder();
        if (!beside.empty()) {
            places.push_back((beside / name).string());
        }
        // For user 1000 the candidates are wine-prefix-1000 beside the program, then
        // doorlock-wine-prefix-1000 in the temporary folder.
        places.push_back((std::filesystem::temp_directory_path() / ("doorlock-" + name)).string());
        // The first place this user can own; the next only when it cannot.
        for (const std::string& place : places) {
            std::string placeWhy;
            if (!OwnFolder(place, placeWhy)) {
                failure += (failure.empty() ? "" : "; ") + placeWhy;
                continue;
            }
            // Drops the refusals of earlier places, now that one is usable. If MakePrefix fails
            // here, its reason is reported and no further place is tried.
            failure.clear();
            if (MakePrefix(place, failure)) {
                prefix = place;
            }
            return;
        }
    });
    if (why != nullptr) {
        *why = failure;
    }
    return prefix;
}

// When no prefix could be made, WINEPREFIX is set to an empty value; the reason is available from
// SharedPrefix.
Settings ChildSettings() {
    return SettingsFor(SharedPrefix());
}

std::vector<std::string> ChildEnvironment() {
    return EnvironmentWith(ChildSettings());
}

void ApplyToThisProcess() {
    const Settings settings = ChildSettings();
    for (const auto& [name, value] : settings.set) {
        // The last argument makes setenv replace a value that is already there, such as the
        // developer's own WINEPREFIX.
        setenv(name.c_str(), value.c_str(), 1);
    }
    for (const std::string& name : settings.unset) {
        unsetenv(name.c_str());
    }
}

// Only an absolute path gets the drive: "a/b" becomes "a\b", and "" stays "".
std::string WindowsPath(const std::string& linuxPath) {
    std::string windows = linuxPath.empty() || linuxPath.front() != '/' ? "" : "Z:";
    for (const char c : linuxPath) {
        windows += c == '/' ? '\\' : c;
    }
    return windows;
}

} // namespace wine
