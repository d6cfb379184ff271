// The program-wide state: the job table, the current job, the scheduler flag, the run counters,
// the program's paths and the preference values. One instance, reached through State().
#pragma once

#include "Warnings.h"
#include "jobs/BackupJob.h"

#include <QHash>

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// What the core tells the windows. The main window implements it; tests implement it too.
// Every method has an empty default so that a caller only overrides what it shows.
class RunMonitor;

class CoreObserver {
public:
    virtual ~CoreObserver() = default;
    // The job table was emptied and rebuilt from the job files (jobCount jobs).
    virtual void JobTableReloaded(int jobCount) { (void)jobCount; }
    // A status-bar panel (1 to 4) has new text.
    virtual void StatusPanelChanged(int panel, const QString& text) {
        (void)panel;
        (void)text;
    }
    // Job `index` changed (ran, was stamped); its list row should be refreshed.
    virtual void JobChanged(int index) { (void)index; }
    // A run is about to start / has ended (the window may show progress or stay responsive).
    virtual void RunStarted(int index) { (void)index; }
    // The monitor a run of job `index` started by RunBackupJob reports its progress to and
    // takes a stop request from (nullptr: none). Asked on the thread the run happens on.
    virtual RunMonitor* RunMonitorFor(int index) {
        (void)index;
        return nullptr;
    }
    virtual void RunFinished(int index) { (void)index; }
    // A run's outcome as the log tells it: `message` is a failure's reason, `logError` why the
    // log itself could not be written (empty when it was).
    virtual void RunReported(int index, bool success, const QString& message,
                             const QString& logError) {
        (void)index;
        (void)success;
        (void)message;
        (void)logError;
    }
    // A failed run of job `index` calls for a desktop notice; `text` is its one line.
    virtual void FailureNotice(int index, const QString& text) {
        (void)index;
        (void)text;
    }
    // Jobs are stale; `text` is the day's one-line notice naming them.
    virtual void StaleNotice(const QString& text) { (void)text; }
    // A job's last success or failure changed: warning marks may have to be redrawn.
    virtual void WarningsChanged() {}
};

// The job table: slots 1 to Count(), each owning its record. Records are handed out by
// reference; Clear() (a reload) invalidates every reference.
class JobTableType {
public:
    static constexpr int kMaxJobs = 255;

    uint8_t Count() const { return uint8_t(jobs_.size()); }
    bool IsValid(int index) const { return index >= 1 && index <= int(jobs_.size()); }
    BackupJob& At(int index) { return *jobs_.at(size_t(index - 1)); }
    const BackupJob& At(int index) const { return *jobs_.at(size_t(index - 1)); }
    // Appends a new record and returns its index, or 0 when the table is full.
    int Append(std::unique_ptr<BackupJob> job);
    void Clear() { jobs_.clear(); }

private:
    std::vector<std::unique_ptr<BackupJob>> jobs_;
};

struct ProgramState {
    JobTableType JobTable;
    int CurrentJob = 0; // 0 = unset
    bool TimerActive = false;
    qint64 SuccessCount = 0;
    qint64 ErrorCount = 0;
    int32_t ArchiverResult = 0;

    QString ProgramFolder; // without trailing separator
    QString JobsFolder;    // ProgramFolder + "/Jobs/"
    QString HelpFilePath;  // ProgramFolder + "/tavro.hlp"
    QString LastFolder;    // ProgramFolder + "/"

    // Preference values; empty optional = unset.
    std::optional<int> Dblclick;
    std::optional<int> Startup;
    std::optional<int> Minimize;
    std::optional<int> Splash;
    std::optional<int> Runwindows;
    uint8_t DelRecycle = 0;
    // Desktop notices of failed runs and stale jobs ("Notices", on unless "0").
    bool Notices = true;
    // Days after which any enabled job without a success is stale ("StaleDays"); 0 = the
    // default rule (three schedule periods, at least two days).
    int StaleDays = 0;

    // What the program remembers of each job's outcomes, by JobFileName (see Warnings.h), and
    // when the last stale-jobs notice was given (read from its file at first use).
    QHash<QString, JobWatchRecord> WatchRecords;
    std::optional<QDateTime> LastStaleNotice;
    // The stale and the failing jobs (by JobFileName) as last reported by CheckWarnings.
    QStringList LastStale, LastFailing;
    // "Verify archives after backup": test every made or updated archive before it is
    // recorded ("Verify" in the preferences file; on unless it holds 0).
    bool Verify = true;

    // Settings files that could not be read at start (not regular files, too large, no
    // access), one line each, for the windows and tavro-cli to show.
    QStringList LoadProblems;

    CoreObserver* Observer = nullptr;
    // The owner of the tray icon: it hears the warnings (FailureNotice, StaleNotice,
    // WarningsChanged) too, whether or not a main window is open.
    CoreObserver* WarningObserver = nullptr;

    // The job count as the rest of the program reads it.
    uint8_t JobCount() const { return JobTable.Count(); }
};

ProgramState& State();

// Sets the paths from the program folder (no trailing separator).
void SetProgramPaths(const QString& programFolder);

// Puts the whole state back to its values at start (tests).
void ResetProgramState();

// The observer to notify; a do-nothing one when no window is attached.
CoreObserver& Observer();
