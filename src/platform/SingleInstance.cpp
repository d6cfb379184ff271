#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The runtime folder ($XDG_RUNTIME_DIR) when it is usable; otherwise a folder of this user in
// the temporary folder. Only consulted when no other instance answered, or to find the lock.
QString LockFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir() &&
        QFileInfo(runtime).isWritable())
        return runtime;
    return QDir::tempPath() + QStringLiteral("/tavro-backup-%1").arg(::getuid());
}

} // namespace

QString SingleInstance::LockFilePath(const QString& executablePath) {
    const QString canonical = QFileInfo(executablePath).canonicalFilePath();
    const QString key =
        canonical.isEmpty() ? QFileInfo(executablePath).absoluteFilePath() : canonical;
    const QByteArray hash =
        QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return LockFolder() + QStringLiteral("/tavro-backup-") + QString::fromLatin1(hash) +
           QStringLiteral(".lock");
}

SingleInstance::SingleInstance(const QString& executablePath)
    : lock_(std::make_unique<QLockFile>(LockFilePath(executablePath))) {
    // Never stale by age: a running instance may hold the lock for months. A lock whose
    // process is gone is still taken over.
    lock_->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Result SingleInstance::TryAcquire() {
    if (lock_->isLocked())
        return Result::Acquired;
    const QString folder = QFileInfo(lock_->fileName()).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        // Only this user's folder in the temporary folder is ever created here.
        if (!QDir().mkdir(folder))
            return Result::Unavailable;
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    }
    // A folder that another user made (or a link planted there) is not used.
    struct stat st;
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid())
        return Result::Unavailable;
    if (lock_->tryLock(0))
        return Result::Acquired;
    return lock_->error() == QLockFile::LockFailedError ? Result::HeldByOther : Result::Unavailable;
}

} // namespace platform
