// The two archive formats of lib7-zip32 behind one small interface used by the command layer.
#pragma once

#include "arc_common.h"

#include <archiver_api.h>

#include <optional>
#include <string>
#include <vector>

namespace szlib {

enum class Kind { None, Zip, SevenZip };

// The format of a file by its first bytes.
Kind DetectKind(const std::string& path);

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
};

struct ExtractStats {
    size_t extracted = 0;
    size_t skippedExisting = 0;
    size_t refused = 0; // unsafe names, links, special files
};

// Each returns an ARC_ code and writes its report lines.
int ZipAdd(const std::string& archive, const std::vector<arc::SourceFile>& files,
           const AddOptions& options, arc::Report& report, AddStats& stats);
int ZipExtract(const std::string& archive, const ExtractOptions& options, arc::Report& report,
               ExtractStats& stats);
int ZipList(const std::string& archive, std::vector<EntryInfo>& entries);

int SevenZipAdd(const std::string& archive, const std::vector<arc::SourceFile>& files,
                const AddOptions& options, arc::Report& report, AddStats& stats);
int SevenZipExtract(const std::string& archive, const ExtractOptions& options, arc::Report& report,
                    ExtractStats& stats);
int SevenZipList(const std::string& archive, std::vector<EntryInfo>& entries);

// True for a 7z archive with PPMd folders: those are extracted through our own decoders
// (libarchive fails on some valid PPMd streams).
bool NeedsOwnExtraction(const std::string& archive);
// Extracts a 7z archive through our header reader and decoders.
int ExtractWithOwnReader(const std::string& archive, const ExtractOptions& options,
                         arc::Report& report, ExtractStats& stats);

// Extracts a ZIP or 7z archive through libarchive.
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
