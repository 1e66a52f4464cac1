// The program body of the door lock interface server: makes the process-wide
// objects in order, runs the main window, and takes everything down in the
// reverse order. The program reads no command-line argument.

#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "driver/Dediru73DArudiverUnit.h"
#include "driver/EncoderLibraryUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "platform/ProgramDir.h"
#include "platform/SecretText.h"
#include "shell/LogFileUnit.h"
#include "shell/StartupWarningUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/ShellUnit.h"

#include <QApplication>
#include <cstdio>
#include <exception>
#include <memory>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace {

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

} // namespace

int main(int argc, char* argv[]) {
    (void)argc;
    InstallTerminationSignals();
    // A client that goes away while its answer is written must not end the
    // program.
    signal(SIGPIPE, SIG_IGN);
    const bool headless = PrepareDisplay();
    // Without a display, failures logged also go where administrators look.
    SetErrorEcho(headless ? STDERR_FILENO : -1);

    int exitCode = 0;
    try {
        const std::string dir = ProgramDir();
        // Lock options, log, system options, record store: in this order.
        gOption = std::make_unique<TOption>(dir + "Option.ini");
        gOption->Load();
        {
            // The database password is shown as *** in every message, from
            // before anything can quote the connection text.
            TRecordStoreOption store;
            store.Load(dir + "Option.ini");
            RegisterConnectionSecrets(store.Connection);
        }
        gLogFile = std::make_unique<TLogFile>(TLogFile::MakeLogFileName(dir, Now()));
        const TLogSpaceSetting logSpace = ReadLogSpaceSetting(dir + "Option.ini");
        gLogFile->SetMinFreeSpace(logSpace.MinFreeBytes);
        gSysOption = std::make_unique<TSysOption>(dir + "Option.ini");
        gSysOption->Load();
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
        for (const std::string& line : StartEncoderLibrary(dir)) {
            WriteStandardError(line);
        }

        {
            // The application object sees no argument but the program's name.
            int qtArgc = 1;
            char* qtArgv[] = {argv[0], nullptr};
            SetHeadless(headless);
            QApplication application(qtArgc, qtArgv);
            exitCode = RunDriverAndShell(application);
        }

        StopEncoderLibrary();
        StopRecordManager();
        gLogFile.reset();
    } catch (const std::exception& e) {
        WriteStandardError(HideSecrets(e.what()));
        exitCode = 1;
    }
    // gOption and gSysOption live until the process ends.
    return exitCode;
}
