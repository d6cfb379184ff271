// Failure and staleness warnings: what the program remembers of each job's outcomes, when a job
// counts as stale, and when a notice is due.
//
// Each job has a small state file of its own beside its job file, "<JobFileName>.tvs" in the
// Jobs folder, section "Watch":
//   Created        when the program first knew the job (a new job, or an older job the first
//                  time this program saw it)
//   LastSuccess    the end of the last successful run
//   LastFailure    the end of the last failed run, FailureReason its reason as the log gives it
//   FailureNotice  when the last failure notice was given
// Times are local, "yyyy-MM-ddThh:mm:ss". The job file itself is never written here, so a
// stamp can never damage a job nor bring back a deleted one. A job whose state file holds no
// success takes the time of the newest archive of its history that still exists.
//
// A job is stale when it is enabled and its last success (or, without one, its creation) is
// older than its threshold. The threshold is the preference "StaleDays" of tavro.ini when it is
// a whole number above 0, for every job; otherwise three times the longest gap between two of
// the job's scheduled days, at least 2 days. A job whose schedule never makes it due (no
// weekday, a day of month outside 1 to 31, an unknown frequency) has no threshold unless
// "StaleDays" gives one. A job fails while its last run failed (its last failure is newer than
// its last success).
//
// Notices (turned off by "Notices=0" in tavro.ini): a failure notice at most once per job per
// hour; a stale-jobs notice at most once a day, its time kept in "watch.ini" in the program
// folder (section "Notices", key "Stale").
#pragma once

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

class BackupJob;

struct JobWatchRecord {
    QDateTime created;
    QDateTime lastSuccess;
    QDateTime lastFailure;
    QString failureReason;
    QDateTime failureNotice;
};

// Seconds between two failure notices of one job.
constexpr qint64 kFailureNoticeInterval = 3600;
// Seconds between two stale-jobs notices.
constexpr qint64 kStaleNoticeInterval = 24 * 3600;
// The smallest threshold of the default rule, in days.
constexpr int kMinStaleDays = 2;

// The state file of a job in a Jobs folder (ending with a separator).
QString JobWatchFilePath(const QString& jobsFolder, const QString& jobFileName);

// Reads a state file: an empty record when there is none; nothing when it exists but cannot be
// read (then it is never overwritten). Values that are not times read as unset.
std::optional<JobWatchRecord> ReadJobWatch(const QString& file);
// Writes every field (owner-only file, atomically). False when it could not be written.
bool WriteJobWatch(const QString& file, const JobWatchRecord& record);

// The longest gap in days between two days on which the job's schedule makes it due; nothing
// when the schedule never makes it due.
std::optional<int> SchedulePeriodDays(const BackupJob& job);

// The job's threshold in days (see above); nothing when the job has none.
std::optional<int> StaleThresholdDays(const BackupJob& job, int staleDaysSetting);

struct JobHealth {
    QDateTime lastSuccess;
    QDateTime lastFailure;
    QString failureReason;
    QDateTime since; // what staleness is measured from: the last success, else the creation
    std::optional<int> thresholdDays;
    bool failing = false;
    bool stale = false;
};

JobHealth AssessJobHealth(const BackupJob& job, const JobWatchRecord& record, const QDateTime& now,
                          int staleDaysSetting);

// The program's side, on the thread that owns the program state. Records are read from their
// files at first use and kept; a job seen for the first time gets its creation stamp then.
// Notices and changes go to the observer and to the warning observer (the tray's owner).

// The record of job `index` (an empty one for an invalid index).
JobWatchRecord JobWatchOf(int index);
// The health of job `index` at the clock's time.
JobHealth JobHealthOf(int index);

// A run of job `index` ended. Stamps the record and saves it; for a failure, when notices are
// on and the job had no failure notice in the last hour, tells the observer (FailureNotice)
// and returns true. Tells the observer WarningsChanged either way.
bool NoteRunOutcome(int index, bool success, const QString& reason);

// A new job: its record starts afresh at the clock's time (an old state file left by a
// deleted job of the same file name is replaced).
void NoteJobCreated(int index);
// A deleted job: its state file goes and its record is forgotten.
void ForgetJobWatch(const QString& jobFileName);

// The enabled jobs that are stale now, in table order; and those whose last run failed.
QList<int> StaleJobs();
QList<int> FailingJobs();

// The one-line texts of the notices.
QString FailureNoticeText(const QString& jobName, const QString& reason);
QString StaleNoticeText(const QStringList& jobNames);

// When jobs are stale, notices are on and no stale-jobs notice was given in the last day,
// tells the observers (StaleNotice) and returns true.
bool CheckStaleNotice();

// To be called now and then (the timer window does on each tick): tells the observers
// WarningsChanged when the set of stale or failing jobs changed since the last call (time
// passing makes jobs stale without any event), then CheckStaleNotice.
void CheckWarnings();

// The tray's warning line: "No recent backup: A, B" and/or "Last backup failed: C" (joined
// by a line break); empty when no enabled job is stale or failing.
QString WarningSummary();
