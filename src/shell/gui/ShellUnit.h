#pragma once
// The shell entry: runs the main window of the door lock interface for the
// program body, and brings the termination signals into its event loop.

class QApplication;
class TBaseDoorlock;

// Sets gInterfaceKind to 1 and gDoorlock to the driver (an absent driver
// leaves gDoorlock unset), creates the main window, keeps it in gMainForm,
// shows it and runs its modal loop until the window closes, then frees it
// (which stops the listener), also when an error ends the loop.
void RunShell(QApplication& application, TBaseDoorlock* doorlock);

// Makes SIGTERM, SIGINT and SIGHUP close the main window in order, as if the right
// administrator password had been given: the signal handler only writes to
// a pipe, which the main window's event loop watches. Call once, first thing
// in the program. Signals that arrive before the main window's loop runs are
// acted on as soon as it does.
void InstallTerminationSignals();
