// Runs that end badly, through tavro-cli and our archiver libraries: a run killed at several
// points of writing its archive, and a target on a full file system. Neither may lose the
// older archive, leave a partial file behind for good, or report success.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/mount.h>
#include <unistd.h>

namespace {

const QString kCli = QStringLiteral(TAVRO_CLI_PATH);

QStringList CliArgs(const QString& home) {
    return {"--home", home, "--library-folder", TAVRO_BIN_DIR, "run", "Faults"};
}

int Run(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(180000))
        return -1;
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Text that compresses, so that a run takes a moment without a large corpus.
QByteArray Text(int lines, quint32 seed) {
    QRandomGenerator rng(seed);
    QByteArray out;
    for (int i = 0; i < lines; ++i)
        out += QByteArray::number(rng.bounded(100000)) + (i % 11 ? " " : "\n");
    return out;
}

void WriteJob(const QString& home, const QString& target, const QString& type,
              const QString& subType, const QString& source) {
    Write(home + "/Jobs/faults.tvj",
          QString("[Config]\nJobFileName=faults\nJobName=Faults\nEnabled=1\nCompressLevel=2\n"
                  "Frequency=1\nTargetdir=%1/\nLzhfile=backup\nFileType=%2\nFileSubType=%3\n"
                  "IncludeSubdir=1\nAddMethod=A\nSolid=1\nMaxCopies=3\n[Files]\nFile1=%4/*.*\n")
              .arg(target, type, subType, source)
              .toUtf8());
}

// Every name in the folder other than the final archive (partial files of any kind).
QStringList Leftovers(const QString& folder, const QString& finalName) {
    QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                               QDir::NoDotAndDotDot);
    names.removeAll(finalName);
    return names;
}

bool Tests(const QString& archive, QString* output) {
    return Run("7zz", {"t", archive}, output) == 0;
}

} // namespace

class TestFaults : public QObject {
    Q_OBJECT
private slots:
    void killedRunLosesNothing_data();
    void killedRunLosesNothing();
    void fullDiskFailsCleanly_data();
    void fullDiskFailsCleanly();
};

void TestFaults::killedRunLosesNothing_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subType");
    QTest::newRow("ZIP") << "ZIP"
                         << "";
    QTest::newRow("7Z") << "7Z"
                        << "BZIP2";
}

void TestFaults::killedRunLosesNothing() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QTemporaryDir home, data;
    const QString out = home.filePath("out");
    QDir().mkpath(out);
    WriteJob(home.path(), out, type, subType, data.path());
    Write(data.filePath("small.txt"), "the older archive\n");
    QString output;
    QVERIFY2(Run(kCli, CliArgs(home.path()), &output) == 0, qPrintable(output));
    const QString finalName = "backup." + type;
    const QString archive = out + "/" + finalName;
    const QByteArray older = Read(archive);
    QVERIFY(!older.isEmpty());

    // A larger source makes the next run long enough to be killed while it writes.
    Write(data.filePath("big/a.txt"), Text(1500000, 1));
    Write(data.filePath("big/b.txt"), Text(1500000, 2));

    // Kill points: as soon as the run starts, when its partial archive appears, and when
    // that has grown past 64 KiB and past 1 MiB.
    const qint64 kPoints[] = {-1, 0, 64 << 10, 1 << 20};
    for (qint64 point : kPoints) {
        QProcess p;
        p.start(kCli, CliArgs(home.path()));
        QVERIFY(p.waitForStarted());
        QElapsedTimer clock;
        clock.start();
        bool reached = point < 0;
        while (!reached && p.state() == QProcess::Running && clock.elapsed() < 60000) {
            for (const QString& name : Leftovers(out, finalName))
                if (QFileInfo(out + "/" + name).size() >= point)
                    reached = true;
            if (!reached)
                QThread::usleep(200);
        }
        QVERIFY2(reached, qPrintable(QString("the run ended before kill point %1").arg(point)));
        p.kill(); // SIGKILL
        QVERIFY(p.waitForFinished());
        QCOMPARE(Read(archive), older);
    }
    QVERIFY(Tests(archive, &output));

    // The next run cleans up after the killed ones and replaces the archive.
    QVERIFY2(Run(kCli, CliArgs(home.path()), &output) == 0, qPrintable(output));
    QVERIFY2(Leftovers(out, finalName).isEmpty(), qPrintable(Leftovers(out, finalName).join(", ")));
    QVERIFY2(Tests(archive, &output), qPrintable(output));
    QVERIFY(Read(archive) != older);
    const QByteArray log = Read(home.filePath("jobslog.txt"));
    QVERIFY2(QString::fromUtf8(log).toUtf8() == log, "the log is text");
    QCOMPARE(log.count("] - Backup created successful (Faults)\r\n"), 2);
}

void TestFaults::fullDiskFailsCleanly_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subType");
    QTest::newRow("LZH") << "LZH"
                         << "";
    QTest::newRow("CAB") << "CAB"
                         << "MSZIP";
    QTest::newRow("ZIP") << "ZIP"
                         << "";
    QTest::newRow("7Z") << "7Z"
                        << "COPY";
}

void TestFaults::fullDiskFailsCleanly() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QTemporaryDir home, data;
    const QString out = home.filePath("small-fs");
    QDir().mkpath(out);
    // A file system of 1 MiB: mounting one needs root, as CI runs.
    if (geteuid() != 0 ||
        mount("tmpfs", QFile::encodeName(out).constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP("a small file system can only be mounted as root; the full-disk case is not run");
    auto unmount = qScopeGuard([&] { umount(QFile::encodeName(out).constData()); });
    // An older archive that fits, then sources that do not (random bytes do not shrink).
    Write(data.filePath("small.txt"), "the older archive\n");
    WriteJob(home.path(), out, type, subType, data.path());
    QString output;
    QVERIFY2(Run(kCli, CliArgs(home.path()), &output) == 0, qPrintable(output));
    const QString finalName = "backup." + type;
    const QByteArray older = Read(out + "/" + finalName);
    QVERIFY(!older.isEmpty());
    QByteArray noise(3 << 20, '\0');
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    Write(data.filePath("noise.bin"), noise);

    QVERIFY2(Run(kCli, CliArgs(home.path()), &output) == 1, qPrintable(output));
    QCOMPARE(Read(out + "/" + finalName), older);
    QVERIFY2(Leftovers(out, finalName).isEmpty(), qPrintable(Leftovers(out, finalName).join(", ")));
    const QString log = QString::fromUtf8(Read(home.filePath("jobslog.txt")));
    // The entry says that the run failed and why: the disk is full.
    QVERIFY2(log.contains("] - Backup error (Faults)\r\n   Error: "), qPrintable(log));
    QVERIFY2(log.contains("disk space", Qt::CaseInsensitive) ||
                 log.contains("No space left", Qt::CaseInsensitive),
             qPrintable(log));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
