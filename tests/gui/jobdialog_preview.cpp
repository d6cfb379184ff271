// Shows the job dialog on a sample job of one archive type, for looking at it:
//   jobdialog_preview [LZH|CAB|ZIP|7Z|new]
#include "JobDialog.h"
#include "JobDialogSample.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString type = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("LZH");
    const bool newJob = type == u"new";
    BackupJob job = newJob ? BackupJob() : SampleJob(type);
    JobDialog dialog(job, newJob);
    return dialog.exec() == QDialog::Accepted ? 0 : 1;
}
