// One backup of one job, from the scan of its sources to the log entry; and "Backup now".
#pragma once

#include <QList>
#include <QString>

#include <cstdint>

// Runs job `index` (1 to the job count) to its end. Its outcome goes to the log, the history,
// the counters and the observer.
void RunBackupJob(uint8_t index);

// Stamps a job's LastRun ("yyyymmddhhmm") and LastRunText ("mm/dd/yyyy hh:mm", with the
// locale's date and time separators) from the clock.
void StampJob(uint8_t index);

// The message when "Backup now" is given no job.
inline const char* kNoJobSelectedMessage = "You must select a job to make a backup";

// "Backup now" for the selected rows: each runs in ascending order, then is stamped, saved and
// refreshed. Returns false (running nothing) when no row is given; the caller then shows
// kNoJobSelectedMessage.
bool BackupNow(QList<int> selectedRows);
