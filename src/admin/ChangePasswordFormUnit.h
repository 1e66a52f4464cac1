#pragma once
// The administrator password change: the new password typed twice, stored in
// gSysOption and in Option.ini. The prompt in front of it asks for the
// current password.

#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

class TChangePasswordForm : public QDialog {
    Q_OBJECT

public:
    // Centred over its owner; both edits start empty, the first has the focus.
    explicit TChangePasswordForm(QWidget* owner = nullptr);

    QLineEdit* edtPswd = nullptr;
    QLineEdit* edtConfirmPswd = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Image1 = nullptr;

private slots:
    // Equal entries (trimmed) become the administrator password, saved with
    // every system option, and the dialog closes; different entries are told
    // and nothing changes. A failed save is shown, the dialog stays open and
    // the old password stays in force.
    void btnOKClick();
};

// Shows the change dialog modally over the main window.
void ChangePassword();
