// The window that finds a file across a job's archives: the user picks a job, types a name or
// a wildcard pattern and sees every version in the job's history (archive, date, path, size),
// archive by archive as each listing ends; missing and unreadable archives are listed as such.
// Choosing a version (double click, Enter or "Restore...") extracts that file into a folder
// the user picks, through the restore extraction. Every archiver call goes to the worker.
#pragma once

#include "restore/ArchiveSearch.h"
#include "restore/SearchResultsModel.h"

#include <QDialog>
#include <QMessageBox>

#include <functional>

class ArchiverWorker;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeView;

class FindWindow : public QDialog {
    Q_OBJECT

public:
    // What the window asks of the user; tests put their own in place.
    struct Services {
        std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& text)> message;
        std::function<bool(QWidget* parent, const QString& text)> confirm; // Yes
        std::function<QString(QWidget* parent)> chooseFolder;              // empty: cancelled
    };
    static Services& DefaultServices();

    // Opens on job `jobIndex` of the table (0: the user picks one).
    FindWindow(ArchiverWorker& worker, int jobIndex, QWidget* parent = nullptr);

    SearchResultsModel* Model() const { return model_; }
    bool Searching() const { return search_.Running(); }
    bool Restoring() const { return restoring_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void StartSearch();
    void ArchiveSearched(const ArchiveSearchResult& result);
    void SearchFinished(bool cancelled);
    void RestoreChosen();
    void UpdateButtons();
    int SelectedJob() const;

    ArchiverWorker& worker_;
    ArchiveSearch search_;
    SearchResultsModel* model_;
    QComboBox* cboFindJob_;
    QLineEdit* txtFindName_;
    QPushButton* cmdFind_;
    QTreeView* lvFound_;
    QLabel* lblFindStatus_;
    QPushButton* cmdRestoreFound_;
    QPushButton* cmdFindClose_;
    int archiveCount_ = 0;
    int searched_ = 0;
    bool restoring_ = false;
};

namespace ui {
// Sets Hooks().openFind: the window opens modally over its parent, its archiver calls going to
// `worker` (the restore windows' worker when null).
void RegisterFindWindow(ArchiverWorker* worker);
} // namespace ui
