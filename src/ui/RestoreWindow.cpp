/*
 * Runs the restore window. The user picks an archive, which is checked and listed on the worker,
 * then ticks entries or chooses all, picks or creates a target folder in a file-system tree, and
 * starts an extraction that also runs on the worker. Two flags guard the background work: opening_
 * while a listing is pending, and extracting_ while an extraction runs, which blocks reopening,
 * another restore, Exit and closing. openSerial_ numbers each open request, so a listing that
 * finishes after a newer request is dropped. The selected folder is revealed again as the tree
 * loads, until the user works in the tree.
 */
#include "RestoreWindow.h"

#include "Branding.h"
#include "PasswordDialog.h"
#include "RestoreListModel.h"
#include "RestoreWindows.h"

#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "backup/Runners.h"
#include "restore/Extraction.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

using namespace restore;

namespace {

void SetBold(QWidget* w) {
    QFont f = w->font();
    f.setBold(true);
    w->setFont(f);
}

QLabel* BoldLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    SetBold(label);
    return label;
}

QPushButton* BoldButton(const QString& name, const QString& text, const QString& accessible,
                        QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setAccessibleName(accessible);
    SetBold(b);
    // Every action button gets at least 84×27 pixels, whatever its text.
    b->setMinimumSize(84, 27);
    return b;
}

// A grey band (RGB 128, 128, 128) that carries white labels.
QFrame* GreyBand(const QString& name, QWidget* parent) {
    auto* band = new QFrame(parent);
    band->setObjectName(name);
    band->setAutoFillBackground(true);
    QPalette p = band->palette();
    p.setColor(QPalette::Window, QColor(128, 128, 128));
    p.setColor(QPalette::WindowText, Qt::white);
    band->setPalette(p);
    return band;
}

// Filled by the worker job and read by the completion callback; the shared_ptr keeps it alive
// across both.
struct OpenResult {
    TypeCheck check;
    Listing listing;
};

} // namespace

// One function-local static table, built on first use and shared by every window. It holds a
// message box with the program's title, an open-file chooser, and the password prompt. Each entry
// runs a modal dialog and returns only after it closes.
RestoreWindow::Services& RestoreWindow::DefaultServices() {
    static Services services{
        [](QWidget* parent, QMessageBox::Icon icon, const QString& text) {
            QMessageBox box(icon, QStringLiteral("Tavro backup"), text, QMessageBox::Ok, parent);
            box.exec();
        },
        [](QWidget* parent) {
            QFileDialog dialog(parent, QStringLiteral("Select file"));
            dialog.setObjectName(QStringLiteral("CommDialog"));
            dialog.setFileMode(QFileDialog::ExistingFile);
            dialog.setAcceptMode(QFileDialog::AcceptOpen);
            dialog.setNameFilters({QStringLiteral("Tavro backup file (lzh/cab/zip/7z) (*.lzh *.cab "
                                                  "*.zip *.7z *.LZH *.CAB *.ZIP *.7Z)"),
                                   QStringLiteral("All files (*)")});
            // A cancelled chooser, or one with no selection, yields an empty string, which callers
            // treat as no choice.
            if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
                return QString();
            return dialog.selectedFiles().constFirst();
        },
        [](QWidget* parent) -> std::optional<QString> {
            PasswordDialog prompt(parent);
            // Cancel gives nullopt, which is distinct from an accepted empty password.
            if (prompt.exec() != QDialog::Accepted)
                return std::nullopt;
            return prompt.Password();
        },
    };
    return services;
}

// The list model and the folder model are parented to the window and are destroyed with it.
RestoreWindow::RestoreWindow(ArchiverWorker* worker, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      worker_(worker), model_(new RestoreListModel(this)), folders_(new QFileSystemModel(this)) {
    setObjectName(QStringLiteral("Restore"));
    setWindowTitle(QStringLiteral("Tavro restore backup"));
    setWindowIcon(ui::ThemeIcon(QStringLiteral("restore")));
    QFont f = font();
    f.setFamily(QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                    ? QStringLiteral("Tahoma")
                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    f.setPointSizeF(8.25);
    setFont(f);
    BuildWidgets();
    // The designed size, or larger where the fonts here need more room (the warning shown).
    lblWarning_->setVisible(true);
    const QSize needed = sizeHint();
    lblWarning_->setVisible(false);
    resize(needed.expandedTo(QSize(489, 487)));

    // The tree starts on the process's current folder.
    SelectFolder(QDir::currentPath());
    // A file already recorded through ui::FileToRestore is opened straight away, on the worker
    // like any other.
    const QString file = ui::FileToRestore();
    if (!file.isEmpty())
        OpenArchive(file);
}

void RestoreWindow::BuildWidgets() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(7, 8, 7, 0);
    root->setSpacing(4);

    // File to restore.
    auto* fileRow = new QHBoxLayout;
    auto* label1 = BoldLabel(QStringLiteral("Label1"), QStringLiteral("File to restore"), this);
    txtFile_ = new QLineEdit(this);
    txtFile_->setObjectName(QStringLiteral("txtFile"));
    // The path box only displays the chosen archive; the path comes from the chooser.
    txtFile_->setEnabled(false);
    txtFile_->setAccessibleName(QStringLiteral("File to restore"));
    label1->setBuddy(txtFile_);
    cmOpenfile_ = new QToolButton(this);
    cmOpenfile_->setObjectName(QStringLiteral("cmOpenfile"));
    cmOpenfile_->setIcon(style()->standardIcon(QStyle::SP_DialogOpenButton));
    cmOpenfile_->setToolTip(QStringLiteral("Select file (Ctrl+O)"));
    cmOpenfile_->setAccessibleName(QStringLiteral("Select file"));
    // QKeySequence::Open is the platform's standard open key, which matches the Ctrl+O in the
    // tooltip on common desktops.
    cmOpenfile_->setShortcut(QKeySequence::Open);
    cmOpenfile_->setFixedSize(27, 26);
    cmOpenfile_->setFocusPolicy(Qt::StrongFocus);
    fileRow->addWidget(label1);
    fileRow->addWidget(txtFile_, 1);
    fileRow->addWidget(cmOpenfile_);
    root->addLayout(fileRow);

    // The entries.
    lvMainRes_ = new QTreeView(this);
    lvMainRes_->setObjectName(QStringLiteral("lvMainRes"));
    lvMainRes_->setAccessibleName(QStringLiteral("Files in the backup"));
    lvMainRes_->setModel(model_);
    lvMainRes_->setRootIsDecorated(false);
    lvMainRes_->setItemsExpandable(false);
    lvMainRes_->setUniformRowHeights(true);
    lvMainRes_->setAllColumnsShowFocus(true);
    lvMainRes_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Qt's own sorting stays off. Header clicks go to SortByColumn, which toggles the direction
    // itself.
    lvMainRes_->setSortingEnabled(false);
    lvMainRes_->setIconSize(QSize(16, 16));
    lvMainRes_->setMinimumHeight(170);
    QHeaderView* header = lvMainRes_->header();
    header->setStretchLastSection(false);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    // The designed widths, or wider where this font needs it for the titles and usual texts.
    const int widths[kColumnCount] = {150, 80, 80, 55, 140, 60, 45, 300, 0};
    const QString samples[kColumnCount] = {
        {}, "00,000,000", "00,000,000", "100.0%", "00/00/0000  00:00:00", "-A--", "-lh5-", {}, {}};
    const QFontMetrics fm(lvMainRes_->font());
    for (int c = 0; c < kColumnCount; ++c) {
        // The width is the larger of the sample text and the title plus 8, plus 12 padding, but
        // never below the designed width. For example, with a 60-pixel title and a 70-pixel
        // sample, needed is max(70, 68) + 12 = 82, so a designed 80 becomes 82.
        const int needed =
            std::max(fm.horizontalAdvance(samples[c]), fm.horizontalAdvance(ColumnTitle(c)) + 8) +
            12;
        lvMainRes_->setColumnWidth(c, c == kColSortKey ? 0 : std::max(widths[c], needed));
    }
    lvMainRes_->setColumnHidden(kColSortKey, true);
    // The indicator appears only after the first click and shows the direction the model has just
    // chosen.
    connect(header, &QHeaderView::sectionClicked, this, [this, header](int section) {
        model_->SortByColumn(section);
        header->setSortIndicatorShown(true);
        header->setSortIndicator(section, model_->LastOrder());
    });
    root->addWidget(lvMainRes_, 1);

    // Password.
    auto* passRow = new QHBoxLayout;
    cmdPass_ = BoldButton(QStringLiteral("cmdPass"), QStringLiteral("&Password"),
                          QStringLiteral("Password"), this);
    // Enabled only once an archive of a type that takes a password has been listed.
    cmdPass_->setEnabled(false);
    shape1_ = GreyBand(QStringLiteral("Shape1"), this);
    auto* bandLayout = new QHBoxLayout(shape1_);
    bandLayout->setContentsMargins(8, 2, 8, 2);
    lblPassMessage_ = new QLabel(shape1_);
    lblPassMessage_->setObjectName(QStringLiteral("lblPassMessage"));
    bandLayout->addWidget(lblPassMessage_);
    shape1_->setMinimumHeight(23);
    passRow->addWidget(cmdPass_);
    passRow->addWidget(shape1_, 1);
    root->addLayout(passRow);

    auto* label2 = BoldLabel(QStringLiteral("Label2"), QStringLiteral("Restore in folder"), this);
    root->addWidget(label2);

    // Target folder tree and, beside it, the new folder, the options and the buttons.
    auto* lower = new QHBoxLayout;
    // Only folders and drives are listed, never files, and the model may not rename or delete
    // anything.
    folders_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
    // The root path starts the background loading at the file-system root, so any folder can be
    // reached.
    folders_->setRootPath(QStringLiteral("/"));
    folders_->setReadOnly(true);
    folderTree_ = new QTreeView(this);
    folderTree_->setObjectName(QStringLiteral("FolderTree"));
    folderTree_->setAccessibleName(QStringLiteral("Restore in folder"));
    folderTree_->setModel(folders_);
    // Only the name column stays visible; the remaining folder columns are hidden.
    for (int c = 1; c < folders_->columnCount(); ++c)
        folderTree_->setColumnHidden(c, true);
    folderTree_->setHeaderHidden(true);
    folderTree_->setMinimumSize(216, 196);
    label2->setBuddy(folderTree_);
    // The viewport's filter catches resizes, mouse presses and wheel turns. The filter on the tree
    // itself, installed below, catches key presses.
    folderTree_->viewport()->installEventFilter(this);
    connect(folderTree_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &RestoreWindow::TargetChanged);
    // The folders above the selected one are read, and then sorted, in the background: until
    // the user works in the tree, the selected folder is brought back into sight as they come.
    auto reveal = [this] {
        // revealQueued_ folds a burst of load signals into one deferred reveal per pass of the
        // event loop.
        if (scrollPending_.isEmpty() || revealQueued_)
            return;
        revealQueued_ = true;
        QTimer::singleShot(0, this, [this] {
            revealQueued_ = false;
            if (scrollPending_.isEmpty())
                return;
            // If the current folder is no longer the one waiting to be shown, the selection has
            // moved elsewhere, so the pending reveal is dropped.
            if (TargetFolder() != scrollPending_) {
                scrollPending_.clear();
                return;
            }
            RevealFolder(folders_->index(scrollPending_));
        });
    };
    connect(folders_, &QFileSystemModel::directoryLoaded, this, reveal);
    connect(folders_, &QAbstractItemModel::layoutChanged, this, reveal);
    connect(folders_, &QAbstractItemModel::rowsInserted, this, reveal);
    folderTree_->installEventFilter(this);
    lower->addWidget(folderTree_, 1);

    auto* side = new QVBoxLayout;
    auto* label3 = BoldLabel(QStringLiteral("Label3"), QStringLiteral("New folder name"), this);
    side->addWidget(label3);
    auto* newRow = new QHBoxLayout;
    txtDirName_ = new QLineEdit(this);
    txtDirName_->setObjectName(QStringLiteral("txtDirName"));
    txtDirName_->setAccessibleName(QStringLiteral("New folder name"));
    txtDirName_->setMinimumWidth(115);
    label3->setBuddy(txtDirName_);
    cmdCreateFolder_ =
        BoldButton(QStringLiteral("cmdCreateFolder"), QStringLiteral("&Create folder"),
                   QStringLiteral("Create folder"), this);
    newRow->addWidget(txtDirName_, 1);
    newRow->addWidget(cmdCreateFolder_);
    side->addLayout(newRow);

    auto* frame1 = new QGroupBox(QStringLiteral("Options"), this);
    frame1->setObjectName(QStringLiteral("Frame1"));
    SetBold(frame1);
    auto* options = new QVBoxLayout(frame1);
    options->setSpacing(2);
    auto makeCheck = [&](const char* name, const char* text) {
        auto* c = new QCheckBox(QString::fromLatin1(text), frame1);
        c->setObjectName(QString::fromLatin1(name));
        // The accessible name is the text without any & mnemonic marker.
        c->setAccessibleName(QString(c->text()).remove(u'&'));
        QFont plain = c->font();
        plain.setBold(false);
        c->setFont(plain);
        options->addWidget(c);
        return c;
    };
    chkExtractAll_ = makeCheck("chkExtractAll", "Restore all files");
    chkSubFolders_ = makeCheck("chkSubFolders", "Create folder structure");
    chkOverwrite_ = makeCheck("chkOverwrite", "Overwrite existing files");
    side->addWidget(frame1);

    lblWarning_ = new QLabel(
        QStringLiteral("When you restore a backup file note that if a file exists and is newer "
                       "than the file that is in the backup file this file will be overwriten."),
        this);
    lblWarning_->setObjectName(QStringLiteral("lblWarning"));
    lblWarning_->setWordWrap(true);
    // The fixed width makes the warning wrap to fit beside the tree.
    lblWarning_->setFixedWidth(215);
    lblWarning_->setVisible(false);
    side->addWidget(lblWarning_);
    side->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cmdRestore_ = BoldButton(QStringLiteral("cmdRestore"), QStringLiteral("&Restore"),
                             QStringLiteral("Restore"), this);
    cmdSalir_ = BoldButton(QStringLiteral("cmdSalir"), QStringLiteral("&Exit"),
                           QStringLiteral("Exit"), this);
    buttons->addWidget(cmdRestore_);
    buttons->addWidget(cmdSalir_);
    side->addLayout(buttons);
    lower->addLayout(side);
    root->addLayout(lower, 1);

    statusRestore_ = new QStatusBar(this);
    statusRestore_->setObjectName(QStringLiteral("statusRestore"));
    statusRestore_->setSizeGripEnabled(true);
    // Three permanent panels: the target folder (which stretches), the archive type and the file
    // count.
    for (int i = 0; i < 3; ++i) {
        panel_[i] = new QLabel(statusRestore_);
        panel_[i]->setObjectName(QStringLiteral("statusPanel%1").arg(i + 1));
        statusRestore_->addPermanentWidget(panel_[i], i == 0 ? 1 : 0);
    }
    panel_[1]->setMinimumWidth(70);
    panel_[2]->setMinimumWidth(80);
    root->addWidget(statusRestore_);

    connect(cmOpenfile_, &QToolButton::clicked, this, &RestoreWindow::OpenFileClicked);
    connect(cmdPass_, &QPushButton::clicked, this, &RestoreWindow::PasswordClicked);
    connect(cmdCreateFolder_, &QPushButton::clicked, this, &RestoreWindow::CreateFolderClicked);
    connect(cmdRestore_, &QPushButton::clicked, this, &RestoreWindow::RestoreClicked);
    connect(cmdSalir_, &QPushButton::clicked, this, &RestoreWindow::reject);
    connect(chkExtractAll_, &QCheckBox::clicked, this, &RestoreWindow::ExtractAllClicked);
    // The overwrite warning is visible exactly while "Overwrite existing files" is ticked.
    connect(chkOverwrite_, &QCheckBox::toggled, lblWarning_, &QLabel::setVisible);
}

void RestoreWindow::Message(QMessageBox::Icon icon, const QString& text) {
    DefaultServices().message(this, icon, text);
}

// Empty when no folder is current in the tree.
QString RestoreWindow::TargetFolder() const {
    const QModelIndex i = folderTree_->currentIndex();
    return i.isValid() ? folders_->filePath(i) : QString();
}

// Paths the model does not know give an invalid index and are ignored. The path is cleaned so that
// it can be compared with filePath() in the deferred reveal.
void RestoreWindow::SelectFolder(const QString& path) {
    const QModelIndex i = folders_->index(path);
    if (!i.isValid())
        return;
    // The folders above it are read in the background; it is shown again as they come in.
    scrollPending_ = QDir::cleanPath(path);
    RevealFolder(i);
}

// Each ancestor is expanded so the folder has a visible row before it is made current and centred.
// The status panel is then updated to match.
void RestoreWindow::RevealFolder(const QModelIndex& i) {
    for (QModelIndex p = i.parent(); p.isValid(); p = p.parent())
        folderTree_->expand(p);
    folderTree_->setCurrentIndex(i);
    folderTree_->scrollTo(i, QAbstractItemView::PositionAtCenter);
    TargetChanged();
}

void RestoreWindow::TargetChanged() {
    panel_[0]->setText(TargetFolder());
}

// Only the chooser and Restore are disabled. Exit stays enabled, and reject() ignores it during an
// extraction.
void RestoreWindow::SetBusy(bool busy) {
    cmOpenfile_->setEnabled(!busy);
    cmdRestore_->setEnabled(!busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

// The old state is cleared and the serial is raised before anything else, so any listing still in
// flight is ignored when it returns. An empty path stops here and, if a listing was pending,
// releases the busy state.
void RestoreWindow::OpenArchive(const QString& path) {
    if (extracting_)
        return; // the list is what the running extraction was asked for
    cmdPass_->setEnabled(false);
    txtFile_->clear();
    chkExtractAll_->setChecked(false);
    // The path is recorded in the shared restore state before it has been checked.
    ui::SetFileToRestore(path);
    ++openSerial_;
    if (path.isEmpty()) {
        if (opening_) {
            opening_ = false;
            SetBusy(false);
        }
        return;
    }
    txtFile_->setText(path);
    const QString absolute = QFileInfo(path).absoluteFilePath();
    const int serial = openSerial_;
    opening_ = true;
    SetBusy(true);
    // The worker job fills this result, and the completion callback reads it.
    auto result = std::make_shared<OpenResult>();
    worker_->Submit(
        [absolute, result] {
            // A listing is attempted only for a recognised type.
            result->check = CheckArchiveType(absolute);
            if (result->check.type != ArchiveType::None)
                result->listing = ListArchive(absolute, result->check.type);
        },
        this,
        [this, serial, absolute, result] {
            // The archiver result code is recorded before the serial check, so even a stale
            // request sets it.
            State().ArchiverResult = result->check.lastResult;
            if (serial != openSerial_)
                return; // another archive was asked for meanwhile
            opening_ = false;
            SetBusy(false);
            lblPassMessage_->clear();
            const ArchiveType type = result->check.type;
            // An unrecognised file empties the list and the type panel, then reports failure
            // through OpenFinished(false).
            if (type == ArchiveType::None) {
                model_->Clear();
                type_ = ArchiveType::None;
                panel_[1]->clear();
                Message(QMessageBox::Critical,
                        QStringLiteral("Invalid file format, must be LZH, CAB, ZIP or 7-ZIP."));
                emit OpenFinished(false);
                return;
            }
            // A recognised type that could not be listed shows the listing's own message.
            if (!result->listing.opened) {
                model_->Clear();
                type_ = ArchiveType::None;
                Message(QMessageBox::Critical, result->listing.message);
                emit OpenFinished(false);
                return;
            }
            type_ = type;
            archive_ = absolute;
            // The count is taken before the entries are moved into the model.
            const int count = int(result->listing.entries.size());
            model_->SetEntries(type, std::move(result->listing.entries));
            panel_[1]->setText(TypeName(type) + QStringLiteral(" File"));
            panel_[2]->setText(QString::number(count) + QStringLiteral(" file(s)"));
            if (TakesPassword(type)) {
                cmdPass_->setEnabled(true);
                lblPassMessage_->setText(QStringLiteral("No password is specified."));
            }
            // An archive whose name does not match its detected type is still listed, with a
            // notice; it is then handled as the detected type.
            if (!result->check.extensionMatches)
                Message(QMessageBox::Information,
                        QStringLiteral("%1 is a %2 archive, although its name says otherwise; it "
                                       "is listed and restored as %2.")
                            .arg(QFileInfo(absolute).fileName(), TypeName(type)));
            emit OpenFinished(true);
        });
}

void RestoreWindow::OpenFileClicked() {
    // A cancelled dialog leaves the window as it was: the archive shown is still the one listed.
    const QString chosen = DefaultServices().openFile(this);
    if (!chosen.isEmpty())
        OpenArchive(chosen);
}

void RestoreWindow::PasswordClicked() {
    // The stored password is cleared first, so cancelling the prompt leaves no password rather
    // than the earlier one.
    ui::SetZipPassword(QString());
    if (std::optional<QString> password = DefaultServices().askPassword(this))
        ui::SetZipPassword(*password);
    lblPassMessage_->setText(
        ui::ZipPassword().isEmpty()
            ? QStringLiteral("No password is specified.")
            : QStringLiteral("A password will be used to extract files (if apply)."));
}

// Only a user click reaches this slot. OpenArchive unticks the box without touching rows, which
// SetEntries has already left unticked.
void RestoreWindow::ExtractAllClicked(bool checked) {
    model_->SetAllChecked(checked);
}

void RestoreWindow::CreateFolderClicked() {
    const QString name = txtDirName_->text();
    if (name.isEmpty()) {
        Message(QMessageBox::Critical,
                QStringLiteral("You must have to specify a new folder name"));
        return;
    }
    const QString parent = TargetFolder();
    if (parent.isEmpty()) {
        Message(QMessageBox::Critical, QStringLiteral("Please select the folder to create it in."));
        return;
    }
    // Refuses names that do not name one folder inside the selected one: any slash, "." or "..",
    // or a NUL character.
    if (name.contains(u'/') || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QChar(0))) {
        Message(QMessageBox::Critical,
                QStringLiteral("A folder name cannot be \".\" or \"..\" nor hold a \"/\"."));
        return;
    }
    // The existing-name check ignores case and includes files, hidden entries and system entries,
    // so "Backup" is refused when "backup" exists.
    const QStringList existing = QDir(parent).entryList(QDir::AllEntries | QDir::Hidden |
                                                        QDir::System | QDir::NoDotAndDotDot);
    for (const QString& e : existing) {
        if (e.compare(name, Qt::CaseInsensitive) == 0) {
            Message(QMessageBox::Critical, QStringLiteral("This foldername already exist"));
            return;
        }
    }
    const QString path = QDir(parent).filePath(name);
    // mkdir with 0777 leaves the final mode to the process umask. On failure, errno supplies the
    // system's reason text.
    if (::mkdir(QFile::encodeName(path).constData(), 0777) != 0) {
        Message(QMessageBox::Critical,
                QStringLiteral("The folder %1 could not be created: %2")
                    .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return;
    }
    // The new folder becomes the target and is scrolled into view.
    SelectFolder(path);
    txtDirName_->clear();
}

void RestoreWindow::RestoreClicked() {
    // Ignored while a listing or an extraction is pending, so only one background job at a time is
    // started from this window.
    if (extracting_ || opening_)
        return;
    if (model_->rowCount() == 0) {
        Message(QMessageBox::Critical,
                QStringLiteral("Please select a LZH,CAB,ZIP or 7Z file to restore."));
        return;
    }
    const bool all = chkExtractAll_->isChecked();
    // With "Restore all files" ticked, individual ticks are not needed and no names are sent.
    if (!all && model_->CheckedCount() == 0) {
        Message(QMessageBox::Critical,
                QStringLiteral("You must specify at least a file to extract"));
        return;
    }
    ExtractRequest request;
    request.type = type_;
    request.archive = archive_;
    request.target = TargetFolder();
    // The password comes from the shared restore state, which the Password button sets.
    request.password = ui::ZipPassword();
    request.options.folders = chkSubFolders_->isChecked();
    request.options.overwrite = chkOverwrite_->isChecked();
    request.all = all;
    if (!all)
        request.entries = model_->CheckedNames();
    // TargetProblem may refuse the target for this archive type, in which case nothing starts.
    const QString problem = TargetProblem(request.type, request.target);
    if (!problem.isEmpty()) {
        Message(QMessageBox::Critical, problem);
        return;
    }

    // Set before Submit so that closing, Exit, reopening and a second restore are all refused
    // until the completion runs.
    extracting_ = true;
    SetBusy(true);
    panel_[0]->setText(QStringLiteral("Restoring in %1 ...").arg(request.target));
    // The type is copied out here because the request is moved into the work lambda.
    const ArchiveType type = request.type;
    auto outcome = std::make_shared<ExtractOutcome>();
    worker_->Submit(
        [request = std::move(request), outcome] { *outcome = RunExtraction(request); }, this,
        [this, outcome, type] {
            extracting_ = false;
            SetBusy(false);
            TargetChanged();
            State().ArchiverResult = outcome->lastResult;
            if (!outcome->problem.isEmpty()) {
                Message(QMessageBox::Critical, outcome->problem);
            } else if (outcome->failures > 0) {
                // A first failure named "*.*" stands for the whole archive and is shown as "the
                // archive".
                const QString which = outcome->firstFailed == QLatin1String("*.*")
                                          ? QStringLiteral("the archive")
                                          : outcome->firstFailed;
                // With one call the text is "name: error". With several it reads, for example, "2
                // of 5 files could not be extracted; the first, a.txt: error".
                QString detail = outcome->calls == 1
                                     ? QStringLiteral("%1: %2").arg(
                                           which, ArchiverErrorText(outcome->firstError))
                                     : QStringLiteral("%1 of %2 files could not be extracted; the "
                                                      "first, %3: %4")
                                           .arg(outcome->failures)
                                           .arg(outcome->calls)
                                           .arg(which, ArchiverErrorText(outcome->firstError));
                // LZH failures are shown without an icon, and other types with the critical icon.
                Message(type == ArchiveType::Lzh ? QMessageBox::NoIcon : QMessageBox::Critical,
                        QStringLiteral("A error was ocurred while extracting files") +
                            QStringLiteral("\n\n") + detail);
            } else {
                Message(QMessageBox::Information,
                        QStringLiteral("Backup file extraction completed."));
            }
            emit ExtractionFinished(outcome->Completed());
        });
}

void RestoreWindow::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Scrolling needs the tree's final size, known once the window is laid out.
    QTimer::singleShot(0, this, [this] {
        folderTree_->scrollTo(folderTree_->currentIndex(), QAbstractItemView::PositionAtCenter);
    });
}

bool RestoreWindow::eventFilter(QObject* watched, QEvent* event) {
    // The selected folder stays in sight when the tree gets its size (first showing, resizing).
    if (watched == folderTree_->viewport() && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] {
            // EnsureVisible leaves a folder that is already in view where it is.
            folderTree_->scrollTo(folderTree_->currentIndex(), QAbstractItemView::EnsureVisible);
        });
    // Once the user works in the tree, it is no longer moved for them.
    if ((watched == folderTree_->viewport() || watched == folderTree_) &&
        (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::KeyPress ||
         event->type() == QEvent::Wheel))
        scrollPending_.clear();
    // Nothing is swallowed here; every event continues to the tree.
    return QDialog::eventFilter(watched, event);
}

void RestoreWindow::closeEvent(QCloseEvent* event) {
    if (extracting_) {
        event->ignore(); // the completion must reach the user; the extraction cannot be stopped
        return;
    }
    QDialog::closeEvent(event);
}

// Esc and Exit both end up here, and during an extraction they do nothing.
void RestoreWindow::reject() {
    if (extracting_)
        return;
    QDialog::reject();
}
