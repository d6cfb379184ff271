// Backups of every archive type through tavro-cli and our own archiver libraries: the archive
// is made under the name the history records, tests clean in independent tools and holds the
// source files; the log and the history say so.
#include "jobs/JobStore.h"
#include "platform/ProfileString.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <csignal>

namespace {

int Run(const QString& program, const QStringList& args, QString* output = nullptr,
        const QString& workDir = {}) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    if (!p.waitForFinished(120000))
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

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void backup_data();
    void backup();
    void exclusionsAreExact_data();
    void exclusionsAreExact();
    void interruptKeepsTheOldArchive();
};

void TestEndToEnd::backup_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subType");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("checker"); // independent tool that tests the archive
    QTest::addColumn<QString>("password");
    QTest::newRow("LZH") << "LZH"
                         << "" << 3 << ".LZH"
                         << "lhasa"
                         << "";
    QTest::newRow("CAB LZX") << "CAB"
                             << "LZX" << 0 << ".CAB"
                             << "cabextract"
                             << "";
    QTest::newRow("CAB MSZIP") << "CAB"
                               << "MSZIP" << 0 << ".CAB"
                               << "cabextract"
                               << "";
    QTest::newRow("ZIP") << "ZIP"
                         << "" << 2 << ".ZIP"
                         << "7zz"
                         << "";
    QTest::newRow("ZIP with password") << "ZIP"
                                       << "" << 3 << ".ZIP"
                                       << "7zz"
                                       << "two words";
    QTest::newRow("7Z LZMA") << "7Z"
                             << "LZMA" << 0 << ".7Z"
                             << "7zz"
                             << "";
    QTest::newRow("7Z PPMd") << "7Z"
                             << "PPMD" << 0 << ".7Z"
                             << "7zz"
                             << "";
    QTest::newRow("7Z BCJ2") << "7Z"
                             << "BCJ2" << 0 << ".7Z"
                             << "7zz"
                             << "";
    QTest::newRow("7Z BZip2") << "7Z"
                              << "BZIP2" << 0 << ".7Z"
                              << "7zz"
                              << "";
    QTest::newRow("7Z Copy") << "7Z"
                             << "COPY" << 0 << ".7Z"
                             << "7zz"
                             << "";
}

void TestEndToEnd::backup() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QFETCH(int, level);
    QFETCH(QString, extension);
    QFETCH(QString, checker);
    QFETCH(QString, password);
    QVERIFY2(!QStandardPaths::findExecutable(checker).isEmpty(),
             "scripts/setup installs the checking tools");

    QTemporaryDir home, data, extracted;
    QByteArray big;
    for (int i = 0; i < 20000; ++i)
        big += QByteArray::number(i * 7919 % 10007) + (i % 13 ? " " : "\n");
    Write(data.filePath("notes.txt"), "Tavro end-to-end\n");
    Write(data.filePath("deep/er/big.log"), big);
    Write(data.filePath("skip.tmp"), "left out");
    QDir().mkpath(home.filePath("out"));
    Write(home.filePath("Jobs/e2e.tvj"),
          QString("[Config]\nJobFileName=e2e\nJobName=End to end\nEnabled=1\nCompressLevel=%1\n"
                  "Frequency=1\nTargetdir=%2/out/\nLzhfile=backup_%y%m%d\nFileType=%3\n"
                  "FileSubType=%4\nIncludeSubdir=1\nAddMethod=A\nSolid=1\nMaxCopies=3\n"
                  "[Files]\nFile1=%5/*.*\n[Exclude]\nExclude1=%5/*.tmp\n")
              .arg(level)
              .arg(home.path(), type, subType, data.path())
              .toUtf8());
    if (!password.isEmpty()) // as the job store keeps it: enciphered
        QVERIFY(platform::WriteProfileBytes(home.filePath("Jobs/e2e.tvj"), "Config", "Password",
                                            EncodePasswordField(password).value()));

    QString output;
    const int status = Run(
        QStringLiteral(TAVRO_CLI_PATH),
        {"--home", home.path(), "--library-folder", TAVRO_BIN_DIR, "run", "End to end"}, &output);
    const QByteArray log = Read(home.filePath("jobslog.txt"));
    QVERIFY2(status == 0, qPrintable(output + log));
    QVERIFY2(
        log.contains("] - Backup created successful (End to end)\r\n   Files processed: 3\r\n"),
        log.constData());

    const QString archive =
        platform::ReadProfileString(home.filePath("Jobs/e2e.bda"), "History", "File1");
    QVERIFY2(archive.startsWith(home.filePath("out/backup_")) && archive.endsWith(extension),
             qPrintable(archive));
    QVERIFY2(QFile::exists(archive), qPrintable(archive));

    const QString pw = "-p" + password; // 7zz asks for none when the archive has none
    QStringList testArgs;
    if (checker == "lhasa")
        testArgs = {"t", archive};
    else if (checker == "cabextract")
        testArgs = {"-t", archive};
    else
        testArgs = {"t", pw, archive};
    QVERIFY2(Run(checker, testArgs, &output) == 0, qPrintable(output));
    if (!password.isEmpty())
        QVERIFY2(Run("7zz", {"t", "-pwrong", archive}, &output) != 0,
                 "the archive is not protected");

    // Extract with 7zz and compare: the sources are there (stored without a leading "/"),
    // the excluded file is not.
    QVERIFY2(Run("7zz", {"x", "-y", pw, "-o" + extracted.path(), archive}, &output) == 0,
             qPrintable(output));
    QString found;
    Run("find", {extracted.path(), "-type", "f"}, &found);
    const QStringList files = found.split('\n', Qt::SkipEmptyParts);
    auto locate = [&](const QString& name) {
        for (const QString& f : files)
            if (f.endsWith("/" + name))
                return f;
        return QString();
    };
    QCOMPARE(Read(locate("notes.txt")), QByteArray("Tavro end-to-end\n"));
    QCOMPARE(Read(locate("big.log")), big);
    QVERIFY2(locate("skip.tmp").isEmpty(), qPrintable(found));
}

void TestEndToEnd::exclusionsAreExact_data() {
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

// Exclusions name exactly what they say: a file excluded by its full path leaves a file of
// the same name in another folder in the archive, and a name holding a double quote (or a
// ";") excludes that name only, not names that merely match it as a pattern. The log counts
// what the archive holds.
void TestEndToEnd::exclusionsAreExact() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QTemporaryDir home, base, extracted;
    const QString data = base.filePath("da\"ta;1");
    for (const char* name :
         {"a/same.txt", "b/same.txt", "q\"x.txt", "qYx.txt", "s;t.txt", "keep.txt"})
        Write(data + "/" + name, QByteArray("content of ") + name);
    QDir().mkpath(home.filePath("out"));
    Write(home.filePath("Jobs/ex.tvj"),
          QString("[Config]\nJobFileName=ex\nJobName=Exact\nEnabled=1\nCompressLevel=2\n"
                  "Frequency=1\nTargetdir=%1/out/\nLzhfile=ex\nFileType=%2\nFileSubType=%3\n"
                  "IncludeSubdir=1\nAddMethod=A\nSolid=1\nMaxCopies=3\n"
                  "[Files]\nFile1=%4/*.*\n[Exclude]\nExclude1=%4/a/same.txt\nExclude2=%4/q\"x.txt\n"
                  "Exclude3=%4/s;t.txt\n")
              .arg(home.path(), type, subType, data)
              .toUtf8());
    QString output;
    const int status =
        Run(QStringLiteral(TAVRO_CLI_PATH),
            {"--home", home.path(), "--library-folder", TAVRO_BIN_DIR, "run", "Exact"}, &output);
    const QByteArray log = Read(home.filePath("jobslog.txt"));
    QVERIFY2(status == 0, qPrintable(output + log));
    const QString archive =
        platform::ReadProfileString(home.filePath("Jobs/ex.bda"), "History", "File1");
    QVERIFY2(QFile::exists(archive), qPrintable(archive + "\n" + log));
    QVERIFY2(Run("7zz", {"x", "-y", "-o" + extracted.path(), archive}, &output) == 0,
             qPrintable(output));
    QString found;
    Run("find", {extracted.path(), "-type", "f", "-printf", "%P\\n"}, &found);
    QStringList names;
    for (const QString& f : found.split('\n', Qt::SkipEmptyParts)) {
        // LZH, ZIP and 7Z store the path below the root, CAB the path below the source folder.
        const qsizetype at = f.lastIndexOf("da\"ta;1/");
        names << (at < 0 ? f : f.mid(at + 8));
    }
    names.sort();
    QVERIFY2(names == (QStringList{"b/same.txt", "keep.txt", "qYx.txt"}), qPrintable(found + log));
}

// Ctrl-C in the middle of an update of a 7Z archive: tavro-cli ends with a failure status,
// the old archive is byte for byte what it was and tests clean, nothing else is left in the
// target folder, the log says the user stopped the run and the history gains nothing.
void TestEndToEnd::interruptKeepsTheOldArchive() {
    QTemporaryDir home, data;
    Write(data.filePath("first.txt"), "the archive before the interrupted run\n");
    QDir().mkpath(home.filePath("out"));
    Write(home.filePath("Jobs/int.tvj"),
          QString("[Config]\nJobFileName=int\nJobName=Interrupted\nEnabled=1\nCompressLevel=0\n"
                  "Frequency=1\nTargetdir=%1/out/\nLzhfile=keep\nFileType=7Z\nFileSubType=LZMA\n"
                  "IncludeSubdir=1\nAddMethod=A\nSolid=1\nMaxCopies=3\n[Files]\nFile1=%2/*.*\n")
              .arg(home.path(), data.path())
              .toUtf8());
    const QStringList args = {"--home", home.path(), "--library-folder", TAVRO_BIN_DIR, "run",
                              "Interrupted"};
    QString output;
    QVERIFY2(Run(QStringLiteral(TAVRO_CLI_PATH), args, &output) == 0, qPrintable(output));
    const QString archive = home.filePath("out/keep.7Z");
    const QByteArray before = Read(archive);
    QVERIFY(!before.isEmpty());

    // Enough new data for the maximum method to work on for seconds.
    quint32 x = 1;
    for (int f = 0; f < 3; ++f) {
        QByteArray text;
        text.reserve(4 << 20);
        while (text.size() < (4 << 20)) {
            x = x * 1103515245u + 12345u;
            text += QByteArray::number(x >> 12) + ((x >> 8) % 7 ? " " : "\n");
        }
        Write(data.filePath(QString("new%1.txt").arg(f)), text);
    }
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral(TAVRO_CLI_PATH), args);
    QVERIFY(p.waitForStarted());
    // The run is under way once the library's work file is there.
    const QDir out(home.filePath("out"));
    bool working = false;
    for (int i = 0; i < 6000 && !working && p.state() == QProcess::Running; ++i) {
        working = out.entryList(QDir::Files | QDir::Hidden).size() > 1;
        if (!working)
            QThread::msleep(10);
    }
    QVERIFY2(working, "the update never started");
    ::kill(pid_t(p.processId()), SIGINT);
    QVERIFY(p.waitForFinished(60000));
    output = QString::fromUtf8(p.readAll());
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QVERIFY2(p.exitCode() != 0, qPrintable(output));

    QCOMPARE(out.entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList{"keep.7Z"});
    QVERIFY(Read(archive) == before);
    QVERIFY2(Run("7zz", {"t", archive}, &output) == 0, qPrintable(output));
    const QByteArray log = Read(home.filePath("jobslog.txt"));
    QVERIFY2(log.contains("] - Backup stopped by user (Interrupted)\r\n"), log.constData());
    QCOMPARE(platform::ReadProfileString(home.filePath("Jobs/int.bda"), "History", "File1"),
             archive);
    QCOMPARE(platform::ReadProfileString(home.filePath("Jobs/int.bda"), "History", "File2"),
             QString());
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
