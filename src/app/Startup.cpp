#include "Startup.h"

#include "Preferences.h"
#include "ProgramState.h"
#include "backup/ArchiverLibrary.h"
#include "jobs/JobStore.h"


#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

namespace {

// True when something accepts a connection on the local X server socket of display `number`:
// the abstract one that Linux servers listen on, or the file in /tmp/.X11-unix.
bool LocalXServerAnswers(const QString& number) {
    const QByteArray path = "/tmp/.X11-unix/X" + number.toLatin1();
    for (const bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true; // cannot tell: let the toolkit try
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0; // an abstract name starts with a NUL byte
        std::memcpy(addr.sun_path + offset, path.constData(), size_t(path.size()));
        const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + offset +
                                           size_t(path.size()) + (abstract ? 0 : 1));
        const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0;
        ::close(fd);
        if (connected)
            return true;
    }
    return false;
}

} // namespace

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
        // A local X display ":N" or ":N.S" is reached through its socket; without one the
        // connection would fail inside the toolkit, which aborts.
        const QString number = display.mid(1).section(u'.', 0, 0);
        bool ok = false;
        number.toInt(&ok);
        if (ok && !LocalXServerAnswers(number))
            return QStringLiteral("tavro-backup: the display ") + display +
                   QStringLiteral(" cannot be reached") + advice;
    }
    return {};
}
