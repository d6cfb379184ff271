/*
 * Serves the program's job table to Qt views as a flat table. rows_ holds each row's cell texts,
 * and row r is job slot r+1. warnings_ runs alongside it with each row's stale and failing marks.
 * Recreate, AddRow, Actualize and RefreshImage bring the texts up to date from State(), and
 * RefreshWarnings then recomputes the marks. Views are signalled only for rows whose marks really
 * changed. data reads both vectors, and a row with no entry in warnings_ yet shows no mark.
 */
#include "JobListModel.h"

#include "Branding.h"
#include "app/JobCommands.h"
#include "app/ProgramState.h"
#include "app/Warnings.h"

#include <QApplication>
#include <QStyle>

JobListModel::JobListModel(QObject* parent)
    : QAbstractTableModel(parent), enabledIcon_(ui::ThemeIcon(QStringLiteral("job-enabled"))),
      disabledIcon_(ui::ThemeIcon(QStringLiteral("job-disabled"))),
      staleIcon_(QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning)) {}

int JobListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(rows_.size());
}

int JobListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : joblist::kColumns;
}

QVariant JobListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(rows_.size()))
        return {};
    const joblist::RowTexts& row = rows_[size_t(index.row())];
    // warnings_ is empty between Recreate's endResetModel and the RefreshWarnings that follows, so
    // views that ask for data in that window get a default Warning: no icon change and no warning
    // text.
    const Warning warning =
        size_t(index.row()) < warnings_.size() ? warnings_[size_t(index.row())] : Warning{};
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return row.column[size_t(index.column())];
    case Qt::ToolTipRole:
        if (index.column() == 0 && !warning.text.isEmpty())
            return row.column[0] + u'\n' + warning.text;
        return row.column[size_t(index.column())];
    case Qt::AccessibleTextRole:
        // A screen reader hears the column's name with the cell.
        return joblist::ColumnHeader(index.column()) + QStringLiteral(": ") +
               row.column[size_t(index.column())] +
               (index.column() == 0
                    ? (row.enabled ? QStringLiteral(" (enabled)") : QStringLiteral(" (disabled)")) +
                          (warning.text.isEmpty() ? QString() : QStringLiteral(", ") + warning.text)
                    : QString());
    case Qt::DecorationRole:
        if (index.column() == 0)
            return warning.stale ? staleIcon_ : row.enabled ? enabledIcon_ : disabledIcon_;
        return {};
    default:
        return {};
    }
}

QVariant JobListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return joblist::ColumnHeader(section);
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags JobListModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == 0)
        f |= Qt::ItemIsEditable;
    return f;
}

bool JobListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!index.isValid() || index.column() != 0 || role != Qt::EditRole)
        return false;
    // Model rows count from 0 and job table slots from 1, so row 0 is job 1.
    const int jobIndex = index.row() + 1;
    const QString name = value.toString();
    const jobcmd::Result result = jobcmd::RenameJob(jobIndex, name);
    // A refused empty name is the only case that leaves the cell untouched and returns false. Any
    // other failure still shows the new text below.
    if (!result.ok && name.isEmpty()) {
        emit renameRefused(result.message);
        return false;
    }
    // The name is in the table even when its file could not be written; say so.
    rows_[size_t(index.row())].column[0] =
        State().JobTable.IsValid(jobIndex) ? State().JobTable.At(jobIndex).JobName() : name;
    emit dataChanged(index, index);
    if (!result.ok)
        emit renameRefused(result.message);
    return true;
}

void JobListModel::Recreate() {
    beginResetModel();
    rows_.clear();
    const ProgramState& s = State();
    for (int i = 1; i <= s.JobCount(); ++i)
        rows_.push_back(joblist::NewRow(s.JobTable.At(i)));
    // Cleared inside the reset. After endResetModel, RefreshWarnings refills warnings_ with
    // defaults and signals only the rows that come out with a mark.
    warnings_.clear();
    endResetModel();
    RefreshWarnings();
}

void JobListModel::AddRow(int jobIndex) {
    const ProgramState& s = State();
    if (!s.JobTable.IsValid(jobIndex))
        return;
    const int row = int(rows_.size());
    beginInsertRows({}, row, row);
    rows_.push_back(joblist::NewRow(s.JobTable.At(jobIndex)));
    endInsertRows();
    RefreshWarnings();
}

void JobListModel::Actualize() {
    const ProgramState& s = State();
    // Only rows that exist both here and in the table are refreshed. This call never adds or
    // removes rows.
    const int n = std::min(int(rows_.size()), int(s.JobCount()));
    for (int i = 0; i < n; ++i)
        joblist::RefreshRow(rows_[size_t(i)], s.JobTable.At(i + 1));
    if (n > 0)
        emit dataChanged(index(0, 1), index(n - 1, joblist::kColumns - 1));
}

void JobListModel::RefreshImage(int jobIndex) {
    const ProgramState& s = State();
    // Row jobIndex-1 must exist in rows_. A job added to the table but not yet given a row by
    // AddRow is skipped.
    if (!s.JobTable.IsValid(jobIndex) || jobIndex > int(rows_.size()))
        return;
    rows_[size_t(jobIndex - 1)].enabled = s.JobTable.At(jobIndex).Enabled();
    const QModelIndex i = index(jobIndex - 1, 0);
    emit dataChanged(i, i, {Qt::DecorationRole});
    RefreshWarnings(); // a disabled job is never stale
}

void JobListModel::RefreshWarnings() {
    const ProgramState& s = State();
    warnings_.resize(rows_.size());
    for (size_t r = 0; r < rows_.size(); ++r) {
        const int job = int(r) + 1;
        Warning w;
        if (s.JobTable.IsValid(job)) {
            const JobHealth h = JobHealthOf(job);
            w.stale = h.stale;
            // A failure is marked only on an enabled job. The stale flag is taken from JobHealthOf
            // as it is.
            w.failing = h.failing && s.JobTable.At(job).Enabled();
            QStringList lines;
            if (w.stale)
                lines << QStringLiteral("No successful backup since %1")
                             .arg(h.since.toString(QStringLiteral("yyyy-MM-dd hh:mm")));
            if (w.failing)
                lines << QStringLiteral("Last backup failed: ") + h.failureReason;
            w.text = lines.join(u'\n');
        }
        // Equal marks send no signal, so a refresh that changes nothing repaints nothing.
        if (w == warnings_[r])
            continue;
        warnings_[r] = w;
        const QModelIndex i = index(int(r), 0);
        emit dataChanged(i, i, {Qt::DecorationRole, Qt::ToolTipRole, Qt::AccessibleTextRole});
    }
}
