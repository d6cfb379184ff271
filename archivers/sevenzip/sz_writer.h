// Writes a 7z archive: new files read from disk, entries of an existing archive carried over
// (their packed data copied unchanged when their whole folder is kept), solid or non-solid.
#pragma once

#include "arc_progress.h"
#include "sz_format.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sz {

enum class Method { Copy, Lzma2, Bzip2, Ppmd, Bcj2 };

struct WriteOptions {
    Method method = Method::Lzma2;
    uint32_t level = 5; // LZMA2 preset 0..9
    bool solid = true;
    bool compressHeader = true;
    unsigned threads = 2;
    std::string spoolDir; // folder for spill files of parallel work (the archive's folder)
    // Where the bytes compressed so far are reported and a stop is learnt (none: no reports).
    arc::Progress* progress = nullptr;
};

// One entry of the archive to write.
struct WriteItem {
    std::string name; // stored name, '/' between folders
    bool isDir = false;
    uint64_t mtime = 0; // FILETIME
    uint32_t attrib = 0;
    // A new file: its path on disk and its size when it was selected.
    std::string diskPath;
    uint64_t size = 0;
    // An entry of the old archive whose data is reused (index into Archive::files), or -1.
    int64_t oldIndex = -1;
};

// Changed: a source file was truncated, grown or rewritten while it was read.
enum class WriteFailure { None, OpenSource, ReadSource, Changed, Write, OldArchive, NoMemory, Stopped };

struct WriteResult {
    WriteFailure failure = WriteFailure::None;
    int err = 0;      // errno of the failure
    std::string path; // the source that failed
};

// Writes the archive to fd (an empty file open for writing). old/oldFd describe the archive
// being updated (nullptr/-1 for none). Returns false with result filled on failure.
bool WriteArchive(int fd, const std::vector<WriteItem>& items, const Archive* old, int oldFd,
                  const WriteOptions& options, WriteResult& result);

} // namespace sz
