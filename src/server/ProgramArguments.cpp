/*
 * Turns the command line into one action and an optional data folder, makes the folder's name a
 * full path, and tests whether the process can use it. A wrong command line comes back as an
 * action with its text; nothing here prints or exits. The parser keeps the folder as typed,
 * NamedDataFolder prefers it to the environment and normalises it, and only DataFolderProblem
 * looks at the disk.
 */
#include "server/ProgramArguments.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

// Starts from a fresh result, so a folder read before the mistake is not passed on.
TProgramArguments UsageError(std::string error) {
    TProgramArguments wrong;
    wrong.Action = TProgramAction::UsageError;
    wrong.Error = std::move(error);
    return wrong;
}

} // namespace

TProgramArguments ParseProgramArguments(int argc, const char* const argv[]) {
    TProgramArguments arguments;
    bool help = false, version = false, check = false, setPassword = false, newCertificate = false;
    for (int i = 1; i < argc; ++i) {
        // A null entry reads as an empty text and so ends as an unknown argument.
        const std::string_view argument = argv[i] != nullptr ? argv[i] : "";
        if (argument == "--help" || argument == "-h") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else if (argument == "--check") {
            check = true;
        } else if (argument == "--set-password") {
            setPassword = true;
        } else if (argument == "--new-certificate") {
            newCertificate = true;
        } else if (argument == "--folder" || argument.starts_with("--folder=")) {
            std::string value;
            if (argument == "--folder") {
                // The next argument is taken whatever it looks like: "--folder --check" names a
                // folder called "--check".
                if (i + 1 >= argc || argv[i + 1] == nullptr) {
                    return UsageError("--folder needs a folder");
                }
                // Moving i on here keeps the loop from reading the folder's name as an argument of
                // its own.
                value = argv[++i];
            } else {
                value = std::string(argument.substr(std::string_view("--folder=").size()));
            }
            if (value.empty()) {
                return UsageError("--folder needs a folder, not an empty text");
            }
            // The optional doubles as the mark that a folder was already given, so a repeat is
            // refused even with the same value.
            if (arguments.Folder) {
                return UsageError("--folder is given twice");
            }
            arguments.Folder = value;
        } else {
            return UsageError("unknown argument '" + std::string(argument) + "'");
        }
    }
    // Flags are counted, not arguments: "--check --check" gives 1 and passes, "--check
    // --set-password" gives 2 and is refused.
    const int commands = int(check) + int(setPassword) + int(newCertificate);
    // The order decides: help and version come before the count, so "--help --check
    // --set-password" still shows the help. An unknown argument has already returned from the
    // loop, which is why it wins even over --help.
    arguments.Action = help             ? TProgramAction::Help
                       : version        ? TProgramAction::Version
                       : commands > 1   ? TProgramAction::UsageError
                       : check          ? TProgramAction::Check
                       : setPassword    ? TProgramAction::SetPassword
                       : newCertificate ? TProgramAction::NewCertificate
                                        : TProgramAction::Run;
    if (arguments.Action == TProgramAction::UsageError) {
        // With newCertificate false, the only pair that can make the count 2 is --check with
        // --set-password.
        return UsageError(newCertificate
                              ? "--new-certificate goes with neither --check nor --set-password"
                              : "--check and --set-password do not go together");
    }
    return arguments;
}

std::string ProgramUsageLine(const std::string& programName) {
    return "Usage: " + programName + " [--folder DIR] [--check] | --help | --version\n" +
           "       " + programName + " --set-password [--folder DIR]\n" + "       " + programName +
           " --new-certificate [--folder DIR]\n";
}

std::string ProgramHelpText(const std::string& programName, const std::string& howItRuns) {
    // The raw text opens with a line break, which after the one ending howItRuns leaves a blank
    // line before the options.
    return ProgramUsageLine(programName) + "\n" + howItRuns + R"(
  --folder DIR  the data folder: Option.ini, Defaults.ini, Client.mdb, the
                daily logs and the encoder simulator's files are there. By
                default the folder named by the environment variable
                DOORLOCK_FOLDER, or else the program's own folder. The
                program's folder keeps the programs and the encoder
                libraries. The folder must exist and be writable.
  --check       read the settings and name, on standard error, every problem
                the start-up would name (settings that look wrong, files it
                cannot use, the record store, the encoder library,
                AllowedClients); start no listener and write no log. The
                last line, on standard output, says how many were found.
  --set-password
                set the administrator password (of the password dialogs and
                the console): asked twice on the terminal without echo, or
                read as one line from standard input when it is no terminal;
                the hash is written to Option.ini. Starts no server.
  --new-certificate
                make the console's own certificate and key anew in the data
                folder (console-cert.pem, console-key.pem; for this host's
                name and its present addresses) and print the new one's
                SHA-256 fingerprint. Not for a certificate that [WebConsole]
                CertFile names. A running server serves the old one until
                its next start. Starts no server.
  --help, -h    show this text
  --version     show the program's version

Exit status:
  0   --check found no problem; --help, --version; a run that ended in order
  1   --check found a problem; the data folder cannot be used; the server
      could not start (the port is taken, without a window)
  64  the command line is wrong; nothing was started
)";
}

std::optional<std::string> NamedDataFolder(const TProgramArguments& arguments,
                                           const char* environment, const std::string& workingDir) {
    std::string named;
    if (arguments.Folder) {
        named = *arguments.Folder;
    } else if (environment != nullptr && *environment != '\0') {
        // An empty variable counts as unset, whereas an empty --folder was already refused by the
        // parser.
        named = environment;
    } else {
        return std::nullopt;
    }
    std::filesystem::path path(named);
    if (path.is_relative()) {
        path = std::filesystem::path(workingDir) / path;
    }
    // Works on the text alone, so the folder need not exist yet and symbolic links are not
    // resolved. With workingDir "/srv/run", "../data" becomes "/srv/data" and then gets its "/".
    std::string dir = path.lexically_normal().string();
    if (dir.empty() || dir.back() != '/') {
        dir += '/';
    }
    return dir;
}

std::string DataFolderProblem(const std::string& dir) {
    const std::string name = "the data folder " + dir;
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        // Kept at once, since building the texts below may change errno.
        const int error = errno;
        if (error == ENOENT) {
            return name + " does not exist";
        }
        // With a "/" at its end, as NamedDataFolder gives it, a plain file fails here; without one
        // it gets as far as the S_ISDIR test.
        if (error == ENOTDIR) {
            return name + " is not a folder";
        }
        return name + " cannot be used (" + std::generic_category().message(error) + ")";
    }
    if (!S_ISDIR(info.st_mode)) {
        return name + " is not a folder";
    }
    // Creating files in a folder takes both write and search permission. AT_EACCESS asks for the
    // effective user, the one that file access goes by, not the real one.
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
        return name + " cannot be written (" + std::generic_category().message(errno) + ")";
    }
    return "";
}
