// The administrator password prompt and the change dialog: the comparison
// rule, the wrong entry, the ways out, the change with its file and its
// failed save.

#include "DialogScript.h"
#include "admin/AdminCommandsUnit.h"
#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "admin/SysOptionUnit.h"
#include "platform/CodePage.h"
#include "platform/ProfileFile.h"
#include "server/console/ConsoleSessionUnit.h"
#include "shell/gui/MessageBoxUnit.h"
#include "support/Privileges.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Sends the events straight to the widget and returns after they are handled, so neither an active
// window nor the keyboard focus is needed. The press may already close the dialog; the widget
// still has to exist then, because the release goes to it as well.
void PressKey(QWidget* widget, Qt::Key key) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

class PasswordFormTest : public ::testing::Test {
protected:
    // The options are created for the file but not loaded from it, and the password is set in
    // memory as plain text. No file exists until a test writes one or a change is saved. Boxes are
    // answered ahead so that none waits for an operator.
    void SetUp() override {
        gSysOption = std::make_unique<TSysOption>(file);
        gSysOption->Password = "tevrik";
        SetMessageBoxAnswerForTesting(true);
        TakeShownMessagesForTesting();
    }
    void TearDown() override {
        SetMessageBoxAnswerForTesting(false);
        // An observer may refer to local variables of the test that set it. It is removed here so
        // that a later message cannot call it after those variables are gone.
        SetMessageBoxObserverForTesting({});
        TakeShownMessagesForTesting();
        gSysOption.reset();
    }

    // Has to stay ahead of file, whose path is made from it.
    TempDir dir;
    const std::string file = dir.file("Option.ini");
};

// ---- The prompt -------------------------------------------------------------

struct PromptCase {
    const char* name;
    // Goes into gSysOption as it stands, with no trimming and no hashing.
    const char* stored;
    const char* entry;
    bool accepted;
};
void PrintTo(const PromptCase& c, std::ostream* os) {
    *os << c.name;
}

class PromptComparisonTest : public PasswordFormTest,
                             public ::testing::WithParamInterface<PromptCase> {};

TEST_P(PromptComparisonTest, AcceptsExactlyTheTrimmedStoredPassword) {
    const PromptCase& c = GetParam();
    gSysOption->Password = c.stored;
    TCheckPasswordForm form;
    form.show();
    form.edtPswd->setText(Q(c.entry));
    // The focus is moved away from the edit on purpose. Otherwise the check that a wrong entry
    // brings it back would pass even if the form did nothing.
    form.btnOK->setFocus();
    form.btnOK->click();

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    if (c.accepted) {
        // A match closes the prompt without any message.
        EXPECT_EQ(form.result(), QDialog::Accepted);
        EXPECT_FALSE(form.isVisible());
        EXPECT_TRUE(shown.empty());
    } else {
        // Told, and the prompt stays open with the entry and the focus on it.
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, Q("提示"));
        EXPECT_EQ(shown[0].text, Q("密码错误 ！"));
        EXPECT_EQ(shown[0].icon, TMessageIcon::Error);
        EXPECT_FALSE(shown[0].standardError);
        // The entry is kept as typed, including blanks, so that the operator can correct it.
        EXPECT_TRUE(form.isVisible());
        EXPECT_NE(form.result(), QDialog::Accepted);
        EXPECT_EQ(form.edtPswd->text(), Q(c.entry));
        EXPECT_EQ(form.focusWidget(), form.edtPswd);
    }
}

// Only the entry is trimmed, and control characters go along with blanks: " \t tevrik  \x01"
// becomes "tevrik" and matches. With " ab" stored, the same entry is cut to "ab" and no longer
// equals it. An empty stored password accepts an entry that is empty after trimming and refuses
// everything else.
INSTANTIATE_TEST_SUITE_P(
    Entries, PromptComparisonTest,
    ::testing::Values(PromptCase{"Exact", "tevrik", "tevrik", true},
                      PromptCase{"BlanksAndControlsAround", "tevrik", " \t tevrik  \x01", true},
                      PromptCase{"OtherLetterCase", "tevrik", "Tevrik", false},
                      PromptCase{"BlankInside", "tevrik", "tev rik", false},
                      PromptCase{"Longer", "tevrik", "tevrik1", false},
                      PromptCase{"Empty", "tevrik", "", false},
                      PromptCase{"StoredEmptyEntryEmpty", "", "", true},
                      PromptCase{"StoredEmptyEntryBlank", "", "   ", true},
                      PromptCase{"StoredEmptyEntryText", "", "x", false},
                      // The stored password is compared untrimmed.
                      PromptCase{"StoredWithBlanks", " ab", " ab", false},
                      // Four characters GBK cannot hold are no "????".
                      PromptCase{"UnconvertibleAgainstQuestionMarks", "????", "😀😀😀😀", false},
                      PromptCase{"QuestionMarksTyped", "????", "????", true}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

TEST_F(PasswordFormTest, PromptStoredAsUtf8InTheProgramsText) {
    // The stored password is program text (GBK); the edit's text is converted.
    gSysOption->Password = Utf8ToGbk("密码一");
    TCheckPasswordForm form;
    form.show();
    form.edtPswd->setText(Q("密码一"));
    form.btnOK->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
}

TEST_F(PasswordFormTest, WrongEntryThenRightOneClosesWithSuccess) {
    TCheckPasswordForm form;
    form.show();
    form.edtPswd->setText(Q("wrong"));
    form.btnOK->click();
    EXPECT_TRUE(form.isVisible());
    // Taking the messages also empties the record, so the check at the end covers the second click
    // alone.
    EXPECT_EQ(TakeShownMessagesForTesting().size(), 1u);

    form.edtPswd->setText(Q("tevrik"));
    form.btnOK->click();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_TRUE(TakeShownMessagesForTesting().empty());
}

TEST_F(PasswordFormTest, WrongEntryMessageComesWhileThePromptIsOpen) {
    TCheckPasswordForm form;
    form.show();
    // Set from inside the observer, at the moment the message comes up. Looking at the form after
    // the click would not show whether it had been closed in between.
    bool openDuringMessage = false;
    SetMessageBoxObserverForTesting(
        [&](const TShownMessage&) { openDuringMessage = form.isVisible(); });
    form.edtPswd->setText(Q("wrong"));
    form.btnOK->click();
    EXPECT_TRUE(openDuringMessage);
}

TEST_F(PasswordFormTest, PromptLayout) {
    TCheckPasswordForm form;
    EXPECT_EQ(form.windowTitle(), Q("请输入管理员密码"));
    EXPECT_EQ(form.size(), QSize(306, 140));
    // Equal limits fix the size of the window.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.edtPswd->geometry(), QRect(128, 36, 153, 20));
    EXPECT_EQ(form.edtPswd->echoMode(), QLineEdit::Password);
    EXPECT_TRUE(form.edtPswd->text().isEmpty());
    EXPECT_EQ(form.btnOK->text(), Q("确定"));
    EXPECT_EQ(form.btnOK->geometry(), QRect(120, 96, 73, 23));
    EXPECT_TRUE(form.btnOK->isDefault());
    EXPECT_EQ(form.btnCancel->text(), Q("取消"));
    EXPECT_EQ(form.btnCancel->geometry(), QRect(208, 96, 73, 23));
    // Qt remembers the focus child of a window that has not been shown yet, so the initial focus
    // can be checked without opening the prompt.
    EXPECT_EQ(form.focusWidget(), form.edtPswd);
    EXPECT_EQ(form.Label1->text(), Q("密码："));
}

// CheckPassword: true only after a matching entry; every other way out is
// false.
struct WayOut {
    const char* name;
    // Runs on the open prompt and has to close it in the end, since CheckPassword waits until
    // then.
    std::function<void(TCheckPasswordForm&)> act;
    bool result;
};
void PrintTo(const WayOut& c, std::ostream* os) {
    *os << c.name;
}

class CheckPasswordWayOutTest : public PasswordFormTest,
                                public ::testing::WithParamInterface<WayOut> {};

TEST_P(CheckPasswordWayOutTest, ReturnsTrueOnlyAfterTheRightPassword) {
    DialogScript script;
    // Queued first, because the next line does not return until the step has dealt with the
    // prompt.
    script.Then<TCheckPasswordForm>(GetParam().act);
    EXPECT_EQ(CheckPassword(), GetParam().result);
    EXPECT_EQ(script.opened, std::vector<QString>{Q("CheckPasswordForm")});
    EXPECT_TRUE(script.unexpected.empty());
}

// The right password is also combined with Cancel, so the result must depend on how the prompt was
// closed and not on what the edit holds. A wrong password leaves the prompt open, and for that
// reason the last case has to cancel after its OK.
INSTANTIATE_TEST_SUITE_P(
    Ways, CheckPasswordWayOutTest,
    ::testing::Values(
        WayOut{"OkWithTheRightPassword",
               [](TCheckPasswordForm& f) {
                   f.edtPswd->setText(QStringLiteral("tevrik"));
                   f.btnOK->click();
               },
               true},
        WayOut{"EnterWithTheRightPassword",
               [](TCheckPasswordForm& f) {
                   f.edtPswd->setText(QStringLiteral("tevrik"));
                   // The edit lets the dialog have the key, and the dialog presses its default
                   // button, which is OK.
                   PressKey(f.edtPswd, Qt::Key_Return);
               },
               true},
        WayOut{"CancelWithTheRightPassword",
               [](TCheckPasswordForm& f) {
                   f.edtPswd->setText(QStringLiteral("tevrik"));
                   f.btnCancel->click();
               },
               false},
        WayOut{"Esc", [](TCheckPasswordForm& f) { PressKey(f.edtPswd, Qt::Key_Escape); }, false},
        WayOut{"CloseBox", [](TCheckPasswordForm& f) { f.close(); }, false},
        WayOut{"WrongThenCancel",
               [](TCheckPasswordForm& f) {
                   f.edtPswd->setText(QStringLiteral("Tevrik"));
                   f.btnOK->click();
                   f.btnCancel->click();
               },
               false}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return info.param.name; });

// ---- The change dialog -----------------------------------------------------

// The nine keys of the system options, as the file holds them.
std::vector<std::optional<std::string>> SystemKeys(const std::string& file) {
    const std::pair<const char*, const char*> keys[] = {{"SysOption", "Password"},
                                                        {"SysOption", "DoorlockPortNo"},
                                                        {"SysOption", "PolicePortNo"},
                                                        {"SysOption", "MemberPortNo"},
                                                        {"SysOption", "ScanPortNo"},
                                                        {"DoorlockOption", "DelayMinutes"},
                                                        {"DoorlockOption", "DelayMinutes2"},
                                                        {"DoorlockOption", "UseNativeDoorlockDb"},
                                                        {"DoorlockOption", "SaveDoorlockRecord"}};
    // The values are optional so that a key that is not in the file can be told from one with an
    // empty value.
    std::vector<std::optional<std::string>> values;
    for (const auto& [section, key] : keys) {
        values.push_back(profile::ReadValue(file, section, key));
    }
    return values;
}

TEST_F(PasswordFormTest, ChangeLayout) {
    TChangePasswordForm form;
    EXPECT_EQ(form.windowTitle(), Q("更改管理员密码"));
    EXPECT_EQ(form.size(), QSize(346, 163));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.edtPswd->geometry(), QRect(176, 28, 137, 20));
    EXPECT_EQ(form.edtConfirmPswd->geometry(), QRect(176, 64, 137, 20));
    EXPECT_EQ(form.edtPswd->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.edtConfirmPswd->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.Label1->text(), Q("新密码："));
    EXPECT_EQ(form.Label2->text(), Q("新密码确认："));
    EXPECT_EQ(form.btnOK->text(), Q("确定"));
    EXPECT_TRUE(form.btnOK->isDefault());
    EXPECT_EQ(form.btnCancel->text(), Q("取消"));
    EXPECT_EQ(form.focusWidget(), form.edtPswd);
    // Tab leads from the new password to its confirmation.
    EXPECT_EQ(form.edtPswd->nextInFocusChain(), form.edtConfirmPswd);
}

TEST_F(PasswordFormTest, DifferentEntriesChangeNothing) {
    WriteFileBytes(file, "[SysOption]\r\nPassword=tevrik\r\n");
    TChangePasswordForm form;
    form.show();
    form.edtPswd->setText(Q("new1"));
    // Differs from the first entry in the case of one letter, which is enough to refuse the
    // change.
    form.edtConfirmPswd->setText(Q("New1"));
    form.btnOK->click();

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, Q("提示"));
    EXPECT_EQ(shown[0].text, Q("您两次输入的密码不一致，请重新输入！"));
    EXPECT_EQ(shown[0].icon, TMessageIcon::Error);
    EXPECT_TRUE(form.isVisible());
    // Both entries stay, although the message asks the operator to enter them again.
    EXPECT_EQ(form.edtPswd->text(), Q("new1"));
    EXPECT_EQ(form.edtConfirmPswd->text(), Q("New1"));
    EXPECT_EQ(gSysOption->Password, "tevrik");
    // The file is compared byte by byte, so rewriting it with the same password would also be
    // noticed if it added a key.
    EXPECT_EQ(ReadFileBytes(file), "[SysOption]\r\nPassword=tevrik\r\n");
}

// The two entries may differ in the blanks around them, because both are trimmed before they are
// compared: "  new1 " and "new1" with a tab both give "new1".
struct ChangeCase {
    const char* name;
    const char* entry;
    const char* confirmation;
    const char* stored; // the password in force afterwards
};
void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangeEqualEntriesTest : public PasswordFormTest,
                               public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(ChangeEqualEntriesTest, StoresTheTrimmedPasswordWithEverySystemOption) {
    const ChangeCase& c = GetParam();
    // A value that is only in memory. Finding it in the file afterwards shows that the change
    // saves all system options and not just the password.
    gSysOption->DoorlockPortNo = 9001;
    TChangePasswordForm form;
    form.show();
    form.edtPswd->setText(Q(c.entry));
    form.edtConfirmPswd->setText(Q(c.confirmation));
    form.btnOK->click();

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, Q("提示"));
    EXPECT_EQ(shown[0].text, Q("管理员密码更改成功！"));
    EXPECT_EQ(shown[0].icon, TMessageIcon::Information);
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_FALSE(form.isVisible());

    // In force at once, and from the file at the next start (as program text).
    const std::string stored = Utf8ToGbk(c.stored);
    EXPECT_TRUE(gSysOption->PasswordMatches(stored));
    // The old password must stop working, except where the new one is the same. There both sides
    // are true; in the other cases both are false.
    EXPECT_EQ(gSysOption->PasswordMatches("tevrik"), std::string(c.stored) == "tevrik");
    // A separate object that knows nothing but the file, standing in for the next start of the
    // program.
    TSysOption reloaded(file);
    reloaded.Load();
    EXPECT_TRUE(reloaded.PasswordMatches(stored));
    EXPECT_EQ(reloaded.DoorlockPortNo, 9001);
    // There was no file before the click, so all nine keys have to come from this one save.
    for (const auto& value : SystemKeys(file)) {
        EXPECT_TRUE(value.has_value());
    }
    // The file holds a hash, never the password itself.
    EXPECT_NE(*profile::ReadValue(file, "SysOption", "Password"), stored);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ChangeEqualEntriesTest,
    ::testing::Values(ChangeCase{"BlanksAround", "  new1 ", "new1\t", "new1"},
                      ChangeCase{"SameAsBefore", "tevrik", "tevrik", "tevrik"},
                      ChangeCase{"Chinese", " 前台一号 ", "前台一号", "前台一号"}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return info.param.name; });

// Equal entries the change refuses: told like different ones, the dialog
// stays open with both entries, nothing is stored.
struct RefusedChangeCase {
    // Each case carries its own message, since the form tells the operator which rule the password
    // broke.
    const char* name;
    const char* entry;
    const char* confirmation;
    const char* message;
};
void PrintTo(const RefusedChangeCase& c, std::ostream* os) {
    *os << c.name;
}

class ChangeRefusedTest : public PasswordFormTest,
                          public ::testing::WithParamInterface<RefusedChangeCase> {
protected:
    // The installation's Defaults.ini (the hash of "tevrik").
    ScopedProgramFolder programFolder{dir};
};

TEST_P(ChangeRefusedTest, KeepsTheDialogOpenAndTheOldPassword) {
    const RefusedChangeCase& c = GetParam();
    // The password in force and the one in the file are both "old", which is neither the default
    // nor any entry below, so a change to either would be seen.
    const std::string before = "[SysOption]\r\nPassword=old\r\n";
    WriteFileBytes(file, before);
    gSysOption->Password = "old";
    TChangePasswordForm form;
    form.show();
    form.edtPswd->setText(Q(c.entry));
    form.edtConfirmPswd->setText(Q(c.confirmation));
    // A click made from code does not move the focus, so a different focus afterwards would be the
    // form's doing.
    QWidget* focused = form.focusWidget();
    form.btnOK->click();

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, Q("提示"));
    EXPECT_EQ(shown[0].text, Q(c.message));
    EXPECT_EQ(shown[0].icon, TMessageIcon::Error);
    EXPECT_TRUE(form.isVisible());
    EXPECT_NE(form.result(), QDialog::Accepted);
    EXPECT_EQ(form.edtPswd->text(), Q(c.entry));
    EXPECT_EQ(form.edtConfirmPswd->text(), Q(c.confirmation));
    EXPECT_EQ(form.focusWidget(), focused);
    EXPECT_EQ(gSysOption->Password, "old");
    // Comparing the whole file also rules out a save that kept the password but added other keys.
    EXPECT_EQ(ReadFileBytes(file), before);
}

// Three blanks and an empty entry count as equal once trimmed, so they get the message about an
// empty password and not the one about different entries. " tevrik" is trimmed as well before it
// is compared with the installation's default. The four emoji give one message that names the
// character once, by its code point.
INSTANTIATE_TEST_SUITE_P(
    Entries, ChangeRefusedTest,
    ::testing::Values(
        RefusedChangeCase{"BothEmpty", "", "", "管理员密码不能为空，请重新输入！"},
        RefusedChangeCase{"BlankAndEmpty", "   ", "", "管理员密码不能为空，请重新输入！"},
        RefusedChangeCase{"TheInstallationDefault", " tevrik", "tevrik",
                          "新密码不能是安装时的默认密码，请重新输入！"},
        RefusedChangeCase{"Emoji", "😀😀😀😀", "😀😀😀😀",
                          "密码中有无法保存的字符：U+1F600（只能使用 GBK 字符），请重新输入！"}),
    [](const ::testing::TestParamInfo<RefusedChangeCase>& info) { return info.param.name; });

TEST_F(PasswordFormTest, AChangeInTheDialogEndsTheConsolesSessions) {
    TConsoleSessions sessions(std::chrono::minutes(15));
    // Open and Find get the same moment, so the 15 minutes cannot have run out. If the session is
    // gone at the end, the password change is the reason.
    const TConsoleSessions::Clock::time_point now{};
    // The session is tied to the password generation at the time it was opened. Saving a new
    // password changes the generation, and Find then no longer returns the session.
    const auto session = sessions.Open("198.18.0.7", false, AdminPasswordGeneration(), now);
    ASSERT_TRUE(session);
    TChangePasswordForm form;
    form.show();
    form.edtPswd->setText(Q("new1"));
    form.edtConfirmPswd->setText(Q("new1"));
    form.btnOK->click();
    // Without a completed change the check below would say nothing, so the test stops here if the
    // dialog refused.
    ASSERT_EQ(form.result(), QDialog::Accepted);
    EXPECT_FALSE(sessions.Find(session->Token, now));
}

TEST_F(PasswordFormTest, ChangeWithAReadOnlyFileKeepsTheOldPasswordAndTheDialog) {
    const std::string before = "[SysOption]\r\nPassword=tevrik\r\n";
    WriteFileBytes(file, before);
    // The new password has to reach the file before it counts, and a read-only file makes that
    // step fail.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    TChangePasswordForm form;
    form.show();
    form.edtPswd->setText(Q("new1"));
    form.edtConfirmPswd->setText(Q("new1"));
    {
        // Root may write to a file of mode 0444 all the same, so the guard is held for the click
        // alone.
        ScopedFilePermissionsObeyed obey;
        form.btnOK->click();
    }

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 1u);
    // The failure arrives as a standard error naming the file, not as one of the form's own
    // refusals, and the dialog stays open for another try.
    EXPECT_TRUE(shown[0].standardError);
    EXPECT_EQ(shown[0].icon, TMessageIcon::Error);
    EXPECT_TRUE(shown[0].text.contains(QString::fromStdString(file)))
        << shown[0].text.toStdString();
    EXPECT_TRUE(form.isVisible());
    EXPECT_NE(form.result(), QDialog::Accepted);
    EXPECT_EQ(form.edtPswd->text(), Q("new1"));
    // The old password is still in force and the new one is not, so memory and file agree after
    // the failure.
    EXPECT_TRUE(gSysOption->PasswordMatches("tevrik"));
    EXPECT_FALSE(gSysOption->PasswordMatches("new1"));
    EXPECT_EQ(ReadFileBytes(file), before);
}

TEST_F(PasswordFormTest, ChangeCancelledChangesNothing) {
    DialogScript script;
    script.Then<TChangePasswordForm>([](TChangePasswordForm& f) {
        // Two equal, acceptable entries: OK would have stored them, so only the Cancel button
        // keeps the old password.
        f.edtPswd->setText(QStringLiteral("new1"));
        f.edtConfirmPswd->setText(QStringLiteral("new1"));
        f.btnCancel->click();
    });
    // Returns after the script has cancelled the dialog.
    ChangePassword();
    EXPECT_EQ(script.opened, std::vector<QString>{Q("ChangePasswordForm")});
    EXPECT_EQ(gSysOption->Password, "tevrik");
    // Nothing in this test creates the file, so any content would have come from the cancelled
    // dialog.
    EXPECT_EQ(ReadFileBytes(file), "");
    EXPECT_TRUE(TakeShownMessagesForTesting().empty());
}

} // namespace
