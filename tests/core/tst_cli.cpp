// tavro-cli end to end: a job file written by hand in a program folder, run through the
// stand-in archiver library, gives the command line, the log entry, the history entry and
// the job's stamp.
#include "TestSupport.h"
#include "platform/ProfileString.h"

#include <QProcess>

#include <sys/stat.h>

namespace {

struct Result {
    int status = -1;
    QString out;
    QString err;
};

Result RunCli(const QStringList& args, const QString& commandLog = {}) {
    QProcess p;
    if (!commandLog.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("FAKE_ARCHIVER_LOG", commandLog);
        p.setProcessEnvironment(env);
    }
    p.start(QStringLiteral(TAVRO_CLI_PATH), args);
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT
private slots:
    void runHandWrittenJob();
    void failedRunAndUsage();
    void progressLineOnATerminal();
    void settingsFilesThatAreNotFiles();
    void statusExitCodes_data();
    void statusExitCodes();
    void statusAfterRuns();
};

// A job file that is a FIFO or a link to /dev/zero, and a tavro.ini that is a FIFO, are
// reported and skipped: nothing blocks and nothing fills the memory; the other jobs load.
void TestCli::settingsFilesThatAreNotFiles() {
    QTemporaryDir home;
    QDir().mkpath(home.filePath("Jobs"));
    WriteTestFile(home.filePath("Jobs/good.tvj"),
                  "[Config]\nJobFileName=good\nJobName=Good\nFileType=ZIP\n");
    QVERIFY(::mkfifo(QFile::encodeName(home.filePath("Jobs/pipe.tvj")).constData(), 0600) == 0);
    QVERIFY(QFile::link("/dev/zero", home.filePath("Jobs/zero.tvj")));
    QVERIFY(::mkfifo(QFile::encodeName(home.filePath("tavro.ini")).constData(), 0600) == 0);
    const Result jobs = RunCli({"--home", home.path(), "jobs"});
    QCOMPARE(jobs.status, 0);
    QCOMPARE(jobs.out.count('\n'), 1);
    QVERIFY(jobs.out.startsWith("Good\t"));
    for (const char* name : {"Jobs/pipe.tvj", "Jobs/zero.tvj"})
        QVERIFY2(
            jobs.err.contains("Job file skipped: " + home.filePath(name) + " (not a regular file)"),
            qPrintable(jobs.err));
    QVERIFY2(jobs.err.contains("Preferences file skipped: " + home.filePath("tavro.ini") +
                               " (not a regular file)"),
             qPrintable(jobs.err));
}

void TestCli::runHandWrittenJob() {
    QTemporaryDir home, libs, data;
    QFile::copy(QStringLiteral(FAKE_ARCHIVER_PATH), libs.filePath("libunlha32.so"));
    WriteTestFile(data.filePath("a.txt"));
    WriteTestFile(data.filePath("sub/b.txt"));
    QDir().mkpath(home.filePath("Jobs"));
    QDir().mkpath(home.filePath("out"));
    WriteTestFile(home.filePath("Jobs/Docs.tvj"),
                  QString("[Config]\r\nJobFileName=Docs\r\nJobName=My docs\r\nEnabled=1\r\n"
                          "CompressLevel=3\r\nFrequency=1\r\nTargetdir=%1/out/\r\nTime=0000\r\n"
                          "EndTime=2359\r\nLzhfile=docs\r\nFileType=LZH\r\nIncludeSubdir=1\r\n"
                          "AddMethod=A\r\nMaxCopies=3\r\n[Files]\r\nFile1=%2/*.txt\r\n")
                      .arg(home.path(), data.path())
                      .toUtf8());

    const Result jobs = RunCli({"--home", home.path(), "--library-folder", libs.path(), "jobs"});
    QCOMPARE(jobs.status, 0);
    QVERIFY2(jobs.out.contains("My docs\tLZH\tdaily 0000-2359\tdue\tlast run: never"),
             qPrintable(jobs.out));

    const QString commandLog = home.filePath("commands.log");
    const Result run = RunCli(
        {"--home", home.path(), "--library-folder", libs.path(), "run", "My docs"}, commandLog);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out.trimmed(), QString("1 Successful, 0 Errors"));

    // The log entry: a success over two files.
    const QStringList log =
        QString::fromUtf8(ReadTestFile(home.filePath("jobslog.txt"))).split("\r\n");
    QVERIFY2(log.value(0).endsWith("] - Backup created successful (My docs)"),
             qPrintable(log.join('|')));
    QCOMPARE(log.value(1), QString("   Files processed: 2"));
    QCOMPARE(log.value(2), QString("   Files omitted  : 0"));
    // The history entry, with the extension the library adds.
    QCOMPARE(platform::ReadProfileString(home.filePath("Jobs/Docs.bda"), "History", "File1"),
             home.filePath("out/docs.LZH"));
    // The stamp, saved in the job file.
    QCOMPARE(
        platform::ReadProfileString(home.filePath("Jobs/Docs.tvj"), "Config", "LastRun").size(),
        12);
    // The command line the library got.
    QCOMPARE(QString::fromUtf8(ReadTestFile(commandLog)),
             QString("a -jm2 -r1 -a1 -z2 -gn2 -x1 -gm -jf0 \"%1/out/docs\" \"%2/*.txt\"\n")
                 .arg(home.path(), data.path()));
    // Stamped today: no longer due.
    const Result after = RunCli({"--home", home.path(), "--library-folder", libs.path(), "jobs"});
    QVERIFY2(after.out.contains("\tnot due\t"), qPrintable(after.out));
}

// On a terminal a run shows one progress line, rewritten in place and cleared at the end;
// --no-verify leaves out the test of the archive.
void TestCli::progressLineOnATerminal() {
    QTemporaryDir home, libs, data;
    QFile::copy(QStringLiteral(FAKE_ARCHIVER_PATH), libs.filePath("lib7-zip32.so"));
    WriteTestFile(data.filePath("a.txt"));
    QDir().mkpath(home.filePath("Jobs"));
    QDir().mkpath(home.filePath("out"));
    // The stand-in writes nothing: the "archive" is there already, so a check would be made.
    WriteTestFile(home.filePath("out/p.7Z"));
    WriteTestFile(home.filePath("Jobs/P.tvj"),
                  QString("[Config]\r\nJobFileName=P\r\nJobName=Progress job\r\nEnabled=1\r\n"
                          "Frequency=1\r\nTargetdir=%1/out/\r\nLzhfile=p\r\nFileType=7Z\r\n"
                          "AddMethod=A\r\nMaxCopies=3\r\n[Files]\r\nFile1=%2/*.txt\r\n")
                      .arg(home.path(), data.path())
                      .toUtf8());
    const QString commandLog = home.filePath("commands.log");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("FAKE_ARCHIVER_LOG", commandLog);
    env.insert("FAKE_ARCHIVER_PROGRESS", "3,1000");
    p.setProcessEnvironment(env);
    // script(1) gives the program a terminal as its standard output.
    const QString cli = QStringLiteral(TAVRO_CLI_PATH);
    p.start("script", {"-qfec",
                       QString("'%1' --home '%2' --library-folder '%3' run 'Progress job'")
                           .arg(cli, home.path(), libs.path()),
                       "/dev/null"});
    QVERIFY(p.waitForFinished(60000));
    const QString shown = QString::fromUtf8(p.readAllStandardOutput());
    // Reports come at most every 100 ms: the stand-in's instant run shows its first and last.
    QVERIFY2(shown.contains("\rProgress job: 0 % - folder/file1.txt\r"), qPrintable(shown));
    QVERIFY2(shown.contains("\rProgress job: 100 %"), qPrintable(shown));
    QVERIFY2(shown.contains("\rProgress job (verifying): 0 %"), qPrintable(shown));
    QVERIFY2(shown.contains("1 Successful, 0 Errors"), qPrintable(shown));
    QStringList lines = QString::fromUtf8(ReadTestFile(commandLog)).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines.value(1), "t \"" + home.filePath("out/p.7Z") + "\"");

    QFile::remove(commandLog);
    const Result quiet = RunCli({"--home", home.path(), "--library-folder", libs.path(),
                                 "--no-verify", "run", "Progress job"},
                                commandLog);
    QCOMPARE(quiet.status, 0);
    QCOMPARE(quiet.out, QString("1 Successful, 0 Errors\n"));
    QCOMPARE(QString::fromUtf8(ReadTestFile(commandLog)).count('\n'), 1);
}

void TestCli::failedRunAndUsage() {
    QTemporaryDir home, libs;
    QFile::copy(QStringLiteral(FAKE_ARCHIVER_PATH), libs.filePath("lib7-zip32.so"));
    QDir().mkpath(home.filePath("Jobs"));
    WriteTestFile(
        home.filePath("Jobs/z.tvj"),
        QString("[Config]\nJobFileName=z\nJobName=Z\nFileType=ZIP\nTargetdir=%1/missing/\n"
                "Lzhfile=z\n[Files]\nFile1=/etc/*.conf\n")
            .arg(home.path())
            .toUtf8());
    const Result failed =
        RunCli({"--home", home.path(), "--library-folder", libs.path(), "run", "Z"});
    QCOMPARE(failed.status, 1);
    QVERIFY(failed.err.contains("failed"));
    QVERIFY2(failed.err.contains("tavro-cli: Z: Target folder does not exist."),
             qPrintable(failed.err));
    QVERIFY(ReadTestFile(home.filePath("jobslog.txt")).contains("Target folder does not exist."));

    // A log that cannot be written: the reason still reaches the user, on stderr.
    QFile::remove(home.filePath("jobslog.txt"));
    QVERIFY(QDir().mkpath(home.filePath("jobslog.txt")));
    const Result noLog =
        RunCli({"--home", home.path(), "--library-folder", libs.path(), "run", "Z"});
    QCOMPARE(noLog.status, 1);
    QVERIFY2(noLog.err.contains("tavro-cli: Z: Target folder does not exist."),
             qPrintable(noLog.err));
    QVERIFY2(
        noLog.err.contains("the log could not be written: " + home.filePath("jobslog.txt") + ": "),
        qPrintable(noLog.err));

    QCOMPARE(RunCli({"--home", home.path(), "run", "nobody"}).status, 1);
    QCOMPARE(RunCli({"--home", home.path(), "bogus"}).status, 2);
    QCOMPARE(RunCli({"--home", home.path(), "run"}).status, 2);
    QCOMPARE(RunCli({"--frobnicate", "jobs"}).status, 2);
    QCOMPARE(RunCli({}).status, 2);
}

void TestCli::statusExitCodes_data() {
    // Days before now of the job's stamps; -1 leaves a stamp out. The job runs daily (a
    // threshold of three days) unless "StaleDays" says otherwise.
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<int>("created");
    QTest::addColumn<int>("success");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("staleDays");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("state");
    QTest::newRow("recent success") << true << 30 << 1 << -1 << "" << 0 << "ok";
    QTest::newRow("old success") << true << 30 << 4 << -1 << "" << 1 << "stale";
    QTest::newRow("old success, disabled") << false << 30 << 4 << -1 << "" << 0 << "disabled";
    QTest::newRow("old success, StaleDays 10") << true << 30 << 4 << -1 << "10" << 0 << "ok";
    QTest::newRow("failed after success") << true << 30 << 2 << 1 << "" << 1 << "failing";
    QTest::newRow("failed before success") << true << 30 << 1 << 2 << "" << 0 << "ok";
    QTest::newRow("never ran, new") << true << 1 << -1 << -1 << "" << 0 << "ok";
    QTest::newRow("never ran, old") << true << 5 << -1 << -1 << "" << 1 << "stale";
    QTest::newRow("never succeeded, failed") << true << 1 << -1 << 0 << "" << 1 << "failing";
}

// Each case is one job with hand-written stamps; stamps are relative to the real clock, with
// margins of a day.
void TestCli::statusExitCodes() {
    QFETCH(bool, enabled);
    QFETCH(int, created);
    QFETCH(int, success);
    QFETCH(int, failure);
    QFETCH(QString, staleDays);
    QFETCH(int, status);
    QFETCH(QString, state);
    QTemporaryDir home;
    const QDateTime now = QDateTime::currentDateTime();
    auto stamp = [&](int days) {
        return days < 0 ? QString() : now.addDays(-days).toString(Qt::ISODate);
    };
    WriteTestFile(home.filePath("Jobs/d.tvj"),
                  QString("[Config]\nJobFileName=d\nJobName=Daily\nEnabled=%1\nFrequency=1\n"
                          "FileType=ZIP\n")
                      .arg(enabled ? 1 : 0)
                      .toUtf8());
    WriteTestFile(home.filePath("Jobs/d.tvs"),
                  QString("[Watch]\nCreated=%1\nLastSuccess=%2\nLastFailure=%3\n"
                          "FailureReason=Target folder does not exist.\n")
                      .arg(stamp(created), stamp(success), stamp(failure))
                      .toUtf8());
    if (!staleDays.isEmpty())
        WriteTestFile(home.filePath("tavro.ini"), ("[Config]\nStaleDays=" + staleDays).toUtf8());
    const Result r = RunCli({"--home", home.path(), "status"});
    QCOMPARE(r.status, status);
    QVERIFY2(r.out.startsWith("Daily\tlast success: "), qPrintable(r.out));
    QVERIFY2(r.out.section('\t', 3).startsWith(state), qPrintable(r.out));
    if (failure >= 0)
        QVERIFY2(r.out.contains(" (Target folder does not exist.)\t"), qPrintable(r.out));
    QCOMPARE(r.err.isEmpty(), status == 0);
}

// Status after real runs through the stand-in library: a failed run makes the status fail
// with its reason; a successful one after it makes it pass. No jobs at all pass too.
void TestCli::statusAfterRuns() {
    QTemporaryDir home, libs;
    QFile::copy(QStringLiteral(FAKE_ARCHIVER_PATH), libs.filePath("lib7-zip32.so"));
    QDir().mkpath(home.filePath("Jobs"));
    QCOMPARE(RunCli({"--home", home.path(), "status"}).status, 0);
    WriteTestFile(
        home.filePath("Jobs/z.tvj"),
        QString("[Config]\nJobFileName=z\nJobName=Z\nEnabled=1\nFrequency=1\nFileType=ZIP\n"
                "Targetdir=%1/out/\nLzhfile=z\n[Files]\nFile1=%1/Jobs/*.tvj\n")
            .arg(home.path())
            .toUtf8());
    const QStringList common{"--home", home.path(), "--library-folder", libs.path()};
    QCOMPARE(RunCli(common + QStringList{"run", "Z"}).status, 1);
    Result r = RunCli({"--home", home.path(), "status"});
    QCOMPARE(r.status, 1);
    QVERIFY2(r.out.contains("\tlast success: never\tlast failure: ") &&
                 r.out.contains(" (Target folder does not exist.)\tfailing\n"),
             qPrintable(r.out));
    QDir().mkpath(home.filePath("out"));
    QCOMPARE(RunCli(common + QStringList{"run", "Z"}).status, 0);
    r = RunCli({"--home", home.path(), "status"});
    QCOMPARE(r.status, 0);
    QVERIFY2(r.out.endsWith("\tok\n"), qPrintable(r.out));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
