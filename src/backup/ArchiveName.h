// The archive name template of a job: "%y" year, "%m" month, "%d" day, "%h" hour, "%n" minute,
// "%s" second (two digits each, four for the year), "%j" the job's name. Any other "%" is
// dropped and the character after it read as ordinary text. No extension is added and no
// character is replaced.
#pragma once

#include <QDateTime>
#include <QString>

// The name for a run of the job named `jobName` at `now`.
QString ExpandArchiveName(const QString& nameTemplate, const QString& jobName,
                          const QDateTime& now);

// The same for the current job at the clock's time (the windows' sample name).
QString ExpandArchiveName(const QString& nameTemplate);
