// Installs the build into a temporary prefix (with a blank in its path) and checks what lands
// where: programs in bin/, libraries in lib/tavro-backup/, the help, the icon and the desktop
// entry in share/; and that the installed command-line program runs a backup with the
// installed libraries, found from its own folder.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Starts the program with stdout and stderr merged and waits up to five minutes. Returns -1 when
// it does not finish in time or does not exit normally, otherwise its exit code; the combined
// output is read only when the caller asks for it.
int Run(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(300000))
        return -1;
    if (output)
        *output = QString::fromUtf8(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// An unreadable or missing file yields an empty array rather than an error.
QByteArray Read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Makes the parent folders first; succeeds only if the file opened and every byte was written.
bool Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Lists one folder's entries, hidden ones included and . and .. left out, sorted so lists can be
// compared with QCOMPARE whatever order the file system returns.
QStringList Names(const QString& folder) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    names.sort();
    return names;
}

} // namespace

class TestInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void programsAndLibrariesOnly();
    void helpIsTheSourceHelp();
    void desktopEntryAndIcon();
    void runPathPointsAtTheLibraries();
    void installedCliRunsABackup_data();
    void installedCliRunsABackup();

private:
    QTemporaryDir dir_;
    QString prefix_;
};

void TestInstall::initTestCase() {
    QVERIFY(dir_.isValid());
    // The blank in "inst prefix" makes every installed path contain a space.
    prefix_ = dir_.filePath(QStringLiteral("inst prefix"));
    QString output;
    // Runs cmake --install on the build tree into the prefix; on failure cmake's output becomes
    // the test message. Every other test here reads what this one step installed.
    const int status = Run(QStringLiteral(TAVRO_CMAKE_COMMAND),
                           {"--install", TAVRO_BUILD_DIR, "--prefix", prefix_}, &output);
    QVERIFY2(status == 0, qPrintable(output));
}

// bin/ holds the two programs, lib/tavro-backup/ the four libraries the programs load, and no
// test library or build leftover comes along.
void TestInstall::programsAndLibrariesOnly() {
    QStringList programs{"tavro-cli"};
    // prepend keeps the list in the order Names returns: the desktop program's name sorts before
    // "tavro-cli".
    if (TAVRO_HAVE_PROGRAM)
        programs.prepend("tavro-backup");
    QCOMPARE(Names(prefix_ + "/bin"), programs);
    for (const QString& program : programs)
        QVERIFY2(QFileInfo(prefix_ + "/bin/" + program).isExecutable(), qPrintable(program));
    QCOMPARE(Names(prefix_ + "/lib/tavro-backup"),
             (QStringList{"lib7-zip32.so", "libcab32.so", "libhourdial.so", "libunlha32.so"}));
    QStringList top = Names(prefix_);
    // Exactly these three top-level entries, so any extra folder or stray file at the prefix fails
    // the test.
    QCOMPARE(top, (QStringList{"bin", "lib", "share"}));
    QCOMPARE(Names(prefix_ + "/lib"), QStringList{"tavro-backup"});
}

void TestInstall::helpIsTheSourceHelp() {
    const QString source = QStringLiteral(TAVRO_SOURCE_DIR "/docs/help");
    const QString installed = prefix_ + "/share/doc/tavro-backup/help";
    // Names does not descend into subfolders, so the name list and the byte comparison below cover
    // the top level of the help folder.
    QCOMPARE(Names(installed), Names(source));
    for (const QString& name : Names(source))
        QVERIFY2(Read(installed + "/" + name) == Read(source + "/" + name), qPrintable(name));
    // Beyond matching the source, these four pages must be present at all.
    for (const char* page : {"contents.html", "index.html", "using.html", "main.html"})
        QVERIFY2(QFile::exists(installed + "/" + page), page);
}

// The desktop entry starts the installed program by its full path; the prefix has a blank, so
// the path is quoted as the desktop-entry format requires.
void TestInstall::desktopEntryAndIcon() {
    const QString entry = prefix_ + "/share/applications/tavro-backup.desktop";
    const QString icon = prefix_ + "/share/icons/hicolor/scalable/apps/tavro-backup.svg";
    // Without the desktop program the entry must not be installed, and the remaining checks are
    // skipped.
    if (!TAVRO_HAVE_PROGRAM) {
        QVERIFY(!QFile::exists(entry));
        QSKIP("the desktop program is not part of this build");
    }
    const QString text = QString::fromUtf8(Read(entry));
    // Each check below matches a whole line, so a key followed by anything beyond the expected
    // value does not pass.
    const QStringList lines = text.split(u'\n');
    QVERIFY2(lines.first() == u"[Desktop Entry]", qPrintable(text));
    QVERIFY2(lines.contains("Exec=\"" + prefix_ + "/bin/tavro-backup\""), qPrintable(text));
    QVERIFY2(lines.contains("Icon=" + icon), qPrintable(text));
    QVERIFY2(lines.contains("Name=Tavro Backup") && lines.contains("Type=Application"),
             qPrintable(text));
    QVERIFY(Read(icon).contains("<svg"));
    // The installed icon must equal the source icon byte for byte.
    QCOMPARE(Read(icon), Read(QStringLiteral(TAVRO_SOURCE_DIR "/resources/icons/app.svg")));
}

void TestInstall::runPathPointsAtTheLibraries() {
    QStringList programs{"tavro-cli"};
    if (TAVRO_HAVE_PROGRAM)
        programs << "tavro-backup";
    for (const QString& program : programs) {
        QString output;
        // readelf -d prints the dynamic section, where the run path appears in brackets; $ORIGIN
        // makes it relative to the program's own folder, so the libraries are found wherever the
        // prefix is. readelf has to be on PATH.
        QCOMPARE(Run("readelf", {"-d", prefix_ + "/bin/" + program}, &output), 0);
        QVERIFY2(output.contains("[$ORIGIN/../lib/tavro-backup]"), qPrintable(output));
    }
}

void TestInstall::installedCliRunsABackup_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subType");
    QTest::addColumn<QString>("extension");
    // Each row names an archive type, its sub-type (none for LZH) and the extension expected on
    // the archive the run makes.
    QTest::newRow("LZH") << "LZH"
                         << ""
                         << ".LZH";
    QTest::newRow("CAB") << "CAB"
                         << "MSZIP"
                         << ".CAB";
    QTest::newRow("7Z") << "7Z"
                        << "LZMA"
                        << ".7Z";
}

// No --library-folder: the installed tavro-cli finds each archiver in ../lib/tavro-backup.
void TestInstall::installedCliRunsABackup() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QFETCH(QString, extension);
    QTemporaryDir home, data;
    QVERIFY(Write(data.filePath("notes.txt"), "kept by the installed program\n"));
    QDir().mkpath(home.filePath("out"));
    QVERIFY(Write(home.filePath("Jobs/inst.tvj"),
                  QString("[Config]\nJobFileName=inst\nJobName=Installed\nEnabled=1\n"
                          "CompressLevel=2\nFrequency=1\nTargetdir=%1/out/\nLzhfile=inst\n"
                          "FileType=%2\nFileSubType=%3\nIncludeSubdir=1\nAddMethod=A\nSolid=1\n"
                          "MaxCopies=3\n[Files]\nFile1=%4/*.*\n")
                      .arg(home.path(), type, subType, data.path())
                      .toUtf8()));
    QString output;
    const int status =
        Run(prefix_ + "/bin/tavro-cli", {"--home", home.path(), "run", "Installed"}, &output);
    const QByteArray log = Read(home.filePath("jobslog.txt"));
    // On failure both the program's output and the job log are shown.
    QVERIFY2(status == 0, qPrintable(output + log));
    QVERIFY2(log.contains("] - Backup created successful (Installed)"), log.constData());
    QVERIFY2(QFileInfo(home.filePath("out/inst" + extension)).size() > 0, log.constData());
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
