#pragma once
// What the windows share: the program's text (GBK) as QString and back, the
// pictures, the standard error box, and the headless mode.
//
// Headless: with QT_QPA_PLATFORM naming the off-screen platform the window
// program runs its window off-screen (without any display it makes no window
// at all and runs as the service program does). Nobody can see or answer a
// box there, so the memo's lines and the error box's message go to standard
// error (as UTF-8) instead.

#include "server/StandardErrorUnit.h" // the headless window's lines

#include <QIcon>
#include <QString>
#include <string>

class QLabel;
class QWidget;

// GBK (the program's text) to QString and back.
QString ToQString(const std::string& gbk);
std::string FromQString(const QString& text);

// A label of program text, named and placed at (left, top) at its natural size.
QLabel* PlaceLabel(QWidget* parent, const char* name, const std::string& caption, int left,
                   int top);

// Registers the pictures bundled with the library (safe to call often).
void InitGuiResources();
// The tool bar pictures, image list indexes 0 to 3 (options, change
// password, about, exit).
QIcon ImageListIcon(int index);
// The program's icon.
QIcon ProgramIcon();

// Chooses the off-screen platform when there is no display: no DISPLAY and
// no WAYLAND_DISPLAY, and QT_QPA_PLATFORM not set. Call before the
// application object exists. Returns true when the program runs headless,
// also when QT_QPA_PLATFORM already names the off-screen platform.
bool PrepareDisplay();

void SetHeadless(bool headless);
bool IsHeadless();

// The application's title, the caption of the standard error box; the
// program's name until the main window sets it. It is kept here and not as
// Qt's application display name, which the X11 platform would append to
// every window's and box's caption (" — " and the name).
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();

// The windowing toolkit's standard error box with the error's message
// (program text); headless, the message goes to standard error.
void ShowErrorMessage(QWidget* parent, const std::string& gbkMessage);
