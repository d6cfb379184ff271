// How the main window and the tray reach the windows that live in their own units (the job
// dialog, the restore and history windows). Each of those units registers its entry point at
// start; a command whose hook is not set tells the user the window is not available.
#pragma once

#include <QString>

#include <functional>

class BackupJob;
class QWidget;

namespace ui {

struct WindowHooks {
    // Opens the job dialog modally on `job`, the caller's own copy of the record (a fresh one
    // for a new job). True when the user confirmed with Ok and `job` holds the new values.
    std::function<bool(QWidget* parent, BackupJob& job, bool newJob)> editJob;
    // Opens the restore window, on `archive` when it is not empty.
    std::function<void(QWidget* parent, const QString& archive)> openRestore;
    // Opens the history window, on the job named `jobName` when it is not empty.
    std::function<void(QWidget* parent, const QString& jobName)> openHistory;
    // Opens the window that finds a file across a job's archives, on job `jobIndex` of the
    // table (0: the user picks the job).
    std::function<void(QWidget* parent, int jobIndex)> openFind;
};

WindowHooks& Hooks();

} // namespace ui
