#pragma once
// The lock options dialog: the encoder's port, the card type, the lock
// system's password, the client identifier, the sector and the public door,
// edited and saved to Option.ini. The driver's ShowOptionDialog opens it.

#include "admin/AdminCommandsUnit.h" // StrToInt, StrToInt64

#include <QDialog>
#include <cstdint>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class TOptionForm : public QDialog {
    Q_OBJECT

public:
    // Centred; runs FormCreate.
    explicit TOptionForm(QWidget* owner = nullptr);

    QLabel* PortNameLbl = nullptr;
    QComboBox* PortNameCmb = nullptr;
    QLabel* LockTypeNameLbl = nullptr;
    QComboBox* LockTypeNameCmb = nullptr;
    QLabel* PasswordLbl = nullptr;
    QLineEdit* PasswordEdit = nullptr;
    QLabel* ClientIdLbl = nullptr;
    QLineEdit* ClientIdEdit = nullptr;
    QLabel* SectorNoLbl = nullptr;
    QLineEdit* SectorNoEdit = nullptr;
    QLabel* PubDoorLbl = nullptr;
    QLineEdit* PubDoorEdit = nullptr;
    QPushButton* OKBtn = nullptr;
    QPushButton* CancelBtn = nullptr;

private slots:
    // Both numbers are checked before anything is taken: a bad one is shown
    // and nothing changes, the dialog staying open with the entries. Then the
    // six values replace gOption's at once, are saved, the restart message is
    // shown and the dialog closes. A failed save is shown, gOption gets its
    // previous values back and the dialog stays open.
    void OKBtnClick();
    void CancelBtnClick();

private:
    // Fills the fields from one snapshot of gOption.
    void FormCreate();
};

// Creates the dialog over the main window, shows it modally and frees it.
void ShowOptionForm();
// Makes the Bt73 driver's ShowOptionDialog open the dialog (an empty
// registration when `registered` is false).
void RegisterOptionForm(bool registered = true);
