// The lock options dialog: the fields from gOption, the numbers checked
// before anything is taken, the save of the six keys, Cancel, and a failed
// save.

#include "DialogScript.h"
#include "admin/AdminCommandsUnit.h"
#include "driver/Dediru73DArudiverUnit.h"
#include "driver/OptionFormUnit.h"
#include "driver/OptionUnit.h"
#include "platform/Exceptions.h"
#include "platform/ProfileFile.h"
#include "platform/ProgramDir.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"
#include "support/Privileges.h"
#include "support/ProgramFolder.h"
#include "support/TempDir.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

QString Q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// Joins the six options into one string, so that a single comparison covers them all and a failure
// prints both sides. Blanks stay visible: a door entry of " 12 " ends the string as "| 12 ".
std::string Describe(const TOptionValues& v) {
    return v.PortName + "|" + v.Password + "|" + v.LockTypeName + "|" + std::to_string(v.SectorNo) +
           "|" + std::to_string(v.ClientID) + "|" + v.PubDoor;
}

class OptionFormTest : public ::testing::Test {
protected:
    // Message boxes are answered ahead, because a real box would wait for an operator and stall
    // the run. The record of shown messages is shared by all tests in the process, so it is
    // emptied before each one. The folder is new, so Reload finds no Option.ini and leaves gOption
    // with its defaults.
    void SetUp() override {
        SetMessageBoxAnswerForTesting(true);
        TakeShownMessagesForTesting();
        Reload();
    }
    void TearDown() override {
        SetMessageBoxAnswerForTesting(false);
        TakeShownMessagesForTesting();
        gOption.reset();
    }

    // gOption as the program starts with it.
    void Reload() {
        // A new object takes the place of the old one, so what a test sees afterwards came through
        // the file and not from memory. A test that writes its own file has to call this before it
        // creates the form, as the form fills its fields from gOption.
        gOption = std::make_unique<TOption>(file);
        gOption->Load();
    }
    std::string Stored(const char* key) {
        // The marker tells a key that is not in the file from one stored with an empty value; some
        // tests below expect exactly "".
        return profile::ReadString(file, "DoorlockOption", key, "<absent>");
    }

    // The order of these members matters: the program folder and the file path are both made from
    // dir, so it has to be constructed first, and it is destroyed last.
    TempDir dir;
    ScopedProgramFolder programFolder{dir};
    const std::string file = dir.file("Option.ini");
};

TEST_F(OptionFormTest, Layout) {
    TOptionForm form;
    EXPECT_EQ(form.objectName(), Q("OptionForm"));
    EXPECT_EQ(form.windowTitle(), Q("Bt73门锁接口配置"));
    EXPECT_EQ(form.size(), QSize(318, 298));
    // Equal minimum and maximum sizes mean the dialog cannot be resized.
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    const std::vector<std::pair<QLabel*, QWidget*>> rows = {
        {form.PortNameLbl, form.PortNameCmb},  {form.LockTypeNameLbl, form.LockTypeNameCmb},
        {form.PasswordLbl, form.PasswordEdit}, {form.ClientIdLbl, form.ClientIdEdit},
        {form.SectorNoLbl, form.SectorNoEdit}, {form.PubDoorLbl, form.PubDoorEdit}};
    const char* const captions[] = {"端    口：", "卡类型：", "密    码：",
                                    "客户标识：", "扇区号：", "公共门："};
    // Starts above any valid position so that the first row passes. Each field must then lie
    // strictly below the one before it, and after the loop the value is the top of the last row,
    // which the OK button is checked against.
    int lastTop = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first->text(), Q(captions[i]));
        EXPECT_EQ(rows[i].second->x(), 127);
        EXPECT_EQ(rows[i].second->width(), 129);
        EXPECT_GT(rows[i].second->y(), lastTop);
        // The label's right edge has to end before the column of fields, which starts at 127.
        EXPECT_LT(rows[i].first->x() + rows[i].first->width(), 127);
        lastTop = rows[i].second->y();
    }
    QStringList ports, types;
    for (int i = 0; i < form.PortNameCmb->count(); ++i) {
        ports << form.PortNameCmb->itemText(i);
    }
    for (int i = 0; i < form.LockTypeNameCmb->count(); ++i) {
        types << form.LockTypeNameCmb->itemText(i);
    }
    EXPECT_EQ(ports, QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}));
    EXPECT_EQ(types, QStringList({"RW-21", "RW-33", "RW-26D", "RW-41", "RW-Z49A"}));
    EXPECT_FALSE(form.PortNameCmb->isEditable());
    EXPECT_FALSE(form.LockTypeNameCmb->isEditable());
    EXPECT_EQ(form.PasswordEdit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.OKBtn->text(), Q("确定"));
    EXPECT_TRUE(form.OKBtn->isDefault());
    EXPECT_EQ(form.CancelBtn->text(), Q("取消"));
    EXPECT_GT(form.OKBtn->y(), lastTop);
}

TEST_F(OptionFormTest, DefaultsWithoutOptionIni) {
    TOptionForm form;
    EXPECT_EQ(form.PortNameCmb->currentText(), Q("COM1"));
    EXPECT_EQ(form.LockTypeNameCmb->currentIndex(), -1); // "IC" is not in the list
    EXPECT_EQ(form.LockTypeNameCmb->currentText(), QString());
    EXPECT_EQ(form.PasswordEdit->text(), Q("52703864"));
    EXPECT_EQ(form.SectorNoEdit->text(), Q("0"));
    EXPECT_EQ(form.ClientIdEdit->text(), Q("0"));
    EXPECT_EQ(form.PubDoorEdit->text(), Q("00000000"));
    // Loading the options and opening the form must not write the defaults to disk.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(OptionFormTest, ListsSelectIgnoringCaseAndStoreTheListsSpelling) {
    WriteFileBytes(file, "[DoorlockOption]\r\nPortName=com2\r\nLockTypeName=rw-z49a\r\n"
                         "SectorNo=-5\r\nClientID=-1\r\nPubDoor=12\r\nPassword=x\r\n");
    Reload();
    TOptionForm form;
    EXPECT_EQ(form.PortNameCmb->currentText(), Q("COM2"));
    EXPECT_EQ(form.LockTypeNameCmb->currentText(), Q("RW-Z49A"));
    EXPECT_EQ(form.SectorNoEdit->text(), Q("-5"));
    // The file holds the signed form of a 32-bit number. Read as unsigned, -1 is 4294967296 - 1 =
    // 4294967295.
    EXPECT_EQ(form.ClientIdEdit->text(), Q("4294967295"));
    EXPECT_EQ(form.PubDoorEdit->text(), Q("12"));
    // Nothing was edited, so this stores the values as loaded, with the names now in the spelling
    // of the lists: "com2" becomes "COM2". The expectations below need the save to go through with
    // the sector of -5 that came from the file.
    form.OKBtn->click();
    EXPECT_EQ(gOption->Snapshot().PortName, "COM2");
    EXPECT_EQ(gOption->Snapshot().GetPortNo(), 2);
    EXPECT_EQ(Stored("PortName"), "COM2");
    EXPECT_EQ(Stored("LockTypeName"), "RW-Z49A");
}

TEST_F(OptionFormTest, NameOutsideTheListSelectsNothingAndStoresEmpty) {
    WriteFileBytes(file, "[DoorlockOption]\r\nPortName=COM9\r\n");
    Reload();
    TOptionForm form;
    // The list ends at COM6, so COM9 has no entry to select.
    EXPECT_EQ(form.PortNameCmb->currentIndex(), -1);
    form.OKBtn->click();
    EXPECT_EQ(gOption->Snapshot().PortName, "");
    EXPECT_EQ(Stored("PortName"), "");
    // The file named no lock type, and the default "IC" is not in the list either. That box is
    // empty too, and its key is written with an empty value instead of being left out.
    EXPECT_EQ(Stored("LockTypeName"), "");
}

// One client number in its three forms: as typed, as held in gOption (unsigned) and as written to
// the file (the same 32 bits as a signed decimal). For example 2147483648 is 2^31, and its signed
// form is 2^31 - 2^32 = -2147483648.
struct ClientIdCase {
    const char* name;
    const char* entry;
    std::uint32_t held;
    const char* stored;
};
// GoogleTest finds this overload by the argument's type and prints the case name in its messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const ClientIdCase& c, std::ostream* os) {
    *os << c.name;
}

// Taking the fixture as a base gives every case its own folder, file and gOption.
class ClientIdTest : public OptionFormTest, public ::testing::WithParamInterface<ClientIdCase> {};

TEST_P(ClientIdTest, KeepsTheLow32Bits) {
    const ClientIdCase& c = GetParam();
    {
        // The block destroys the first dialog before gOption is replaced, so the second one can
        // only show what went through the file.
        TOptionForm form;
        form.ClientIdEdit->setText(Q(c.entry));
        form.OKBtn->click();
        EXPECT_FALSE(form.isVisible());
    }
    EXPECT_EQ(gOption->Snapshot().ClientID, c.held);
    EXPECT_EQ(Stored("ClientID"), c.stored);
    Reload();
    TOptionForm again;
    // Closes the round trip: an entry of 4294967295 is stored as "-1" and must come back as
    // 4294967295.
    EXPECT_EQ(again.ClientIdEdit->text(), QString::number(c.held));
}

// The last argument names each case. GoogleTest accepts only letters, digits and underscores
// there, and the names must differ within the suite.
INSTANTIATE_TEST_SUITE_P(
    Entries, ClientIdTest,
    ::testing::Values(ClientIdCase{"AllBitsSet", "4294967295", 4294967295u, "-1"},
                      ClientIdCase{"AboveSigned32", "2147483648", 2147483648u, "-2147483648"},
                      ClientIdCase{"Plain", "12345", 12345u, "12345"}),
    [](const ::testing::TestParamInfo<ClientIdCase>& info) { return info.param.name; });

// The message is the complete expected text. It quotes the entry as typed, so "7 " keeps its blank
// between the quotation marks.
struct BadNumberCase {
    const char* name;
    const char* sectorNo;
    const char* clientId;
    const char* message;
};
void PrintTo(const BadNumberCase& c, std::ostream* os) {
    *os << c.name;
}

class BadNumberTest : public OptionFormTest, public ::testing::WithParamInterface<BadNumberCase> {};

// A bad number is told in the operator's box ("提示", the error icon) and
// nothing is taken: gOption and the file stay as they were, and the dialog
// stays open with every entry.
TEST_P(BadNumberTest, ChangesNothingAndKeepsTheDialogOpen) {
    const BadNumberCase& c = GetParam();
    // Taken before the form exists, to compare with gOption after the refused click.
    const std::string before = Describe(gOption->Snapshot());
    TOptionForm form;
    // The dialog has to be shown for the later visibility check to mean anything; one that was
    // never shown would be invisible whatever the click did.
    form.show();
    // All six fields get entries that differ from the defaults, and those outside the two numbers
    // are acceptable. If the form took them over one by one before checking the numbers, the
    // comparison with the earlier values would show it.
    form.PasswordEdit->setText(Q("11112222"));
    form.PortNameCmb->setCurrentIndex(3);
    form.LockTypeNameCmb->setCurrentIndex(1);
    form.SectorNoEdit->setText(Q(c.sectorNo));
    form.ClientIdEdit->setText(Q(c.clientId));
    form.PubDoorEdit->setText(Q("1"));
    form.OKBtn->click();

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    // One message even when both numbers are bad: the check stops at the first.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].standardError);
    EXPECT_EQ(shown[0].caption, Q("提示"));
    EXPECT_EQ(shown[0].icon, TMessageIcon::Error);
    EXPECT_EQ(shown[0].text, Q(c.message));
    EXPECT_EQ(Describe(gOption->Snapshot()), before);
    // No file was written at the start of this test, so its mere existence would mean that
    // something was saved.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.PasswordEdit->text(), Q("11112222"));
    EXPECT_EQ(form.PortNameCmb->currentText(), Q("COM4"));
    EXPECT_EQ(form.SectorNoEdit->text(), Q(c.sectorNo));
    EXPECT_EQ(form.ClientIdEdit->text(), Q(c.clientId));
}

// The entries sit at the edges of the ranges. 300 is a valid integer but above 255; 2147483648 is
// one more than a signed 32-bit number holds, and 9223372036854775808 one more than a signed
// 64-bit number. 4294967296 is 2^32, whose low 32 bits are 0, so cutting it would turn it into
// another client's number without a word.
INSTANTIATE_TEST_SUITE_P(
    Entries, BadNumberTest,
    ::testing::Values(
        BadNumberCase{"SectorWord", "abc", "0", "扇区号必须是 0 到 255 之间的整数，输入的是“abc”"},
        BadNumberCase{"SectorEmpty", "", "0", "扇区号必须是 0 到 255 之间的整数，输入的是“”"},
        BadNumberCase{"SectorAbove32Bits", "2147483648", "0",
                      "扇区号必须是 0 到 255 之间的整数，输入的是“2147483648”"},
        BadNumberCase{"SectorFraction", "1.5", "0",
                      "扇区号必须是 0 到 255 之间的整数，输入的是“1.5”"},
        BadNumberCase{"SectorTrailingBlank", "7 ", "0",
                      "扇区号必须是 0 到 255 之间的整数，输入的是“7 ”"},
        BadNumberCase{"SectorBeyondAByte", "300", "0",
                      "扇区号必须是 0 到 255 之间的整数，输入的是“300”"},
        BadNumberCase{"ClientWord", "0", "x1",
                      "客户标识必须是 0 到 4294967295 之间的整数，输入的是“x1”"},
        BadNumberCase{"ClientEmpty", "0", "",
                      "客户标识必须是 0 到 4294967295 之间的整数，输入的是“”"},
        BadNumberCase{"ClientAbove64Bits", "0", "9223372036854775808",
                      "客户标识必须是 0 到 4294967295 之间的整数，输入的是“9223372036854775808”"},
        // Numbers beyond the 32 bits were once cut to their low 32 bits.
        BadNumberCase{"ClientMinusOne", "0", "-1",
                      "客户标识必须是 0 到 4294967295 之间的整数，输入的是“-1”"},
        BadNumberCase{"ClientTwoToThe32", "0", "4294967296",
                      "客户标识必须是 0 到 4294967295 之间的整数，输入的是“4294967296”"},
        BadNumberCase{"ClientBeyond32Bits", "0", "99999999999",
                      "客户标识必须是 0 到 4294967295 之间的整数，输入的是“99999999999”"},
        // The sector is read first.
        BadNumberCase{"BothBad", "s", "c", "扇区号必须是 0 到 255 之间的整数，输入的是“s”"}),
    [](const ::testing::TestParamInfo<BadNumberCase>& info) { return info.param.name; });

// Leading blanks, a plus sign and leading zeros are accepted, and "007" is decimal 7, not octal.
// One step past a limit throws instead of wrapping round: -2147483649 is INT32_MIN - 1. A sign
// without digits and the 0x prefix throw as well.
TEST(StrToIntTest, ReadsSignedDecimalsToTheirLimits) {
    EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
    EXPECT_EQ(StrToInt("2147483647"), INT32_MAX);
    EXPECT_EQ(StrToInt("+12"), 12);
    EXPECT_EQ(StrToInt("  -12"), -12);
    EXPECT_EQ(StrToInt("007"), 7);
    EXPECT_THROW(StrToInt("-2147483649"), EConvertError);
    EXPECT_THROW(StrToInt("-"), EConvertError);
    EXPECT_THROW(StrToInt("0x10"), EConvertError);
    EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
    EXPECT_THROW(StrToInt64("-9223372036854775809"), EConvertError);
    // This exceeds even the unsigned 64-bit maximum of 18446744073709551615, so it also covers a
    // reader that collects digits in an unsigned number.
    EXPECT_THROW(StrToInt64("99999999999999999999"), EConvertError);
}

TEST_F(OptionFormTest, OkSavesTheSixKeysAndKeepsTheOthers) {
    // Keys the dialog does not own, in both sections. Each section has a key called Password, so a
    // save into the wrong section would replace the administrator's hash, which is checked at the
    // end.
    const std::string others = "[SysOption]\r\nPassword=$argon2id$x\r\nDoorlockPortNo=9000\r\n"
                               "[DoorlockOption]\r\nDelayMinutes=5\r\nUseNativeDoorlockDb=1\r\n"
                               "DelayMinutes2=7\r\nSaveDoorlockRecord=1\r\n";
    WriteFileBytes(file, others);
    Reload();
    TOptionForm form;
    form.show();
    form.PortNameCmb->setCurrentIndex(2);
    form.LockTypeNameCmb->setCurrentIndex(2);
    form.PasswordEdit->setText(Q("A123"));
    form.SectorNoEdit->setText(Q("200"));
    form.ClientIdEdit->setText(Q("77"));
    form.PubDoorEdit->setText(Q(" 12 "));
    form.OKBtn->click();

    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    // Unlike a refused entry, a successful save also shows one message, with the information icon.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, Q("提示"));
    // Which program uses the change when.
    EXPECT_EQ(shown[0].text, ToQString(LockOptionsSavedMessage()));
    EXPECT_TRUE(shown[0].text.contains(Q("本程序从下一张卡起使用新设置")));
    EXPECT_EQ(shown[0].icon, TMessageIcon::Information);
    EXPECT_FALSE(shown[0].standardError);
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_FALSE(form.isVisible());

    // In force at once (texts as they stand), and in the file.
    EXPECT_EQ(Describe(gOption->Snapshot()), "COM3|A123|RW-26D|200|77| 12 ");
    EXPECT_EQ(Stored("PortName"), "COM3");
    EXPECT_EQ(Stored("Password"), "A123");
    EXPECT_EQ(Stored("LockTypeName"), "RW-26D");
    EXPECT_EQ(Stored("SectorNo"), "200");
    EXPECT_EQ(Stored("ClientID"), "77");
    // Written as it stands (reading the file ignores blanks around values).
    EXPECT_NE(ReadFileBytes(file).find("PubDoor= 12 \r\n"), std::string::npos);
    // The remaining keys must survive a save that rewrites their own section.
    EXPECT_EQ(Stored("DelayMinutes"), "5");
    EXPECT_EQ(Stored("DelayMinutes2"), "7");
    EXPECT_EQ(Stored("UseNativeDoorlockDb"), "1");
    EXPECT_EQ(Stored("SaveDoorlockRecord"), "1");
    EXPECT_EQ(profile::ReadString(file, "SysOption", "Password", ""), "$argon2id$x");
    EXPECT_EQ(profile::ReadString(file, "SysOption", "DoorlockPortNo", ""), "9000");
}

// Cancel, Esc and the close box take nothing.
class CancelTest : public OptionFormTest,
                   public ::testing::WithParamInterface<std::function<void(TOptionForm&)>> {};

TEST_P(CancelTest, ChangesNothing) {
    const std::string before = Describe(gOption->Snapshot());
    // The step is queued before the dialog opens, because ShowOptionForm returns only once the
    // dialog has closed and the checks below run after that.
    DialogScript script;
    script.Then<TOptionForm>([](TOptionForm& form) {
        // Each field is changed to something other than its default, so any entry taken over on
        // the way out would show in the comparison.
        form.PortNameCmb->setCurrentIndex(5);
        form.LockTypeNameCmb->setCurrentIndex(0);
        form.PasswordEdit->setText(Q("9"));
        form.SectorNoEdit->setText(Q("9"));
        form.ClientIdEdit->setText(Q("9"));
        form.PubDoorEdit->setText(Q("9"));
        GetParam()(form);
    });
    ShowOptionForm();
    EXPECT_EQ(script.opened, std::vector<QString>{Q("OptionForm")});
    EXPECT_TRUE(script.unexpected.empty());
    EXPECT_EQ(Describe(gOption->Snapshot()), before);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(TakeShownMessagesForTesting().empty());
}

// No naming function is given, so GoogleTest numbers these cases from 0 in the order listed: the
// button, the key, the close box.
INSTANTIATE_TEST_SUITE_P(Ways, CancelTest,
                         ::testing::Values([](TOptionForm& f) { f.CancelBtn->click(); },
                                           [](TOptionForm& f) {
                                               QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape,
                                                             Qt::NoModifier);
                                               // The key goes to an edit field, as when the
                                               // operator is typing. The field does not use Esc, so
                                               // Qt passes the event up to the dialog, which
                                               // rejects.
                                               QApplication::sendEvent(f.PubDoorEdit, &esc);
                                           },
                                           [](TOptionForm& f) { f.close(); }));

TEST_F(OptionFormTest, FailedSaveIsToldAndKeepsTheSettingsInForceAndTheDialog) {
    const std::string before = "[DoorlockOption]\r\nPortName=COM1\r\n";
    WriteFileBytes(file, before);
    // The file must really be read-only for the test to mean anything, hence an assertion that
    // stops it. Loading still works, as reading is allowed.
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);
    Reload();
    const std::string values = Describe(gOption->Snapshot());
    TOptionForm form;
    form.show();
    form.PortNameCmb->setCurrentIndex(1);
    {
        // Mode 0444 does not stop the root user from writing, so the click runs under this guard.
        // The block ends before the file is read back.
        ScopedFilePermissionsObeyed obey;
        form.OKBtn->click();
    }
    const std::vector<TShownMessage> shown = TakeShownMessagesForTesting();
    ASSERT_EQ(shown.size(), 1u);
    // A failed save comes up in the standard error box and names the file, unlike a bad number,
    // which is told in the operator's box.
    EXPECT_TRUE(shown[0].standardError);
    EXPECT_TRUE(shown[0].text.contains(QString::fromStdString(file)));
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.PortNameCmb->currentText(), Q("COM2"));
    // The new port stays in the dialog for another try, but gOption still has the old values:
    // settings that could not be stored do not come into force.
    EXPECT_EQ(Describe(gOption->Snapshot()), values);
    EXPECT_EQ(ReadFileBytes(file), before);
}

// The driver opens whatever is registered, so the three calls cover before, during and after
// registration. The script is created after the first call, so its list covers the other two, and
// a single entry shows that unregistering took effect.
TEST_F(OptionFormTest, TheDriversOptionDialogOpensTheForm) {
    TDediru73DArudiver driver;
    driver.ShowOptionDialog(); // nothing registered: nothing opens
    RegisterOptionForm();
    DialogScript script;
    script.Then<TOptionForm>([](TOptionForm& f) { f.CancelBtn->click(); });
    driver.ShowOptionDialog();
    RegisterOptionForm(false);
    driver.ShowOptionDialog();
    EXPECT_EQ(script.opened, std::vector<QString>{Q("OptionForm")});
    EXPECT_TRUE(script.unexpected.empty());
}

} // namespace
