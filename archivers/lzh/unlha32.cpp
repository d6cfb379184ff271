// libunlha32.so: the LZH archiver library. Command function (a, u, x, e, l, t), check, count,
// listing, version and the two mode switches. Archives are written by our own level-2 writer
// and encoder; their headers are read by our own walk and liblhasa, their data by our own
// -lh5-/-lh6-/-lh7- decoder (liblhasa's decoders only for the other methods).
#include "arc_common.h"
#include "arc_parallel.h"
#include "arc_progress.h"
#include "lzh_encoder.h"
#include "lzh_format.h"

#include <archiver_api.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// UnlhaGetVersion returns this value unchanged.
constexpr uint16_t kVersion = 100; // 1.00

// Unlha holds this mutex for the whole of one command. A second call that arrives meanwhile, from
// any thread, gets ARC_ERROR_ALREADY_RUNNING at once instead of waiting.
std::mutex gBusy;
std::mutex gHandlesLock;
// Holds the listing handles that UnlhaOpenArchive has given out and UnlhaCloseArchive has not yet
// closed, guarded by gHandlesLock. A HARC is turned back into a ListHandle pointer only after it
// is found here, so an unknown or closed handle is refused instead of used.
std::set<uintptr_t> gHandles;
int gBackgroundMode = 0;
int gCursorMode = 0;

// Compares byte by byte with ASCII case folding. Strings of different length never match, so
// "a.LZH" against ".lzh" fails at the size check.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// True only when the base name is longer than the four characters of the extension. A file named
// just ".lzh" does not count; "DATA.Lzh" does.
bool HasLzhExtension(std::string_view path) {
    std::string_view base = arc::BaseName(path);
    return base.size() > 4 && EqualNoCase(base.substr(base.size() - 4), ".lzh");
}

// Anything stat can see counts, folders included.
bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// ---- Command line ---------------------------------------------------------------------------

struct Command {
    // Holds one of a, u, x, e, l, t in lower case. It stays 0 until ParseCommand meets the first
    // token that is not a switch.
    char verb = 0;
    // The default of 2 selects -lh6- through LevelFor.
    int level = 2;             // -jm0 .. -jm4
    bool recurse = false;      // -r1
    bool storeFolders = true;  // -x1 (default) / -x0
    bool includeHidden = true; // -a1 (default) / -a0
    bool overwrite = false;    // -y1 / -y1c1
    // Patterns taken from -jx switches, passed on to source selection when creating or updating.
    std::vector<std::string> excludes;
    std::string archive;
    // Sources to add for a and u; entry patterns for x, e, l and t.
    std::vector<std::string> files;
    // Set only for x and e, from a token ending in '/' or '\'.
    std::string targetDir;
};

// Switches are matched on a lower-cased copy, but the -jx pattern is cut from the original string,
// so its case is kept: "-jxFOO*" excludes "FOO*". Any switch not known here returns false, and
// that makes the whole command fail.
bool ParseSwitch(const std::string& s, Command& c) {
    std::string lower;
    for (char ch : s) lower.push_back(char(std::tolower(static_cast<unsigned char>(ch))));
    if (lower.rfind("-jx", 0) == 0) {
        // A bare "-jx" is accepted but adds no pattern.
        if (s.size() > 3) c.excludes.push_back(s.substr(3));
        return true;
    }
    // Exactly four characters are required: "-jm3" sets level 3, while "-jm5" and "-jm12" fall
    // through and are rejected.
    if (lower.size() == 4 && lower.rfind("-jm", 0) == 0 && lower[3] >= '0' && lower[3] <= '4') {
        c.level = lower[3] - '0';
        return true;
    }
    // The comma expression sets the flag and then returns true. -r2 means the same as -r1 here.
    if (lower == "-r" || lower == "-r1" || lower == "-r2") return c.recurse = true, true;
    if (lower == "-r0") return c.recurse = false, true;
    if (lower == "-x" || lower == "-x1") return c.storeFolders = true, true;
    if (lower == "-x0") return c.storeFolders = false, true;
    if (lower == "-a" || lower == "-a1") return c.includeHidden = true, true;
    if (lower == "-a0") return c.includeHidden = false, true;
    if (lower == "-y" || lower == "-y1" || lower == "-y1c1" || lower == "-c1y1")
        return c.overwrite = true, true;
    if (lower == "-y0" || lower == "-c" || lower == "-c1" || lower == "-jy" || lower == "-jy1")
        return true; // keep existing files (the default unless -y1 is given)
    // Accepted for the command lines the program builds; their meaning is fixed in our own
    // behaviour (see docs/lzh-library.md): -z2 compress every file, -gn2 names stored as
    // given in UTF-8, -gm no prompts or message boxes, -jf0 never store the root.
    static const char* const kFixed[] = {"-z", "-z0", "-z1", "-z2", "-gn", "-gn0", "-gn1",
                                         "-gn2", "-gm", "-gm0", "-gm1", "-jf", "-jf0", "-jf1"};
    // Each of these is accepted and changes nothing in the Command.
    for (const char* f : kFixed)
        if (lower == f) return true;
    return false;
}

// Tokens are read left to right. Switches may stand anywhere. The first bare token is the verb and
// the second is the archive. After that, for x and e, a token ending in a separator becomes the
// target folder (a later one replaces an earlier one), and every other token becomes a file.
// Example: "x -y1 data.lzh out/ *.txt" gives verb x, overwrite on, archive data.lzh, target out/
// and pattern *.txt.
int ParseCommand(const char* line, Command& c) {
    if (!line) return ARC_ERROR_COMMAND_NAME;
    std::vector<std::string> tokens = arc::TokenizeCommandLine(line);
    for (const std::string& t : tokens) {
        // A lone "-" has size 1, so it is not taken as a switch; it becomes the verb, the archive
        // or a file like any other token.
        if (t.size() > 1 && t[0] == '-') {
            if (!ParseSwitch(t, c)) return ARC_ERROR_COMMAND_NAME;
        } else if (t.empty()) {
            continue;
        } else if (c.verb == 0) {
            // Only a single letter is a verb, so a word such as "add" is rejected.
            if (t.size() != 1) return ARC_ERROR_COMMAND_NAME;
            char v = char(std::tolower(static_cast<unsigned char>(t[0])));
            if (std::string_view("auxelt").find(v) == std::string_view::npos)
                return ARC_ERROR_COMMAND_NAME;
            c.verb = v;
        } else if (c.archive.empty()) {
            c.archive = t;
        } else if ((c.verb == 'x' || c.verb == 'e') && (t.back() == '/' || t.back() == '\\')) {
            c.targetDir = t;
        } else {
            c.files.push_back(t);
        }
    }
    // Both a verb and an archive must be present, or the whole line is refused.
    if (c.verb == 0 || c.archive.empty()) return ARC_ERROR_COMMAND_NAME;
    return ARC_OK;
}

// Entry patterns: a pattern without folder matches the entry's file name in any folder; one
// with a folder matches the entry's folder exactly and its name by wildcard; a leading '/'
// anchors a pattern at the top: "/a.txt" matches a.txt but not docs/a.txt. Letters are
// compared without regard to ASCII case.
bool MatchesPatterns(const std::vector<std::string>& patterns, std::string_view entryName) {
    // An empty pattern list selects every entry.
    if (patterns.empty()) return true;
    std::string name(entryName);
    while (!name.empty() && name.back() == '/') name.pop_back();
    name.erase(0, std::min(name.find_first_not_of('/'), name.size()));
    std::string_view base = arc::BaseName(name);
    std::string_view dir = arc::DirName(name);
    for (const std::string& raw : patterns) {
        std::string p = arc::NormalizeSeparators(raw);
        const bool anchored = !p.empty() && p[0] == '/';
        while (!p.empty() && p[0] == '/') p.erase(0, 1);
        if (p.find('/') == std::string::npos) {
            // A pattern without a folder matches the base name at any depth, unless it is
            // anchored: "*.txt" matches docs/a.txt, while "/a.txt" matches only an a.txt that has
            // no folder.
            if ((!anchored || dir.empty()) && arc::WildcardMatch(p, base)) return true;
        } else if (EqualNoCase(arc::DirName(p), dir) && arc::WildcardMatch(arc::BaseName(p), base)) {
            return true;
        }
    }
    return false;
}

std::string ResolveExistingArchive(const std::string& path) {
    // A path that exists, or that already ends in .lzh, is used as given.
    if (Exists(path) || HasLzhExtension(path)) return path;
    // Otherwise ".LZH" is tried first and then ".lzh". The bare path comes back when neither
    // exists, and the index reader then reports it.
    for (const char* ext : {".LZH", ".lzh"})
        if (Exists(path + ext)) return path + ext;
    return path;
}

// Builds one report line: the tag left-aligned in 7 columns, the method in 5, both sizes
// right-aligned in 12 each, then the ratio. The ratio comes in per mille and is printed as tenths
// of a percent, so 473 prints " 47.3%". The name is appended after the buffer, so its length is
// not limited by the 96 bytes.
std::string FormatLine(const char* tag, const std::string& method, uint64_t original,
                       uint64_t packed, const std::string& name) {
    char buf[96];
    unsigned ratio = arc::RatioPerMille(original, packed);
    snprintf(buf, sizeof buf, "%-7s %-5s %12llu %12llu %3u.%u%%  ", tag, method.c_str(),
             (unsigned long long)original, (unsigned long long)packed, ratio / 10, ratio % 10);
    return buf + name;
}

// A full disk or an exceeded quota maps to the disk-space code; any other errno maps to
// cannot-write.
int WriteErrorCode(int err) { return err == ENOSPC || err == EDQUOT ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE; }

// ---- Creating and updating ------------------------------------------------------------------

struct Level {
    const char* method;
    lzh::EncoderOptions options;
};

// Level 0 stores the data. Levels 1 to 3 select -lh5-, -lh6- and -lh7-. Level 4, and any value
// above it, selects -lh7- with larger values in the two numeric fields than level 3.
Level LevelFor(int jm) {
    Level l{"-lh0-", {}};
    switch (jm) {
    case 0: break;
    case 1: l = {"-lh5-", {lzh::Method::Lh5, 32, 64, true, 65535}}; break;
    case 2: l = {"-lh6-", {lzh::Method::Lh6, 48, 96, true, 65535}}; break;
    case 3: l = {"-lh7-", {lzh::Method::Lh7, 64, 128, true, 65535}}; break;
    default: l = {"-lh7-", {lzh::Method::Lh7, 256, 256, true, 65535}}; break;
    }
    return l;
}

// Wraps the work file and tracks the append position itself. WriteEntry can then note where a
// header starts, rewrite it later with WriteAt without disturbing that position, and cut a
// half-written entry off with Truncate. error() holds the code mapped from the errno of the latest
// failure.
class ArchiveWriter {
public:
    explicit ArchiveWriter(arc::AtomicFile& file) : file_(file) {}

    // pos_ advances only when the whole block was written.
    bool Write(const void* data, size_t size) {
        if (!file_.Write(data, size)) {
            error_ = WriteErrorCode(errno);
            return false;
        }
        pos_ += size;
        return true;
    }
    bool WriteAt(uint64_t offset, const std::vector<uint8_t>& data) {
        // pwrite leaves the descriptor's offset where it was, so later Write calls go on appending
        // after the data; pos_ is left unchanged too.
        if (pwrite(file_.fd(), data.data(), data.size(), off_t(offset)) != ssize_t(data.size())) {
            error_ = WriteErrorCode(errno);
            return false;
        }
        return true;
    }
    bool Truncate(uint64_t offset) {
        // Both the file length and the descriptor offset are moved back, so the next Write
        // overwrites from offset; pos_ follows.
        if (ftruncate(file_.fd(), off_t(offset)) != 0 ||
            lseek(file_.fd(), off_t(offset), SEEK_SET) != off_t(offset)) {
            error_ = WriteErrorCode(errno);
            return false;
        }
        pos_ = offset;
        return true;
    }
    uint64_t pos() const { return pos_; }
    int error() const { return error_; }

private:
    arc::AtomicFile& file_;
    uint64_t pos_ = 0;
    int error_ = ARC_OK;
};

// A folder entry carries its whole stored path as the folder and an empty name. A file is split at
// its last '/': "docs/a.txt" gives folder "docs" and name "a.txt".
void SplitStored(const std::string& stored, lzh::HeaderFields& h, bool isDirectory) {
    if (isDirectory) {
        h.folder = stored;
        h.name.clear();
    } else {
        h.folder = std::string(arc::DirName(stored));
        h.name = std::string(arc::BaseName(stored));
    }
}

// Clamps into unsigned 32 bits: times before 1970 become 0, and times beyond the range become
// UINT32_MAX.
uint32_t ClampTime(time_t t) { return t < 0 ? 0 : t > time_t(UINT32_MAX) ? UINT32_MAX : uint32_t(t); }

// Counts the bytes of one entry for the progress report once only, also when the entry is read
// a second time to be stored after compressing it did not pay.
struct EntryProgress {
    arc::Progress& progress;
    // The highest read position already reported to progress.
    uint64_t counted = 0;
    // The entry's data has been read up to `position`. False when the caller asked to stop.
    bool ReadUpTo(uint64_t position) {
        // A second pass over bytes already counted reports nothing new and only checks for a stop.
        // Example: compressing reads 1000 bytes, then storing reads again up to 600 and up to
        // 1000, and both add 0.
        if (position <= counted) return !progress.Stopped();
        uint64_t n = position - counted;
        counted = position;
        return progress.Advance(n);
    }
};

// Copies the file's bytes as they are; fills size and CRC.
bool StoreData(int in, ArchiveWriter& out, uint64_t& size, uint16_t& crc, int& readError,
               EntryProgress& progress) {
    std::vector<uint8_t> buf(1 << 16);
    size = 0;
    crc = 0;
    // Reads to end of file; each chunk is added to the CRC, written, then reported. When the write
    // fails, readError stays ARC_OK, so the caller can tell a read failure from a write failure.
    while (true) {
        ssize_t n = read(in, buf.data(), buf.size());
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            readError = ARC_ERROR_CANNOT_READ;
            return false;
        }
        if (n == 0) return true;
        crc = lzh::Crc16(crc, buf.data(), size_t(n));
        size += uint64_t(n);
        if (!out.Write(buf.data(), size_t(n))) return false;
        if (!progress.ReadUpTo(size)) {
            readError = arc::kStoppedCode;
            return false;
        }
    }
}

// Writes one new entry. Returns ARC_OK, or an error code; a source that cannot be read is
// reported and leaves nothing in the archive (the caller goes on with the others).
int WriteEntry(ArchiveWriter& out, const arc::SourceFile& f, const std::string& stored,
               const Level& level, arc::Report& report, const char* tag, arc::Progress& progress) {
    // Each entry is written in place: a header whose sizes and CRC are not yet known, then the
    // data. The header is then rebuilt with the final method, sizes and CRC and written again at
    // headerAt. A stop request is checked before anything is written.
    if (!progress.BeginEntry(stored)) return arc::kStoppedCode;
    EntryProgress entryProgress{progress};
    lzh::HeaderFields h;
    SplitStored(stored, h, f.isDirectory);
    h.mtime = ClampTime(f.st.st_mtime);
    // Only the low 16 bits of st_mode, the file type and permission bits, are kept.
    h.mode = uint32_t(f.st.st_mode) & 0xFFFF;
    // A folder entry is a header alone, with no data and zero sizes.
    if (f.isDirectory) {
        // Six bytes copy the five method characters and the terminating NUL.
        std::memcpy(h.method, "-lhd-", 6);
        std::vector<uint8_t> header = lzh::BuildLevel2Header(h);
        if (!out.Write(header.data(), header.size())) return out.error();
        report.Line(FormatLine(tag, "-lhd-", 0, 0, stored + "/"));
        progress.EndEntry();
        return ARC_OK;
    }

    int in = open(f.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // A path that cannot be opened, or that is not a regular file once opened, such as a FIFO or a
    // device, is reported and skipped. The caller counts it as failed and goes on.
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (in >= 0) close(in);
        report.Line("error: cannot open file. " + f.diskPath);
        return ARC_ERROR_SHARING;
    }
    // Both sizes must fit the 32-bit header fields, so 0xFFFFFFFF and above is refused before any
    // byte is written.
    if (uint64_t(st.st_size) >= 0xFFFFFFFFull) {
        close(in);
        report.Line("error: file too large for LZH (4 GiB or more). " + f.diskPath);
        return ARC_ERROR_NOT_SUPPORT;
    }
    uint64_t headerAt = out.pos();
    std::memcpy(h.method, level.method, 6);
    // This header carries the chosen method but no sizes or CRC yet; it is replaced at headerAt
    // once they are known.
    std::vector<uint8_t> header = lzh::BuildLevel2Header(h);
    if (!out.Write(header.data(), header.size())) {
        close(in);
        return out.error();
    }
    uint64_t dataAt = out.pos();
    uint64_t original = 0;
    uint16_t crc = 0;
    int readError = ARC_OK;
    // Level 0 and empty files skip the encoder and go straight to storing.
    bool stored_ = std::strcmp(level.method, "-lh0-") == 0 || st.st_size == 0;
    if (!stored_) {
        // Compressed data that grows past the original size stops the encoder early; the
        // entry is then stored instead.
        uint64_t limit = uint64_t(st.st_size);
        bool tooBig = false;
        lzh::EncoderOptions encoderOptions = level.options;
        encoderOptions.sizeHint = uint64_t(st.st_size);
        encoderOptions.giveUpRatio = 0.995;
        lzh::Encoder enc(encoderOptions, [&](const uint8_t* d, size_t n) {
            // The output callback refuses any chunk that would bring the compressed data to the
            // original size or beyond. For a 1000-byte file, a chunk taking the packed size from
            // 990 to 1010 sets tooBig and makes the encoder fail.
            if (out.pos() - dataAt + n >= limit) {
                tooBig = true;
                return false;
            }
            return out.Write(d, n);
        });
        std::vector<uint8_t> buf(1 << 18);
        bool ok = true;
        while (ok) {
            ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                readError = ARC_ERROR_CANNOT_READ;
                ok = false;
                break;
            }
            if (n == 0) break;
            crc = lzh::Crc16(crc, buf.data(), size_t(n));
            original += uint64_t(n);
            ok = enc.Write(buf.data(), size_t(n));
            // A stop request ends the entry at once; the caller gives up the whole work file, so
            // the partial entry is never committed.
            if (ok && !entryProgress.ReadUpTo(original)) {
                close(in);
                return arc::kStoppedCode;
            }
        }
        if (ok) ok = enc.Finish();
        // A real write failure ends the entry with the writer's code. Only encoder refusals and
        // read errors go on to the fallback below.
        if (!ok && out.error() != ARC_OK) {
            close(in);
            return out.error();
        }
        // Data too short for every decoder to read it compressed, or that does not shrink,
        // is stored instead.
        if (!ok && (enc.TailUnreadable() || enc.GaveUp())) tooBig = true;
        // Any other encoder failure without a known cause is treated as a read error, so it too
        // falls back to storing.
        if (!ok && readError == ARC_OK && !tooBig) readError = ARC_ERROR_CANNOT_READ;
        // Storing is chosen on a read error, on the size limit, when the output is not smaller
        // than the input, or when the file has reached 4 GiB by the time it was read. The
        // compressed bytes are cut off at dataAt and the source is rewound, so StoreData starts
        // again from its first byte after the unchanged header.
        if (readError != ARC_OK || tooBig || out.pos() - dataAt >= original || original >= 0xFFFFFFFFull) {
            stored_ = true;
            if (!out.Truncate(dataAt) || lseek(in, 0, SEEK_SET) != 0) {
                close(in);
                return out.error() != ARC_OK ? out.error() : ARC_ERROR_CANNOT_READ;
            }
        }
    }
    if (stored_) {
        std::memcpy(h.method, "-lh0-", 6);
        // Clearing readError gives a file that failed to read during compression a second attempt
        // as a stored entry.
        readError = ARC_OK;
        if (!StoreData(in, out, original, crc, readError, entryProgress)) {
            close(in);
            // ARC_OK here means the failure was in writing. The writer's code goes back, and the
            // caller ends the whole run on it.
            if (readError == ARC_OK) return out.error();
            if (readError == arc::kStoppedCode) return readError;
            report.Line("error: cannot read file. " + f.diskPath);
            // An unreadable source has its header and partial data cut away, so nothing of it
            // remains and the caller can go on with the next file.
            out.Truncate(headerAt);
            return readError;
        }
    }
    // Checks the descriptor against the status taken when it was opened and the number of bytes
    // actually read.
    const bool unchanged = arc::SourceUnchanged(in, st, original);
    close(in);
    if (!unchanged) {
        // Another program changed the file while it was read: what was read matches neither
        // its old nor its new content, so the entry is left out and the file reported.
        out.Truncate(headerAt);
        report.Line("error: file changed while it was read: " + f.diskPath);
        return ARC_ERROR_CANNOT_READ;
    }
    // The stored pass can read more than the size seen at open if the file grew in between.
    if (original >= 0xFFFFFFFFull) {
        out.Truncate(headerAt);
        report.Line("error: file too large for LZH (4 GiB or more). " + f.diskPath);
        return ARC_ERROR_NOT_SUPPORT;
    }
    // The packed size is every byte written after the header.
    uint64_t packed = out.pos() - dataAt;
    h.packedSize = uint32_t(packed);
    h.originalSize = uint32_t(original);
    h.crc = crc;
    // The final header carries -lh0- when the entry fell back to storing. WriteAt leaves the
    // append position after the data.
    if (!out.WriteAt(headerAt, lzh::BuildLevel2Header(h))) return out.error();
    report.Line(FormatLine(tag, h.method, original, packed, stored));
    progress.EndEntry();
    return ARC_OK;
}

// Copies an old entry's raw bytes, header and data as they stand, by pread at an explicit offset.
// A read that returns 0 before size bytes are copied, as on a shortened file, fails the copy.
bool CopyRange(int in, uint64_t offset, uint64_t size, ArchiveWriter& out) {
    std::vector<uint8_t> buf(1 << 16);
    while (size > 0) {
        size_t want = size_t(std::min<uint64_t>(size, buf.size()));
        ssize_t n = pread(in, buf.data(), want, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!out.Write(buf.data(), size_t(n))) return false;
        offset += uint64_t(n);
        size -= uint64_t(n);
    }
    return true;
}

// A path is hidden when any of its components starts with '.': ".profile" and "docs/.git/x" are
// hidden, "a.b/c" is not. Empty components, as from "//", are skipped.
bool IsHiddenPath(const std::string& stored) {
    size_t start = 0;
    while (start < stored.size()) {
        size_t end = stored.find('/', start);
        if (end == std::string::npos) end = stored.size();
        if (end > start && stored[start] == '.') return true;
        start = end + 1;
    }
    return false;
}

// Builds the whole archive anew in a work file. Old entries come first in their old order, each
// copied or replaced; new picks are appended after them; then the end mark is written and Commit
// is called. Any stop or write failure before Commit leaves the existing archive as it was.
int CreateOrUpdate(const Command& c, arc::Report& report, arc::Progress& progress) {
    std::string archive = c.archive;
    // A name without the extension gets ".LZH": "backup" becomes "backup.LZH".
    if (!HasLzhExtension(archive)) archive += ".LZH";
    report.Line("Archive: " + archive);
    // Every run of the archive, also one that finds nothing to change, cleans up after an
    // earlier run that was killed while writing.
    arc::RemoveStalePartials(archive);

    lzh::ArchiveIndex old;
    struct stat archiveSt {};
    // A missing archive is simply created.
    bool haveOld = stat(archive.c_str(), &archiveSt) == 0;
    if (haveOld) {
        int r = lzh::ReadArchiveIndex(archive, old);
        // An existing archive that cannot be indexed is refused rather than overwritten.
        if (r != ARC_OK) {
            report.Line("error: the existing archive cannot be read; it is left unchanged.");
            return r;
        }
    }

    arc::SelectOptions sel;
    sel.recurse = c.recurse;
    sel.excludes = c.excludes;
    sel.includeDirectories = c.storeFolders;
    arc::SelectResult found = arc::SelectSources(c.files, sel);
    for (const std::string& m : found.missing) report.Line("warning: not found: " + m);
    for (const std::string& u : found.unreadable) report.Line("warning: cannot list folder: " + u);

    // What goes in, by stored name (first one wins).
    struct Pick {
        const arc::SourceFile* file;
        std::string stored;
    };
    std::vector<Pick> picks;
    std::set<std::string> names;
    for (const arc::SourceFile& f : found.files) {
        // The archive itself, found by device and inode, is never added to itself, even under
        // another path.
        if (haveOld && f.st.st_dev == archiveSt.st_dev && f.st.st_ino == archiveSt.st_ino) continue;
        // Without folder storing only base names are kept, so "docs/a.txt" is stored as "a.txt",
        // and folder sources are dropped.
        std::string stored = c.storeFolders ? f.storedName : std::string(arc::BaseName(f.storedName));
        if (stored.empty() || (!c.storeFolders && f.isDirectory)) continue;
        if (!c.includeHidden && IsHiddenPath(stored)) continue;
        // A stored name containing the byte 0xFF is reported and skipped, and the other sources go
        // on.
        if (stored.find('\xff') != std::string::npos) {
            report.Line("error: name cannot be stored: " + f.diskPath);
            continue;
        }
        // When a stored name is already taken, the later source is dropped without a message.
        // Example: with -x0, two a.txt files from different folders keep only the first one.
        if (names.insert(stored).second) picks.push_back({&f, stored});
    }
    // Picking folders alone is not enough; at least one file must be selected.
    bool anyFile = std::any_of(picks.begin(), picks.end(), [](const Pick& p) { return !p.file->isDirectory; });
    if (!anyFile) {
        report.Line("error: no files matched.");
        return ARC_ERROR_NOT_FIND_FILE;
    }

    // Existing entries by name (folders without their trailing '/').
    std::map<std::string, size_t> oldByName;
    for (size_t i = 0; i < old.entries.size(); ++i) {
        std::string n = old.entries[i].name;
        while (!n.empty() && n.back() == '/') n.pop_back();
        // emplace keeps the first index when the archive holds the same name twice.
        oldByName.emplace(n, i);
    }
    // Holds, for each old entry, the index of the pick that replaces it, or -1 when the old entry
    // is copied unchanged.
    std::vector<int> replaceOld(old.entries.size(), -1); // pick index replacing entry i
    std::vector<bool> pickDone(picks.size(), false);
    size_t changes = 0;
    // A pick with a name not in the archive is a new entry. An existing name is replaced under a,
    // and under u only when the file on disk is newer. Otherwise the old entry stays and the pick
    // is marked done.
    for (size_t k = 0; k < picks.size(); ++k) {
        auto it = oldByName.find(picks[k].stored);
        if (it == oldByName.end()) {
            ++changes;
            continue;
        }
        const lzh::EntryMeta& e = old.entries[it->second];
        // Level 0 and 1 headers keep MS-DOS times with two-second steps.
        time_t diskTime = picks[k].file->st.st_mtime;
        // Example: the entry holds 100 and the file's mtime is 101. Masking gives 100, which is
        // not newer, so u leaves the entry alone.
        if (e.level < 2) diskTime &= ~time_t(1);
        bool newer = diskTime > e.mtime;
        if (c.verb == 'a' || newer) {
            replaceOld[it->second] = int(k);
            ++changes;
        } else {
            pickDone[k] = true; // kept as it is
        }
    }
    // Only u can reach this, since with a every existing name counts as a change. The archive is
    // left untouched.
    if (changes == 0) {
        report.Line("Nothing to update: every entry is as new as its file.");
        progress.Finish();
        return ARC_OK;
    }
    {
        // The totals count only picks that will be written; a folder counts as an entry but adds
        // no bytes.
        uint64_t totalBytes = 0;
        uint32_t totalEntries = 0;
        for (size_t k = 0; k < picks.size(); ++k) {
            if (pickDone[k]) continue;
            ++totalEntries;
            if (!picks[k].file->isDirectory) totalBytes += uint64_t(picks[k].file->st.st_size);
        }
        progress.SetTotal(totalBytes, totalEntries);
    }

    arc::AtomicFile file;
    if (!file.Open(archive)) {
        report.Line(std::string("error: cannot create the work file: ") + strerror(errno));
        return ARC_ERROR_TMP_OPEN;
    }
    ArchiveWriter out(file);
    Level level = LevelFor(c.level);
    int result = ARC_OK;
    size_t added = 0, updated = 0, kept = 0, failed = 0;

    // Marks the pick done before writing it, so the add loop never tries it again. Returns false,
    // ending the whole run, on a stop or a writer error. An unreadable source only counts as
    // failed, with the first such code kept in result, and the run goes on.
    auto writePick = [&](size_t k, const char* tag) -> bool {
        pickDone[k] = true;
        int r = WriteEntry(out, *picks[k].file, picks[k].stored, level, report, tag, progress);
        if (r == ARC_OK) return true;
        if (r == arc::kStoppedCode) {
            result = r;
            return false;
        }
        if (out.error() != ARC_OK) {
            result = out.error();
            return false;
        }
        ++failed;
        if (result == ARC_OK) result = r;
        return true;
    };

    // The old archive is opened for reading on its own descriptor, to copy entries out of it.
    int oldFd = -1;
    if (haveOld) {
        oldFd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        if (oldFd < 0) return ARC_ERROR_ARC_FILE_OPEN;
    }
    bool ok = true;
    // Walks the old entries in archive order; the raw range of each kept entry, header and data,
    // is copied unchanged.
    for (size_t i = 0; ok && i < old.raw.size(); ++i) {
        if (replaceOld[i] >= 0) {
            size_t before = failed;
            ok = writePick(size_t(replaceOld[i]), "update");
            // An entry counts as updated only when its replacement was written without a new
            // failure.
            if (ok && failed == before) ++updated;
            // A replacement that failed to read keeps the old entry rather than losing it.
            if (ok && failed != before) ok = CopyRange(oldFd, old.raw[i].offset, old.raw[i].totalSize, out);
        } else {
            ok = CopyRange(oldFd, old.raw[i].offset, old.raw[i].totalSize, out);
            ++kept;
        }
    }
    if (oldFd >= 0) close(oldFd);
    // The picks still not done are names that were not in the archive; they are appended in
    // selection order.
    for (size_t k = 0; ok && k < picks.size(); ++k) {
        if (pickDone[k]) continue;
        size_t before = failed;
        ok = writePick(k, "add");
        if (ok && failed == before) ++added;
    }
    // After a stop, the stop line is reported and the work file is never committed.
    if (!ok && result == arc::kStoppedCode) {
        report.Line(arc::kStoppedLine);
        return result;
    }
    if (!ok) {
        report.Line("error: writing the archive failed; nothing was changed.");
        return result != ARC_OK ? result : (out.error() != ARC_OK ? out.error() : ARC_ERROR_CANNOT_READ);
    }
    // A single zero byte after the last entry ends the archive.
    const uint8_t endMark = 0;
    if (!out.Write(&endMark, 1) || !file.Commit()) {
        report.Line("error: writing the archive failed; nothing was changed.");
        return out.error() != ARC_OK ? out.error() : WriteErrorCode(errno);
    }
    progress.Finish();
    report.Line(std::to_string(added) + " added, " + std::to_string(updated) + " updated, " +
                std::to_string(kept) + " kept, " + std::to_string(failed) + " failed.");
    // The archive is committed even when some sources failed; result then carries the first of
    // their codes.
    return result;
}

// ---- Extracting, testing, listing -----------------------------------------------------------

struct ExtractContext {
    const Command* cmd;
    arc::Report* report;
    arc::Progress* progress;
    std::string target;
    bool extract = true; // false: test only
    bool list = false;
    // Counts the entries that match the patterns, listing included; no match at all becomes
    // ARC_ERROR_NOT_FIND_FILE.
    size_t matched = 0;
    // Only Fail sets this, so it holds the first error met.
    int result = ARC_OK;
    // The folders last written to (none: each file walks from the target).
    arc::FolderCache* folderCache = nullptr;
    // Folders made from folder entries, given their times once their files are written.
    std::vector<std::pair<std::string, time_t>> folders;
    // Keeps the first error; later failures are still reported as lines but do not replace the
    // code.
    void Fail(int code) {
        if (result == ARC_OK) result = code;
    }
};

// Called once for each entry by the visitors. It returns ARC_OK to go on even after this entry
// failed, having recorded the failure with Fail; it returns kStoppedCode only on a stop request.
// Checks run in this order: pattern, listing, unsafe name, link, folder, method. The data is then
// streamed while it is counted and its CRC is computed.
int ExtractOne(void* ctxp, const lzh::EntryMeta& meta, lzh::EntryReader& reader) {
    ExtractContext& ctx = *static_cast<ExtractContext*>(ctxp);
    if (!MatchesPatterns(ctx.cmd->files, meta.name)) return ARC_OK;
    ++ctx.matched;
    // A listing prints the header fields without reading any data.
    if (ctx.list) {
        ctx.report->Line(FormatLine("", meta.method, meta.originalSize, meta.packedSize, meta.name));
        return ARC_OK;
    }
    // x keeps the folder part of each name, while e writes every file straight into the target.
    bool withFolders = ctx.cmd->verb == 'x';
    // A name that climbs out of the target is refused only when extracting; a test still reads its
    // data.
    if (ctx.extract && meta.climbsOut) {
        ctx.report->Line("error: unsafe name refused: " + meta.name);
        ctx.Fail(ARC_ERROR_FILE_STYLE);
        return ARC_OK;
    }
    // Symbolic links are neither written nor tested.
    if (meta.isSymlink) {
        ctx.report->Line("skipped (link): " + meta.name);
        return ARC_OK;
    }
    if (meta.isDirectory) {
        // Folder entries are made only by x; t, l and e pass over them.
        if (!ctx.extract || !withFolders) return ARC_OK;
        if (!arc::SafeRelativePath(meta.name)) {
            ctx.report->Line("error: unsafe name refused: " + meta.name);
            ctx.Fail(ARC_ERROR_FILE_STYLE);
        } else if (!arc::MakeExtractedDirectory(ctx.target, meta.name)) {
            ctx.report->Line("error: cannot create folder: " + meta.name);
            ctx.Fail(ARC_ERROR_MAKEDIRECTORY);
        } else {
            // Folder times are set after all files are written, since writing a file into a folder
            // would change the folder's time.
            ctx.folders.emplace_back(meta.name, meta.mtime);
        }
        return ARC_OK;
    }
    std::optional<std::string> rel =
        arc::SafeExtractPath(meta.name, withFolders);
    // When only testing, rel may be empty and the data is still checked.
    if (ctx.extract && !rel) {
        ctx.report->Line("error: unsafe name refused: " + meta.name);
        ctx.Fail(ARC_ERROR_FILE_STYLE);
        return ARC_OK;
    }
    if (!reader.MethodSupported()) {
        ctx.report->Line("error: unsupported method " + meta.method + ": " + meta.name);
        ctx.Fail(ARC_ERROR_METHOD);
        return ARC_OK;
    }
    arc::ExtractTarget t;
    int fd = -1;
    if (ctx.extract) {
        // Without -y an existing file is kept.
        const arc::Overwrite mode = ctx.cmd->overwrite ? arc::Overwrite::Always : arc::Overwrite::Skip;
        fd = ctx.folderCache ? arc::BeginExtractedFile(ctx.target, *rel, mode, t, *ctx.folderCache)
                             : arc::BeginExtractedFile(ctx.target, *rel, mode, t);
        // -2 means the file exists and was left alone under Skip.
        if (fd == -2) {
            ctx.report->Line("skipped (exists): " + *rel);
            return ARC_OK;
        }
        if (fd < 0) {
            ctx.report->Line(std::string("error: cannot create file: ") + *rel + ": " + strerror(errno));
            ctx.Fail(errno == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_FILE_OPEN);
            return ARC_OK;
        }
    }
    // A stop requested here discards the file that was just begun.
    if (!ctx.progress->BeginEntry(meta.name)) {
        if (fd >= 0) arc::AbortExtractedFile(t);
        return arc::kStoppedCode;
    }
    std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    uint16_t crc = 0;
    bool writeOk = true;
    while (true) {
        size_t n = reader.Read(buf.data(), buf.size());
        if (n == 0) break;
        if (!ctx.progress->Advance(n)) {
            if (fd >= 0) arc::AbortExtractedFile(t);
            return arc::kStoppedCode;
        }
        total += n;
        // The decoder gave more bytes than the header states. Reading stops and the size check
        // below reports a CRC error; for example, a size of 100 with 150 bytes decoded.
        if (total > meta.originalSize) break;
        crc = lzh::Crc16(crc, buf.data(), n);
        if (fd >= 0) {
            const uint8_t* p = buf.data();
            size_t left = n;
            // Handles partial writes and retries after EINTR; a write that returns 0 counts as a
            // failure.
            while (left > 0) {
                ssize_t w = write(fd, p, left);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    writeOk = false;
                    break;
                }
                p += w;
                left -= size_t(w);
            }
            if (!writeOk) break;
        }
    }
    if (!writeOk) {
        // errno is saved before AbortExtractedFile can change it.
        int e = errno;
        arc::AbortExtractedFile(t);
        ctx.report->Line("error: cannot write: " + meta.name);
        ctx.Fail(e == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE);
        return ARC_OK;
    }
    // Both the size and the CRC must match. A file already begun is discarded, so a damaged entry
    // leaves nothing on disk.
    if (total != meta.originalSize || crc != meta.crc) {
        if (fd >= 0) arc::AbortExtractedFile(t);
        ctx.report->Line("error: CRC error: " + meta.name);
        ctx.Fail(ARC_ERROR_FILE_CRC);
        return ARC_OK;
    }
    if (fd >= 0) {
        // Permission bits come from the Unix mode when the header has one, keeping only 0777.
        // Otherwise the DOS read-only bit (0x01) gives 0444, and its absence gives 0644.
        mode_t mode = meta.hasUnixMode ? mode_t(meta.unixMode & 0777)
                                       : ((meta.dosAttributes & 0x01) ? 0444 : 0644);
        if (!arc::FinishExtractedFile(t, meta.mtime, mode)) {
            ctx.report->Line("error: cannot finish file: " + *rel);
            ctx.Fail(ARC_ERROR_CANNOT_WRITE);
            return ARC_OK;
        }
        ctx.report->Line(FormatLine("extract", meta.method, meta.originalSize, meta.packedSize, *rel));
    } else {
        // A test reports "ok" under the entry's stored name.
        ctx.report->Line(FormatLine("ok", meta.method, meta.originalSize, meta.packedSize, meta.name));
    }
    ctx.progress->EndEntry();
    return ARC_OK;
}

// The path an entry writes below the target, as ExtractOne decides it; empty for an entry
// that writes nothing. Folder entries end in '/'.
std::string EntryPath(const ExtractContext& ctx, const lzh::EntryMeta& meta) {
    // Repeats ExtractOne's decisions without touching the disk, so the entries' target paths are
    // known before any worker starts.
    if (!MatchesPatterns(ctx.cmd->files, meta.name) || meta.climbsOut || meta.isSymlink) return {};
    const bool withFolders = ctx.cmd->verb == 'x';
    if (meta.isDirectory) {
        if (!withFolders) return {};
        std::optional<std::string> rel = arc::SafeRelativePath(meta.name);
        // A folder path gets a trailing '/', so it differs from a file of the same name.
        return rel ? *rel + "/" : std::string();
    }
    return arc::SafeExtractPath(meta.name, withFolders).value_or(std::string());
}

// ExtractOne for every entry on two threads, each with a context of its own; the report
// lines and the first error come out in archive order as from one thread.
int ExtractInParallel(const std::string& archive, const lzh::ArchiveIndex& index,
                      ExtractContext& ctx) {
    // One descriptor, opened here, is shared by every VisitEntry call.
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ARC_ERROR_ARC_FILE_OPEN;
    std::vector<std::string> paths(index.entries.size());
    for (size_t i = 0; i < paths.size(); ++i) paths[i] = EntryPath(ctx, index.entries[i]);
    const unsigned threads = arc::ExtractionThreads();
    // Each worker gets a copy of ctx with its own folder cache and with its counters and folder
    // list cleared. The workers share no mutable context, and their results are merged afterwards.
    std::vector<ExtractContext> contexts(threads, ctx);
    std::vector<std::unique_ptr<arc::FolderCache>> caches(threads);
    for (unsigned w = 0; w < threads; ++w) {
        caches[w] = std::make_unique<arc::FolderCache>();
        contexts[w].folderCache = caches[w].get();
        contexts[w].matched = 0;
        contexts[w].result = ARC_OK;
        contexts[w].folders.clear();
    }
    std::vector<arc::EntryOutcome> outcomes;
    const bool finished = arc::RunEntryUnits(
        arc::PlanEntryUnits(paths), paths.size(), threads, *ctx.progress,
        [&](unsigned w, size_t i, arc::EntryOutcome& out) {
            ExtractContext& c = contexts[w];
            // Report lines of each entry go to a private Report whose text is kept in the entry's
            // outcome, so the main thread can print everything in archive order.
            arc::Report lines;
            c.report = &lines;
            c.result = ARC_OK;
            const int r = lzh::VisitEntry(fd, index, i, &c, ExtractOne);
            out.lines = lines.Text();
            // A stop takes precedence over the entry's own error.
            out.code = r == arc::kStoppedCode ? r : c.result;
            // The pointer is cleared so that the context never keeps pointing at the local Report
            // after the entry is done.
            c.report = nullptr;
            // Returning false tells RunEntryUnits that a stop was requested.
            return r != arc::kStoppedCode;
        },
        outcomes);
    close(fd);
    bool stopped = !finished;
    for (const ExtractContext& c : contexts) {
        ctx.matched += c.matched;
        ctx.folders.insert(ctx.folders.end(), c.folders.begin(), c.folders.end());
    }
    // Outcomes are walked in archive order; entries that never ran, as after a stop, print
    // nothing.
    for (const arc::EntryOutcome& out : outcomes) {
        if (!out.done) continue;
        // Splits the worker's text at each '\n' and passes the lines, one by one, to the main
        // report.
        for (size_t at = 0; at < out.lines.size();) {
            size_t end = out.lines.find('\n', at);
            ctx.report->Line(std::string_view(out.lines).substr(at, end - at));
            at = end + 1;
        }
        // Per-entry errors are passed through Fail in archive order, so the first one kept is the
        // same as from a single thread.
        if (out.code == arc::kStoppedCode)
            stopped = true;
        else if (out.code != ARC_OK)
            ctx.Fail(out.code);
    }
    return stopped ? arc::kStoppedCode : ARC_OK;
}

int ExtractTestOrList(const Command& c, arc::Report& report, arc::Progress& progress) {
    std::string archive = ResolveExistingArchive(c.archive);
    report.Line("Archive: " + archive);
    lzh::ArchiveIndex index;
    int r = lzh::ReadArchiveIndex(archive, index);
    if (r != ARC_OK) return r;
    // An archive with no entries is reported as not an archive.
    if (index.entries.empty()) return ARC_ERROR_NOT_ARC_FILE;
    ExtractContext ctx;
    ctx.cmd = &c;
    ctx.report = &report;
    ctx.progress = &progress;
    // A listing sets no totals. The other verbs count only matching files: folders and links add
    // neither bytes nor entries.
    if (c.verb != 'l') {
        uint64_t bytes = 0;
        uint32_t count = 0;
        for (const lzh::EntryMeta& e : index.entries) {
            if (e.isDirectory || e.isSymlink || !MatchesPatterns(c.files, e.name)) continue;
            bytes += e.originalSize;
            ++count;
        }
        progress.SetTotal(bytes, count);
    }
    // Without a target folder, files are written below the current folder.
    ctx.target = c.targetDir.empty() ? "." : c.targetDir;
    ctx.extract = c.verb == 'x' || c.verb == 'e';
    ctx.list = c.verb == 'l';
    // The folder cache for the single-thread path; ExtractInParallel gives each worker its own.
    arc::FolderCache folders;
    ctx.folderCache = &folders;
    // Entries are independent: an extraction that our own decoders read whole runs on two
    // threads (a test or a listing stays on one, so that it reports every entry by name).
    if (ctx.extract && lzh::ReadsEveryEntry(index) && arc::ExtractionThreads() > 1)
        r = ExtractInParallel(archive, index, ctx);
    else
        r = lzh::VisitEntries(archive, index, &ctx, ExtractOne);
    // Inner folders first: setting a folder's time after its sub-folders keeps it.
    std::sort(ctx.folders.begin(), ctx.folders.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // Folders made from folder entries get their stored times here, after every file is in place.
    for (const auto& [name, mtime] : ctx.folders) arc::SetExtractedDirectoryTime(ctx.target, name, mtime);
    if (r == arc::kStoppedCode) report.Line(arc::kStoppedLine);
    // A stop or an index error returns before the no-match check.
    if (r != ARC_OK) return r;
    if (ctx.matched == 0) {
        report.Line("error: no entry matched.");
        return ARC_ERROR_NOT_FIND_FILE;
    }
    if (c.verb != 'l') progress.Finish();
    // Either the first per-entry error or ARC_OK.
    return ctx.result;
}

// ---- Listing handles ------------------------------------------------------------------------

struct ListHandle {
    // The index is shared with the cache through shared_ptr, so a later LoadIndex that replaces
    // the cache does not free an index still being listed.
    std::shared_ptr<const lzh::ArchiveIndex> index;
    std::string pattern;
    // The position of the next entry FindFrom examines.
    size_t next = 0;
    // Set by UnlhaFindFirst; UnlhaFindNext is refused until it is.
    bool searching = false;
};

// The index of the archive read last, kept while the file is unchanged (same file, size and
// modification time): the program checks the archive, counts its entries and then opens it
// to list them, and the headers are read only once. Time stamps advance in coarse steps, so
// a file changed moments before it was read could be changed again without its time
// changing: such a file is not kept.
struct IndexCache {
    std::string path;
    struct stat st {};
    std::shared_ptr<const lzh::ArchiveIndex> index;
    // A read that failed is cached too, with its code.
    int result = ARC_OK;
};
// Guards gCache; LoadIndex takes it only around the lookup and the update, never while reading
// headers.
std::mutex gCacheLock;
IndexCache gCache;

// A hit needs the same path, device, inode, size and modification time to the nanosecond; it then
// also returns the cached result code. On a miss the headers are read outside the lock.
int LoadIndex(const std::string& path, std::shared_ptr<const lzh::ArchiveIndex>& out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return ARC_ERROR_NOT_FIND_ARC_FILE;
    {
        std::lock_guard<std::mutex> lock(gCacheLock);
        if (gCache.index && gCache.path == path && gCache.st.st_dev == st.st_dev &&
            gCache.st.st_ino == st.st_ino && gCache.st.st_size == st.st_size &&
            gCache.st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
            gCache.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec) {
            out = gCache.index;
            return gCache.result;
        }
    }
    auto index = std::make_shared<lzh::ArchiveIndex>();
    int r = lzh::ReadArchiveIndex(path, *index);
    out = index;
    // A file modified less than two seconds ago is returned without being cached. Example: with
    // mtime 1000, a read at 1001 is not cached, and one at 1002 is.
    if (time(nullptr) < st.st_mtim.tv_sec + 2) return r;
    std::lock_guard<std::mutex> lock(gCacheLock);
    gCache.path = path;
    gCache.st = st;
    gCache.index = index;
    gCache.result = r;
    out = index;
    return r;
}

ListHandle* Lookup(HARC h) {
    std::lock_guard<std::mutex> lock(gHandlesLock);
    // Only registered handles are cast back; an unknown or closed value gives null.
    return gHandles.count(h) ? reinterpret_cast<ListHandle*>(h) : nullptr;
}

void Fill(const lzh::EntryMeta& e, EntryInfo* info) {
    // The whole struct is zeroed first, so every field not set below reads 0. The strings are
    // copied by CopyField, given each field's size.
    std::memset(info, 0, sizeof *info);
    arc::SetEntrySizes(info, e.originalSize, e.packedSize);
    info->dwCRC = e.crc;
    info->uFlag = 0;
    info->uOSType = e.osType;
    // The ratio is stored in per mille, as FormatLine also receives it.
    info->wRatio = arc::RatioPerMille(e.originalSize, e.packedSize);
    info->wDate = arc::DosDate(e.mtime);
    info->wTime = arc::DosTime(e.mtime);
    arc::CopyField(info->szFileName, sizeof info->szFileName, e.name);
    arc::CopyField(info->szAttribute, sizeof info->szAttribute, arc::DosAttributeText(e.dosAttributes));
    arc::CopyField(info->szMode, sizeof info->szMode, e.method);
}

// Searches from h->next and moves it past the match, so the next call resumes after it. An empty
// pattern matches every entry. At the end it returns ARC_END_OF_LIST, and later calls keep doing
// so until FindFirst resets the position.
int FindFrom(ListHandle* h, EntryInfo* info) {
    std::vector<std::string> patterns;
    if (!h->pattern.empty()) patterns.push_back(h->pattern);
    while (h->next < h->index->entries.size()) {
        const lzh::EntryMeta& e = h->index->entries[h->next++];
        if (MatchesPatterns(patterns, e.name)) {
            if (info) Fill(e, info);
            return 0;
        }
    }
    return ARC_END_OF_LIST;
}

// Performs ExtractOne's data check without writing anything. Folders and links pass, an
// unsupported method fails, and reading stops as soon as more bytes arrive than the header states.
int CheckFull(void*, const lzh::EntryMeta& meta, lzh::EntryReader& reader) {
    if (meta.isDirectory || meta.isSymlink) return ARC_OK;
    if (!reader.MethodSupported()) return ARC_ERROR_METHOD;
    std::vector<uint8_t> buf(1 << 16);
    uint64_t total = 0;
    uint16_t crc = 0;
    while (size_t n = reader.Read(buf.data(), buf.size())) {
        total += n;
        if (total > meta.originalSize) return ARC_ERROR_FILE_CRC;
        crc = lzh::Crc16(crc, buf.data(), n);
    }
    return total == meta.originalSize && crc == meta.crc ? ARC_OK : ARC_ERROR_FILE_CRC;
}

} // namespace

extern "C" {

ARC_EXPORT int Unlha(ARC_HWND, const char* cmdLine, char* output, uint32_t outputSize) {
    // try_to_lock makes a concurrent call fail at once instead of queueing behind the running one.
    std::unique_lock<std::mutex> busy(gBusy, std::try_to_lock);
    if (!busy.owns_lock()) return ARC_ERROR_ALREADY_RUNNING;
    arc::Report report;
    arc::Progress progress;
    Command c;
    int r = ParseCommand(cmdLine, c);
    if (r != ARC_OK) {
        report.Line("error: command line not understood.");
    } else if (c.verb == 'a' || c.verb == 'u') {
        r = CreateOrUpdate(c, report, progress);
    } else {
        r = ExtractTestOrList(c, report, progress);
    }
    // Any error adds its code as four or more hexadecimal digits to the report.
    if (r != ARC_OK) {
        char code[32];
        snprintf(code, sizeof code, "result: 0x%04X", unsigned(r));
        report.Line(code);
    }
    // The report is copied only when a buffer with room is given.
    if (output && outputSize > 0) report.CopyTo(output, outputSize);
    return r;
}

ARC_EXPORT int UnlhaCheckArchive(const char* archivePath, int mode) {
    // Returns 1 for a valid archive and 0 otherwise. Modes below 2 check the headers only.
    if (!archivePath) return 0;
    std::shared_ptr<const lzh::ArchiveIndex> index;
    // A readable archive with no entries still counts as invalid.
    if (LoadIndex(archivePath, index) != ARC_OK || index->entries.empty()) return 0;
    // Mode 2 and above also decode every entry and compare its CRC.
    if (mode >= 2 && lzh::VisitEntries(archivePath, nullptr, CheckFull) != ARC_OK) return 0;
    return 1;
}

ARC_EXPORT int UnlhaGetFileCount(const char* archivePath) {
    // Returns -1 when the archive is missing or cannot be read; larger counts are clamped to
    // INT_MAX.
    if (!archivePath) return -1;
    std::shared_ptr<const lzh::ArchiveIndex> index;
    if (LoadIndex(archivePath, index) != ARC_OK) return -1;
    return int(std::min<size_t>(index->entries.size(), INT_MAX));
}

// The handle is the ListHandle's address, registered in gHandles. The function returns 0 for a
// missing, unreadable or empty archive.
ARC_EXPORT HARC UnlhaOpenArchive(ARC_HWND, const char* archivePath, uint32_t) {
    if (!archivePath) return 0;
    auto h = std::make_unique<ListHandle>();
    if (LoadIndex(archivePath, h->index) != ARC_OK || h->index->entries.empty()) return 0;
    // Ownership leaves the unique_ptr here; UnlhaCloseArchive deletes the object.
    HARC id = reinterpret_cast<HARC>(h.release());
    std::lock_guard<std::mutex> lock(gHandlesLock);
    gHandles.insert(id);
    return id;
}

ARC_EXPORT int UnlhaFindFirst(HARC harc, const char* pattern, EntryInfo* info) {
    ListHandle* h = Lookup(harc);
    if (!h) return ARC_ERROR_HARC_ISNOT_OPENED;
    // A null pattern is kept as empty, which matches every entry.
    h->pattern = pattern ? pattern : "";
    h->next = 0;
    h->searching = true;
    return FindFrom(h, info);
}

ARC_EXPORT int UnlhaFindNext(HARC harc, EntryInfo* info) {
    ListHandle* h = Lookup(harc);
    if (!h) return ARC_ERROR_HARC_ISNOT_OPENED;
    if (!h->searching) return ARC_ERROR_NOT_SEARCH_MODE;
    return FindFrom(h, info);
}

ARC_EXPORT int UnlhaCloseArchive(HARC harc) {
    std::lock_guard<std::mutex> lock(gHandlesLock);
    // Erasing and deleting under the same lock, so a handle is freed at most once.
    if (!gHandles.erase(harc)) return ARC_ERROR_HARC_ISNOT_OPENED;
    delete reinterpret_cast<ListHandle*>(harc);
    return 0;
}

ARC_EXPORT uint16_t UnlhaGetVersion(void) { return kVersion; }

ARC_EXPORT int UnlhaSetProgressCallback(ArcProgressCallback callback, void* userData) {
    // The callback is registered through arc::SetThreadProgressCallback, and the call always
    // reports success.
    arc::SetThreadProgressCallback(callback, userData);
    return ARC_OK;
}

// The library never shows a window or a cursor; the two modes are kept only so that the
// calls succeed.
ARC_EXPORT int UnlhaSetBackGroundMode(int mode) {
    gBackgroundMode = mode;
    return 1;
}

ARC_EXPORT int UnlhaSetCursorMode(int mode) {
    gCursorMode = mode;
    return 1;
}

} // extern "C"
