/*
 * Table model for the search across a job's archives. Add appends one archive's result: a row per
 * found entry, plus one problem row when the archive was not listed. It also keeps the running
 * counts that Summary reports. Clear resets the rows and the counts together. data builds every
 * column's text from a Row when it is asked for. ChoiceAt maps a view row back to its archive and
 * entry and gives nothing for a problem row. Rows are only appended, so row numbers stay valid
 * until Clear.
 */
#include "SearchResultsModel.h"

#include <QFileInfo>
#include <QLocale>

SearchResultsModel::SearchResultsModel(QObject* parent) : QAbstractTableModel(parent) {}

int SearchResultsModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: only the invisible root has rows, and no row has children.
    return parent.isValid() ? 0 : int(rows_.size());
}

int SearchResultsModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant SearchResultsModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    switch (section) {
    case kArchive:
        return QStringLiteral("Archive");
    case kDate:
        return QStringLiteral("Date");
    case kEntry:
        return QStringLiteral("File in the archive");
    case kSize:
        return QStringLiteral("Size");
    default:
        return {};
    }
}

QVariant SearchResultsModel::data(const QModelIndex& index, int role) const {
    // A row number past the end, for example one from an index taken before Clear, gives no data.
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    const Row& row = rows_.at(index.row());
    if (role == Qt::ToolTipRole && index.column() == kArchive)
        return row.archive;
    if (role == Qt::ToolTipRole && index.column() == kEntry)
        return data(index, Qt::DisplayRole);
    if (role == Qt::TextAlignmentRole && index.column() == kSize)
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case kArchive:
        return QFileInfo(row.archive).fileName();
    case kDate:
        return row.date.isValid() ? row.date.toString(QStringLiteral("yyyy-MM-dd hh:mm"))
                                  : QString();
    case kEntry:
        // A problem row has no entry, so its entry column carries the reason: a fixed text for
        // Missing, otherwise the stored problem after a fixed prefix.
        if (row.entry)
            return row.entry->path;
        if (row.status == ArchiveSearchResult::Status::Missing)
            return QStringLiteral("Archive not found: it may be deleted or moved");
        return QStringLiteral("Archive could not be read: ") + row.problem;
    case kSize:
        // Formatted with the system locale; empty on a problem row, which has no size.
        return row.entry ? QLocale::system().toString(qulonglong(row.entry->size)) : QString();
    default:
        return {};
    }
}

void SearchResultsModel::Clear() {
    beginResetModel();
    rows_.clear();
    // The counts are reset inside the reset bracket, so views and Summary see an empty table at
    // the same moment.
    archives_ = versions_ = missing_ = unreadable_ = 0;
    endResetModel();
}

void SearchResultsModel::Add(const ArchiveSearchResult& result) {
    QList<Row> added;
    for (const FoundEntry& e : result.entries)
        added.append(Row{result.archive, result.date, result.status, {}, e});
    // A Listed archive gets only its entry rows. A Missing or Unreadable one gets its entry rows,
    // if any, then one problem row with an empty entry.
    if (result.status != ArchiveSearchResult::Status::Listed)
        added.append(Row{result.archive, result.date, result.status, result.problem, {}});
    // The counts change even when no row is added, so a listed archive with no match still counts
    // in the archive total.
    ++archives_;
    versions_ += int(result.entries.size());
    missing_ += result.status == ArchiveSearchResult::Status::Missing;
    unreadable_ += result.status == ArchiveSearchResult::Status::Unreadable;
    // beginInsertRows needs first <= last, so an empty batch sends no notification at all.
    if (added.isEmpty())
        return;
    // Worked: with 3 rows present and 2 added, the range is 3 to 4.
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + added.size() - 1));
    rows_.append(added);
    endInsertRows();
}

std::optional<SearchResultsModel::Choice> SearchResultsModel::ChoiceAt(int row) const {
    // Out-of-range rows and problem rows (no entry) both give nothing.
    if (row < 0 || row >= rows_.size() || !rows_.at(row).entry)
        return std::nullopt;
    const Row& r = rows_.at(row);
    return Choice{r.archive, *r.entry};
}

QString SearchResultsModel::Summary() const {
    // Worked: 1 version in 2 archives gives "1 version in 2 archives"; each plural "s" depends on
    // its own count.
    QString text = QStringLiteral("%1 version%2 in %3 archive%4")
                       .arg(versions_)
                       .arg(versions_ == 1 ? "" : "s")
                       .arg(archives_)
                       .arg(archives_ == 1 ? "" : "s");
    QStringList problems;
    if (missing_)
        problems << QStringLiteral("%1 missing").arg(missing_);
    if (unreadable_)
        problems << QStringLiteral("%1 unreadable").arg(unreadable_);
    // The bracket appears only when at least one archive was missing or unreadable.
    if (!problems.isEmpty())
        text += QStringLiteral(" (") + problems.join(QStringLiteral(", ")) + u')';
    return text;
}
