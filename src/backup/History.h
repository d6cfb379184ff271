// The backup history of a job ("<JobFileName>.bda" in the Jobs folder, section "History",
// keys File1, File2, ... oldest first) and the rotation that keeps at most MaxCopies archives.
#pragma once

#include <QString>

// The history file of a job.
QString HistoryFilePath(const QString& jobFileName);

// Records a made archive in the history of the current job and, when the list would exceed
// the job's MaxCopies, removes the oldest archive (to the trash when DelRecycle is 1,
// otherwise deleted) and rotates the list. An archive that can be neither trashed nor deleted
// is reported in the log; the rotation completes all the same.
void AddToHistory(const QString& archive, const QString& historyFile);

// Moves one file to the trash; false (with the reason) when it could not.
bool RecycleFile(const QString& path, QString* error = nullptr);
