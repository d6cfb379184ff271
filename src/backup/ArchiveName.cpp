#include "ArchiveName.h"

#include "app/ProgramState.h"
#include "platform/Clock.h"

QString ExpandArchiveName(const QString& nameTemplate) {
    QString result;
    const qsizetype n = nameTemplate.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = nameTemplate[i];
        if (c != u'%') {
            result.append(c);
            continue;
        }
        if (i + 1 >= n)
            break; // a trailing "%" disappears
        const QChar code = nameTemplate[i + 1];
        auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
        switch (code.unicode()) {
        case u'y':
            result += QStringLiteral("%1").arg(platform::Now().date().year(), 4, 10, QLatin1Char('0'));
            break;
        case u'm':
            result += two(platform::Now().date().month());
            break;
        case u'd':
            result += two(platform::Now().date().day());
            break;
        case u'h':
            result += two(platform::Now().time().hour());
            break;
        case u'n':
            result += two(platform::Now().time().minute());
            break;
        case u's':
            result += two(platform::Now().time().second());
            break;
        case u'j': {
            const ProgramState& s = State();
            if (s.JobTable.IsValid(s.CurrentJob))
                result += s.JobTable.At(s.CurrentJob).JobName();
            break;
        }
        default:
            continue; // not a code: only the "%" goes; the next character is read normally
        }
        ++i;
    }
    return result;
}
