// The program body of the door lock interface server: reads its command line
// (ProgramArguments.h), makes the process-wide objects in order, runs the
// main window, and takes everything down in the reverse order. --check makes
// the same objects up to the record store and the encoder library, names
// what looks wrong and ends; --help and --version touch nothing.

#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "driver/Dediru73DArudiverUnit.h"
#include "driver/EncoderLibraryUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "platform/ProgramDir.h"
#include "platform/SecretText.h"
#include "shell/AllowedClientsReportUnit.h"
#include "shell/ProgramArguments.h"
#include "shell/StartupWarningUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/ShellUnit.h"

#include <QApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DOORLOCK_VERSION
#error "DOORLOCK_VERSION names the program's version (set by the build)"
#endif

namespace {

// Writes all of `text` to `fd`; false when it could not.
bool WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The driver's part of the program: open the port, run the shell, close the
// port. When any of the three raises, the driver is still freed and the error
// shown; the result is the exit code.
int RunDriverAndShell(QApplication& application) {
    auto driver = std::make_unique<TDediru73DArudiver>();
    std::string error;
    try {
        driver->OpenPort();
        RunShell(application, driver.get());
        driver->ClosePort();
        driver.reset();
        return 0;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    driver.reset();
    ShowErrorMessage(nullptr, error);
    return 1;
}

// Start-up 1 to 3: lock options (and the database password registered as a
// secret), the log when `openLog`, system options. Nothing is written but
// the log. Returns the log space setting, read from the same file.
TLogSpaceSetting LoadSettings(const std::string& dir, bool openLog) {
    gOption = std::make_unique<TOption>(dir + "Option.ini");
    gOption->Load();
    {
        // The database password is shown as *** in every message, from
        // before anything can quote the connection text.
        TRecordStoreOption store;
        store.Load(dir + "Option.ini");
        RegisterConnectionSecrets(store.Connection);
    }
    const TLogSpaceSetting logSpace = ReadLogSpaceSetting(dir + "Option.ini");
    if (openLog) {
        gLogFile = std::make_unique<TLogFile>(TLogFile::MakeLogFileName(dir, Now()));
        gLogFile->SetMinFreeSpace(logSpace.MinFreeBytes);
    }
    gSysOption = std::make_unique<TSysOption>(dir + "Option.ini");
    gSysOption->Load();
    return logSpace;
}

// Option.ini can be read, or is missing (every key at its default). One that
// cannot be read is read as missing; the profile reader says so itself.
bool OptionFileReadable(const std::string& dir) {
    const std::string name = dir + "Option.ini";
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return errno == ENOENT || errno == ENOTDIR;
    }
    struct stat info {};
    const bool plain = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    ::close(fd);
    return plain;
}

// While it lives, the entries that report a failure (WriteErrorLog, with no
// log file open) are kept instead of echoed; Take() gives them back and
// echoes them to standard error after all.
class TFailureCapture {
public:
    TFailureCapture() : fd_(::memfd_create("doorlock-check", MFD_CLOEXEC)) {
        SetErrorEcho(fd_ >= 0 ? fd_ : STDERR_FILENO);
    }
    ~TFailureCapture() { Take(); }
    TFailureCapture(const TFailureCapture&) = delete;
    TFailureCapture& operator=(const TFailureCapture&) = delete;

    // The failures reported since the start (0 when they could not be kept;
    // they went to standard error then), written to standard error.
    int Take() {
        SetErrorEcho(STDERR_FILENO);
        if (fd_ < 0) {
            return 0;
        }
        std::string text;
        char buffer[4096];
        ::lseek(fd_, 0, SEEK_SET);
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd_);
        fd_ = -1;
        WriteAll(STDERR_FILENO, text);
        int lines = 0;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find('\n', at);
            lines += end != at ? 1 : 0;
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

private:
    int fd_;
};

// --check: everything the start-up names, with nothing started and no log
// written. Each problem is said on standard error as the start-up says it;
// the count goes to standard output. Exit code 1 when there is one.
int RunCheck(const std::string& dir, const std::string& programDir) {
    SetErrorEcho(STDERR_FILENO);
    int problems = 0;
    if (!OptionFileReadable(dir)) {
        ++problems;
    }
    const TLogSpaceSetting logSpace = LoadSettings(dir, false);
    for (const std::string& warning :
         StartupWarnings(dir, gOption->Snapshot(), gSysOption->DoorlockPortNo)) {
        WriteAll(STDERR_FILENO, "warning: " + warning + "\n");
        ++problems;
    }
    if (!logSpace.Warning.empty()) {
        WriteStandardError("warning: " + Utf8ToGbk(logSpace.Warning));
        ++problems;
    }
    {
        TFailureCapture failures;
        StartRecordManager(dir);
        const int reported = failures.Take();
        problems += reported;
        if (gRecordManager) {
            WriteStandardError(GBK("记录库: ") + gRecordManager->Describe());
        } else if (reported == 0) {
            ++problems; // not opened, and nothing said why
        }
    }
    {
        TFailureCapture failures;
        const std::vector<std::string> lines = StartEncoderLibrary(dir, programDir);
        problems += failures.Take();
        for (const std::string& line : lines) {
            WriteStandardError(line);
        }
        if (!EncoderLibraryStarted()) {
            ++problems;
        }
    }
    const TAllowedClientsReport clients =
        ReportAllowedClients(gSysOption->AllowedClients, gSysOption->AllowedClientsRepeated);
    for (const std::string& warning : clients.Warnings) {
        WriteStandardError(warning);
        ++problems;
    }
    WriteStandardError(clients.Summary);

    StopEncoderLibrary();
    StopRecordManager();
    const std::string verdict =
        problems == 0 ? "no problem found in the settings of " + dir + "\n"
                      : std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                            " found in the settings of " + dir + " (see above)\n";
    WriteAll(STDOUT_FILENO, verdict);
    return problems == 0 ? 0 : 1;
}

// The server itself.
int RunServer(const std::string& dir, const std::string& programDir, char* programPath) {
    InstallTerminationSignals();
    // A client that goes away while its answer is written must not end the
    // program.
    signal(SIGPIPE, SIG_IGN);
    const bool headless = PrepareDisplay();
    // Without a display, failures logged also go where administrators look.
    SetErrorEcho(headless ? STDERR_FILENO : -1);

    int exitCode = 0;
    // Lock options, log, system options, record store: in this order.
    const TLogSpaceSetting logSpace = LoadSettings(dir, true);
    // Settings that look wrong, and a folder it cannot fully use, are
    // named on standard error; nothing changes what the program does.
    WriteStartupWarnings(dir);
    if (!logSpace.Warning.empty()) {
        WriteStandardError("warning: " + Utf8ToGbk(logSpace.Warning));
    }
    StartRecordManager(dir);
    if (gRecordManager) {
        // Which store this desk keeps its records in, for the
        // administrator starting it (the log keeps to its entries).
        WriteStandardError(GBK("记录库: ") + gRecordManager->Describe());
    }
    // The encoder library, and for the vendor's DLL the bridge started
    // now, so that the first card does not wait for wine.
    for (const std::string& line : StartEncoderLibrary(dir, programDir)) {
        WriteStandardError(line);
    }

    {
        // The application object sees no argument but the program's name.
        int qtArgc = 1;
        char* qtArgv[] = {programPath, nullptr};
        SetHeadless(headless);
        QApplication application(qtArgc, qtArgv);
        exitCode = RunDriverAndShell(application);
    }

    StopEncoderLibrary();
    StopRecordManager();
    gLogFile.reset();
    return exitCode;
}

} // namespace

int main(int argc, char* argv[]) {
    const TProgramArguments arguments = ParseProgramArguments(argc, argv);
    switch (arguments.Action) {
    case TProgramAction::Help:
        return WriteAll(STDOUT_FILENO, ProgramHelpText()) ? 0 : 1;
    case TProgramAction::Version:
        return WriteAll(STDOUT_FILENO, std::string(kProgramName) + " " DOORLOCK_VERSION "\n") ? 0
                                                                                              : 1;
    case TProgramAction::UsageError:
        WriteAll(STDERR_FILENO, std::string(kProgramName) + ": " + arguments.Error + "\n" +
                                    ProgramUsageLine() + "Try '" + kProgramName +
                                    " --help' for more information.\n");
        return kExitUsage;
    case TProgramAction::Run:
    case TProgramAction::Check:
        break;
    }

    // The data folder: named by --folder or DOORLOCK_FOLDER, else the
    // program's own. A named one must be there and writable. The encoder
    // simulator finds it in DOORLOCK_FOLDER, set before its first call.
    std::string workingDir(4096, '\0');
    if (::getcwd(workingDir.data(), workingDir.size()) == nullptr) {
        workingDir = "/";
    }
    workingDir.resize(workingDir.find('\0'));
    const std::optional<std::string> named =
        NamedDataFolder(arguments, std::getenv(kDataFolderVariable), workingDir);
    if (named) {
        if (const std::string problem = DataFolderProblem(*named); !problem.empty()) {
            WriteAll(STDERR_FILENO, "error: " + problem + " (named by " +
                                        (arguments.Folder ? std::string("--folder")
                                                          : std::string(kDataFolderVariable)) +
                                        "): the server does not start\n");
            return 1;
        }
        SetDataDir(*named);
        ::setenv(kDataFolderVariable, named->c_str(), 1);
    }
    const std::string dir = DataDir();
    const std::string programDir = ProgramDir();

    int exitCode = 0;
    try {
        exitCode = arguments.Action == TProgramAction::Check ? RunCheck(dir, programDir)
                                                             : RunServer(dir, programDir, argv[0]);
    } catch (const std::exception& e) {
        WriteStandardError(HideSecrets(e.what()));
        exitCode = 1;
    }
    // gOption and gSysOption live until the process ends.
    return exitCode;
}
