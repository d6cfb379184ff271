// The main window's job list: one row per slot of the job table, six columns, the texts made
// by joblist::NewRow / RefreshRow. Row names can be edited in place (a rename of the job).
#pragma once

#include "app/JobListText.h"

#include <QAbstractTableModel>
#include <QIcon>

#include <vector>

class JobListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit JobListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    // Column 0: renames the job (refused for an empty name; renameRefused tells why).
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

    // Empties the list and adds a row for every job of the table.
    void Recreate();
    // Appends the row of job `index` (the table's last slot after New job).
    void AddRow(int jobIndex);
    // Rewrites columns 2 to 6 of every row from the table.
    void Actualize();
    // Row `jobIndex`'s image follows the job's Enabled.
    void RefreshImage(int jobIndex);
    // The warning marks follow the core: a stale job's row shows the warning image and says
    // since when it has no successful backup; a failing job's row says why its last run failed.
    void RefreshWarnings();

signals:
    void renameRefused(const QString& message);

private:
    struct Warning {
        bool stale = false;
        bool failing = false;
        QString text; // the row's warning line, empty when none
        bool operator==(const Warning&) const = default;
    };
    std::vector<joblist::RowTexts> rows_;
    std::vector<Warning> warnings_;
    QIcon enabledIcon_, disabledIcon_, staleIcon_;
};
