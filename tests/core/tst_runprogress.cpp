// Following a run, stopping it, and checking the archive it wrote: the estimate of the time
// left, the progress line, a slow stand-in library reporting its progress, a stop on the way,
// and an archive that fails its check.
#include "TestSupport.h"
#include "app/Preferences.h"
#include "backup/BackupRun.h"
#include "backup/History.h"
#include "backup/JobLog.h"
#include "backup/RunProgress.h"
#include "jobs/BackupJob.h"
#include "platform/ProfileString.h"

namespace {

QStringList HistoryOf(const QString& file) {
    QStringList out;
    for (int k = 1; k <= 20; ++k) {
        const QString v = platform::ReadProfileString(file, "History", QString("File%1").arg(k));
        if (v.isEmpty())
            break;
        out << v;
    }
    return out;
}

// A 7Z job of two copies over a folder of files, whose archive always has the same name.
struct SlowRun {
    TestProgram program;
    QString target = program.Path("t/");
    QString archive = program.Path("t/slow.7Z");
    BackupJob* job = nullptr;
    RunMonitor monitor;
    QList<RunProgress> seen;
    qint64 clock = 0;

    SlowRun() {
        WriteTestFile(program.Path("d/a.txt"));
        QDir().mkpath(target);
        job = &program.AddJob("Slow", "7Z");
        job->SetTargetDir(target);
        job->SetLzhFile("slow");
        job->SetMaxCopies(2);
        job->PutFileList(program.Path("d/*.*"));
        // Every reading of the clock is a second later: the estimate is deterministic.
        monitor.clockMs = [this] { return clock += 1000; };
        monitor.onProgress = [this](const RunProgress& p) { seen << p; };
    }
    void Script(int entries, quint64 bytesPerEntry) {
        auto set = reinterpret_cast<void (*)(int, uint64_t)>(Symbol("FakeArchiverSetProgress"));
        set(entries, bytesPerEntry);
    }
    void FailTests(int code) {
        reinterpret_cast<void (*)(int)>(Symbol("FakeArchiverSetTestResult"))(code);
    }
    void* Symbol(const char* name) {
        void* h = ::dlopen(QFile::encodeName(program.LibraryFolder() + "/lib7-zip32.so").constData(),
                           RTLD_NOW);
        return h ? ::dlsym(h, name) : nullptr;
    }
    RunOutcome Run(bool verify = true) {
        RunEnvironment env = CurrentRunEnvironment();
        env.verify = verify;
        return PerformBackup(*job, env, &monitor);
    }
    QString History() const { return HistoryFilePath(job->JobFileName()); }
    QStringList LogLines() const {
        QString text = QString::fromUtf8(program.Log());
        QStringList lines = text.split("\r\n", Qt::SkipEmptyParts);
        for (QString& l : lines)
            if (l.startsWith('['))
                l = l.mid(l.indexOf(']') + 1);
        return lines;
    }
};

} // namespace

class TestRunProgress : public QObject {
    Q_OBJECT
private slots:
    void estimate_data();
    void estimate();
    void estimateFollowsTheEffort();
    void texts_data();
    void texts();
    void slowLibraryShowsPercentAndTimeLeft();
    void stopLogsCountsNothingRecordsNothing();
    void stopBeforeTheCall();
    void failedCheckKeepsOlderCopies();
    void checkPassesThenRotates();
    void checkCanBeTurnedOff();
    void verifyPreference_data();
    void verifyPreference();
};

void TestRunProgress::estimate_data() {
    QTest::addColumn<QList<qint64>>("times"); // ms of each update after the start at 0
    QTest::addColumn<QList<quint64>>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<double>("rate");
    // 1 MB a second throughout: 6 MB of 10 after 6 s leave 4 s.
    QTest::newRow("steady") << QList<qint64>{1000, 2000, 3000, 4000, 5000, 6000}
                            << QList<quint64>{1000000, 2000000, 3000000, 4000000, 5000000,
                                              6000000}
                            << quint64(10000000) << qint64(4) << 1e6;
    // A fast start does not make the estimate too short: the average is what counts.
    QTest::newRow("fast start, slow end")
        << QList<qint64>{1000, 2000, 10000} << QList<quint64>{4000000, 8000000, 10000000}
        << quint64(20000000) << qint64(10) << 0.0;
    QTest::newRow("not a second yet") << QList<qint64>{500} << QList<quint64>{1000}
                                      << quint64(10000) << qint64(-1) << 0.0;
    QTest::newRow("nothing done yet") << QList<qint64>{5000} << QList<quint64>{0}
                                      << quint64(10000) << qint64(-1) << 0.0;
    // Shown to the nearest second, and never 0 before the end: 9,700 of 10,000 in 9.7 s
    // leave 0.3 s, 8,600 leave 1.4 s, 8,400 leave 1.6 s.
    QTest::newRow("under half a second left") << QList<qint64>{9700} << QList<quint64>{9700}
                                              << quint64(10000) << qint64(1) << 0.0;
    QTest::newRow("1.4 s left") << QList<qint64>{8600} << QList<quint64>{8600}
                                << quint64(10000) << qint64(1) << 0.0;
    QTest::newRow("1.6 s left") << QList<qint64>{8400} << QList<quint64>{8400}
                                << quint64(10000) << qint64(2) << 0.0;
    QTest::newRow("all done") << QList<qint64>{3000} << QList<quint64>{10000} << quint64(10000)
                              << qint64(0) << 0.0;
    // A count that goes back (a report from before another) is not taken: 2000 of 4000 done
    // in 3 s leave 3 s.
    QTest::newRow("late report") << QList<qint64>{2000, 3000} << QList<quint64>{2000, 1000}
                                 << quint64(4000) << qint64(3) << 0.0;
}

// The time left follows the effort the library reports, not the bytes: half the bytes done in
// 10 s, but only a quarter of the effort (the rest is slower data), leaves 30 s, not 10 s.
void TestRunProgress::estimateFollowsTheEffort() {
    EtaEstimator eta;
    eta.Start(0);
    eta.Update(5000, 300, 1000, 100, 1000);
    eta.Update(10000, 500, 1000, 250, 1000);
    QCOMPARE(eta.SecondsLeft(), qint64(30));
    eta.Update(40000, 1000, 1000, 1000, 1000);
    QCOMPARE(eta.SecondsLeft(), qint64(0));
}

void TestRunProgress::estimate() {
    QFETCH(QList<qint64>, times);
    QFETCH(QList<quint64>, done);
    QFETCH(quint64, total);
    QFETCH(qint64, left);
    QFETCH(double, rate);
    EtaEstimator eta;
    eta.Start(0);
    for (int i = 0; i < times.size(); ++i)
        eta.Update(times[i], done[i], total);
    QCOMPARE(eta.SecondsLeft(), left);
    if (rate > 0)
        QVERIFY(qAbs(eta.BytesPerSecond() - rate) < rate * 0.01);
}

void TestRunProgress::texts_data() {
    QTest::addColumn<quint64>("done");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<double>("rate");
    QTest::addColumn<qint64>("left");
    QTest::addColumn<bool>("verifying");
    QTest::addColumn<QString>("summary");
    QTest::newRow("all known") << quint64(42) << quint64(100) << 3100000.0 << qint64(80) << false
                               << "Docs: 42 % - a/b.txt - 3.1 MB/s - 1 min 20 s left";
    QTest::newRow("nothing known yet")
        << quint64(0) << quint64(0) << 0.0 << qint64(-1) << false << "Docs: 0 % - a/b.txt";
    QTest::newRow("almost done is not 100")
        << quint64(999) << quint64(1000) << 512.0 << qint64(1) << false
        << "Docs: 99 % - a/b.txt - 512 B/s - 1 s left";
    QTest::newRow("checking, hours") << quint64(10) << quint64(10) << 2500.0 << qint64(7620)
                                     << true
                                     << "Docs (verifying): 100 % - a/b.txt - 2.5 KB/s - 2 h 07 min left";
}

void TestRunProgress::texts() {
    QFETCH(quint64, done);
    QFETCH(quint64, total);
    QFETCH(double, rate);
    QFETCH(qint64, left);
    QFETCH(bool, verifying);
    QFETCH(QString, summary);
    RunProgress p;
    p.jobName = "Docs";
    p.entry = "a/b.txt";
    p.bytesDone = done;
    p.bytesTotal = total;
    p.bytesPerSecond = rate;
    p.secondsLeft = left;
    p.phase = verifying ? RunProgress::Phase::Verifying : RunProgress::Phase::Compressing;
    QCOMPARE(p.Summary(), summary);
}

void TestRunProgress::slowLibraryShowsPercentAndTimeLeft() {
    SlowRun run;
    run.Script(4, 1000000);
    const RunOutcome out = run.Run(false);
    QVERIFY(out.success);
    QVERIFY(run.seen.size() >= 5);
    // Each report is a second later and half an entry further: 0.5 MB/s, so after 2 of 4 MB
    // are done, 4 s are left.
    bool halfway = false;
    for (const RunProgress& p : run.seen) {
        QCOMPARE(p.jobName, QString("Slow"));
        QVERIFY(p.Percent() >= 0 && p.Percent() <= 100);
        if (p.bytesDone == 2000000) {
            halfway = true;
            QCOMPARE(p.Percent(), 50);
            QCOMPARE(p.entry, QString("folder/file3.txt"));
            QVERIFY(p.secondsLeft > 0);
            QVERIFY(p.bytesPerSecond > 0);
        }
    }
    QVERIFY(halfway);
    QCOMPARE(run.seen.last().Percent(), 100);
    QCOMPARE(run.seen.last().secondsLeft, qint64(0));
}

void TestRunProgress::stopLogsCountsNothingRecordsNothing() {
    SlowRun run;
    run.Script(6, 1000);
    run.monitor.onProgress = [&run](const RunProgress& p) {
        if (p.entry == "folder/file2.txt")
            run.monitor.RequestStop();
    };
    State().ErrorCount = 3;
    State().SuccessCount = 5;
    const RunOutcome out = run.Run();
    QVERIFY(out.stopped);
    QVERIFY(!out.counted);
    ApplyRunOutcome(1, out);
    QCOMPARE(State().ErrorCount, qint64(3));
    QCOMPARE(State().SuccessCount, qint64(5));
    QVERIFY(!QFile::exists(run.History()));
    QCOMPARE(run.LogLines(),
             QStringList({" - Backup stopped by user (Slow)",
                          "   Stopped before the end: no archive was made or changed."}));
    // No check was made of an archive that was not written.
    QCOMPARE(run.program.Commands().size(), 1);
}

void TestRunProgress::stopBeforeTheCall() {
    SlowRun run;
    run.monitor.RequestStop();
    const RunOutcome out = run.Run();
    QVERIFY(out.stopped);
    QVERIFY(run.program.Commands().isEmpty());
    QCOMPARE(run.LogLines().value(0), QString(" - Backup stopped by user (Slow)"));
}

void TestRunProgress::failedCheckKeepsOlderCopies() {
    SlowRun run;
    // Two older copies listed, the most the job keeps: a recorded run would remove the first.
    for (const char* name : {"old1.7Z", "old2.7Z"})
        WriteTestFile(run.target + name);
    QVERIFY(platform::WriteProfileString(run.History(), "History", "File1", run.target + "old1.7Z"));
    QVERIFY(platform::WriteProfileString(run.History(), "History", "File2", run.target + "old2.7Z"));
    // The library "wrote" the archive, which then fails its check.
    WriteTestFile(run.archive, "damaged");
    run.FailTests(0x800C);
    State().ErrorCount = 0;
    const RunOutcome out = run.Run();
    QVERIFY(out.counted);
    QVERIFY(!out.success);
    QVERIFY(!out.verified);
    ApplyRunOutcome(1, out);
    QCOMPARE(State().ErrorCount, qint64(1));
    QCOMPARE(HistoryOf(run.History()),
             QStringList({run.target + "old1.7Z", run.target + "old2.7Z"}));
    QVERIFY(QFile::exists(run.target + "old1.7Z"));
    QVERIFY(QFile::exists(run.target + "old2.7Z"));
    QCOMPARE(run.LogLines(),
             QStringList({" - Backup error (Slow)",
                          "   Error: The archive failed its check after writing: " + run.archive +
                              " (Archive file CRC file error.)"}));
    // The check was the library's own test of that archive.
    QCOMPARE(run.program.Commands().value(1), "t \"" + run.archive + "\"");
}

void TestRunProgress::checkPassesThenRotates() {
    SlowRun run;
    WriteTestFile(run.target + "old1.7Z");
    WriteTestFile(run.target + "old2.7Z");
    QVERIFY(platform::WriteProfileString(run.History(), "History", "File1", run.target + "old1.7Z"));
    QVERIFY(platform::WriteProfileString(run.History(), "History", "File2", run.target + "old2.7Z"));
    WriteTestFile(run.archive, "sound");
    State().DelRecycle = 2;
    run.Script(2, 100);
    const RunOutcome out = run.Run();
    QVERIFY(out.success);
    QVERIFY(out.verified);
    QCOMPARE(HistoryOf(run.History()), QStringList({run.target + "old2.7Z", run.archive}));
    QVERIFY(!QFile::exists(run.target + "old1.7Z"));
    // The progress told the check apart from the compression.
    QCOMPARE(run.seen.last().phase, RunProgress::Phase::Verifying);
    QCOMPARE(run.seen.first().phase, RunProgress::Phase::Compressing);
}

void TestRunProgress::checkCanBeTurnedOff() {
    SlowRun run;
    WriteTestFile(run.archive, "damaged");
    run.FailTests(0x800C);
    const RunOutcome out = run.Run(false);
    QVERIFY(out.success);
    QCOMPARE(run.program.Commands().size(), 1);
}

void TestRunProgress::verifyPreference_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("verify");
    QTest::newRow("no file") << QByteArray() << true;
    QTest::newRow("no key") << QByteArray("[Config]\nSplash=1\n") << true;
    QTest::newRow("off") << QByteArray("[Config]\nVerify=0\n") << false;
    QTest::newRow("on") << QByteArray("[Config]\nVerify=1\n") << true;
    QTest::newRow("damaged value keeps it on") << QByteArray("[Config]\nVerify=no\n") << true;
}

void TestRunProgress::verifyPreference() {
    QFETCH(QByteArray, file);
    QFETCH(bool, verify);
    TestProgram program;
    if (!file.isNull())
        WriteTestFile(PreferencesFilePath(), file);
    State().Verify = !verify;
    if (file.isNull())
        State().Verify = true; // nothing read: the value at start stays
    ReadPreferences();
    QCOMPARE(State().Verify, verify);
}

QTEST_GUILESS_MAIN(TestRunProgress)
#include "tst_runprogress.moc"
