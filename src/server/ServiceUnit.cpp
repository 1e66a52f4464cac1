#include "server/ServiceUnit.h"

#include "admin/AdminCommandsUnit.h"
#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "driver/BaseDoorlockUnit.h"
#include "driver/Dediru73DArudiverUnit.h"
#include "driver/EncoderLibraryUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/LogFileUnit.h"
#include "platform/ProfileFile.h"
#include "platform/ProgramDir.h"
#include "server/AllowedClientsReportUnit.h"
#include "server/DoorlockServerUnit.h"
#include "server/StandardErrorUnit.h"
#include "server/StartupWarningUnit.h"
#include "server/console/ConsoleCertificateUnit.h"
#include "server/console/ConsoleSettingsUnit.h"
#include "server/console/WebConsoleUnit.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <pthread.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <termios.h>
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

// Start-up 1 to 3: lock options, the log when `openLog`, system options. Nothing is written but
// the log. Returns the log space setting, read from the same file.
TLogSpaceSetting LoadSettings(const std::string& dir, bool openLog) {
    gOption = std::make_unique<TOption>(dir + "Option.ini");
    gOption->Load();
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

// What the console shows of this run's start.
TConsoleContext& ConsoleContext() {
    static TConsoleContext context;
    return context;
}

// One line from standard input without its end; false at its end or an
// error. On a terminal the typing is not echoed.
bool ReadSecretLine(const std::string& prompt, std::string& line) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        WriteAll(STDERR_FILENO, prompt);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            quiet.c_lflag |= ECHONL;
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    line.clear();
    bool got = false;
    for (char c = 0;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got = true;
        if (c == '\n') {
            break;
        }
        if (line.size() < 4096) {
            line += c;
        }
    }
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return got;
}

sigset_t TerminationSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // A closed terminal shuts down in order too.
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

int RunWithDriver(const std::function<void()>& body,
                  const std::function<void(const std::string&)>& showError) {
    auto driver = std::make_unique<TDediru73DArudiver>();
    std::string error;
    try {
        driver->OpenPort();
        gInterfaceKind = 1;
        gDoorlock = driver.get();
        // The console, on threads of its own, while the driver is there.
        if (!ConsoleContext().DataDir.empty()) {
            StartWebConsole(ConsoleContext());
        }
        struct ConsoleStop {
            ~ConsoleStop() { StopWebConsole(); }
        } consoleStop;
        body();
        StopWebConsole();
        driver->ClosePort();
        gDoorlock = nullptr;
        driver.reset();
        return 0;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    gDoorlock = nullptr;
    driver.reset();
    showError(error);
    return 1;
}

TServiceObjects::TServiceObjects(const std::string& dir, const std::string& programDir) {
    // Every settings object below reads Option.ini: the file is read once.
    const profile::ReadOnceScope readOnce;
    // Lock options, log, system options, record store: in this order.
    const TLogSpaceSetting logSpace = LoadSettings(dir, true);
    // Settings that look wrong, and a folder it cannot fully use, are
    // named on standard error; nothing changes what the program does.
    WriteStartupWarnings(dir, programDir);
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
    ConsoleContext().DataDir = dir;
    ConsoleContext().ProgramDir = programDir;
    ConsoleContext().Version = DOORLOCK_VERSION;
    ConsoleContext().EncoderLines =
        StartEncoderLibrary(dir, programDir, TEncoderStart::kRun, WriteStandardError);
    for (const std::string& line : ConsoleContext().EncoderLines) {
        WriteStandardError(line);
    }
}

TServiceObjects::~TServiceObjects() {
    StopEncoderLibrary();
    StopRecordManager();
    gLogFile.reset();
}

int RunService(const std::string& dir, const std::string& programDir) {
    const sigset_t terminationSignals = TerminationSignalSet();
    pthread_sigmask(SIG_BLOCK, &terminationSignals, nullptr);
    // A client that goes away while its answer is written must not end the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    // Without a window, failures logged also go where administrators look.
    SetErrorEcho(STDERR_FILENO);

    TServiceObjects objects(dir, programDir);
    const int exitCode = RunWithDriver(
        [&terminationSignals] {
            TDoorlockServer server(WriteStandardError);
            try {
                server.Start();
            } catch (const std::exception& e) {
                // Nobody would see a server without a listener: the program
                // ends with exit code 1 and says why, so that a service
                // manager restarts it or reports it.
                throw std::runtime_error(ListenerFailure(e));
            }
            for (int signal = 0; sigwait(&terminationSignals, &signal) != 0;) {
            }
            server.Stop();
        },
        WriteStandardError);
    // A restart asked from the console: the unit starts the service again.
    return exitCode == 0 && RestartRequested() ? kRestartExitCode : exitCode;
}

namespace {

// Writes `text` into the data folder's log of the day. Run as root in a
// folder of another account (the service's), a log file made here is given
// to that account, as Option.ini keeps its owner, so that the service can
// go on writing it.
void LogCommandLineChange(const std::string& dir, const std::string& text) {
    const std::string fileName = TLogFile::MakeLogFileName(dir, Now());
    struct stat before {};
    const bool existed = ::lstat(fileName.c_str(), &before) == 0;
    TLogFile(fileName).WriteLog(text);
    struct stat folder {};
    if (!existed && ::geteuid() == 0 && ::stat(dir.c_str(), &folder) == 0 && folder.st_uid != 0) {
        const int fd = ::open(fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            [[maybe_unused]] const int given = ::fchown(fd, folder.st_uid, folder.st_gid);
            ::close(fd);
        }
    }
}

std::string AccountName() {
    if (const passwd* account = ::getpwuid(::geteuid()); account != nullptr) {
        return account->pw_name;
    }
    return std::to_string(static_cast<unsigned long>(::geteuid()));
}

} // namespace

int RunSetPassword(const std::string& dir, const std::string& programName) {
    gSysOption = std::make_unique<TSysOption>(dir + "Option.ini");
    gSysOption->Load();
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    std::string password;
    std::string confirmation;
    if (!ReadSecretLine("New administrator password: ", password)) {
        WriteAll(STDERR_FILENO, "error: no password was given; nothing changed\n");
        return 1;
    }
    confirmation = password;
    if (terminal && !ReadSecretLine("The same again: ", confirmation)) {
        WriteAll(STDERR_FILENO, "error: no password was given; nothing changed\n");
        return 1;
    }
    // Read as UTF-8, the text of terminals and of the console alike; the
    // rules of every password change decide.
    const TPasswordEntry entry = PasswordEntryFromUtf8(password);
    const TPasswordChange outcome = ChangeAdminPassword(entry, PasswordEntryFromUtf8(confirmation));
    if (outcome != TPasswordChange::Changed) {
        WriteStandardError(PasswordChangeMessage(outcome, entry));
        WriteAll(STDERR_FILENO, "error: nothing changed\n");
        return 1;
    }
    LogCommandLineChange(dir, GBK("命令行：") + programName + GBK(" --set-password（账户 ") +
                                  AccountName() + GBK("）更改了管理员密码"));
    WriteAll(STDERR_FILENO, "the administrator password of " + dir +
                                "Option.ini is set; a running server takes it at its next "
                                "start\n");
    return 0;
}

// --new-certificate: the console's own pair made anew, its fingerprint on
// standard output.
int RunNewCertificate(const std::string& dir) {
    TConsoleSettings console;
    console.Load(dir + "Option.ini", dir, 8886);
    if (!console.CertFile.empty() || !console.KeyFile.empty()) {
        WriteAll(STDERR_FILENO, "error: [WebConsole] CertFile and KeyFile of " + dir +
                                    "Option.ini name a certificate of your own (" +
                                    EscapeControls(console.CertFile) +
                                    "); --new-certificate makes only the console's own. Remove "
                                    "both settings to use it, or replace your files yourself; "
                                    "nothing changed\n");
        return 1;
    }
    const TConsoleCertificate made = MakeNewConsoleCertificate(dir);
    std::string names;
    for (const std::string& name : ConsoleCertificateNames()) {
        names += (names.empty() ? "" : ", ") + name;
    }
    WriteAll(STDOUT_FILENO, "the console's new certificate: " + made.CertFile + "\nfor: " + names +
                                "\nSHA-256 fingerprint: " + made.Fingerprint + "\n");
    WriteAll(STDERR_FILENO, "a running server serves the old certificate until its next start "
                            "(systemctl restart doorlock, or doorlock@NAME for a desk)\n");
    return 0;
}

int RunCheck(const std::string& dir, const std::string& programDir) {
    SetErrorEcho(STDERR_FILENO);
    const profile::ReadOnceScope readOnce;
    int problems = 0;
    if (!OptionFileReadable(dir)) {
        ++problems;
    }
    const TLogSpaceSetting logSpace = LoadSettings(dir, false);
    // A setting that only a real encoder cares about (the lock type: a fresh
    // installation's default IC is none, and the simulator takes any) is
    // said, and counted once the vendor's DLL drives the encoder.
    TEncoderOption encoder;
    encoder.Load(dir, programDir);
    for (const TStartupWarning& warning :
         StartupWarningList(dir, gOption->Snapshot(), gSysOption->DoorlockPortNo, programDir)) {
        if (warning.ForRealEncoder && !encoder.UsesBridge()) {
            WriteAll(STDERR_FILENO,
                     "warning: " + EscapeControls(warning.Text) +
                         " (not counted as a problem while [Encoder] Library is the simulator, "
                         "which takes any lock type; set the type of your locks before "
                         "[Encoder] Library=bridge drives a real encoder)\n");
            continue;
        }
        WriteAll(STDERR_FILENO, "warning: " + EscapeControls(warning.Text) + "\n");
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
        const std::vector<std::string> lines =
            StartEncoderLibrary(dir, programDir, TEncoderStart::kCheck, WriteStandardError);
        problems += failures.Take();
        for (const std::string& line : lines) {
            WriteStandardError(line);
        }
        problems += EncoderCheckProblems();
    }
    const TAllowedClientsReport clients =
        ReportAllowedClients(gSysOption->AllowedClients, gSysOption->AllowedClientsRepeated);
    for (const std::string& warning : clients.Warnings) {
        WriteStandardError(warning);
        ++problems;
    }
    WriteStandardError(clients.Summary);
    {
        TConsoleSettings console;
        console.Load(dir + "Option.ini", dir, gSysOption->DoorlockPortNo);
        for (const std::string& warning : console.Warnings) {
            WriteStandardError(warning);
            ++problems;
        }
    }

    StopEncoderLibrary();
    StopRecordManager();
    const std::string verdict =
        problems == 0 ? "no problem found in the settings of " + dir + "\n"
                      : std::to_string(problems) + (problems == 1 ? " problem" : " problems") +
                            " found in the settings of " + dir + " (see above)\n";
    WriteAll(STDOUT_FILENO, verdict);
    return problems == 0 ? 0 : 1;
}

int ProgramMain(int argc, char* argv[], const TFrontEnd& frontEnd) {
    const TProgramArguments arguments = ParseProgramArguments(argc, argv);
    const std::string& name = frontEnd.ProgramName;
    switch (arguments.Action) {
    case TProgramAction::Help:
        return WriteAll(STDOUT_FILENO, ProgramHelpText(name, frontEnd.HowItRuns)) ? 0 : 1;
    case TProgramAction::Version:
        return WriteAll(STDOUT_FILENO, name + " " DOORLOCK_VERSION "\n") ? 0 : 1;
    case TProgramAction::UsageError:
        WriteAll(STDERR_FILENO, name + ": " + EscapeControls(arguments.Error) + "\n" +
                                    ProgramUsageLine(name) + "Try '" + name +
                                    " --help' for more information.\n");
        return kExitUsage;
    case TProgramAction::Run:
    case TProgramAction::Check:
    case TProgramAction::SetPassword:
    case TProgramAction::NewCertificate:
        break;
    }

    // The data folder: named by --folder or DOORLOCK_FOLDER, else the
    // program's own. A named one must be there and writable. The encoder
    // simulator finds it in DOORLOCK_FOLDER, set before its first call.
    std::error_code noWorkingDir;
    const std::filesystem::path current = std::filesystem::current_path(noWorkingDir);
    const std::string workingDir =
        noWorkingDir || current.empty() ? std::string("/") : current.string();
    const std::optional<std::string> named =
        NamedDataFolder(arguments, std::getenv(kDataFolderVariable), workingDir);
    if (named) {
        if (const std::string problem = DataFolderProblem(*named); !problem.empty()) {
            WriteAll(STDERR_FILENO, "error: " + EscapeControls(problem) + " (named by " +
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
        exitCode = arguments.Action == TProgramAction::Check         ? RunCheck(dir, programDir)
                   : arguments.Action == TProgramAction::SetPassword ? RunSetPassword(dir, name)
                   : arguments.Action == TProgramAction::NewCertificate
                       ? RunNewCertificate(dir)
                       : frontEnd.Run(dir, programDir);
    } catch (const std::exception& e) {
        WriteStandardError(e.what());
        exitCode = 1;
    }
    // gOption and gSysOption live until the process ends.
    return exitCode;
}
