// Failure and staleness warnings with a moved clock: thresholds from the schedule, one failure
// notice per job per hour, stale jobs found again after a restart, one stale notice a day.
#include "TestSupport.h"
#include "app/JobCommands.h"
#include "app/Warnings.h"
#include "backup/BackupRun.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"

#include <QFileInfo>

#include <sys/stat.h>
#include <utime.h>

namespace {

const QDateTime kStart(QDate(2026, 3, 2), QTime(9, 0)); // a Monday

class NoticeObserver : public RecordingObserver {
public:
    QStringList failureNotices;
    QStringList staleNotices;
    void FailureNotice(int, const QString& text) override { failureNotices << text; }
    void StaleNotice(const QString& text) override { staleNotices << text; }
};

// The program as a restart leaves it: state emptied, the job files of `home` read again.
void Restart(const QString& home, CoreObserver* observer) {
    ResetProgramState();
    SetProgramPaths(home);
    State().Observer = observer;
    LoadJobs();
}

} // namespace

class TestWarnings : public QObject {
    Q_OBJECT
private slots:
    void threshold_data();
    void threshold();
    void failureNoticeOncePerHour();
    void staleAfterRestartAndDisabled();
    void neverRunCountsFromCreation();
    void olderJobTakesItsNewestArchive();
    void staleNoticeOnceADay();
    void failedRunIsRecorded();
    void unreadableStateFileIsKept();
    void changesReachBothObservers();
    void newAndDeletedJobs();
};

void TestWarnings::threshold_data() {
    QTest::addColumn<int>("frequency");
    QTest::addColumn<QString>("dayOfWeek");
    QTest::addColumn<QString>("dayOfMonth");
    QTest::addColumn<int>("setting");
    QTest::addColumn<int>("days"); // -1: no threshold
    QTest::newRow("daily") << 1 << ""
                           << "" << 0 << 3;
    QTest::newRow("weekly, one day") << 2 << "2"
                                     << "" << 0 << 21;
    QTest::newRow("weekly Mon Wed Fri: Fri to Mon") << 2 << "246"
                                                    << "" << 0 << 9;
    QTest::newRow("weekly Sun and Sat") << 2 << "17"
                                        << "" << 0 << 18;
    QTest::newRow("weekly, digits out of range ignored") << 2 << "809"
                                                         << "" << 0 << -1;
    QTest::newRow("weekly, no day") << 2 << ""
                                    << "" << 0 << -1;
    QTest::newRow("monthly day 15") << 3 << ""
                                    << "15" << 0 << 93;
    QTest::newRow("monthly day 31") << 3 << ""
                                    << "31" << 0 << 183;
    QTest::newRow("monthly day 0") << 3 << ""
                                   << "0" << 0 << -1;
    QTest::newRow("monthly day 32") << 3 << ""
                                    << "32" << 0 << -1;
    QTest::newRow("unknown frequency") << 7 << ""
                                       << "" << 0 << -1;
    QTest::newRow("setting overrides the schedule") << 3 << ""
                                                    << "15" << 5 << 5;
    QTest::newRow("setting gives a never-due job one") << 2 << ""
                                                       << "" << 4 << 4;
}

void TestWarnings::threshold() {
    QFETCH(int, frequency);
    QFETCH(QString, dayOfWeek);
    QFETCH(QString, dayOfMonth);
    QFETCH(int, setting);
    QFETCH(int, days);
    BackupJob job;
    job.SetFrequency(frequency);
    job.SetDayofWeek(dayOfWeek);
    job.SetDayofMonth(dayOfMonth);
    const std::optional<int> got = StaleThresholdDays(job, setting);
    QCOMPARE(got.value_or(-1), days);
}

// Three failures in one hour give one notice; the next failure an hour after the notice gives
// another; with notices turned off none is given, and the record is kept all the same.
void TestWarnings::failureNoticeOncePerHour() {
    TestProgram program;
    NoticeObserver observer;
    State().Observer = &observer;
    program.AddJob("Docs", "ZIP");
    platform::ScopedFixedClock clock(kStart);
    QVERIFY(NoteRunOutcome(1, false, "Target folder does not exist."));
    clock.AddSecs(20 * 60);
    QVERIFY(!NoteRunOutcome(1, false, "Target folder does not exist."));
    clock.AddSecs(20 * 60);
    QVERIFY(NoteRunOutcome(1, true, {}) == false);
    QVERIFY(!NoteRunOutcome(1, false, "Error creating CAB file."));
    QCOMPARE(observer.failureNotices,
             QStringList{"Backup of Docs failed: Target folder does not exist."});
    clock.AddSecs(20 * 60); // an hour after the notice
    QVERIFY(NoteRunOutcome(1, false, "Error creating CAB file."));
    QCOMPARE(observer.failureNotices.size(), 2);

    State().Notices = false;
    clock.AddSecs(2 * 3600);
    QVERIFY(!NoteRunOutcome(1, false, "Later\nreason"));
    QCOMPARE(observer.failureNotices.size(), 2);
    const JobHealth h = JobHealthOf(1);
    QVERIFY(h.failing);
    QCOMPARE(h.failureReason, QString("Later reason"));
    QCOMPARE(h.lastFailure, platform::Now());
}

// A success older than the threshold is found stale after a restart (the record comes from its
// file); disabling the job clears the mark; a new success clears it as well.
void TestWarnings::staleAfterRestartAndDisabled() {
    TestProgram program;
    NoticeObserver observer;
    BackupJob& job = program.AddJob("Daily", "ZIP");
    job.SetFrequency(1);
    QVERIFY(SaveJob(1));
    platform::ScopedFixedClock clock(kStart);
    NoteRunOutcome(1, true, {});
    QVERIFY(QFileInfo::exists(program.Path("Jobs/Daily.tvs")));

    clock.AddSecs(3 * 86400); // exactly three days: not yet
    Restart(program.Home(), &observer);
    QCOMPARE(JobHealthOf(1).lastSuccess, kStart);
    QVERIFY(StaleJobs().isEmpty());
    clock.AddSecs(60);
    Restart(program.Home(), &observer);
    QCOMPARE(StaleJobs(), QList<int>{1});
    QVERIFY(FailingJobs().isEmpty());

    State().JobTable.At(1).SetEnabled(false);
    QVERIFY(StaleJobs().isEmpty());
    State().JobTable.At(1).SetEnabled(true);
    NoteRunOutcome(1, true, {});
    QVERIFY(StaleJobs().isEmpty());
}

void TestWarnings::neverRunCountsFromCreation() {
    TestProgram program;
    program.AddJob("Weekly", "ZIP").SetFrequency(2);
    State().JobTable.At(1).SetDayofWeek("2"); // threshold 21 days
    QVERIFY(SaveJob(1));
    platform::ScopedFixedClock clock(kStart);
    NoteJobCreated(1);
    clock.AddSecs(21 * 86400);
    Restart(program.Home(), nullptr);
    QCOMPARE(JobHealthOf(1).since, kStart);
    QVERIFY(!JobHealthOf(1).stale);
    clock.AddSecs(1);
    QVERIFY(JobHealthOf(1).stale);
    QVERIFY(!JobHealthOf(1).failing);
}

// A job from before the records: its newest archive still on disk tells its last success, and
// a job first seen now counts from now.
void TestWarnings::olderJobTakesItsNewestArchive() {
    TestProgram program;
    program.AddJob("Old", "ZIP").SetFrequency(1);
    program.AddJob("Fresh", "ZIP").SetFrequency(1);
    const QString older = program.Path("out/a.ZIP"), newer = program.Path("out/b.ZIP");
    WriteTestFile(older);
    WriteTestFile(newer);
    const QDateTime archiveTime = kStart.addDays(-10);
    for (const auto& [path, t] :
         {std::pair{older, archiveTime.addDays(-1)}, std::pair{newer, archiveTime}}) {
        utimbuf times{time_t(t.toSecsSinceEpoch()), time_t(t.toSecsSinceEpoch())};
        QVERIFY(::utime(QFile::encodeName(path).constData(), &times) == 0);
    }
    WriteTestFile(program.Path("Jobs/Old.bda"), ("[History]\nFile1=" + older + "\nFile2=" + newer +
                                                 "\nFile3=" + program.Path("out/gone.ZIP") + "\n")
                                                    .toUtf8());
    platform::ScopedFixedClock clock(kStart);
    QCOMPARE(JobHealthOf(1).lastSuccess, archiveTime);
    QVERIFY(JobHealthOf(1).stale);
    QCOMPARE(JobHealthOf(2).since, kStart);
    QVERIFY(!JobHealthOf(2).stale);
}

// One stale-jobs notice a day, across a restart; none while no job is stale or notices are off.
void TestWarnings::staleNoticeOnceADay() {
    TestProgram program;
    NoticeObserver observer;
    State().Observer = &observer;
    program.AddJob("A", "ZIP").SetFrequency(1);
    program.AddJob("B", "ZIP").SetFrequency(1);
    program.AddJob("C", "ZIP").SetFrequency(1);
    QVERIFY(SaveJob(1) && SaveJob(2) && SaveJob(3));
    platform::ScopedFixedClock clock(kStart);
    NoteJobCreated(1);
    NoteJobCreated(2);
    NoteJobCreated(3);
    QVERIFY(!CheckStaleNotice());
    clock.AddSecs(4 * 86400);
    NoteRunOutcome(2, true, {});
    State().Notices = false;
    QVERIFY(!CheckStaleNotice());
    State().Notices = true;
    QVERIFY(CheckStaleNotice());
    QCOMPARE(observer.staleNotices, QStringList{"No recent backup: A, C"});
    clock.AddSecs(23 * 3600);
    Restart(program.Home(), &observer);
    QVERIFY(!CheckStaleNotice());
    clock.AddSecs(3600);
    QVERIFY(CheckStaleNotice());
    QCOMPARE(observer.staleNotices.size(), 2);
}

// A run that fails on a missing target folder leaves its reason for the warnings and asks for
// a notice; a successful run after it ends the failing state.
void TestWarnings::failedRunIsRecorded() {
    TestProgram program;
    NoticeObserver observer;
    State().Observer = &observer;
    BackupJob& job = program.AddJob("Gone", "ZIP");
    job.SetTargetDir(program.Path("missing/"));
    platform::ScopedFixedClock clock(kStart);
    RunBackupJob(1);
    QCOMPARE(observer.failureNotices,
             QStringList{"Backup of Gone failed: Target folder does not exist."});
    QVERIFY(JobHealthOf(1).failing);
    QCOMPARE(ReadJobWatch(program.Path("Jobs/Gone.tvs"))->failureReason,
             QString("Target folder does not exist."));
    QDir().mkpath(program.Path("missing"));
    WriteTestFile(program.Path("data/a.txt"));
    State().JobTable.At(1).PutFileList(program.Path("data/*.txt"));
    State().JobTable.At(1).SetLzhFile("x");
    clock.AddSecs(60);
    RunBackupJob(1);
    QCOMPARE(State().SuccessCount, qint64(1));
    QVERIFY(!JobHealthOf(1).failing);
    QCOMPARE(JobHealthOf(1).lastSuccess, kStart.addSecs(60));
}

// A state file that cannot be read (here a folder in its place) is never replaced; the
// outcome is still kept in memory.
void TestWarnings::unreadableStateFileIsKept() {
    TestProgram program;
    program.AddJob("Odd", "ZIP").SetFrequency(1);
    QVERIFY(QDir().mkpath(program.Path("Jobs/Odd.tvs")));
    platform::ScopedFixedClock clock(kStart);
    NoteRunOutcome(1, false, "Bad");
    QVERIFY(QFileInfo(program.Path("Jobs/Odd.tvs")).isDir());
    QVERIFY(JobHealthOf(1).failing);
}

// Time passing makes a job stale: the tick's check tells both the main observer and the tray's
// once per change; the summary names stale and failing enabled jobs.
void TestWarnings::changesReachBothObservers() {
    TestProgram program;
    struct Counter : NoticeObserver {
        int changes = 0;
        void WarningsChanged() override { ++changes; }
    } main, tray;
    State().Observer = &main;
    State().WarningObserver = &tray;
    program.AddJob("A", "ZIP").SetFrequency(1);
    program.AddJob("B", "ZIP").SetFrequency(1);
    platform::ScopedFixedClock clock(kStart);
    NoteJobCreated(1);
    NoteJobCreated(2);
    CheckWarnings();
    QCOMPARE(main.changes + tray.changes, 0);
    QCOMPARE(WarningSummary(), QString());
    clock.AddSecs(3 * 86400 + 1);
    CheckWarnings();
    CheckWarnings();
    QCOMPARE(main.changes, 1);
    QCOMPARE(tray.changes, 1);
    QCOMPARE(tray.staleNotices, QStringList{"No recent backup: A, B"});
    NoteRunOutcome(1, false, "Error creating CAB file.");
    QCOMPARE(tray.failureNotices.size(), 1);
    QCOMPARE(WarningSummary(), QString("No recent backup: A, B\nLast backup failed: A"));
    State().JobTable.At(1).SetEnabled(false);
    QCOMPARE(WarningSummary(), QString("No recent backup: B"));
    State().WarningObserver = nullptr;
}

// A new job starts a fresh record (replacing what a deleted job of that name left); deleting
// the job removes its state file.
void TestWarnings::newAndDeletedJobs() {
    TestProgram program;
    platform::ScopedFixedClock clock(kStart);
    WriteTestFile(program.Path("Jobs/Docs.tvs"),
                  "[Watch]\nLastFailure=2020-01-01T00:00:00\nFailureReason=old\n");
    BackupJob pending;
    pending.SetJobName("Docs");
    pending.SetJobFileName("Docs");
    pending.SetFileType("ZIP");
    pending.SetFrequency(1);
    int index = 0;
    QVERIFY(jobcmd::AddNewJob(pending, &index).ok);
    QCOMPARE(ReadJobWatch(program.Path("Jobs/Docs.tvs"))->created, kStart);
    QVERIFY(!JobHealthOf(index).failing);
    QVERIFY(jobcmd::DeleteJob(index).ok);
    QVERIFY(!QFile::exists(program.Path("Jobs/Docs.tvs")));
}

QTEST_GUILESS_MAIN(TestWarnings)
#include "tst_warnings.moc"
