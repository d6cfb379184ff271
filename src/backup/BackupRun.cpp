/*
 * Runs one backup job from scan to outcome and folds the outcome into the program state.
 * PerformBackup scans the job's files and builds the command line, then either fails early with a
 * logged reason or hands over to Compress. ApplyRunOutcome then updates the counters, the warnings
 * and the observer. RunBackupJob brackets that pair with RunStarted and RunFinished, and BackupNow
 * runs it for the chosen rows, then stamps and saves each job whatever the result.
 */
#include "BackupRun.h"

#include "CommandLine.h"
#include "FileCollection.h"
#include "JobLog.h"
#include "app/Helpers.h"
#include "app/ProgramState.h"
#include "app/Warnings.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "platform/Text.h"

#include <QLocale>

#include <algorithm>

namespace {

bool TargetFolderExists(const QString& targetDir) {
    // The folder exactly as written: on this system "OUT/" is not the folder "out".
    QString folder = targetDir;
    // At least one character is kept, so "OUT//" becomes "OUT" while "/" stays "/".
    while (folder.size() > 1 && (folder.endsWith(u'/') || folder.endsWith(u'\\')))
        folder.chop(1);
    return FolderExists(folder);
}

// The first separator character of a locale format, or the fallback when it has none that a
// date or time text would use.
QChar Separator(const QString& format, const QString& allowed, QChar fallback) {
    // The first non-letter decides. "h:mm" gives ':', while "d MMM yyyy" gives a space, which is
    // not allowed, so the fallback '/' is used.
    for (const QChar c : format)
        if (!c.isLetter())
            return allowed.contains(c) ? c : fallback;
    return fallback;
}

RunOutcome Failure(const BackupJob& job, const ScanResult& scan, const RunEnvironment& env,
                   const QString& message) {
    RunOutcome out;
    // The run is marked as ran and counted so that ApplyRunOutcome counts it as an error and
    // records it for the warnings.
    out.ran = true;
    out.counted = true;
    out.fileCount = scan.fileCount;
    out.skipped = scan.skipped;
    out.message = message;
    JobLogEntry entry;
    entry.jobName = job.JobName();
    entry.message = message;
    // A log that cannot be written does not change the failure; the problem is carried in logError
    // for the report.
    if (!WriteJobLog(JobLogPath(env.programFolder), entry))
        out.logError = LogWriteProblem(JobLogPath(env.programFolder));
    return out;
}

} // namespace

void CountSuccess() {
    ProgramState& s = State();
    ++s.SuccessCount;
    // Panel 3 shows the success count, and panel 4 (in CountError) shows the error count.
    Observer().StatusPanelChanged(3,
                                  QString::number(s.SuccessCount) + QStringLiteral(" Successful"));
}

void CountError() {
    ProgramState& s = State();
    ++s.ErrorCount;
    Observer().StatusPanelChanged(4, QString::number(s.ErrorCount) + QStringLiteral(" Errors"));
}

void StampJob(uint8_t index) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return;
    const QDateTime now = platform::Now();
    const QLocale locale = QLocale::system();
    const QChar ds =
        Separator(locale.dateFormat(QLocale::ShortFormat), QStringLiteral("/.-"), u'/');
    const QChar ts = Separator(locale.timeFormat(QLocale::ShortFormat), QStringLiteral(":."), u':');
    BackupJob& job = s.JobTable.At(index);
    // LastRun gets the machine stamp. The display text is always month, day, year, hour and minute
    // in that order, and only the separators follow the locale, as in "MM.dd.yyyy hh:mm".
    job.SetLastRun(platform::StampText(now));
    job.SetLastRunText(
        now.toString(QStringLiteral("MM")) + ds + now.toString(QStringLiteral("dd")) + ds +
        now.toString(QStringLiteral("yyyy")) + u' ' + now.toString(QStringLiteral("hh")) + ts +
        now.toString(QStringLiteral("mm")));
}

RunEnvironment CurrentRunEnvironment() {
    const ProgramState& s = State();
    return RunEnvironment{s.ProgramFolder, s.JobsFolder, s.DelRecycle, s.Verify};
}

RunOutcome PerformBackup(const BackupJob& job, const RunEnvironment& env, RunMonitor* monitor) {
    const ScanResult scan = ScanJobFiles(job);
    // The scan and the line are built before the folder check, so even an early failure reports
    // the file count and the skipped files.
    const CommandLine line = BuildCommandLine(job, scan.skipped, platform::Now());
    if (!TargetFolderExists(job.TargetDir()))
        return Failure(job, scan, env, QStringLiteral("Target folder does not exist."));
    const QString& type = job.FileType();
    const bool known = type == u"LZH" || type == u"CAB" || type == u"ZIP" || type == u"7Z";
    // Other file types skip this check and go to Compress as they are.
    if (known) {
        // A line that cannot be built safely fails the run with its reason, before any call.
        const QString problem = CommandLineProblem(job, line.archive);
        if (!problem.isEmpty())
            return Failure(job, scan, env, problem);
    }
    return Compress(job, line, scan, env, monitor);
}

void ApplyRunOutcome(int index, const RunOutcome& outcome) {
    ProgramState& s = State();
    // A run that never started changes nothing, not even the file count.
    if (!outcome.ran)
        return;
    if (s.JobTable.IsValid(index))
        s.JobTable.At(index).SetnDummy(QString::number(outcome.fileCount));
    // The last archiver result is replaced only when the library was actually called.
    if (outcome.calledLibrary)
        s.ArchiverResult = outcome.archiverResult;
    if (outcome.counted) {
        outcome.success ? CountSuccess() : CountError();
        // Remembered for the warnings: last success or failure, and a notice when one is due.
        NoteRunOutcome(index, outcome.success, outcome.message);
    }
    // A run that was not counted is still reported when its log could not be written.
    if (outcome.counted || !outcome.logError.isEmpty())
        Observer().RunReported(index, outcome.success, outcome.message, outcome.logError);
}

void RunBackupJob(uint8_t index) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return;
    Observer().RunStarted(index);
    const RunOutcome outcome =
        PerformBackup(s.JobTable.At(index), CurrentRunEnvironment(), Observer().RunMonitorFor(index));
    ApplyRunOutcome(index, outcome);
    Observer().RunFinished(index);
}

bool BackupNow(QList<int> selectedRows) {
    // An empty selection returns false; otherwise the result is true even if every row is invalid
    // and skipped.
    if (selectedRows.isEmpty())
        return false;
    std::sort(selectedRows.begin(), selectedRows.end());
    // The rows are sorted and de-duplicated, so rows {3, 1, 3} run as 1 then 3, each once.
    selectedRows.erase(std::unique(selectedRows.begin(), selectedRows.end()), selectedRows.end());
    for (const int row : selectedRows) {
        if (!State().JobTable.IsValid(row))
            continue;
        RunBackupJob(uint8_t(row));
        // Each job is stamped and saved after its run, whatever the outcome.
        StampJob(uint8_t(row));
        SaveJob(uint8_t(row));
        Observer().JobChanged(row);
    }
    return true;
}
