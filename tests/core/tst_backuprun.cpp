// A run from the scan to the log: the runners' result table, the log formats, the history and
// its rotation, and "Backup now".
#include "TestSupport.h"
#include "backup/ArchiveName.h"
#include "backup/BackupRun.h"
#include "backup/History.h"
#include "backup/JobLog.h"
#include "backup/Runners.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "platform/ProfileString.h"

#include <QUrl>

#include <sys/stat.h>

namespace {

// The log uses CRLF line ends. One trailing CRLF is dropped first, so the split yields no empty
// last line, and an empty log yields no lines.
QStringList LogLines(const TestProgram& program) {
    QString text = QString::fromUtf8(program.Log());
    if (text.endsWith("\r\n"))
        text.chop(2);
    return text.isEmpty() ? QStringList{} : text.split("\r\n");
}

// The log lines without the date in the heading.
QStringList LogShape(const TestProgram& program) {
    // A line starting with '[' is a heading: everything up to the first ']' is cut, so "[<date
    // text>] - Backup error (Job)" becomes " - Backup error (Job)".
    QStringList lines = LogLines(program);
    for (QString& l : lines)
        if (l.startsWith('['))
            l = l.mid(l.indexOf(']') + 1);
    return lines;
}

// Reads File1, File2 and on from the History section in order, and stops at the first empty value
// or after File20. A key retired with a blank value therefore ends the list.
QStringList History(const QString& file) {
    QStringList out;
    for (int k = 1; k <= 20; ++k) {
        const QString v = platform::ReadProfileString(file, "History", QString("File%1").arg(k));
        if (v.isEmpty())
            break;
        out << v;
    }
    return out;
}

} // namespace

class TestBackupRun : public QObject {
    Q_OBJECT
private slots:
    void resultTable_data();
    void resultTable();
    void errorTexts_data();
    void errorTexts();
    void lockedFileNames_data();
    void lockedFileNames();
    void cabLockedFileLog();
    void unstoredFileIsNamed_data();
    void unstoredFileIsNamed();
    void successLogWithSkippedFiles();
    void missingTargetFolder();
    void missingLibraryIsLoggedClearly();
    void zipRunsFromTheRoot();
    void unwritableLogChangesNothingElse();
    void rotation_data();
    void rotation();
    void rotationTrashesOrReports();
    void backupNow();
    void wildcardCharactersKeepRotationWorking();
    void recycleWithoutTrashKeepsTheArchive();
    void logDateHasFourDigitYear_data();
    void logDateHasFourDigitYear();
};

// Each row sets the library's result and whether a source file exists; the log, the history, the
// counters and the status panel all depend on both, and differ by type.
void TestBackupRun::resultTable_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("files");
    QTest::addColumn<QString>("error");   // empty: a success entry
    QTest::addColumn<QString>("history"); // extension recorded, empty: none
    QTest::addColumn<bool>("success");
    QTest::newRow("LZH fails, no files")
        << "LZH" << 0x8025 << false << "No files were found to compress."
        << "" << false;
    QTest::newRow("LZH fails") << "LZH" << 0x8025 << true << "Unable to open work file."
                               << "" << false;
    // For LZH a zero result with no source files still records the archive in the history, yet
    // logs an error and counts as a failure; CAB and 7Z count the same case as a success.
    QTest::newRow("LZH succeeds, no files")
        << "LZH" << 0 << false << "No files were found to compress."
        << ".LZH" << false;
    QTest::newRow("LZH succeeds") << "LZH" << 0 << true << ""
                                  << ".LZH" << true;
    QTest::newRow("CAB fails, no files")
        << "CAB" << 0x8025 << false << "No files were found to compress."
        << "" << false;
    QTest::newRow("CAB fails") << "CAB" << 0x8025 << true << "Error creating CAB file."
                               << "" << false;
    QTest::newRow("CAB succeeds, no files") << "CAB" << 0 << false << ""
                                            << ".CAB" << true;
    QTest::newRow("ZIP fails, no files")
        << "ZIP" << 0x8011 << false << "No files were found to compress."
        << "" << false;
    QTest::newRow("ZIP fails") << "ZIP" << 0x8011 << true << "Unrecognizable error!"
                               << "" << false;
    QTest::newRow("7Z succeeds, no files") << "7Z" << 0 << false << ""
                                           << ".7Z" << true;
    QTest::newRow("ZIP succeeds") << "ZIP" << 0 << true << ""
                                  << ".ZIP" << true;
}

void TestBackupRun::resultTable() {
    QFETCH(QString, type);
    QFETCH(int, result);
    QFETCH(bool, files);
    QFETCH(QString, error);
    QFETCH(QString, history);
    QFETCH(bool, success);
    TestProgram program;
    // which_ picks the library copy whose record SetResult and Commands use; ZIP and 7Z both go
    // through lib7-zip32.so.
    program.which_ = type == "LZH"   ? "libunlha32.so"
                     : type == "CAB" ? "libcab32.so"
                                     : "lib7-zip32.so";
    program.SetResult(result);
    const QString data = program.Path("data/");
    if (files)
        WriteTestFile(data + "one.txt");
    QDir().mkpath(program.Path("target"));
    BackupJob& job = program.AddJob("Job", type);
    // CAB and 7Z rows need a subtype, while LZH and ZIP take an empty one.
    job.SetFileSubType(type == "CAB" ? "MSZIP" : type == "7Z" ? "LZMA" : "");
    job.SetTargetDir(program.Path("target/"));
    job.SetLzhFile("arc");
    // The data folder exists only when files is true; otherwise the pattern matches nothing.
    job.PutFileList(data + "*.*");
    // Runs job 1, the job just added as the first in the table.
    RunBackupJob(1);

    // Each row makes exactly one library call, so the no-files outcomes are decided after the
    // call, not instead of it.
    QCOMPARE(program.Commands().size(), 1);
    QCOMPARE(State().ArchiverResult, result);
    const QStringList log = LogShape(program);
    if (error.isEmpty()) {
        QCOMPARE(log.first(), QString(" - Backup created successful (Job)"));
    } else {
        QCOMPARE(log.first(), QString(" - Backup error (Job)"));
        QCOMPARE(log.value(1), "   Error: " + error);
    }
    // Where the row expects a history, it holds the target path plus the LZH file name plus the
    // type's extension, e.g. ".../target/arc.ZIP".
    const QStringList recorded = History(HistoryFilePath("Job"));
    QCOMPARE(recorded,
             history.isEmpty() ? QStringList{} : QStringList{program.Path("target/arc") + history});
    QCOMPARE(State().SuccessCount, success ? 1 : 0);
    QCOMPARE(State().ErrorCount, success ? 0 : 1);
    // Panel 3 carries the success count and panel 4 the error count, e.g. "1 Successful" or "1
    // Errors".
    QCOMPARE(program.observer.panels.value(success ? 3 : 4),
             success ? QString("1 Successful") : QString("1 Errors"));
}

void TestBackupRun::errorTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // Zero has a text of its own, and two codes may share one text. Codes without an entry, such
    // as 0x8011 and -1, fall back to "Unrecognizable error!".
    QTest::newRow("0") << 0 << "Error, invalid file format";
    QTest::newRow("8005") << 0x8005 << "Not enough disk space to extract file.";
    QTest::newRow("8012") << 0x8012 << "Unable to make directory.";
    QTest::newRow("8019") << 0x8019 << "Specified archive file is not valid.";
    QTest::newRow("801B") << 0x801B << "Specified archive file is not valid.";
    QTest::newRow("8022") << 0x8022
                          << "FindNext() called before FindFirst() called or either function "
                             "called before UnlhaGetFileName() called.";
    QTest::newRow("8030") << 0x8030 << "File accessing is prohibiten (sharing violation).";
    QTest::newRow("8031") << 0x8031 << "Not find file.";
    QTest::newRow("8011") << 0x8011 << "Unrecognizable error!";
    QTest::newRow("-1") << -1 << "Unrecognizable error!";
}

void TestBackupRun::errorTexts() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(ArchiverErrorText(code), text);
}

void TestBackupRun::lockedFileNames_data() {
    QTest::addColumn<QString>("report");
    QTest::addColumn<QString>("name");
    // Across the rows, the name is the text after the last "(lzx)" tag before the marker "error:
    // cannot open file." (case ignored), less the three characters just before the marker. For
    // example " /home/u/a.doc   " gives " /home/u/a.doc". With no such tag, no marker, or nothing
    // between them, the result is empty.
    QTest::newRow("typical") << "(lzx) /home/u/a.doc   error: cannot open file.\n"
                             << " /home/u/a.doc";
    QTest::newRow("case ignored") << "x (LZX)  /d/b.xls ...ERROR: Cannot Open File."
                                  << "  /d/b.xls ";
    QTest::newRow("last tag before marker")
        << "(lzx) first.txt ok\n(lzx) second.txt   error: cannot open file.\n(lzx) third"
        << " second.txt";
    QTest::newRow("no tag") << "(mszip) /a   error: cannot open file."
                            << "";
    QTest::newRow("no marker") << "(lzx) /a   error: disk full"
                               << "";
    QTest::newRow("too close") << "(lzx)error: cannot open file."
                               << "";
}

void TestBackupRun::lockedFileNames() {
    QFETCH(QString, report);
    QFETCH(QString, name);
    QCOMPARE(FindLockedFileName(report), name);
}

void TestBackupRun::cabLockedFileLog() {
    TestProgram program;
    program.which_ = "libcab32.so";
    // The report has a locked-file line, so the log gains a third line holding the name
    // FindLockedFileName finds in it.
    program.SetResult(0x8030, "adding...\n(lzx) /data/locked.doc   error: cannot open file.\n");
    WriteTestFile(program.Path("data/locked.doc"));
    QDir().mkpath(program.Path("t"));
    BackupJob& job = program.AddJob("Cab job", "CAB");
    job.SetFileSubType("LZX");
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile("c");
    job.PutFileList(program.Path("data/*.*"));
    RunBackupJob(1);
    QCOMPARE(LogShape(program),
             (QStringList{" - Backup error (Cab job)",
                          "   Error: File accessing is prohibiten (sharing violation).",
                          " /data/locked.doc"}));
}

// A file the library could not store (changed while it was read, or a name the format cannot
// hold) is named on the line after the error, for every archive type.
void TestBackupRun::unstoredFileIsNamed_data() {
    QTest::addColumn<QString>("library");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("file"); // the log's line, as bytes
    // The message depends on the library: LZH, ZIP and 7Z log a read error and CAB its creation
    // error. In every row the logged name is what follows the last ": " on the report's error
    // line.
    QTest::newRow("LZH changed") << "libunlha32.so" << "LZH"
                                 << QByteArray("error: file changed while it was read: /data/g.log\n")
                                 << "Read error when reading file." << QByteArray("/data/g.log");
    QTest::newRow("CAB changed") << "libcab32.so" << "CAB"
                                 << QByteArray("(lzx) /data/a.txt\nerror: file changed while it was "
                                               "read: /data/g.log\n")
                                 << "Error creating CAB file." << QByteArray("/data/g.log");
    QTest::newRow("ZIP changed") << "lib7-zip32.so" << "ZIP"
                                 << QByteArray("Adding  x\nerror: file changed while it was read: "
                                               "/d/g h\n")
                                 << "Read error when reading file." << QByteArray("/d/g h");
    // A Latin-1 name is logged with its own bytes, not U+FFFD.
    QTest::newRow("7Z name") << "lib7-zip32.so" << "7Z"
                             << QByteArray("error: name is not UTF-8, not stored: /data/caf\xe9\n")
                             << "Read error when reading file." << QByteArray("/data/caf\xe9");
}

void TestBackupRun::unstoredFileIsNamed() {
    QFETCH(QString, library);
    QFETCH(QString, type);
    QFETCH(QByteArray, report);
    QFETCH(QString, message);
    QFETCH(QByteArray, file);
    TestProgram program;
    program.which_ = library;
    // Every row uses the same result code, so only the report tells the cases apart.
    program.SetResult(0x801A, report.constData());
    WriteTestFile(program.Path("data/a.txt"));
    QDir().mkpath(program.Path("t"));
    BackupJob& job = program.AddJob("Job", type);
    if (type == u"CAB")
        job.SetFileSubType("LZX");
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile("c");
    job.PutFileList(program.Path("data/*.*"));
    RunBackupJob(1);
    QCOMPARE(LogShape(program).mid(0, 2),
             (QStringList{" - Backup error (Job)", "   Error: " + message}));
    // Read as raw bytes rather than through LogShape, so the name's bytes are compared exactly;
    // the entry must end with the error line and then the name, each closed by CRLF.
    QFile log(program.Path("jobslog.txt"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY2(log.readAll().endsWith("   Error: " + message.toUtf8() + "\r\n" + file + "\r\n"),
             file.constData());
}

void TestBackupRun::successLogWithSkippedFiles() {
    TestProgram program;
    const QString data = program.Path("data/");
    for (const char* f : {"a", "b", "c"})
        WriteTestFile(data + f);
    // A named pipe is a file the run skips; together with the missing "gone" entry it makes the
    // two omitted files.
    QVERIFY(::mkfifo(QFile::encodeName(data + "pipe").constData(), 0600) == 0);
    QDir().mkpath(program.Path("t"));
    BackupJob& job = program.AddJob("Z", "ZIP");
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile("z");
    job.PutFileList(data + "*.*");
    // A second source entry names a file that does not exist.
    job.PutFileList(data + "gone");
    // The fixed clock makes the heading's time known, 14:05:09, shown as 14:05:09 or 2:05:09
    // depending on the locale's hour format.
    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(14, 5, 9)));
    RunBackupJob(1);
    const QStringList lines = LogLines(program);
    // Six lines: the heading, the processed and omitted counts, a rule of 42 '=' signs, and one
    // line per skipped file.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines[0], "[" + LogDateText(platform::Now()) + "] - Backup created successful (Z)");
    QVERIFY2(lines[0].contains("14:05:09") || lines[0].contains("2:05:09"), qPrintable(lines[0]));
    // Processed counts the skipped files too: a, b and c plus pipe and gone give 5, and 2 of them
    // were omitted.
    QCOMPARE(lines.mid(1),
             (QStringList{"   Files processed: 5", "   Files omitted  : 2",
                          "   " + QString(42, '='), "   File skipped (in use): " + data + "pipe",
                          "   File skipped (in use): " + data + "gone"}));
    // Both skipped files were excluded on the line the library got, and the sources' root was
    // given to it explicitly.
    const QString line = program.Commands().value(0);
    // Each skipped file becomes a "-x!" exclusion with its path minus the leading '/', and the
    // line ends with "-w/" as the root.
    QVERIFY2(line.endsWith(QString(R"("-x!%1pipe"  "-x!%1gone" "-w/")").arg(data.mid(1))),
             qPrintable(line));

    // A second, clean run appends a three-line entry.
    QFile::remove(data + "pipe");
    job.ClearFileList();
    job.PutFileList(data + "*.*");
    RunBackupJob(1);
    // The first entry's six lines stay; the new three-line entry follows them.
    QCOMPARE(LogShape(program).mid(6),
             (QStringList{" - Backup created successful (Z)", "   Files processed: 3",
                          "   Files omitted  : 0"}));
}

void TestBackupRun::missingTargetFolder() {
    TestProgram program;
    // The target folder is never created, so the run stops before any library call and writes no
    // history file.
    BackupJob& job = program.AddJob("Gone", "LZH");
    job.SetTargetDir(program.Path("deleted/"));
    job.SetLzhFile("x");
    job.PutFileList(program.Path("*.*"));
    RunBackupJob(1);
    QCOMPARE(LogShape(program),
             (QStringList{" - Backup error (Gone)", "   Error: Target folder does not exist."}));
    QCOMPARE(State().ErrorCount, 1);
    QCOMPARE(program.observer.panels.value(4), QString("1 Errors"));
    QVERIFY(program.Commands().isEmpty());
    QVERIFY(!QFile::exists(HistoryFilePath("Gone")));

    // An unknown type ends the run without a call, an entry or a count.
    QDir().mkpath(program.Path("deleted"));
    // ARJ is a type the run does not handle: no line is logged and ErrorCount stays at 1.
    job.SetFileType("ARJ");
    RunBackupJob(1);
    QCOMPARE(LogShape(program).size(), 2);
    QCOMPARE(State().ErrorCount, 1);

    // A folder that differs only in letter case is another folder here.
    QDir().mkpath(program.Path("out"));
    job.SetFileType("LZH");
    job.SetTargetDir(program.Path("OUT/"));
    RunBackupJob(1);
    QCOMPARE(LogShape(program).mid(2),
             (QStringList{" - Backup error (Gone)", "   Error: Target folder does not exist."}));
    // None of the three runs reached the library.
    QVERIFY(program.Commands().isEmpty());
}

// '?' in the job's name (through %j) and in the target folder: rotation still finds the oldest
// archive, so four runs with MaxCopies 2 leave two archives and a history of two.
void TestBackupRun::wildcardCharactersKeepRotationWorking() {
    TestProgram program;
    program.which_ = "lib7-zip32.so";
    // The target folder's own name contains '?' and '*'.
    const QString target = program.Path("t?rget*/");
    QDir().mkpath(target);
    WriteTestFile(program.Path("data/one.txt"));
    BackupJob& job = program.AddJob("Daily?", "ZIP");
    job.SetTargetDir(target);
    // %j takes the job's name and %h%n the hour and minute. With the clock at 10:00 and a minute
    // added per run, the archives are Daily?_1000 to Daily?_1003.
    job.SetLzhFile("%j_%h%n");
    job.SetMaxCopies(2);
    job.PutFileList(program.Path("data/*.*"));
    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
    for (int run = 0; run < 4; ++run) {
        RunBackupJob(1);
        // The fake library makes no file: put the archive where the real one would be.
        WriteTestFile(target + ExpandArchiveName(job.LzhFile(), job.JobName(), platform::Now()) +
                      ".ZIP");
        clock.AddSecs(60);
    }
    // With MaxCopies 2 only the 10:02 and 10:03 archives remain; the two older ones left both the
    // disk and the history.
    QCOMPARE(History(HistoryFilePath("Daily?")),
             (QStringList{target + "Daily?_1002.ZIP", target + "Daily?_1003.ZIP"}));
    QCOMPARE(QDir(target).entryList(QDir::Files),
             (QStringList{"Daily?_1002.ZIP", "Daily?_1003.ZIP"}));
}

// With the trash chosen and no trash that can take the file, the old archive stays and the log
// says so in one line; the run still counts as a success.
void TestBackupRun::recycleWithoutTrashKeepsTheArchive() {
    TestProgram program;
    const QString t = program.Path("t/");
    BackupJob& job = program.AddJob("R", "ZIP");
    job.SetMaxCopies(2);
    const QString history = HistoryFilePath("R");
    WriteTestFile(t + "old.ZIP", "old archive");
    WriteTestFile(t + "mid.ZIP");
    platform::WriteProfileString(history, "History", "File1", t + "old.ZIP");
    platform::WriteProfileString(history, "History", "File2", t + "mid.ZIP");
    // No home trash and no trash folder on the file's own file system.
    auto noTrash = [](const QString&, QString* error) {
        *error = "no trash can take it";
        return false;
    };
    // The first member asks for the trash, and the third replaces the trash call; returning false
    // with a message makes that call fail.
    AddToHistory(t + "new.ZIP", history, job, RemovalPolicy{true, JobLogPath(), noTrash});
    QFile kept(t + "old.ZIP");
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("old archive"));
    // The history still rotates: old.ZIP leaves it although the file stays on disk.
    QCOMPARE(History(history), (QStringList{t + "mid.ZIP", t + "new.ZIP"}));
    const QStringList log = LogLines(program);
    // The single log line carries the trash's error text in parentheses.
    QCOMPARE(log.size(), 1);
    QCOMPARE(log[0], "   Old backup kept, it could not be moved to the trash: " + t +
                         "old.ZIP (no trash can take it)");
}

void TestBackupRun::logDateHasFourDigitYear_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("expected");
    // Each locale's own short form, always with a four-digit year.
    QTest::newRow("C") << "C"
                       << "13 Dec 2026 16:38:13";
    QTest::newRow("en_US") << "en_US"
                           << "12/13/2026 4:38:13 PM";
    QTest::newRow("en_GB") << "en_GB"
                           << "13/12/2026 16:38:13";
    QTest::newRow("de_DE") << "de_DE"
                           << "13.12.2026 16:38:13";
}

void TestBackupRun::logDateHasFourDigitYear() {
    QFETCH(QString, locale);
    QFETCH(QString, expected);
    const QDateTime t(QDate(2026, 12, 13), QTime(16, 38, 13));
    QString text = LogDateText(t, QLocale(locale));
    text.replace(QChar(0x202F), u' ')
        .replace(QChar(0xA0), u' '); // narrow or plain blank before AM/PM
    QCOMPARE(text, expected);
}

void TestBackupRun::missingLibraryIsLoggedClearly() {
    TestProgram program;
    // Only the LZH copy is removed; the error line must name the missing file.
    QFile::remove(program.LibraryFolder() + "/libunlha32.so");
    WriteTestFile(program.Path("d/f"));
    QDir().mkpath(program.Path("t"));
    BackupJob& job = program.AddJob("L", "LZH");
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile("l");
    job.PutFileList(program.Path("d/*.*"));
    RunBackupJob(1);
    const QStringList log = LogShape(program);
    QVERIFY2(log.value(1).contains("libunlha32.so"), qPrintable(log.join('\n')));
    QCOMPARE(State().ErrorCount, 1);
}

void TestBackupRun::zipRunsFromTheRoot() {
    TestProgram program;
    QDir().mkpath(program.Path("t"));
    BackupJob& job = program.AddJob("Z", "ZIP");
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile("z");
    job.PutFileList(program.Path("*.txt"));
    const QString before = QDir::currentPath();
    RunBackupJob(1);
    // The run must leave the process's current folder as it found it.
    QCOMPARE(QDir::currentPath(), before);
    QCOMPARE(program.Commands().value(0), QString("a -tzip \"%1/t/z\" \"%2/"
                                                  "*.txt\" \"-w/\"")
                                              .arg(program.Home(), program.Home().mid(1)));

    // A relative source has no root to be relative to: the run fails and says why.
    job.PutFileList("relative/*.*");
    // The relative entry is added to the earlier one, and the whole run fails before calling the
    // library, so one command stays recorded.
    RunBackupJob(1);
    QVERIFY(LogShape(program).last().contains("relative/*.*"));
    QCOMPARE(program.Commands().size(), 1);
}

void TestBackupRun::unwritableLogChangesNothingElse() {
    TestProgram program;
    // A folder named jobslog.txt means the log cannot be opened as a file.
    QVERIFY(QDir().mkpath(program.Path("jobslog.txt"))); // a folder where the log should be
    WriteTestFile(program.Path("d/f"));
    QDir().mkpath(program.Path("t"));
    BackupJob& job = program.AddJob("L", "ZIP");
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile("l");
    job.PutFileList(program.Path("d/*.*"));
    RunBackupJob(1);
    // The run still counts and records its history even though no log line could be written.
    QCOMPARE(State().SuccessCount, 1);
    QCOMPARE(History(HistoryFilePath("L")), QStringList{program.Path("t/l.ZIP")});
}

void TestBackupRun::rotation_data() {
    QTest::addColumn<int>("existing"); // entries already in the history
    QTest::addColumn<int>("maxCopies");
    QTest::addColumn<bool>("emptied"); // history file exists but is empty
    QTest::addColumn<QString>("name"); // archive name of this run (relative to the target)
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QStringList>("removed");
    // In each row, archives a1 to aN are already on disk and in the history, oldest first, and
    // name is this run's archive.
    QTest::newRow("first run") << 0 << 1 << false << "new" << QStringList{"new"} << QStringList{};
    // A name already in the history, compared without regard to case as the next row shows, adds
    // nothing and removes nothing.
    QTest::newRow("same name again")
        << 2 << 3 << false << "a2" << QStringList{"a1", "a2"} << QStringList{};
    QTest::newRow("same name, other case")
        << 2 << 3 << false << "A2" << QStringList{"a1", "a2"} << QStringList{};
    // With one entry and MaxCopies 1, the history keeps the first archive and the new one is not
    // added.
    QTest::newRow("max one keeps first")
        << 1 << 1 << false << "new" << QStringList{"a1"} << QStringList{};
    // An existing but empty history file ends with no entries at MaxCopies 1, while at MaxCopies 5
    // the new archive is added.
    QTest::newRow("emptied, max one") << 0 << 1 << true << "new" << QStringList{} << QStringList{};
    QTest::newRow("emptied") << 0 << 5 << true << "new" << QStringList{"new"} << QStringList{};
    QTest::newRow("below limit") << 2 << 3 << false << "new" << QStringList{"a1", "a2", "new"}
                                 << QStringList{};
    // One over the limit: a1 is deleted from disk and history, and the others move up a key.
    QTest::newRow("fourth of three")
        << 3 << 3 << false << "new" << QStringList{"a2", "a3", "new"} << QStringList{"a1"};
    // Lowering the limit from 10 to 3 keeps a9, a10 and the new archive, but deletes only a1 from
    // disk; a2 to a8 leave the history yet stay as files.
    QTest::newRow("limit lowered 10 to 3")
        << 10 << 3 << false << "new" << QStringList{"a9", "a10", "new"} << QStringList{"a1"};
}

void TestBackupRun::rotation() {
    QFETCH(int, existing);
    QFETCH(int, maxCopies);
    QFETCH(bool, emptied);
    QFETCH(QString, name);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, removed);
    TestProgram program;
    State().DelRecycle = 2; // delete
    const QString t = program.Path("t/");
    BackupJob& job = program.AddJob("R", "ZIP");
    job.SetMaxCopies(int16_t(maxCopies));
    State().CurrentJob = 1;
    const QString history = HistoryFilePath("R");
    if (emptied)
        WriteTestFile(history, "");
    for (int k = 1; k <= existing; ++k) {
        WriteTestFile(t + QString("a%1").arg(k));
        // Keys go in as File1 to FileN, oldest first, which is the order History reads them back.
        QVERIFY(platform::WriteProfileString(history, "History", QString("File%1").arg(k),
                                             t + QString("a%1").arg(k)));
    }
    AddToHistory(t + name, history, job, RemovalPolicy{false, JobLogPath()});
    QStringList want;
    for (const QString& e : expected)
        want << t + e;
    QCOMPARE(History(history), want);
    for (int k = 1; k <= existing; ++k) {
        const QString a = QString("a%1").arg(k);
        QCOMPARE(QFile::exists(t + a), !removed.contains(a));
    }
    if (existing == 10) {
        // Keys 4 to 10 were retired with a single blank.
        QCOMPARE(platform::ReadProfileBytes(history, "History", "File4"), QByteArray());
        QFile f(history);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(f.readAll().contains("File10= \n"));
    }
}

void TestBackupRun::rotationTrashesOrReports() {
    TestProgram program;
    QTemporaryDir dataHome;
    // Points the home trash into a temporary folder so the test can look inside it.
    qputenv("XDG_DATA_HOME", dataHome.path().toUtf8());
    State().DelRecycle = 1;
    const QString t = program.Path("t/");
    BackupJob& job = program.AddJob("R", "ZIP");
    job.SetMaxCopies(2);
    State().CurrentJob = 1;
    const QString history = HistoryFilePath("R");
    WriteTestFile(t + "old.ZIP", "old archive");
    WriteTestFile(t + "mid.ZIP");
    platform::WriteProfileString(history, "History", "File1", t + "old.ZIP");
    platform::WriteProfileString(history, "History", "File2", t + "mid.ZIP");
    // With the trash chosen and a limit of 2, old.ZIP goes to the trash along with a .trashinfo
    // whose Path is the original path, percent-encoded with '/' kept.
    AddToHistory(t + "new.ZIP", history, job, RemovalPolicy{true, JobLogPath()});
    QVERIFY(!QFile::exists(t + "old.ZIP"));
    const QString trash = dataHome.path() + "/Trash";
    QFile trashed(trash + "/files/old.ZIP");
    QVERIFY(trashed.open(QIODevice::ReadOnly));
    QCOMPARE(trashed.readAll(), QByteArray("old archive"));
    QFile info(trash + "/info/old.ZIP.trashinfo");
    QVERIFY(info.open(QIODevice::ReadOnly));
    const QByteArray infoText = info.readAll();
    QVERIFY(
        infoText.startsWith("[Trash Info]\nPath=" + QUrl::toPercentEncoding(t + "old.ZIP", "/")));
    QVERIFY(infoText.contains("\nDeletionDate="));
    QCOMPARE(History(history), (QStringList{t + "mid.ZIP", t + "new.ZIP"}));

    // An oldest archive that can be neither trashed nor deleted (a file of /proc, which even
    // root cannot remove) is reported in the log, and the rotation still completes.
    qputenv("XDG_DATA_HOME", "/proc/no-trash-here");
    State().DelRecycle = 2;
    // Puts /proc/version in File1, making it the archive this rotation must remove.
    platform::WriteProfileString(history, "History", "File1", "/proc/version");
    AddToHistory(t + "newer.ZIP", history, job, RemovalPolicy{false, JobLogPath()});
    // The rotation moves on although the file stays, and the log names that file.
    QCOMPARE(History(history), (QStringList{t + "new.ZIP", t + "newer.ZIP"}));
    QVERIFY2(program.Log().contains("/proc/version"), program.Log().constData());
    // Unset so later tests use the usual trash location.
    qunsetenv("XDG_DATA_HOME");
}

void TestBackupRun::backupNow() {
    TestProgram program;
    QDir().mkpath(program.Path("t"));
    for (const char* name : {"one", "two", "three"}) {
        BackupJob& job = program.AddJob(name, "7Z");
        job.SetFileSubType("COPY");
        job.SetTargetDir(program.Path("t/"));
        job.SetLzhFile(QString(name));
        job.PutFileList(program.Path("*.ini"));
    }
    // An empty selection runs nothing and returns false.
    QVERIFY(!BackupNow({}));
    QVERIFY(program.Commands().isEmpty());

    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(8, 30, 15)));
    // The jobs are given as 3 then 1, yet run and are reported in table order, 1 then 3.
    QVERIFY(BackupNow({3, 1}));
    const QStringList commands = program.Commands();
    QCOMPARE(commands.size(), 2);
    QVERIFY(commands[0].contains("/t/one\""));
    QVERIFY(commands[1].contains("/t/three\""));
    QCOMPARE(program.observer.changed, (QList<int>{1, 3}));
    // LastRun holds the fixed clock's year, month, day, hour and minute as digits, with seconds
    // dropped; job two did not run and has none.
    QCOMPARE(State().JobTable.At(1).LastRun(), QString("202612130830"));
    QCOMPARE(State().JobTable.At(2).LastRun(), QString());
    // LastRunText is the locale form; character 13 is taken from the text itself, so the check
    // holds for any hour-minute separator.
    QVERIFY(State().JobTable.At(3).LastRunText().startsWith("12"));
    QVERIFY(State().JobTable.At(3).LastRunText().endsWith(
        "2026 08" + State().JobTable.At(3).LastRunText().mid(13, 1) + "30"));
    // Each was saved to its job file.
    QCOMPARE(platform::ReadProfileString(JobFilePath("three"), "Config", "LastRun"),
             QString("202612130830"));
    // Job two was not run and so was never saved to a job file.
    QVERIFY(!QFile::exists(JobFilePath("two")));
}

QTEST_GUILESS_MAIN(TestBackupRun)
#include "tst_backuprun.moc"
