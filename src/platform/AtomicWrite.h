// Replacing a file's contents so that a crash or a full disk never leaves it half written.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace platform {

// Writes data to a temporary file beside `file`, flushes it to disk and renames it over `file`.
// An existing file keeps its permission bits; a new one gets `newFileMode` (less the umask).
// When `file` is a symbolic link, the file it points to is replaced. Returns false, leaving
// the old file untouched, when the folder does not exist or anything fails on the way.
// Writes all bytes to a descriptor, going on after short writes and interruptions. False when
// the descriptor takes no more (disk full, I/O error).
bool WriteAll(int fd, const char* data, qsizetype size);

bool WriteFileAtomically(const QString& file, const QByteArray& data, mode_t newFileMode = 0644);

} // namespace platform
