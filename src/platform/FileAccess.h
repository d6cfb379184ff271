// Whether a file can be read now, without changing it.
#pragma once

#include <QString>

namespace platform {

// The open test of a backup scan: true when `path` is a regular file (or a link to one) that
// opens for reading and on which no other process holds an exclusive lock (flock, or a
// POSIX/OFD write lock). The file is opened without reading and closed at once, so neither its
// contents nor its times change. Special files (FIFOs, sockets, devices) fail the test without
// being opened, so that a scan never blocks on them or disturbs a device.
bool CanOpenForReading(const QString& path);

} // namespace platform
