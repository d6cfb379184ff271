// The desktop's trash (files/ and info/*.trashinfo), as file managers use it.
#pragma once

#include <QString>

namespace platform {

// The home trash folder: $XDG_DATA_HOME/Trash (~/.local/share/Trash).
QString HomeTrashFolder();

// Moves a file into the trash so that the user can restore it. The trash on the file's own
// file system is used where it can be (the home trash when it is on the same file system,
// otherwise $topdir/.Trash/$uid or $topdir/.Trash-$uid); when neither works the file is copied
// into the home trash and then removed. Returns false with a reason in `error` when the file
// is not in the trash afterwards; the file is then left where it was.
bool MoveToTrash(const QString& path, QString* error = nullptr);

} // namespace platform
