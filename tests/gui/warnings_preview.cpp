// Shows the warnings and the find window on sample jobs in a temporary program folder, for
// looking at them:
//   warnings_preview main   the main window (a stale and a failing job) and the tray icon
//   warnings_preview find   the find window after a search over five archives, one missing
#include "FindWindow.h"
#include "MainWindow.h"
#include "TimerWindow.h"
#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "app/RunController.h"
#include "app/Warnings.h"
#include "backup/BackupRun.h"
#include "backup/History.h"
#include "jobs/JobStore.h"
#include "restore/HistoryList.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Appends a fully set daily job to the program's job table, saves it to the jobs folder and
// returns a reference to the copy the table now owns, so the caller can go on changing it after
// the unique_ptr has been moved away.
BackupJob& AddJob(const QString& name, const QString& folder) {
    auto job = std::make_unique<BackupJob>();
    job->SetJobName(name);
    job->SetJobFileName(name);
    job->SetFileType(QStringLiteral("ZIP"));
    job->SetCompressLevel(2);
    job->SetFrequency(1);
    job->SetTime(QStringLiteral("2300"));
    job->SetEndTime(QStringLiteral("2359"));
    job->SetTargetDir(folder + u'/');
    job->SetLzhFile(name + QStringLiteral("_%m%d%h%n%s"));
    job->SetIncludeSubdir(true);
    job->SetAddMethod(QStringLiteral("A"));
    job->SetMaxCopies(25);
    job->SetEnabled(true);
    const int index = State().JobTable.Append(std::move(job));
    SaveJob(uint8_t(index));
    return State().JobTable.At(index);
}

// Creates any missing parent folders first, so nested names such as letters/2026/notes.txt can be
// written into the empty data folder; if the file cannot be opened nothing is written and nothing
// is reported.
void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(data);
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The tray icon keeps the program alive, so closing the main window must not end the event
    // loop.
    QApplication::setQuitOnLastWindowClosed(false);
    // With no argument the main-window preview is shown; any argument other than "find" falls
    // through to it as well.
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("main");
    // home holds the program folder, its jobs and the output folder; data is the folder Papers
    // backs up. Both are removed when main returns.
    QTemporaryDir home, data;
    SetProgramPaths(home.path());
    QDir().mkpath(State().JobsFolder);
    QDir().mkpath(home.filePath("out"));
    const QDateTime now = QDateTime::currentDateTime();
    State().Startup = 1;

    BackupJob& papers = AddJob(QStringLiteral("Papers"), home.filePath("out"));
    papers.PutFileList(data.filePath("*.*"));
    AddJob(QStringLiteral("Photos"), home.filePath("out"));
    // The target of this job, home/gone, is never created, so its backups fail.
    AddJob(QStringLiteral("Mail archive"), home.filePath("gone"));
    // Writes one watch record per job, where a negative day count leaves that time unset:
    // stamp("Photos", 6, -1) records a last success six days ago and no failure, and "Mail
    // archive" gets a success yesterday plus a failure today with its reason. Papers gets no
    // record.
    auto stamp = [&](const QString& name, int successDaysAgo, int failureDaysAgo) {
        JobWatchRecord r;
        r.created = now.addDays(-40);
        if (successDaysAgo >= 0)
            r.lastSuccess = now.addDays(-successDaysAgo);
        if (failureDaysAgo >= 0) {
            r.lastFailure = now.addDays(-failureDaysAgo);
            r.failureReason = QStringLiteral("Target folder does not exist.");
        }
        WriteJobWatch(JobWatchFilePath(State().JobsFolder, name), r);
    };
    stamp(QStringLiteral("Photos"), 6, -1);
    stamp(QStringLiteral("Mail archive"), 1, 0);

    ArchiverWorker worker;
    if (what == u"find") {
        // Five runs of "Papers"; report.odt changes in three of them; the second is deleted.
        for (int run = 1; run <= 5; ++run) {
            // Each run rewrites notes.txt (40, 80, ... 200 bytes) and budget.ods, but report.odt
            // only on runs 1, 3 and 5, so the archives differ from run to run.
            Write(data.filePath("letters/2026/notes.txt"), QByteArray(40 * run, 'n'));
            if (run % 2 == 1)
                Write(data.filePath("reports/report.odt"), QByteArray(12000 * run, 'r'));
            Write(data.filePath("budget.ods"), QByteArray(5000 + run, 'b'));
            // The backup runs directly in this thread, so each archive and its history entry exist
            // before the next pass.
            PerformBackup(papers, CurrentRunEnvironment());
            QThread::sleep(1); // a name of its own per second
        }
        const QStringList history =
            restore::ReadHistoryEntries(HistoryFilePath(papers.JobFileName()));
        // Deletes the second archive the history lists while its history entry stays, so the find
        // window meets one listed archive that is gone.
        if (history.size() > 1)
            QFile::remove(history.at(1));
        FindWindow window(worker, 1);
        window.show();
        // The pattern *.od? matches both report.odt and budget.ods.
        window.findChild<QLineEdit*>(QStringLiteral("txtFindName"))
            ->setText(QStringLiteral("*.od?"));
        window.findChild<QPushButton*>(QStringLiteral("cmdFind"))->click();
        return window.exec();
    }
    RunController runs(&worker);
    TimerWindow timer(&runs, true);
    timer.Load();
    return app.exec();
}
