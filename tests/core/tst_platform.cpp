// Directory search, the path helpers and the preferences read at start.
#include "app/Helpers.h"
#include "app/Preferences.h"
#include "app/ProgramState.h"
#include "platform/Clock.h"
#include "platform/DirSearch.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace platform;

namespace {

// QVERIFY in a void helper returns from the helper only. A failed open marks the test failed, but
// the caller carries on.
void Touch(const QString& path, const QByteArray& data = "x") {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Keeps the order FindFiles returned, so every compare below also checks order.
QStringList Names(const std::vector<DirEntry>& entries) {
    QStringList names;
    for (const DirEntry& e : entries)
        names << e.name;
    return names;
}

} // namespace

// Each test makes its own QTemporaryDir, so no setup is shared between tests.
class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void wildcard_data();
    void wildcard();
    void findFiles_data();
    void findFiles();
    void findFilesReportsKinds();
    void findFilesMissingFolder();
    void helpers_data();
    void helpers();
    void fileExists();
    void preferences_data();
    void preferences();
    void clockCanBeFixed();
};

void TestPlatform::wildcard_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("match");
    // Each row holds a pattern, a name and whether they match. Case folds for ASCII letters only,
    // '*.*' matches names with no dot or a leading dot, and '?' is exactly one character. The run
    // of a's against '*a*a*a*a*b' must come out false, and an empty pattern does not match "a".
    const struct {
        const char* p;
        const char* n;
        bool m;
    } rows[] = {
        {"*.*", "README", true},
        {"*.*", ".hidden", true},
        {"*", "a.b.c", true},
        {"*.TVJ", "job.tvj", true},
        {"*.tvj", "job.tvj.bak", false},
        {"*.doc", "a.docx", false},
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"Data", "DATA", true},
        {"é*", "É1", false}, // only ASCII letters fold
        {"", "a", false},
    };
    for (const auto& r : rows)
        QTest::newRow(QByteArray(r.p) + " ~ " + r.n) << QString(r.p) << QString(r.n) << r.m;
}

void TestPlatform::wildcard() {
    QFETCH(QString, pattern);
    QFETCH(QString, name);
    QFETCH(bool, match);
    QCOMPARE(WildcardMatch(pattern, name), match);
}

void TestPlatform::findFiles_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QStringList>("names");
    // '*.*' lists every entry in the order shown, including '.', '..', the hidden file and the sub
    // folder.
    QTest::newRow("star dot star")
        << "*.*" << QStringList{".", "..", ".hidden", "a.TXT", "b.txt", "noext", "sub"};
    QTest::newRow("by extension, any case") << "*.txt" << QStringList{"a.TXT", "b.txt"};
    QTest::newRow("exact name, any case") << "NOEXT" << QStringList{"noext"};
    QTest::newRow("question mark") << "?.txt" << QStringList{"a.TXT", "b.txt"};
    QTest::newRow("nothing") << "*.zip" << QStringList{};
}

void TestPlatform::findFiles() {
    QFETCH(QString, pattern);
    QFETCH(QStringList, names);
    QTemporaryDir dir;
    // b.txt is created before a.TXT, so a result in name order cannot come from creation order
    // alone.
    for (const char* n : {"b.txt", "a.TXT", "noext", ".hidden"})
        Touch(dir.filePath(n));
    QVERIFY(QDir(dir.path()).mkdir("sub"));
    QCOMPARE(Names(FindFiles(dir.path() + "/" + pattern)), names);
    // A backslash separates as well.
    QCOMPARE(Names(FindFiles(dir.path() + "\\" + pattern)), names);
}

void TestPlatform::findFilesReportsKinds() {
    QTemporaryDir dir;
    Touch(dir.filePath("file"), "12345");
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(QFile::link(dir.filePath("folder"), dir.filePath("linkdir")));
    QVERIFY(QFile::link(dir.filePath("nowhere"), dir.filePath("dangling")));
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath("fifo")).constData(), 0600) == 0);
    // '*' lists every kind of entry, the FIFO and dangling link included.
    const auto entries = FindFiles(dir.path() + "/*");
    auto find = [&](const char* n) {
        for (const DirEntry& e : entries)
            if (e.name == n)
                return e;
        // Returned by value; a name that is not found gives a default-constructed entry.
        return DirEntry{};
    };
    QVERIFY(find("file").isRegularFile && !find("file").isDirectory);
    QCOMPARE(find("file").size, 5);
    QVERIFY(find("folder").isDirectory && !find("folder").isSymLink);
    // A link to a folder counts as both a directory and a link, while the dangling link is only a
    // link.
    QVERIFY(find("linkdir").isDirectory && find("linkdir").isSymLink);
    QVERIFY(find("dangling").isSymLink && !find("dangling").isDirectory &&
            !find("dangling").isRegularFile);
    // A FIFO is neither a regular file nor a directory, yet it is still listed under its name.
    QVERIFY(!find("fifo").isRegularFile && !find("fifo").isDirectory);
    QCOMPARE(find("fifo").name, QString("fifo"));
}

void TestPlatform::findFilesMissingFolder() {
    QVERIFY(FindFiles("/nonexistent-folder-xyz/*.*").empty());
    // A missing folder gives an empty list, with or without a pattern after it.
    QVERIFY(FindFiles("/nonexistent-folder-xyz/").empty());
}

void TestPlatform::helpers_data() {
    // With no '.', GetExtension returns the whole path; otherwise it returns everything after the
    // last '.', even across a separator, so '/x.d/file' gives 'd/file'. SplitPath 1 gives what
    // follows the last separator of either kind and 2 what comes before it. With no separator,
    // both give the whole name.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("before");
    QTest::newRow("unix") << "/home/u/a.tar.gz"
                          << "gz"
                          << "a.tar.gz"
                          << "/home/u";
    QTest::newRow("backslash") << "C:\\Work\\*.doc"
                               << "doc"
                               << "*.doc"
                               << "C:\\Work";
    QTest::newRow("mixed, last wins") << "a\\b/c"
                                      << "a\\b/c"
                                      << "c"
                                      << "a\\b";
    QTest::newRow("no separator") << "name"
                                  << "name"
                                  << "name"
                                  << "name";
    QTest::newRow("dot in folder") << "/x.d/file"
                                   << "d/file"
                                   << "file"
                                   << "/x.d";
    // A trailing separator leaves nothing after it, and the part before it drops the separator.
    QTest::newRow("trailing separator") << "/x/"
                                        << "/x/"
                                        << ""
                                        << "/x";
}

void TestPlatform::helpers() {
    QFETCH(QString, path);
    QFETCH(QString, extension);
    QFETCH(QString, after);
    QFETCH(QString, before);
    QCOMPARE(GetExtension(path), extension);
    QCOMPARE(SplitPath(path, 1), after);
    QCOMPARE(SplitPath(path, 2), before);
}

void TestPlatform::fileExists() {
    QTemporaryDir dir;
    Touch(dir.filePath("Tavro.ini"));
    QVERIFY(QDir(dir.path()).mkdir("folder"));
    QVERIFY(FileExists(dir.filePath("Tavro.ini")));
    // Found in any letter case.
    QVERIFY(FileExists(dir.filePath("TAVRO.INI")));
    QVERIFY(!FileExists(dir.filePath("folder")));
    QVERIFY(!FileExists(dir.filePath("missing")));
    // A pattern is not expanded: '*.ini' names no file, though an .ini file is there.
    QVERIFY(!FileExists(dir.filePath("*.ini")));
    QVERIFY(!FileExists(dir.path() + "/"));
    // A path ending in a separator and an empty path both give false.
    QVERIFY(!FileExists(QString()));

    // '*', '?' and '"' are ordinary characters of names here, in the folder and in the name;
    // a name differing only in case is found, but never through a pattern.
    const QString odd = dir.filePath("a*b?c\"d/");
    QVERIFY(QDir().mkpath(odd));
    Touch(odd + "Daily?.tvj");
    Touch(odd + "x*y.ini");
    QVERIFY(FileExists(odd + "Daily?.tvj"));
    QVERIFY(FileExists(odd + "DAILY?.TVJ"));
    QVERIFY(FileExists(odd + "x*y.ini"));
    QVERIFY(!FileExists(odd + "Daily1.tvj"));
    QVERIFY(!FileExists(odd + "x*.ini"));
    // The '*' and '?' in the folder part are literal too, so 'a?b' does not reach the folder named
    // 'a*b'.
    QVERIFY(!FileExists(dir.filePath("a?b?c\"d/Daily?.tvj")));
    QVERIFY(FolderExists(odd));
    // For folders, a name differing only in letter case is not found.
    QVERIFY(!FolderExists(dir.filePath("A*B?C\"D")));
    QVERIFY(!FolderExists(odd + "x*y.ini"));
}

void TestPlatform::preferences_data() {
    QTest::addColumn<QByteArray>("file");  // empty: no preferences file at all
    QTest::addColumn<QString>("expected"); // Dblclick,Startup,Minimize,Splash,Runwindows,DelRecycle
    // With no file, DelRecycle is 0, but a file without the key gives 1. The optional values stay
    // unset either way.
    QTest::newRow("no file") << QByteArray() << "-,-,-,-,-,0";
    QTest::newRow("file without keys") << QByteArray("[Config]\n") << "-,-,-,-,-,1";
    QTest::newRow("all keys") << QByteArray("[Config]\nStartup=1\nDblclick=2\nMinimize=2\nSplash="
                                            "1\nRunwindows=0\nDelRecycle=2\n")
                              << "2,1,2,1,0,2";
    // Section and key names match in any case, and an empty or blank value keeps the default.
    QTest::newRow("empty values") << QByteArray("[config]\nsplash=\nDELRECYCLE=  \n")
                                  << "-,-,-,-,-,1";
    QTest::newRow("not numbers") << QByteArray("[Config]\nSplash=x\nDelRecycle=x\n")
                                 << "-,-,-,-,-,1";
    // 300 does not fit DelRecycle's 8-bit range, so it keeps the default 1.
    QTest::newRow("out of range") << QByteArray("[Config]\nDelRecycle=300\n") << "-,-,-,-,-,1";
}

void TestPlatform::preferences() {
    QFETCH(QByteArray, file);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    ResetProgramState();
    SetProgramPaths(dir.path());
    if (!file.isEmpty())
        Touch(dir.filePath("tavro.ini"), file);
    ReadPreferences();
    const ProgramState& s = State();
    auto text = [](const std::optional<int>& v) { return v ? QString::number(*v) : QString("-"); };
    const QString got =
        QStringList{text(s.Dblclick), text(s.Startup),    text(s.Minimize),
                    text(s.Splash),   text(s.Runwindows), QString::number(s.DelRecycle)}
            .join(',');
    QCOMPARE(got, expected);
    // These paths come from the folder whatever the file holds: Jobs/ with a trailing separator,
    // the help file, and the folder itself with a separator.
    QCOMPARE(s.JobsFolder, dir.path() + "/Jobs/");
    QCOMPARE(s.HelpFilePath, dir.path() + "/tavro.hlp");
    QCOMPARE(s.LastFolder, dir.path() + "/");
}

void TestPlatform::clockCanBeFixed() {
    const QDateTime t(QDate(2026, 2, 28), QTime(23, 59, 30));
    {
        ScopedFixedClock clock(t);
        QCOMPARE(Now(), t);
        clock.AddSecs(60);
        // Adding one minute to 23:59:30 crosses midnight and the end of the month, so the fixed
        // clock must use full date arithmetic.
        QCOMPARE(Now(), QDateTime(QDate(2026, 3, 1), QTime(0, 0, 30)));
    }
    // Once the ScopedFixedClock is gone, Now follows the system clock again, to within a few
    // seconds.
    QVERIFY(qAbs(Now().secsTo(QDateTime::currentDateTime())) < 5);
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
