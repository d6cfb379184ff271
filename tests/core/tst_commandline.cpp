// The archive name template and the command lines of every archive type.
#include "TestSupport.h"
#include "backup/ArchiveName.h"
#include "backup/CommandLine.h"
#include "backup/FileCollection.h"
#include "platform/Clock.h"

// Each slot pair is a Qt data-driven test: the _data slot fills a table of rows, and the slot of
// the same name runs once per row, reading that row's columns with QFETCH.
class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void nameTemplate_data();
    void nameTemplate();
    void wholeLines_data();
    void wholeLines();
    void exclusionEdges_data();
    void exclusionEdges();
    void switches_data();
    void switches();
    void unsafeLines();
};

void TestCommandLine::nameTemplate_data() {
    QTest::addColumn<QString>("tmpl");
    QTest::addColumn<QString>("expected");
    // The clock is fixed at 2003-03-07 09:05:09 in nameTemplate, so %y gives 2003, %m 03, %d 07,
    // %h 09, %n 05 and %s 09.
    QTest::newRow("date") << "backup_%y%m%d"
                          << "backup_20030307";
    QTest::newRow("date and time") << "%d.%m.%y-%h%n"
                                   << "07.03.2003-0905";
    QTest::newRow("seconds") << "%s"
                             << "09";
    // %j gives the job name exactly as it is: the slash and the colon of Docs/a:b are kept, not
    // replaced.
    QTest::newRow("job name") << "%j"
                              << "Docs/a:b";
    // A percent before a letter that is no code is dropped and the letter is kept. A lone percent
    // at the end of the template is dropped as well.
    QTest::newRow("upper case is no code") << "%Y"
                                           << "Y";
    QTest::newRow("unknown code") << "%x"
                                  << "x";
    QTest::newRow("trailing percent") << "50%"
                                      << "50";
    // The first percent is dropped and the second still starts a code, so %%d gives the day, 07.
    QTest::newRow("double percent") << "%%d"
                                    << "07";
    QTest::newRow("no codes") << "fixed"
                              << "fixed";
    QTest::newRow("empty") << ""
                           << "";
}

void TestCommandLine::nameTemplate() {
    QFETCH(QString, tmpl);
    QFETCH(QString, expected);
    TestProgram program;
    program.AddJob("Docs/a:b", "LZH");
    // ExpandArchiveName gets only the template, so the job whose name %j gives is taken from this
    // shared state; 1 selects the job added just above.
    State().CurrentJob = 1;
    // Every date and time code below reads this fixed moment instead of the real clock, for as
    // long as this object lives.
    platform::ScopedFixedClock clock(QDateTime(QDate(2003, 3, 7), QTime(9, 5, 9)));
    QCOMPARE(ExpandArchiveName(tmpl), expected);
}

// One source /C/Data/*.* and one exclusion /C/Data/*.tmp, subfolders included, no file
// skipped, archive folder /D/Backup/ and template data_%y%m%d on 7 March 2003.
void TestCommandLine::wholeLines_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subType");
    QTest::addColumn<QString>("addMethod");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("solid");
    QTest::addColumn<QString>("expected");
    // Level 3 gives -jm2 for LZH, the subfolder setting gives -r1, and the exclusion becomes a -jx
    // argument that keeps its full path.
    QTest::newRow("LZH add level 3")
        << "LZH"
        << ""
        << "A" << 3 << false
        << R"(a -jm2 -r1 -a1 -z2 -gn2 -x1 -gm -jf0 "/D/Backup/data_20030307" "/C/Data/*.*" "-jx/C/Data/*.tmp")";
    // CAB writes the exclusion after -ze as a bare pattern, *.tmp, without its folder, and marks
    // subfolders with -r.
    QTest::newRow("CAB LZX")
        << "CAB"
        << "LZX"
        << "A" << 0 << false
        << R"(-a -o -ml:21  -r -zs*.cab;*.zip;*.lzh "/D/Backup/data_20030307" "/C/Data/*.*" "-ze*.tmp")";
    // ZIP and 7Z write sources and exclusions without their leading slash. wholeLines also checks
    // that the working drive is "/" for these two types.
    QTest::newRow("ZIP update level 2")
        << "ZIP"
        << ""
        << "U" << 2 << false
        << R"(u -tzip -m1 -r "/D/Backup/data_20030307" "C/Data/*.*" "-x!C/Data/*.tmp")";
    // A 7Z archive that is not solid gets -ms=off, and the LZMA method gives -mx here.
    QTest::newRow("7Z add LZMA not solid")
        << "7Z"
        << "LZMA"
        << "A" << 0 << false
        << R"(a  -r  -mx  -ms=off "/D/Backup/data_20030307" "C/Data/*.*" "-x!C/Data/*.tmp")";
}

void TestCommandLine::wholeLines() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QFETCH(QString, addMethod);
    QFETCH(int, level);
    QFETCH(bool, solid);
    QFETCH(QString, expected);
    TestProgram program;
    BackupJob& job = program.AddJob("data", type);
    job.SetFileSubType(subType);
    job.SetAddMethod(addMethod);
    job.SetCompressLevel(uint8_t(level));
    job.SetSolid(solid);
    job.SetIncludeSubdir(true);
    job.SetTargetDir("/D/Backup/");
    job.SetLzhFile("data_%y%m%d");
    job.PutFileList("/C/Data/*.*");
    job.PutExclude("/C/Data/*.tmp");
    // BuildCommandLine is given the date itself, so no fixed clock is needed. {QString()} is a
    // skipped list holding only its empty first entry, the same shape as in exclusionEdges.
    const CommandLine line =
        BuildCommandLine(job, {QString()}, QDateTime(QDate(2003, 3, 7), QTime(9, 5)));
    QCOMPARE(line.Joined(), expected);
    if (type == "ZIP" || type == "7Z")
        QCOMPARE(line.workingDrive, QString("/"));
}

void TestCommandLine::exclusionEdges_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<QStringList>("excludes");
    QTest::addColumn<QStringList>("skipped");
    QTest::addColumn<QString>("files");
    QTest::addColumn<QString>("exclude");
    // With nothing excluded, CAB still writes an empty -ze argument. In the 7Z row further down,
    // nothing excluded gives no exclusion text at all.
    QTest::newRow("CAB nothing to exclude")
        << "CAB" << QStringList{"/a/x"} << QStringList{} << QStringList{} << R"("/a/x")"
        << R"("-ze")";
    QTest::newRow("CAB two exclusions")
        << "CAB" << QStringList{"/a/x"} << QStringList{"/a/*.tmp", "/b/*.bak"} << QStringList{}
        << R"("/a/x")"
        << R"("-ze*.tmp;*.bak"")";
    QTest::newRow("CAB exclusion and skipped")
        << "CAB" << QStringList{"/a/*.*"} << QStringList{"/a/*.tmp"}
        << QStringList{"/a/locked.doc", "/a/b/other.xls"} << R"("/a/*.*")"
        << R"("-ze*.tmp;/a/locked.doc;;/a/b/other.xls")";
    // A file the user excluded by its full path is left out there only; a ";" in a name stays
    // part of that name.
    QTest::newRow("CAB full-path exclusion")
        << "CAB" << QStringList{"/a/*.*"} << QStringList{"/a/b/secret.txt", "/a/x;y.doc"}
        << QStringList{} << R"("/a/*.*")"
        << R"("-ze/a/b/secret.txt;/a/x\;y.doc"")";
    // LZH gives each skipped file its own -jx argument. Several sources are joined with single
    // blanks.
    QTest::newRow("LZH two skipped") << "LZH" << QStringList{"/a/*.*", "/b/f"} << QStringList{}
                                     << QStringList{"/a/1", "/a/2"} << R"("/a/*.*" "/b/f")"
                                     << R"("-jx/a/1"  "-jx/a/2")";
    QTest::newRow("ZIP skipped with exclusion")
        << "ZIP" << QStringList{"/a/*.*"} << QStringList{"/a/*.tmp"} << QStringList{"/a/in use"}
        << R"("a/*.*")"
        << R"("-x!a/*.tmp" "-x!a/in use")";
    QTest::newRow("7Z several sources")
        << "7Z" << QStringList{"/a/*.*", "/b/c.txt", "/d/*.doc"} << QStringList{} << QStringList{}
        << R"("a/*.*" "b/c.txt" "d/*.doc")"
        << "";
    // A quote in a skipped name is escaped with a backslash, so the whole name stays one -jx
    // argument and /etc/shadow does not become an argument of its own.
    QTest::newRow("quote in a file name") << "LZH" << QStringList{"/a/*.*"} << QStringList{}
                                          << QStringList{R"(/a/x" "/etc/shadow)"} << R"("/a/*.*")"
                                          << R"("-jx/a/x\" \"/etc/shadow")";
}

void TestCommandLine::exclusionEdges() {
    QFETCH(QString, type);
    QFETCH(QStringList, sources);
    QFETCH(QStringList, excludes);
    QFETCH(QStringList, skipped);
    QFETCH(QString, files);
    QFETCH(QString, exclude);
    TestProgram program;
    BackupJob& job = program.AddJob("j", type);
    for (const QString& s : sources)
        job.PutFileList(s);
    for (const QString& e : excludes)
        job.PutExclude(e);
    // The list starts with one empty entry, like the one BuildCommandLine gets in wholeLines.
    // AddSkippedFile then appends each skipped path to it.
    QStringList skippedFiles{QString()};
    for (const QString& p : skipped)
        AddSkippedFile(skippedFiles, p);
    // The source list and the exclusion text are checked on their own, without the archive name or
    // the switches.
    QCOMPARE(FileListText(job), files);
    QCOMPARE(ExcludeText(job, skippedFiles), exclude);
}

void TestCommandLine::switches_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subType");
    QTest::addColumn<QString>("addMethod");
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("subdirs");
    QTest::addColumn<bool>("solid");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    // Each expected switch text ends with a blank. LZH levels 1 and 5 give -jm0 and -jm4, one less
    // than the level, and U starts the text with u.
    QTest::newRow("LZH update level 1") << "LZH"
                                        << ""
                                        << "U" << 1 << false << false << ""
                                        << "u -jm0 -a1 -z2 -gn2 -x1 -gm -jf0 ";
    QTest::newRow("LZH level 5") << "LZH"
                                 << ""
                                 << "A" << 5 << false << false << ""
                                 << "a -jm4 -a1 -z2 -gn2 -x1 -gm -jf0 ";
    // Level 6 adds no -jm switch, so only the fixed LZH switches remain.
    QTest::newRow("LZH level 0 and 6 add nothing") << "LZH"
                                                   << ""
                                                   << "A" << 6 << false << false << ""
                                                   << "a -a1 -z2 -gn2 -x1 -gm -jf0 ";
    QTest::newRow("CAB MSZIP") << "CAB"
                               << "MSZIP"
                               << "A" << 0 << false << false << ""
                               << "-a -o -mz  -zs*.cab;*.zip;*.lzh ";
    QTest::newRow("CAB STORE subdirs") << "CAB"
                                       << "STORE"
                                       << "U" << 0 << true << false << ""
                                       << "-a -o -ms  -r -zs*.cab;*.zip;*.lzh ";
    // An unknown CAB method drops the leading -a -o and the method switch, and keeps only the -zs
    // part.
    QTest::newRow("CAB unknown method") << "CAB"
                                        << "X"
                                        << "A" << 0 << false << false << ""
                                        << " -zs*.cab;*.zip;*.lzh ";
    // For ZIP, level 1 gives -m0, level 2 gives -m1 (see wholeLines), level 3 gives -mx, and level
    // 4 gives no level switch. A password follows as -p.
    QTest::newRow("ZIP store with password") << "ZIP"
                                             << ""
                                             << "A" << 1 << false << false << "pw"
                                             << "a -tzip -m0 -ppw ";
    QTest::newRow("ZIP level 4 adds nothing") << "ZIP"
                                              << ""
                                              << "A" << 4 << true << false << ""
                                              << "a -tzip -r ";
    // A password containing a blank is wrapped in quotes after -p.
    QTest::newRow("ZIP password with blank") << "ZIP"
                                             << ""
                                             << "A" << 3 << false << false << "a b"
                                             << "a -tzip -mx -p\"a b\" ";
    // A solid 7Z archive leaves out -ms=off. Methods are matched only in the upper-case spellings
    // shown, so the lower-case lzma in the row below adds no -m2 switch.
    QTest::newRow("7Z PPMd solid") << "7Z"
                                   << "PPMD"
                                   << "A" << 0 << false << true << ""
                                   << "a  -m2=PPMd ";
    QTest::newRow("7Z BZip2") << "7Z"
                              << "BZIP2"
                              << "U" << 0 << false << false << ""
                              << "u  -m2=BZip2  -ms=off ";
    QTest::newRow("7Z BCJ2") << "7Z"
                             << "BCJ2"
                             << "A" << 0 << false << true << ""
                             << "a  -m2=BCJ2 ";
    QTest::newRow("7Z COPY") << "7Z"
                             << "COPY"
                             << "A" << 0 << false << true << ""
                             << "a  -m2=COPY ";
    QTest::newRow("7Z other method") << "7Z"
                                     << "lzma"
                                     << "A" << 0 << false << true << ""
                                     << "a ";
    // An unknown archive type yields empty switch text, whatever its other settings are.
    QTest::newRow("unknown type") << "RAR"
                                  << ""
                                  << "A" << 1 << true << false << ""
                                  << "";
}

void TestCommandLine::switches() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QFETCH(QString, addMethod);
    QFETCH(int, level);
    QFETCH(bool, subdirs);
    QFETCH(bool, solid);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    TestProgram program;
    BackupJob& job = program.AddJob("j", type);
    job.SetFileSubType(subType);
    job.SetAddMethod(addMethod);
    job.SetCompressLevel(uint8_t(level));
    job.SetIncludeSubdir(subdirs);
    job.SetSolid(solid);
    job.SetPassword(password);
    // SwitchText covers the switches only: the archive name and the file arguments are not part of
    // it.
    QCOMPARE(SwitchText(job), expected);
}

// CommandLineProblem returns an empty text when the line can be built, and a message otherwise. A
// quote in the archive name or in the password is refused.
void TestCommandLine::unsafeLines() {
    TestProgram program;
    BackupJob& job = program.AddJob("j", "ZIP");
    job.PutFileList("/a/*.*");
    QVERIFY(CommandLineProblem(job, "/t/name").isEmpty());
    QVERIFY(!CommandLineProblem(job, "/t/na\"me").isEmpty());
    job.SetPassword("p\"w");
    QVERIFY(!CommandLineProblem(job, "/t/name").isEmpty());
    job.SetPassword("pw");
    // A relative exclusion is refused for ZIP and named in the message, but the same job is
    // accepted once its type is LZH.
    job.PutExclude("relative/*.tmp");
    QVERIFY(CommandLineProblem(job, "/t/name").contains("relative/*.tmp"));
    job.SetFileType("LZH");
    QVERIFY(CommandLineProblem(job, "/t/name").isEmpty());
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_commandline.moc"
