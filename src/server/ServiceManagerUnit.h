#pragma once
// Whether the service manager starts the program again after it ends.
//
// The package's units (packaging/doorlock.service.in, doorlock@.service.in)
// restart the program after exit status 75 (RestartForceExitStatus=75) and
// say so to it with Environment=DOORLOCK_RESTART_EXIT_STATUS=75. systemd
// sets SYSTEMD_EXEC_PID to the process it started: a program started from
// a shell or script inside some unit inherits the unit's variables
// (INVOCATION_ID among them) but is not that process, and nobody would
// start it again.

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/types.h>

inline constexpr const char* kRestartExitStatusVariable = "DOORLOCK_RESTART_EXIT_STATUS";

// True when the unit that started this process `self` restarts it after
// `exitStatus`: the unit's marker names that status and systemd started
// `self` itself. `variable` gives an environment variable's value, null when
// it is not set.
bool ServiceManagerRestartsAfter(int exitStatus,
                                 const std::function<const char*(const char*)>& variable,
                                 pid_t self);
// The same for this process and its environment.
bool ServiceManagerRestartsAfter(int exitStatus);
