#include "JobLog.h"

#include "app/ProgramState.h"
#include "platform/AtomicWrite.h"
#include "platform/Clock.h"

#include <QFile>
#include <QLocale>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool Append(const QByteArray& data) {
    const QByteArray path = QFile::encodeName(JobLogPath());
    const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // The whole entry in one append, so entries never interleave.
    const bool ok = platform::WriteAll(fd, data.constData(), data.size());
    return (::close(fd) == 0) && ok;
}

} // namespace

QString JobLogPath() { return State().ProgramFolder + QStringLiteral("/jobslog.txt"); }

QString LogDateText(const QDateTime& t) {
    const QLocale locale = QLocale::system();
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1Char('t'));
    return locale.toString(t.date(), QLocale::ShortFormat) + u' ' +
           locale.toString(t.time(), timeFormat.trimmed());
}

bool WriteJobLog(int index, bool success, const QString& message, const QString& secondText) {
    const ProgramState& s = State();
    QString jobName;
    int processed = 0;
    if (s.JobTable.IsValid(index)) {
        jobName = s.JobTable.At(index).JobName();
        processed = s.JobTable.At(index).nDummyValue();
    }
    QStringList lines;
    const QString stamp = u'[' + LogDateText(platform::Now()) + u']';
    if (success) {
        lines << stamp + QStringLiteral(" - Backup created successful (") + jobName + u')';
        if (processed > 0) {
            lines << QStringLiteral("   Files processed: ") + QString::number(processed);
            const QStringList& skipped = s.Run.SkippedFiles;
            if (skipped.first().isEmpty() && skipped.size() == 1) {
                lines << QStringLiteral("   Files omitted  : 0");
            } else {
                lines << QStringLiteral("   Files omitted  : ") + QString::number(skipped.size());
                lines << QStringLiteral("   ") + QString(42, u'=');
                for (const QString& path : skipped)
                    lines << QStringLiteral("   File skipped (in use): ") + path;
            }
        }
    } else {
        lines << stamp + QStringLiteral(" - Backup error (") + jobName + u')';
        if (!message.isEmpty())
            lines << QStringLiteral("   Error: ") + message;
        if (!secondText.isEmpty())
            lines << secondText;
    }
    return AppendToJobLog(lines);
}

bool AppendToJobLog(const QStringList& lines) {
    QByteArray data;
    for (const QString& line : lines)
        data += line.toUtf8() + "\r\n";
    return Append(data);
}
