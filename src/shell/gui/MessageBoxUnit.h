#pragma once
// Every message box of the program goes through here: the operator messages
// (caption "提示", an icon, one OK button) and the standard error box that
// shows an error escaping an event handler.
//
// Tests answer the boxes ahead: while answering is on, a box is recorded and
// answered with OK at once instead of being shown, so no modal box waits for
// a hand that never comes.
//
// Threads: main thread only.

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QMessageBox;
class QWidget;

enum class TMessageIcon { Information, Error };

// A modal message box: caption "提示", the icon, one OK button. The text is
// program text (GBK). Without a display the text goes to standard error.
void ShowMessageBox(QWidget* parent, const std::string& gbkText, TMessageIcon icon);

// The box ShowMessageBox shows, not yet shown (for pictures of it).
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const std::string& gbkText,
                                            TMessageIcon icon);

// The standard error box: the error's message (program text) under the
// application's title, with the error icon and one OK button. Without a
// display the message goes to standard error.
void ShowErrorBox(QWidget* parent, const std::string& gbkMessage);

// Runs the body of an event handler. An error escaping it is shown in the
// standard error box and goes no further, so the window stays open. Returns
// false when an error was shown.
template <class Body> bool RunEventHandler(QWidget* window, Body&& body) {
    try {
        std::forward<Body>(body)();
        return true;
    } catch (const std::exception& e) {
        ShowErrorBox(window, e.what());
    } catch (...) {
        ShowErrorBox(window, "Unknown error");
    }
    return false;
}

// What a box showed, as the tests see it.
struct TShownMessage {
    QString caption;
    QString text;
    TMessageIcon icon = TMessageIcon::Information;
    bool standardError = false; // the standard error box, not an operator message
};

// Tests: while on, every box is recorded and answered with OK at once.
void SetMessageBoxAnswerForTesting(bool answerAhead);
// The boxes answered since the last call, oldest first.
std::vector<TShownMessage> TakeShownMessagesForTesting();
// Called with each box as it is answered ahead, while the window behind it
// is still in the state the box found it in (an empty function removes it).
void SetMessageBoxObserverForTesting(std::function<void(const TShownMessage&)> observer);
