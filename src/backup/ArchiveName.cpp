/*
 * Expands a job's archive name template one character at a time, replacing each two-character code
 * with a zero-padded date or time field or with the job name. The second overload fills in the
 * current job's name and the clock's time.
 */
#include "ArchiveName.h"

#include "app/ProgramState.h"
#include "platform/Clock.h"

QString ExpandArchiveName(const QString& nameTemplate, const QString& jobName,
                          const QDateTime& now) {
    QString result;
    const qsizetype n = nameTemplate.size();
    // Pads to two digits, so 7 becomes "07".
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = nameTemplate[i];
        if (c != u'%') {
            result.append(c);
            continue;
        }
        if (i + 1 >= n)
            break; // a trailing "%" disappears
        switch (nameTemplate[i + 1].unicode()) {
        case u'y':
            result += QStringLiteral("%1").arg(now.date().year(), 4, 10, QLatin1Char('0'));
            break;
        case u'm':
            result += two(now.date().month());
            break;
        case u'd':
            result += two(now.date().day());
            break;
        case u'h':
            result += two(now.time().hour());
            break;
        case u'n':
            result += two(now.time().minute());
            break;
        case u's':
            result += two(now.time().second());
            break;
        case u'j':
            result += jobName;
            break;
        default:
            // The extra increment is skipped here, so "%%d" drops the first "%" and then expands
            // "%d" to the day.
            continue; // not a code: only the "%" goes; the next character is read normally
        }
        // Steps past the code letter so it is not copied into the name.
        ++i;
    }
    return result;
}

QString ExpandArchiveName(const QString& nameTemplate) {
    const ProgramState& s = State();
    // An invalid current job gives an empty name, so "%j" then expands to nothing.
    const QString jobName =
        s.JobTable.IsValid(s.CurrentJob) ? s.JobTable.At(s.CurrentJob).JobName() : QString();
    return ExpandArchiveName(nameTemplate, jobName, platform::Now());
}
