#pragma once
// The door lock test dialog: the operator opens and closes the encoder's
// port, beeps, and writes, reads and erases a card by hand through gDoorlock.
// Writing a card keeps the same books as a card request: the check-in time
// rule, the room's stored time and the issue record.

#include <QDialog>

class QCheckBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

class TDoorlockTestForm : public QDialog {
    Q_OBJECT

public:
    // Centred; runs FormCreate. OpenPortBtn has the focus.
    explicit TDoorlockTestForm(QWidget* owner = nullptr);

    QPushButton* OpenPortBtn = nullptr;
    QPushButton* beepBtn = nullptr;
    QPushButton* ClosePortBtn = nullptr;
    QLabel* Label2 = nullptr;
    QLineEdit* RoomBuildingCodeTxt = nullptr;
    QLabel* Label3 = nullptr;
    QLineEdit* RoomFloorCodeTxt = nullptr;
    QLabel* Label4 = nullptr;
    QLineEdit* RoomNoTxt = nullptr;
    QLabel* Label7 = nullptr;
    QLineEdit* CheckInDateTimeTxt = nullptr;
    QLabel* Label8 = nullptr;
    QLineEdit* CheckOutDateTimeTxt = nullptr;
    QPushButton* WriteCardBtn = nullptr;
    QCheckBox* IsCopyCheckBox = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* CardNoTxt = nullptr;
    QPushButton* ReadCardBtn = nullptr;
    QPushButton* EraseCardBtn = nullptr;

protected:
    // No key closes the dialog: only its close box does.
    void keyPressEvent(QKeyEvent* event) override;

private slots:
    void OpenPortBtnClick();
    void ClosePortBtnClick();
    void ReadCardBtnClick();
    void EraseCardBtnClick();
    void WriteCardBtnClick();
    void beepBtnClick();

private:
    // The check-in text one hour before now, the check-out text two days
    // after, both "YYYY-MM-DD HH:NN:SS".
    void FormCreate();
};

// Creates the dialog without an owner, shows it modally and frees it.
void ShowDoorlockTestForm();
