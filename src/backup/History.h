// The backup history of a job ("<JobFileName>.bda" in the Jobs folder, section "History",
// keys File1, File2, ... oldest first) and the rotation that keeps at most MaxCopies archives.
#pragma once

#include <QString>

class BackupJob;

// The history file of a job in a Jobs folder (ending with a separator), and in the running
// program's.
QString HistoryFilePath(const QString& jobsFolder, const QString& jobFileName);
QString HistoryFilePath(const QString& jobFileName);

bool RecycleFile(const QString& path, QString* error);

// How an archive that drops out of the history is removed, and where a failure is reported.
struct RemovalPolicy {
    bool recycle = false; // to the trash (kept where it is when the trash cannot take it)
    QString logPath;      // the job log
    // How a file goes to the trash: false (with the reason) when it could not.
    bool (*moveToTrash)(const QString& path, QString* error) = &RecycleFile;
};

// Records a made archive in `historyFile` and, when the list would exceed the job's
// MaxCopies, removes the oldest archive by the policy and rotates the list. An archive that
// cannot be removed (or, with recycling, cannot be moved to the trash) stays where it is and
// is reported in the log; the rotation completes all the same.
void AddToHistory(const QString& archive, const QString& historyFile, const BackupJob& job,
                  const RemovalPolicy& policy);

// Moves one file to the trash; false (with the reason) when it could not.
bool RecycleFile(const QString& path, QString* error);
