// Shows the job dialog on a sample job of one archive type, for looking at it:
//   jobdialog_preview [LZH|CAB|ZIP|7Z|new]
// or one of the folder browsers: jobdialog_preview sources|target
#include "BrowseFolderDialog.h"
#include "JobDialog.h"
#include "JobDialogSample.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString type = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("LZH");
    if (type == u"sources" || type == u"target") {
        BrowseFolderDialog browser(type == u"sources" ? folderchoice::Purpose::Sources
                                                      : folderchoice::Purpose::TargetFolder);
        return browser.exec() == QDialog::Accepted ? 0 : 1;
    }
    const bool newJob = type == u"new";
    BackupJob job = newJob ? BackupJob() : SampleJob(type);
    JobDialog dialog(job, newJob);
    return dialog.exec() == QDialog::Accepted ? 0 : 1;
}
