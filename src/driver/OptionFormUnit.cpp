/*
 * Builds the lock options dialog at fixed pixel positions, fills it from gOption and passes the
 * entries on to be saved. The constructor creates the widgets first and calls FormCreate last,
 * because FormCreate writes into them. OK collects the six fields as text and gives them to
 * SaveLockOptions, which throws EOptionRefused for an entry it does not accept; the dialog closes
 * only once that call has returned. RegisterOptionForm hands ShowOptionForm to the driver as a
 * callback.
 */
#include "driver/OptionFormUnit.h"

#include "admin/AdminCommandsUnit.h"
#include "driver/Dediru73DArudiverUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "platform/Exceptions.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QComboBox>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// Row n starts at 24 + 36 * n, so the last one, row 5, covers 204 to 225 and stays clear of the
// buttons at 250. Another row needs the buttons and the fixed size moved too.
constexpr int kFieldLeft = 127;
constexpr int kFieldWidth = 129;
constexpr int kFirstRowTop = 24;
constexpr int kRowStep = 36;

QLabel* MakeLabel(QWidget* parent, const char* name, const std::string& caption, int row) {
    auto* label = new QLabel(ToQString(caption), parent);
    label->setObjectName(QString::fromLatin1(name));
    // The 16 pixel label sits 3 lower than its 21 pixel field so that their middles line up; its
    // width of 127 - 40 - 4 = 83 leaves a gap of 4 before the field.
    label->setGeometry(40, kFirstRowTop + row * kRowStep + 3, kFieldLeft - 40 - 4, 16);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

QComboBox* MakeList(QWidget* parent, const char* name, std::initializer_list<const char*> items,
                    int row) {
    auto* list = new QComboBox(parent);
    list->setObjectName(QString::fromLatin1(name));
    list->setGeometry(kFieldLeft, kFirstRowTop + row * kRowStep, kFieldWidth, 21);
    list->setEditable(false);
    for (const char* item : items) {
        list->addItem(QString::fromLatin1(item));
    }
    return list;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* text, int row) {
    auto* edit = new QLineEdit(QString::fromLatin1(text), parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(kFieldLeft, kFirstRowTop + row * kRowStep, kFieldWidth, 21);
    return edit;
}

// Selects the item equal to the name, letter case ignored; none when there
// is no such item.
void SelectIgnoringCase(QComboBox* list, const std::string& name) {
    // findText gives -1 for an unknown name, and index -1 clears the selection, so currentText is
    // then empty. "com3" selects COM3 and is saved in that spelling; the default card type "IC"
    // selects nothing.
    list->setCurrentIndex(list->findText(ToQString(name), Qt::MatchFixedString));
}

} // namespace

TOptionForm::TOptionForm(QWidget* owner) : QDialog(owner) {
    InitGuiResources();
    setObjectName(QStringLiteral("OptionForm"));
    setFixedSize(318, 298);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(ToQString(GBK("Bt73门锁接口配置")));

    PortNameLbl = MakeLabel(this, "PortNameLbl", GBK("端    口："), 0);
    // Keep these texts, and the card types below, identical to the names in GetPortNo and
    // GetLockTypeNo: those compare exactly and give 0 for any other spelling.
    PortNameCmb =
        MakeList(this, "PortNameCmb", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6"}, 0);
    LockTypeNameLbl = MakeLabel(this, "LockTypeNameLbl", GBK("卡类型："), 1);
    LockTypeNameCmb =
        MakeList(this, "LockTypeNameCmb", {"RW-21", "RW-33", "RW-26D", "RW-41", "RW-Z49A"}, 1);
    PasswordLbl = MakeLabel(this, "PasswordLbl", GBK("密    码："), 2);
    PasswordEdit = MakeEdit(this, "PasswordEdit", "", 2);
    PasswordEdit->setEchoMode(QLineEdit::Password);
    PasswordEdit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
    ClientIdLbl = MakeLabel(this, "ClientIdLbl", GBK("客户标识："), 3);
    ClientIdEdit = MakeEdit(this, "ClientIdEdit", "", 3);
    SectorNoLbl = MakeLabel(this, "SectorNoLbl", GBK("扇区号："), 4);
    // This "0" is seen only while gOption is not set; otherwise FormCreate overwrites it.
    SectorNoEdit = MakeEdit(this, "SectorNoEdit", "0", 4);
    PubDoorLbl = MakeLabel(this, "PubDoorLbl", GBK("公共门："), 5);
    PubDoorEdit = MakeEdit(this, "PubDoorEdit", "0", 5);

    OKBtn = new QPushButton(ToQString(GBK("确定")), this);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setGeometry(72, 250, 75, 25);
    OKBtn->setDefault(true);
    connect(OKBtn, &QPushButton::clicked, this, &TOptionForm::OKBtnClick);

    CancelBtn = new QPushButton(ToQString(GBK("取消")), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    CancelBtn->setGeometry(172, 250, 75, 25);
    // Push buttons in a QDialog are autoDefault, so a focused Cancel would take the Enter key;
    // switched off, Enter stays with OKBtn.
    CancelBtn->setAutoDefault(false);
    // Esc and the close box reject the dialog the same way.
    connect(CancelBtn, &QPushButton::clicked, this, &TOptionForm::CancelBtnClick);

    FormCreate();
}

void TOptionForm::FormCreate() {
    if (!gOption) {
        return;
    }
    const TOptionValues values = gOption->Snapshot();
    PasswordEdit->setText(ToQString(values.Password));
    SelectIgnoringCase(PortNameCmb, values.PortName);
    SelectIgnoringCase(LockTypeNameCmb, values.LockTypeName);
    SectorNoEdit->setText(QString::number(values.SectorNo));
    // ClientID is unsigned, so a -1 stored in the file appears here as 4294967295.
    ClientIdEdit->setText(QString::number(values.ClientID));
    PubDoorEdit->setText(ToQString(values.PubDoor));
}

void TOptionForm::OKBtnClick() {
    RunEventHandler(this, [this] {
        // Every field is checked before anything is taken. An entry its rule
        // refuses is told in the operator's box, as the console tells it;
        // a failed save (the standard error box) keeps the settings the
        // driver had. Either way the dialog stays open with the entries, to
        // be saved again or cancelled.
        TLockOptionEntries entries;
        entries.Password = FromQString(PasswordEdit->text());
        entries.PortName = FromQString(PortNameCmb->currentText());
        entries.LockTypeName = FromQString(LockTypeNameCmb->currentText());
        // The numbers travel as typed text, so a bad one reaches the check as it is instead of
        // turning into 0 here.
        entries.SectorNo = FromQString(SectorNoEdit->text());
        entries.ClientID = FromQString(ClientIdEdit->text());
        entries.PubDoor = FromQString(PubDoorEdit->text());
        try {
            SaveLockOptions(entries);
        } catch (const EOptionRefused& e) {
            ShowMessageBox(this, e.what(), TMessageIcon::Error);
            return;
        }
        ShowMessageBox(this, LockOptionsSavedMessage(), TMessageIcon::Information);
        accept();
    });
}

void TOptionForm::CancelBtnClick() {
    reject();
}

void ShowOptionForm() {
    // A new form for each opening, so the fields start from the current gOption, not from entries
    // cancelled earlier.
    TOptionForm form(gMainForm);
    form.exec();
}

void RegisterOptionForm(bool registered) {
    // Both branches are spelled as std::function because a function name and an empty function
    // have no common type for the conditional.
    TDediru73DArudiver::SetOptionDialogHandler(registered ? std::function<void()>(ShowOptionForm)
                                                          : std::function<void()>());
}
