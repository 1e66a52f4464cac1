/*
 * Turns operator messages and errors into one TShownMessage form and sends each to one of three
 * ends: the record kept for tests, standard error, or a modal box. The test answer is looked at
 * before the headless mode, so a test running off-screen still finds its boxes recorded. The test
 * switch, the record and the observer are plain variables shared by these functions without a
 * lock.
 */
#include "shell/gui/MessageBoxUnit.h"

#include "platform/CodePage.h"
#include "shell/gui/GuiSupport.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <utility>

namespace {

bool answerAhead = false;
std::vector<TShownMessage> shownMessages;
std::function<void(const TShownMessage&)> observer;

// Records the box when the tests answer it; true when it is answered so.
bool AnsweredAhead(const TShownMessage& message) {
    if (!answerAhead) {
        return false;
    }
    shownMessages.push_back(message);
    // The box is recorded first, so an observer that takes the shown messages finds this one among
    // them.
    if (observer) {
        observer(message);
    }
    return true;
}

std::unique_ptr<QMessageBox> MakeBox(QWidget* parent, const TShownMessage& message) {
    auto box = std::make_unique<QMessageBox>(
        message.icon == TMessageIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
        message.caption, message.text, QMessageBox::Ok, parent);
    box->setObjectName(message.standardError ? QStringLiteral("ErrorBox")
                                             : QStringLiteral("MessageBox"));
    box->button(QMessageBox::Ok)->setText(ToQString(GBK("确定")));
    return box;
}

TShownMessage OperatorMessage(const std::string& gbkText, TMessageIcon icon) {
    return TShownMessage{ToQString(GBK("提示")), ToQString(gbkText), icon, false};
}

} // namespace

void ShowMessageBox(QWidget* parent, const std::string& gbkText, TMessageIcon icon) {
    const TShownMessage message = OperatorMessage(gbkText, icon);
    // Comes before the check for an application object, so an operator message is recorded even
    // when none exists. ShowErrorBox checks in the other order.
    if (AnsweredAhead(message)) {
        return;
    }
    if (IsHeadless() || QCoreApplication::instance() == nullptr) {
        WriteStandardError(gbkText);
        return;
    }
    // Blocks in a nested event loop until the box is closed; the temporary box is destroyed at the
    // end of this statement.
    MakeBox(parent, message)->exec();
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* parent, const std::string& gbkText,
                                            TMessageIcon icon) {
    // Neither the test answer nor the headless mode is consulted here: the caller gets a real box,
    // owns it, and nothing is recorded.
    return MakeBox(parent, OperatorMessage(gbkText, icon));
}

void ShowErrorBox(QWidget* parent, const std::string& gbkMessage) {
    if (QCoreApplication::instance() == nullptr) {
        WriteStandardError(gbkMessage);
        return;
    }
    // Captioned with the application's title, like every standard error box.
    const TShownMessage message{ApplicationTitle(), ToQString(gbkMessage), TMessageIcon::Error,
                                true};
    if (AnsweredAhead(message)) {
        return;
    }
    if (IsHeadless()) {
        WriteStandardError(gbkMessage);
        return;
    }
    MakeBox(parent, message)->exec();
}

void SetMessageBoxAnswerForTesting(bool on) {
    // Switching the answer off keeps what was recorded so far until it is taken.
    answerAhead = on;
}

std::vector<TShownMessage> TakeShownMessagesForTesting() {
    // Hands over the list and leaves an empty one, so the same box is not reported twice.
    return std::exchange(shownMessages, {});
}

void SetMessageBoxObserverForTesting(std::function<void(const TShownMessage&)> newObserver) {
    observer = std::move(newObserver);
}
