/*
 * Serves the installation's starting passwords by building the file name and reading the profile
 * file on each call, keeping no copy here.
 */
#include "platform/InstallationDefaults.h"

#include "platform/ProfileFile.h"
#include "platform/ProgramDir.h"

namespace {
constexpr const char* kSection = "Defaults";
} // namespace

std::string InstallationDefaultsFileName() {
    return DataDir() + "Defaults.ini";
}

std::optional<std::string> DefaultAdminPassword() {
    // Passed on as an optional, so the caller can tell a missing key from a stored value.
    return profile::ReadValue(InstallationDefaultsFileName(), kSection, "AdminPassword");
}

std::string DefaultLockPassword() {
    return profile::ReadString(InstallationDefaultsFileName(), kSection, "LockPassword", "");
}
