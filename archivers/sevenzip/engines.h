// The two archive formats of lib7-zip32 behind one small interface used by the command layer.
#pragma once

#include "arc_common.h"
#include "arc_progress.h"

#include <archiver_api.h>

#include <optional>
#include <string>
#include <vector>

struct zip; // libzip's archive handle

namespace sz {
struct Archive;
}

namespace szlib {

enum class Kind { None, Zip, SevenZip };

// The format of a file by its first bytes or, for a file that starts with something else (the
// program of a self-extracting archive, padding), by an archive found after it: a 7z signature
// header in the first 16 MiB or a ZIP end-of-central-directory record at the end.
Kind DetectKind(const std::string& path);

// Where a ZIP archive lies in its file.
struct ZipLocation {
    uint64_t start = 0; // its first local header (after a stub, if any)
    // Added to every offset the archive records: 0 when they count from the start of the file
    // (no stub, or a stub the offsets were adjusted for), the stub's size when they count from
    // the start of the archive.
    uint64_t shift = 0;
    // The central directory as its end record gives it: the recorded offset (add shift for
    // the place in the file), its size and its number of entries.
    uint64_t cdOffset = 0;
    uint64_t cdSize = 0;
    uint64_t entries = 0;
};
// Finds the ZIP archive of the file open on fd by its end-of-central-directory record; nothing
// when there is none or its central directory is not where the record says.
std::optional<ZipLocation> LocateZip(int fd);

enum class Verb { Add, Update };

struct AddOptions {
    Verb verb = Verb::Add;
    // ZIP: 0 store, 1 normal, 2 maximum. 7Z: LZMA2 preset (0..9).
    int level = 1;
    std::string method; // 7Z method as given ("", "LZMA", "LZMA2", "BZip2", "Copy", ...)
    bool solid = true;
    bool compressHeader = true;
    unsigned threads = 2;
    std::optional<std::string> password;
    // Where the command reports its progress and learns that it is to stop (none: a local
    // account without a callback).
    arc::Progress* progress = nullptr;
};

struct AddStats {
    size_t added = 0;
    size_t replaced = 0;
    size_t kept = 0;
};

struct ExtractOptions {
    bool withFolders = true;
    arc::Overwrite overwrite = arc::Overwrite::Skip;
    std::string target; // empty: the current folder
    std::string pattern = "*.*";
    std::optional<std::string> password;
    // Test only: decode every selected entry and check its CRC, writing nothing.
    bool test = false;
    arc::Progress* progress = nullptr;
};

struct ExtractStats {
    size_t extracted = 0;
    size_t skippedExisting = 0;
    size_t refused = 0; // unsafe names, links, special files
};

// Each returns an ARC_ code and writes its report lines.
int ZipAdd(const std::string& archive, const std::vector<arc::SourceFile>& files,
           const AddOptions& options, arc::Report& report, AddStats& stats);
// A file's external attributes in a ZIP entry: MS-DOS attribute bits plus the POSIX mode in
// the high half, as Unix zip tools store them.
uint32_t ZipExternalAttributes(const struct stat& st);
// A new archive of stored files, written without libzip (zip_store.cpp); ZipAdd hands it
// such archives.
int ZipCreateStored(const std::string& archive, const std::vector<arc::SourceFile>& files,
                    const AddOptions& options, arc::Report& report, AddStats& stats);
int ZipExtract(const std::string& archive, const ExtractOptions& options, arc::Report& report,
               ExtractStats& stats);
int ZipList(const std::string& archive, std::vector<EntryInfo>& entries);
// The listing read straight from the central directory (zip_list.cpp); false when libzip is
// to list the archive instead (ZipListThroughLibzip), which gives the same records.
bool ListZipDirectory(const std::string& archive, std::vector<EntryInfo>& entries);
int ZipListThroughLibzip(const std::string& archive, std::vector<EntryInfo>& entries);
// The method names of the listing ("Store", "Deflate", ...).
const char* ZipMethodName(uint16_t method);

int SevenZipAdd(const std::string& archive, std::vector<arc::SourceFile> files,
                const AddOptions& options, arc::Report& report, AddStats& stats);
int SevenZipExtract(const std::string& archive, const ExtractOptions& options, arc::Report& report,
                    ExtractStats& stats);
int SevenZipList(const std::string& archive, std::vector<EntryInfo>& entries);

// Extracts a 7z archive through our header reader and decoders: the archive is open on fd and
// its header read into ar, and every folder of it is one our folder decoder decodes.
int ExtractWithOwnReader(int fd, const sz::Archive& ar, const ExtractOptions& options,
                         arc::Report& report, ExtractStats& stats);

// Opens a ZIP archive for reading with libzip (also one after a stub, see LocateZip); nullptr
// with code set on failure. The caller frees it with zip_discard.
::zip* OpenZipForReading(const std::string& path, int& code);

// An entry's name as the listing and the extraction use it. Names are stored as they are on
// disk: UTF-8 with the UTF-8 flag, or, for a Linux name that is not UTF-8, its bytes without
// the flag. An entry made on Unix whose stored name is not UTF-8 is such a name and is given
// back byte for byte; other names without the flag are read as code page 437 (MS-DOS).
std::string ZipEntryName(::zip* za, uint64_t index);

// Extracts an archive through libarchive: the 7z archives our folder decoder does not take
// (encrypted folders). ZIP archives go through ZipExtract.
int ExtractWithLibarchive(const std::string& archive, Kind kind, const ExtractOptions& options,
                          arc::Report& report, ExtractStats& stats);

// True when an extraction pattern selects the entry: "*.*" (or "*", or empty) selects every
// entry; a pattern without a separator is compared with the entry's file name, with wildcards
// and without regard to case (ASCII and the common accented, Greek and Cyrillic letters); a
// pattern with a separator is compared with the whole name the same way.
bool PatternMatches(const std::string& pattern, const std::string& entryName);

// Text of errno for a report line.
std::string ErrnoText(int err);

} // namespace szlib
