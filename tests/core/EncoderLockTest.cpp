// One process per encoder: the simulator's folder lock and the serial
// device's lock (an LCK file in the HDB format, plus an flock on the
// device), each held by one process at a time; a lock whose process has
// gone is taken over.

#include "driver/EncoderLockUnit.h"
#include "support/Pty.h"
#include "support/TempDir.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <gtest/gtest.h>
#include <sys/file.h>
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
