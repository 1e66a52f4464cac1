/*
 * Builds a fixed-size modal-style dialog whose child widgets sit at hand-set pixel positions, with
 * no layout to move them. The constructor creates the widgets, then FormCreate fills in the texts,
 * one of which depends on gInterfaceKind.
 */
#include "shell/AboutFormUnit.h"

#include "platform/CodePage.h"
#include "server/DoorlockServerUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/gui/GuiSupport.h"

#include <QFont>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>

namespace {

constexpr int kClientWidth = 413;
constexpr int kClientHeight = 262;

// The width works out as 413 - 156 - 12 = 245, the same as that of mmo, so both columns end 12
// pixels from the right edge.
QLabel* MakeLabel(QWidget* parent, const char* name, int top) {
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(156, top, kClientWidth - 156 - 12, 17);
    return label;
}

} // namespace

TAboutForm::TAboutForm(QWidget* owner) : QDialog(owner) {
    InitGuiResources();
    setObjectName(QStringLiteral("AboutForm"));
    // Set before the children exist, which inherit it; a size in pixels keeps the text in step
    // with the fixed geometry.
    QFont formFont(ToQString(GBK("宋体")));
    formFont.setStyleHint(QFont::SansSerif);
    formFont.setPixelSize(12);
    setFont(formFont);
    setFixedSize(kClientWidth, kClientHeight);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setWindowTitle(ToQString(GBK("关于...")));

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(12, 12, 132, 238);
    Image1->setPixmap(QPixmap(QStringLiteral(":/images/about.png")));

    lblAppTitle = MakeLabel(this, "lblAppTitle", 16);
    lblVersion = MakeLabel(this, "lblVersion", 35);
    lblCopyright = MakeLabel(this, "lblCopyright", 53);
    lblCompany = MakeLabel(this, "lblCompany", 72);

    mmo = new QPlainTextEdit(this);
    mmo->setObjectName(QStringLiteral("mmo"));
    mmo->setGeometry(156, 96, 245, 125);
    mmo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    mmo->setEnabled(false);

    btnOK = new QPushButton(ToQString(GBK("确定(&O)")), this);
    btnOK->setObjectName(QStringLiteral("btnOK"));
    // Left is 413 - 12 - 73 = 328 and top 262 - 10 - 23 = 229, 8 pixels below the end of mmo at
    // 221.
    btnOK->setGeometry(kClientWidth - 12 - 73, kClientHeight - 10 - 23, 73, 23);
    btnOK->setDefault(true);
    connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);

    // Must stay last, since it writes through the label pointers set above.
    FormCreate();
}

void TAboutForm::FormCreate() {
    // For any other kind the window keeps the constructor's title and lblAppTitle stays empty.
    if (gInterfaceKind == 1) {
        setWindowTitle(ToQString(GBK("关于 ") + TMainForm::DoorlockTitle()));
        lblAppTitle->setText(ToQString(TMainForm::DoorlockTitle()));
    }
    lblVersion->setText(ToQString(GBK("版本 1.0.0.0")));
    lblCopyright->setText(ToQString(GBK("版权所有 (C) 2008-2026 QuorvelZunari")));
    lblCompany->setText(ToQString(GBK("QuorvelZunari 信息技术有限公司")));
}
