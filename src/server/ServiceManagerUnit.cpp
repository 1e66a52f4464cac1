/*
 * Judges from two environment variables whether the service manager will start this process again
 * after the given exit status; a missing or malformed variable means no.
 */
#include "server/ServiceManagerUnit.h"

#include <unistd.h>

namespace {

// A decimal number and nothing else.
bool IsNumber(const char* text, long long& value) {
    // strtoll would accept leading spaces and a sign, so the first character must be a digit.
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    value = std::strtoll(text, &end, 10);
    return end != nullptr && *end == '\0';
}

} // namespace

bool ServiceManagerRestartsAfter(int exitStatus,
                                 const std::function<const char*(const char*)>& variable,
                                 pid_t self) {
    long long marked = 0;
    long long started = 0;
    // Child processes inherit the variable, so the process number must match too.
    return IsNumber(variable(kRestartExitStatusVariable), marked) && marked == exitStatus &&
           IsNumber(variable("SYSTEMD_EXEC_PID"), started) && started == self;
}

bool ServiceManagerRestartsAfter(int exitStatus) {
    return ServiceManagerRestartsAfter(
        exitStatus, [](const char* name) { return std::getenv(name); }, ::getpid());
}
