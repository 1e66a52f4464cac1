#pragma once
// The program's command line and its data folder.
//
// The command line of both programs (doorlockd, and Dediru73DArudiver with
// its window):
//   PROGRAM                  runs the server
//   PROGRAM --folder DIR     the same, with DIR as the data folder
//   PROGRAM --check [--folder DIR]
//                            reads the settings and names every problem the
//                            start-up would name; starts nothing, writes no
//                            log
//   PROGRAM --set-password [--folder DIR]
//                            sets the administrator password (asked twice on
//                            the terminal, or one line from a pipe)
//   PROGRAM --new-certificate [--folder DIR]
//                            makes the console's own certificate anew and
//                            prints its fingerprint
//   PROGRAM --help | --version
//
// Nothing else is taken: an unknown argument is a usage error (exit code 64),
// and the windowing toolkit sees no argument at all.
//
// The data folder holds Option.ini, Defaults.ini, Client.mdb, the logs and
// the encoder simulator's files. It is the folder named by --folder, else by
// the environment variable DOORLOCK_FOLDER (when not empty), else the
// program's own folder. The program's folder keeps the executables and the
// encoder libraries whatever the data folder is.

#include <optional>
#include <string>

// The exit code of a wrong command line (EX_USAGE).
inline constexpr int kExitUsage = 64;

// The environment variable that names the data folder.
inline constexpr const char* kDataFolderVariable = "DOORLOCK_FOLDER";

enum class TProgramAction { Run, Check, SetPassword, NewCertificate, Help, Version, UsageError };

struct TProgramArguments {
    TProgramAction Action = TProgramAction::Run;
    // --folder DIR (or --folder=DIR) as given.
    std::optional<std::string> Folder;
    // UsageError: what is wrong, one line without its end.
    std::string Error;
};

// Reads argv[1..argc-1]. --help and --version win over everything but a
// usage error; --check and --folder go together.
TProgramArguments ParseProgramArguments(int argc, const char* const argv[]);

// The text of --help of the program `programName`, ending in a line break;
// `howItRuns` is its paragraph on how the server runs (ending in a line
// break).
std::string ProgramHelpText(const std::string& programName, const std::string& howItRuns);

// The short usage line for a usage error, ending in a line break.
std::string ProgramUsageLine(const std::string& programName);

// The data folder a run is given: --folder, else `environment` (the value of
// DOORLOCK_FOLDER, null or empty when it is not set); nullopt when none is
// named and the program's folder serves. A relative path is taken from
// `workingDir`. The result is absolute, normalised and ends in "/".
std::optional<std::string> NamedDataFolder(const TProgramArguments& arguments,
                                           const char* environment, const std::string& workingDir);

// Why `dir` cannot serve as the data folder of this process, as one line
// (UTF-8) naming the folder; "" when it is a folder this account may write
// in.
std::string DataFolderProblem(const std::string& dir);
