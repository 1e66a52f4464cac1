#pragma once
// The administrator password prompt: the main window asks it before the lock
// options, before the password change and before it closes.

#include "admin/AdminCommandsUnit.h" // TrimPasswordEntry

#include <QDialog>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

class TCheckPasswordForm : public QDialog {
    Q_OBJECT

public:
    // Centred over its owner; the edit starts empty and has the focus.
    explicit TCheckPasswordForm(QWidget* owner = nullptr);

    QLineEdit* edtPswd = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Image1 = nullptr;

private slots:
    // The entry, trimmed, against the administrator password: a match closes
    // the prompt with OK; a wrong entry is told and the prompt stays open,
    // the entry kept and the focus on it.
    void btnOKClick();
};

// Shows the prompt modally over the main window; true exactly when a
// matching password was entered. Cancel, Esc and the close box give false.
bool CheckPassword();

// A one-line edit that shows each character as "*".
void MaskPasswordEdit(QLineEdit* edit);
