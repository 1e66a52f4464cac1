// The main window's commands: which dialogs each opens and behind which
// guard, the close request behind the administrator password, the
// termination signal without one, and an error escaping a command.

#include "DialogScript.h"
#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "admin/DoorlockTestFormUnit.h"
#include "admin/SysOptionUnit.h"
#include "driver/Dediru73DArudiverUnit.h"
#include "driver/OptionFormUnit.h"
#include "driver/OptionUnit.h"
#include "platform/Exceptions.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/MessageBoxUnit.h"
#include "shell/gui/ShellUnit.h"
#include "support/RecordingDoorlock.h"
#include "support/TcpClient.h"
#include "support/TempDir.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Expected names are compared with the QStrings that the script records, so plain literals go
// through this conversion first.
QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// What the script does with the next dialog.
enum class Answer {
    Cancel,          // the prompt, cancelled
    Right,           // the prompt, the right password
    WrongThenCancel, // the prompt, a wrong password, then cancelled
    Close,           // any dialog, closed by its close box
};

// Queues one reaction and opens nothing itself. A queued lambda runs later, while its dialog is
// open, so the tests add the answers before they trigger the command: the trigger does not return
// until the dialogs it opened are done.
void Add(DialogScript& script, Answer answer) {
    switch (answer) {
    case Answer::Cancel:
        script.Then<TCheckPasswordForm>([](TCheckPasswordForm& f) { f.btnCancel->click(); });
        break;
    case Answer::Right:
        script.Then<TCheckPasswordForm>([](TCheckPasswordForm& f) {
            // The blanks around the password are deliberate. The fixture stores "tevrik" and the
            // cases using this answer expect the guard to open, so the prompt has to ignore
            // surrounding blanks.
            f.edtPswd->setText(QStringLiteral(" tevrik "));
            f.btnOK->click();
        });
        break;
    case Answer::WrongThenCancel:
        script.Then<TCheckPasswordForm>([](TCheckPasswordForm& f) {
            // Differs from the stored password in case only, which pins the check as
            // case-sensitive.
            f.edtPswd->setText(QStringLiteral("TEVRIK"));
            f.btnOK->click();
            // The click lands on the same form because a refused password leaves the prompt open.
            // That is why the cases with this answer list CheckPasswordForm once and not twice.
            f.btnCancel->click();
        });
        break;
    case Answer::Close:
        // Registered for QWidget, so it takes whichever dialog comes next. The test learns which
        // one it was from script.opened.
        script.Then<QWidget>([](QWidget& w) { w.close(); });
        break;
    }
}

class MainFormCommandsTest : public ::testing::Test {
protected:
    // Forms read these globals, so they have to exist before a test body constructs its TMainForm.
    // The forms are locals of the test body and are therefore gone before TearDown releases the
    // options.
    void SetUp() override {
        gSysOption = std::make_unique<TSysOption>(dir.file("Option.ini"));
        gSysOption->Password = "tevrik";
        // A port of its own lets the listener start, which the later ListenerActive checks depend
        // on.
        gSysOption->DoorlockPortNo = FreeTcpPort();
        gOption = std::make_unique<TOption>(dir.file("Option.ini"));
        SetMessageBoxAnswerForTesting(true);
        // The result is dropped on purpose: this empties the record, so that a message left by an
        // earlier test is not counted in a test that expects exactly one.
        TakeShownMessagesForTesting();
    }
    void TearDown() override {
        SetMessageBoxAnswerForTesting(false);
        TakeShownMessagesForTesting();
        gOption.reset();
        gSysOption.reset();
    }

    // Both option objects name the same file in this directory. As a member it outlives them,
    // since TearDown resets both before the fixture is destroyed.
    TempDir dir;
};

struct CommandCase {
    const char* name;
    // A pointer to member, because the table is built before there is a form. Each run applies it
    // to the form it has just created.
    QAction* TMainForm::*action;
    bool driver;
    // One answer per dialog, in the order of opening. An answer such as WrongThenCancel covers
    // several clicks in a single dialog.
    std::vector<Answer> answers;
    // The names the script has to record, in order. An empty list means that the command opens
    // nothing.
    std::vector<const char*> opened;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it in failure messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandTest : public MainFormCommandsTest,
                    public ::testing::WithParamInterface<CommandCase> {};

// Runs one row of the table. With OptionsRightPassword, for example, the first answer passes the
// prompt, the second closes the option dialog, and opened has to read CheckPasswordForm,
// OptionForm. With OptionsWithoutDriver the prompt still comes first, but nothing follows the
// right password.
TEST_P(CommandTest, OpensItsDialogsBehindItsGuard) {
    const CommandCase& c = GetParam();
    TDediru73DArudiver driver;
    // Declared after the driver, so it is destroyed first and never refers to a driver that is
    // gone. A null pointer stands for a program without a driver.
    ScopedDoorlock scoped(c.driver ? &driver : nullptr);
    TMainForm form;
    form.show();
    DialogScript script;
    for (Answer answer : c.answers) {
        Add(script, answer);
    }
    (form.*c.action)->trigger();

    std::vector<QString> expected;
    for (const char* name : c.opened) {
        expected.push_back(Q(name));
    }
    // Compares the whole sequence, so a missing, additional or reordered dialog fails the row.
    EXPECT_EQ(script.opened, expected);
    EXPECT_TRUE(script.unexpected.empty());
    // No command in the table may close the window or stop the listener, whether its guard was
    // passed or refused.
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.ListenerActive());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    ::testing::Values(CommandCase{"OptionsCancelled",
                                  &TMainForm::OptionAction,
                                  true,
                                  {Answer::Cancel},
                                  {"CheckPasswordForm"}},
                      CommandCase{"OptionsWrongPassword",
                                  &TMainForm::OptionAction,
                                  true,
                                  {Answer::WrongThenCancel},
                                  {"CheckPasswordForm"}},
                      CommandCase{"OptionsRightPassword",
                                  &TMainForm::OptionAction,
                                  true,
                                  {Answer::Right, Answer::Close},
                                  {"CheckPasswordForm", "OptionForm"}},
                      CommandCase{"OptionsWithoutDriver",
                                  &TMainForm::OptionAction,
                                  false,
                                  {Answer::Right},
                                  {"CheckPasswordForm"}},
                      CommandCase{"ChangePasswordCancelled",
                                  &TMainForm::ChangePasswordAction,
                                  true,
                                  {Answer::Cancel},
                                  {"CheckPasswordForm"}},
                      CommandCase{"ChangePasswordRightPassword",
                                  &TMainForm::ChangePasswordAction,
                                  false,
                                  {Answer::Right, Answer::Close},
                                  {"CheckPasswordForm", "ChangePasswordForm"}},
                      CommandCase{"TestWithoutPassword",
                                  &TMainForm::TestAction,
                                  true,
                                  {Answer::Close},
                                  {"DoorlockTestForm"}},
                      CommandCase{"TestWithoutDriver", &TMainForm::TestAction, false, {}, {}},
                      CommandCase{"AboutWithoutPassword",
                                  &TMainForm::AboutAction,
                                  false,
                                  {Answer::Close},
                                  {"AboutForm"}}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// Every request to close the window: the exit command, the close box (the
// window system's close, as Alt+F4 sends it too), and close().
struct CloseWay {
    const char* name;
    std::function<void(TMainForm&)> request;
};
void PrintTo(const CloseWay& c, std::ostream* os) {
    *os << c.name;
}

// The window system way goes through windowHandle(), which is null until the native window exists.
// The tests therefore call show() before they make the request.
const CloseWay kCloseWays[] = {
    {"ExitCommand", [](TMainForm& f) { f.ExitAction->trigger(); }},
    {"WindowSystemClose", [](TMainForm& f) { f.windowHandle()->close(); }},
    {"Close", [](TMainForm& f) { f.close(); }},
};

class CloseTest : public MainFormCommandsTest, public ::testing::WithParamInterface<CloseWay> {};

// A refused request has to leave everything as it was: no Closed signal, the window visible and
// the listener running. The count would also reveal a signal sent before the password was checked.
TEST_P(CloseTest, WrongPasswordThenCancelKeepsTheProgramRunning) {
    TMainForm form;
    int closed = 0;
    QObject::connect(&form, &TMainForm::Closed, [&closed] { ++closed; });
    form.show();
    DialogScript script;
    Add(script, Answer::WrongThenCancel);
    GetParam().request(form);
    EXPECT_EQ(script.opened, std::vector<QString>{Q("CheckPasswordForm")});
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.ListenerActive());
}

TEST_P(CloseTest, RightPasswordEndsIt) {
    TMainForm form;
    int closed = 0;
    QObject::connect(&form, &TMainForm::Closed, [&closed] { ++closed; });
    form.show();
    DialogScript script;
    Add(script, Answer::Right);
    GetParam().request(form);
    EXPECT_EQ(script.opened, std::vector<QString>{Q("CheckPasswordForm")});
    // Exactly one signal for each way. The exit command and the close box must not announce the
    // same close twice.
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(form.isVisible());
}

INSTANTIATE_TEST_SUITE_P(Ways, CloseTest, ::testing::ValuesIn(kCloseWays),
                         [](const ::testing::TestParamInfo<CloseWay>& info) {
                             return std::string(info.param.name);
                         });

// Carries one window through a password change, a refused close and an accepted close. No form is
// rebuilt in between, so the new password has to take effect in the running program.
TEST_F(MainFormCommandsTest, TheChangedPasswordGuardsTheNextClose) {
    TMainForm form;
    int closed = 0;
    QObject::connect(&form, &TMainForm::Closed, [&closed] { ++closed; });
    form.show();
    DialogScript script;
    // Answers the guard in front of the change dialog. Both steps are queued before the trigger
    // because that single call runs through both dialogs.
    Add(script, Answer::Right);
    script.Then<TChangePasswordForm>([](TChangePasswordForm& f) {
        f.edtPswd->setText(QStringLiteral("neu"));
        f.edtConfirmPswd->setText(QStringLiteral("neu"));
        f.btnOK->click();
    });
    form.ChangePasswordAction->trigger();
    Add(script, Answer::WrongThenCancel); // the old password no longer opens
    form.close();
    EXPECT_EQ(closed, 0);
    // Queued only after the refused close has used up its own answer. The count then moves from 0
    // to 1.
    script.Then<TCheckPasswordForm>([](TCheckPasswordForm& f) {
        f.edtPswd->setText(QStringLiteral("neu"));
        f.btnOK->click();
    });
    form.close();
    EXPECT_EQ(closed, 1);
    EXPECT_TRUE(script.unexpected.empty());
}

// An error escaping a command is shown in the standard error box; the
// window stays open.
class RaisingDoorlock : public TBaseDoorlock {
public:
    // Reached through OptionAction once the prompt is passed, which makes it a simple way to raise
    // an error inside a command.
    void ShowOptionDialog() override { throw Exception("option trouble"); }
};

TEST_F(MainFormCommandsTest, ErrorEscapingACommandIsShownAndTheWindowStays) {
    RaisingDoorlock driver;
    ScopedDoorlock scoped(&driver);
    TMainForm form;
    form.show();
    DialogScript script;
    Add(script, Answer::Right);
    // The exception has to be caught on the way out of the command. If it came through trigger(),
    // the test would fail here.
    form.OptionAction->trigger();
    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    // Fatal on purpose, since the checks below index the first element.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].standardError);
    EXPECT_EQ(shown[0].text, Q("option trouble"));
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(form.ListenerActive());
}

// No answer is queued, so a prompt would show up in script.opened. Closed is still sent once, as
// with a confirmed close.
TEST_F(MainFormCommandsTest, CloseWithoutPasswordAsksNothing) {
    TMainForm form;
    int closed = 0;
    QObject::connect(&form, &TMainForm::Closed, [&closed] { ++closed; });
    form.show();
    DialogScript script;
    form.CloseWithoutPassword();
    EXPECT_TRUE(script.opened.empty());
    EXPECT_EQ(closed, 1);
}

// The cast is unchecked, so the test program must already have created a QApplication, not merely
// a QCoreApplication.
QApplication& Application() {
    return *static_cast<QApplication*>(QCoreApplication::instance());
}

// The termination signal shuts the program down in order without asking,
// also while the password prompt of a close request is open.
TEST_F(MainFormCommandsTest, TerminationSignalEndsTheShellWithoutAPrompt) {
    // Has to come before the signal is raised, because the default action of SIGTERM would end the
    // whole test process.
    InstallTerminationSignals();
    DialogScript script;
    // A zero timer fires only once an event loop runs, so the signal arrives inside RunShell and
    // not before it.
    QTimer::singleShot(0, [] { std::raise(SIGTERM); });
    RunShell(Application(), nullptr);
    EXPECT_TRUE(script.opened.empty());
    EXPECT_EQ(gMainForm, nullptr);
}

TEST_F(MainFormCommandsTest, TerminationSignalEndsTheShellWhileThePromptIsOpen) {
    InstallTerminationSignals();
    DialogScript script;
    // Raises the signal from within the open prompt and presses no button, so the prompt has to be
    // ended by the shutdown itself.
    script.Then<TCheckPasswordForm>([](TCheckPasswordForm&) { std::raise(SIGTERM); });
    // gMainForm is looked up when the timer fires, by which time RunShell has created the window.
    QTimer::singleShot(0, [] { gMainForm->close(); });
    // Should the signal be lost, the shell is ended after a generous while,
    // so the test fails instead of hanging.
    bool lost = false;
    QTimer rescue;
    rescue.setSingleShot(true);
    QObject::connect(&rescue, &QTimer::timeout, [&lost] {
        lost = true;
        // Closes without the password, as a second prompt would only block the rescue too.
        gMainForm->CloseWithoutPassword();
    });
    // Twenty seconds. In a normal run the shell returns long before that, and the local timer is
    // destroyed without firing.
    rescue.start(20000);
    RunShell(Application(), nullptr);
    EXPECT_FALSE(lost);
    EXPECT_EQ(script.opened, std::vector<QString>{Q("CheckPasswordForm")});
    EXPECT_TRUE(script.unexpected.empty());
    EXPECT_FALSE(script.stuck);
    EXPECT_EQ(gMainForm, nullptr);
}

} // namespace
