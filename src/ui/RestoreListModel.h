// The rows of the restore window's list: one per file entry of the open archive, with a check
// box in the first column. Column texts are made when a row is shown, icons come from the
// file name (one lookup per file suffix), and the rows are replaced in one reset, so that an
// archive of tens of thousands of entries fills the list at once.
#pragma once

#include "restore/ArchiveListing.h"

#include <QAbstractTableModel>
#include <QFileIconProvider>
#include <QHash>
#include <QIcon>
#include <QLocale>
#include <QMimeDatabase>

#include <vector>

class RestoreListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit RestoreListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Replaces every row (unticked, in archive order) and forgets the last sort.
    void SetEntries(restore::ArchiveType type, std::vector<restore::ArchiveEntry> entries);
    void Clear();
    const restore::ArchiveEntry& Entry(int row) const {
        return entries_[size_t(order_[size_t(row)])];
    }
    restore::ArchiveType Type() const { return type_; }

    bool IsChecked(int row) const { return checked_[size_t(order_[size_t(row)])] != 0; }
    void SetChecked(int row, bool checked);
    // Ticks every row, or unticks every ticked row.
    void SetAllChecked(bool checked);
    // The stored names of the ticked rows, in the order the list shows them.
    QStringList CheckedNames() const;
    int CheckedCount() const { return checkedCount_; }

    // A click on a column header: every row gets that column's key, the order switches
    // between ascending and descending, and the rows are sorted by key (rows with equal keys
    // keep their order). The first click sorts ascending.
    void SortByColumn(int column);
    Qt::SortOrder LastOrder() const { return sortOrder_; }

    // The icon for a file name (cached per suffix; numeric suffixes such as ".001" share one).
    QIcon IconFor(const QString& fileName) const;

private:
    restore::ArchiveType type_ = restore::ArchiveType::None;
    std::vector<restore::ArchiveEntry> entries_;
    std::vector<char> checked_; // by entry
    std::vector<int> order_;    // row -> entry
    std::vector<QString> keys_; // by entry; the hidden column
    int checkedCount_ = 0;
    Qt::SortOrder sortOrder_ = Qt::DescendingOrder; // switched before each sort
    QLocale locale_;
    mutable QHash<QString, QIcon> icons_;
    QMimeDatabase mimeDb_;
    QFileIconProvider iconProvider_;
};
