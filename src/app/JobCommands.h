// What the main window's job commands do to the job table and the job files. The window asks
// the questions and shows the messages; these routines hold the rules.
#pragma once

#include <QString>

class BackupJob;

namespace jobcmd {

inline const char* kRenameEmptyMessage = "You must have to specify a valid name";
inline const char* kDeleteQuestion = "Are you sure you want to delete the actual backup job?";
inline const char* kDeleteNotFoundMessage = "File no found to delete";
inline const char* kExitQuestion = "Are you sure you want to exit Tavro Backup?";
// Exit while a backup is in progress: the run is stopped (its archive left as it was) first.
inline const char* kStopAndExitQuestion =
    "A backup is in progress. Stop it and exit Tavro Backup?";
inline const char* kClearLogQuestion = "Are you sure you want to clear the log file?";

// The outcome of a command: ok, or the message to show (and why, when a file failed).
struct Result {
    bool ok = true;
    QString message;
    static Result Fail(const QString& text) { return {false, text}; }
};

// Adds the job that the job dialog filled for a new job: a fresh record takes its fields,
// is enabled, has no last-run text, goes to the end of the table and is saved. Refused,
// changing nothing, when the table is full or the name would be the file of another job (the
// new job would overwrite it). On success `index` is the new slot, and the job's warning
// record starts afresh (it counts from now).
Result AddNewJob(const BackupJob& pending, int* index);

// Takes a copy that the job dialog edited back into slot `index`: every field of the dialog,
// while the fields that a run writes (last run, its text, the file count) and Enabled keep
// the record's current values, so a run that ended while the dialog was open is not undone.
// Then saves the job.
Result TakeEditedJob(int index, const BackupJob& edited);

// Renames job `index` (the job file keeps its name). An empty name is refused.
Result RenameJob(int index, const QString& name);

// Enabled becomes its opposite; the job is saved.
Result ToggleEnabled(int index);

// Deletes the job file of job `index` and then its history file and its warning state file,
// and reloads the job table.
// When the job file is not there, nothing is deleted (kDeleteNotFoundMessage).
Result DeleteJob(int index);

// Empties the log (creating it when missing).
Result ClearLog();

// The log file's path.
QString LogFilePath();

} // namespace jobcmd
