// What the three archiver libraries share: the command-line tokenizer, wildcard matching,
// selection of source files (with and without recursion, with exclusions), safe extraction
// paths, writing an archive through a temporary file, the report buffer and MS-DOS time stamps.
// Plain C++20 and POSIX; no Qt, no knowledge of the program.
#pragma once

#include <archiver_api.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace arc {

// ---- Command line ---------------------------------------------------------------------------

// Splits a command line into tokens: blanks separate tokens, a double quote starts or ends a
// quoted run in which blanks are kept, the quotes themselves are dropped ("" gives an empty
// token). A quote may appear in the middle of a token: -o"/a b/" gives -o/a b/.
std::vector<std::string> TokenizeCommandLine(std::string_view line);

// ---- Wildcards ------------------------------------------------------------------------------

// True when the text holds a '*' or a '?'.
bool HasWildcard(std::string_view text);

// Matches one name (no separators involved) against a pattern with '*' (any run, empty
// included) and '?' (exactly one character), ASCII letters compared without regard to case.
// "*.*" and "*" match every name, names without a dot included.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// ---- Paths ----------------------------------------------------------------------------------

// Turns '\' into '/', collapses repeated separators and removes "." components. Keeps a
// leading '/' and does not resolve "..".
std::string NormalizeSeparators(std::string_view path);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). Linux names are bytes and need not be.
bool IsUtf8(std::string_view s);

// Text after the last '/' or '\' (the whole text when there is none).
std::string_view BaseName(std::string_view path);
// Text before the last '/' or '\' (empty when there is none; "/" for "/name").
std::string_view DirName(std::string_view path);

// The name under which an entry is stored: separators normalised to '/', any leading '/',
// drive prefix ("C:") or "./" removed. Empty when nothing is left.
std::string StoredName(std::string_view path);

// ---- Source selection -----------------------------------------------------------------------

struct SourceFile {
    std::string diskPath;    // path to open on disk (absolute when the source was absolute)
    std::string storedName;  // relative name for the archive: '/'-separated, no leading '/'
    struct stat st {};       // lstat() of the file (or stat() when it is reached through a link)
    bool isDirectory = false;
};

struct SelectOptions {
    // Wildcard sources (and folder-plus-pattern exclusions) also match in sub-folders.
    bool recurse = false;
    // Exclusion patterns. A pattern without a separator matches a file's name at any depth;
    // a pattern with one matches the full path (absolute pattern) or the stored name
    // (relative pattern): its folder part must equal the file's folder (or, with recurse and
    // a wildcard in the last part, be one of its ancestors) without regard to case, and its
    // last part is a wildcard for the name. A full path without wildcard names that one file
    // (a skipped file must not take same-named files of sub-folders with it). A pattern that
    // names a folder excludes everything below it.
    std::vector<std::string> excludes;
    // Folder that relative sources are taken from; empty means the process's current folder.
    std::string baseDir;
    // Also report folders (each folder that holds a selected file, and folders matched by a
    // wildcard), for formats that store folder entries.
    bool includeDirectories = false;
};

struct SelectResult {
    std::vector<SourceFile> files;       // in a stable order: sources in the order given, each
                                         // folder's files sorted by name before its sub-folders
    std::vector<std::string> missing;    // sources named without wildcard that do not exist
    std::vector<std::string> unreadable; // folders that could not be listed
};

// Expands the sources of a backup command. A source with a wildcard in its last part matches
// regular files of its folder (and, with recurse, of every folder below it; links to folders
// are not followed). A source without wildcard names a file (or a folder, which is taken
// whole). Special files (FIFOs, sockets, devices) are never selected. Duplicates are dropped.
SelectResult SelectSources(const std::vector<std::string>& sources, const SelectOptions& options);

// True when the path (absolute disk path and its stored name) is excluded by the options.
bool IsExcluded(const SelectOptions& options, std::string_view diskPath,
                std::string_view storedName);

// ---- Safe extraction ------------------------------------------------------------------------

// Makes an archive entry's name safe to create below a target folder: '\' and '/' both
// separate, leading separators and drive prefixes are dropped, "." components removed.
// Returns nothing when the name is empty, holds a ".." component or a NUL. Every other byte
// (newlines and other control characters included) is kept: a Linux name may hold them.
std::optional<std::string> SafeRelativePath(std::string_view entryName);

// The path an extraction writes an entry to: SafeRelativePath of the whole stored name, then,
// without folders, its last part. The whole name is checked in both cases, so an entry
// "../x" is refused by extraction without folders too rather than written as "x".
std::optional<std::string> SafeExtractPath(std::string_view entryName, bool withFolders);

enum class Overwrite { Always, Skip };

// Creates (or, with Overwrite::Always, replaces) a regular file at targetDir/relPath, creating
// the folders on the way. Never follows a symbolic link below targetDir (an existing link in
// the way makes the call fail), never creates anything outside targetDir. On success returns
// an open file descriptor ready for writing; the data is written to a temporary file that
// FinishExtractedFile renames into place. Returns -1 with errno set on failure, or -2 when the
// file exists and Overwrite::Skip was asked for.
struct ExtractTarget {
    int fd = -1;
    std::string tempPath;
    std::string finalPath;
    // The open folder that holds both names, so that the final rename never resolves the
    // path again (a link swapped in meanwhile cannot redirect it), and the two names in it.
    int dirFd = -1;
    bool ownsDir = true; // false: dirFd belongs to a FolderCache
    std::string tempName;
    std::string finalName;
};

// The folders one thread of an extraction walked to, kept open (up to 128 of them): each
// file would otherwise open every folder of its path from the target down again. Each folder
// was opened from its parent without following a link, as a fresh walk does; the cache only
// saves opening it again for the next file. Not shared between threads; it closes its
// folders when destroyed.
class FolderCache {
public:
    FolderCache() = default;
    ~FolderCache();
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;

    // The open folder targetDir/relDir (made when missing), owned by the cache and valid
    // until the next call; -1 with errno set on failure.
    int Open(const std::string& targetDir, std::string_view relDir);
    void Clear();

private:
    void CloseFolders();

    std::string target_;
    int root_ = -1;
    std::vector<std::pair<std::string, int>> open_; // paths below the target, open
    int deep_ = -1; // a folder deeper than the cache keeps, open until the next call
};

int BeginExtractedFile(const std::string& targetDir, const std::string& relPath, Overwrite mode,
                       ExtractTarget& out);
// The same, taking the file's folder from (and leaving it in) a folder cache.
int BeginExtractedFile(const std::string& targetDir, const std::string& relPath, Overwrite mode,
                       ExtractTarget& out, FolderCache& folders);
// Sets the modification time (and permission bits without set-id bits, masked to 0777) and
// renames the temporary file to its final name. Returns false (and removes the temporary file)
// on failure.
bool FinishExtractedFile(ExtractTarget& target, time_t mtime, mode_t mode);
// Removes the temporary file of an extraction that failed.
void AbortExtractedFile(ExtractTarget& target);
// Writes all of n bytes to an extracted file: ARC_OK, ARC_ERROR_DISK_SPACE when the disk is
// full, ARC_ERROR_CANNOT_WRITE on any other error.
int WriteExtractedData(int fd, const void* data, size_t n);
// Opens the existing folder targetDir/relDir (relDir empty: targetDir itself) with the same
// rules as BeginExtractedFile, creating nothing: for a caller that let go of an
// ExtractTarget's folder and comes back to rename its file. -1 with errno set on failure.
int OpenExtractedFolder(const std::string& targetDir, const std::string& relDir);

// Creates targetDir/relPath as a folder (and the folders on the way), with the same rules.
bool MakeExtractedDirectory(const std::string& targetDir, const std::string& relPath);
// Sets the modification time of the existing folder targetDir/relPath, reached with the same
// rules (never through a link). Call it after the folder's files are written.
bool SetExtractedDirectoryTime(const std::string& targetDir, const std::string& relPath,
                               time_t mtime);

// ---- Reading sources ------------------------------------------------------------------------

// True when the file open on fd still has the size and modification time it had when it was
// opened (`atOpen`, its fstat then) and exactly `bytesRead` bytes, its size, were read: a file
// truncated, grown or rewritten while it was read would be archived as a mix of old and new.
bool SourceUnchanged(int fd, const struct stat& atOpen, uint64_t bytesRead);

// ---- Writing an archive ---------------------------------------------------------------------

// An archive under construction: written to a temporary file in the folder of its final name
// and renamed over it only by Commit(). Destroying it without Commit() removes the temporary
// file, so a failed or interrupted run never leaves a truncated archive under the final name
// and never loses the old one.
//
// The temporary file is ".<name>.tavro-partial-XXXXXX" beside "<name>", and its writer holds an
// exclusive flock() on it while it exists. A process killed while writing leaves it behind;
// the next Open() of the same final name removes such files (see RemoveStalePartials).
class AtomicFile {
public:
    AtomicFile() = default;
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Creates the temporary file; false with errno set on failure.
    bool Open(const std::string& finalPath);
    int fd() const { return fd_; }
    const std::string& tempPath() const { return tempPath_; }
    // Writes all bytes; false on a short write (disk full and the like).
    bool Write(const void* data, size_t size);
    // Tells that the file's bytes up to `end` were written (by Write, or by the caller's own
    // pwrite on fd()): each further 8 MiB are handed to the disk at once, without waiting, so
    // that the flush before the rename finds little left to write.
    void Written(uint64_t end);
    // Flushes, closes and renames into place. False on any failure (the temporary is removed).
    bool Commit();
    // Closes and removes the temporary file.
    void Abort();

private:
    int fd_ = -1;
    std::string tempPath_;
    std::string finalPath_;
    uint64_t written_ = 0;     // bytes written through Write
    uint64_t handedOver_ = 0;  // bytes handed to the disk by Written
};

// Removes the partial files that killed writers of finalPath left beside it: names
// ".<name>.tavro-partial-" followed by six letters or digits, regular files owned by this
// user that no process holds locked. Nothing else is touched. Returns how many were removed.
size_t RemoveStalePartials(const std::string& finalPath);

// ---- Report buffer --------------------------------------------------------------------------

// Collects the text report of a command call and copies it into the caller's buffer, cut to
// fit and always NUL-terminated. Lines end with "\n".
class Report {
public:
    // keep: how much of the text the caller can take; lines that start past it are dropped
    // (a command over many thousands of files would otherwise hold every line in memory).
    explicit Report(size_t keep = std::string::npos) : keep_(keep) {}
    void Line(std::string_view text);
    const std::string& Text() const { return text_; }
    void CopyTo(char* output, uint32_t size) const;

private:
    std::string text_;
    size_t keep_;
};

// ---- EntryInfo helpers ----------------------------------------------------------------------

uint16_t DosDate(time_t t); // local time; dates before 1980 give 1980-01-01
uint16_t DosTime(time_t t);
time_t FromDosDateTime(uint16_t date, uint16_t time);
// Ratio in tenths of a percent (compressed * 1000 / original), 0 for an empty entry.
uint16_t RatioPerMille(uint64_t original, uint64_t compressed);
// Stores the entry's sizes: the 32-bit fields get the low 32 bits, and the reserved bytes
// carry the bits above them (dummy1[0]: bits 32-39 of the original size, dummy1[1]: bits
// 32-39 of the compressed size, dummy1[2]: bits 40-43 of the original size in its low nibble
// and of the compressed size in its high nibble). Sizes of 16 TiB or more are stored as
// 16 TiB - 1. A reader joins them back with EntrySize().
void SetEntrySizes(EntryInfo* info, uint64_t original, uint64_t compressed);
// The full sizes of a record filled by SetEntrySizes (the 32-bit fields alone when the
// reserved bytes are zero).
uint64_t EntryOriginalSize(const EntryInfo& info);
uint64_t EntryCompressedSize(const EntryInfo& info);
// Copies text into a fixed field, cut to fit (never inside a UTF-8 sequence), NUL-terminated.
void CopyField(char* field, size_t fieldSize, std::string_view text);
// Attribute text from MS-DOS attribute bits: the letters "DASHR" (directory, archive, system,
// hidden, read-only), each replaced by '-' when its bit is clear, e.g. "-A---".
std::string DosAttributeText(uint32_t dosAttributes);

} // namespace arc
