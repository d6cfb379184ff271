/*
 * Replaces a file's contents by writing a temporary beside the real target, syncing it and
 * renaming it over the target, so the path holds either the old bytes or the new ones.
 * WriteFileAtomically follows a symbolic link to its target, refuses anything that is not a
 * regular file, and takes the mode from the existing file or from newFileMode less the umask.
 * WriteAll does the writing, looping over short writes.
 */
#include "AtomicWrite.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

bool WriteAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

bool WriteFileAtomically(const QString& file, const QByteArray& data, mode_t newFileMode) {
    QString target = file;
    const QFileInfo info(file);
    if (info.isSymLink()) {
        const QString resolved = info.symLinkTarget();
        if (resolved.isEmpty())
            return false;
        target = resolved;
    }
    const QByteArray path = target.toLocal8Bit();

    mode_t mode = 0;
    struct stat st {};
    if (::stat(path.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return false;
        mode = st.st_mode & 07777;
    } else {
        // The umask can only be read by setting it, so it is set and put back at once; mkstemp
        // creates the temporary as 0600, and the fchmod below gives it the final mode.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = newFileMode & ~mask;
    }

    QByteArray temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, data.constData(), data.size());
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.constData(), path.constData()) == 0;
    if (!ok)
        ::unlink(temp.constData());
    return ok;
}

} // namespace platform
