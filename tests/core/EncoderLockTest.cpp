// One process per encoder: the simulator's folder lock and the serial
// device's lock (an LCK file in the HDB format, plus an flock on the
// device), each held by one process at a time; a lock whose process has
// gone is taken over.

#include "driver/EncoderLockUnit.h"
#include "platform/CodePage.h"
#include "support/Privileges.h"
#include "support/Pty.h"
#include "support/TempDir.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The process id of a child that has ended and been waited for: no process
// has it (until the system hands it out again, which takes a while).
pid_t GonePid() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    waitpid(child, nullptr, 0);
    return child;
}

std::string Hdb(long pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", pid);
    return text;
}

// Runs `body` in a child process; its exit code.
template <typename F> int InChild(F body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EncoderLockTest, TheDevicesLockFileIsNamedAfterItsPathBelowDev) {
    const struct {
        std::string device, name;
    } cases[] = {
        {"/dev/ttyUSB0", "LCK..ttyUSB0"},
        {"/dev/pts/3", "LCK..pts_3"},
        {"/srv/odd/port", "LCK..srv_odd_port"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TEncoderLock::DeviceLockName(c.device), c.name) << c.device;
    }
    // A link to a device is the device: both names share one lock.
    TempDir temp;
    PtyPair pty;
    ASSERT_TRUE(pty.Open());
    ASSERT_EQ(symlink(pty.Device().c_str(), temp.file("by-id").c_str()), 0);
    EXPECT_EQ(TEncoderLock::DeviceLockName(temp.file("by-id")),
              TEncoderLock::DeviceLockName(pty.Device()));
}

TEST(EncoderLockTest, ADeviceIsHeldByOneProcessAndItsLockFileNamesIt) {
    TempDir locks;
    PtyPair pty;
    ASSERT_TRUE(pty.Open());
    const std::string lockFile = locks.file(TEncoderLock::DeviceLockName(pty.Device()));
    {
        TEncoderLock lock = TEncoderLock::TakeDevice(pty.Device(), locks.dir());
        ASSERT_TRUE(lock.Held()) << lock.Failure();
        EXPECT_TRUE(lock.Failure().empty()) << lock.Failure();
        EXPECT_EQ(ReadFileBytes(lockFile), Hdb(getpid()));
        struct stat st {};
        ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u) << "other serial programs read the owner";

        // Another process is refused and told who holds it; it looks
        // without taking, too.
        const int child = InChild([&] {
            const TEncoderLock second = TEncoderLock::TakeDevice(pty.Device(), locks.dir());
            const std::optional<pid_t> seen = TEncoderLock::DeviceHolder(pty.Device(), locks.dir());
            return !second.Held() && second.Holder() == getppid() && seen == getppid() ? 0 : 1;
        });
        EXPECT_EQ(child, 0);
        EXPECT_EQ(ReadFileBytes(lockFile), Hdb(getpid())) << "the refused one left it alone";
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "let go with its holder";
    EXPECT_FALSE(TEncoderLock::DeviceHolder(pty.Device(), locks.dir()));
}

TEST(EncoderLockTest, ALockFileOfAProcessThatHasGoneIsTakenOver) {
    TempDir locks;
    PtyPair pty;
    ASSERT_TRUE(pty.Open());
    const std::string lockFile = locks.file(TEncoderLock::DeviceLockName(pty.Device()));
    WriteFileBytes(lockFile, Hdb(GonePid()));
    EXPECT_FALSE(TEncoderLock::DeviceHolder(pty.Device(), locks.dir())) << "stale: nobody holds it";
    const TEncoderLock lock = TEncoderLock::TakeDevice(pty.Device(), locks.dir());
    ASSERT_TRUE(lock.Held()) << lock.Failure();
    EXPECT_EQ(ReadFileBytes(lockFile), Hdb(getpid()));
}

// One process trying to take the device: it waits for a byte on the start
// pipe, reports 'H' (held, with its lock file), 'R' (refused) or 'F'
// (anything else) on its pipe, and keeps what it took until it reads a
// byte on its end pipe. (Bytes, not the end of a pipe: the other taker
// holds copies of the pipes.)
struct Taker {
    pid_t pid = -1;
    int result = -1; // read end
    int end = -1;    // write end: a byte lets it end
};

Taker StartTaker(const std::string& device, const std::string& lockDir, const int start[2]) {
    int result[2], end[2];
    if (pipe(result) != 0 || pipe(end) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(start[1]);
        close(result[0]);
        close(end[1]);
        char go = 0;
        [[maybe_unused]] const ssize_t started = read(start[0], &go, 1);
        const TEncoderLock lock = TEncoderLock::TakeDevice(device, lockDir);
        const char said = lock.Held() && lock.Failure().empty() ? 'H'
                          : !lock.Held() && lock.Holder()       ? 'R'
                                                                : 'F';
        [[maybe_unused]] const ssize_t told = write(result[1], &said, 1);
        char ended = 0;
        [[maybe_unused]] const ssize_t waited = read(end[0], &ended, 1);
        _exit(0); // without letting go: the file stays, naming a process that has gone
    }
    close(result[1]);
    close(end[0]);
    return {pid, result[0], end[1]};
}

// Two processes meeting one stale lock file at once: exactly one of them
// holds the device, and the lock file names that one, round after round.
// (The device cannot be opened, so the lock file is all that keeps them
// apart.)
TEST(EncoderLockTest, OfTwoProcessesTakingOverOneStaleLockFileExactlyOneHoldsIt) {
    TempDir locks;
    const std::string device = locks.file("no-such-tty");
    const std::string lockFile = locks.file(TEncoderLock::DeviceLockName(device));
    constexpr int kRounds = 400;
    int failedRounds = 0;
    for (int round = 0; round < kRounds; ++round) {
        WriteFileBytes(lockFile, Hdb(GonePid()));
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        Taker takers[2] = {StartTaker(device, locks.dir(), start),
                           StartTaker(device, locks.dir(), start)};
        ASSERT_EQ(write(start[1], "gg", 2), 2); // both start now
        close(start[0]);
        close(start[1]);
        std::string said;
        for (Taker& taker : takers) {
            ASSERT_GT(taker.pid, 0);
            char c = '?';
            EXPECT_EQ(read(taker.result, &c, 1), 1);
            said += c;
        }
        const std::string onFile = ReadFileBytes(lockFile);
        const bool one = (said == "HR" && onFile == Hdb(takers[0].pid)) ||
                         (said == "RH" && onFile == Hdb(takers[1].pid));
        if (!one) {
            ++failedRounds;
            ADD_FAILURE() << "round " << round << ": " << said << ", lock file \"" << onFile
                          << "\", takers " << takers[0].pid << " and " << takers[1].pid;
        }
        for (Taker& taker : takers) {
            EXPECT_EQ(write(taker.end, "e", 1), 1);
            close(taker.end);
            waitpid(taker.pid, nullptr, 0);
            close(taker.result);
        }
        if (failedRounds >= 5) {
            break;
        }
    }
    EXPECT_EQ(failedRounds, 0);
    EXPECT_FALSE(std::filesystem::exists(locks.file("LTMP." + std::to_string(getpid()))));
}

// A lock file that cannot be written is a failure with the system's reason,
// not a device held by another process; nothing is left behind.
TEST(EncoderLockTest, ALockFileThatCannotBeWrittenIsNamedWithItsReason) {
    TempDir locks;
    PtyPair pty;
    ASSERT_TRUE(pty.Open());
    const std::string lockFile = locks.file(TEncoderLock::DeviceLockName(pty.Device()));
    const int child = InChild([&] {
        // No byte may be written to any file now.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) {
            return 2;
        }
        const TEncoderLock lock = TEncoderLock::TakeDevice(pty.Device(), locks.dir());
        const std::string failure = GbkToUtf8(lock.Failure());
        const bool named = failure.find("不能写串口锁文件 " + lockFile) != std::string::npos &&
                           failure.find(std::strerror(EFBIG)) != std::string::npos;
        if (!named) {
            std::fprintf(stderr, "failure: \"%s\"\n", failure.c_str());
        }
        return named && !lock.Holder() ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
    EXPECT_FALSE(std::filesystem::exists(lockFile));
    for (const auto& entry : std::filesystem::directory_iterator(locks.path())) {
        ADD_FAILURE() << "left behind: " << entry.path();
    }
}

// In the sticky /run/lock only a file's owner may replace it: another
// account's stale lock file is named as such, with what to do.
TEST(EncoderLockTest, AnotherAccountsStaleLockFileInAStickyFolderIsNamedPlainly) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a lock file to another account";
    }
    TempDir temp;
    const std::string lockDir = temp.file("lock");
    ASSERT_EQ(mkdir(lockDir.c_str(), 01777), 0);
    ASSERT_EQ(chmod(lockDir.c_str(), 01777), 0);
    // A folder of neither account, as /run/lock is root's.
    ASSERT_EQ(chown(lockDir.c_str(), 65533, 65533), 0);
    PtyPair pty;
    ASSERT_TRUE(pty.Open());
    const std::string lockFile = lockDir + "/" + TEncoderLock::DeviceLockName(pty.Device());
    const pid_t gone = GonePid();
    WriteFileBytes(lockFile, Hdb(gone));
    ASSERT_EQ(chown(lockFile.c_str(), 65534, 65534), 0);
    std::string failure;
    {
        const ScopedFilePermissionsObeyed obeyed;
        const TEncoderLock lock = TEncoderLock::TakeDevice(pty.Device(), lockDir + "/");
        failure = GbkToUtf8(lock.Failure());
        EXPECT_FALSE(lock.Holder()) << "nobody holds it";
    }
    EXPECT_NE(failure.find("串口锁文件 " + lockFile + " 是账户 "), std::string::npos) << failure;
    EXPECT_NE(failure.find("进程 " + std::to_string(gone) + " 已不在"), std::string::npos)
        << failure;
    EXPECT_NE(failure.find("请以 root 删除它"), std::string::npos) << failure;
    EXPECT_EQ(ReadFileBytes(lockFile), Hdb(gone)) << "left as it was";
}

TEST(EncoderLockTest, ALockFileOfALiveProcessIsNotTakenOver) {
    TempDir locks;
    PtyPair pty;
    ASSERT_TRUE(pty.Open());
    const std::string lockFile = locks.file(TEncoderLock::DeviceLockName(pty.Device()));
    // Another serial program's lock: the parent of this test is alive.
    WriteFileBytes(lockFile, Hdb(getppid()));
    const TEncoderLock lock = TEncoderLock::TakeDevice(pty.Device(), locks.dir());
    EXPECT_FALSE(lock.Held());
    EXPECT_EQ(lock.Holder(), getppid());
    EXPECT_EQ(ReadFileBytes(lockFile), Hdb(getppid())) << "left as it was";
}

TEST(EncoderLockTest, ADeviceAnotherProgramHasFlockedIsNotTaken) {
    TempDir locks;
    PtyPair pty;
    ASSERT_TRUE(pty.Open());
    const int other = open(pty.Device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    {
        const TEncoderLock lock = TEncoderLock::TakeDevice(pty.Device(), locks.dir());
        EXPECT_FALSE(lock.Held());
        EXPECT_FALSE(
            std::filesystem::exists(locks.file(TEncoderLock::DeviceLockName(pty.Device()))))
            << "no LCK file left behind by the refused one";
    }
    close(other);
    EXPECT_TRUE(TEncoderLock::TakeDevice(pty.Device(), locks.dir()).Held());
}

TEST(EncoderLockTest, TheSimulatorsFolderIsHeldByOneProcessAndFreedWhenItEnds) {
    TempDir folder;
    const int child = InChild([&] {
        TEncoderLock first = TEncoderLock::TakeFolder(folder.dir());
        if (!first.Held()) {
            return 1;
        }
        // A second process sees it held by this one, and cannot take it.
        const int inner = InChild([&] {
            const TEncoderLock second = TEncoderLock::TakeFolder(folder.dir());
            const std::optional<pid_t> seen = TEncoderLock::FolderHolder(folder.dir());
            return !second.Held() && second.Holder() == getppid() && seen == getppid() ? 0 : 1;
        });
        return inner == 0 ? 0 : 2; // ends without letting go: the system does
    });
    EXPECT_EQ(child, 0);
    EXPECT_FALSE(TEncoderLock::FolderHolder(folder.dir()));
    const TEncoderLock lock = TEncoderLock::TakeFolder(folder.dir());
    EXPECT_TRUE(lock.Held());
    // A look creates nothing where there is no lock file.
    TempDir empty;
    EXPECT_FALSE(TEncoderLock::FolderHolder(empty.dir()));
    EXPECT_FALSE(std::filesystem::exists(empty.file("Bt73Sim.lock")));
}

} // namespace
