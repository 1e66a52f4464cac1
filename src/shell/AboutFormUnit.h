#pragma once
// The About box: the program's title, version, copyright and maker.

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QPushButton;

class TAboutForm : public QDialog {
    Q_OBJECT

public:
    // Centred on its owner; on the screen when it has none.
    explicit TAboutForm(QWidget* owner = nullptr);

    QLabel* Image1 = nullptr;
    QLabel* lblAppTitle = nullptr;
    QLabel* lblVersion = nullptr;
    QLabel* lblCopyright = nullptr;
    QLabel* lblCompany = nullptr;
    QPlainTextEdit* mmo = nullptr;
    QPushButton* btnOK = nullptr;

private:
    void FormCreate();
};
