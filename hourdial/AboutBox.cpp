/*
 * Builds a small About dialog: a sunken box with the bold HourDial title, a description and a
 * version row, plus an OK button below it that accepts the dialog. Every widget is parented to the
 * dialog or its frame, so Qt deletes them with it.
 */
#include "AboutBox.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace hourdial {

AboutBox::AboutBox(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("frmAbout"));
    setWindowTitle(tr("About"));

    auto* frame = new QFrame(this);
    frame->setFrameStyle(QFrame::Box | QFrame::Sunken);
    auto* title = new QLabel(QStringLiteral("HourDial"), frame);
    title->setObjectName(QStringLiteral("lblTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    auto* description = new QLabel(tr("Time of day entry control"), frame);
    description->setObjectName(QStringLiteral("lblDescription"));

    auto* versionCaption = new QLabel(tr("Version"), frame);
    // Each arg() fills the lowest-numbered marker left, so major 1, minor 2, revision 3 reads
    // "1.2.3".
    auto* version = new QLabel(QStringLiteral("%1.%2.%3")
                                   .arg(HOURDIAL_VERSION_MAJOR)
                                   .arg(HOURDIAL_VERSION_MINOR)
                                   .arg(HOURDIAL_VERSION_REVISION),
                               frame);
    version->setObjectName(QStringLiteral("lblVersion"));

    // Made without a parent; addLayout below makes it a child of frameLayout.
    auto* versionRow = new QHBoxLayout;
    versionRow->addWidget(versionCaption);
    versionRow->addWidget(version);
    versionRow->addStretch();
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->addWidget(title);
    frameLayout->addWidget(description);
    frameLayout->addLayout(versionRow);

    auto* ok = new QPushButton(tr("OK"), this);
    ok->setObjectName(QStringLiteral("OKButton"));
    // Enter in the dialog clicks OK.
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addWidget(ok, 0, Qt::AlignRight);
    // A fixed dialog border: the box cannot be resized.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

} // namespace hourdial
