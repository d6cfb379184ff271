/*
 * Builds the Preferences dialog from four two-choice option groups and four check boxes, fills
 * them from the current state, and on Ok passes the selections read back from the controls to
 * ApplyPreferenceSelections. Group() creates each QButtonGroup and stores it in the member passed
 * by reference, numbering its two buttons 0 and 1. Those ids are what SelectionsFromState supplies
 * and what Selections() returns through checkedId(). All controls must exist before the fill step,
 * because that step dereferences the group pointers. Problems reported by the apply step appear in
 * one warning, and the dialog is accepted either way.
 */
#include "PreferencesDialog.h"

#include "Branding.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

PreferencesDialog::PreferencesDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Preferences"));
    setWindowTitle(QStringLiteral("Preferences"));
    // CustomizeWindowHint with only the title and close hints leaves the dialog without minimise
    // or maximise buttons.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::CustomizeWindowHint);
    setModal(true);

    auto* outer = new QVBoxLayout(this);
    // SetFixedSize makes the dialog take exactly its layout's size hint, so it cannot be resized.
    // The zero left, top and right margins let the title band reach the window's edges.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->setContentsMargins(0, 0, 0, 10);

    // The grey title band.
    auto* band = new QWidget(this);
    band->setObjectName(QStringLiteral("band"));
    // Without autofill, the palette's Window colour would not be painted behind the band's
    // children.
    band->setAutoFillBackground(true);
    QPalette pal = band->palette();
    pal.setColor(QPalette::Window, QColor(128, 128, 128));
    pal.setColor(QPalette::WindowText, Qt::white);
    band->setPalette(pal);
    auto* bandLayout = new QHBoxLayout(band);
    auto* picture = new QLabel(band);
    picture->setObjectName(QStringLiteral("imgTitle"));
    // The icon is requested at 24×24 logical pixels times the dialog's device pixel ratio, so it
    // stays sharp on scaled screens.
    picture->setPixmap(
        ui::ThemeIcon(QStringLiteral("preferences")).pixmap(QSize(24, 24), devicePixelRatioF()));
    auto* title = new QLabel(QStringLiteral("Program and jobs"), band);
    title->setObjectName(QStringLiteral("lblTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    bandLayout->addWidget(picture);
    bandLayout->addWidget(title, 1);
    outer->addWidget(band);

    auto* body = new QGridLayout;
    body->setContentsMargins(10, 4, 10, 0);
    // Each Group call also assigns the matching member (optDblclk_ and so on) by reference, so
    // these pointers are valid only after these calls.
    body->addWidget(Group(QStringLiteral("Job list double click"), QStringLiteral("optDblclk"),
                          optDblclk_, QStringLiteral("&Run Backup"), QStringLiteral("Co&nfigure")),
                    0, 0);
    body->addWidget(Group(QStringLiteral("Application startup"), QStringLiteral("optStart"),
                          optStart_, QStringLiteral("Open &main window"),
                          QStringLiteral("S&ystem tray")),
                    0, 1);
    body->addWidget(Group(QStringLiteral("Minimize to"), QStringLiteral("optMin"), optMin_,
                          QStringLiteral("T&ask bar"), QStringLiteral("Sy&stem tray")),
                    1, 0);
    auto* boxes = new QVBoxLayout;
    chkSplash_ = new QCheckBox(QStringLiteral("Show s&plash screen"), this);
    chkSplash_->setObjectName(QStringLiteral("chkSplash"));
    chkRunwindows_ = new QCheckBox(QStringLiteral("&Load with Windows"), this);
    chkRunwindows_->setObjectName(QStringLiteral("chkRunwindows"));
    chkRunwindows_->setToolTip(
        QStringLiteral("Starts Tavro Backup when you log in to the desktop"));
    chkVerify_ = new QCheckBox(QStringLiteral("&Verify archives after backup"), this);
    chkVerify_->setObjectName(QStringLiteral("chkVerify"));
    chkVerify_->setToolTip(QStringLiteral(
        "Tests every archive after it is written, before older copies are removed"));
    // This stretch and the one after the boxes centre the four check boxes vertically in their
    // grid cell.
    boxes->addStretch();
    // Desktop notices of failed runs and of jobs without a recent backup.
    chkNotices_ = new QCheckBox(QStringLiteral("Show notices when backups &fail or stop"), this);
    chkNotices_->setObjectName(QStringLiteral("chkNotices"));
    chkNotices_->setAccessibleName(QStringLiteral("Show notices when backups fail or stop"));
    boxes->addWidget(chkSplash_);
    boxes->addWidget(chkRunwindows_);
    boxes->addWidget(chkNotices_);
    boxes->addWidget(chkVerify_);
    boxes->addStretch();
    body->addLayout(boxes, 1, 1);
    // This group spans both columns of the third row. Because it has a note, its two buttons sit
    // side by side under the question, with the footnote below them.
    body->addWidget(Group(QStringLiteral("Keep max file copies"), QStringLiteral("optDel"), optDel_,
                          QStringLiteral("Send to recycle &bin"), QStringLiteral("&Delete file"),
                          QStringLiteral("When the max number of backup copies is reached. What "
                                         "to do with the oldest backup files?"),
                          QStringLiteral("Only works if you choose a max number of copies in the "
                                         "jobs.")),
                    2, 0, 1, 2);
    outer->addLayout(body);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(10, 0, 10, 0);
    buttons->addStretch();
    cmdOk_ = new QPushButton(QStringLiteral("&Ok"), this);
    cmdOk_->setObjectName(QStringLiteral("cmdOk"));
    cmdOk_->setDefault(true);
    cmdSalir_ = new QPushButton(QStringLiteral("&Cancel"), this);
    cmdSalir_->setObjectName(QStringLiteral("cmdSalir"));
    buttons->addWidget(cmdOk_);
    buttons->addWidget(cmdSalir_);
    outer->addLayout(buttons);
    connect(cmdOk_, &QPushButton::clicked, this, &PreferencesDialog::OnOk);
    connect(cmdSalir_, &QPushButton::clicked, this, &QDialog::reject); // Esc does the same

    // F1 opens the help page for this dialog. The shortcut belongs to the dialog, so it fires
    // while any of its controls has focus.
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this,
            [this] { ui::OpenHelp(this, QStringLiteral("preferences")); });

    // Show the values in memory.
    const PreferenceSelections p = SelectionsFromState();
    // Each group is paired with the id to check. A negative id means no stored choice, and then no
    // button is checked. The ids must be 0 or 1 otherwise, the only ids Group() gives.
    const std::pair<QButtonGroup*, int> groups[] = {{optDblclk_, p.dblclick},
                                                    {optStart_, p.startup},
                                                    {optMin_, p.minimize},
                                                    {optDel_, p.delRecycle}};
    for (const auto& [group, selected] : groups)
        if (selected >= 0)
            group->button(selected)->setChecked(true);
    chkSplash_->setChecked(p.splash);
    chkRunwindows_->setChecked(p.runwindows);
    chkNotices_->setChecked(p.notices);
    chkVerify_->setChecked(p.verify);

    // adjustSize settles the fixed size first, so rect().center() below is the real centre. The
    // dialog is then centred on the primary screen's available area rather than on its parent.
    adjustSize();
    // primaryScreen() can be null when no screen exists; the position is then left to the window
    // system.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

// Builds one framed question with two radio buttons in a new QButtonGroup that is written into
// `group`; the first button gets id 0 and the second id 1. The frame's object name replaces the
// first three characters of `name` with "fra", so "optDel" gives "fraDel".
QWidget* PreferencesDialog::Group(const QString& heading, const QString& name, QButtonGroup*& group,
                                  const QString& first, const QString& second, const QString& note,
                                  const QString& footnote) {
    auto* box = new QGroupBox(heading, this);
    box->setObjectName(QStringLiteral("fra") + name.mid(3));
    QFont bold = box->font();
    bold.setBold(true);
    box->setFont(bold);
    // Children inherit the box's bold font unless they are given their own, so the note, the
    // buttons and the footnote get this non-bold copy of the dialog font.
    QFont normal = font();
    normal.setBold(false); // only the heading is bold
    auto* layout = new QVBoxLayout(box);
    // With a note, the question text sits above the buttons and both buttons share one row.
    // Without a note, each button gets its own line.
    if (!note.isEmpty()) {
        auto* label = new QLabel(note, box);
        label->setWordWrap(true);
        label->setFont(normal);
        layout->addWidget(label);
    }
    // The group is parented to the box, so it is destroyed with it.
    group = new QButtonGroup(box);
    group->setObjectName(name);
    auto* row = new QHBoxLayout;
    int id = 0;
    for (const QString& text : {first, second}) {
        auto* button = new QRadioButton(text, box);
        // Object names follow the ids, for example optStart_0 and optStart_1.
        button->setObjectName(QStringLiteral("%1_%2").arg(name).arg(id));
        button->setFont(normal);
        // Each button says which question it answers.
        button->setAccessibleDescription(heading);
        group->addButton(button, id++);
        if (note.isEmpty())
            layout->addWidget(button);
        else
            row->addWidget(button);
    }
    if (!note.isEmpty())
        layout->addLayout(row);
    if (!footnote.isEmpty()) {
        auto* label = new QLabel(footnote, box);
        label->setWordWrap(true);
        QFont small = normal;
        // The footnote is drawn at 90% of the normal size; for example, 9 points becomes 8.1.
        small.setPointSizeF(normal.pointSizeF() * 0.9);
        label->setFont(small);
        layout->addWidget(label);
    }
    return box;
}

// Reads the controls back as they are now. A group with no checked button gives -1 from
// checkedId().
PreferenceSelections PreferencesDialog::Selections() const {
    PreferenceSelections p;
    p.dblclick = optDblclk_->checkedId();
    p.startup = optStart_->checkedId();
    p.minimize = optMin_->checkedId();
    p.delRecycle = optDel_->checkedId();
    p.splash = chkSplash_->isChecked();
    p.runwindows = chkRunwindows_->isChecked();
    p.notices = chkNotices_->isChecked();
    p.verify = chkVerify_->isChecked();
    return p;
}

// The selections are applied together with the running program's path. Each problem returned
// becomes one line of a single warning, and the dialog is accepted even when there were problems.
void PreferencesDialog::OnOk() {
    const QStringList problems =
        ApplyPreferenceSelections(Selections(), QCoreApplication::applicationFilePath());
    if (!problems.isEmpty())
        QMessageBox::warning(this, QStringLiteral("Tavro backup"), problems.join(u'\n'));
    accept();
}
