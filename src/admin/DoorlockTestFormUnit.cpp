/*
 * Lets an operator drive the card encoder by hand, one button for each action. Every click goes
 * through a slot that calls one Test function inside RunEventHandler, so the dialog holds no card
 * logic of its own. Reading puts a number into the card field, while writing gathers the room,
 * time and copy controls into one TTestCardEntries. The constructor builds the controls first,
 * then links the tab order and the signals, and lets FormCreate fill in the times last.
 */
#include "admin/DoorlockTestFormUnit.h"

#include "admin/AdminCommandsUnit.h"
#include "platform/CodePage.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QCheckBox>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The caption is program text and goes through ToQString, whereas the object name is read as
// Latin-1 and should stay ASCII. The parent owns the button.
QPushButton* MakeButton(QWidget* parent, const char* name, const std::string& caption, int left,
                        int top) {
    auto* button = new QPushButton(ToQString(caption), parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setGeometry(left, top, 75, 25);
    // No button answers Enter on the dialog's behalf.
    button->setAutoDefault(false);
    return button;
}

// The starting text is read as Latin-1, unlike a button's caption, so Chinese text passed here
// would come out garbled.
QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* text, int left, int top,
                    int width) {
    auto* edit = new QLineEdit(QString::fromLatin1(text), parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(left, top, width, 21);
    return edit;
}

} // namespace

TDoorlockTestForm::TDoorlockTestForm(QWidget* owner) : QDialog(owner) {
    InitGuiResources();
    setObjectName(QStringLiteral("DoorlockTestForm"));
    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPixelSize(11);
    setFont(formFont);
    setFixedSize(599, 394);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(ToQString(GBK("测试")));

    OpenPortBtn = MakeButton(this, "OpenPortBtn", GBK("打开串口"), 144, 24);
    beepBtn = MakeButton(this, "beepBtn", "Beep", 280, 24);
    ClosePortBtn = MakeButton(this, "ClosePortBtn", GBK("关闭串口"), 424, 24);

    Label2 = PlaceLabel(this, "Label2", GBK("楼号:"), 104, 152);
    RoomBuildingCodeTxt = MakeEdit(this, "RoomBuildingCodeTxt", "00", 160, 152, 71);
    Label3 = PlaceLabel(this, "Label3", GBK("楼层:"), 248, 152);
    RoomFloorCodeTxt = MakeEdit(this, "RoomFloorCodeTxt", "01", 280, 152, 71);
    Label4 = PlaceLabel(this, "Label4", GBK("房号:"), 392, 152);
    RoomNoTxt = MakeEdit(this, "RoomNoTxt", "01", 424, 152, 71);

    Label7 = PlaceLabel(this, "Label7", GBK("起始时间："), 96, 200);
    CheckInDateTimeTxt = MakeEdit(this, "CheckInDateTimeTxt", "", 160, 200, 121);
    Label8 = PlaceLabel(this, "Label8", GBK("到"), 304, 200);
    CheckOutDateTimeTxt = MakeEdit(this, "CheckOutDateTimeTxt", "", 336, 200, 121);

    WriteCardBtn = MakeButton(this, "WriteCardBtn", GBK("写卡"), 424, 248);
    IsCopyCheckBox = new QCheckBox(ToQString(GBK("复制")), this);
    IsCopyCheckBox->setObjectName(QStringLiteral("IsCopyCheckBox"));
    IsCopyCheckBox->setGeometry(320, 256, 57, 17);

    Label1 = PlaceLabel(this, "Label1", GBK("卡号"), 104, 312);
    CardNoTxt = MakeEdit(this, "CardNoTxt", "", 160, 304, 121);
    ReadCardBtn = MakeButton(this, "ReadCardBtn", GBK("读卡"), 320, 304);
    EraseCardBtn = MakeButton(this, "EraseCardBtn", GBK("销卡"), 424, 304);

    // The tab order, first to last.
    QWidget* const tabOrder[] = {
        OpenPortBtn,         ClosePortBtn, CardNoTxt,     RoomNoTxt,    RoomFloorCodeTxt,
        RoomBuildingCodeTxt, ReadCardBtn,  WriteCardBtn,  EraseCardBtn, CheckInDateTimeTxt,
        CheckOutDateTimeTxt, beepBtn,      IsCopyCheckBox};
    // Each call places the second control directly after the first, so the pairs must be linked
    // from front to back: 13 controls take 12 calls. The order is independent of creation order;
    // beepBtn is created second but comes twelfth.
    for (std::size_t i = 1; i < std::size(tabOrder); ++i) {
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
    }
    for (QWidget* control : tabOrder) {
        // Makes every control reachable by Tab and by mouse click, whatever focus policy the style
        // gives buttons by default.
        control->setFocusPolicy(Qt::StrongFocus);
    }
    OpenPortBtn->setFocus();

    connect(OpenPortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::OpenPortBtnClick);
    connect(ClosePortBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ClosePortBtnClick);
    connect(beepBtn, &QPushButton::clicked, this, &TDoorlockTestForm::beepBtnClick);
    connect(ReadCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::ReadCardBtnClick);
    connect(EraseCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::EraseCardBtnClick);
    connect(WriteCardBtn, &QPushButton::clicked, this, &TDoorlockTestForm::WriteCardBtnClick);

    // Must follow the creation of both time edits, since it writes into them.
    FormCreate();
}

// Takes just the two times from the initial entries; the room fields keep the "00", "01" and "01"
// given at creation. The times become ordinary editable text and are read back when a card is
// written.
void TDoorlockTestForm::FormCreate() {
    const TTestCardEntries entries = InitialTestCardEntries();
    CheckInDateTimeTxt->setText(ToQString(entries.CheckIn));
    CheckOutDateTimeTxt->setText(ToQString(entries.CheckOut));
}

// QDialog would reject the dialog on Escape, so the key is accepted here and goes no further.
// Other keys keep their usual handling; Enter finds no default button to press, because MakeButton
// turns autoDefault off.
void TDoorlockTestForm::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TDoorlockTestForm::OpenPortBtnClick() {
    RunEventHandler(this, [] { TestOpenPort(); });
}

void TDoorlockTestForm::ClosePortBtnClick() {
    RunEventHandler(this, [] { TestClosePort(); });
}

void TDoorlockTestForm::beepBtnClick() {
    RunEventHandler(this, [] { TestBeep(); });
}

void TDoorlockTestForm::EraseCardBtnClick() {
    // Nothing from the form is passed on, so the number shown in CardNoTxt does not select the
    // card to erase.
    RunEventHandler(this, [] { TestEraseCard(); });
}

void TDoorlockTestForm::ReadCardBtnClick() {
    // The number read, or 0 after a failed read.
    RunEventHandler(this, [this] { CardNoTxt->setText(QString::number(TestReadCard())); });
}

void TDoorlockTestForm::WriteCardBtnClick() {
    RunEventHandler(this, [this] {
        // The fields as typed; a bad time stops the write before anything is
        // called or stored, and is shown.
        TTestCardEntries entries;
        // The times travel as plain text and are not parsed in this form. CardNoTxt is not among
        // the entries, so a number read earlier has no influence on the write.
        entries.RoomBuildingCode = FromQString(RoomBuildingCodeTxt->text());
        entries.RoomFloorCode = FromQString(RoomFloorCodeTxt->text());
        entries.RoomNo = FromQString(RoomNoTxt->text());
        entries.CheckIn = FromQString(CheckInDateTimeTxt->text());
        entries.CheckOut = FromQString(CheckOutDateTimeTxt->text());
        entries.IsCopy = IsCopyCheckBox->isChecked();
        TestWriteCard(entries);
    });
}

void ShowDoorlockTestForm() {
    // With no parent the dialog is a top-level window of its own. It lives on the stack until
    // exec() returns, and the result is ignored because closing it decides nothing.
    TDoorlockTestForm form(nullptr);
    form.exec();
}
