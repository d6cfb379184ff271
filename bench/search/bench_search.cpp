// Finding a file across a job's archives: 100 archives of 20,000 entries each by default.
// Makes one real archive through our library (a backup of a folder of small files), copies it
// under as many names as there are archives, then measures:
//   - each archive's listing alone (SearchArchive, one after the other): their sum;
//   - the search over all of them through the archiver thread: the time to the first result
//     (the newest archive) and to the end.
// With 7zz installed, the same archive is also listed by "7zz l" for comparison.
//
// usage: bench_search [--type ZIP|7Z|LZH|CAB] [--archives N] [--entries N] [WORKDIR]
#include "app/ArchiverWorker.h"
#include "backup/ArchiverLibrary.h"
#include "backup/BackupRun.h"
#include "jobs/BackupJob.h"
#include "platform/ProgramFolder.h"
#include "restore/ArchiveSearch.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>

namespace {

double Ms(const QElapsedTimer& t) {
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString type = QStringLiteral("ZIP");
    int archives = 100, entries = 20000;
    QString work;
    QStringList args = app.arguments().mid(1);
    while (!args.isEmpty()) {
        const QString a = args.takeFirst();
        if (a == u"--type" && !args.isEmpty())
            type = args.takeFirst().toUpper();
        else if (a == u"--archives" && !args.isEmpty())
            archives = args.takeFirst().toInt();
        else if (a == u"--entries" && !args.isEmpty())
            entries = args.takeFirst().toInt();
        else
            work = a;
    }
    QTemporaryDir tmp;
    if (work.isEmpty())
        work = tmp.path();
    const QString data = work + QStringLiteral("/data"), out = work + QStringLiteral("/out");
    QDir().mkpath(out);
    QDir().mkpath(work + QStringLiteral("/Jobs"));
    ArchiverLibrary::SetSearchFolder(platform::ExecutableFolder());

    // The sources: `entries` small files in 100 folders.
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < entries; ++i) {
        const QString dir = data + QStringLiteral("/d%1").arg(i % 100);
        if (i < 100)
            QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/file%1.txt").arg(i));
        if (!f.open(QIODevice::WriteOnly))
            return std::fprintf(stderr, "cannot write %s\n", qPrintable(f.fileName())), 1;
        f.write(QByteArray::number(i));
    }
    BackupJob job;
    job.SetJobName(QStringLiteral("bench"));
    job.SetJobFileName(QStringLiteral("bench"));
    job.SetFileType(type);
    job.SetFileSubType(type == u"CAB"  ? QStringLiteral("MSZIP")
                       : type == u"7Z" ? QStringLiteral("LZMA")
                                       : QString());
    job.SetCompressLevel(1);
    job.SetTargetDir(out + u'/');
    job.SetLzhFile(QStringLiteral("a000"));
    job.SetIncludeSubdir(true);
    job.SetAddMethod(QStringLiteral("A"));
    job.SetMaxCopies(1024);
    job.PutFileList(data + QStringLiteral("/*.*"));
    const RunOutcome made =
        PerformBackup(job, RunEnvironment{work, work + QStringLiteral("/Jobs/"), 0});
    if (!made.success)
        return std::fprintf(stderr, "backup failed: %s\n", qPrintable(made.message)), 1;
    QStringList list{made.archive};
    const QString ext = QFileInfo(made.archive).suffix();
    for (int i = 1; i < archives; ++i) {
        const QString copy = out + QStringLiteral("/a%1.").arg(i, 3, 10, QLatin1Char('0')) + ext;
        QFile::copy(made.archive, copy);
        list << copy;
    }
    std::printf("%s: %d archives of %d entries (%.1f MB each), made in %.1f s\n", qPrintable(type),
                archives, entries, double(QFileInfo(made.archive).size()) / 1e6, Ms(t) / 1000);

    // The needle: one entry per archive.
    const QString pattern = QStringLiteral("file%1.txt").arg(entries / 2);
    const EntryPattern needle(pattern);
    double sum = 0;
    int found = 0;
    for (const QString& a : list) {
        t.restart();
        found += int(SearchArchive(a, 1, needle).entries.size());
        sum += Ms(t);
    }
    std::printf("listings one by one: sum %.0f ms (%.1f ms per archive), %d found\n", sum,
                sum / archives, found);

    ArchiverWorker worker;
    ArchiveSearch search(worker);
    double first = -1;
    int results = 0, hits = 0;
    QObject::connect(&search, &ArchiveSearch::ArchiveSearched, [&](const ArchiveSearchResult& r) {
        if (first < 0)
            first = Ms(t);
        ++results;
        hits += int(r.entries.size());
    });
    QObject::connect(&search, &ArchiveSearch::Finished, &app, &QCoreApplication::quit);
    t.restart();
    search.Start(list, pattern);
    app.exec();
    const double total = Ms(t);
    std::printf(
        "search: first result after %.0f ms, all %d archives after %.0f ms (%.2f x the sum), "
        "%d versions found\n",
        first, results, total, total / sum, hits);

    if (!QStandardPaths::findExecutable(QStringLiteral("7zz")).isEmpty()) {
        t.restart();
        QProcess p;
        p.start(QStringLiteral("7zz"), {QStringLiteral("l"), QStringLiteral("-ba"), made.archive});
        p.waitForFinished(-1);
        std::printf("7zz l of one archive: %.0f ms (ours %.1f ms)\n", Ms(t), sum / archives);
    }
    return 0;
}
