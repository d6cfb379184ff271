/*
 * Decides where the executable and the program's state files live, preferring the executable's
 * folder when it is writable.
 */
#include "ProgramFolder.h"
#include "Text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace platform {

QString ExecutableFolder() {
    if (QCoreApplication::instance())
        return QCoreApplication::applicationDirPath();
    // Without a QCoreApplication, the executable path is read from the /proc/self/exe link.
    const QFileInfo exe(QStringLiteral("/proc/self/exe"));
    return QFileInfo(exe.symLinkTarget()).absolutePath();
}

QString ProgramFolder() {
    const QString exeFolder = ExecutableFolder();
    if (::access(QFile::encodeName(exeFolder).constData(), W_OK) == 0)
        return exeFolder;
    const QString folder = DataHome() + QStringLiteral("/tavro-backup");
    // A failed mkpath is not reported; the path is returned anyway.
    QDir().mkpath(folder);
    return folder;
}

} // namespace platform
