// The history window: the archives a job's history file records, whether each still exists
// and its size; clearing the history; a double click on an existing archive chooses it for the
// restore window (FileToRestore) and closes the window.
#pragma once

#include "restore/HistoryList.h"

#include <QAbstractTableModel>
#include <QDialog>
#include <QIcon>
#include <QMessageBox>

#include <functional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QStatusBar;
class QTreeView;

class HistoryListModel : public QAbstractTableModel {
    Q_OBJECT

public:
    explicit HistoryListModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    void SetRows(std::vector<restore::HistoryRow> rows);
    const restore::HistoryRow& Row(int row) const { return rows_[size_t(row)]; }

private:
    std::vector<restore::HistoryRow> rows_;
    QIcon present_;
    QIcon missing_;
};

class HistoryWindow : public QDialog {
    Q_OBJECT

public:
    struct Services {
        std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& text)> message;
        std::function<bool(QWidget* parent, const QString& text)> confirm; // Yes
    };
    static Services& DefaultServices();

    // `jobName` not empty: that job only (the job box disabled); empty: every job to pick from.
    explicit HistoryWindow(const QString& jobName, QWidget* parent = nullptr);

    HistoryListModel* Model() const { return model_; }
    // The job the window works on (table index), 0 when none is chosen.
    int SelectedJob() const;

private:
    void ListHistory();
    void ClearClicked();
    void RowActivated();

    QString jobName_;
    HistoryListModel* model_;
    QComboBox* cboJobName_;
    QTreeView* lvHistory_;
    QPushButton* cmdClear_;
    QPushButton* cmdFindFile_;
    QPushButton* cmdSalir_;
    QStatusBar* status_;
    QLabel* panel_[2];
};
