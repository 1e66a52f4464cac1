#pragma once
// The program's main window: owner of the door lock server
// (server/DoorlockServerUnit.h), showing its start and stop lines in the
// information memo, and offering the commands through its tool bar and menu.
//
// Threads: the window and its memo live on the main thread. Requests are
// served on the listener's threads and never touch the window.

#include <QMainWindow>
#include <cstdint>
#include <memory>
#include <string>

class QAction;
class QCloseEvent;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QStatusBar;
class QToolBar;
class QToolButton;
class TDoorlockServer;

class TMainForm : public QMainWindow {
    Q_OBJECT

public:
    // The window title of the door lock kind.
    static const std::string& DoorlockTitle();

    // Builds the window and runs FormCreate: starts the listener on
    // DoorlockPortNo. When the port cannot be bound, the error box shows the
    // system's message and the window opens without a listener.
    explicit TMainForm(QWidget* owner = nullptr);
    // Runs FormDestroy: stops the listener.
    ~TMainForm() override;

    // Appends one line of program text to the memo (and, headless, to
    // standard error). Main thread only.
    void AppendMemoLine(const std::string& gbkLine);

    // Starts the server's listener on the port of the interface kind,
    // appending the memo's start line first; raises when the port cannot be
    // bound.
    void StartListener();
    // Stops the listener (waiting for the requests in progress) and appends
    // the stop line.
    void StopListener();
    bool ListenerActive() const;
    std::uint16_t ListenerPort() const;

    // Closes the window without asking for the administrator password: the
    // orderly shutdown on a termination signal, as if the right password
    // had been given.
    void CloseWithoutPassword();

    // The components.
    QToolBar* ToolBar = nullptr;
    QToolButton* OptionButton = nullptr;
    QToolButton* ChangePasswordButton = nullptr;
    QToolButton* HelpButton = nullptr;
    QToolButton* ExitButton = nullptr;
    QPlainTextEdit* InfoMemo = nullptr;
    QStatusBar* StatusBar = nullptr;
    QMenuBar* MainMenu = nullptr;
    QMenu* FileMenu = nullptr;
    QMenu* ToolsMenu = nullptr;
    QMenu* HelpMenu = nullptr;
    QAction* ExitAction = nullptr;
    QAction* OptionAction = nullptr;
    QAction* ChangePasswordAction = nullptr;
    QAction* AboutAction = nullptr;
    QAction* TestAction = nullptr;

signals:
    // The window has been allowed to close; the shell ends its modal loop.
    void Closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Asked on every request to close (the exit command, the close box, the
    // system menu): may the window close? The administrator password prompt
    // goes here.
    virtual bool FormCloseQuery();

private slots:
    void ExitActionExecute();
    void OptionActionExecute();
    void ChangePasswordActionExecute();
    void AboutActionExecute();
    void TestActionExecute();

private:
    void CreateComponents();
    void FormCreate();
    void FormDestroy();
    std::unique_ptr<TDoorlockServer> TCPServer;
    bool closeWithoutPassword_ = false;
};

// The main window while it exists (owner of the password dialogs).
extern TMainForm* gMainForm;
