/*
 * Writes entries to the job log. JobLogLines turns a JobLogEntry into lines headed by a bracketed
 * date, and AppendToJobLog encodes them into one buffer. Append then adds that buffer to the file
 * with a single open in append mode. WriteJobLog stamps the entry with platform::Now, and
 * LogWriteProblem gives a reason to show after a failed write. Nothing is kept between calls; each
 * append opens and closes the file.
 */
#include "JobLog.h"

#include "app/ProgramState.h"
#include "platform/AtomicWrite.h"
#include "platform/Clock.h"
#include "platform/Text.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool Append(const QString& logPath, const QByteArray& data) {
    const QByteArray path = QFile::encodeName(logPath);
    // O_CREAT makes the first entry create the log with mode 0644, and O_APPEND puts each write at
    // the file's current end.
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The whole entry in one append, so entries never interleave.
    const bool ok = platform::WriteAll(fd, data.constData(), data.size());
    // A failed close makes the whole append report failure even when every byte was written.
    return (::close(fd) == 0) && ok;
}

} // namespace

QString JobLogPath(const QString& programFolder) {
    // programFolder is expected without a trailing separator, since one is added here.
    return programFolder + QStringLiteral("/jobslog.txt");
}

QString JobLogPath() {
    return JobLogPath(State().ProgramFolder);
}

QString LogDateText(const QDateTime& t) {
    return LogDateText(t, QLocale::system());
}

QString LogDateText(const QDateTime& t, const QLocale& locale) {
    // The locale's own order and separators, but never a two-digit year: a log is read years
    // later.
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    // Matches a "yy" with no other y on either side, so "M/d/yy" becomes "M/d/yyyy" while "yyyy"
    // stays as it is.
    static const QRegularExpression twoDigitYear(QStringLiteral("(?<!y)yy(?!y)"));
    dateFormat.replace(twoDigitYear, QStringLiteral("yyyy"));
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // Every 't' is removed and the result trimmed, so a format such as "h:mm:ss AP t" ends as
    // "h:mm:ss AP" with no trailing blank.
    timeFormat.remove(QLatin1Char('t'));
    return locale.toString(t.date(), dateFormat) + u' ' +
           locale.toString(t.time(), timeFormat.trimmed());
}

QStringList JobLogLines(const JobLogEntry& e, const QDateTime& when) {
    QStringList lines;
    const QString stamp = u'[' + LogDateText(when) + u']';
    // A stopped run is logged as stopped even if success is also set. Otherwise success is logged,
    // and anything else becomes an error entry.
    if (e.stopped) {
        lines << stamp + QStringLiteral(" - Backup stopped by user (") + e.jobName + u')';
        if (e.unverifiedArchive.isEmpty())
            lines << QStringLiteral("   Stopped before the end: no archive was made or changed.");
        else
            lines << QStringLiteral("   Stopped while checking, not recorded: ") +
                         e.unverifiedArchive;
    } else if (e.success) {
        lines << stamp + QStringLiteral(" - Backup created successful (") + e.jobName + u')';
        // A success with no processed files shows only the heading.
        if (e.processed > 0) {
            lines << QStringLiteral("   Files processed: ") + QString::number(e.processed);
            // The placeholder list of one empty text counts as none omitted. Otherwise the count
            // is the list's size, and each path gets a line under a rule of 42 '=' signs.
            const bool none =
                e.skipped.isEmpty() || (e.skipped.size() == 1 && e.skipped.first().isEmpty());
            if (none) {
                lines << QStringLiteral("   Files omitted  : 0");
            } else {
                lines << QStringLiteral("   Files omitted  : ") + QString::number(e.skipped.size());
                lines << QStringLiteral("   ") + QString(42, u'=');
                for (const QString& path : e.skipped)
                    lines << QStringLiteral("   File skipped (in use): ") + path;
            }
        }
    } else {
        lines << stamp + QStringLiteral(" - Backup error (") + e.jobName + u')';
        if (!e.message.isEmpty())
            lines << QStringLiteral("   Error: ") + e.message;
        if (!e.secondText.isEmpty())
            lines << e.secondText;
    }
    return lines;
}

QString LogWriteProblem(const QString& logPath) {
    const int fd = ::open(QFile::encodeName(logPath).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // The log is opened again only to learn errno; when that open succeeds, the failure lay in
    // writing, so a general reason is given. This open may itself create the file.
    if (fd < 0)
        return logPath + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return logPath + QStringLiteral(": the entry could not be written whole");
}

bool WriteJobLog(const QString& logPath, const JobLogEntry& entry) {
    return AppendToJobLog(logPath, JobLogLines(entry, platform::Now()));
}

bool AppendToJobLog(const QString& logPath, const QStringList& lines) {
    QByteArray data;
    for (const QString& line : lines)
        data += platform::BytesFromText(line) + "\r\n"; // a file name's own bytes
    return Append(logPath, data);
}
