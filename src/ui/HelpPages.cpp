/*
 * Finds HTML help pages for an executable folder. FindHelpPage accepts only names matching a
 * lower-case pattern, then tries each folder from HelpFolders in order and returns the first
 * readable file's absolute path. A mutex-guarded override, when not empty, replaces the running
 * executable's folder.
 */
#include "HelpPages.h"

#include "platform/ProgramFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

namespace ui::help {

namespace {

QMutex gFolderMutex;
QString gExecutableFolder;

} // namespace

QStringList HelpFolders(const QString& exeFolder) {
    // The installed layout comes first, so a help/ folder beside the executable is used only when
    // the share/doc folder lacks the page.
    return {QDir::cleanPath(exeFolder + QStringLiteral("/../share/doc/tavro-backup/help")),
            QDir::cleanPath(exeFolder + QStringLiteral("/help"))};
}

QString FindHelpPage(const QString& exeFolder, const QString& page) {
    // Only plain page names: a name can never reach outside the help folder.
    static const QRegularExpression kPageName(QStringLiteral("^[a-z0-9][a-z0-9-]*$"));
    if (!kPageName.match(page).hasMatch())
        return {};
    for (const QString& folder : HelpFolders(exeFolder)) {
        const QFileInfo file(folder + u'/' + page + QStringLiteral(".html"));
        if (file.isFile() && file.isReadable())
            return file.absoluteFilePath();
    }
    return {};
}

void SetExecutableFolder(const QString& folder) {
    QMutexLocker lock(&gFolderMutex);
    gExecutableFolder = folder;
}

QString ExecutableFolder() {
    QMutexLocker lock(&gFolderMutex);
    return gExecutableFolder.isEmpty() ? platform::ExecutableFolder() : gExecutableFolder;
}

} // namespace ui::help
