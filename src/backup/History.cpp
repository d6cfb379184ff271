/*
 * Records each archive a job makes in its history file and rotates that list so it holds at most
 * the job's MaxCopies. AddToHistory reads File1, File2, ... in order. It adds the new archive
 * after the last entry or, when the list is full, shifts the newest entries down and passes the
 * oldest to RemoveOldArchive. That function moves the oldest archive to the trash through the
 * policy's function or unlinks it, and logs any failure to the job log.
 */
#include "History.h"

#include "JobLog.h"
#include "app/Helpers.h"
#include "app/ProgramState.h"
#include "jobs/BackupJob.h"
#include "platform/ProfileString.h"
#include "platform/Trash.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

// The key scan stops at the first empty key or at File1024, whichever comes first.
constexpr int kMaxHistoryKeys = 1024;

QByteArray Key(int n) {
    return "File" + QByteArray::number(n);
}

// Removes the archive that drops out of the history. Failures are reported in the log.
void RemoveOldArchive(const QString& path, const RemovalPolicy& policy) {
    if (!FileExists(path))
        return; // moved or deleted meanwhile: nothing to remove
    // With recycling, a null moveToTrash counts as a failure and is logged with an empty reason.
    if (policy.recycle) {
        // The user chose removal that can be undone: an archive the trash cannot take is kept.
        QString error;
        if (policy.moveToTrash && policy.moveToTrash(path, &error))
            return;
        AppendToJobLog(policy.logPath,
                       {QStringLiteral("   Old backup kept, it could not be moved to the trash: ") +
                        path + QStringLiteral(" (") + error + u')'});
        return;
    }
    // Without recycling the file is deleted outright, and errno from a failed unlink gives the
    // logged reason.
    if (::unlink(QFile::encodeName(path).constData()) == 0)
        return;
    const QString reason = QString::fromLocal8Bit(std::strerror(errno));
    AppendToJobLog(policy.logPath, {QStringLiteral("   Old backup not removed: ") + path +
                                    QStringLiteral(" (") + reason + u')'});
}

} // namespace

QString HistoryFilePath(const QString& jobsFolder, const QString& jobFileName) {
    return jobsFolder + jobFileName + QStringLiteral(".bda");
}

QString HistoryFilePath(const QString& jobFileName) {
    return HistoryFilePath(State().JobsFolder, jobFileName);
}

bool RecycleFile(const QString& path, QString* error) {
    return platform::MoveToTrash(path, error);
}

void AddToHistory(const QString& archive, const QString& historyFile, const BackupJob& job,
                  const RemovalPolicy& policy) {
    const QByteArray section = "History";
    const QByteArray value = archive.toUtf8();
    // A new history file gets File1 at once, before MaxCopies is looked at.
    if (!FileExists(historyFile)) {
        platform::WriteProfileBytes(historyFile, section, Key(1), value);
        return;
    }
    // A history file that exists but cannot be loaded leaves the history unchanged, and no archive
    // is removed.
    std::optional<platform::IniDocument> doc = platform::IniDocument::Load(historyFile);
    if (!doc)
        return;
    int n = 0;
    bool recorded = false;
    for (int k = 1; k <= kMaxHistoryKeys; ++k) {
        const QByteArray v = doc->Read(section, Key(k));
        // n ends as the number of the last filled key before the first empty one. An archive
        // already listed, compared without case, is not added again.
        if (v.isEmpty())
            break;
        n = k;
        if (QString::fromUtf8(v).compare(archive, Qt::CaseInsensitive) == 0)
            recorded = true;
    }
    const int maxCopies = job.MaxCopies();
    // Once the file exists, a MaxCopies of 1 or less adds nothing and rotates nothing.
    if (recorded || maxCopies <= 1)
        return;
    if (n + 1 <= maxCopies) {
        doc->Write(section, Key(n + 1), value);
        doc->Save(historyFile);
        return;
    }
    // Example with MaxCopies 3, File1 to File3 holding A, B, C, and new archive D: newest holds B
    // and C and A is removed. Then File1 = B, File2 = C and File3 = D; File4 is empty, so the
    // blanking loop stops at once.
    const int m = maxCopies;
    QList<QByteArray> newest;
    for (int k = n - m + 2; k <= n; ++k)
        newest.append(doc->Read(section, Key(k)));
    RemoveOldArchive(QString::fromUtf8(doc->Read(section, Key(1))), policy);
    for (int k = 1; k <= m - 1; ++k)
        doc->Write(section, Key(k), newest[k - 1]);
    doc->Write(section, Key(m), value);
    // When the list was longer than MaxCopies, the keys after File m that still hold text are
    // overwritten with a blank.
    for (int k = m + 1; k <= n + 1; ++k) {
        if (doc->Read(section, Key(k)).isEmpty())
            break;
        doc->Write(section, Key(k), " ");
    }
    doc->Save(historyFile);
}
