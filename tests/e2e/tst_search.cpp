// Finding a file across a job's archives, on real archives of every format made by our own
// libraries: the versions found, the archives that are missing or damaged, and the patterns.
#include "app/ArchiverWorker.h"
#include "backup/ArchiverLibrary.h"
#include "backup/BackupRun.h"
#include "backup/History.h"
#include "jobs/BackupJob.h"
#include "platform/Clock.h"
#include "restore/ArchiveSearch.h"
#include "restore/HistoryList.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// Runs the search to its end and gives its results in the order they came.
QList<ArchiveSearchResult> RunSearch(const QStringList& archives, const QString& pattern) {
    ArchiverWorker worker;
    ArchiveSearch search(worker);
    QList<ArchiveSearchResult> results;
    QObject::connect(&search, &ArchiveSearch::ArchiveSearched,
                     [&](const ArchiveSearchResult& r) { results.append(r); });
    QSignalSpy finished(&search, &ArchiveSearch::Finished);
    search.Start(archives, pattern);
    if (!finished.wait(60000) && finished.isEmpty())
        qWarning("the search did not finish");
    return results;
}

} // namespace

class TestSearch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pattern_data();
    void pattern();
    void versionsAcrossHistory_data();
    void versionsAcrossHistory();
    void cancelReportsNothingMore();
};

void TestSearch::initTestCase() {
    ArchiverLibrary::SetSearchFolder(QStringLiteral(TAVRO_BIN_DIR));
}

void TestSearch::pattern_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<bool>("matches");
    QTest::newRow("text inside the name, any case") << "budget"
                                                    << "docs/Budget 2026.ods" << true;
    QTest::newRow("text only in the folder") << "docs"
                                             << "docs/notes.txt" << false;
    QTest::newRow("wildcard, whole name") << "*.TXT"
                                          << "a/b/notes.txt" << true;
    QTest::newRow("wildcard must match the whole name") << "note?.txt"
                                                        << "notes.txt.bak" << false;
    QTest::newRow("star dot star matches names without a dot") << "*.*"
                                                               << "README" << true;
    QTest::newRow("path pattern, backslashes in the archive") << "docs/*.txt"
                                                              << "docs\\a.txt" << true;
    QTest::newRow("path pattern against another folder") << "docs/*.txt"
                                                         << "other/a.txt" << false;
    QTest::newRow("folder entry never matches") << "*"
                                                << "docs/" << false;
    QTest::newRow("empty pattern matches nothing") << "  "
                                                   << "a.txt" << false;
}

void TestSearch::pattern() {
    QFETCH(QString, pattern);
    QFETCH(QString, entry);
    QFETCH(bool, matches);
    QCOMPARE(EntryPattern(pattern).Matches(entry), matches);
}

void TestSearch::versionsAcrossHistory_data() {
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("subType");
    QTest::addColumn<int>("level");
    QTest::newRow("LZH") << "LZH"
                         << "" << 2;
    QTest::newRow("CAB") << "CAB"
                         << "MSZIP" << 0;
    QTest::newRow("ZIP") << "ZIP"
                         << "" << 2;
    QTest::newRow("7Z") << "7Z"
                        << "LZMA" << 0;
}

// Five runs of a job; the file sub/needle.txt is there in runs 1, 3 and 4 only (with a
// different size each time) beside decoys. The search lists exactly those three versions,
// newest first, and shows a deleted archive as missing and a damaged one as unreadable.
void TestSearch::versionsAcrossHistory() {
    QFETCH(QString, type);
    QFETCH(QString, subType);
    QFETCH(int, level);
    QTemporaryDir home, data;
    QDir().mkpath(home.filePath("out"));
    QDir().mkpath(home.filePath("Jobs"));
    BackupJob job;
    job.SetJobName("Search");
    job.SetJobFileName("search");
    job.SetFileType(type);
    job.SetFileSubType(subType);
    job.SetCompressLevel(uint8_t(level));
    job.SetTargetDir(home.filePath("out/"));
    job.SetLzhFile("s%h%n");
    job.SetIncludeSubdir(true);
    job.SetAddMethod("A");
    job.SetMaxCopies(25);
    job.PutFileList(data.filePath("*.*"));
    const RunEnvironment env{home.path(), home.filePath("Jobs/"), 0};
    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 3, 2), QTime(9, 0)));
    Write(data.filePath("haystack.txt"), "hay");
    Write(data.filePath("sub/needles.txt"), "decoy");
    for (int run = 1; run <= 5; ++run) {
        const bool withNeedle = run == 1 || run == 3 || run == 4;
        if (withNeedle)
            Write(data.filePath("sub/needle.txt"), QByteArray(100 * run, char('a' + run)));
        else
            QFile::remove(data.filePath("sub/needle.txt"));
        const RunOutcome outcome = PerformBackup(job, env);
        QVERIFY2(outcome.success, qPrintable(outcome.message));
        clock.AddSecs(60);
    }
    QStringList history = restore::ReadHistoryEntries(HistoryFilePath(env.jobsFolder, "search"));
    QCOMPARE(history.size(), 5);

    QList<ArchiveSearchResult> results = RunSearch(history, "NEEDLE.*");
    QCOMPARE(results.size(), 5);
    QList<int> found;
    for (const ArchiveSearchResult& r : results) {
        QCOMPARE(r.status, ArchiveSearchResult::Status::Listed);
        QCOMPARE(r.archive, history.at(r.position - 1));
        QVERIFY(r.date.isValid());
        for (const FoundEntry& e : r.entries) {
            QVERIFY2(e.path == "sub/needle.txt" || e.path.endsWith("/sub/needle.txt"),
                     qPrintable(e.path));
            QCOMPARE(e.size, quint64(100 * r.position));
            QCOMPARE(e.modified.date(), QDate::currentDate());
            found.append(r.position);
        }
    }
    QCOMPARE(found, (QList<int>{4, 3, 1})); // newest first

    // Run 3's version restored into a folder of its own gives its bytes back.
    QTemporaryDir target;
    const ArchiveSearchResult& third = results.at(2);
    QCOMPARE(third.position, 3);
    const restore::ExtractOutcome restored =
        RestoreFoundEntry(third.archive, third.entries.at(0).name, target.path(), QString(), false);
    QVERIFY2(restored.Completed(),
             qPrintable(restored.problem + QString::number(restored.firstError, 16)));
    QFile file(target.filePath("needle.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray(300, 'd'));

    // Run 2's archive deleted, run 5's damaged: each is reported for what it is.
    QVERIFY(QFile::remove(history.at(1)));
    Write(history.at(4), "not an archive at all");
    results = RunSearch(history, "needle.txt");
    QCOMPARE(results.size(), 5);
    QCOMPARE(results.at(0).position, 5);
    QCOMPARE(results.at(0).status, ArchiveSearchResult::Status::Unreadable);
    QVERIFY(!results.at(0).problem.isEmpty());
    QCOMPARE(results.at(3).position, 2);
    QCOMPARE(results.at(3).status, ArchiveSearchResult::Status::Missing);
    QVERIFY(!results.at(3).date.isValid());
    int versions = 0;
    for (const ArchiveSearchResult& r : results)
        versions += int(r.entries.size());
    QCOMPARE(versions, 3);

    // An archive renamed to another format's extension is still read, by its own library.
    const QString renamed = home.filePath("out/renamed.") + (type == "CAB" ? "ZIP" : "CAB");
    QVERIFY(QFile::rename(history.at(0), renamed));
    const ArchiveSearchResult moved = SearchArchive(renamed, 1, EntryPattern("needle.txt"));
    QCOMPARE(moved.status, ArchiveSearchResult::Status::Listed);
    QCOMPARE(moved.entries.size(), 1);
}

// A cancelled search reports no further archive and says it was cancelled; a new search
// started over a running one reports only its own results.
void TestSearch::cancelReportsNothingMore() {
    QTemporaryDir dir;
    QStringList archives;
    for (int i = 0; i < 20; ++i)
        archives << dir.filePath(QString("missing%1.ZIP").arg(i));
    ArchiverWorker worker;
    ArchiveSearch search(worker);
    QStringList seen;
    QObject::connect(&search, &ArchiveSearch::ArchiveSearched, [&](const ArchiveSearchResult& r) {
        seen.append(r.archive);
        if (seen.size() == 2)
            search.Cancel();
    });
    QSignalSpy finished(&search, &ArchiveSearch::Finished);
    search.Start(archives, "x");
    QVERIFY(worker.WaitForIdle(10000));
    QCOMPARE(seen.size(), 2);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QVERIFY(!search.Running());

    seen.clear();
    search.Start(archives, "x");
    search.Start(archives.mid(0, 3), "x"); // replaces the first
    QVERIFY(worker.WaitForIdle(10000));
    QCOMPARE(seen, (QStringList{archives.at(2), archives.at(1)})); // cancelled again at two
    QCOMPARE(finished.size(), 3);
}

QTEST_GUILESS_MAIN(TestSearch)
#include "tst_search.moc"
