#include "shell/gui/ShellUnit.h"

#include "driver/BaseDoorlockUnit.h"
#include "server/DoorlockServerUnit.h"
#include "shell/MainFormUnit.h"

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QWidget>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <unistd.h>

namespace {

// The self-pipe: the signal handler writes one byte, the event loop reads it.
int signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void DrainSignalPipe() {
    char buffer[64];
    while (read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
}

// Closes the modal dialogs that are open (their loops end), then the main
// window without the password prompt.
void CloseForTermination(TMainForm& form) {
    for (int i = 0; i < 16; ++i) {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || modal == &form) {
            break;
        }
        modal->close();
    }
    form.CloseWithoutPassword();
}

} // namespace

void InstallTerminationSignals() {
    if (signalPipe[0] >= 0) {
        return;
    }
    if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A closed terminal shuts down in order too.
    sigaction(SIGHUP, &action, nullptr);
}

void RunShell(QApplication& application, TBaseDoorlock* doorlock) {
    (void)application;
    gInterfaceKind = 1;
    if (doorlock != nullptr) {
        gDoorlock = doorlock;
    }

    std::unique_ptr<TMainForm> form = std::make_unique<TMainForm>(nullptr);
    gMainForm = form.get();
    // Frees the window (FormDestroy stops the listener) however the loop
    // ends.
    struct FreeForm {
        std::unique_ptr<TMainForm>& form;
        ~FreeForm() {
            form.reset();
            gMainForm = nullptr;
        }
    } freeForm{form};

    QEventLoop modalLoop;
    QObject::connect(form.get(), &TMainForm::Closed, &modalLoop, &QEventLoop::quit);

    std::unique_ptr<QSocketNotifier> signalNotifier;
    if (signalPipe[0] >= 0) {
        signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        TMainForm* mainForm = form.get();
        QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, mainForm, [mainForm] {
            DrainSignalPipe();
            CloseForTermination(*mainForm);
        });
    }

    form->show();
    modalLoop.exec();
}
