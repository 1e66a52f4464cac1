// The message box wrapper as the operator sees it: the real boxes, their
// caption, icon and single button, and errors escaping an event handler.

#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

struct SeenBox {
    QString caption, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList buttons;
};

// Looks at each real box that opens while it lives, then presses its button.
class BoxWatcher {
public:
    // The poll runs on a timer because a modal box holds its caller in a nested event loop, where
    // timers still fire. That lets the watcher read and close a box while the ShowMessageBox call
    // in the test is still waiting. A watcher must therefore exist before the first box opens.
    BoxWatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                SeenBox seen{box->windowTitle(), box->text(), box->icon(), {}};
                for (QAbstractButton* button : box->buttons()) {
                    seen.buttons << button->text();
                }
                // The record is stored before the click, since the click closes the box and lets
                // the waiting call go on.
                boxes.push_back(seen);
                box->buttons().value(0)->click();
            }
        });
        timer_.start(5);
    }
    std::vector<SeenBox> boxes;

private:
    QTimer timer_;
};

TEST(MessageBoxTest, OperatorMessagesHaveTheCaptionTheIconAndOneButton) {
    BoxWatcher watcher;
    ShowMessageBox(nullptr, GBK("密码错误 ！"), TMessageIcon::Error);
    ShowMessageBox(nullptr, GBK("管理员密码更改成功！"), TMessageIcon::Information);
    // The indexed checks below need both entries, so a wrong count ends the test here.
    ASSERT_EQ(watcher.boxes.size(), 2u);
    EXPECT_EQ(watcher.boxes[0].caption, Q("提示"));
    EXPECT_EQ(watcher.boxes[0].text, Q("密码错误 ！"));
    EXPECT_EQ(watcher.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(watcher.boxes[0].buttons, QStringList{Q("确定")});
    EXPECT_EQ(watcher.boxes[1].caption, Q("提示"));
    EXPECT_EQ(watcher.boxes[1].icon, QMessageBox::Information);
    EXPECT_EQ(watcher.boxes[1].buttons, QStringList{Q("确定")});
}

TEST(MessageBoxTest, ErrorEscapingAHandlerIsShownInTheStandardErrorBox) {
    BoxWatcher watcher;
    SetApplicationTitle(Q("QuorvelZunari门锁接口"));
    // False reports that the handler threw, whether a program error or a plain standard exception.
    // The handler that runs to its end gives true and adds no box, which is why the count below is
    // still 2 after three calls.
    EXPECT_FALSE(RunEventHandler(nullptr, [] { throw EConvertError("'x' is not a valid date"); }));
    EXPECT_FALSE(RunEventHandler(nullptr, [] { throw std::runtime_error("plain"); }));
    bool ran = false;
    EXPECT_TRUE(RunEventHandler(nullptr, [&ran] { ran = true; }));
    EXPECT_TRUE(ran);
    ASSERT_EQ(watcher.boxes.size(), 2u);
    EXPECT_EQ(watcher.boxes[0].caption, Q("QuorvelZunari门锁接口"));
    EXPECT_EQ(watcher.boxes[0].text, Q("'x' is not a valid date"));
    EXPECT_EQ(watcher.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(watcher.boxes[0].buttons.size(), 1);
    EXPECT_EQ(watcher.boxes[1].text, Q("plain"));
    // The error's message is program text (GBK).
    EXPECT_FALSE(RunEventHandler(nullptr, [] { throw Exception(GBK("端口错误")); }));
    ASSERT_EQ(watcher.boxes.size(), 3u);
    EXPECT_EQ(watcher.boxes[2].text, Q("端口错误"));
}

TEST(MessageBoxTest, AnsweredAheadNothingIsShown) {
    BoxWatcher watcher;
    SetMessageBoxAnswerForTesting(true);
    ShowMessageBox(nullptr, GBK("提示文字"), TMessageIcon::Information);
    ShowErrorMessage(nullptr, "an error"); // the shell's error box goes the same way
    // Switching the answer off leaves the recorded messages in place, so they can be collected
    // afterwards. It also keeps the setting from reaching the next test.
    SetMessageBoxAnswerForTesting(false);
    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, Q("提示文字"));
    // The flag is what tells the two routes apart: false for ShowMessageBox, true for
    // ShowErrorMessage.
    EXPECT_FALSE(shown[0].standardError);
    EXPECT_EQ(shown[1].text, Q("an error"));
    EXPECT_TRUE(shown[1].standardError);
    EXPECT_TRUE(watcher.boxes.empty());
}

TEST(MessageBoxTest, HeadlessTheTextGoesToStandardError) {
    BoxWatcher watcher;
    SetHeadless(true);
    testing::internal::CaptureStderr();
    ShowMessageBox(nullptr, GBK("请重新启动程序,以启用设置的参数！"), TMessageIcon::Information);
    ShowErrorBox(nullptr, "bad");
    // The capture ends before headless mode is switched off, so it holds just the output of the
    // two calls.
    const std::string err = testing::internal::GetCapturedStderr();
    SetHeadless(false);
    // Each message is its text and a newline, without caption or icon, and the GBK text comes out
    // as UTF-8.
    EXPECT_EQ(err, "请重新启动程序,以启用设置的参数！\nbad\n");
    EXPECT_TRUE(watcher.boxes.empty());
}

} // namespace
