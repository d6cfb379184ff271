// Listing benchmark: for each format, how long the archiver library takes to list an archive
// of the corpus (count, open, first, next..., close) and how long the restore window takes
// from the archive's name to a painted list (type check, listing, rows, first paint).
//
//   bench_restore CORPUS_DIR WORK_DIR [ROUNDS]
//
// The archives are made once in WORK_DIR by our libraries, without compression (listing does
// not depend on it), and reused by later runs.
#include "RestoreListModel.h"
#include "RestoreWindow.h"
#include "RestoreWindows.h"

#include "backup/ArchiverLibrary.h"
#include "restore/ArchiveListing.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <cstring>

using restore::ArchiveType;

namespace {

struct Format {
    const char* name;
    ArchiveType type;
    ArchiverKind kind;
    const char* extension;
    const char* makeLine; // %1 archive without extension, %2 corpus folder
};

const Format kFormats[] = {
    {"LZH", ArchiveType::Lzh, ArchiverKind::Lzh, ".LZH", "a -r1 -x1 -jm0 \"%1\" \"%2/*.*\""},
    {"CAB", ArchiveType::Cab, ArchiverKind::Cab, ".CAB", "-a -r -ms \"%1\" \"%2/*.*\""},
    {"ZIP", ArchiveType::Zip, ArchiverKind::SevenZip, ".ZIP",
     "a -tzip -r -m0 \"-w%2\" \"%1\" \"*.*\""},
    {"7Z", ArchiveType::SevenZ, ArchiverKind::SevenZip, ".7Z",
     "a -r -m2=COPY \"-w%2\" \"%1\" \"*.*\""},
};

// The library's own listing, as the window's listing calls it, without anything kept.
int LibraryList(ArchiverKind kind, const QString& path) {
    ArchiverLibrary& lib = ArchiverLibrary::For(kind);
    const int count = lib.GetFileCount(path);
    const HARC h = lib.OpenArchive(0, path, ARC_OPEN_MODE);
    if (!h)
        return -1;
    EntryInfo info;
    int listed = 0;
    std::memset(&info, 0, sizeof info);
    if (lib.FindFirst(h, QByteArrayLiteral("*.*"), &info) == 0)
        ++listed;
    for (int i = 1; i < count; ++i) {
        std::memset(&info, 0, sizeof info);
        const int r = lib.FindNext(h, &info);
        if (r == ARC_END_OF_LIST)
            break;
        if (r == 0)
            ++listed;
    }
    lib.CloseArchive(h);
    return listed;
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: bench_restore CORPUS_DIR WORK_DIR [ROUNDS]\n");
        return 2;
    }
    const QString corpus = QFileInfo(args[1]).absoluteFilePath();
    const QString work = QFileInfo(args[2]).absoluteFilePath();
    const int rounds = args.size() > 3 ? std::max(1, args[3].toInt()) : 3;
    QDir().mkpath(work);

    std::printf("%-4s %8s %12s %12s %12s %9s\n", "fmt", "entries", "library s", "window s",
                "window-lib", "target");
    for (const Format& f : kFormats) {
        const QString base = work + "/corpus";
        const QString archive = base + QString::fromLatin1(f.extension);
        if (!QFileInfo::exists(archive)) {
            QByteArray out;
            const QString line = QString::fromLatin1(f.makeLine).arg(base, corpus);
            const int r = ArchiverLibrary::For(f.kind).Command(0, line.toUtf8(), out);
            if (r != 0) {
                std::fprintf(stderr, "%s: making the archive failed (0x%x)\n", f.name, r);
                continue;
            }
        }
        double libBest = 1e9, windowBest = 1e9;
        int entries = 0, rows = 0;
        for (int round = 0; round < rounds; ++round) {
            QElapsedTimer t;
            t.start();
            entries = LibraryList(f.kind, archive);
            libBest = std::min(libBest, t.nsecsElapsed() / 1e9);

            ui::SetFileToRestore(QString());
            RestoreWindow w(ui::RestoreWorker());
            w.show();
            app.processEvents();
            QEventLoop loop;
            QObject::connect(&w, &RestoreWindow::OpenFinished, &loop, &QEventLoop::quit);
            t.restart();
            w.OpenArchive(archive);
            loop.exec();
            auto* view = w.findChild<QTreeView*>(QStringLiteral("lvMainRes"));
            view->viewport()->repaint();
            app.processEvents();
            windowBest = std::min(windowBest, t.nsecsElapsed() / 1e9);
            rows = w.Model()->rowCount();
        }
        const double over = windowBest - libBest;
        std::printf("%-4s %8d %12.3f %12.3f %12.3f %9s   (%d rows)\n", f.name, entries, libBest,
                    windowBest, over, over <= 0.5 ? "met" : "MISSED", rows);
        std::fflush(stdout);
    }
    return 0;
}
