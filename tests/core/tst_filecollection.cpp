// The scan before a run: counting, the open test and SkippedFiles.
#include "TestSupport.h"
#include "backup/FileCollection.h"
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A child process that holds a POSIX write lock on a file until it is told to go.
class LockingChild {
public:
    explicit LockingChild(const QString& path) {
        int ready[2], go[2];
        if (::pipe(ready) != 0 || ::pipe(go) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            const char ok = (fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0) ? '1' : '0';
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(go[0], &c, 1);
            ::_exit(0);
        }
        char ok = '0';
        (void)!::read(ready[0], &ok, 1);
        locked_ = ok == '1';
        goFd_ = go[1];
        ::close(ready[0]);
        ::close(ready[1]);
        ::close(go[0]);
    }
    ~LockingChild() {
        if (pid_ > 0) {
            (void)!::write(goFd_, "x", 1);
            ::waitpid(pid_, nullptr, 0);
            ::close(goFd_);
        }
    }
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int goFd_ = -1;
    bool locked_ = false;
};

} // namespace

class TestFileCollection : public QObject {
    Q_OBJECT
private slots:
    void countsAndRecursion_data();
    void countsAndRecursion();
    void lockedFilesAreSkippedOnce();
    void openTestLeavesFileAlone();
    void helpers();
    void unreadableFoldersAreNamed();
};

// A source folder that exists but cannot be read is named among the skipped files, so the log
// never says "Files omitted  : 0" for files that were not saved. A missing folder adds nothing.
void TestFileCollection::unreadableFoldersAreNamed() {
    TestProgram program;
    const QString root = program.Path("src/");
    WriteTestFile(root + "data/a.txt");
    WriteTestFile(root + "data/locked/secret.txt");
    // A link loop cannot be opened by anyone, root included.
    QVERIFY(QDir().mkpath(root + "other"));
    QVERIFY(QFile::link(root + "other/loop2", root + "other/loop1"));
    QVERIFY(QFile::link(root + "other/loop1", root + "other/loop2"));
    BackupJob& job = program.AddJob("j", "ZIP");
    job.SetIncludeSubdir(true);
    job.PutFileList(root + "data/*.*");
    job.PutFileList(root + "other/loop1/*.*");
    job.PutFileList(root + "missing/*.*");
    QStringList expected{root + "other/loop1"};
    // Mode 0000 stops everyone but root.
    QVERIFY(::chmod(QFile::encodeName(root + "data/locked").constData(), 0) == 0);
    if (::geteuid() != 0)
        expected.prepend(root + "data/locked");
    const ScanResult scan = ScanJobFiles(job);
    ::chmod(QFile::encodeName(root + "data/locked").constData(), 0700);
    QCOMPARE(scan.skipped, expected);
}

void TestFileCollection::countsAndRecursion_data() {
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("subdirs");
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("skipped"); // relative to the tree
    QTest::newRow("folder only") << QStringList{"W/*.*"} << false << 4 << QStringList{"W/fifo"};
    QTest::newRow("with sub-folders")
        << QStringList{"W/*.*"} << true << 7 << QStringList{"W/fifo", "W/sub/deep/missing-link"};
    QTest::newRow("pattern, sub-folder names never count")
        << QStringList{"W/*.doc"} << true << 2 << QStringList{};
    QTest::newRow("exe never tested") << QStringList{"W/*.exe"} << false << 1 << QStringList{};
    QTest::newRow("named exe is tested")
        << QStringList{"W/missing.EXE"} << false << 1 << QStringList{"W/missing.EXE"};
    QTest::newRow("missing named file")
        << QStringList{"W/gone.txt"} << false << 1 << QStringList{"W/gone.txt"};
    QTest::newRow("no match") << QStringList{"W/*.zip", "Nowhere/*.*"} << true << 0
                              << QStringList{};
}

void TestFileCollection::countsAndRecursion() {
    QFETCH(QStringList, sources);
    QFETCH(bool, subdirs);
    QFETCH(int, count);
    QFETCH(QStringList, skipped);
    TestProgram program;
    const QString root = program.Path("tree/");
    // W: a.doc, b.txt, Tool.EXE, fifo, sub/ (c.doc, sub.doc/ folder, deep/ (d.txt, a dangling
    // link)), and a link to W itself that must not be followed.
    WriteTestFile(root + "W/a.doc");
    WriteTestFile(root + "W/b.txt");
    WriteTestFile(root + "W/Tool.EXE");
    QVERIFY(::mkfifo(QFile::encodeName(root + "W/fifo").constData(), 0600) == 0);
    WriteTestFile(root + "W/sub/c.doc");
    QVERIFY(QDir().mkpath(root + "W/sub/sub.doc"));
    WriteTestFile(root + "W/sub/deep/d.txt");
    QVERIFY(QFile::link(root + "W/nothing", root + "W/sub/deep/missing-link"));
    QVERIFY(QFile::link(root + "W", root + "W/sub/loop"));

    BackupJob& job = program.AddJob("j", "LZH");
    job.SetIncludeSubdir(subdirs);
    for (const QString& s : sources)
        job.PutFileList(root + s);
    const ScanResult scan = ScanJobFiles(job);
    QCOMPARE(scan.fileCount, count);
    QStringList expected;
    for (const QString& s : skipped)
        expected << root + s;
    if (expected.isEmpty())
        expected << QString();
    QCOMPARE(scan.skipped, expected);
}

void TestFileCollection::lockedFilesAreSkippedOnce() {
    TestProgram program;
    const QString dir = program.Path("data/");
    WriteTestFile(dir + "free.txt");
    WriteTestFile(dir + "posix.db");
    WriteTestFile(dir + "flocked.db");
    LockingChild child(dir + "posix.db");
    QVERIFY(child.locked());
    // An exclusive flock through another open file (flock locks belong to the open file, so
    // this conflicts just as one held by another program).
    const int fd = ::open(QFile::encodeName(dir + "flocked.db").constData(), O_RDONLY);
    QVERIFY(fd >= 0 && ::flock(fd, LOCK_EX) == 0);

    BackupJob& job = program.AddJob("j", "ZIP");
    job.PutFileList(dir + "*.*");
    job.PutFileList(dir + "free.txt");
    const ScanResult scan = ScanJobFiles(job);
    ::close(fd);
    QCOMPARE(scan.fileCount, 4);
    QCOMPARE(scan.skipped, (QStringList{dir + "flocked.db", dir + "posix.db"}));
}

void TestFileCollection::openTestLeavesFileAlone() {
    TestProgram program;
    const QString path = program.Path("f.txt");
    WriteTestFile(path, "contents");
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0);
    QVERIFY(platform::CanOpenForReading(path));
    struct stat st {};
    QVERIFY(::stat(QFile::encodeName(path).constData(), &st) == 0);
    QCOMPARE(qint64(st.st_atim.tv_sec), qint64(1000000000));
    QCOMPARE(qint64(st.st_mtim.tv_sec), qint64(1000000000));
    QVERIFY(!platform::CanOpenForReading(program.Path(".")));
    QVERIFY(!platform::CanOpenForReading("/dev/null"));
}

void TestFileCollection::helpers() {
    QVERIFY(HasWildcard("a*"));
    QVERIFY(HasWildcard("/x/?.txt"));
    QVERIFY(!HasWildcard("/x/a.txt"));
    QCOMPARE(TrimAtNul(QString("ab") + QChar(0) + "cd"), QString("ab"));
    QCOMPARE(TrimAtNul("plain"), QString("plain"));
    QStringList skipped{QString()};
    QVERIFY(!HasSkippedFiles(skipped));
    AddSkippedFile(skipped, "/one");
    AddSkippedFile(skipped, "/two");
    QVERIFY(HasSkippedFiles(skipped));
    QCOMPARE(skipped, (QStringList{"/one", "/two"}));
}

QTEST_GUILESS_MAIN(TestFileCollection)
#include "tst_filecollection.moc"
