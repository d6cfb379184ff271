// The program's entry in the desktop's autostart list: an XDG autostart file
// "$XDG_CONFIG_HOME/autostart/tavro-backup.desktop" (~/.config when XDG_CONFIG_HOME is unset or
// not absolute) whose Exec line starts the executable by its full path.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

// The autostart file's path.
QString AutostartFilePath();

// The Exec value that starts `executable` with no arguments: the path in double quotes with
// '"', '`', '$' and '\' escaped by a backslash and '%' doubled, then written with the
// key file's escapes ('\' as "\\"). Empty when the path cannot be written on one line
// (it holds a line break or another control character) or is not absolute.
QString DesktopExecValue(const QString& executable);

// The whole autostart file for `executable`; empty when DesktopExecValue is.
QByteArray AutostartFileText(const QString& executable);

// Writes the autostart file (atomically, creating the folder). False with the reason in
// `error` when it could not be written or the path cannot be stored.
bool WriteAutostartEntry(const QString& executable, QString* error = nullptr);

// Removes the autostart file; a missing file is no error. False with the reason when it
// exists and could not be removed.
bool RemoveAutostartEntry(QString* error = nullptr);

} // namespace platform
