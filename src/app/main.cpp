// tavro-backup: the desktop program. Start-up in order: refuse a second instance, read the
// preferences, show the splash screen, load the jobs, create the main window hidden, then the
// hidden timer window with the tray icon and the five-second schedule tick.
#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "app/RunController.h"
#include "app/Startup.h"
#include "platform/ProgramFolder.h"
#include "platform/SingleInstance.h"
#include "ui/Branding.h"
#include "ui/FindWindow.h"
#include "ui/JobDialog.h"
#include "ui/RestoreWindows.h"
#include "ui/TimerWindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <cstdio>

int main(int argc, char** argv) {
    const QString noDisplay =
        MissingDisplayProblem([](const char* name) { return qEnvironmentVariable(name); });
    if (!noDisplay.isEmpty()) {
        std::fprintf(stderr, "%s\n", noDisplay.toLocal8Bit().constData());
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("tavro-backup"));
    QApplication::setQuitOnLastWindowClosed(false);

    // A second instance says so and ends before it reads or writes any file of the program.
    platform::SingleInstance instance(QCoreApplication::applicationFilePath());
    if (instance.TryAcquire() == platform::SingleInstance::Result::HeldByOther) {
        // Said on stderr too, for a start from a terminal or a script.
        std::fprintf(stderr, "%s\n",
                     SecondInstanceMessage()
                         .replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
                         .toLocal8Bit()
                         .constData());
        QMessageBox::critical(nullptr, QStringLiteral("Tavro backup"), SecondInstanceMessage());
        return 1;
    }

    StartCore(platform::ProgramFolder(), [] {
        if (State().Splash == 1)
            ui::ShowSplash();
    });

    ui::RegisterJobDialog();
    ArchiverWorker worker;
    // The restore, history and find windows share the one archiver thread.
    ui::RegisterRestoreWindows(&worker);
    ui::RegisterFindWindow(&worker);

    RunController runs(&worker);
    TimerWindow timerForm(&runs, QSystemTrayIcon::isSystemTrayAvailable());
    timerForm.Load();
    const int code = app.exec();
    // The archiver call in progress, if any, ends before the libraries go away; runs still
    // waiting are dropped.
    return code;
}
