/*
 * Serves the open archive's entries to the restore list as a flat table. Entries, tick flags and
 * sort keys are indexed by entry, while order_ maps each visible row to an entry. Sorting only
 * permutes order_, so every method that takes a row goes through order_ first. SetChecked and
 * SetAllChecked keep checkedCount_ in step, so callers get the tick count without a scan.
 * SetEntries replaces everything in one model reset, and keys_ stays empty until the first header
 * click fills it.
 */
#include "RestoreListModel.h"

#include <QFileIconProvider>
#include <QMimeDatabase>

#include <algorithm>
#include <numeric>

using namespace restore;

RestoreListModel::RestoreListModel(QObject* parent) : QAbstractTableModel(parent) {}

int RestoreListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(order_.size());
}

int RestoreListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant RestoreListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= int(order_.size()))
        return {};
    // Rows are mapped to entries through order_, so after a sort, row 0 may show any entry.
    const size_t e = size_t(order_[size_t(index.row())]);
    const ArchiveEntry& entry = entries_[e];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        // The hidden key column shows the key computed by the last sort, and is empty before any
        // sort.
        if (index.column() == kColSortKey)
            return keys_.empty() ? QString() : keys_[e];
        // Only the name and folder columns give tooltips; every other column gives none.
        if (role == Qt::ToolTipRole && index.column() != kColName && index.column() != kColFolder)
            return {};
        return ColumnText(entry, index.column(), type_, locale_);
    case Qt::TextAlignmentRole:
        if (index.column() >= kColSize && index.column() <= kColRatio)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        return int(Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::CheckStateRole:
        if (index.column() == kColName)
            return checked_[e] ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::DecorationRole:
        if (index.column() == kColName)
            return IconFor(entry.FileName());
        return {};
    default:
        return {};
    }
}

// Only the name column's check box is editable. The change goes through SetChecked so that the
// count and the dataChanged signal stay right. It returns true even when the tick was already in
// that state, in which case nothing is emitted.
bool RestoreListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::CheckStateRole || !index.isValid() || index.column() != kColName)
        return false;
    SetChecked(index.row(), value.value<Qt::CheckState>() == Qt::Checked);
    return true;
}

Qt::ItemFlags RestoreListModel::flags(const QModelIndex& index) const {
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
    if (index.column() == kColName)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

QVariant RestoreListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole)
        return ColumnTitle(section);
    if (role == Qt::TextAlignmentRole)
        return int((section >= kColSize && section <= kColRatio ? Qt::AlignRight : Qt::AlignLeft) |
                   Qt::AlignVCenter);
    return {};
}

// Every member changes between beginResetModel and endResetModel, so views never see rows whose
// entries are gone. sortOrder_ is set to descending so that the next SortByColumn, which switches
// it first, sorts ascending.
void RestoreListModel::SetEntries(ArchiveType type, std::vector<ArchiveEntry> entries) {
    beginResetModel();
    type_ = type;
    entries_ = std::move(entries);
    checked_.assign(entries_.size(), 0);
    order_.resize(entries_.size());
    // This gives the identity order: row r shows entry r, which is archive order.
    std::iota(order_.begin(), order_.end(), 0);
    keys_.clear();
    checkedCount_ = 0;
    sortOrder_ = Qt::DescendingOrder;
    endResetModel();
}

void RestoreListModel::Clear() {
    SetEntries(ArchiveType::None, {});
}

// Rows out of range are ignored. Setting an unchanged tick neither changes the count nor emits a
// signal, so setting the same state twice cannot make the count drift.
void RestoreListModel::SetChecked(int row, bool checked) {
    if (row < 0 || row >= int(order_.size()))
        return;
    char& c = checked_[size_t(order_[size_t(row)])];
    if ((c != 0) == checked)
        return;
    c = checked ? 1 : 0;
    checkedCount_ += checked ? 1 : -1;
    const QModelIndex i = index(row, kColName);
    emit dataChanged(i, i, {Qt::CheckStateRole});
}

void RestoreListModel::SetAllChecked(bool checked) {
    if (order_.empty())
        return;
    // Ticks are stored by entry, so the row order does not matter here.
    std::fill(checked_.begin(), checked_.end(), checked ? 1 : 0);
    checkedCount_ = checked ? int(checked_.size()) : 0;
    // One signal covers the whole name column, from row 0 to rowCount()-1.
    emit dataChanged(index(0, kColName), index(rowCount() - 1, kColName), {Qt::CheckStateRole});
}

// Walks order_ rather than entries_, so the names come in the list's current order. The reserve
// uses the kept count.
QStringList RestoreListModel::CheckedNames() const {
    QStringList names;
    names.reserve(checkedCount_);
    for (int e : order_)
        if (checked_[size_t(e)])
            names << entries_[size_t(e)].name;
    return names;
}

// Columns at or after kColSortKey, the hidden key column, are refused. Persistent indexes such as
// the current item and the selection are carried along: each one's entry is noted before sorting,
// and its new row is found afterwards.
void RestoreListModel::SortByColumn(int column) {
    if (column < 0 || column >= kColSortKey)
        return;
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    const QModelIndexList before = persistentIndexList();
    std::vector<int> entryOf;
    entryOf.reserve(size_t(before.size()));
    for (const QModelIndex& i : before)
        entryOf.push_back(order_[size_t(i.row())]);

    // Keys are rebuilt for every entry on each click, since the column may differ from the last
    // one.
    keys_.resize(entries_.size());
    for (size_t e = 0; e < entries_.size(); ++e)
        keys_[e] = SortKey(entries_[e], column, type_);
    sortOrder_ = sortOrder_ == Qt::AscendingOrder ? Qt::DescendingOrder : Qt::AscendingOrder;
    // Equal keys keep the archive's order, whichever the direction.
    std::sort(order_.begin(), order_.end());
    const bool ascending = sortOrder_ == Qt::AscendingOrder;
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
        // The comparison ignores case, so "abc" and "ABC" tie and keep archive order.
        const int c = QString::compare(keys_[size_t(a)], keys_[size_t(b)], Qt::CaseInsensitive);
        return ascending ? c < 0 : c > 0;
    });

    // rowOf inverts order_ (entry to row), so each persistent index moves to the row that now
    // shows its entry, keeping its column.
    std::vector<int> rowOf(entries_.size());
    for (size_t r = 0; r < order_.size(); ++r)
        rowOf[size_t(order_[r])] = int(r);
    QModelIndexList after;
    after.reserve(before.size());
    for (qsizetype k = 0; k < before.size(); ++k)
        after << index(rowOf[size_t(entryOf[size_t(k)])], before[k].column());
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// The cache key is the text after the last dot, or empty when there is none. For example,
// "notes.txt" gives "txt", while "backup.001" gives "001", which parses as a number and becomes
// "unknown". Every result, including the fallback, is cached, so each suffix is resolved once; the
// key is case-sensitive.
QIcon RestoreListModel::IconFor(const QString& fileName) const {
    const qsizetype dot = fileName.lastIndexOf(u'.');
    QString key = dot < 0 ? QString() : fileName.mid(dot + 1);
    bool numeric = false;
    key.toLongLong(&numeric);
    if (numeric)
        key = QStringLiteral("unknown"); // backup.001, data.002: split parts, no type of their own
    auto it = icons_.constFind(key);
    if (it != icons_.constEnd())
        return *it;
    // By name only: no file is created or read to learn the type.
    const QMimeType type =
        numeric ? QMimeType() : mimeDb_.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension);
    QIcon icon;
    if (type.isValid())
        icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    if (icon.isNull())
        icon = iconProvider_.icon(QAbstractFileIconProvider::File);
    icons_.insert(key, icon);
    return icon;
}
