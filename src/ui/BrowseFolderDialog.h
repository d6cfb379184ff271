// The two folder browsers of the job dialog: "Browse for folders" picks a job's target folder,
// "Browse for folder" picks a folder and a wildcard pattern to save or leave out. Both open on
// the folder last chosen, refuse a folder that does not exist and hand back the folder ending
// in "/".
#pragma once

#include "jobs/FolderChoice.h"

#include <QDialog>

#include <functional>
#include <optional>

class QFileSystemModel;
class QLineEdit;
class QTreeView;

class BrowseFolderDialog : public QDialog {
    Q_OBJECT

public:
    BrowseFolderDialog(folderchoice::Purpose purpose, QWidget* parent = nullptr);

    // The folder and pattern chosen with a valid Ok; empty folder otherwise.
    QString SelectedFolder() const { return selectedFolder_; }
    QString SelectedWildcard() const { return selectedWildcard_; }

    // Shows refusals; tests put their own in place of the message box.
    static std::function<void(QWidget* parent, const QString& text)>& ErrorMessage();

private:
    void SelectFolder(const QString& path);
    void OnOk();

    folderchoice::Purpose purpose_;
    QFileSystemModel* model_ = nullptr;
    QTreeView* tree_ = nullptr;
    QLineEdit* wildcard_ = nullptr;
    QString selectedFolder_;
    QString selectedWildcard_ = QStringLiteral("*.*");
};

// A folder and pattern for a job's lists, or nothing when the user left without a valid choice.
struct SourcePick {
    QString folder;
    QString wildcard;
};
std::optional<SourcePick> BrowseForSources(QWidget* parent);
// A target folder, or empty text.
QString BrowseForTarget(QWidget* parent);
