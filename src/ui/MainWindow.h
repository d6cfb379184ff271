// The main window: the job list, its menus, toolbar and four-panel status bar. A thin view:
// each command calls the core (jobcmd, RunController, preferences) or opens another window
// through ui::Hooks(); the rules and the texts of the list live in the core.
#pragma once

#include "app/ProgramState.h"

#include <QMainWindow>
#include <QMap>
#include <QUrl>

#include <functional>

class JobListModel;
class QAction;
class QLabel;
class QListView;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QTreeView;
class RunController;
struct RunProgress;

class MainWindow : public QMainWindow, public CoreObserver {
    Q_OBJECT

public:
    // What the window hands to the desktop. Tests put their own functions in place.
    struct Services {
        std::function<bool(const QUrl&)> openUrl;
        std::function<bool(QWidget* parent, const QString& page)> openHelp;
        std::function<void(QWidget* parent)> showAbout;
    };
    static Services& DefaultServices();

    // `trayAvailable`: whether the program has an icon in the notification area; without one
    // the window says so in its status bar, is never hidden by a minimize, and its close box
    // ends the program (after the Exit question) instead of leaving nothing on screen.
    MainWindow(RunController* runs, bool trayAvailable, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Shows the scheduler's state: the "Timer active" check and status panel 2.
    void ShowTimerState(bool active);

    QAction* Action(const QString& objectName) const { return actions_.value(objectName); }
    QMenu* ActionsMenu() const { return actionsMenu_; }

    // CoreObserver
    void JobTableReloaded(int jobCount) override;
    void StatusPanelChanged(int panel, const QString& text) override;
    void JobChanged(int index) override;
    void RunStarted(int index) override;
    void RunFinished(int index) override;
    void RunReported(int index, bool success, const QString& message,
                     const QString& logError) override;
    // The stale and failing marks of the list follow the core's warnings.
    void WarningsChanged() override;

    // Asks before the program ends: the Exit question, or, while a backup is in progress,
    // whether to stop it first (a Yes then stops it). True when the program is to end.
    static bool ConfirmExit(QWidget* parent, RunController* runs);

signals:
    // "Timer active" from the menu or panel 2: the owner of the tray icon toggles the flag.
    void timerToggleRequested();
    // Exit was confirmed.
    void exitConfirmed();

protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QAction* AddAction(QMenu* menu, const QString& name, const QString& text,
                       void (MainWindow::*slot)());
    void BuildMenus();
    void BuildToolbar();
    void BuildList();
    void BuildStatusBar();
    void Load();
    void FitColumns();
    void Message(const QString& text);
    bool Ask(const QString& text);
    QList<int> SelectedJobs() const; // job indices of the selected rows, ascending
    void ShowEnabledState(int jobIndex);
    void PanelDoubleClicked(int panel);
    void NotAvailable();

    // Commands
    void NewJob();
    void Configure();
    void DeleteJobs();
    void Rename();
    void ToggleEnabled();
    void BackupNow();
    void History();
    void BackupHistory();
    void FindFile();
    void RestoreBackup();
    void Preferences();
    void ClearLog();
    void ViewLog();
    void HelpContents();
    void HelpIndex();
    void HelpUsing();
    void WebSite();
    void About();
    void SmallIcons();
    void LargeIcons();
    void TimerActive();
    void Exit();
    void StopBackup();
    void BuildRunPanel(QWidget* container);
    void ShowProgress(const RunProgress& progress);
    void RowActivated(const QModelIndex& index);
    void RowDoubleClicked();

    RunController* runs_;
    bool trayAvailable_;
    JobListModel* model_ = nullptr;
    QStackedWidget* views_ = nullptr;
    QTreeView* lvMain_ = nullptr;
    QListView* lvIcons_ = nullptr;
    QMenu* actionsMenu_ = nullptr;
    QMap<QString, QAction*> actions_;
    QToolButton* enabledButton_ = nullptr;
    QLabel* panels_[4] = {};
    QLabel* noTray_ = nullptr;
    QLabel* running_ = nullptr;
    QWidget* pnlRun_ = nullptr;
    QLabel* lblRun_ = nullptr;
    QProgressBar* prgRun_ = nullptr;
    QPushButton* cmdStop_ = nullptr;
};
