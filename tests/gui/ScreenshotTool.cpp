// Saves pictures of the main window, the About box, the dialogs and the
// message boxes as PNG files:
//   doorlock-screenshot <folder>
// Run it under a display (scripts/screenshot uses Xvfb). The main window
// listens on a port the system picks, so it never meets a running server.

#include "admin/AdminCommandsUnit.h"
#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "admin/DoorlockTestFormUnit.h"
#include "admin/SysOptionUnit.h"
#include "driver/OptionFormUnit.h"
#include "driver/OptionUnit.h"
#include "platform/CodePage.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

void Settle() {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
    }
}

bool Save(QWidget& widget, const QString& fileName) {
    Settle();
    const bool saved = widget.grab().save(fileName, "PNG");
    std::fprintf(stderr, "%s %s\n", saved ? "saved" : "could not save",
                 fileName.toLocal8Bit().constData());
    return saved;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder for the pictures>\n", argv[0]);
        return 2;
    }
    QApplication application(argc, argv);
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot make the folder %s\n", argv[1]);
        return 1;
    }

    // Option.ini is never read or written: the options stay in memory.
    gSysOption = std::make_unique<TSysOption>(
        folder.filePath(QStringLiteral("Option.ini")).toLocal8Bit().toStdString());
    gSysOption->DoorlockPortNo = 0;
    gOption = std::make_unique<TOption>(gSysOption->FileName);
    TOptionValues lockOptions;
    lockOptions.Password = "52703864";
    gOption->Assign(lockOptions);

    bool ok = true;
    {
        TMainForm form;
        form.show();
        ok = Save(form, folder.filePath(QStringLiteral("MainForm.png"))) && ok;

        TAboutForm about(&form);
        about.show();
        ok = Save(about, folder.filePath(QStringLiteral("AboutForm.png"))) && ok;

        // The administrator's dialogs, with something typed in the masked
        // edits, and the operator messages.
        TCheckPasswordForm checkPassword(&form);
        checkPassword.edtPswd->setText(QStringLiteral("tevrik"));
        checkPassword.show();
        ok = Save(checkPassword, folder.filePath(QStringLiteral("CheckPasswordForm.png"))) && ok;

        TChangePasswordForm changePassword(&form);
        changePassword.edtPswd->setText(QStringLiteral("new"));
        changePassword.show();
        ok = Save(changePassword, folder.filePath(QStringLiteral("ChangePasswordForm.png"))) && ok;

        TOptionForm options(&form);
        options.show();
        ok = Save(options, folder.filePath(QStringLiteral("OptionForm.png"))) && ok;

        TDoorlockTestForm test;
        test.show();
        ok = Save(test, folder.filePath(QStringLiteral("DoorlockTestForm.png"))) && ok;

        const std::pair<std::string, TMessageIcon> messages[] = {
            {GBK("密码错误 ！"), TMessageIcon::Error},
            {GBK("您两次输入的密码不一致，请重新输入！"), TMessageIcon::Error},
            {GBK("管理员密码更改成功！"), TMessageIcon::Information},
            {LockOptionsSavedMessage(), TMessageIcon::Information}};
        int number = 1;
        for (const auto& [text, icon] : messages) {
            auto box = MakeMessageBox(&form, text, icon);
            box->show();
            ok =
                Save(*box, folder.filePath(QStringLiteral("MessageBox%1.png").arg(number++))) && ok;
        }
    }
    return ok ? 0 : 1;
}
