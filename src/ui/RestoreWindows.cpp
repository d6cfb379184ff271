/*
 * Keeps the archive to open next, the ZIP password and the shared worker in file-level values, and
 * installs two window openers into Hooks(). OpenRestore stores the archive before it builds the
 * window, which reads FileToRestore when it loads. OpenHistory lets the history window end first
 * and then checks FileToRestore to decide whether a restore window follows.
 */
#include "RestoreWindows.h"

#include "HistoryWindow.h"
#include "RestoreWindow.h"
#include "WindowHooks.h"

#include "app/ArchiverWorker.h"

#include <QApplication>
#include <QPointer>

namespace ui {

namespace {

QString gFileToRestore;
QString gZipPassword;
// A guarded pointer: if the registered worker is destroyed, it reads null and RestoreWorker makes
// a new one.
QPointer<ArchiverWorker> gWorker;

void OpenRestore(QWidget* parent, const QString& archive) {
    SetFileToRestore(archive);
    auto* window = new RestoreWindow(RestoreWorker(), parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    if (parent) {
        window->exec();
    } else {
        window->show();
        window->raise();
        window->activateWindow();
    }
}

void OpenHistory(QWidget* parent, const QString& jobName) {
    {
        // The inner block destroys the history window before the restore window is built.
        HistoryWindow window(jobName, parent);
        window.exec();
    }
    if (!FileToRestore().isEmpty()) {
        auto* restore = new RestoreWindow(RestoreWorker(), parent);
        restore->setAttribute(Qt::WA_DeleteOnClose);
        restore->exec();
    }
}

} // namespace

void RegisterRestoreWindows(ArchiverWorker* worker) {
    gWorker = worker;
    Hooks().openRestore = &OpenRestore;
    Hooks().openHistory = &OpenHistory;
}

ArchiverWorker* RestoreWorker() {
    if (!gWorker)
        gWorker = new ArchiverWorker(qApp);
    return gWorker;
}

QString FileToRestore() {
    return gFileToRestore;
}

void SetFileToRestore(const QString& path) {
    gFileToRestore = path;
}

QString ZipPassword() {
    return gZipPassword;
}

void SetZipPassword(const QString& password) {
    gZipPassword = password;
}

} // namespace ui
