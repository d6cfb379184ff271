#include "TimerWindow.h"

#include "Branding.h"
#include "MainWindow.h"
#include "RestoreWindows.h"
#include "WindowHooks.h"
#include "app/JobCommands.h"
#include "app/ProgramState.h"
#include "app/RunController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSystemTrayIcon>

TimerWindow::TimerWindow(RunController* runs, bool trayAvailable, QWidget* parent)
    : QWidget(parent), runs_(runs), trayAvailable_(trayAvailable) {
    setObjectName(QStringLiteral("TimerForm"));
    setWindowTitle(QStringLiteral("TavroTimerForm"));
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
    connect(mnuActive_, &QAction::triggered, this,
            [this] { SetTimerActive(!State().TimerActive); });
    mnuPopup_->addSeparator()->setObjectName(QStringLiteral("spc11"));
    connect(add("mnuAbout", "About..."), &QAction::triggered, this,
            [] { MainWindow::DefaultServices().showAbout(nullptr); });
    mnuPopup_->addSeparator()->setObjectName(QStringLiteral("spc13"));
    connect(add("mnuExit", "Exit"), &QAction::triggered, this, &TimerWindow::Exit);

    tray_ = new QSystemTrayIcon(this);
    tray_->setObjectName(QStringLiteral("PictureIcon"));
    tray_->setContextMenu(mnuPopup_);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        if (r == QSystemTrayIcon::DoubleClick)
            OpenMainWindow();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { tray_->hide(); });
}

TimerWindow::~TimerWindow() {
    delete main_.data();
}

QAction* TimerWindow::Action(const QString& objectName) const {
    return mnuPopup_->findChild<QAction*>(objectName);
}

std::function<void()>& TimerWindow::QuitFunction() {
    static std::function<void()> quit = [] { QCoreApplication::quit(); };
    return quit;
}

void TimerWindow::Load() {
    hide();
    Main(); // created hidden, its list filled
    if (State().Startup == 1 || !trayAvailable_)
        OpenMainWindow();
    else
        State().TimerActive = true;
    SetTimerActive(State().TimerActive);
    if (trayAvailable_)
        tray_->show();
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
        main_ = new MainWindow(runs_, trayAvailable_);
        main_->setAttribute(Qt::WA_DeleteOnClose);
        connect(main_, &MainWindow::timerToggleRequested, this,
                [this] { SetTimerActive(!State().TimerActive); });
        connect(main_, &MainWindow::exitConfirmed, this, &TimerWindow::ConfirmedExit);
        main_->ShowTimerState(State().TimerActive);
    }
    return main_;
}

void TimerWindow::OpenMainWindow() {
    MainWindow* window = Main();
    if (window->isVisible())
        return;
    window->showNormal();
    window->raise();
    window->activateWindow();
}

void TimerWindow::SetTimerActive(bool active) {
    State().TimerActive = active;
    mnuActive_->setChecked(active);
    tray_->setIcon(
        ui::ThemeIcon(active ? QStringLiteral("tray-active") : QStringLiteral("tray-inactive")));
    tray_->setToolTip(QString::fromLatin1(active ? kActiveTip : kInactiveTip));
    if (main_)
        main_->ShowTimerState(active);
}

void TimerWindow::BackupHistory() {
    if (!ui::Hooks().openHistory) {
        QMessageBox::information(nullptr, QStringLiteral("Tavro backup"),
                                 QStringLiteral("This window is not available yet."));
        return;
    }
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
    if (QMessageBox::question(nullptr, QStringLiteral("Tavro backup"),
                              QString::fromLatin1(jobcmd::kExitQuestion),
                              QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes)
        ConfirmedExit();
}

void TimerWindow::ConfirmedExit() {
    tray_->hide();
    if (main_)
        main_->hide();
    QuitFunction()();
}

void TimerWindow::closeEvent(QCloseEvent* event) {
    tray_->hide();
    event->accept();
}
