#pragma once
// Does this machine run 32-bit x86 programs? The vendor's encoder library is
// a 32-bit Windows DLL, so wine must run 32-bit code for it; a kernel built or
// started without 32-bit support refuses every such program with "Exec
// format error", and a wine command that starts wine's 32-bit half then
// fails at once (a shell ends with exit code 126). These words say so,
// instead of an exit code alone.

#include <string>

enum class TMachine32Bit {
    kYes,
    kNo,      // the kernel refuses 32-bit programs (Exec format error)
    kUnknown, // not an x86-64 machine, or the look could not tell
};

// Starts a tiny 32-bit program (it only ends) from memory, once per process,
// and says what became of it. Any thread.
TMachine32Bit Machine32Bit();

// For a wine command that could not run as a program (`notExecutable`: its
// start failed with ENOEXEC, or it ended with exit code 126): the words
// (UTF-8) that this machine runs no 32-bit programs and what the vendor's
// library needs instead, when that is so; "" otherwise.
std::string No32BitProgramsNote(bool notExecutable);

// Is this how a wine command that could not run ends? `spawnError`: the
// error of its start (0 when it started); `waitStatus`: what waitpid gave
// for it (ignored when it did not start).
bool WineNotExecutable(int spawnError, int waitStatus);
