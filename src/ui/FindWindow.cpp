/*
 * Runs the find-a-file dialog. The job box and name box start an ArchiveSearch over the archives
 * listed in the job's history file, and each finished archive is added to a SearchResultsModel
 * shown in a flat list. A chosen row is extracted by RestoreFoundEntry on the ArchiverWorker. The
 * status label counts searched archives against archiveCount_, and restoring_ blocks a second
 * restore until the worker's completion callback runs. Prompts go through the replaceable
 * DefaultServices, and RegisterFindWindow installs the hook that opens the window.
 */
#include "FindWindow.h"

#include "BrowseFolderDialog.h"
#include "RestoreWindows.h"
#include "WindowHooks.h"
#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "backup/History.h"
#include "backup/Runners.h"
#include "restore/HistoryList.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTreeView>
#include <QVBoxLayout>

#include <algorithm>

// One static set shared by every window; its members can be replaced through the returned
// reference. The defaults are modal message boxes and the target folder browser.
FindWindow::Services& FindWindow::DefaultServices() {
    static Services services{
        [](QWidget* parent, QMessageBox::Icon icon, const QString& text) {
            QMessageBox box(icon, QStringLiteral("Tavro backup"), text, QMessageBox::Ok, parent);
            box.exec();
        },
        [](QWidget* parent, const QString& text) {
            QMessageBox box(QMessageBox::Question, QStringLiteral("Tavro backup"), text,
                            QMessageBox::Yes | QMessageBox::No, parent);
            return box.exec() == QMessageBox::Yes;
        },
        [](QWidget* parent) { return BrowseForTarget(parent); },
    };
    return services;
}

FindWindow::FindWindow(ArchiverWorker& worker, int jobIndex, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      worker_(worker), search_(worker), model_(new SearchResultsModel(this)) {
    setObjectName(QStringLiteral("FindFile"));
    setWindowTitle(QStringLiteral("Find a file in the backups"));

    auto* root = new QVBoxLayout(this);
    auto* form = new QGridLayout;
    auto* lblJob = new QLabel(QStringLiteral("&Job:"), this);
    lblJob->setObjectName(QStringLiteral("lblFindJob"));
    cboFindJob_ = new QComboBox(this);
    cboFindJob_->setObjectName(QStringLiteral("cboFindJob"));
    cboFindJob_->setAccessibleName(QStringLiteral("Job"));
    lblJob->setBuddy(cboFindJob_);
    auto* lblName = new QLabel(QStringLiteral("&Name or pattern:"), this);
    lblName->setObjectName(QStringLiteral("lblFindName"));
    txtFindName_ = new QLineEdit(this);
    txtFindName_->setObjectName(QStringLiteral("txtFindName"));
    txtFindName_->setAccessibleName(QStringLiteral("Name or pattern"));
    txtFindName_->setPlaceholderText(QStringLiteral("report.doc, *.xls, photos/*.jpg"));
    lblName->setBuddy(txtFindName_);
    cmdFind_ = new QPushButton(QStringLiteral("&Find"), this);
    cmdFind_->setObjectName(QStringLiteral("cmdFind"));
    cmdFind_->setAccessibleName(QStringLiteral("Find"));
    cmdFind_->setDefault(true);
    form->addWidget(lblJob, 0, 0);
    form->addWidget(cboFindJob_, 0, 1, 1, 2);
    form->addWidget(lblName, 1, 0);
    form->addWidget(txtFindName_, 1, 1);
    form->addWidget(cmdFind_, 1, 2);
    form->setColumnStretch(1, 1);
    root->addLayout(form);

    lvFound_ = new QTreeView(this);
    lvFound_->setObjectName(QStringLiteral("lvFound"));
    lvFound_->setAccessibleName(QStringLiteral("Versions found"));
    lvFound_->setModel(model_);
    lvFound_->setRootIsDecorated(false);
    lvFound_->setItemsExpandable(false);
    lvFound_->setUniformRowHeights(true);
    lvFound_->setAllColumnsShowFocus(true);
    lvFound_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Long paths keep their file name in view; the whole path is in the row's tip.
    lvFound_->setTextElideMode(Qt::ElideMiddle);
    // Widths come from the list's font. Archive and date fit a sample text plus 16 pixels of
    // padding, the entry column fits 52 'x' widths, and the last column stretches.
    const QFontMetrics fm(lvFound_->font());
    lvFound_->setColumnWidth(SearchResultsModel::kArchive,
                             fm.horizontalAdvance(QStringLiteral("Papers_1231235959.ZIP")) + 16);
    lvFound_->setColumnWidth(SearchResultsModel::kDate,
                             fm.horizontalAdvance(QStringLiteral("2026-12-31 23:59")) + 16);
    lvFound_->setColumnWidth(SearchResultsModel::kEntry, fm.horizontalAdvance(QString(52, u'x')));
    lvFound_->header()->setStretchLastSection(true);
    root->addWidget(lvFound_, 1);

    auto* bottom = new QHBoxLayout;
    lblFindStatus_ = new QLabel(this);
    lblFindStatus_->setObjectName(QStringLiteral("lblFindStatus"));
    lblFindStatus_->setAccessibleName(QStringLiteral("Search status"));
    bottom->addWidget(lblFindStatus_, 1);
    cmdRestoreFound_ = new QPushButton(QStringLiteral("&Restore..."), this);
    cmdRestoreFound_->setObjectName(QStringLiteral("cmdRestoreFound"));
    cmdRestoreFound_->setAccessibleName(QStringLiteral("Restore the chosen version"));
    cmdFindClose_ = new QPushButton(QStringLiteral("&Close"), this);
    cmdFindClose_->setObjectName(QStringLiteral("cmdFindClose"));
    cmdFindClose_->setAccessibleName(QStringLiteral("Close"));
    bottom->addWidget(cmdRestoreFound_);
    bottom->addWidget(cmdFindClose_);
    root->addLayout(bottom);
    // As designed where the screen allows, never larger than the screen.
    QSize size(std::max(800, sizeHint().width()), 440);
    if (const QScreen* screen = this->screen())
        size = size.boundedTo(screen->availableGeometry().size());
    resize(size.expandedTo(minimumSizeHint()));

    const JobTableType& table = State().JobTable;
    // Job indices start at 1 and combo rows at 0, so row i-1 holds job i.
    for (int i = 1; i <= table.Count(); ++i)
        cboFindJob_->addItem(table.At(i).JobName());
    // An invalid jobIndex, 0 included, leaves no job chosen.
    cboFindJob_->setCurrentIndex(table.IsValid(jobIndex) ? jobIndex - 1 : -1);

    connect(cmdFind_, &QPushButton::clicked, this, &FindWindow::StartSearch);
    // Enter in the name box reaches Find as the default button; Enter on a found version
    // restores it and goes no further (see eventFilter).
    lvFound_->installEventFilter(this);
    connect(cmdFindClose_, &QPushButton::clicked, this, &QDialog::reject);
    connect(cmdRestoreFound_, &QPushButton::clicked, this, &FindWindow::RestoreChosen);
    connect(lvFound_, &QAbstractItemView::activated, this, &FindWindow::RestoreChosen);
    connect(&search_, &ArchiveSearch::ArchiveSearched, this, &FindWindow::ArchiveSearched);
    connect(&search_, &ArchiveSearch::Finished, this, &FindWindow::SearchFinished);
    connect(cboFindJob_, &QComboBox::currentIndexChanged, this, &FindWindow::UpdateButtons);
    connect(txtFindName_, &QLineEdit::textChanged, this, &FindWindow::UpdateButtons);
    connect(lvFound_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            &FindWindow::UpdateButtons);
    UpdateButtons();
    // Focus goes to the name box only when a job is already chosen.
    if (cboFindJob_->currentIndex() >= 0)
        txtFindName_->setFocus();
}

int FindWindow::SelectedJob() const {
    // Maps the combo row back to a 1-based job; 0 means no valid job, and every caller treats it
    // that way.
    const int job = cboFindJob_->currentIndex() + 1;
    return State().JobTable.IsValid(job) ? job : 0;
}

bool FindWindow::eventFilter(QObject* watched, QEvent* event) {
    // The list would pass Enter on to the dialog after activating the row, and the dialog would
    // press its default button: the search would start again under the restore.
    if (watched == lvFound_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Only when a row is current; otherwise Enter goes on to the dialog as usual.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && lvFound_->currentIndex().isValid()) {
            RestoreChosen();
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void FindWindow::UpdateButtons() {
    // Find needs a job and a pattern that is not blank. Restore needs no restore in flight and a
    // current row the model can turn into a choice.
    cmdFind_->setEnabled(SelectedJob() != 0 && !txtFindName_->text().trimmed().isEmpty());
    const QModelIndex current = lvFound_->currentIndex();
    cmdRestoreFound_->setEnabled(!restoring_ && current.isValid() &&
                                 model_->ChoiceAt(current.row()).has_value());
}

void FindWindow::StartSearch() {
    const int job = SelectedJob();
    const QString pattern = txtFindName_->text().trimmed();
    if (job == 0 || pattern.isEmpty())
        return;
    // Archives come from the job's history file. The model is cleared and the counters reset
    // before Start, so this run counts against its own total. An empty list still starts the
    // search.
    const QStringList archives =
        restore::ReadHistoryEntries(HistoryFilePath(State().JobTable.At(job).JobFileName()));
    model_->Clear();
    archiveCount_ = int(archives.size());
    searched_ = 0;
    lblFindStatus_->setText(archives.isEmpty()
                                ? QStringLiteral("The job's history lists no backup.")
                                : QStringLiteral("Searching %1 archives...").arg(archiveCount_));
    search_.Start(archives, pattern);
    UpdateButtons();
}

void FindWindow::ArchiveSearched(const ArchiveSearchResult& result) {
    // Called once per archive as its listing ends; e.g. after 3 of 7 the status reads "Searching:
    // 3 of 7 archives. " followed by the model's summary.
    model_->Add(result);
    ++searched_;
    lblFindStatus_->setText(
        QStringLiteral("Searching: %1 of %2 archives. ").arg(searched_).arg(archiveCount_) +
        model_->Summary());
}

void FindWindow::SearchFinished(bool cancelled) {
    // A cancelled run leaves the status as it was, and a run with no archives keeps the "lists no
    // backup" text.
    if (cancelled || archiveCount_ == 0)
        return;
    lblFindStatus_->setText(model_->Summary());
    // When no row is current the first one is made current, so Enter or Restore can act at once.
    if (!lvFound_->currentIndex().isValid() && model_->rowCount() > 0)
        lvFound_->setCurrentIndex(model_->index(0, 0));
    UpdateButtons();
}

void FindWindow::RestoreChosen() {
    // Ignored while an earlier restore is still on the worker.
    if (restoring_)
        return;
    const QModelIndex current = lvFound_->currentIndex();
    const std::optional<SearchResultsModel::Choice> choice =
        current.isValid() ? model_->ChoiceAt(current.row()) : std::nullopt;
    if (!choice)
        return; // a row that stands for a missing or unreadable archive
    QString folder = DefaultServices().chooseFolder(this);
    if (folder.isEmpty())
        return;
    // A trailing slash lets folder + fileName form the path; e.g. "/home/u/out" and "report.doc"
    // give "/home/u/out/report.doc".
    if (!folder.endsWith(u'/'))
        folder += u'/';
    const QString fileName = QFileInfo(choice->entry.path).fileName();
    bool overwrite = false;
    // An existing file needs a Yes before overwrite is passed on; No ends here with nothing
    // extracted.
    if (QFileInfo::exists(folder + fileName)) {
        if (!DefaultServices().confirm(
                this, QStringLiteral("%1 already exists in %2. Replace it?").arg(fileName, folder)))
            return;
        overwrite = true;
    }
    const int job = SelectedJob();
    // ZIP and 7Z archives take the job's own password, or the one given in the restore window.
    QString password = job ? State().JobTable.At(job).Password() : QString();
    if (password.isEmpty())
        password = ui::ZipPassword();
    // Set before submitting and cleared only in the completion callback, so Restore and Enter are
    // ignored meanwhile.
    restoring_ = true;
    UpdateButtons();
    // The outcome is shared, so the worker's task writes it and the completion callback, run with
    // this window as context, reads it. The other values are captured as copies.
    auto outcome = std::make_shared<restore::ExtractOutcome>();
    const QString archive = choice->archive, stored = choice->entry.name;
    worker_.Submit(
        [outcome, archive, stored, folder, password, overwrite] {
            *outcome = RestoreFoundEntry(archive, stored, folder, password, overwrite);
        },
        this,
        [this, outcome, fileName, folder] {
            restoring_ = false;
            UpdateButtons();
            if (outcome->Completed()) {
                DefaultServices().message(
                    this, QMessageBox::Information,
                    QStringLiteral("%1 was restored to %2").arg(fileName, folder));
                return;
            }
            // A problem text takes precedence over the archiver's first error code.
            const QString why = !outcome->problem.isEmpty()
                                    ? outcome->problem
                                    : ArchiverErrorText(outcome->firstError);
            DefaultServices().message(
                this, QMessageBox::Critical,
                QStringLiteral("%1 could not be restored: %2").arg(fileName, why));
        });
}

namespace ui {

void RegisterFindWindow(ArchiverWorker* worker) {
    // The worker is held through a QPointer; when it is null or gone, the restore windows' worker
    // is used at the moment the window opens.
    QPointer<ArchiverWorker> chosen = worker;
    Hooks().openFind = [chosen](QWidget* parent, int jobIndex) {
        ArchiverWorker* w = chosen ? chosen.data() : RestoreWorker();
        // The window lives on the stack for the length of the modal exec().
        FindWindow window(*w, jobIndex, parent);
        window.exec();
    };
}

} // namespace ui
