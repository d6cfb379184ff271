/*
 * Formats the texts of the job list. Fixed tables give each column's header and width. NewRow sets
 * the name and the image once, and RefreshRow, which NewRow also calls, rewrites the schedule and
 * last-run columns.
 */
#include "JobListText.h"

#include "jobs/BackupJob.h"

namespace joblist {

QString ColumnHeader(int column) {
    static const char* const kHeaders[kColumns] = {"Job Name",  "Frequency", "Start time",
                                                   "Stop time", "Repeat",    "Last run"};
    // A column outside 0 to 5 gives an empty header, and ColumnWidth gives 0 for it.
    return column >= 0 && column < kColumns ? QString::fromLatin1(kHeaders[column]) : QString();
}

int ColumnWidth(int column) {
    static const int kWidths[kColumns] = {151, 70, 60, 60, 96, 120};
    return column >= 0 && column < kColumns ? kWidths[column] : 0;
}

QString FrequencyText(int frequency) {
    switch (frequency) {
    case 1:
        return QStringLiteral("Daily");
    case 2:
        return QStringLiteral("Weekly");
    case 3:
        return QStringLiteral("Monthly");
    default:
        return {};
    }
}

// The first two characters are the hours and the last two the minutes: "1505" gives "15" and "05".
QString TwelveHourText(const QString& hhmm) {
    const QString hh = hhmm.left(2);
    const QString mm = hhmm.right(2);
    bool ok = false;
    const int hours = hh.toInt(&ok);
    // Hours above 12 are reduced by 12 and padded, so 15 gives "03". Text that is not a number
    // skips this branch and ends up in the "am" form as it is.
    if (ok && hours > 12)
        return QStringLiteral("%1:%2 pm").arg(hours - 12, 2, 10, QLatin1Char('0')).arg(mm);
    if (hh == u"00")
        return QStringLiteral("12:") + mm + QStringLiteral(" am");
    if (hh == u"12")
        return QStringLiteral("12:") + mm + QStringLiteral(" pm");
    // Hours 01 to 11 keep their text: "0930" gives "09:30 am".
    return hh + u':' + mm + QStringLiteral(" am");
}

QString RepeatText(int repeatFreq, int repeatValue) {
    switch (repeatFreq) {
    case 0:
        return QStringLiteral("Run once");
    case 1:
        return QStringLiteral("Every %1 minutes ").arg(repeatValue);
    case 2:
        return QStringLiteral("Every %1 hours").arg(repeatValue);
    default:
        return {};
    }
}

RowTexts NewRow(const BackupJob& job) {
    RowTexts row;
    row.column[0] = job.JobName();
    row.enabled = job.Enabled();
    RefreshRow(row, job);
    return row;
}

void RefreshRow(RowTexts& row, const BackupJob& job) {
    const QString frequency = FrequencyText(job.Frequency());
    // An empty text means an unknown value, and the column keeps whatever it already shows.
    if (!frequency.isEmpty())
        row.column[1] = frequency;
    row.column[2] = TwelveHourText(job.Time());
    row.column[3] = TwelveHourText(job.EndTime());
    const QString repeat = RepeatText(job.RepeatFreq(), job.RepeatValue());
    if (!repeat.isEmpty())
        row.column[4] = repeat;
    row.column[5] = job.LastRunText();
}

QString JobCountText(int count, bool afterNewJob) {
    return QString::number(count) +
           (afterNewJob ? QStringLiteral(" Backup jobs") : QStringLiteral(" backup jobs"));
}

QString SuccessText(qint64 count) {
    return QString::number(count) + QStringLiteral(" Successful");
}

QString ErrorText(qint64 count) {
    return QString::number(count) + QStringLiteral(" Errors");
}

} // namespace joblist
