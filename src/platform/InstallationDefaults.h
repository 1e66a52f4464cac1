#pragma once
// The installation defaults: a small profile file "Defaults.ini" in the
// data folder (beside the program unless it was given another), written by
// the build and the installer, never by the program. It holds the values an
// installation starts with that must not be compiled into the program nor
// stored in Option.ini:
//
//   [Defaults]
//   AdminPassword=<the default administrator password: a password hash or plain text>
//   LockPassword=<the default lock-system password, plain text>
//
// Each is read only when Option.ini lacks its key.

#include <optional>
#include <string>

// DataDir() + "Defaults.ini": in the data folder (ProgramDir.h).
std::string InstallationDefaultsFileName();

// The default administrator password as the file holds it; none when the file
// or the key is missing (the installation is broken).
std::optional<std::string> DefaultAdminPassword();

// The default lock-system password; the empty text when the file or the key
// is missing.
std::string DefaultLockPassword();
