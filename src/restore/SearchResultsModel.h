// The list of the search across a job's archives: one row per version found (archive, date,
// entry path, size) and one row per archive that is missing or could not be read, in the order
// the archives were searched. The texts of every column are made here.
#pragma once

#include "ArchiveSearch.h"

#include <QAbstractTableModel>

#include <optional>

class SearchResultsModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column { kArchive, kDate, kEntry, kSize, kColumnCount };

    explicit SearchResultsModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    void Clear();
    // Adds the rows of one archive's result.
    void Add(const ArchiveSearchResult& result);

    // The archive and entry of a row that is a version found; nothing for an archive's row.
    struct Choice {
        QString archive;
        FoundEntry entry;
    };
    std::optional<Choice> ChoiceAt(int row) const;

    // "3 versions in 5 archives (1 missing, 1 unreadable)".
    QString Summary() const;

private:
    struct Row {
        QString archive;
        QDateTime date;
        ArchiveSearchResult::Status status = ArchiveSearchResult::Status::Listed;
        QString problem;
        std::optional<FoundEntry> entry; // empty for an archive's own row
    };
    QList<Row> rows_;
    int archives_ = 0;
    int versions_ = 0;
    int missing_ = 0;
    int unreadable_ = 0;
};
