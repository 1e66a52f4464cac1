/*
 * Checks how the main window is built and how it closes, and the texts, layout and result of the
 * about dialog. The window tests point gSysOption at a free port, construct a TMainForm and read
 * its widgets, while real connection attempts show whether the port is served. The listener starts
 * inside the window's constructor, so options, a port holder or an answerer for error boxes must
 * be in place before the form. Closing is tested both with a subclass that refuses and with the
 * real password prompt. The about dialog needs none of this setup.
 */
#include "DialogScript.h"
#include "admin/CheckPasswordFormUnit.h"
#include "admin/SysOptionUnit.h"
#include "doorlock/DoorlockConnection.h"
#include "platform/CodePage.h"
#include "shell/AboutFormUnit.h"
#include "server/ListenerUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/GuiSupport.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Answers each standard error box that opens while it lives: keeps its text
// and presses OK, as an operator would.
class ErrorBoxAnswerer {
public:
    // An error box blocks its caller but runs an event loop of its own, so this timer keeps firing
    // while the form's constructor waits. Each tick looks for an open box, records it and accepts
    // it, which lets the constructor go on.
    ErrorBoxAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The cast gives null when no modal widget is open or when it is something other than
            // a message box. Such ticks do nothing.
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                texts.push_back(box->text());
                icons.push_back(box->icon());
                box->accept();
            }
        });
        timer_.start(10);
    }

    // Filled together with icons, so the same index in both belongs to the same box.
    std::vector<QString> texts;
    std::vector<QMessageBox::Icon> icons;

private:
    // Its slot captures this. As a member the timer dies with the object, so no tick can reach a
    // destroyed answerer.
    QTimer timer_;
};

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override {
        gSysOption = std::make_unique<TSysOption>(dir_.file("Option.ini"));
        port_ = FreeTcpPort();
        // A fatal failure in SetUp keeps the test body from running without a usable port.
        ASSERT_NE(port_, 0);
        gSysOption->DoorlockPortNo = port_;
    }
    void TearDown() override { gSysOption.reset(); }

    TempDir dir_;
    // Kept so that the tests can probe the very port the form was told to use.
    std::uint16_t port_ = 0;
};

TEST_F(MainFormTest, OpensWithTitleSizeAndTheStartLineAndListens) {
    // Stands before the form because a failed start reports its error during construction. Without
    // it, such a box would hang the test instead of failing it.
    ErrorBoxAnswerer boxes;
    // Held by pointer so that the form can be destroyed in the middle of the test and the port
    // probed afterwards.
    auto form = std::make_unique<TMainForm>();
    EXPECT_TRUE(boxes.texts.empty());
    EXPECT_EQ(form->windowTitle(), Q("QuorvelZunari门锁接口"));
    EXPECT_EQ(form->size(), QSize(873, 500));
    EXPECT_EQ(form->InfoMemo->toPlainText(), Q("门锁接口监听服务器已经启动..."));
    EXPECT_FALSE(form->InfoMemo->isReadOnly());
    EXPECT_EQ(form->InfoMemo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(form->ListenerActive());
    EXPECT_EQ(form->ListenerPort(), port_);
    EXPECT_TRUE(PortAcceptsConnections(port_));
    EXPECT_TRUE(form->StatusBar->currentMessage().isEmpty());

    // Destroying the window has to stop the listener and free the port, with no call to
    // StopListener.
    form.reset();
    EXPECT_FALSE(PortAcceptsConnections(port_));
}

// The stop line follows the start line instead of replacing it, and the port is released while the
// window still exists.
TEST_F(MainFormTest, StopListenerStopsAndAppendsTheStopLine) {
    TMainForm form;
    form.StopListener();
    EXPECT_EQ(form.InfoMemo->toPlainText(),
              Q("门锁接口监听服务器已经启动...\n接口监听服务器已经停止。"));
    EXPECT_FALSE(form.ListenerActive());
    EXPECT_FALSE(PortAcceptsConnections(port_));
}

TEST_F(MainFormTest, ATakenPortShowsTheErrorAndOpensWithoutListener) {
    // Occupies the port before the form tries to. No request is sent, so the handler only has to
    // satisfy the constructor.
    TListener holder([](const std::string&) { return TCardWork{}; });
    holder.Start(port_);

    ErrorBoxAnswerer boxes;
    TMainForm form;
    // Fatal, because the next checks read the first entry. It also shows that one failed start
    // produces one box.
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_TRUE(boxes.texts[0].contains(Q("Address already in use")))
        << boxes.texts[0].toStdString();
    EXPECT_EQ(boxes.icons[0], QMessageBox::Critical);
    // The start line does not depend on the outcome of the start. ListenerActive is what tells
    // whether the window is listening.
    EXPECT_EQ(form.InfoMemo->toPlainText(), Q("门锁接口监听服务器已经启动..."));
    EXPECT_FALSE(form.ListenerActive());
}

// The name is the action's object name, used for the lookup, and imageIndex is the argument for
// ImageListIcon.
struct ActionRow {
    const char* name;
    const char* caption;
    int imageIndex; // -1: no picture
};

class MainFormActionTest : public MainFormTest, public ::testing::WithParamInterface<ActionRow> {};

TEST_P(MainFormActionTest, HasItsCaptionAndPicture) {
    const ActionRow& row = GetParam();
    TMainForm form;
    // Searches by object name and not through the member, so renaming the object breaks the test
    // even if the pointer stays valid.
    auto* action = form.findChild<QAction*>(QString::fromLatin1(row.name));
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->text(), Q(row.caption));
    if (row.imageIndex < 0) {
        EXPECT_TRUE(action->icon().isNull());
    } else {
        ASSERT_FALSE(action->icon().isNull());
        // QIcon has no equality operator, so both icons are rendered at 16 by 16 and their pixels
        // compared.
        EXPECT_EQ(action->icon().pixmap(16, 16).toImage(),
                  ImageListIcon(row.imageIndex).pixmap(16, 16).toImage());
    }
}

INSTANTIATE_TEST_SUITE_P(Actions, MainFormActionTest,
                         ::testing::Values(ActionRow{"ExitAction", "退出(&X)", 3},
                                           ActionRow{"OptionAction", "选项(&O)...", 0},
                                           ActionRow{"ChangePasswordAction", "更改管理员密码(&C)",
                                                     1},
                                           ActionRow{"AboutAction", "关于(&A)...", 2},
                                           ActionRow{"TestAction", "测试(&T)", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Compares the six pairs of the indexes 0 to 3. If two pictures were equal, the picture check
// above could pass with the wrong index.
TEST_F(MainFormTest, TheFourPicturesDiffer) {
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            EXPECT_NE(ImageListIcon(i).pixmap(16, 16).toImage(),
                      ImageListIcon(j).pixmap(16, 16).toImage())
                << i << " " << j;
        }
    }
}

TEST_F(MainFormTest, ToolBarShowsItsButtonsInOrder) {
    TMainForm form;
    const QList<QAction*> actions = form.ToolBar->actions();
    // Separators are actions too: four commands and two separators make six.
    ASSERT_EQ(actions.size(), 6);
    EXPECT_EQ(actions[0], form.OptionAction);
    EXPECT_EQ(actions[1], form.ChangePasswordAction);
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3], form.AboutAction);
    EXPECT_TRUE(actions[4]->isSeparator());
    EXPECT_EQ(actions[5], form.ExitAction);
    EXPECT_EQ(form.ToolBar->height(), 25);
    // The buttons share the QAction objects of the menu, so caption, picture and handler are kept
    // in one place.
    EXPECT_EQ(form.OptionButton->defaultAction(), form.OptionAction);
    EXPECT_EQ(form.ChangePasswordButton->defaultAction(), form.ChangePasswordAction);
    EXPECT_EQ(form.HelpButton->defaultAction(), form.AboutAction);
    EXPECT_EQ(form.ExitButton->defaultAction(), form.ExitAction);
}

TEST_F(MainFormTest, MenuHoldsTheCommands) {
    TMainForm form;
    const QList<QAction*> menus = form.MainMenu->actions();
    ASSERT_EQ(menus.size(), 3);
    EXPECT_EQ(menus[0]->text(), Q("文件(&F)"));
    EXPECT_EQ(menus[1]->text(), Q("工具(&T)"));
    EXPECT_EQ(menus[2]->text(), Q("帮助(&H)"));

    EXPECT_EQ(form.FileMenu->actions(), QList<QAction*>{form.ExitAction});
    // TestAction is offered here but has no button on the tool bar.
    const QList<QAction*> tools = form.ToolsMenu->actions();
    ASSERT_EQ(tools.size(), 4);
    EXPECT_EQ(tools[0], form.OptionAction);
    EXPECT_EQ(tools[1], form.TestAction);
    EXPECT_TRUE(tools[2]->isSeparator());
    EXPECT_EQ(tools[3], form.ChangePasswordAction);
    EXPECT_EQ(form.HelpMenu->actions(), QList<QAction*>{form.AboutAction});
}

// A main window whose close request is refused, as with a wrong password.
class RefusingMainForm : public TMainForm {
public:
    int asked = 0;

protected:
    // Replaces the password check, so no prompt opens and the tests using this form need no dialog
    // script. The counter shows how often a close request came through here.
    bool FormCloseQuery() override {
        ++asked;
        return false;
    }
};

TEST_F(MainFormTest, EveryCloseRequestAsksFormCloseQuery) {
    RefusingMainForm form;
    int closed = 0;
    QObject::connect(&form, &TMainForm::Closed, [&closed] { ++closed; });
    form.show();

    form.ExitAction->trigger();
    form.close();
    // One question for each request: the exit command and close() must not ask twice between them.
    EXPECT_EQ(form.asked, 2);
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.ListenerActive());

    form.CloseWithoutPassword();
    // Still 2, so CloseWithoutPassword bypasses the query. The window closes even though this form
    // would have refused.
    EXPECT_EQ(form.asked, 2);
    EXPECT_EQ(closed, 1);
}

TEST_F(MainFormTest, TheExitCommandClosesTheWindow) {
    TMainForm form;
    int closed = 0;
    QObject::connect(&form, &TMainForm::Closed, [&closed] { ++closed; });
    form.show();
    // The administrator password prompt comes first (the password is empty).
    DialogScript script;
    // Queued before the trigger, which blocks until the prompt has been answered.
    script.Then<TCheckPasswordForm>([](TCheckPasswordForm& prompt) { prompt.btnOK->click(); });
    form.ExitAction->trigger();
    EXPECT_EQ(script.opened, std::vector<QString>{Q("CheckPasswordForm")});
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(form.isVisible());
}

TEST(AboutFormTest, ShowsTheDoorlockTexts) {
    TAboutForm about;
    EXPECT_EQ(about.windowTitle(), Q("关于 QuorvelZunari门锁接口"));
    EXPECT_EQ(about.lblAppTitle->text(), Q("QuorvelZunari门锁接口"));
    EXPECT_EQ(about.lblVersion->text(), Q("版本 1.0.0.0"));
    EXPECT_FALSE(about.lblCopyright->text().isEmpty());
    EXPECT_FALSE(about.lblCompany->text().isEmpty());
    EXPECT_EQ(about.btnOK->text(), Q("确定(&O)"));
}

TEST(AboutFormTest, HasTheDesignedLayout) {
    TAboutForm about;
    EXPECT_EQ(about.size(), QSize(413, 262));
    // Equal minimum and maximum sizes mean that the user cannot resize the dialog.
    EXPECT_EQ(about.minimumSize(), about.maximumSize());
    // The numbers fit a margin of 12. The picture ends at 12 + 132 = 144, so the text column
    // starts at 156, and the memo ends at 156 + 245 = 401, which leaves 12 of the width of 413.
    EXPECT_EQ(about.Image1->geometry(), QRect(12, 12, 132, 238));
    EXPECT_FALSE(about.Image1->pixmap().isNull());
    EXPECT_EQ(about.lblAppTitle->x(), 156);
    EXPECT_EQ(about.lblAppTitle->y(), 16);
    EXPECT_EQ(about.lblVersion->y(), 35);
    EXPECT_EQ(about.lblCopyright->y(), 53);
    EXPECT_EQ(about.lblCompany->y(), 72);
    EXPECT_EQ(about.mmo->geometry(), QRect(156, 96, 245, 125));
    EXPECT_FALSE(about.mmo->isEnabled());
    EXPECT_TRUE(about.mmo->toPlainText().isEmpty());
    EXPECT_EQ(about.mmo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    EXPECT_EQ(about.btnOK->size(), QSize(73, 23));
    EXPECT_GT(about.btnOK->x(), about.mmo->x());
    // The button's place is only bounded, not fixed. The memo's last row is 96 + 125 - 1 = 220, so
    // the button has to start at 221 or lower.
    EXPECT_GT(about.btnOK->y(), about.mmo->y() + about.mmo->height() - 1);
}

TEST(AboutFormTest, OkClosesWithTheResultOk) {
    TAboutForm about;
    // Scheduled first because exec() blocks. The click is delivered by the dialog's own event
    // loop.
    QTimer::singleShot(0, about.btnOK, &QPushButton::click);
    EXPECT_EQ(about.exec(), QDialog::Accepted);
}

} // namespace
