// Where the program's files are.
#pragma once

#include <QString>

namespace platform {

// The folder that holds the running executable, without a trailing separator. The archiver and
// control libraries are always looked up here.
QString ExecutableFolder();

// The folder for the program's state files (preferences, Jobs/, log, help): the executable's
// folder when it is writable (a portable install), otherwise $XDG_DATA_HOME/tavro-backup
// (~/.local/share/tavro-backup), created when missing. No trailing separator.
QString ProgramFolder();

} // namespace platform
