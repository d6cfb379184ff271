// The control's about box: its name and version, closed with OK.
#pragma once

#include <QDialog>

namespace hourdial {

class AboutBox : public QDialog {
public:
    explicit AboutBox(QWidget* parent = nullptr);
};

} // namespace hourdial
