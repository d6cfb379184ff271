/*
 * Lists the archives recorded in one job's history file through a three-column table model fed
 * with HistoryRow values. The job box holds either the single job named by the opener, disabled,
 * or every job of the program's job table. SelectedJob maps either case back to a one-based table
 * index, with 0 meaning none. ListHistory reads that job's history file and replaces all model
 * rows; clearing empties both the file and the model. Activating a row whose status is OK hands
 * its path to SetFileToRestore and accepts the dialog. Message and confirm boxes go through the
 * static DefaultServices object.
 */
#include "HistoryWindow.h"

#include "Branding.h"
#include "RestoreWindows.h"
#include "WindowHooks.h"

#include "app/ProgramState.h"
#include "backup/History.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QTreeView>
#include <QVBoxLayout>

using namespace restore;

// Both icons are fetched once from the application style: present_ for rows whose archive exists,
// missing_ for the rest.
HistoryListModel::HistoryListModel(QObject* parent)
    : QAbstractTableModel(parent),
      present_(QApplication::style()->standardIcon(QStyle::SP_FileIcon)),
      missing_(QApplication::style()->standardIcon(QStyle::SP_MessageBoxCritical)) {}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    // A flat table: only the invisible root has children, so any valid parent gets zero rows and
    // views never treat a row as expandable.
    return parent.isValid() ? 0 : int(rows_.size());
}

int HistoryListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 3;
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    // Rows past the end of rows_ give an empty value instead of reading out of range.
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const HistoryRow& r = rows_[size_t(index.row())];
    // The tool tip repeats the display text only for column 0, so a long path can be read whole
    // even when the column is narrow.
    if (role == Qt::DisplayRole || (role == Qt::ToolTipRole && index.column() == 0)) {
        switch (index.column()) {
        case 0:
            return r.path;
        case 1:
            return r.size;
        case 2:
            return r.status;
        }
    }
    if (role == Qt::DecorationRole && index.column() == 0)
        return r.exists ? present_ : missing_;
    return {};
}

QVariant HistoryListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    static const char* const kTitles[] = {"File name", "Size", "Status"};
    // Sections outside 0..2 give an empty QVariant rather than indexing past kTitles.
    return section >= 0 && section < 3 ? QString::fromLatin1(kTitles[section]) : QVariant();
}

// Takes the vector by value and moves it in. The reset brackets make attached views drop their
// indexes and selection, so QModelIndex values taken before a call must not be used after it.
void HistoryListModel::SetRows(std::vector<HistoryRow> rows) {
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
}

namespace {

void SetBold(QWidget* w) {
    QFont f = w->font();
    f.setBold(true);
    w->setFont(f);
}

// A panel painted mid grey with white text; without setAutoFillBackground the Window colour set in
// the palette would not be painted.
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

} // namespace

// Built on first call and returned by non-const reference, so message and confirm can be
// reassigned; every box this window shows goes through this object. confirm returns true only when
// exec reports Yes.
HistoryWindow::Services& HistoryWindow::DefaultServices() {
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
    };
    return services;
}

// The flags make a resizable top-level window with maximize and close buttons and no minimize
// button.
HistoryWindow::HistoryWindow(const QString& jobName, QWidget* parent)
    : QDialog(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint),
      jobName_(jobName), model_(new HistoryListModel(this)) {
    setObjectName(QStringLiteral("History"));
    setWindowTitle(QStringLiteral("Backups history"));
    QFont f = font();
    f.setFamily(QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                    ? QStringLiteral("Tahoma")
                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    f.setPointSizeF(8.25);
    setFont(f);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(5, 3, 5, 0);
    root->setSpacing(5);

    auto* shape1 = GreyBand(QStringLiteral("Shape1"), this);
    auto* band = new QHBoxLayout(shape1);
    band->setContentsMargins(6, 2, 6, 2);
    auto* image1 = new QLabel(shape1);
    image1->setObjectName(QStringLiteral("Image1"));
    // A theme icon named history is preferred; when the theme gives a null icon a standard style
    // icon is used, for both the band image and the window icon.
    QIcon historyIcon = ui::ThemeIcon(QStringLiteral("history"));
    if (historyIcon.isNull())
        historyIcon = style()->standardIcon(QStyle::SP_FileDialogDetailedView);
    image1->setPixmap(historyIcon.pixmap(16, 16));
    setWindowIcon(historyIcon);
    auto* label1 = new QLabel(QStringLiteral("Please select a Job"), shape1);
    label1->setObjectName(QStringLiteral("Label1"));
    SetBold(label1);
    band->addWidget(image1);
    band->addWidget(label1, 1);
    root->addWidget(shape1);

    cboJobName_ = new QComboBox(this);
    cboJobName_->setObjectName(QStringLiteral("cboJobName"));
    cboJobName_->setEditable(false);
    cboJobName_->setAccessibleName(QStringLiteral("Job"));
    cboJobName_->setMinimumWidth(278);
    label1->setBuddy(cboJobName_);
    auto* comboRow = new QHBoxLayout;
    comboRow->addWidget(cboJobName_);
    comboRow->addStretch(1);
    root->addLayout(comboRow);

    lvHistory_ = new QTreeView(this);
    lvHistory_->setObjectName(QStringLiteral("lvHistory"));
    lvHistory_->setAccessibleName(QStringLiteral("Backups of the job"));
    lvHistory_->setModel(model_);
    lvHistory_->setRootIsDecorated(false);
    lvHistory_->setItemsExpandable(false);
    lvHistory_->setUniformRowHeights(true);
    lvHistory_->setAllColumnsShowFocus(true);
    lvHistory_->setIconSize(QSize(16, 16));
    lvHistory_->setColumnWidth(0, 320);
    lvHistory_->setColumnWidth(1, 80);
    lvHistory_->setColumnWidth(2, 90);
    lvHistory_->setMinimumHeight(120);
    root->addWidget(lvHistory_, 1);

    auto* bottom = new QHBoxLayout;
    auto* shape2 = GreyBand(QStringLiteral("Shape2"), this);
    auto* band2 = new QHBoxLayout(shape2);
    band2->setContentsMargins(4, 2, 4, 2);
    auto* lblDoubleclk = new QLabel(QStringLiteral("Double click to open backup file"), shape2);
    lblDoubleclk->setObjectName(QStringLiteral("lblDoubleclk"));
    band2->addWidget(lblDoubleclk);
    shape2->setMinimumHeight(22);
    bottom->addWidget(shape2, 1);
    cmdClear_ = new QPushButton(QStringLiteral("&Clear history"), this);
    cmdClear_->setObjectName(QStringLiteral("cmdClear"));
    cmdClear_->setAccessibleName(QStringLiteral("Clear history"));
    SetBold(cmdClear_);
    cmdClear_->setMinimumSize(85, 27);
    cmdSalir_ = new QPushButton(QStringLiteral("&Exit"), this);
    cmdSalir_->setObjectName(QStringLiteral("cmdSalir"));
    cmdSalir_->setAccessibleName(QStringLiteral("Exit"));
    SetBold(cmdSalir_);
    cmdSalir_->setMinimumSize(84, 27);
    // Finding a file across the archives of the job shown.
    cmdFindFile_ = new QPushButton(QStringLiteral("&Find a file..."), this);
    cmdFindFile_->setObjectName(QStringLiteral("cmdFindFile"));
    cmdFindFile_->setAccessibleName(QStringLiteral("Find a file in these backups"));
    SetBold(cmdFindFile_);
    cmdFindFile_->setMinimumHeight(27);
    bottom->addWidget(cmdFindFile_);
    bottom->addWidget(cmdClear_);
    bottom->addWidget(cmdSalir_);
    root->addLayout(bottom);

    status_ = new QStatusBar(this);
    status_->setObjectName(QStringLiteral("HitoryStatus"));
    // Two permanent panels: the first takes all spare width (stretch 1), the second holds the
    // count text set by ListHistory and ClearClicked.
    for (int i = 0; i < 2; ++i) {
        panel_[i] = new QLabel(status_);
        panel_[i]->setObjectName(QStringLiteral("statusPanel%1").arg(i + 1));
        status_->addPermanentWidget(panel_[i], i == 0 ? 1 : 0);
    }
    root->addWidget(status_);
    // Uses the larger of the layout's size hint and 489x351 in each dimension.
    resize(sizeHint().expandedTo(QSize(489, 351)));

    connect(cmdSalir_, &QPushButton::clicked, this, &QDialog::reject);
    connect(cmdClear_, &QPushButton::clicked, this, &HistoryWindow::ClearClicked);
    // The find window is optional: with no openFind hook registered the button does nothing.
    connect(cmdFindFile_, &QPushButton::clicked, this, [this] {
        if (ui::Hooks().openFind)
            ui::Hooks().openFind(this, SelectedJob());
    });
    connect(lvHistory_, &QAbstractItemView::activated, this, &HistoryWindow::RowActivated);

    // The chosen file is cleared first, so a choice from an earlier window does not survive if
    // this one closes without a row being activated.
    ui::SetFileToRestore(QString());
    // With a name the box holds one disabled item and the list is loaded at once; without one,
    // every job is listed with nothing selected, so the list stays empty until the user picks a
    // job.
    if (!jobName_.isEmpty()) {
        cboJobName_->addItem(jobName_);
        cboJobName_->setEnabled(false);
        cboJobName_->setCurrentIndex(0);
        ListHistory();
    } else {
        const JobTableType& table = State().JobTable;
        // The job table is one-based: box item k is job k+1, a pairing SelectedJob relies on.
        for (int i = 1; i <= table.Count(); ++i)
            cboJobName_->addItem(table.At(i).JobName());
        cboJobName_->setCurrentIndex(-1);
    }
    // Clear is enabled only while a valid job is chosen; for a named job that no longer exists it
    // stays disabled.
    cmdClear_->setEnabled(SelectedJob() != 0);
    // Connected after the items are added and the index set, so filling the box does not run
    // ListHistory; later user changes refresh both the button and the list.
    connect(cboJobName_, &QComboBox::currentIndexChanged, this, [this] {
        cmdClear_->setEnabled(SelectedJob() != 0);
        ListHistory();
    });
}

int HistoryWindow::SelectedJob() const {
    const ProgramState& s = State();
    if (!jobName_.isEmpty()) {
        // The job named by the opener: the current job when it carries that name, else the
        // first job of that name.
        if (s.JobTable.IsValid(s.CurrentJob) && s.JobTable.At(s.CurrentJob).JobName() == jobName_)
            return s.CurrentJob;
        for (int i = 1; i <= s.JobTable.Count(); ++i)
            if (s.JobTable.At(i).JobName() == jobName_)
                return i;
        return 0;
    }
    // Index -1 (nothing chosen) gives 0 and index 2 gives job 3; any value IsValid rejects becomes
    // 0.
    const int job = cboJobName_->currentIndex() + 1;
    return s.JobTable.IsValid(job) ? job : 0;
}

void HistoryWindow::ListHistory() {
    std::vector<HistoryRow> rows;
    const int job = SelectedJob();
    if (job != 0) {
        // One default locale is built once and passed to MakeHistoryRow for every path.
        const QLocale locale;
        for (const QString& path :
             ReadHistoryEntries(HistoryFilePath(State().JobTable.At(job).JobFileName())))
            rows.push_back(MakeHistoryRow(path, locale));
    }
    // The count is taken before the move, as rows must not be read afterwards.
    const int count = int(rows.size());
    model_->SetRows(std::move(rows));
    panel_[1]->setText(HistoryCountText(count));
}

void HistoryWindow::ClearClicked() {
    const int job = SelectedJob();
    if (job == 0)
        return;
    // Nothing changes unless the user confirms; when ClearHistoryFile fails, the rows stay as
    // listed and its error text is shown.
    if (!DefaultServices().confirm(
            this, QStringLiteral("Are you sure you want to clear the backup history?")))
        return;
    QString error;
    if (!ClearHistoryFile(HistoryFilePath(State().JobTable.At(job).JobFileName()), &error)) {
        DefaultServices().message(
            this, QMessageBox::Critical,
            QStringLiteral("The backup history could not be cleared: %1").arg(error));
        return;
    }
    // After a successful clear the model and count are reset to zero directly, without re-reading
    // the file.
    model_->SetRows({});
    panel_[1]->setText(HistoryCountText(0));
}

void HistoryWindow::RowActivated() {
    // selectedRows gives one index per fully selected row in selection order; sorting by row
    // number makes the topmost selected row win.
    QModelIndexList selected = lvHistory_->selectionModel()->selectedRows();
    std::sort(selected.begin(), selected.end(),
              [](const QModelIndex& a, const QModelIndex& b) { return a.row() < b.row(); });
    for (const QModelIndex& i : selected) {
        const HistoryRow& row = model_->Row(i.row());
        // Any status other than the exact text OK counts as a missing archive: the message is
        // shown and the next selected row, if any, is tried.
        if (row.status != QLatin1String("OK")) {
            DefaultServices().message(
                this, QMessageBox::Critical,
                QStringLiteral("This backups file does not exist, it may be deleted or moved."));
            continue;
        }
        // The first OK row is stored and the dialog accepted; later selected rows are ignored.
        ui::SetFileToRestore(row.path);
        accept();
        return;
    }
}
