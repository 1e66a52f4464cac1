// Every window, dialog and message box shows exactly its own caption, also
// in the window manager's title bar. On X11 Qt appends " — " and the
// application display name to a window's title when one is set; so the
// program sets none. On the off-screen platform the captions themselves are
// checked; run on X11 (ctest runs this test a second time under Xvfb), the
// title each window gives the window manager (_NET_WM_NAME) is read back too.

#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "admin/DoorlockTestFormUnit.h"
#include "admin/SysOptionUnit.h"
#include "driver/OptionFormUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"
#include "support/TempDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>
#include <xcb/xcb.h>

// Captions print as text in failure messages.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

bool OnX11() {
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// The title the window manager is given for the widget's window; none when
// not on X11.
std::optional<QString> WindowManagerTitle(QWidget& widget) {
    if (!OnX11()) {
        return std::nullopt;
    }
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr) {
        return std::nullopt;
    }
    xcb_connection_t* connection = x11->connection();
    const auto window = static_cast<xcb_window_t>(widget.winId());
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, window, Atom(connection, "_NET_WM_NAME"),
                         Atom(connection, "UTF8_STRING"), 0, 1024);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr);
    QString title;
    if (reply != nullptr) {
        title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(reply)),
                                  xcb_get_property_value_length(reply));
    }
    std::free(reply);
    return title;
}

void Settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
    }
}

// The caption as the widget holds it and, on X11, as the window manager
// shows it: both must be exactly `expected`.
void ExpectCaption(QWidget& widget, const QString& expected) {
    widget.show();
    Settle();
    EXPECT_EQ(widget.windowTitle(), expected);
    if (const std::optional<QString> shown = WindowManagerTitle(widget)) {
        EXPECT_EQ(*shown, expected) << "as the window manager shows it";
    }
}

// Looks at each message box that opens while it lives, then presses OK.
class BoxWatcher {
public:
    BoxWatcher() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                Settle();
                captions.push_back(box->windowTitle());
                if (const std::optional<QString> shown = WindowManagerTitle(*box)) {
                    shownCaptions.push_back(*shown);
                }
                box->buttons().value(0)->click();
            }
        });
        timer_.start(10);
    }
    std::vector<QString> captions;
    std::vector<QString> shownCaptions;

private:
    QTimer timer_;
};

class WindowCaptionTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSysOption = std::make_unique<TSysOption>(dir_.file("Option.ini"));
        gSysOption->DoorlockPortNo = 0; // a port the system picks
        gOption = std::make_unique<TOption>(gSysOption->FileName);
        form_ = std::make_unique<TMainForm>();
    }
    void TearDown() override {
        form_.reset();
        gOption.reset();
        gSysOption.reset();
    }

    TempDir dir_;
    std::unique_ptr<TMainForm> form_;
};

TEST_F(WindowCaptionTest, NoApplicationDisplayNameIsSetForTheWindowManagerToAppend) {
    // Without one Qt falls back to the application's name; the program's
    // title is kept for the standard error box instead.
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    EXPECT_EQ(ApplicationTitle(), Q("QuorvelZunari门锁接口"));
}

TEST_F(WindowCaptionTest, EveryWindowAndDialogShowsExactlyItsCaption) {
    ExpectCaption(*form_, Q("QuorvelZunari门锁接口"));
    TAboutForm about(form_.get());
    ExpectCaption(about, Q("关于 QuorvelZunari门锁接口"));
    TCheckPasswordForm checkPassword(form_.get());
    ExpectCaption(checkPassword, Q("请输入管理员密码"));
    TChangePasswordForm changePassword(form_.get());
    ExpectCaption(changePassword, Q("更改管理员密码"));
    TOptionForm options(form_.get());
    ExpectCaption(options, Q("Bt73门锁接口配置"));
    TDoorlockTestForm test;
    ExpectCaption(test, Q("测试"));
}

TEST_F(WindowCaptionTest, MessageBoxesShowExactlyTheirCaption) {
    form_->show();
    Settle();
    BoxWatcher watcher;
    ShowMessageBox(form_.get(), GBK("密码错误 ！"), TMessageIcon::Error);
    ShowMessageBox(form_.get(), GBK("管理员密码更改成功！"), TMessageIcon::Information);
    ShowErrorMessage(form_.get(), "an error");
    const std::vector<QString> expected{Q("提示"), Q("提示"), Q("QuorvelZunari门锁接口")};
    EXPECT_EQ(watcher.captions, expected);
    if (OnX11()) {
        EXPECT_EQ(watcher.shownCaptions, expected) << "as the window manager shows them";
    }
}

} // namespace
