// The restore window: pick an archive (or take the one handed over), list it, choose the
// target folder (creating one if needed), set the options, give a ZIP password and extract.
// Checking, listing and extracting run on the archiver worker; the window stays usable
// meanwhile and a second extraction cannot start on top of a running one.
#pragma once

#include "restore/ArchiveListing.h"

#include <QDialog>
#include <QMessageBox>

#include <functional>

class ArchiverWorker;
class QCheckBox;
class QFileSystemModel;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QStatusBar;
class QToolButton;
class QTreeView;
class RestoreListModel;

class RestoreWindow : public QDialog {
    Q_OBJECT

public:
    // What the window asks of the user outside itself; tests replace them.
    struct Services {
        std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& text)> message;
        std::function<QString(QWidget* parent)> openFile; // empty when cancelled
        // Shows the password prompt; nothing when it was cancelled or closed.
        std::function<std::optional<QString>(QWidget* parent)> askPassword;
    };
    static Services& DefaultServices();

    explicit RestoreWindow(ArchiverWorker* worker, QWidget* parent = nullptr);

    // Opens `path` (empty: nothing) as the window does on loading with FileToRestore set and
    // after the open-file button: checks it, lists it, offers the password for ZIP.
    void OpenArchive(const QString& path);

    // The folder selected in the tree (the target), and selecting one.
    QString TargetFolder() const;
    void SelectFolder(const QString& path);

    RestoreListModel* Model() const { return model_; }
    restore::ArchiveType OpenType() const { return type_; }
    bool Extracting() const { return extracting_; }

signals:
    // An opening attempt ended (listed, refused or failed).
    void OpenFinished(bool listed);
    // A Restore click's library calls ended; `completed` when every call succeeded.
    void ExtractionFinished(bool completed);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void reject() override;

private:
    void BuildWidgets();
    void Message(QMessageBox::Icon icon, const QString& text);
    void OpenFileClicked();
    void PasswordClicked();
    void CreateFolderClicked();
    void RestoreClicked();
    void ExtractAllClicked(bool checked);
    void TargetChanged();
    void RevealFolder(const QModelIndex& index);
    void SetBusy(bool busy);

    ArchiverWorker* worker_;
    RestoreListModel* model_;
    QFileSystemModel* folders_;
    restore::ArchiveType type_ = restore::ArchiveType::None;
    QString archive_; // the listed archive, absolute
    QString scrollPending_;
    bool revealQueued_ = false;
    int openSerial_ = 0;
    bool opening_ = false;
    bool extracting_ = false;

    QLineEdit* txtFile_;
    QToolButton* cmOpenfile_;
    QTreeView* lvMainRes_;
    QPushButton* cmdPass_;
    QFrame* shape1_;
    QLabel* lblPassMessage_;
    QTreeView* folderTree_;
    QLineEdit* txtDirName_;
    QPushButton* cmdCreateFolder_;
    QCheckBox* chkExtractAll_;
    QCheckBox* chkSubFolders_;
    QCheckBox* chkOverwrite_;
    QLabel* lblWarning_;
    QPushButton* cmdRestore_;
    QPushButton* cmdSalir_;
    QStatusBar* statusRestore_;
    QLabel* panel_[3];
};
