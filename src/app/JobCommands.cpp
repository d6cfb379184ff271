/*
 * Each command edits the shared ProgramState job table and then either saves one job through Saved
 * or reloads the whole table with LoadJobs, returning a Result instead of showing anything.
 * AddNewJob checks capacity, file-name safety and name clashes against both the table and the disk
 * before it appends. DeleteJob removes the job file, then the history file, then the job's warning
 * record. FoundFile turns FileExists' match, which ignores letter case, into a concrete path that
 * QFile can remove.
 */
#include "JobCommands.h"

#include "Warnings.h"

#include "Helpers.h"
#include "ProgramState.h"
#include "backup/JobLog.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/AtomicWrite.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace jobcmd {

namespace {

// The file that FileExists finds for `path`: the path as written, or the one name in its
// folder that differs only in letter case. Empty when there is none.
QString FoundFile(const QString& path) {
    if (!FileExists(path))
        return {};
    // When the literal path is a file it is used as it stands; otherwise the match was a name in
    // another letter case.
    if (QFileInfo(path).isFile())
        return path;
    const QFileInfo info(path);
    const QDir folder = info.absoluteDir();
    // Hidden and System are included so that the scan also sees dot files and other special
    // entries that FileExists may have matched.
    for (const QString& entry : folder.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (entry.compare(info.fileName(), Qt::CaseInsensitive) == 0)
            return folder.filePath(entry);
    return {};
}

Result Saved(int index) {
    QString error;
    // A default Result is ok with no message.
    if (SaveJob(uint8_t(index), &error))
        return {};
    return Result::Fail(QStringLiteral("The job could not be saved: ") + error);
}

} // namespace

Result AddNewJob(const BackupJob& pending, int* index) {
    ProgramState& s = State();
    // The capacity check comes first, so a full table is refused before any name is looked at.
    if (s.JobCount() >= JobTableType::kMaxJobs)
        return Result::Fail(
            QStringLiteral("The job list is full: it holds %1 jobs.").arg(JobTableType::kMaxJobs));
    const QString fileName = pending.JobFileName();
    if (!IsSafeJobFileName(fileName))
        return Result::Fail(QStringLiteral("The job name cannot be used as a file name: ") +
                            fileName);
    // Slots run from 1 to JobCount. The names are compared without regard to case because
    // FileExists matches that way, so "Nightly" and "nightly" would reach the same file.
    for (int i = 1; i <= s.JobCount(); ++i)
        if (s.JobTable.At(i).JobFileName().compare(fileName, Qt::CaseInsensitive) == 0)
            return Result::Fail(QStringLiteral("Another job is already stored as ") + fileName +
                                QStringLiteral(".tvj; please choose another name."));
    // This also refuses a job file on disk that no table entry refers to.
    if (FileExists(JobFilePath(fileName)))
        return Result::Fail(QStringLiteral("A job file named ") + fileName +
                            QStringLiteral(".tvj already exists; please choose another name."));
    // The dialog's object is copied, so `pending` stays unchanged; Append returns 0 when it cannot
    // take the job.
    auto job = std::make_unique<BackupJob>(pending);
    job->SetEnabled(true);
    job->SetLastRunText(QString());
    const int slot = s.JobTable.Append(std::move(job));
    if (slot == 0)
        return Result::Fail(QStringLiteral("The job list is full."));
    // The new slot becomes current before the save, so the job stays in the table and selected
    // even when Saved fails.
    s.CurrentJob = slot;
    if (index)
        *index = slot;
    // A new job counts from now for the staleness warnings.
    NoteJobCreated(slot);
    return Saved(slot);
}

Result TakeEditedJob(int index, const BackupJob& edited) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return Result::Fail(QStringLiteral("The job no longer exists."));
    BackupJob& record = s.JobTable.At(index);
    // The fields a run writes are taken from the stored record into the copy, and only then is the
    // whole record replaced.
    BackupJob merged = edited;
    merged.SetLastRun(record.LastRun());
    merged.SetLastRunText(record.LastRunText());
    merged.SetnDummy(record.nDummy());
    merged.SetEnabled(record.Enabled());
    record = merged;
    return Saved(index);
}

Result RenameJob(int index, const QString& name) {
    ProgramState& s = State();
    if (name.isEmpty())
        return Result::Fail(QString::fromLatin1(kRenameEmptyMessage));
    if (!s.JobTable.IsValid(index))
        return Result::Fail(QStringLiteral("The job no longer exists."));
    s.JobTable.At(index).SetJobName(name);
    return Saved(index);
}

Result ToggleEnabled(int index) {
    ProgramState& s = State();
    // An index that no longer exists fails with an empty message.
    if (!s.JobTable.IsValid(index))
        return Result::Fail(QString());
    BackupJob& job = s.JobTable.At(index);
    job.SetEnabled(!job.Enabled());
    return Saved(index);
}

Result DeleteJob(int index) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return Result::Fail(QString::fromLatin1(kDeleteNotFoundMessage));
    const QString name = s.JobTable.At(index).JobFileName();
    // A name that is not a plain file name could reach outside the Jobs folder.
    const QString jobFile = IsSafeJobFileName(name) ? FoundFile(JobFilePath(name)) : QString();
    if (jobFile.isEmpty())
        return Result::Fail(QString::fromLatin1(kDeleteNotFoundMessage));
    if (!QFile::remove(jobFile))
        return Result::Fail(QStringLiteral("The job file could not be deleted: ") + jobFile);
    // By now the job file is gone. A history file that cannot be deleted only sets the message;
    // the watch record is still forgotten and the table still reloaded.
    Result result;
    const QString history = FoundFile(s.JobsFolder + name + QStringLiteral(".bda"));
    if (!history.isEmpty() && !QFile::remove(history))
        result =
            Result::Fail(QStringLiteral("The job's history file could not be deleted: ") + history);
    ForgetJobWatch(name); // its last success and failure go with it
    // The table is rebuilt from the files instead of the slot being removed, so the indexes of the
    // jobs after it can change.
    LoadJobs();
    return result;
}

QString LogFilePath() {
    return JobLogPath(State().ProgramFolder);
}

Result ClearLog() {
    const QString file = LogFilePath();
    // Writing zero bytes with mode 0644 empties an existing log or creates a missing one in a
    // single step.
    if (!platform::WriteFileAtomically(file, QByteArray(), 0644))
        return Result::Fail(QStringLiteral("The log file could not be cleared: ") + file);
    return {};
}

} // namespace jobcmd
