#pragma once
// The program's body, shared by the service program (doorlockd) and the
// window program (Dediru73DArudiver): the command line, the data folder, the
// process-wide objects in their start-up and shutdown order, --check, and
// the server run without a window.
//
// Start-up order: lock options (gOption), the log (gLogFile), system options (gSysOption), the
// start-up warnings, the record store (gRecordManager), the encoder
// library; then the driver (gDoorlock) and the listener. Shutdown runs the
// other way.
//
// Threads: everything here runs on the main thread.

#include "server/ProgramArguments.h"

#include <functional>
#include <string>

// The encoder driver's turn in the run, however `body` ends: a driver is
// made, its port opened and set as gDoorlock (with gInterfaceKind 1), `body`
// runs, the port is closed and the driver freed. When any of these raises,
// the driver is still freed and `showError` gets the message (program
// text). The result is the exit code: 0, or 1 after an error.
int RunWithDriver(const std::function<void()>& body,
                  const std::function<void(const std::string&)>& showError);

// The process-wide objects of a server run, made in the start-up order by
// the constructor, which writes the start-up warnings, the record store's
// line and the encoder library's lines to standard error, and taken down in
// the reverse order by the destructor.
class TServiceObjects {
public:
    TServiceObjects(const std::string& dir, const std::string& programDir);
    ~TServiceObjects();
    TServiceObjects(const TServiceObjects&) = delete;
    TServiceObjects& operator=(const TServiceObjects&) = delete;
};

// The server without a window: the process-wide objects, the driver, the
// listener with its lines on standard error; runs until a termination
// signal, then stops the listener (finishing the requests in progress) and
// takes everything down. Failures logged are echoed to standard error. A
// port that cannot be bound ends the run with exit code 1 and a line naming
// the port.
//
// SIGTERM, SIGINT and SIGHUP ask for the orderly shutdown. They are blocked
// first thing, before any thread starts, so every thread inherits the mask
// and the main thread takes them with sigwait; one that comes during the
// start-up is acted on once the listener runs. Programs the server starts
// get them unblocked (the encoder bridge sees to it). Call it from the main
// thread before any other thread is started.
int RunService(const std::string& dir, const std::string& programDir);

// --check: everything the start-up names, with nothing started and no log
// written. Each problem is said on standard error as the start-up says it;
// the count goes to standard output. Exit code 1 when there is one.
int RunCheck(const std::string& dir, const std::string& programDir);

// --set-password: the administrator password, asked twice on the terminal
// without echo (or one line from standard input when it is no terminal),
// saved to Option.ini as the change dialog saves it. Exit code 1 when
// nothing was changed (no entry, an empty one, two different ones). A change
// is logged in the data folder's log of the day, naming the command line
// (`programName` --set-password) and the account that ran it.
int RunSetPassword(const std::string& dir, const std::string& programName = "doorlockd");

// --new-certificate: the console's own certificate and key made anew in the
// data folder (MakeNewConsoleCertificate); its names and SHA-256
// fingerprint on standard output. Exit code 1, nothing changed, when
// [WebConsole] CertFile/KeyFile name other files or it cannot be made.
int RunNewCertificate(const std::string& dir);

// One front end of the server.
struct TFrontEnd {
    // The name in --version, the usage line and --help.
    std::string ProgramName;
    // The paragraph of --help that says how the server runs.
    std::string HowItRuns;
    // Runs the server in the data folder `dir` (ends in "/") with the
    // programs in `programDir`; returns the exit code.
    std::function<int(const std::string& dir, const std::string& programDir)> Run;
};

// main: reads the command line; answers --help, --version and a usage error
// (exit code 64) touching nothing; chooses the data folder (a named one that
// cannot be used ends the program with exit code 1); runs --check or the
// front end's server. An error that escapes ends the program with exit code
// 1 and its message on standard error.
int ProgramMain(int argc, char* argv[], const TFrontEnd& frontEnd);
