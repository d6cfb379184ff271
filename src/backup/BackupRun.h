// One backup of one job, from the scan of its sources to the log entry; and "Backup now".
//
// A run is split in two so that the archiver call can happen off the GUI thread:
// PerformBackup works only on the values it is given (a copy of the job record, the folders)
// and writes the archive, the history file and the log; ApplyRunOutcome then brings its
// outcome into the program state (counters, status panels, the job's file count) on the
// thread that owns that state. RunBackupJob does both at once.
#pragma once

#include "Runners.h"

#include <QList>
#include <QString>

#include <cstdint>

class BackupJob;

// The folders and the removal preference of the running program (GUI thread).
RunEnvironment CurrentRunEnvironment();

// One run of `job`: scan, command line, target check, library call, log and history.
// Thread-safe: reads no program-wide state (only the clock) and may run on any thread, one run
// at a time per job.
// With a monitor the run reports its progress through it and stops when asked.
RunOutcome PerformBackup(const BackupJob& job, const RunEnvironment& env,
                         RunMonitor* monitor = nullptr);

// Brings a run's outcome into job `index`'s record and the program state, and tells the
// observer: the job's file count, ArchiverResult, one more success or error, and the job's
// last success or failure for the warnings (which may call for a failure notice).
void ApplyRunOutcome(int index, const RunOutcome& outcome);

// Runs job `index` (1 to the job count) to its end, synchronously.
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

// Counts a success or an error and tells the window the new count.
void CountSuccess();
void CountError();
