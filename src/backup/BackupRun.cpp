#include "BackupRun.h"

#include "CommandLine.h"
#include "FileCollection.h"
#include "JobLog.h"
#include "Runners.h"
#include "app/ProgramState.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "platform/DirSearch.h"

#include <QLocale>

#include <algorithm>

namespace {

bool TargetFolderExists(const QString& targetDir) {
    // The search for the folder itself (a trailing separator is not part of its name).
    QString folder = targetDir;
    while (folder.size() > 1 && (folder.endsWith(u'/') || folder.endsWith(u'\\')))
        folder.chop(1);
    if (folder.isEmpty())
        return false;
    for (const platform::DirEntry& e : platform::FindFiles(folder))
        if (e.isDirectory)
            return true;
    return folder == u"/";
}

// The first separator character of a locale format, or the fallback when it has none that a
// date or time text would use.
QChar Separator(const QString& format, const QString& allowed, QChar fallback) {
    for (const QChar c : format)
        if (!c.isLetter())
            return allowed.contains(c) ? c : fallback;
    return fallback;
}

} // namespace

void StampJob(uint8_t index) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return;
    const QDateTime now = platform::Now();
    const QLocale locale = QLocale::system();
    const QChar ds = Separator(locale.dateFormat(QLocale::ShortFormat), QStringLiteral("/.-"), u'/');
    const QChar ts = Separator(locale.timeFormat(QLocale::ShortFormat), QStringLiteral(":."), u':');
    BackupJob& job = s.JobTable.At(index);
    job.SetLastRun(now.toString(QStringLiteral("yyyyMMddhhmm")));
    job.SetLastRunText(now.toString(QStringLiteral("MM")) + ds + now.toString(QStringLiteral("dd")) + ds +
                       now.toString(QStringLiteral("yyyy")) + u' ' + now.toString(QStringLiteral("hh")) +
                       ts + now.toString(QStringLiteral("mm")));
}

void RunBackupJob(uint8_t index) {
    ProgramState& s = State();
    s.Run = BackupRunState{};
    s.CurrentJob = index;
    if (!s.JobTable.IsValid(index))
        return;
    Observer().RunStarted(index);
    BackupJob& job = s.JobTable.At(index);

    BuildFileListText(job);
    ScanJobFiles(index);
    BuildExcludeText(job);
    const QString archivePath = ArchivePath(job);

    if (!TargetFolderExists(job.TargetDir())) {
        CountError();
        WriteJobLog(index, false, QStringLiteral("Target folder does not exist."), {});
        Observer().RunFinished(index);
        return;
    }
    const QString& type = job.FileType();
    const bool known = type == u"LZH" || type == u"CAB" || type == u"ZIP" || type == u"7Z";
    if (known) {
        // A line that cannot be built safely fails the run with its reason, before any call.
        const QString problem = CommandLineProblem(job, archivePath);
        if (!problem.isEmpty()) {
            CountError();
            WriteJobLog(index, false, problem, {});
            Observer().RunFinished(index);
            return;
        }
    }
    BuildSwitchText(job);
    const BackupRunState& run = s.Run;
    if (type == u"LZH")
        CompressLzh(archivePath, run.FileListText, run.SwitchText, run.ExcludeText);
    else if (type == u"CAB")
        CompressCab(archivePath, run.FileListText, run.SwitchText, run.ExcludeText);
    else if (type == u"ZIP" || type == u"7Z")
        CompressSevenZip(archivePath, run.FileListText, run.SwitchText, run.ExcludeText);
    Observer().RunFinished(index);
}

bool BackupNow(QList<int> selectedRows) {
    if (selectedRows.isEmpty())
        return false;
    std::sort(selectedRows.begin(), selectedRows.end());
    selectedRows.erase(std::unique(selectedRows.begin(), selectedRows.end()), selectedRows.end());
    for (const int row : selectedRows) {
        if (!State().JobTable.IsValid(row))
            continue;
        State().CurrentJob = row;
        RunBackupJob(uint8_t(row));
        StampJob(uint8_t(row));
        SaveJob(uint8_t(row));
        Observer().JobChanged(row);
    }
    return true;
}
