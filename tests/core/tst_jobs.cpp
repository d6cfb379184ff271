// The job record, the job files and the password cipher.
#include "TestSupport.h"
#include "app/ProgramState.h"
#include "app/Startup.h"
#include "backup/CommandLine.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/ProfileString.h"
#include "platform/Text.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// Every field and list of a job, as one comparable text.
QString Describe(const BackupJob& j) {
    // Scalar fields come first in a fixed order, so the expected strings in the tests below are
    // read position by position. Numbers go through QString::number, so flags show as 0 or 1 and
    // 8-bit values show as decimals.
    QStringList parts{j.JobFileName(),
                      j.JobName(),
                      QString::number(j.Enabled()),
                      QString::number(j.CompressLevel()),
                      QString::number(j.Frequency()),
                      j.TargetDir(),
                      j.Time(),
                      j.EndTime(),
                      j.LzhFile(),
                      j.LastRun(),
                      j.LastRunText(),
                      j.DayofWeek(),
                      j.DayofMonth(),
                      j.FileType(),
                      j.FileSubType(),
                      QString::number(j.RepeatFreq()),
                      QString::number(j.RepeatValue()),
                      QString::number(j.IncludeSubdir()),
                      j.AddMethod(),
                      QString::number(j.MaxCopies()),
                      QString::number(j.Solid()),
                      j.Password()};
    // Both lists are 1-based and run from 1 to their count. Each entry gets an F: or X: prefix, so
    // a file and an exclusion with the same text stay apart.
    for (int i = 1; i <= j.FileCount(); ++i)
        parts << "F:" + j.GetFileList(uint8_t(i));
    for (int i = 1; i <= j.ExcludeCount(); ++i)
        parts << "X:" + j.GetExclude(uint8_t(i));
    // With empty lists, the text ends with the password field. So a job with no password ends in a
    // '|' with nothing after it, as in every row of missingKeysGiveDefaults.
    return parts.join('|');
}

} // namespace

namespace {
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened gives an empty array instead of failing. A later compare
    // against that value then just reports a difference.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

// Each slot runs in a fresh temporary program folder set up by init and removed by cleanup. Job
// files and the global program state from one test therefore never reach the next.
class TestJobs : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void recordLists();
    void recordScalars();

    void handWrittenFileLoads();
    void missingKeysGiveDefaults_data();
    void missingKeysGiveDefaults();
    void listStopsAtFirstGap();
    void savedJobReadsBackIdentically();
    void shrunkListIsRetiredWithBlanks();
    void saveCreatesJobsFolderAndPrivateFile();
    void saveKeepsForeignLines();
    void loadJobsOrderAndSkips();
    void sameJobFileNameTwice();
    void unusableJobFileName();
    void damagedJobFilesLoad();

    void rc4KnownAnswer();
    void rc4Inverse();
    void passwordFieldSurvivesEveryByte();
    void passwordRoundTripThroughJobFile();
    void bytesSurviveText();
    void longPasswords_data();
    void longPasswords();
    void damagedPasswordFieldIsNeverUsed();
    void wildcardCharactersInJobAndProgramFolderNames();
    void saveKeepsUnchangedBytes();

private:
    // Owned here: created in init and deleted in cleanup. Deleting it removes the temporary folder
    // and every job file written under it.
    QTemporaryDir* dir_ = nullptr;
    // The Jobs folder as the program state reports it. Tests append bare file names to it, which
    // works because it ends in a separator.
    QString jobs_;
};

void TestJobs::init() {
    dir_ = new QTemporaryDir;
    // State is reset before the paths are set, so JobsFolder is read from a clean state that
    // points into this test's folder.
    ResetProgramState();
    SetProgramPaths(dir_->path());
    jobs_ = State().JobsFolder;
    // Created up front so tests can write job files at once. Tests that need the folder missing
    // remove it themselves.
    QDir().mkpath(jobs_);
}

void TestJobs::cleanup() {
    delete dir_;
    dir_ = nullptr;
    // Reset after the folder is gone, so no later test sees a job table or paths that point into
    // it.
    ResetProgramState();
}

void TestJobs::recordLists() {
    BackupJob j;
    QCOMPARE(j.FileCount(), 0);
    // Index 0 is not an entry: it reads as empty text, the same as any index past the count.
    QCOMPARE(j.GetFileList(0), QString());
    QCOMPARE(j.GetFileList(1), QString());
    QVERIFY(j.PutFileList("/a/*.*"));
    QVERIFY(!j.PutFileList("/a/*.*")); // exact duplicate dropped
    QVERIFY(j.PutFileList("/A/*.*"));  // case differs: a second entry
    QCOMPARE(j.FileCount(), 2);
    QCOMPARE(j.GetFileList(1), QString("/a/*.*"));
    QCOMPARE(j.GetFileList(2), QString("/A/*.*"));
    QCOMPARE(j.GetFileList(3), QString());
    // Even the highest 8-bit index, far past the count of 2, reads as empty text instead of
    // failing.
    QCOMPARE(j.GetFileList(255), QString());
    j.ClearFileList();
    QCOMPARE(j.FileCount(), 0);
    QCOMPARE(j.GetFileList(1), QString());

    // The lists are 8-bit: the 256th entry is refused and nothing wraps.
    for (int i = 1; i <= 255; ++i)
        QVERIFY(j.PutExclude(QString::number(i)));
    QVERIFY(!j.PutExclude("one too many"));
    QCOMPARE(j.ExcludeCount(), 255);
    QCOMPARE(j.GetExclude(255), QString("255"));
    // The exclusion list is kept apart from the file list, so filling it leaves the file list,
    // cleared above, at zero.
    QCOMPARE(j.FileCount(), 0);
}

void TestJobs::recordScalars() {
    BackupJob j;
    // nDummy holds the text of a number. A value that is not numeric, such as "abc", turns back
    // into "0" instead of being stored.
    QCOMPARE(j.nDummy(), QString("0"));
    j.SetnDummy("12");
    QCOMPARE(j.nDummy(), QString("12"));
    j.SetnDummy("abc");
    QCOMPARE(j.nDummy(), QString("0"));
    QVERIFY(j.SetFrequency(3));
    // Values outside the 8-bit range, above or below it, are refused with false and leave the
    // earlier 3 in place.
    QVERIFY(!j.SetFrequency(256));
    QVERIFY(!j.SetFrequency(-1));
    QCOMPARE(j.Frequency(), 3);
    // A fresh record starts with every flag off, MaxCopies at 0 and no target folder.
    QVERIFY(!j.Enabled() && !j.Solid() && j.MaxCopies() == 0 && j.TargetDir().isEmpty());
}

// This file is read with LoadJobs, so keys may differ in case from what the writer uses, and the
// reader must still find them.
void TestJobs::handWrittenFileLoads() {
    // Written by hand, with the reader's letter cases differing from the writer's, CRLF line
    // ends and spacing around "=".
    WriteTestFile(jobs_ + "Docs.TVJ",
                  "[Config]\r\n"
                  "JobFileName=Docs\r\n"
                  "JobName = My documents \r\n"
                  "Enabled=1\r\n"
                  "CompressLevel=3\r\n"
                  "Frequency=2\r\n"
                  "Targetdir=/backup\r\n"
                  "Time=09:30\r\n"
                  "EndTime=1800\r\n"
                  "Lzhfile=%Y%m%d_%N\r\n"
                  "LastRun=202612130105\r\n"
                  "DayofWeek=246\r\n"
                  "DayofMonth=15\r\n"
                  "FileType=7Z\r\n"
                  "FileSubType=LZMA\r\n"
                  "RepeatFreq=2\r\n"
                  "RepeatValue=3\r\n"
                  "IncludeSubdir=1\r\n"
                  "AddMethod=U\r\n"
                  "MaxCopies=5000\r\n"
                  "Solid=1.0\r\n"
                  "\r\n[Files]\r\nFile1=/home/u/Documents/*.*\r\nFile2=/home/u/notes.txt\r\n"
                  "[Exclude]\r\nExclude1=/home/u/Documents/*.tmp\r\n");
    // One regular .tvj file in the Jobs folder gives one job.
    QCOMPARE(LoadJobs(), 1);
    // The job table is 1-based, like the file and exclusion lists.
    const BackupJob& j = State().JobTable.At(1);
    // Loading normalises several values. JobName is trimmed, Time 09:30 loses its colon and
    // becomes 0930, and Solid=1.0 reads as 1. MaxCopies=5000 comes back as 1024, and LastRunText
    // is derived from the 12-digit LastRun stamp as month/day/year hour:minute.
    QCOMPARE(Describe(j),
             QString("Docs|My documents|1|3|2|/backup|0930|1800|%Y%m%d_%N|202612130105|"
                     "12/13/2026 01:05|246|15|7Z|LZMA|2|3|1|U|1024|1|"
                     "|F:/home/u/Documents/*.*|F:/home/u/notes.txt|X:/home/u/Documents/*.tmp"));
}

void TestJobs::missingKeysGiveDefaults_data() {
    // Rows give only the body of [Config], and missingKeysGiveDefaults adds the header. In the
    // first row every unset field takes its default: CompressLevel 1, Frequency 1, both times
    // 0000, AddMethod A and MaxCopies 25.
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("expected");
    // JobFileName|JobName|Enabled|CompressLevel|Frequency|...|Time|EndTime|...
    QTest::newRow("nothing") << QByteArray("JobFileName=j\n")
                             << "j||0|1|1||0000|0000||||||||0|0|0|A|25|0|";
    // With Time set and EndTime missing, EndTime takes the value of Time instead of 0000.
    QTest::newRow("time without end")
        << QByteArray("JobFileName=j\nTime=0745\n") << "j||0|1|1||0745|0745||||||||0|0|0|A|25|0|";
    // Enabled=yes and IncludeSubdir=true fall back to 0, and CompressLevel=abc gives 0, not its
    // default 1. Frequency=300 is out of range and keeps 1, MaxCopies=7x keeps its leading 7, and
    // Solid=01 counts as one. A 7-digit LastRun is kept as written, and its derived text is built
    // from whatever digits there are.
    QTest::newRow("odd values")
        << QByteArray("JobFileName=j\nEnabled=yes\nSolid=01\nMaxCopies=7x\nFrequency=300\n"
                      "CompressLevel=abc\nIncludeSubdir=true\nLastRun=2026121\n")
        << "j||0|0|1||0000|0000||2026121|12/1/2026 :21|||||0|0|0|A|7|1|";
    // Solid must be numerically one, so 1.5 leaves it off. A negative MaxCopies is kept as written
    // and not replaced by the default 25.
    QTest::newRow("solid other than one") << QByteArray("JobFileName=j\nSolid=1.5\nMaxCopies=-3\n")
                                          << "j||0|1|1||0000|0000||||||||0|0|0|A|-3|0|";
}

void TestJobs::missingKeysGiveDefaults() {
    QFETCH(QByteArray, config);
    QFETCH(QString, expected);
    WriteTestFile(jobs_ + "j.tvj", "[Config]\n" + config);
    QCOMPARE(LoadJobs(), 1);
    QCOMPARE(Describe(State().JobTable.At(1)), expected);
}

void TestJobs::listStopsAtFirstGap() {
    // File3 is empty, so reading stops there and File4 is never reached, even though it stands
    // earlier in the file. Exclude1 holds only a space, which trims to empty and leaves that list
    // at zero.
    WriteTestFile(jobs_ + "j.tvj",
                  "[Config]\nJobFileName=j\n[Files]\nFile1=a\nFile2=b\nFile4=d\nFile3=\n"
                  "[Exclude]\nExclude1= \nExclude2=x\n");
    LoadJobs();
    const BackupJob& j = State().JobTable.At(1);
    QCOMPARE(j.FileCount(), 2);
    QCOMPARE(j.GetFileList(2), QString("b"));
    QCOMPARE(j.ExcludeCount(), 0);
}

void TestJobs::savedJobReadsBackIdentically() {
    auto job = std::make_unique<BackupJob>();
    job->SetJobFileName("Photos");
    job->SetJobName("Photos, every hour");
    job->SetEnabled(true);
    job->SetCompressLevel(4);
    job->SetFrequency(3);
    job->SetTargetDir("/mnt/backup/photos");
    job->SetTime("0800");
    job->SetEndTime("2000");
    job->SetLzhFile("%N_%Y%m%d");
    job->SetLastRun("202612011230");
    job->SetDayofWeek("17");
    job->SetDayofMonth("31");
    job->SetFileType("ZIP");
    job->SetRepeatFreq(2);
    job->SetRepeatValue(1);
    job->SetIncludeSubdir(true);
    job->SetAddMethod("U");
    job->SetMaxCopies(7);
    job->SetSolid(true);
    job->SetPassword("s3cret pass");
    job->PutFileList("/home/u/Pictures/*.jpg");
    // A non-ASCII file name checks that list entries survive the file's text encoding.
    job->PutFileList("/home/u/Pictures/ünïcode name.png");
    job->PutExclude("/home/u/Pictures/tmp/*.*");
    State().JobTable.Append(std::move(job));
    // Set through the table after Append. The text must equal what a load derives from LastRun, or
    // the compare after the reload fails.
    State().JobTable.At(1).SetLastRunText("12/01/2026 12:30");
    const QString before = Describe(State().JobTable.At(1));
    // SaveJob writes table entry 1 to its JobFileName plus .tvj in the Jobs folder, here
    // Photos.tvj. LoadJobs then rebuilds the table from disk.
    QVERIFY(SaveJob(1));
    QCOMPARE(LoadJobs(), 1);
    QCOMPARE(Describe(State().JobTable.At(1)), before);
    // The writer's own letter cases are kept in the file.
    const QByteArray file = ReadTestFile(jobs_ + "Photos.tvj");
    QVERIFY(file.contains("\nTargetdir=/mnt/backup/photos\n"));
    QVERIFY(file.contains("\nDayofWeek=17\n"));
    // The password is stored enciphered, so its plain text must not appear anywhere in the file.
    QVERIFY(!file.contains("s3cret"));
}

void TestJobs::shrunkListIsRetiredWithBlanks() {
    auto job = std::make_unique<BackupJob>();
    job->SetJobFileName("j");
    for (const char* f : {"a", "b", "c", "d", "e"})
        job->PutFileList(f);
    State().JobTable.Append(std::move(job));
    QVERIFY(SaveJob(1));
    BackupJob& j = State().JobTable.At(1);
    j.ClearFileList();
    j.PutFileList("x");
    j.PutFileList("y");
    QVERIFY(SaveJob(1));
    const QByteArray file = ReadTestFile(jobs_ + "j.tvj");
    // Going from five entries to two, the save overwrites File3 to File5 with a single space
    // instead of deleting them. On reading, File3 trims to empty and ends the list, so only x and
    // y come back.
    QVERIFY(file.contains("File1=x\nFile2=y\nFile3= \nFile4= \nFile5= \n"));
    LoadJobs();
    QCOMPARE(State().JobTable.At(1).FileCount(), 2);
}

void TestJobs::saveCreatesJobsFolderAndPrivateFile() {
    // The folder made by init is removed, so SaveJob itself must create it.
    QDir(jobs_).removeRecursively();
    auto job = std::make_unique<BackupJob>();
    job->SetJobFileName("New");
    State().JobTable.Append(std::move(job));
    QVERIFY(SaveJob(1));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(jobs_ + "New.tvj").constData(), &st), 0);
    // Only owner read and write are set on the new job file.
    QCOMPARE(int(st.st_mode & 0777), 0600);
    QCOMPARE(LoadJobs(), 1);
}

void TestJobs::saveKeepsForeignLines() {
    WriteTestFile(jobs_ + "j.tvj",
                  "; a comment\n[Config]\nJobFileName=j\nCustom=keep me\n[Other]\nx=1\n");
    LoadJobs();
    QVERIFY(SaveJob(1));
    const QByteArray file = ReadTestFile(jobs_ + "j.tvj");
    // Lines the writer does not know stay in place and in order: a comment before any section, the
    // Custom key and the [Other] section. Custom still follows JobFileName directly.
    QVERIFY(file.startsWith("; a comment\n[Config]\nJobFileName=j\nCustom=keep me\n"));
    QVERIFY(file.contains("[Other]\nx=1\n"));
}

void TestJobs::loadJobsOrderAndSkips() {
    WriteTestFile(jobs_ + "b.tvj", "[Config]\nJobFileName=b\n");
    WriteTestFile(jobs_ + "A.TVJ", "[Config]\nJobFileName=A\n");
    WriteTestFile(jobs_ + "c.tvj.bak", "[Config]\nJobFileName=c\n");
    WriteTestFile(jobs_ + "c.bda", "[History]\n");
    QVERIFY(QDir(jobs_).mkdir("folder.tvj"));
    // Only the two .tvj files count, whatever their letter case. The .bak and .bda files and a
    // folder named folder.tvj are skipped, and A.TVJ comes before b.tvj in the table.
    QCOMPARE(LoadJobs(), 2);
    QCOMPARE(State().JobTable.At(1).JobFileName(), QString("A"));
    QCOMPARE(State().JobTable.At(2).JobFileName(), QString("b"));

    // No Jobs folder: an empty table.
    QDir(jobs_).removeRecursively();
    QCOMPARE(LoadJobs(), 0);
    QCOMPARE(State().JobCount(), 0);
}

void TestJobs::sameJobFileNameTwice() {
    WriteTestFile(jobs_ + "one.tvj", "[Config]\nJobFileName=same\nJobName=One\n");
    WriteTestFile(jobs_ + "two.tvj", "[Config]\nJobFileName=same\nJobName=Two\n");
    // Both files load although they name the same JobFileName. Each save goes to same.tvj, so the
    // file ends up holding job Two, which was saved last.
    QCOMPARE(LoadJobs(), 2);
    QVERIFY(SaveJob(1));
    QVERIFY(SaveJob(2));
    QVERIFY(ReadTestFile(jobs_ + "same.tvj").contains("JobName=Two"));
}

void TestJobs::unusableJobFileName() {
    // A job file naming no file of its own, or one outside the Jobs folder, keeps to the file
    // it was read from.
    WriteTestFile(jobs_ + "plain.tvj", "[Config]\nJobName=No name\n");
    WriteTestFile(jobs_ + "evil.tvj", "[Config]\nJobFileName=../../outside\n");
    QCOMPARE(LoadJobs(), 2);
    // The job whose JobFileName climbs out of the folder takes the name of its own file, evil. The
    // one with no JobFileName takes plain, and evil sorts first.
    QCOMPARE(State().JobTable.At(1).JobFileName(), QString("evil"));
    QCOMPARE(State().JobTable.At(2).JobFileName(), QString("plain"));
    QVERIFY(SaveJob(1));
    // The save went into evil.tvj, not to the path named in the file.
    QVERIFY(!QFile::exists(dir_->path() + "/../outside.tvj"));
    QVERIFY(ReadTestFile(jobs_ + "evil.tvj").contains("JobFileName=evil"));
    State().JobTable.At(2).SetJobFileName("a/b");
    // A separator in the name makes SaveJob return false.
    QVERIFY(!SaveJob(2));
}

void TestJobs::damagedJobFilesLoad() {
    // A fixed seed makes the random bytes the same on every run.
    QRandomGenerator random(1234);
    QByteArray garbage(5000, '\0');
    for (int i = 0; i < garbage.size(); ++i)
        garbage[i] = char(random.bounded(256));
    WriteTestFile(jobs_ + "garbage.tvj", garbage);
    WriteTestFile(jobs_ + "empty.tvj", "");
    // Lines end in a bare CR, the first header lacks its ']', and File2 starts with a NUL. Since
    // reading stops at the NUL, File2 is empty and only File1 is listed.
    WriteTestFile(
        jobs_ + "half.tvj",
        QByteArray("[Config\rJobName=Half\rEnabled=1\r[Files]\rFile1=/x/*.*\rFile2=\0/y", 64));
    // All three files load, even the empty and the random ones, in the order empty, garbage, half.
    // A file with no JobFileName is named after its own file.
    QCOMPARE(LoadJobs(), 3);
    const BackupJob& half = State().JobTable.At(3);
    QCOMPARE(half.JobFileName(), QString("half"));
    QCOMPARE(half.JobName(), QString("Half")); // a header without "]" still names its section
    QCOMPARE(half.FileCount(), 1);
    // Saving into the damaged file adds the job's keys and keeps every byte it had.
    QCOMPARE(State().JobTable.At(2).JobFileName(), QString("garbage"));
    QVERIFY(SaveJob(2));
    QVERIFY(ReadTestFile(jobs_ + "garbage.tvj").startsWith(garbage));
    QCOMPARE(LoadJobs(), 3);
    QCOMPARE(State().JobTable.At(2).JobFileName(), QString("garbage"));
}

void TestJobs::rc4KnownAnswer() {
    // Published RC4 test vectors.
    QCOMPARE(RC4Crypt("Plaintext", "Key").toHex(), QByteArray("bbf316e8d940af0ad3"));
    QCOMPARE(RC4Crypt("pedia", "Wiki").toHex(), QByteArray("1021bf0420"));
    // An empty input or an empty key gives an empty result.
    QCOMPARE(RC4Crypt("", "Key"), QByteArray());
    QCOMPARE(RC4Crypt("data", ""), QByteArray());
}

void TestJobs::rc4Inverse() {
    const QByteArray key = PasswordKey();
    // The key used for job passwords is 7 bytes long.
    QCOMPARE(key.size(), 7);
    QByteArray data;
    // i * 31 cast to char wraps around, so the data spreads over many byte values, NUL included.
    for (int i = 0; i < 1000; ++i)
        data.append(char(i * 31));
    // RC4 with the same key undoes itself, so enciphering twice returns the input, while one pass
    // must change it.
    QCOMPARE(RC4Crypt(RC4Crypt(data, key), key), data);
    QVERIFY(RC4Crypt(data, key) != data);
}

void TestJobs::passwordFieldSurvivesEveryByte() {
    // Whatever bytes the cipher produces, the stored field read back through the INI reader
    // (which trims, stops at NUL and splits lines) must give the password again. For every byte
    // value b, find passwords whose enciphered form has b first, in the middle and last.
    const QByteArray key = PasswordKey();
    const QByteArray stream = RC4Crypt(QByteArray(64, '\0'), key); // the keystream itself
    QTemporaryDir dir;
    const QString file = dir.filePath("p.ini");
    for (int b = 0; b < 256; ++b) {
        for (int pos : {0, 5, 9}) {
            // Choose a length (10 or more) and a plaintext of printable ASCII so that the
            // cipher byte at `pos` (or the last one) is b.
            for (int len = 10; len < 60; ++len) {
                // A pos of 9 stands for the last byte, so its index moves with len. Positions 0
                // and 5 are fixed.
                const int at = pos == 9 ? len - 1 : pos;
                // RC4 output is plaintext XOR keystream, so the plain byte that gives cipher byte
                // b here is b XOR stream[at]. For example, if stream[at] were 0x41 and b 0x0A, the
                // plain byte would be 0x4B, a printable 'K'.
                const int plain = b ^ uchar(stream[at]);
                // For the last position, a longer text moves it onto another keystream byte and so
                // gives another plaintext to try.
                if (plain < 0x20 || plain > 0x7E)
                    continue;
                QByteArray text(len, 'a');
                text[at] = char(plain);
                const QString password = QString::fromLatin1(text);
                // value() throws if the optional is empty, which fails the test.
                const QByteArray stored = EncodePasswordField(password).value();
                QVERIFY(platform::WriteProfileBytes(file, "Config", "Password", stored));
                const QByteArray back = platform::ReadProfileBytes(file, "Config", "Password");
                // The fallback text cannot equal a password made of 'a's, so a field that cannot
                // be read fails the compare.
                QCOMPARE(DecodePasswordField(back).value_or("(unreadable)"), password);
                // One working length per byte value and position is enough.
                break;
            }
        }
    }
}

void TestJobs::passwordRoundTripThroughJobFile() {
    QString every;
    // Every code point from 1 below 0x2000 except surrogates, which cannot stand alone. Only the
    // first 100 are used, and they begin with control characters.
    for (int c = 1; c < 0x2000; ++c)
        if (!QChar(c).isSurrogate())
            every.append(QChar(c));
    const QStringList passwords{"",
                                "plain",
                                " leading and trailing ",
                                "tab\tand\nnewline",
                                QString::fromUtf8("pässwörd ✓"),
                                every.left(100)};
    for (const QString& password : passwords) {
        // The table is cleared each round, so the new job is always index 1 and always saves over
        // p.tvj.
        State().JobTable.Clear();
        auto job = std::make_unique<BackupJob>();
        job->SetJobFileName("p");
        job->SetPassword(password);
        State().JobTable.Append(std::move(job));
        QVERIFY(SaveJob(1));
        QCOMPARE(LoadJobs(), 1);
        QCOMPARE(State().JobTable.At(1).Password(), password);
    }
    // An empty password clears one stored earlier.
    QVERIFY(ReadTestFile(jobs_ + "p.tvj").contains("Password="));
}

// A password is stored whole or not at all: the field reads back as written, or SaveJob says
// why not and leaves the file as it was.
void TestJobs::longPasswords_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("stored");
    QTest::newRow("dialog's limit") << 25 << true;
    QTest::newRow("126 characters") << 126 << true;
    QTest::newRow("300 characters") << 300 << true;
    QTest::newRow("509 characters") << 509 << true;
    QTest::newRow("600 characters") << 600 << false;
}

void TestJobs::longPasswords() {
    QFETCH(int, length);
    QFETCH(bool, stored);
    TestProgram program;
    BackupJob& job = program.AddJob("pw", "ZIP");
    job.SetPassword("old");
    // The first save leaves a file holding an old password. The refused save is compared against
    // it.
    QVERIFY(SaveJob(1));
    const QByteArray before = ReadAll(JobFilePath("pw"));
    QString password;
    for (int i = 0; i < length; ++i)
        password += QChar(u'!' + (i * 7) % 90);
    job.SetPassword(password);
    QString error;
    QCOMPARE(SaveJob(1, &error), stored);
    if (!stored) {
        QVERIFY(error.contains("too long"));
        QCOMPARE(ReadAll(JobFilePath("pw")), before);
        return;
    }
    QVERIFY(LoadJobs() == 1);
    QCOMPARE(State().JobTable.At(1).Password(), password);
    // The reloaded field must also not be flagged as unreadable.
    QVERIFY(!State().JobTable.At(1).PasswordUnreadable());
}

// A field cut or broken by hand deciphers to a password nobody knows: the job gets none, a
// ZIP run refuses to make an archive with it, and a save leaves the field as it was.
void TestJobs::damagedPasswordFieldIsNeverUsed() {
    TestProgram program;
    WriteTestFile(program.Path("Jobs/cut.tvj"),
                  "[Config]\nJobFileName=cut\nJobName=Cut\nFileType=ZIP\nPassword=~RC4:0a1b2\n");
    QCOMPARE(LoadJobs(), 1);
    BackupJob& job = State().JobTable.At(1);
    // The cut field cannot be deciphered, so the job is flagged and holds an empty password
    // instead of a wrong one.
    QVERIFY(job.PasswordUnreadable());
    QVERIFY(job.Password().isEmpty());
    // The run check for this ZIP job reports the password that cannot be read.
    QVERIFY(CommandLineProblem(job, "/t/a").contains("cannot be read"));
    job.SetJobName("Renamed");
    QVERIFY(SaveJob(1));
    // The rename changed another field only, so the damaged field is written back exactly as it
    // was read.
    QCOMPARE(platform::ReadProfileBytes(JobFilePath("cut"), "Config", "Password"),
             QByteArray("~RC4:0a1b2"));
    job.SetPassword("new one");
    // Setting a new password clears the flag, and the next save replaces the field.
    QVERIFY(!job.PasswordUnreadable());
    QVERIFY(SaveJob(1));
    QCOMPARE(LoadJobs(), 1);
    QCOMPARE(State().JobTable.At(1).Password(), QString("new one"));
}

// Names holding '*', '?' or '"' are ordinary names: a job named "Daily?" reloads as saved, and a
// program folder holding '*' still finds its preferences and its jobs.
void TestJobs::wildcardCharactersInJobAndProgramFolderNames() {
    QTemporaryDir base;
    const QString folder = base.filePath("my*backups?");
    QVERIFY(QDir().mkpath(folder + "/Jobs"));
    WriteTestFile(folder + "/tavro.ini", "[Config]\nSplash=1\nDelRecycle=0\n");
    // The preferences file is found and read even though its folder's path holds '*' and '?'.
    StartCore(folder);
    QCOMPARE(State().Splash.value_or(-1), 1);
    QCOMPARE(State().DelRecycle, uint8_t(0));
    auto job = std::make_unique<BackupJob>();
    job->SetJobName("Daily?");
    job->SetJobFileName("Daily?");
    job->SetFileType("ZIP");
    job->SetEnabled(true);
    job->SetTargetDir("/t/\"quoted\"/");
    State().JobTable.Append(std::move(job));
    QVERIFY(SaveJob(1));
    StartCore(folder);
    QCOMPARE(State().JobCount(), uint8_t(1));
    QCOMPARE(State().JobTable.At(1).JobName(), QString("Daily?"));
    QVERIFY(State().JobTable.At(1).Enabled());
    QCOMPARE(State().JobTable.At(1).TargetDir(), QString("/t/\"quoted\"/"));
    // The folder belongs to this test's own QTemporaryDir, so state that points at it is reset
    // before the folder is removed at the end of the scope.
    ResetProgramState();
}

// Text made from bytes gives the same bytes back, whatever they are.
void TestJobs::bytesSurviveText() {
    QByteArray every;
    for (int b = 0; b < 256; ++b)
        every += char(b);
    // Every byte value on its own, plus three strings of mixed bytes.
    for (const QByteArray& bytes :
         {every, QByteArray("caf\xc3\xa9 \xf0\x9f\x98\x80 ok"), QByteArray("\xed\xa0\x80\xc0\xaf\xe9"),
          QByteArray("cut \xe2\x82")}) {
        const QString text = platform::TextFromBytes(bytes);
        // BytesFromText must undo TextFromBytes exactly, even where plain UTF-8 decoding would
        // replace bytes with U+FFFD.
        QCOMPARE(platform::BytesFromText(text), bytes);
        if (QString::fromUtf8(bytes).toUtf8() == bytes) // well-formed text is left as it is
            QCOMPARE(text, QString::fromUtf8(bytes));
    }
}

// A save writes back, byte for byte, every value it did not change: a password that deciphers
// to bytes that are not UTF-8, Latin-1 bytes in the name and an exclusion, a source path of more
// than 254 bytes (which is read whole, not cut). A file holding a password ends up owner-only.
void TestJobs::saveKeepsUnchangedBytes() {
    TestProgram program;
    const QByteArray latin1Password = RC4Crypt("caf\xe9 cr\xe8me", PasswordKey());
    // A CR, LF or NUL in the cipher text would split or cut the INI line, so the test checks that
    // none appears before it relies on the field.
    QVERIFY(!latin1Password.contains('\n') && !latin1Password.contains('\r') &&
            !latin1Password.contains('\0'));
    const QByteArray longPath = "/data/" + QByteArray(300, 'p') + "/*.*";
    const QByteArray file =
        "[Config]\nJobFileName=old\nJobName=Caf\xe9\nEnabled=1\nCompressLevel= 02\n"
        "FileType=ZIP\nPassword=" +
        latin1Password +
        "\n"
        "[Files]\nFile1=" +
        longPath + "\n[Exclude]\nExclude1=/data/\xe9t\xe9.tmp\n";
    const QString path = program.Path("Jobs/old.tvj");
    WriteTestFile(path, file);
    // The file starts readable by group and others, so the later 0600 check shows that the save
    // narrowed it.
    QVERIFY(::chmod(QFile::encodeName(path).constData(), 0644) == 0);
    QCOMPARE(LoadJobs(), 1);
    BackupJob& job = State().JobTable.At(1);
    // The path is ASCII, so its UTF-8 form is its raw bytes, and all 310 must come back.
    QCOMPARE(job.GetFileList(1).toUtf8(), longPath);
    // The leading space and zero of " 02" are dropped when it is read as a number.
    QCOMPARE(job.CompressLevel(), uint8_t(2));
    // The old password's bytes are what a run hands the library, not U+FFFD in their place.
    QCOMPARE(platform::BytesFromText(job.Password()), QByteArray("caf\xe9 cr\xe8me"));
    QVERIFY(platform::BytesFromText(BuildCommandLine(job, {}, QDateTime::currentDateTime()).Joined())
                .contains("-p\"caf\xe9 cr\xe8me\""));
    job.SetTargetDir("/backups/"); // the one change
    QVERIFY(SaveJob(1));
    const QByteArray saved = ReadAll(path);
    // Every line that was there stays as it was; the missing keys are added after them.
    const QByteArray config = file.left(file.indexOf("[Files]"));
    // Everything before [Files], the [Config] section as written, must come back byte for byte.
    // Percent-encoding everything but space, '=' and newline makes any difference in high bytes
    // readable in a failure message.
    QCOMPARE(saved.left(config.size()).toPercentEncoding(" =\n"), config.toPercentEncoding(" =\n"));
    // The original file had no Targetdir key, so the changed value must be added.
    QVERIFY(saved.contains("\nTargetdir=/backups/\n"));
    QVERIFY(saved.contains("\nFile1=" + longPath + "\n"));
    QVERIFY(saved.contains("\nExclude1=/data/\xe9t\xe9.tmp\n"));
    QVERIFY(saved.contains("\nPassword=" + latin1Password + "\n"));
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

QTEST_GUILESS_MAIN(TestJobs)
#include "tst_jobs.moc"
