// The restore and history windows' entry points and the values they hand to each other and
// to the main window and the tray: the archive to open next and the ZIP password.
#pragma once

#include <QString>

class ArchiverWorker;
class QWidget;

namespace ui {

// Sets the restore and history hooks of Hooks(). Every archiver call of these windows goes
// through `worker`; with a null worker the unit makes one of its own (owned by the
// application object).
//  - openRestore(parent, archive): FileToRestore becomes `archive`; the restore window opens
//    modally over `parent`, or without modality when `parent` is null (the tray).
//  - openHistory(parent, jobName): the history window opens modally, on that job or, with an
//    empty name, on the job the user picks; when it closes with an archive chosen, the restore
//    window opens modally on it.
void RegisterRestoreWindows(ArchiverWorker* worker);

// The worker the windows use (the registered one, or one made on first use).
ArchiverWorker* RestoreWorker();

// The archive last chosen in the history window or picked in the restore window; the tray's
// "Restore backup" opens it again.
QString FileToRestore();
void SetFileToRestore(const QString& path);

// The password given in the password prompt; it survives the restore window.
QString ZipPassword();
void SetZipPassword(const QString& password);

} // namespace ui
