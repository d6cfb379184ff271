// Shows the restore window on an archive, or the history window on a job whose history lists
// the archives given, for screenshots:
//   restore_preview restore ARCHIVE        restore_preview history ARCHIVE...
#include "HistoryWindow.h"
#include "RestoreWindow.h"
#include "RestoreWindows.h"

#include "app/ProgramState.h"
#include "backup/History.h"
#include "platform/ProfileString.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // mid(1) drops the program name, leaving the mode word and the archive paths.
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 2 && args[0] == QLatin1String("restore")) {
        // The archive path is made absolute before the restore window gets it.
        ui::SetFileToRestore(QFileInfo(args[1]).absoluteFilePath());
        RestoreWindow w(ui::RestoreWorker());
        w.show();
        return app.exec();
    }
    if (args.size() >= 2 && args[0] == QLatin1String("history")) {
        // The temporary home lives until exec returns, so the job and history files stay while the
        // window is open.
        QTemporaryDir home;
        SetProgramPaths(home.path());
        QDir().mkpath(State().JobsFolder);
        auto job = std::make_unique<BackupJob>();
        job->SetJobName(QStringLiteral("Documents"));
        job->SetJobFileName(QStringLiteral("Documents"));
        // The job is only added to the in-memory table, not saved; the history window finds it by
        // name.
        State().JobTable.Append(std::move(job));
        const QString history = HistoryFilePath(State().JobsFolder, QStringLiteral("Documents"));
        // Writes each further argument as File1, File2, ... in the [History] section, in the order
        // given, as an absolute path.
        for (int i = 1; i < args.size(); ++i)
            platform::WriteProfileString(history, QStringLiteral("History"),
                                         QStringLiteral("File%1").arg(i),
                                         QFileInfo(args[i]).absoluteFilePath());
        HistoryWindow w(QStringLiteral("Documents"));
        w.show();
        return app.exec();
    }
    // Any other argument list prints the usage and exits with status 2.
    qWarning("usage: restore_preview restore ARCHIVE | history ARCHIVE...");
    return 2;
}
