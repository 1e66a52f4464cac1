/*
 * Converts text between GBK and Qt strings, loads the bundled icons and keeps two process-wide
 * settings, the headless flag and the application title. PrepareDisplay works out from the
 * environment whether there is a display but does not store the answer: IsHeadless reports what
 * SetHeadless was given, so the caller has to pass the result on. The message box unit reads both
 * settings back when it shows the text that ShowErrorMessage hands it.
 */
#include "shell/gui/GuiSupport.h"

#include "platform/CodePage.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Atomic, so that a thread other than the main one can read it without a data race.
std::atomic<bool> headlessMode{false};

bool EnvironmentSet(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as not set, so an empty DISPLAY does not pass for a
    // display.
    return value != nullptr && *value != '\0';
}

QtMessageHandler previousMessageHandler = nullptr;

// Headless, standard error carries the memo's lines and the errors: the
// off-screen platform's notes about what it cannot do are left out.
void HeadlessMessageHandler(QtMsgType type, const QMessageLogContext& context,
                            const QString& message) {
    // Debug and info messages are dropped whatever they say, warnings just with one of these two
    // beginnings. Other warnings and the more severe messages go on.
    if (type == QtDebugMsg || type == QtInfoMsg ||
        (type == QtWarningMsg &&
         (message.startsWith(QStringLiteral("This plugin does not support")) ||
          message.startsWith(QStringLiteral("QStandardPaths: XDG_RUNTIME_DIR"))))) {
        return;
    }
    if (previousMessageHandler != nullptr) {
        previousMessageHandler(type, context, message);
    } else {
        const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stderr);
    }
}

} // namespace

// At global scope: the macro declares the resource registration function
// where it stands.
static void InitResourcesOnce() {
    // Needed when the pictures are linked in from a static library, where the linker can drop the
    // object that would register them at start-up.
    Q_INIT_RESOURCE(doorlock_images);
}

QString ToQString(const std::string& gbk) {
    return QString::fromUtf8(GbkToUtf8(gbk).c_str());
}

std::string FromQString(const QString& text) {
    return Utf8ToGbk(text.toUtf8().toStdString());
}

void InitGuiResources() {
    static std::once_flag once;
    std::call_once(once, InitResourcesOnce);
}

QIcon ImageListIcon(int index) {
    InitGuiResources();
    static const char* const names[] = {":/images/0-option.png", ":/images/1-password.png",
                                        ":/images/2-about.png", ":/images/3-exit.png"};
    // The bounds match the four names above. An index outside them, such as -1 for an action
    // without a picture, gives a null icon.
    if (index < 0 || index > 3) {
        return QIcon();
    }
    return QIcon(QString::fromLatin1(names[index]));
}

QIcon ProgramIcon() {
    InitGuiResources();
    QIcon icon;
    icon.addFile(QStringLiteral(":/images/icon-16.png"), QSize(16, 16));
    icon.addFile(QStringLiteral(":/images/icon-32.png"), QSize(32, 32));
    return icon;
}

bool PrepareDisplay() {
    // An explicit platform choice wins over DISPLAY: "xcb" returns false even without a display.
    // The name is compared as a prefix because parameters may follow it after a colon.
    if (EnvironmentSet("QT_QPA_PLATFORM")) {
        const std::string platform = std::getenv("QT_QPA_PLATFORM");
        return platform.rfind("offscreen", 0) == 0 || platform.rfind("minimal", 0) == 0;
    }
    if (EnvironmentSet("DISPLAY") || EnvironmentSet("WAYLAND_DISPLAY")) {
        return false;
    }
    // Qt reads this variable while the application object is constructed, so setting it later
    // would have no effect.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return true;
}

void SetHeadless(bool headless) {
    if (headless && !headlessMode) {
        previousMessageHandler = qInstallMessageHandler(HeadlessMessageHandler);
    }
    headlessMode = headless;
}

bool IsHeadless() {
    return headlessMode;
}

namespace {
QString& ApplicationTitleText() {
    // Constructed on first use, so the title does not depend on the order in which static objects
    // are initialised.
    static QString title;
    return title;
}
} // namespace

void SetApplicationTitle(const QString& title) {
    ApplicationTitleText() = title;
}

QString ApplicationTitle() {
    const QString& title = ApplicationTitleText();
    return title.isEmpty() ? QCoreApplication::applicationName() : title;
}

void ShowErrorMessage(QWidget* parent, const std::string& gbkMessage) {
    // Every box of the program goes through the message box unit, where the
    // tests can answer it.
    ShowErrorBox(parent, gbkMessage);
}

QLabel* PlaceLabel(QWidget* parent, const char* name, const std::string& caption, int left,
                   int top) {
    auto* label = new QLabel(ToQString(caption), parent);
    label->setObjectName(QString::fromLatin1(name));
    label->move(left, top);
    // No layout sizes this label, so it has to take the size of its caption here. Its top left
    // corner stays where move put it.
    label->adjustSize();
    return label;
}
