// doorlockd: the door lock interface server as a service, without a window
// and without the windowing toolkit. Its lines go to standard error, and so
// to the journal; SIGTERM, SIGINT and SIGHUP stop it in order.

#include "server/ServiceUnit.h"

int main(int argc, char* argv[]) {
    TFrontEnd service;
    service.ProgramName = "doorlockd";
    service.HowItRuns = R"(The QuorvelZunari door-lock interface server as a service: it serves
requests on [SysOption] DoorlockPortNo without a window, writes its lines to
standard error, and stops in order on SIGTERM, SIGINT or SIGHUP. The program
with the window is Dediru73DArudiver.
)";
    service.Run = RunService;
    return ProgramMain(argc, argv, service);
}
