// The ZIP password prompt: a small fixed tool window with a masked text box. Ok hands the
// text over; Cancel or closing leaves nothing.
#pragma once

#include <QDialog>

class QLineEdit;

class PasswordDialog : public QDialog {
    Q_OBJECT

public:
    explicit PasswordDialog(QWidget* parent = nullptr);
    // The text typed (read after exec() returned Accepted).
    QString Password() const;

private:
    QLineEdit* txtPassword_ = nullptr;
};
