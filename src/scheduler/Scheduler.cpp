/*
 * Decides which backup jobs are due and runs them. Read splits a clock time into the stamp pieces
 * the schedule compares. DueToday matches the job's frequency against the day, and IsDue adds the
 * enabled flag, the time window, catch-up and the repeat interval, measured from the job's
 * last-run stamp. ScheduleTick walks the slots in order; for each due job it stamps, runs, saves
 * and reports it, then reads the clock again. NextDueJob offers the same test one slot at a time.
 * Both use the shared program state and do nothing while its timer is off.
 */
#include "Scheduler.h"

#include "app/ProgramState.h"
#include "backup/BackupRun.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace {

// The clock's reading as the schedule compares it.
struct Reading {
    QString today; // "yyyymmdd"
    QString hhmm;
    int weekday = 0; // Sunday 1 ... Saturday 7
    int day = 0;
};

Reading Read(const QDateTime& now) {
    const QDate d = now.date();
    const QString stamp = platform::StampText(now);
    Reading r;
    r.today = stamp.left(8);
    r.hhmm = stamp.mid(8);
    // Qt numbers the days Monday 1 to Sunday 7; % 7 + 1 turns Sunday 7 into 1 and Monday 1 into 2.
    r.weekday = d.dayOfWeek() % 7 + 1;
    r.day = d.day();
    return r;
}

bool DueToday(const BackupJob& job, const Reading& now) {
    switch (job.Frequency()) {
    case 1:
        return true;
    case 2:
        // Each character of the day list is read as a digit and compared with the weekday; for
        // example "26" matches Monday and Friday.
        for (const QChar c : job.DayofWeek())
            if (c.unicode() - u'0' == now.weekday)
                return true;
        return false;
    case 3:
        // A day the month does not have, such as 31 in a 30-day month, never matches, so the job
        // does not run that month.
        return platform::LeadingNumber(job.DayofMonth().toUtf8()) == now.day;
    default:
        return false;
    }
}

bool IsDue(const BackupJob& job, const Reading& now) {
    if (!job.Enabled() || !DueToday(job, now))
        return false;
    const QString& today = now.today;
    const QString& hhmm = now.hhmm;
    const QString& lastRun = job.LastRun();
    // Stamps start with yyyymmdd, so string order is date order. A last run whose date is not
    // before today counts as ran today; an empty last run counts as not run.
    const bool ranToday =
        !lastRun.isEmpty() && !(QStringView(today) > QStringView(lastRun).left(8));
    // The times are hhmm strings of the same width, so comparing the strings compares the times.
    const bool inWindow = job.Time() <= hhmm && hhmm <= job.EndTime();
    if (!inWindow)
        return hhmm >= job.Time() && !ranToday; // catch-up
    if (!ranToday)
        return true;
    if (job.RepeatFreq() == 0)
        return false;
    // RepeatFreq 1 counts RepeatValue in minutes and any other non-zero value counts it in hours:
    // value 2 with frequency 2 gives 120 minutes.
    const int interval = job.RepeatFreq() == 1 ? job.RepeatValue() : 60 * job.RepeatValue();
    const QString next = AddMinutesToStamp(lastRun, int16_t(interval));
    // A repeat runs only while the next time still falls today and now is at or past it; for
    // example, a last run at 0900 with 90 minutes gives 1030.
    return QStringView(next).left(8) == today && hhmm >= job.Time() &&
           hhmm >= QStringView(next).right(4);
}

} // namespace

QString AddMinutesToStamp(const QString& stamp, int16_t minutes) {
    const int h = stamp.mid(8, 2).toInt();
    const int m = stamp.right(2).toInt();
    const int total = m + 60 * h + minutes;
    // Whole parts as the stamp arithmetic takes them (toward zero).
    const int days = total / 1440;
    const int rest = total - 1440 * days;
    const int hours = rest / 60;
    const int mins = rest - 60 * hours;
    QString datePart = stamp.left(8);
    // Only a forward day count moves the date. Worked: 2330 plus 45 gives a total of 1455, that is
    // 1 day and 15 minutes left, so the result is the next day's date with 0015.
    if (days > 0) {
        const QDate d = QDate::fromString(stamp.left(8), QStringLiteral("yyyyMMdd"));
        // A date part that does not parse is kept as it is.
        if (d.isValid())
            datePart = d.addDays(days).toString(QStringLiteral("yyyyMMdd"));
    }
    auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    return datePart + two(hours) + two(mins);
}

bool IsJobDue(const BackupJob& job, const QDateTime& now) {
    return IsDue(job, Read(now));
}

int NextDueJob(int fromSlot, const QDateTime& now) {
    const ProgramState& s = State();
    if (!s.TimerActive)
        return 0;
    const Reading reading = Read(now);
    for (int i = std::max(fromSlot, 1); i <= s.JobCount(); ++i)
        if (IsDue(s.JobTable.At(i), reading))
            return i;
    return 0;
}

int ScheduleTick() {
    // A tick that begins while another is still inside its loop returns 0 at once.
    static bool inTick = false;
    ProgramState& s = State();
    if (!s.TimerActive || inTick)
        return 0;
    inTick = true;
    int ran = 0;
    // The count is taken once and the loop also checks JobCount on each pass. Slots added during
    // the tick are not reached, and slots removed during it are not read.
    const int count = s.JobCount();
    // The clock is read afresh after every run, so each job is judged by the time its turn
    // comes; while nothing runs, one reading serves the whole walk.
    Reading now = Read(platform::Now());
    for (int i = 1; i <= count && i <= s.JobCount(); ++i) {
        if (!IsDue(s.JobTable.At(i), now))
            continue;
        // The job is stamped before its run and saved after it, and only then are observers told
        // that it changed.
        StampJob(uint8_t(i));
        RunBackupJob(uint8_t(i));
        SaveJob(uint8_t(i));
        Observer().JobChanged(i);
        ++ran;
        now = Read(platform::Now());
    }
    inTick = false;
    return ran;
}
