/*
 * Builds the modal prompt for a ZIP password: a fixed-size tool window with a label, a masked line
 * edit and OK and Cancel buttons. The typed text is read back through Password() once exec() has
 * returned. OK is the default button, so Enter accepts, and each button ends exec() through accept
 * or reject.
 */
#include "PasswordDialog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// The window shows only a title and a close box. The fixed-size hint and the SetFixedSize layout
// below keep the user from resizing it.
PasswordDialog::PasswordDialog(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("frmPassword"));
    setWindowTitle(QStringLiteral("Enter ZIP password "));
    setModal(true);
    QFont f = font();
    // Tahoma is used where it is installed, otherwise the platform's general font family. Every
    // child inherits this bold 8.25-point font.
    f.setFamily(QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                    ? QStringLiteral("Tahoma")
                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    f.setPointSizeF(8.25);
    f.setBold(true);
    setFont(f);

    auto* label = new QLabel(QStringLiteral("&Password"), this);
    label->setObjectName(QStringLiteral("Label1"));
    txtPassword_ = new QLineEdit(this);
    txtPassword_->setObjectName(QStringLiteral("txtPassword"));
    txtPassword_->setEchoMode(QLineEdit::Password);
    txtPassword_->setAccessibleName(QStringLiteral("Password"));
    // The buddy makes the &P mnemonic (Alt+P) move focus into the password box.
    label->setBuddy(txtPassword_);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("cmdOK"));
    ok->setDefault(true);
    ok->setAccessibleName(QStringLiteral("OK"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cmdCancel"));
    cancel->setAccessibleName(QStringLiteral("Cancel"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    auto* row = new QHBoxLayout;
    row->addWidget(label);
    row->addWidget(txtPassword_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* root = new QVBoxLayout(this);
    root->addLayout(row);
    root->addLayout(buttons);
    root->setSizeConstraint(QLayout::SetFixedSize);
    txtPassword_->setMinimumWidth(150);
    // Focus starts in the password box, so the user can type at once and press Enter to accept.
    txtPassword_->setFocus();
}

QString PasswordDialog::Password() const {
    return txtPassword_->text();
}
