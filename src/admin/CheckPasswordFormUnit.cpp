/*
 * Asks for the administrator password in a modal dialog and reduces the answer to a bool.
 * CheckPassword runs the dialog; its OK button hands the typed text through PasswordEntryFromUtf8
 * to CheckAdminPassword, and a match ends the dialog as Accepted. The masking helper is kept
 * outside the class because the password change dialog uses it for its two edits as well.
 */
#include "admin/CheckPasswordFormUnit.h"

#include "admin/AdminCommandsUnit.h"
#include "platform/CodePage.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QApplication>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

void MaskPasswordEdit(QLineEdit* edit) {
    edit->setEchoMode(QLineEdit::Password);
    // 42 is the character code of "*". The mask affects display alone: text() still returns what
    // was typed, which btnOKClick depends on.
    edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
}

TCheckPasswordForm::TCheckPasswordForm(QWidget* owner) : QDialog(owner) {
    InitGuiResources();
    setObjectName(QStringLiteral("CheckPasswordForm"));
    QFont formFont(ToQString(GBK("宋体")));
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPixelSize(12);
    setFont(formFont);
    setFixedSize(306, 140);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(ToQString(GBK("请输入管理员密码")));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(28, 28, 32, 32);
    Image1->setPixmap(ProgramIcon().pixmap(32, 32));
    Image1->setAttribute(Qt::WA_TranslucentBackground);

    Label1 = PlaceLabel(this, "Label1", GBK("密码："), 88, 40);

    // Created first, so it is first in the tab order and has the focus.
    edtPswd = new QLineEdit(this);
    edtPswd->setObjectName(QStringLiteral("edtPswd"));
    edtPswd->setGeometry(128, 36, 153, 20);
    MaskPasswordEdit(edtPswd);

    btnOK = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                            ToQString(GBK("确定")), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(120, 96, 73, 23);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &TCheckPasswordForm::btnOKClick);

    btnCancel = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                ToQString(GBK("取消")), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(208, 96, 73, 23);
    // Without this, Cancel would become the default button while it has the focus, and OK would
    // lose that role.
    btnCancel->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(edtPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();
}

void TCheckPasswordForm::btnOKClick() {
    RunEventHandler(this, [this] {
        if (CheckAdminPassword(PasswordEntryFromUtf8(edtPswd->text().toStdString()))) {
            // Ends the exec() in CheckPassword with Accepted; the return keeps the error message
            // for failed matches.
            accept();
            return;
        }
        ShowMessageBox(this, GBK("密码错误 ！"), TMessageIcon::Error);
        // The prompt stays open for another try, with the entry as typed.
        edtPswd->setFocus();
    });
}

bool CheckPassword() {
    // exec() blocks until the dialog is finished, so a local object lives long enough and is
    // destroyed before gMainForm, its parent.
    TCheckPasswordForm form(gMainForm);
    return form.exec() == QDialog::Accepted;
}
