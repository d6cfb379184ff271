#include "Startup.h"

#include "Preferences.h"
#include "ProgramState.h"
#include "backup/ArchiverLibrary.h"
#include "jobs/JobStore.h"

#include <QFileInfo>

void StartCore(const QString& programFolder, const std::function<void()>& afterPreferences) {
    ProgramState& s = State();
    s.SuccessCount = 0;
    s.ErrorCount = 0;
    SetProgramPaths(programFolder);
    ReadPreferences();
    if (afterPreferences)
        afterPreferences();
    // Results ignored: a missing LZH library only matters when an LZH job runs, and that run
    // reports it.
    ArchiverLibrary& lzh = ArchiverLibrary::For(ArchiverKind::Lzh);
    lzh.SetBackGroundMode(-1);
    lzh.SetCursorMode(-1);
    LoadJobs();
    if (s.CurrentJob == 0)
        s.CurrentJob = 1;
    s.TimerActive = true;
}

QString SecondInstanceMessage() {
    return QStringLiteral("A previous instance of Tavro Backup is already running...\r\n"
                          "If you don't see the Tavro Backup icon in the taskbar\r\n"
                          "may be hidden by windows, this normally occurs when\r\n"
                          "windows restart by it self.\r\n"
                          "Please press Ctrl+Alt+Del once and terminate the\r\n"
                          "Tavro Backup process and run it again.");
}

QString MissingDisplayProblem(const std::function<QString(const char*)>& env) {
    const QString platform = env("QT_QPA_PLATFORM");
    // A platform chosen on purpose (offscreen, vnc, ...) needs no display of ours to check.
    if (!platform.isEmpty() && !platform.startsWith(u"xcb") && !platform.startsWith(u"wayland"))
        return {};
    const QString display = env("DISPLAY");
    const QString wayland = env("WAYLAND_DISPLAY");
    const QString advice =
        QStringLiteral("; to run backups without a display use tavro-cli (tavro-cli --help)");
    if (display.isEmpty() && wayland.isEmpty())
        return QStringLiteral("tavro-backup: no display (neither DISPLAY nor WAYLAND_DISPLAY is "
                              "set)") +
               advice;
    if (wayland.isEmpty() && display.startsWith(u':')) {
        // A local X display ":N" or ":N.S" is reached through its socket; without it the
        // connection would fail inside the toolkit, which aborts.
        const QString number = display.mid(1).section(u'.', 0, 0);
        bool ok = false;
        number.toInt(&ok);
        if (ok && !QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X") + number))
            return QStringLiteral("tavro-backup: the display ") + display +
                   QStringLiteral(" cannot be reached") + advice;
    }
    return {};
}
