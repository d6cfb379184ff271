// The job log "jobslog.txt" in the program folder: one entry per run, appended, CR LF line ends.
#pragma once

#include <QDateTime>
#include <QLocale>
#include <QString>
#include <QStringList>

// The log's path in a program folder, and in the running program's.
QString JobLogPath(const QString& programFolder);
QString JobLogPath();

// The date and time of an entry's heading: the locale's short date with a four-digit year and
// the locale's long time (with seconds, the time zone left out).
QString LogDateText(const QDateTime& t, const QLocale& locale);
QString LogDateText(const QDateTime& t);

// What one entry says.
struct JobLogEntry {
    QString jobName;
    bool success = false;
    int processed = 0;              // files the run concerned (success entries)
    QStringList skipped{QString()}; // files left out because they could not be opened
    QString message;                // failure entries
    QString secondText;             // failure entries: a line of its own, unindented
    // The user stopped the run: an entry of its own, saying so. `unverifiedArchive` names an
    // archive that was complete but whose check was stopped (empty: nothing was written).
    bool stopped = false;
    QString unverifiedArchive;
};

// What a stopped run reports to the windows.
inline const QString kStoppedMessage = QStringLiteral("Backup stopped by user.");

// The lines of an entry stamped `when`.
QStringList JobLogLines(const JobLogEntry& entry, const QDateTime& when);

// Appends an entry stamped with the clock's time. Returns false when the log could not be
// written; a run's other results never depend on that.
bool WriteJobLog(const QString& logPath, const JobLogEntry& entry);

// Why the log cannot be appended to (for a failed write): the system's reason for `logPath`.
QString LogWriteProblem(const QString& logPath);

// Appends lines of its own to the log (for events after the run's entry, such as an old
// archive that could not be removed).
bool AppendToJobLog(const QString& logPath, const QStringList& lines);
