/*
 * Path checks built on POSIX calls. FileExists first stats the path as written and then scans the
 * folder with readdir for a name that matches without regard to case. The other helpers are plain
 * text splits.
 */
#include "Helpers.h"

#include "platform/Text.h"

#include <QDir>
#include <QFile>

#include <dirent.h>
#include <sys/stat.h>

namespace {

bool IsRegularFile(const QByteArray& path) {
    struct stat st;
    return ::stat(path.constData(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool FileExists(const QString& path) {
    // For "/a/b" the separator is at 2, giving folder "/a" and name "b". For "/x" the folder is
    // "/", and for "x" it is ".".
    const qsizetype sep = platform::LastSeparator(path);
    const QString name = path.mid(sep + 1);
    // A path that ends in a separator has an empty name and is never a file.
    if (path.isEmpty() || name.isEmpty())
        return false;
    // The path as written first: '*', '?' and '"' are ordinary characters of a name here.
    const QString folder = sep < 0    ? QStringLiteral(".")
                           : sep == 0 ? QStringLiteral("/")
                                      : path.left(sep);
    const QString literal = folder + u'/' + name;
    if (IsRegularFile(QFile::encodeName(literal)))
        return true;
    // Then a name that differs only in letter case, compared as text, never as a pattern.
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        const QString entry = QFile::decodeName(e->d_name);
        // Each candidate is stat'ed again, so a folder whose name matches does not count.
        if (entry.compare(name, Qt::CaseInsensitive) == 0 &&
            IsRegularFile(QFile::encodeName(folder + u'/' + entry))) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool FolderExists(const QString& path) {
    struct stat st;
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

QString GetExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // "archive.tar.gz" gives "gz", and "README" is returned whole.
    return dot < 0 ? name : name.mid(dot + 1);
}

QString SplitPath(const QString& path, int part) {
    const qsizetype sep = platform::LastSeparator(path);
    if (sep < 0)
        return path;
    // For "jobs/a.tvj", part 1 gives "a.tvj" and any other part gives "jobs".
    return part == 1 ? path.mid(sep + 1) : path.left(sep);
}
