#pragma once
// Windows programs under wine in the tests: the wine loader, one wine prefix
// shared by every test of a build, and the environment a child run under wine
// needs.
//
// The prefix lives beside the test programs (`<build>/tests/wine-prefix-<uid>`,
// or under the temporary folder when the build tree cannot take it) and is
// made once, by `wineboot -i`, under a file lock, so test programs that run
// at the same time wait for one another instead of making it twice. Wine
// uses a prefix only when it belongs to the user running it; the name holds
// the user's id, so a run as root makes and uses its own.

#include <string>
#include <utility>
#include <vector>

namespace wine {

// The wine loader: /usr/lib/wine/wine64, else wine64 or wine on the PATH;
// "" when there is none.
std::string Loader();

// Why tests that need wine are skipped; names the package to install.
std::string MissingText();

// The 32-bit wine loader (/usr/lib/wine/wine, of the package wine32:i386),
// which runs 32-bit Windows programs and hands 64-bit ones to wine64; ""
// when the 32-bit wine is not installed.
std::string Loader32();

// Why tests of 32-bit Windows programs are skipped: what scripts/setup
// installs.
std::string Missing32Text();

// The shared prefix, made on first use; "" when it cannot be made, with
// the reason in `why`. Made, or updated once, with the 32-bit half where
// the 32-bit wine is installed.
std::string SharedPrefix(std::string* why = nullptr);

// What a child under wine needs: these variables set (WINEPREFIX, WINEDEBUG,
// WINEDLLOVERRIDES) and these removed (DISPLAY, WAYLAND_DISPLAY, so that
// wine never opens a window). The prefix is made first.
struct Settings {
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> unset;
};
Settings ChildSettings();

// This process's environment with ChildSettings() applied, as NAME=value
// entries for posix_spawn.
std::vector<std::string> ChildEnvironment();

// Applies ChildSettings() to this process's own environment, for tests that
// start a program that starts wine itself. Call it before other threads run.
void ApplyToThisProcess();

// A Linux path as a Windows program under wine names it: wine's drive Z: is
// the root of the Linux file system ("/tmp/a" -> "Z:\tmp\a").
std::string WindowsPath(const std::string& linuxPath);

} // namespace wine
