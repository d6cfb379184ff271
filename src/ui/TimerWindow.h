// The hidden window that keeps the program resident: it owns the notification-area icon with
// its tips and popup menu, the schedule timer (through RunController) and the main window,
// which it creates hidden, shows on request and creates afresh after the user closed it.
#pragma once

#include "app/ProgramState.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class MainWindow;
class QAction;
class QMenu;
class QSystemTrayIcon;
class RunController;

class TimerWindow : public QWidget, public CoreObserver {
    Q_OBJECT

public:
    inline static const char* kActiveTip = "Tavro Backup - Active";
    inline static const char* kInactiveTip = "Tavro Backup - Inactive";

    // `trayAvailable`: whether the desktop has a notification area. Without one the main
    // window is shown at start and says so.
    TimerWindow(RunController* runs, bool trayAvailable, QWidget* parent = nullptr);
    ~TimerWindow() override;

    // The load: opens the main window when the preference "Startup" is 1 (or when there is no
    // tray), otherwise sets the timer active; then shows the icon and starts the timer.
    void Load();

    // The main window, created (hidden) when there is none.
    MainWindow* Main();
    // "Open main window": shows it in its normal state unless it is visible already.
    void OpenMainWindow();
    // Sets TimerActive and shows it everywhere: icon, tip, both menus' checks, panel 2.
    void SetTimerActive(bool active);

    QSystemTrayIcon* TrayIcon() const { return tray_; }
    QMenu* PopupMenu() const { return mnuPopup_; }
    QAction* Action(const QString& objectName) const;

    // Ends the program after Exit was confirmed; tests put their own function in place.
    static std::function<void()>& QuitFunction();

    // Shows a desktop notice through the icon; tests put their own function in place.
    static std::function<void(QSystemTrayIcon* tray, const QString& text)>& NoticeFunction();

    // The warnings (this window is the core's warning observer): a failed run and the day's
    // stale jobs raise a notice whose click opens the main window; the icon shows a warning
    // state and its tip a line naming the stale and failing jobs.
    void FailureNotice(int index, const QString& text) override;
    void StaleNotice(const QString& text) override;
    void WarningsChanged() override;
    bool WarningShown() const { return warningShown_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void Exit();
    void BackupHistory();
    void RestoreBackup();
    void ConfirmedExit();
    // The icon and tip for the timer's state and the warnings.
    void UpdateTrayLook();

    RunController* runs_;
    bool trayAvailable_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* mnuPopup_ = nullptr;
    QAction* mnuActive_ = nullptr;
    QAction* mnuStop_ = nullptr;
    QPointer<MainWindow> main_;
    bool warningShown_ = false;
};
