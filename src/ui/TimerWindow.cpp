/*
 * Runs the hidden widget behind the tray icon: it builds the tray menu, owns the main window (made
 * on demand by Main and deleted in the destructor), and shows the run controller's progress and
 * the warnings in the tray's icon and tip. Load must run after construction; it decides whether
 * the main window shows, hooks warning checks onto the run timer's ticks and starts that timer.
 * Timer toggles, progress, run completion and warning changes all rebuild the icon and tip through
 * UpdateTrayLook. The history and restore commands reach their windows only through Hooks().
 */
#include "TimerWindow.h"

#include "Branding.h"
#include "MainWindow.h"
#include "RestoreWindows.h"
#include "WindowHooks.h"
#include "app/JobCommands.h"
#include "app/ProgramState.h"
#include "app/RunController.h"
#include "app/Warnings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QStyle>
#include <QSystemTrayIcon>

TimerWindow::TimerWindow(RunController* runs, bool trayAvailable, QWidget* parent)
    : QWidget(parent), runs_(runs), trayAvailable_(trayAvailable) {
    setObjectName(QStringLiteral("TimerForm"));
    setWindowTitle(QStringLiteral("TavroTimerForm"));
    // Never drawn on screen: the widget exists to own the menu, the tray icon and the main window.
    setAttribute(Qt::WA_DontShowOnScreen);

    mnuPopup_ = new QMenu(QStringLiteral("Principal"), this);
    mnuPopup_->setObjectName(QStringLiteral("mnuPopup"));
    auto add = [this](const char* name, const char* text) {
        QAction* a = mnuPopup_->addAction(QString::fromLatin1(text));
        a->setObjectName(QString::fromLatin1(name));
        return a;
    };
    QAction* open = add("mnuMain", "Open main window");
    QFont bold = open->font();
    bold.setBold(true);
    open->setFont(bold); // the default item
    mnuPopup_->setDefaultAction(open);
    connect(open, &QAction::triggered, this, &TimerWindow::OpenMainWindow);
    mnuPopup_->addSeparator()->setObjectName(QStringLiteral("spc10"));
    connect(add("mnuBackHist", "Backup history"), &QAction::triggered, this,
            &TimerWindow::BackupHistory);
    connect(add("mnuRestoreBack", "Restore backup"), &QAction::triggered, this,
            &TimerWindow::RestoreBackup);
    mnuActive_ = add("mnuActive", "Timer active");
    mnuActive_->setCheckable(true);
    mnuActive_->setChecked(true);
    // Toggles from the stored state, not from the action's own checked flag, and SetTimerActive
    // then sets the check mark to match.
    connect(mnuActive_, &QAction::triggered, this,
            [this] { SetTimerActive(!State().TimerActive); });
    // Only while a backup is in progress.
    mnuStop_ = add("mnuStop", "Stop backup");
    mnuStop_->setEnabled(false);
    // If StopRun returns false, the item stays enabled so the stop can be asked for again.
    connect(mnuStop_, &QAction::triggered, this, [this] {
        if (runs_->StopRun())
            mnuStop_->setEnabled(false);
    });
    mnuPopup_->addSeparator()->setObjectName(QStringLiteral("spc11"));
    connect(add("mnuAbout", "About..."), &QAction::triggered, this,
            [] { MainWindow::DefaultServices().showAbout(nullptr); });
    mnuPopup_->addSeparator()->setObjectName(QStringLiteral("spc13"));
    connect(add("mnuExit", "Exit"), &QAction::triggered, this, &TimerWindow::Exit);

    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName(QStringLiteral("PictureIcon"));
    tray_->setContextMenu(mnuPopup_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // Other activation reasons are ignored here.
        if (r == QSystemTrayIcon::DoubleClick)
            OpenMainWindow();
    });
    // A click on a notice opens the main window.
    connect(tray_, &QSystemTrayIcon::messageClicked, this, &TimerWindow::OpenMainWindow);
    // Hides the icon before the application ends, so that it goes away with the program.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { tray_->hide(); });
    // While a backup is in progress the tip is its one-line summary.
    connect(runs_, &RunController::ProgressChanged, this, [this] {
        // Enabled only while a run is going and no stop has been asked for yet.
        mnuStop_->setEnabled(runs_->Running() && !runs_->StopRequested());
        UpdateTrayLook();
    });
    connect(runs_, &RunController::RunCompleted, this, [this] {
        mnuStop_->setEnabled(false);
        UpdateTrayLook();
    });
    // Registers for failure, stale and warning-change notices; the destructor clears this only if
    // it is still the one set.
    State().WarningObserver = this;
}

TimerWindow::~TimerWindow() {
    if (State().WarningObserver == this)
        State().WarningObserver = nullptr;
    // The main window is made without a parent, so it is deleted here; when main_ already reads
    // null, the delete does nothing.
    delete main_.data();
}

std::function<void(QSystemTrayIcon*, const QString&)>& TimerWindow::NoticeFunction() {
    // A static, assignable function, so callers can change how notices are shown; the default
    // shows a 15-second warning balloon only when the icon is visible and the platform supports
    // balloons.
    static std::function<void(QSystemTrayIcon*, const QString&)> notice = [](QSystemTrayIcon* tray,
                                                                             const QString& text) {
        if (tray->isVisible() && QSystemTrayIcon::supportsMessages())
            tray->showMessage(QStringLiteral("Tavro Backup"), text, QSystemTrayIcon::Warning,
                              15000);
    };
    return notice;
}

void TimerWindow::FailureNotice(int index, const QString& text) {
    (void)index;
    NoticeFunction()(tray_, text);
}

void TimerWindow::StaleNotice(const QString& text) {
    NoticeFunction()(tray_, text);
}

void TimerWindow::WarningsChanged() {
    UpdateTrayLook();
}

namespace {

// The icon with a warning sign over its upper right part (the lower right one carries the
// timer's inactive mark). Drawn in device pixels, so that it sits right at any scale.
QIcon WithWarningSign(const QIcon& icon) {
    const QIcon sign = QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
    QIcon out;
    for (const int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap = icon.pixmap(size, size);
        // Sizes the icon cannot render are left out of the result.
        if (pixmap.isNull())
            continue;
        const qreal ratio = pixmap.devicePixelRatio();
        // With the ratio at 1, w and the drawing rectangle are in device pixels; the ratio is put
        // back after painting so the icon keeps its logical size.
        pixmap.setDevicePixelRatio(1);
        const int w = pixmap.width();
        // The sign takes about five eighths of the width: 16 px gives 17*5/8 = 10, 32 px gives
        // 33*5/8 = 20, drawn flush with the top right corner.
        const int s = (w + 1) * 5 / 8;
        QPixmap mark = sign.pixmap(s, s);
        mark.setDevicePixelRatio(1);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(QRect(w - s, 0, s, s), mark);
        p.end();
        pixmap.setDevicePixelRatio(ratio);
        out.addPixmap(pixmap);
    }
    return out;
}

} // namespace

void TimerWindow::UpdateTrayLook() {
    const bool active = State().TimerActive;
    const QString warning = WarningSummary();
    // An empty summary means no sign on the icon and no extra line in the tip.
    warningShown_ = !warning.isEmpty();
    QIcon icon =
        ui::ThemeIcon(active ? QStringLiteral("tray-active") : QStringLiteral("tray-inactive"));
    if (warningShown_)
        icon = WithWarningSign(icon);
    tray_->setIcon(icon);
    QString tip = QString::fromLatin1(active ? kActiveTip : kInactiveTip);
    // While a backup is in progress the tip is its one-line summary.
    const RunProgress& progress = runs_->CurrentProgress();
    // A run whose job name is still empty keeps the active or inactive tip.
    if (runs_->Running() && !progress.jobName.isEmpty())
        tip = progress.Summary();
    // The warning goes on its own line under whichever tip was chosen.
    if (warningShown_)
        tip += u'\n' + warning;
    tray_->setToolTip(tip);
}

// Finds a menu item by its object name, such as mnuStop; null when none matches.
QAction* TimerWindow::Action(const QString& objectName) const {
    return mnuPopup_->findChild<QAction*>(objectName);
}

std::function<void()>& TimerWindow::QuitFunction() {
    // Assignable, so exiting can be made to do something other than quitting the application.
    static std::function<void()> quit = [] { QCoreApplication::quit(); };
    return quit;
}

void TimerWindow::Load() {
    hide();
    Main(); // created hidden, its list filled
    // With Startup equal to 1, or with no system tray to live in, the main window shows at once;
    // otherwise the program starts in the tray with the timer forced on.
    if (State().Startup == 1 || !trayAvailable_)
        OpenMainWindow();
    else
        State().TimerActive = true;
    // Applies the state to the menu check, the tray look and the main window even when it is
    // unchanged.
    SetTimerActive(State().TimerActive);
    if (trayAvailable_)
        tray_->show();
    // Jobs become stale as time passes: the warnings are looked at on every tick.
    connect(&runs_->Timer(), &QTimer::timeout, this, [] { CheckWarnings(); });
    CheckWarnings();
    UpdateTrayLook();
    // The timer starts only after the first check, so the tray is already current before the first
    // tick.
    runs_->StartTimer();
    // Settings files that could not be read are named, without stopping the program.
    if (!State().LoadProblems.isEmpty()) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavro backup"),
                                    State().LoadProblems.join(u'\n'), QMessageBox::Ok, Main());
        box->setObjectName(QStringLiteral("loadProblems"));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
}

MainWindow* TimerWindow::Main() {
    if (!main_) {
        // With WA_DeleteOnClose a closed main window is destroyed; once main_ reads null, the next
        // call builds a new one.
        main_ = new MainWindow(runs_, trayAvailable_);
        main_->setAttribute(Qt::WA_DeleteOnClose);
        connect(main_, &MainWindow::timerToggleRequested, this,
                [this] { SetTimerActive(!State().TimerActive); });
        connect(main_, &MainWindow::exitConfirmed, this, &TimerWindow::ConfirmedExit);
        // A new window learns the timer state here, because SetTimerActive reaches only an
        // existing one.
        main_->ShowTimerState(State().TimerActive);
    }
    return main_;
}

void TimerWindow::OpenMainWindow() {
    MainWindow* window = Main();
    // An already visible window is left as it is, not raised.
    if (window->isVisible())
        return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

void TimerWindow::SetTimerActive(bool active) {
    State().TimerActive = active;
    mnuActive_->setChecked(active);
    UpdateTrayLook();
    if (main_)
        main_->ShowTimerState(active);
}

void TimerWindow::BackupHistory() {
    // Hooks are set by RegisterRestoreWindows; until then the tray commands only report that the
    // window is not available.
    if (!ui::Hooks().openHistory) {
        QMessageBox::information(nullptr, QStringLiteral("Tavro backup"),
                                 QStringLiteral("This window is not available yet."));
        return;
    }
    // With a null parent and an empty job name, the history window opens without an owner and lets
    // the user pick the job.
    ui::Hooks().openHistory(nullptr, QString());
}

void TimerWindow::RestoreBackup() {
    if (!ui::Hooks().openRestore) {
        QMessageBox::information(nullptr, QStringLiteral("Tavro backup"),
                                 QStringLiteral("This window is not available yet."));
        return;
    }
    // The tray's command opens on the archive last chosen in the history window (the main
    // window's opens an empty one).
    ui::Hooks().openRestore(nullptr, ui::FileToRestore());
}

void TimerWindow::Exit() {
    // Quits only when ConfirmExit returns true; the main window's exitConfirmed signal reaches the
    // same ConfirmedExit.
    if (MainWindow::ConfirmExit(nullptr, runs_))
        ConfirmedExit();
}


void TimerWindow::ConfirmedExit() {
    // The icon and the main window are hidden before the quit call, so nothing stays on screen
    // while the event loop ends.
    tray_->hide();
    if (main_)
        main_->hide();
    QuitFunction()();
}

void TimerWindow::closeEvent(QCloseEvent* event) {
    // Closing this hidden widget hides the tray icon but does not quit by itself.
    tray_->hide();
    event->accept();
}
