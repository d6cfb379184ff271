// How long the GUI thread goes without an event-loop turn while a backup runs: a 7Z job at
// maximum compression over a folder, started with "Backup now" in the real main window. A
// 2 ms timer notes every turn of the loop (and repaints the list); the longest gap between
// two turns is what a user would feel as a freeze.
//
// Usage: gui_bench SOURCE_DIR [--sync | --idle SECONDS]
//   --sync  runs the same backup on the GUI thread, as a single-threaded program would
//           (for comparison).
//   --idle  runs no backup, only the loop for SECONDS: the gaps the machine itself causes
//           (other processes competing for the cores), as a baseline.
#include "MainWindow.h"
#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "app/RunController.h"
#include "backup/BackupRun.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty() || !QFileInfo(args.first()).isDir()) {
        std::fprintf(stderr, "usage: gui_bench SOURCE_DIR [--sync]\n");
        return 2;
    }
    const bool sync = args.contains(QStringLiteral("--sync"));
    const int idleAt = int(args.indexOf(QStringLiteral("--idle")));
    const int idleSeconds = idleAt > 0 ? args.value(idleAt + 1).toInt() : 0;
    const QString source = QFileInfo(args.first()).absoluteFilePath();

    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/tavro-gui-bench-XXXXXX"));
    SetProgramPaths(home.path());
    QDir().mkpath(State().JobsFolder);
    QDir().mkpath(home.filePath(QStringLiteral("out")));
    auto job = std::make_unique<BackupJob>();
    job->SetJobName(QStringLiteral("Corpus"));
    job->SetJobFileName(QStringLiteral("Corpus"));
    job->SetFileType(QStringLiteral("7Z"));
    job->SetFileSubType(QStringLiteral("LZMA")); // "-mx": maximum compression
    job->SetAddMethod(QStringLiteral("A"));
    job->SetSolid(true);
    job->SetIncludeSubdir(true);
    job->SetEnabled(true);
    job->SetFrequency(1);
    job->SetTargetDir(home.filePath(QStringLiteral("out/")));
    job->SetLzhFile(QStringLiteral("corpus"));
    job->PutFileList(source + QStringLiteral("/*.*"));
    State().JobTable.Append(std::move(job));
    SaveJob(1);

    ArchiverWorker worker;
    RunController runs(&worker);
    MainWindow window(&runs, true);
    window.show();

    QElapsedTimer clock;
    std::vector<qint64> gaps; // ms between consecutive turns
    qint64 last = -1;
    QTimer turn;
    turn.setTimerType(Qt::PreciseTimer);
    turn.setInterval(2);
    QObject::connect(&turn, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (last >= 0)
            gaps.push_back(now - last);
        last = now;
        window.findChild<QTreeView*>()->viewport()->update(); // keep painting
    });

    QElapsedTimer run;
    QTimer::singleShot(100, [&] {
        clock.start();
        turn.start();
        run.start();
        if (idleSeconds > 0) {
            QTimer::singleShot(idleSeconds * 1000, &app, &QApplication::quit);
        } else if (sync) {
            RunBackupJob(1);
            app.quit();
        } else {
            QObject::connect(&runs, &RunController::RunCompleted, &app, &QApplication::quit);
            runs.BackupNow({1});
        }
    });
    app.exec();
    turn.stop();
    const qint64 seconds = run.elapsed();

    std::sort(gaps.begin(), gaps.end());
    const auto pct = [&](double p) {
        return gaps.empty() ? qint64(0) : gaps[size_t(p * double(gaps.size() - 1))];
    };
    const QFileInfo archive(home.filePath(QStringLiteral("out/corpus.7Z")));
    std::printf("mode %s, run %.1f s, archive %.1f MB (%s), %zu loop turns\n",
                idleSeconds > 0 ? "idle (no backup)"
                : sync          ? "sync (GUI thread)"
                                : "worker thread",
                double(seconds) / 1000.0,
                double(archive.size()) / 1e6, archive.exists() ? "made" : "MISSING", gaps.size());
    std::printf("longest gap between two event-loop turns: %lld ms (median %lld ms, 99th "
                "percentile %lld ms); goal <= 100 ms\n",
                static_cast<long long>(gaps.empty() ? seconds : gaps.back()),
                static_cast<long long>(pct(0.5)), static_cast<long long>(pct(0.99)));
    return archive.exists() || idleSeconds > 0 ? 0 : 1;
}
