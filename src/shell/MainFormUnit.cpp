#include "shell/MainFormUnit.h"

#include "admin/ChangePasswordFormUnit.h"
#include "admin/CheckPasswordFormUnit.h"
#include "admin/DoorlockTestFormUnit.h"
#include "admin/SysOptionUnit.h"
#include "driver/BaseDoorlockUnit.h"
#include "driver/EncoderLibraryUnit.h"
#include "driver/OptionFormUnit.h"
#include "platform/CodePage.h"
#include "server/DoorlockServerUnit.h"
#include "shell/AboutFormUnit.h"
#include "shell/gui/GuiSupport.h"
#include "shell/gui/MessageBoxUnit.h"

#include <QAction>
#include <QCloseEvent>
#include <QFont>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <exception>
#include <stdexcept>

TMainForm* gMainForm = nullptr;

namespace {

QAction* MakeAction(QObject* owner, const char* name, const std::string& caption, int imageIndex) {
    auto* action = new QAction(ToQString(caption), owner);
    action->setObjectName(QString::fromLatin1(name));
    if (imageIndex >= 0) {
        action->setIcon(ImageListIcon(imageIndex));
    }
    return action;
}

QToolButton* AddToolButton(QToolBar* toolBar, QAction* action, const char* name) {
    toolBar->addAction(action);
    auto* button = qobject_cast<QToolButton*>(toolBar->widgetForAction(action));
    if (button != nullptr) {
        button->setObjectName(QString::fromLatin1(name));
    }
    return button;
}

} // namespace

const std::string& TMainForm::DoorlockTitle() {
    return GBK("QuorvelZunari门锁接口");
}

TMainForm::TMainForm(QWidget* owner) : QMainWindow(owner) {
    CreateComponents();
    // The Bt73 driver's ShowOptionDialog opens the lock options dialog.
    RegisterOptionForm();
    FormCreate();
}

TMainForm::~TMainForm() {
    FormDestroy();
    RegisterOptionForm(false);
}

void TMainForm::CreateComponents() {
    setObjectName(QStringLiteral("MainForm"));
    QFont formFont(QStringLiteral("MS Sans Serif"));
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPixelSize(11);
    setFont(formFont);
    setWindowIcon(ProgramIcon());
    resize(873, 500);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    }

    // The actions, with their pictures from the image list (0 options,
    // 1 change password, 2 about, 3 exit; the test has none).
    ExitAction = MakeAction(this, "ExitAction", GBK("退出(&X)"), 3);
    OptionAction = MakeAction(this, "OptionAction", GBK("选项(&O)..."), 0);
    ChangePasswordAction = MakeAction(this, "ChangePasswordAction", GBK("更改管理员密码(&C)"), 1);
    AboutAction = MakeAction(this, "AboutAction", GBK("关于(&A)..."), 2);
    TestAction = MakeAction(this, "TestAction", GBK("测试(&T)"), -1);
    connect(ExitAction, &QAction::triggered, this, &TMainForm::ExitActionExecute);
    connect(OptionAction, &QAction::triggered, this, &TMainForm::OptionActionExecute);
    connect(ChangePasswordAction, &QAction::triggered, this,
            &TMainForm::ChangePasswordActionExecute);
    connect(AboutAction, &QAction::triggered, this, &TMainForm::AboutActionExecute);
    connect(TestAction, &QAction::triggered, this, &TMainForm::TestActionExecute);

    // The main menu; its items are the actions themselves.
    MainMenu = menuBar();
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    FileMenu = MainMenu->addMenu(ToQString(GBK("文件(&F)")));
    FileMenu->setObjectName(QStringLiteral("FileMenu"));
    FileMenu->addAction(ExitAction);
    ToolsMenu = MainMenu->addMenu(ToQString(GBK("工具(&T)")));
    ToolsMenu->setObjectName(QStringLiteral("ToolsMenu"));
    ToolsMenu->addAction(OptionAction);
    ToolsMenu->addAction(TestAction);
    ToolsMenu->addSeparator();
    ToolsMenu->addAction(ChangePasswordAction);
    HelpMenu = MainMenu->addMenu(ToQString(GBK("帮助(&H)")));
    HelpMenu->setObjectName(QStringLiteral("HelpMenu"));
    HelpMenu->addAction(AboutAction);

    // The flat tool bar: pictures only, the captions as tool tips.
    ToolBar = addToolBar(QStringLiteral("ToolBar"));
    ToolBar->setObjectName(QStringLiteral("ToolBar"));
    ToolBar->setMovable(false);
    ToolBar->setFloatable(false);
    ToolBar->setIconSize(QSize(16, 16));
    ToolBar->setFixedHeight(25);
    ToolBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    ToolBar->setContextMenuPolicy(Qt::PreventContextMenu);
    OptionButton = AddToolButton(ToolBar, OptionAction, "OptionButton");
    ChangePasswordButton = AddToolButton(ToolBar, ChangePasswordAction, "ChangePasswordButton");
    ToolBar->addSeparator();
    HelpButton = AddToolButton(ToolBar, AboutAction, "HelpButton");
    ToolBar->addSeparator();
    ExitButton = AddToolButton(ToolBar, ExitAction, "ExitButton");

    // The information memo: editable, without scroll bars.
    InfoMemo = new QPlainTextEdit(this);
    InfoMemo->setObjectName(QStringLiteral("InfoMemo"));
    InfoMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    InfoMemo->resize(857, 401);
    setCentralWidget(InfoMemo);

    // The status bar: no panels, nothing is written to it.
    StatusBar = statusBar();
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setFixedHeight(21);

    // The server's start and stop lines go to the memo; each request's
    // handler keeps the memo, never touching it.
    TCPServer = std::make_unique<TDoorlockServer>(
        [this](const std::string& line) { AppendMemoLine(line); }, InfoMemo);
}

void TMainForm::FormCreate() {
    // The program-wide date and time settings (year-month-day with "-",
    // hours:minutes:seconds with ":") are fixed in the date module and follow
    // no system setting, so there is nothing to apply here.
    // The application's title, and the caption exactly as it is: with no
    // application display name set, the window manager shows every caption
    // as it stands, the message boxes' "提示" included.
    SetApplicationTitle(ToQString(DoorlockTitle()));
    setWindowTitle(ToQString(DoorlockTitle()));
    // Another process drives the encoder: said where the operator looks (the
    // start-up wrote it on standard error already).
    if (const std::string busy = EncoderInUseLine(); !busy.empty()) {
        InfoMemo->appendPlainText(ToQString(busy));
    }
    try {
        StartListener();
    } catch (const std::exception& e) {
        if (IsHeadless()) {
            // Without a display nobody would see a window without a
            // listener: the program ends with exit code 1 and says why, so
            // that a service manager restarts it or reports it.
            throw std::runtime_error(ListenerFailure(e));
        }
        // The window opens all the same, without a listener; nothing is
        // logged.
        ShowErrorMessage(this, e.what());
    }
}

void TMainForm::FormDestroy() {
    StopListener();
}

void TMainForm::StartListener() {
    TCPServer->Start();
}

void TMainForm::StopListener() {
    TCPServer->Stop();
}

bool TMainForm::ListenerActive() const {
    return TCPServer->Active();
}

std::uint16_t TMainForm::ListenerPort() const {
    return TCPServer->Port();
}

void TMainForm::AppendMemoLine(const std::string& gbkLine) {
    InfoMemo->appendPlainText(ToQString(gbkLine));
    if (IsHeadless()) {
        WriteStandardError(gbkLine);
    }
}

void TMainForm::CloseWithoutPassword() {
    closeWithoutPassword_ = true;
    close();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    if (closeWithoutPassword_ || FormCloseQuery()) {
        event->accept();
        emit Closed();
    } else {
        event->ignore();
    }
}

bool TMainForm::FormCloseQuery() {
    // Only the administrator may close the window. A termination signal
    // closes it through CloseWithoutPassword without asking; one that comes
    // while this prompt is open closes the prompt, and the close goes on.
    bool mayClose = false;
    RunEventHandler(this, [&mayClose] { mayClose = CheckPassword(); });
    return mayClose || closeWithoutPassword_;
}

void TMainForm::ExitActionExecute() {
    close();
}

void TMainForm::OptionActionExecute() {
    RunEventHandler(this, [] {
        if (!CheckPassword()) {
            return;
        }
        // The door lock kind: the driver's own option dialog.
        if (gDoorlock != nullptr) {
            gDoorlock->ShowOptionDialog();
        }
    });
}

void TMainForm::ChangePasswordActionExecute() {
    RunEventHandler(this, [] {
        if (CheckPassword()) {
            ChangePassword();
        }
    });
}

void TMainForm::AboutActionExecute() {
    TAboutForm about(this);
    about.exec();
}

void TMainForm::TestActionExecute() {
    // No password; only with a driver.
    RunEventHandler(this, [] {
        if (gDoorlock != nullptr) {
            ShowDoorlockTestForm();
        }
    });
}
