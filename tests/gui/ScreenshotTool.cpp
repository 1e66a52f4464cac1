// Saves pictures of the main window and the About box as PNG files:
//   doorlock-screenshot <folder>
// Run it under a display (scripts/screenshot uses Xvfb). The main window
// listens on a port the system picks, so it never meets a running server.

#include "admin/SysOptionUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/MainFormUnit.h"

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QTimer>
#include <cstdio>
#include <memory>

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

    bool ok = true;
    {
        TMainForm form;
        form.show();
        ok = Save(form, folder.filePath(QStringLiteral("MainForm.png"))) && ok;

        TAboutForm about(&form);
        about.show();
        ok = Save(about, folder.filePath(QStringLiteral("AboutForm.png"))) && ok;
    }
    return ok ? 0 : 1;
}
