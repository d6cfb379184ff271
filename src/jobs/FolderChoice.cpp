/*
 * Decides whether a folder picked in a browse dialog is accepted, making it end in a slash and
 * testing that it exists by listing it, and supplies the default wildcard pattern.
 */
#include "FolderChoice.h"

#include "platform/DirSearch.h"

namespace folderchoice {

Result AcceptFolder(const QString& selected, const QString& desktop, Purpose purpose) {
    QString folder = selected;
    // For example, selection "Desktop" with desktop "C:/home/Desktop" yields the full desktop
    // path; a desktop that does not end with the selection leaves the selection as it is.
    if (desktop.endsWith(folder))
        folder = desktop;
    if (!folder.endsWith(u'/') && !folder.endsWith(u'\\'))
        folder += u'/';

    Result r;
    const bool network =
        folder.startsWith(QStringLiteral("\\\\")) || folder.startsWith(QStringLiteral("//"));
    // The search reports "." and ".." in every folder it can list, so any existing folder
    // passes, an empty one included.
    if (network || !platform::FindFiles(folder + QStringLiteral("*")).empty()) {
        r.accepted = true;
        r.folder = folder;
        return r;
    }
    r.message = QStringLiteral("You choose a folder or path that doesn't exist physically\n") +
                (purpose == Purpose::TargetFolder
                     ? QStringLiteral("Please select a valid folder name to create the backup.")
                     : QStringLiteral("Please select a valid folder."));
    return r;
}

QString WildcardOrDefault(const QString& text) {
    return text.isEmpty() ? QStringLiteral("*.*") : text;
}

} // namespace folderchoice
