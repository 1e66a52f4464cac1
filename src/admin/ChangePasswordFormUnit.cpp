#include "admin/ChangePasswordFormUnit.h"

#include "admin/AdminCommandsUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "platform/CodePage.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace {

QLineEdit* MakePasswordEdit(QWidget* parent, const char* name, int top) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(176, top, 137, 20);
    MaskPasswordEdit(edit);
    return edit;
}

} // namespace

TChangePasswordForm::TChangePasswordForm(QWidget* owner) : QDialog(owner) {
    InitGuiResources();
    setObjectName(QStringLiteral("ChangePasswordForm"));
    QFont formFont(ToQString(GBK("宋体")));
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPixelSize(12);
    setFont(formFont);
    setFixedSize(346, 163);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(ToQString(GBK("更改管理员密码")));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(28, 24, 48, 48);
    Image1->setScaledContents(true);
    Image1->setPixmap(ProgramIcon().pixmap(32, 32));
    Image1->setAttribute(Qt::WA_TranslucentBackground);

    Label1 = PlaceLabel(this, "Label1", GBK("新密码："), 124, 32);
    Label2 = PlaceLabel(this, "Label2", GBK("新密码确认："), 100, 68);

    // Created in their tab order: the first edit has the focus.
    edtPswd = MakePasswordEdit(this, "edtPswd", 28);
    edtConfirmPswd = MakePasswordEdit(this, "edtConfirmPswd", 64);

    btnOK = new QPushButton(style()->standardIcon(QStyle::SP_DialogOkButton),
                            ToQString(GBK("确定")), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    btnOK->setGeometry(154, 116, 73, 23);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &TChangePasswordForm::btnOKClick);

    btnCancel = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton),
                                ToQString(GBK("取消")), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(242, 116, 73, 23);
    btnCancel->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    setTabOrder(edtPswd, edtConfirmPswd);
    setTabOrder(edtConfirmPswd, btnOK);
    setTabOrder(btnOK, btnCancel);
    edtPswd->setFocus();
}

void TChangePasswordForm::btnOKClick() {
    RunEventHandler(this, [this] {
        // Saves every system option. When the file cannot be written the
        // error leaves here and is shown, the dialog stays open, and the old
        // password stays in force in memory and in the file. Entries that
        // differ, or a password refused (empty, the installation's default,
        // characters the file cannot hold), are told the same way: the
        // dialog stays open with both entries as typed.
        const TPasswordEntry entry = PasswordEntryFromUtf8(edtPswd->text().toStdString());
        const TPasswordChange outcome =
            ChangeAdminPassword(entry, PasswordEntryFromUtf8(edtConfirmPswd->text().toStdString()));
        if (outcome != TPasswordChange::Changed) {
            ShowMessageBox(this, PasswordChangeMessage(outcome, entry), TMessageIcon::Error);
            return;
        }
        ShowMessageBox(this, GBK("管理员密码更改成功！"), TMessageIcon::Information);
        accept();
    });
}

void ChangePassword() {
    TChangePasswordForm form(gMainForm);
    form.exec();
}
