// Whether this machine runs 32-bit x86 programs, as the server tells it for
// a wine that cannot run.

#include "platform/Machine32Bit.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

namespace {

// The look agrees with wine's own 32-bit loader, where it is installed: the
// kernel refuses it ("Exec format error") exactly when the look says no.
TEST(Machine32BitTest, TheLookAgreesWithWines32BitLoader) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "only x86-64 machines are told apart";
#endif
    const char* loader = "/usr/lib/wine/wine";
    if (!std::filesystem::exists(loader)) {
        GTEST_SKIP() << "no 32-bit wine here (" << loader << ")";
    }
    char* argv[] = {const_cast<char*>(loader), const_cast<char*>("--version"), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, loader, nullptr, nullptr, argv, envp);
    if (spawned == 0) {
        waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(spawned == 0 || spawned == ENOEXEC) << spawned;
    EXPECT_EQ(Machine32Bit(), spawned == ENOEXEC ? TMachine32Bit::kNo : TMachine32Bit::kYes);
}

TEST(Machine32BitTest, OnlyAWineThatCouldNotRunAsAProgramGetsTheNote) {
    const bool no32Bit = Machine32Bit() == TMachine32Bit::kNo;
    const struct {
        int spawnError;
        int exitCode;
        bool notExecutable;
    } cases[] = {
        {ENOEXEC, 0, true}, {0, 126, true},  {ENOENT, 0, false},
        {EACCES, 0, false}, {0, 127, false}, {0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.spawnError) + " " + std::to_string(c.exitCode));
        const int status = c.exitCode << 8; // as waitpid gives an exit code
        EXPECT_EQ(WineNotExecutable(c.spawnError, status), c.notExecutable);
        EXPECT_EQ(!No32BitProgramsNote(WineNotExecutable(c.spawnError, status)).empty(),
                  c.notExecutable && no32Bit);
    }
}

} // namespace
