// The job log "jobslog.txt" in the program folder: one entry per run, appended, CR LF line ends.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

// The log's path.
QString JobLogPath();

// The date and time of an entry's heading: the locale's short date and long time formats
// (the time zone left out).
QString LogDateText(const QDateTime& t);

// Appends the entry of a run of job `index`: a success entry (files processed, omitted and
// skipped, from the job's nDummy and the run's SkippedFiles) or a failure entry with its
// message and second text. Returns false when the log could not be written; a run's other
// results never depend on that.
bool WriteJobLog(int index, bool success, const QString& message, const QString& secondText);

// Appends lines of its own to the log (for events after the run's entry, such as an old
// archive that could not be removed).
bool AppendToJobLog(const QStringList& lines);
