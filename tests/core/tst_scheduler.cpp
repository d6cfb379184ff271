// The schedule tick: which jobs are due, repeats, catch-up, and the tick itself.
#include "TestSupport.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "platform/ProfileString.h"
#include "scheduler/Scheduler.h"

// Drives the scheduler through four checks: stamp arithmetic, whether one job is due at a given
// moment, whole ticks over several jobs, and a full day of five-second ticks under a pinned clock.
class TestScheduler : public QObject {
    Q_OBJECT
private slots:
    void addMinutes_data();
    void addMinutes();
    void due_data();
    void due();
    void tickRunsDueJobsInSlotOrder();
    void tickDoesNothingWhileInactive();
    void repeatsThroughADay();
};

// Stamps are yyyyMMddhhmm strings. 2026 is not a leap year, so 23:30 on 28 February plus 60
// minutes rolls to 1 March. 2024 is a leap year, so it lands on 29 February instead.
void TestScheduler::addMinutes_data() {
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "202612130900" << 30 << "202612130930";
    QTest::newRow("hour carry") << "202612130945" << 30 << "202612131015";
    QTest::newRow("midnight") << "202612132350" << 20 << "202612140010";
    QTest::newRow("month end") << "202602282330" << 60 << "202603010030";
    QTest::newRow("leap day") << "202402282330" << 60 << "202402290030";
    QTest::newRow("year end") << "202612312359" << 1 << "202701010000";
    QTest::newRow("zero") << "202612130900" << 0 << "202612130900";
    QTest::newRow("23 hours") << "202612130900" << 23 * 60 << "202612140800";
}

void TestScheduler::addMinutes() {
    QFETCH(QString, stamp);
    QFETCH(int, minutes);
    QFETCH(QString, expected);
    // The minutes go in as int16_t, so the largest row, 23 * 60 = 1380, fits easily.
    QCOMPARE(AddMinutesToStamp(stamp, int16_t(minutes)), expected);
}

// The days column feeds DayofWeek for weekly jobs and DayofMonth for the others. A repeatFreq of 1
// counts repeatValue in minutes and 2 counts it in hours.
void TestScheduler::due_data() {
    QTest::addColumn<int>("frequency");
    QTest::addColumn<QString>("days");     // DayofWeek or DayofMonth
    QTest::addColumn<QString>("window");   // "hhmm-hhmm"
    QTest::addColumn<int>("repeatFreq");
    QTest::addColumn<int>("repeatValue");
    QTest::addColumn<QString>("lastRun");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<bool>("due");
    // 2026-12-13 is a Sunday.
    const QDate sunday(2026, 12, 13);
    // The dayOffset is counted from Sunday 13 December, so -1 is Saturday the 12th and 1 is Monday
    // the 14th.
    auto at = [&](int h, int m, int dayOffset = 0) { return QDateTime(sunday.addDays(dayOffset), QTime(h, m)); };
    QTest::newRow("daily before window") << 1 << "" << "0900-1700" << 0 << 0 << "" << at(8, 59) << false;
    QTest::newRow("daily at start") << 1 << "" << "0900-1700" << 0 << 0 << "" << at(9, 0) << true;
    QTest::newRow("daily ran today") << 1 << "" << "0900-1700" << 0 << 0 << "202612130900" << at(12, 0) << false;
    // A last run on an earlier day makes the job due again as soon as the window is open.
    QTest::newRow("daily ran yesterday") << 1 << "" << "0900-1700" << 0 << 0 << "202612121000" << at(9, 1) << true;
    // Catch-up: past the window's end with no run today, the job is still due.
    QTest::newRow("catch-up after end") << 1 << "" << "0900-1700" << 0 << 0 << "202612121000" << at(18, 0) << true;
    QTest::newRow("no catch-up when ran") << 1 << "" << "0900-1700" << 0 << 0 << "202612130901" << at(18, 0) << false;
    QTest::newRow("repeat 30 min not yet") << 1 << "" << "0900-1700" << 1 << 30 << "202612130900" << at(9, 29) << false;
    QTest::newRow("repeat 30 min due") << 1 << "" << "0900-1700" << 1 << 30 << "202612130900" << at(9, 30) << true;
    // 16:45 plus 30 minutes is 17:15, which is past the 17:00 end, so no repeat. In
    // repeatsThroughADay, 16:30 plus 30 reaches exactly 17:00 and does run.
    QTest::newRow("repeat past window end") << 1 << "" << "0900-1700" << 1 << 30 << "202612131645" << at(17, 15) << false;
    QTest::newRow("repeat 2 hours not yet") << 1 << "" << "0900-1700" << 2 << 2 << "202612130900" << at(10, 59) << false;
    QTest::newRow("repeat 2 hours due") << 1 << "" << "0900-1700" << 2 << 2 << "202612130900" << at(11, 0) << true;
    // A repeat value of 0 makes the job due on every tick inside the window, even right after a
    // run.
    QTest::newRow("repeat zero: every tick") << 1 << "" << "0900-1700" << 1 << 0 << "202612131000" << at(10, 0) << true;
    // 23:50 plus 20 minutes would be 00:10 the next day, so at 23:59 the repeat is not yet due.
    QTest::newRow("repeat across midnight") << 1 << "" << "0000-2359" << 1 << 20 << "202612132350" << at(23, 59) << false;
    QTest::newRow("next day after late run") << 1 << "" << "0800-2359" << 1 << 20 << "202612132350" << at(8, 0, 1) << true;
    // Start after end: the job runs once at the start, never repeats, and is not due in the small
    // hours before the start.
    QTest::newRow("inverted window runs once") << 1 << "" << "2200-0200" << 0 << 0 << "" << at(22, 0) << true;
    QTest::newRow("inverted window no repeat") << 1 << "" << "2200-0200" << 1 << 10 << "202612132200" << at(22, 30) << false;
    QTest::newRow("inverted window before start") << 1 << "" << "2200-0200" << 0 << 0 << "" << at(1, 0) << false;
    QTest::newRow("one-minute window, repeat") << 1 << "" << "0900-0900" << 1 << 0 << "202612130900" << at(9, 0) << true;
    QTest::newRow("one-minute window, later") << 1 << "" << "0900-0900" << 1 << 1 << "202612130900" << at(9, 1) << false;
    // With days "17", both Sunday and Saturday are due and Monday is not.
    QTest::newRow("weekly Sunday and Saturday") << 2 << "17" << "0000-2359" << 0 << 0 << "" << at(10, 0) << true;
    QTest::newRow("weekly Saturday") << 2 << "17" << "0000-2359" << 0 << 0 << "" << at(10, 0, -1) << true;
    QTest::newRow("weekly not Monday") << 2 << "17" << "0000-2359" << 0 << 0 << "" << at(10, 0, 1) << false;
    QTest::newRow("weekly no day") << 2 << "" << "0000-2359" << 0 << 0 << "" << at(10, 0) << false;
    QTest::newRow("monthly 13th") << 3 << "13" << "0000-2359" << 0 << 0 << "" << at(10, 0) << true;
    // Day 31 does not fall back to the 30th in a 30-day month.
    QTest::newRow("monthly 31 in a short month") << 3 << "31" << "0000-2359" << 0 << 0 << "" << QDateTime(QDate(2026, 11, 30), QTime(10, 0)) << false;
    QTest::newRow("monthly empty") << 3 << "" << "0000-2359" << 0 << 0 << "" << at(10, 0) << false;
    QTest::newRow("monthly 0") << 3 << "0" << "0000-2359" << 0 << 0 << "" << at(10, 0) << false;
    QTest::newRow("other frequency") << 4 << "" << "0000-2359" << 0 << 0 << "" << at(10, 0) << false;
    // A last run a week after now, as when the clock was set back, keeps the job from being due.
    QTest::newRow("clock set back") << 1 << "" << "0900-1700" << 0 << 0 << "202612200900" << at(10, 0) << false;
}

void TestScheduler::due() {
    QFETCH(int, frequency);
    QFETCH(QString, days);
    QFETCH(QString, window);
    QFETCH(int, repeatFreq);
    QFETCH(int, repeatValue);
    QFETCH(QString, lastRun);
    QFETCH(QDateTime, now);
    QFETCH(bool, due);
    BackupJob job;
    job.SetEnabled(true);
    job.SetFrequency(frequency);
    // A single days column feeds whichever field the frequency reads.
    if (frequency == 2)
        job.SetDayofWeek(days);
    else
        job.SetDayofMonth(days);
    // "0900-1700" splits into a start of "0900" and an end of "1700". The dash in the middle is
    // skipped.
    job.SetTime(window.left(4));
    job.SetEndTime(window.right(4));
    job.SetRepeatFreq(uint8_t(repeatFreq));
    job.SetRepeatValue(uint8_t(repeatValue));
    job.SetLastRun(lastRun);
    QCOMPARE(IsJobDue(job, now), due);
    // Whatever the row, a disabled job is never due.
    job.SetEnabled(false);
    QVERIFY(!IsJobDue(job, now));
}

// Four daily jobs are added in order. At 09:00:05, "disabled" is off and "later" starts at 20:00,
// so only "first" and "second" run, in the order they sit in the table.
void TestScheduler::tickRunsDueJobsInSlotOrder() {
    TestProgram program;
    QDir().mkpath(program.Path("t"));
    for (const char* name : {"first", "disabled", "second", "later"}) {
        BackupJob& job = program.AddJob(name, "ZIP");
        job.SetFrequency(1);
        job.SetTime(QString(name) == "later" ? "2000" : "0800");
        job.SetEndTime("2200");
        job.SetTargetDir(program.Path("t/"));
        job.SetLzhFile(name);
        job.PutFileList(program.Path("*.txt"));
        job.SetEnabled(QString(name) != "disabled");
    }
    State().TimerActive = true;
    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(9, 0, 5)));
    // ScheduleTick returns the number of jobs it ran on this tick.
    QCOMPARE(ScheduleTick(), 2);
    const QStringList commands = program.Commands();
    QCOMPARE(commands.size(), 2);
    QVERIFY(commands[0].contains("/t/first\""));
    QVERIFY(commands[1].contains("/t/second\""));
    // The seconds are dropped: 09:00:05 is stamped 202612130900.
    QCOMPARE(State().JobTable.At(1).LastRun(), QString("202612130900"));
    // The stamp is also written to the second job's file, under Config/LastRun.
    QCOMPARE(platform::ReadProfileString(JobFilePath("second"), "Config", "LastRun"), QString("202612130900"));
    // Only two slots are reported as changed, in table order.
    QCOMPARE(program.observer.changed, (QList<int>{1, 3}));
    // Nothing more that day at the next tick.
    clock.AddSecs(5);
    // Five seconds later both jobs have run today and neither repeats, so nothing runs.
    QCOMPARE(ScheduleTick(), 0);
}

void TestScheduler::tickDoesNothingWhileInactive() {
    TestProgram program;
    BackupJob& job = program.AddJob("j", "LZH");
    job.SetFrequency(1);
    job.SetTime("0900");
    job.SetEndTime("1000");
    job.SetTargetDir(program.Path("/"));
    job.PutFileList(program.Path("*.*"));
    // While the timer is inactive, a job inside its window is not run and its LastRun stays empty.
    State().TimerActive = false;
    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(9, 30)));
    QCOMPARE(ScheduleTick(), 0);
    QVERIFY(job.LastRun().isEmpty());
    // Active again past the window: the catch-up runs it.
    State().TimerActive = true;
    clock.Set(QDateTime(QDate(2026, 12, 13), QTime(11, 0)));
    QCOMPARE(ScheduleTick(), 1);
    // A catch-up run is stamped with the time of the tick, 11:00, not with the window's start.
    QCOMPARE(job.LastRun(), QString("202612131100"));
}

void TestScheduler::repeatsThroughADay() {
    // Every 30 minutes from 09:00 to 17:00, ticking every five seconds over a whole day.
    TestProgram program;
    QDir().mkpath(program.Path("t"));
    BackupJob& job = program.AddJob("r", "ZIP");
    job.SetFrequency(1);
    job.SetTime("0900");
    job.SetEndTime("1700");
    job.SetRepeatFreq(1);
    job.SetRepeatValue(30);
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile("r%h%n");
    job.PutFileList(program.Path("*.txt"));
    State().TimerActive = true;
    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(0, 0, 0)));
    QStringList runs;
    // 24 * 60 * 12 = 17280 ticks of 5 s cover exactly one day from midnight.
    for (int tick = 0; tick < 24 * 60 * 12; ++tick) {
        if (ScheduleTick() > 0)
            runs << job.LastRun().right(4);
        clock.AddSecs(5);
    }
    QStringList expected;
    // From 09:00 to 17:00 inclusive in steps of 30 minutes gives 17 runs.
    for (int m = 9 * 60; m <= 17 * 60; m += 30)
        expected << QTime(m / 60, m % 60).toString("hhmm");
    QCOMPARE(runs, expected);
}

QTEST_GUILESS_MAIN(TestScheduler)
#include "tst_scheduler.moc"
