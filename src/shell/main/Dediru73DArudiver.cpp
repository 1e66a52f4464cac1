// The window program of the door lock interface server: the service core
// (server/ServiceUnit.h) with the main window on top. Its command line,
// start-up and shutdown are the service program's; where there is a display,
// the main window runs the listener and shows its lines. Without a display
// (no DISPLAY, no WAYLAND_DISPLAY and no QT_QPA_PLATFORM) there is no one to
// see a window: the program runs exactly as doorlockd does, without making
// the windowing toolkit's application. QT_QPA_PLATFORM=offscreen runs the
// window off-screen, with the memo's lines and the boxes on standard error.

#include "driver/BaseDoorlockUnit.h"
#include "platform/LogFileUnit.h"
#include "server/ServiceUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/ShellUnit.h"

#include <QApplication>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// A display, or a platform the windowing toolkit is told to use.
bool DisplayGiven() {
    return EnvironmentSet("QT_QPA_PLATFORM") || EnvironmentSet("DISPLAY") ||
           EnvironmentSet("WAYLAND_DISPLAY");
}

// The server with its main window.
int RunWindow(const std::string& dir, const std::string& programDir, char* programPath) {
    InstallTerminationSignals();
    // A client that goes away while its answer is written must not end the
    // program.
    std::signal(SIGPIPE, SIG_IGN);
    const bool headless = PrepareDisplay();
    // Off-screen, failures logged also go where administrators look.
    SetErrorEcho(headless ? STDERR_FILENO : -1);

    TServiceObjects objects(dir, programDir);
    // The application object sees no argument but the program's name.
    int qtArgc = 1;
    char* qtArgv[] = {programPath, nullptr};
    SetHeadless(headless);
    QApplication application(qtArgc, qtArgv);
    return RunWithDriver([&application] { RunShell(application, gDoorlock); },
                         [](const std::string& error) { ShowErrorMessage(nullptr, error); });
}

} // namespace

int main(int argc, char* argv[]) {
    TFrontEnd window;
    window.ProgramName = "Dediru73DArudiver";
    window.HowItRuns =
        R"(The QuorvelZunari door-lock interface server with its window. Without --check
it serves requests on [SysOption] DoorlockPortNo: with its window on a
desktop; without a display exactly as the service program doorlockd does
(lines on standard error, no window).
)";
    char* programPath = argv[0];
    window.Run = [programPath](const std::string& dir, const std::string& programDir) {
        return DisplayGiven() ? RunWindow(dir, programDir, programPath)
                              : RunService(dir, programDir);
    };
    return ProgramMain(argc, argv, window);
}
