/*
 * Builds the XDG autostart entry that starts the program at login and installs or removes it.
 * DesktopExecValue quotes the executable for the Exec key, AutostartFileText wraps that in a fixed
 * entry, and WriteAutostartEntry writes it atomically. An empty Exec value means the path cannot
 * be stored, and each later step stops on it.
 */
#include "Autostart.h"

#include "AtomicWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace platform {

QString AutostartFilePath() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as every XDG-aware program does.
    if (config.isEmpty() || !QDir::isAbsolutePath(config))
        config = QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(config) + QStringLiteral("/autostart/tavro-backup.desktop");
}

QString DesktopExecValue(const QString& executable) {
    if (!executable.startsWith(u'/'))
        return {};
    QString quoted = QStringLiteral("\"");
    for (const QChar c : executable) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return {};
        // Example: /opt/a$b becomes "/opt/a\$b" here, and after the key-file escaping below
        // "/opt/a\\$b".
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%'; // a field code is "%x"; "%%" is a literal percent sign
        quoted += c;
    }
    quoted += u'"';
    // The Exec value is itself a string of the key file, where a backslash is written "\\".
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    return quoted;
}

QByteArray AutostartFileText(const QString& executable) {
    const QString exec = DesktopExecValue(executable);
    if (exec.isEmpty())
        return {};
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Tavro Backup\n"
                                  "Comment=Scheduled backups in the background\n"
                                  "Icon=tavro-backup\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n"
                                  "Exec=");
    text += exec + u'\n';
    return text.toUtf8();
}

bool WriteAutostartEntry(const QString& executable, QString* error) {
    const QByteArray text = AutostartFileText(executable);
    if (text.isEmpty()) {
        if (error)
            *error =
                QStringLiteral("the program's path cannot be written in an autostart entry: ") +
                executable;
        return false;
    }
    const QString file = AutostartFilePath();
    const QString folder = QFileInfo(file).absolutePath();
    if (!QDir().mkpath(folder) || !WriteFileAtomically(file, text, 0644)) {
        if (error)
            *error = QStringLiteral("cannot write ") + file;
        return false;
    }
    return true;
}

bool RemoveAutostartEntry(QString* error) {
    const QString file = AutostartFilePath();
    const QFileInfo info(file);
    // A dangling link reports exists() as false, yet it still has to be removed.
    if (!info.exists() && !info.isSymLink())
        return true;
    if (!QFile::remove(file)) {
        if (error)
            *error = QStringLiteral("cannot remove ") + file;
        return false;
    }
    return true;
}

} // namespace platform
