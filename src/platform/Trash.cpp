/*
 * Moves a file into a desktop trash folder so that it can be restored later. MoveToTrash picks a
 * trash on the file's own device: the home trash, else $top/.Trash/$uid, else $top/.Trash-$uid.
 * When none of these works, it falls back to copying the file into the home trash. Each attempt
 * first prepares the folders, then reserves a unique name by creating the .trashinfo file
 * exclusively, and only then renames or copies the file under that same name in files/. On failure
 * the info file is unlinked again, so the trash never lists a file that is not there.
 */
#include "Trash.h"
#include "Text.h"

#include "Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

QByteArray Enc(const QString& s) {
    return QFile::encodeName(s);
}

// Succeeds when mkdir creates the folder or when a folder already stands at `path`; `mode` applies
// only to a folder created here.
bool MakeDir(const QString& path, mode_t mode) {
    if (::mkdir(Enc(path).constData(), mode) == 0)
        return true;
    struct stat st {};
    // lstat is used, so a symbolic link at `path` is refused even when it points at a folder.
    return errno == EEXIST && ::lstat(Enc(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A trash folder usable for writing: files/ and info/ inside it, created when missing.
bool PrepareTrash(const QString& trash) {
    return MakeDir(trash, 0700) && MakeDir(trash + "/files", 0700) &&
           MakeDir(trash + "/info", 0700);
}

// The mount point holding `path`: the last folder on the way up with the same device.
QString TopDir(const QString& path, dev_t dev) {
    // The walk starts at the file's parent folder. Example: for /mnt/usb/docs/a.txt with /mnt/usb
    // mounted, dir goes docs → /mnt/usb; the parent / has another device, so /mnt/usb is returned.
    QString dir = QFileInfo(path).absolutePath();
    while (dir != QStringLiteral("/")) {
        const QString parent = QFileInfo(dir).absolutePath();
        struct stat st {};
        // A failing stat also ends the walk, so the last folder confirmed on the same device is
        // kept.
        if (::stat(Enc(parent).constData(), &st) != 0 || st.st_dev != dev)
            break;
        dir = parent;
    }
    return dir;
}

// Reserves a name in info/ (O_EXCL) and writes the .trashinfo; returns the name chosen.
QString WriteInfo(const QString& trash, const QString& baseName, const QString& pathForInfo) {
    // Everything but "/" is percent-encoded, so "my docs/a b.txt" becomes "my%20docs/a%20b.txt".
    const QByteArray encoded = QUrl::toPercentEncoding(pathForInfo, "/");
    const QByteArray info = "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" +
                            Now().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toUtf8() + "\n";
    // Names tried are "x", "x.2", "x.3" … "x.9999"; after that the result is empty. A name counts
    // as free only when it is unused in both files/ and info/.
    for (int n = 1; n < 10000; ++n) {
        const QString name = n == 1 ? baseName : baseName + u'.' + QString::number(n);
        const QString infoPath = trash + "/info/" + name + ".trashinfo";
        if (QFileInfo::exists(trash + "/files/" + name))
            continue;
        // O_EXCL makes the creation itself the reservation, so two processes never get the same
        // name.
        const int fd =
            ::open(Enc(infoPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // EEXIST moves on to the next name; any other error gives up with an empty name.
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return {};
        }
        // A short or failed write counts as failure, and the partly written info file is removed.
        const bool ok = ::write(fd, info.constData(), size_t(info.size())) == info.size();
        ::close(fd);
        if (!ok) {
            ::unlink(Enc(infoPath).constData());
            return {};
        }
        return name;
    }
    return {};
}

// `pathForInfo` becomes the Path= line: the absolute path for the home trash, or the path relative
// to the top folder for a top-folder trash.
bool MoveInto(const QString& trash, const QString& path, const QString& pathForInfo) {
    if (!PrepareTrash(trash))
        return false;
    const QString name = WriteInfo(trash, QFileInfo(path).fileName(), pathForInfo);
    if (name.isEmpty())
        return false;
    // rename works only within one file system; when it fails, the reserved info file is removed
    // again.
    if (::rename(Enc(path).constData(), Enc(trash + "/files/" + name).constData()) == 0)
        return true;
    ::unlink(Enc(trash + "/info/" + name + ".trashinfo").constData());
    return false;
}

bool CopyInto(const QString& trash, const QString& path) {
    if (!PrepareTrash(trash))
        return false;
    const QString name = WriteInfo(trash, QFileInfo(path).fileName(), path);
    if (name.isEmpty())
        return false;
    const QString target = trash + "/files/" + name;
    // The original is unlinked only after a copy of the same size exists; if that unlink fails,
    // the copy and info file are removed below and the file stays where it was.
    if (QFile::copy(path, target) && QFileInfo(target).size() == QFileInfo(path).size() &&
        ::unlink(Enc(path).constData()) == 0)
        return true;
    QFile::remove(target);
    ::unlink(Enc(trash + "/info/" + name + ".trashinfo").constData());
    return false;
}

} // namespace

QString HomeTrashFolder() {
    return DataHome() + QStringLiteral("/Trash");
}

bool MoveToTrash(const QString& file, QString* error) {
    // The path is made absolute so that Path= and TopDir work on the full path.
    const QString path = QFileInfo(file).absoluteFilePath();
    struct stat st {};
    // lstat trashes a symbolic link itself rather than its target; a missing file reports the
    // system's error text.
    if (::lstat(Enc(path).constData(), &st) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const QString home = HomeTrashFolder();
    // The parent of the home trash is created so that its device can be read; the Trash folder
    // itself is made later by PrepareTrash.
    QDir().mkpath(QFileInfo(home).absolutePath());
    struct stat hs {};
    const bool homeSameDevice =
        ::stat(Enc(QFileInfo(home).absolutePath()).constData(), &hs) == 0 && hs.st_dev == st.st_dev;
    if (homeSameDevice) {
        // If the move into the home trash fails, control still reaches the copy fallback below.
        if (MoveInto(home, path, path))
            return true;
    } else {
        const QString top = TopDir(path, st.st_dev);
        // Example: top /mnt/usb and path /mnt/usb/docs/a.txt give docs/a.txt.
        const QString relative = QDir(top).relativeFilePath(path);
        const QString uid = QString::number(::getuid());
        struct stat ts {};
        const QString shared = top + "/.Trash";
        // A shared .Trash counts only when it is a real folder with the sticky bit.
        if (::lstat(Enc(shared).constData(), &ts) == 0 && S_ISDIR(ts.st_mode) &&
            (ts.st_mode & S_ISVTX) && MoveInto(shared + u'/' + uid, path, relative))
            return true;
        // The per-user folder is created with mode 0700 when it is missing.
        if (MoveInto(top + "/.Trash-" + uid, path, relative))
            return true;
    }
    // Both branches end here when no move succeeded.
    if (CopyInto(home, path))
        return true;
    if (error)
        *error = QStringLiteral("could not move it to the trash");
    return false;
}

} // namespace platform
