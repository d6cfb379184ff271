/*
 * Keeps, for each job, when it was created, when it last succeeded and failed, why it failed and
 * when a failure notice was last given, and judges from that whether the job is failing or stale.
 * Records live in per-job ".tvs" state files and are cached in ProgramState::WatchRecords.
 * JobWatchOf loads a record lazily, NoteRunOutcome updates it after each run, and NoteJobCreated
 * and ForgetJobWatch start or drop it. CheckWarnings tells observers when the stale or failing
 * lists change, then lets CheckStaleNotice give at most one stale notice per interval, remembered
 * in "watch.ini".
 */
#include "Warnings.h"

#include "Helpers.h"
#include "ProgramState.h"
#include "backup/History.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "platform/ProfileString.h"
#include "restore/HistoryList.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

constexpr char kSection[] = "Watch";

// An invalid time is written as an empty value, which ParseTime reads back as invalid again.
QByteArray TimeText(const QDateTime& t) {
    return t.isValid() ? t.toString(Qt::ISODate).toUtf8() : QByteArray();
}

// Empty or unparsable text gives an invalid time, so a damaged field counts as never.
QDateTime ParseTime(const QByteArray& text) {
    if (text.isEmpty())
        return {};
    const QDateTime t = QDateTime::fromString(QString::fromUtf8(text), Qt::ISODate);
    return t.isValid() ? t : QDateTime();
}

// The leading decimal number of a text, 0 when there is none (as the schedule reads it).
int LeadingNumber(QStringView text) {
    // For example "12x" gives 12 and "x12" gives 0; the cap at 100000 keeps the running value from
    // overflowing on a long run of digits.
    int v = 0;
    for (const QChar c : text) {
        // isDigit also accepts digits of other scripts; the check against '9' stops at those, so
        // only ASCII digits count.
        if (!c.isDigit() || c.unicode() > '9')
            break;
        v = std::min(v * 10 + (c.unicode() - '0'), 100000);
    }
    return v;
}

// One line of text that a settings value can hold: control characters become blanks, and the
// whole is cut to what a value can keep.
QByteArray OneLine(const QString& text) {
    QString line = text;
    for (QChar& c : line)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = u' ';
    // simplified() trims and collapses runs of blanks, so "disk\nfull" becomes "disk full".
    return platform::CutUtf8(line.simplified().toUtf8(), platform::kProfileValueMax);
}

// The time of the newest archive of the job's history that still exists; invalid when none.
QDateTime NewestArchiveTime(const QString& jobsFolder, const QString& jobFileName) {
    QDateTime newest;
    for (const QString& archive :
         restore::ReadHistoryEntries(HistoryFilePath(jobsFolder, jobFileName))) {
        const QFileInfo info(archive);
        if (!info.isFile())
            continue;
        const QDateTime t = info.lastModified();
        if (!newest.isValid() || t > newest)
            newest = t;
    }
    // Milliseconds are dropped so the time matches what its ISO text keeps once written and read
    // back.
    if (newest.isValid())
        newest = newest.addMSecs(-newest.time().msec());
    return newest;
}

// A name that IsSafeJobFileName rejects gets no path, and its record then lives only in memory.
QString WatchFile(const QString& jobFileName) {
    return IsSafeJobFileName(jobFileName) ? JobWatchFilePath(State().JobsFolder, jobFileName)
                                          : QString();
}

void Store(const QString& jobFileName, const JobWatchRecord& record) {
    State().WatchRecords.insert(jobFileName, record);
    const QString file = WatchFile(jobFileName);
    // Never replace a state file that could not be read: it stays for a later run to read.
    if (!file.isEmpty() && ReadJobWatch(file))
        WriteJobWatch(file, record); // a failed write keeps the record in memory only
}

// For example, with an interval of 86400 seconds a notice 23 hours ago holds the next one back; an
// invalid time (no earlier notice) never does.
bool LongAgo(const QDateTime& last, const QDateTime& now, qint64 interval) {
    // A clock set back counts like one moved on: the notice is not held back for that long.
    return !last.isValid() || std::llabs(last.secsTo(now)) >= interval;
}

// Tells both the main observer and the tray's.
template <typename Fn> void Notify(Fn&& fn) {
    CoreObserver* tray = State().WarningObserver;
    fn(Observer());
    // The tray observer is skipped when it is the main observer itself, so it is not told twice.
    if (tray && tray != &Observer())
        fn(*tray);
}

QStringList FileNames(const QList<int>& jobs) {
    QStringList names;
    for (const int i : jobs)
        names.append(State().JobTable.At(i).JobFileName());
    return names;
}

QStringList JobNames(const QList<int>& jobs) {
    QStringList names;
    for (const int i : jobs)
        names.append(State().JobTable.At(i).JobName());
    return names;
}

QString StaleNoticeFile() {
    return State().ProgramFolder + QStringLiteral("/watch.ini");
}

} // namespace

QString JobWatchFilePath(const QString& jobsFolder, const QString& jobFileName) {
    return jobsFolder + jobFileName + QStringLiteral(".tvs");
}

std::optional<JobWatchRecord> ReadJobWatch(const QString& file) {
    if (!platform::SettingsFileProblem(file).isEmpty())
        return std::nullopt;
    const std::optional<platform::IniDocument> doc = platform::IniDocument::Load(file);
    if (!doc)
        return std::nullopt;
    JobWatchRecord r;
    r.created = ParseTime(doc->Read(kSection, "Created"));
    r.lastSuccess = ParseTime(doc->Read(kSection, "LastSuccess"));
    r.lastFailure = ParseTime(doc->Read(kSection, "LastFailure"));
    r.failureReason = QString::fromUtf8(doc->Read(kSection, "FailureReason"));
    r.failureNotice = ParseTime(doc->Read(kSection, "FailureNotice"));
    return r;
}

bool WriteJobWatch(const QString& file, const JobWatchRecord& record) {
    std::optional<platform::IniDocument> doc = platform::IniDocument::Load(file);
    if (!doc)
        return false;
    // Every write runs even after one fails, since each call comes before ok; the file is saved,
    // owner-only, only when all five writes succeed.
    bool ok = doc->Write(kSection, "Created", TimeText(record.created));
    ok = doc->Write(kSection, "LastSuccess", TimeText(record.lastSuccess)) && ok;
    ok = doc->Write(kSection, "LastFailure", TimeText(record.lastFailure)) && ok;
    ok = doc->Write(kSection, "FailureReason", OneLine(record.failureReason)) && ok;
    ok = doc->Write(kSection, "FailureNotice", TimeText(record.failureNotice)) && ok;
    return ok && doc->Save(file, platform::NewFileAccess::OwnerOnly);
}

// Frequency 1 is one day, 2 reads weekdays and 3 a day of the month; any other value, or no usable
// day, gives no period.
std::optional<int> SchedulePeriodDays(const BackupJob& job) {
    switch (job.Frequency()) {
    case 1:
        return 1;
    case 2: {
        // Each character is one weekday, Sunday 1 to Saturday 7, as the schedule reads them.
        std::set<int> days;
        for (const QChar c : job.DayofWeek()) {
            const int d = LeadingNumber(QStringView(&c, 1));
            if (d >= 1 && d <= 7)
                days.insert(d);
        }
        if (days.empty())
            return std::nullopt;
        // For example days "26" give gaps 2+7-6=3 and 6-2=4, so 4; a single day "4" gives 7.
        int gap = *days.begin() + 7 - *days.rbegin(); // from the last day to next week's first
        for (auto it = days.begin(), next = std::next(it); next != days.end(); ++it, ++next)
            gap = std::max(gap, *next - *it);
        return gap;
    }
    case 3: {
        const int day = LeadingNumber(job.DayofMonth());
        if (day < 1 || day > 31)
            return std::nullopt;
        // Days 29 to 31 are missing from some months: the longest wait between two of them is
        // 61 days (31 May to 31 July); any other day comes back within 31 days.
        return day <= 28 ? 31 : 61;
    }
    default:
        return std::nullopt;
    }
}

// A setting above 0 overrides the schedule; otherwise, e.g., a single weekday gives 3*7=21 days,
// and a short period is raised to kMinStaleDays.
std::optional<int> StaleThresholdDays(const BackupJob& job, int staleDaysSetting) {
    if (staleDaysSetting > 0)
        return staleDaysSetting;
    const std::optional<int> period = SchedulePeriodDays(job);
    if (!period)
        return std::nullopt;
    return std::max(3 * *period, kMinStaleDays);
}

JobHealth AssessJobHealth(const BackupJob& job, const JobWatchRecord& record, const QDateTime& now,
                          int staleDaysSetting) {
    JobHealth h;
    h.lastSuccess = record.lastSuccess;
    h.lastFailure = record.lastFailure;
    h.failureReason = record.failureReason;
    // Failing means the newest failure is later than the newest success, or there is no success; a
    // later success clears it without touching lastFailure.
    h.failing = record.lastFailure.isValid() &&
                (!record.lastSuccess.isValid() || record.lastFailure > record.lastSuccess);
    h.since = record.lastSuccess.isValid() ? record.lastSuccess : record.created;
    h.thresholdDays = StaleThresholdDays(job, staleDaysSetting);
    // For example, with a 21-day threshold and a last success at 10:00 on the 1st, the job is
    // stale after 10:00 on the 22nd; without a success the count starts at creation.
    h.stale = job.Enabled() && h.thresholdDays && h.since.isValid() &&
              h.since.addDays(*h.thresholdDays) < now;
    return h;
}

JobWatchRecord JobWatchOf(int index) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return {};
    const QString name = s.JobTable.At(index).JobFileName();
    // A cached record is returned as is; the file is read only on the first call for each job
    // name.
    if (auto it = s.WatchRecords.constFind(name); it != s.WatchRecords.constEnd())
        return *it;
    const QString file = WatchFile(name);
    // An unusable name yields an empty record that counts as read; an unreadable file yields none,
    // and the record then stays in memory only.
    std::optional<JobWatchRecord> read = file.isEmpty() ? JobWatchRecord{} : ReadJobWatch(file);
    JobWatchRecord record = read.value_or(JobWatchRecord{});
    bool changed = false;
    if (!record.lastSuccess.isValid()) {
        // A job from before these records: its newest archive tells when it last succeeded.
        record.lastSuccess = NewestArchiveTime(s.JobsFolder, name);
        changed = record.lastSuccess.isValid();
    }
    if (!record.created.isValid()) {
        // Starting the count now keeps a job without any success from being stale at once.
        record.created = platform::Now();
        changed = true;
    }
    s.WatchRecords.insert(name, record);
    // Only a record that had a time filled in and did not come from an unreadable file is passed
    // to Store.
    if (changed && read)
        Store(name, record);
    return record;
}

JobHealth JobHealthOf(int index) {
    const ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return {};
    return AssessJobHealth(s.JobTable.At(index), JobWatchOf(index), platform::Now(), s.StaleDays);
}

bool NoteRunOutcome(int index, bool success, const QString& reason) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return false;
    const BackupJob& job = s.JobTable.At(index);
    JobWatchRecord record = JobWatchOf(index);
    const QDateTime now = platform::Now();
    bool notice = false;
    if (success) {
        record.lastSuccess = now;
    } else {
        record.lastFailure = now;
        record.failureReason = QString::fromUtf8(OneLine(reason));
        // A failure asks for a notice only with notices on and none given within
        // kFailureNoticeInterval; a success leaves the failure fields as they were.
        notice = s.Notices && LongAgo(record.failureNotice, now, kFailureNoticeInterval);
        if (notice)
            record.failureNotice = now;
    }
    Store(job.JobFileName(), record);
    const QString text = FailureNoticeText(job.JobName(), record.failureReason);
    if (notice)
        Notify([&](CoreObserver& o) { o.FailureNotice(index, text); });
    // Both lists are refreshed here so that the next CheckWarnings does not report this change a
    // second time.
    s.LastStale = FileNames(StaleJobs());
    s.LastFailing = FileNames(FailingJobs());
    Notify([](CoreObserver& o) { o.WarningsChanged(); });
    return notice;
}

void NoteJobCreated(int index) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return;
    JobWatchRecord record;
    record.created = platform::Now();
    const QString name = s.JobTable.At(index).JobFileName();
    const QString file = WatchFile(name);
    if (!file.isEmpty())
        QFile::remove(file); // what a deleted job of that name left behind
    Store(name, record);
}

void ForgetJobWatch(const QString& jobFileName) {
    State().WatchRecords.remove(jobFileName);
    const QString file = WatchFile(jobFileName);
    if (!file.isEmpty())
        QFile::remove(file);
}

QList<int> StaleJobs() {
    QList<int> out;
    for (int i = 1; i <= State().JobCount(); ++i)
        if (JobHealthOf(i).stale)
            out.append(i);
    return out;
}

QList<int> FailingJobs() {
    QList<int> out;
    for (int i = 1; i <= State().JobCount(); ++i)
        if (JobHealthOf(i).failing)
            out.append(i);
    return out;
}

QString FailureNoticeText(const QString& jobName, const QString& reason) {
    // For example job "Docs" with reason "disk full" gives "Backup of Docs failed: disk full"; a
    // blank reason leaves off the colon.
    QString text = QStringLiteral("Backup of %1 failed").arg(jobName);
    if (!reason.trimmed().isEmpty())
        text += QStringLiteral(": ") + reason.simplified();
    return text;
}

QString StaleNoticeText(const QStringList& jobNames) {
    return QStringLiteral("No recent backup: ") + jobNames.join(QStringLiteral(", "));
}

bool CheckStaleNotice() {
    ProgramState& s = State();
    if (!s.Notices)
        return false;
    const QList<int> stale = StaleJobs();
    if (stale.isEmpty())
        return false;
    const QString file = StaleNoticeFile();
    // The time of the last notice is read from "watch.ini" once; a missing or damaged value reads
    // as invalid, which LongAgo treats as long ago.
    if (!s.LastStaleNotice)
        s.LastStaleNotice = ParseTime(platform::ReadProfileBytes(file, "Notices", "Stale"));
    const QDateTime now = platform::Now();
    if (!LongAgo(*s.LastStaleNotice, now, kStaleNoticeInterval))
        return false;
    // The time is kept before observers hear the notice, so the next check within the interval
    // gives none.
    s.LastStaleNotice = now;
    platform::WriteProfileBytes(file, "Notices", "Stale", TimeText(now));
    const QString text = StaleNoticeText(JobNames(stale));
    Notify([&](CoreObserver& o) { o.StaleNotice(text); });
    return true;
}

void CheckWarnings() {
    ProgramState& s = State();
    const QStringList stale = FileNames(StaleJobs());
    const QStringList failing = FileNames(FailingJobs());
    // Observers hear of a change only when either ordered list of file names differs from the last
    // one reported.
    if (stale != s.LastStale || failing != s.LastFailing) {
        s.LastStale = stale;
        s.LastFailing = failing;
        Notify([](CoreObserver& o) { o.WarningsChanged(); });
    }
    CheckStaleNotice();
}

QString WarningSummary() {
    QStringList lines;
    const QList<int> stale = StaleJobs();
    if (!stale.isEmpty())
        lines << StaleNoticeText(JobNames(stale));
    QList<int> failing;
    // Disabled failing jobs are left out of this summary; disabled jobs are never stale, since
    // AssessJobHealth requires Enabled.
    for (const int i : FailingJobs())
        if (State().JobTable.At(i).Enabled())
            failing << i;
    if (!failing.isEmpty())
        lines << QStringLiteral("Last backup failed: ") +
                     JobNames(failing).join(QStringLiteral(", "));
    return lines.join(u'\n');
}
