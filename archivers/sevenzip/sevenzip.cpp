// lib7-zip32: the exported functions and the command layer (verbs, switches, sources, targets).
#include "engines.h"

#include <arc_cache.h>
#include <archiver_api.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace szlib {

namespace {

// Version number handed out unchanged by SevenZipGetVersion.
constexpr uint16_t kVersion = 100;

// Lowers ASCII letters only; every other byte, including each byte of a UTF-8 sequence, is kept as
// it is.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    size_t n = strlen(prefix);
    // Only s is lowered, so prefix must already be lower case: "-MMT=4" matches "-mmt=", but a
    // prefix of "-MMT=" would never match.
    return s.size() >= n && Lower(s.substr(0, n)) == prefix;
}

bool EndsWithSeparator(const std::string& s) {
    // Both '/' and '\' count as separators.
    return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// A target folder as given, without its trailing separators ('\' accepted as one).
std::string TargetFolder(std::string s) {
    // At least one character is kept, so "a//" becomes "a", while "///" becomes "/" rather than an
    // empty string.
    while (s.size() > 1 && EndsWithSeparator(s))
        s.pop_back();
    // A lone backslash would otherwise survive the loop, so it is turned into the root "/".
    if (s == "\\")
        s = "/";
    return s;
}

// Filled by ParseCommand from one command line and read by RunAdd or RunExtract; the defaults
// below apply when no switch sets a field.
struct Command {
    char verb = 0; // 'a', 'u', 'x', 'e', 't'
    bool zip = false;
    // 0 for -m0, 1 for -m1 and 2 for -mx; RunAdd passes it on only for ZIP archives.
    int zipLevel = 1;
    // Set by -mx, -mx9 or -mx=9; for 7z it selects level 9 instead of 5.
    bool mx = false;
    std::string method; // lower case
    bool solid = true;
    bool recurse = false;
    bool compressHeader = true;
    // -mmt= clamps this to 1..16.
    unsigned threads = 2;
    // Absent means no -p switch; a bare "-p" gives a present but empty password.
    std::optional<std::string> password;
    std::vector<std::string> excludes;
    // Left unset unless -aoa or -aos is given; RunExtract then falls back to Skip.
    std::optional<arc::Overwrite> overwrite;
    std::optional<std::string> outDir;
    std::string baseDir; // folder relative sources are taken from ("-w"); empty: the current one
    std::string archive;
    std::vector<std::string> operands;
};

// Parses a command line; returns ARC_OK or ARC_ERROR_COMMAND_NAME with the reason in error.
int ParseCommand(const std::string& line, Command& c, std::string& error) {
    // The first non-empty token is the verb, the first later token that is not a switch is the
    // archive, and every further one is an operand.
    std::vector<std::string> tokens = arc::TokenizeCommandLine(line);
    bool haveArchive = false;
    for (const std::string& t : tokens) {
        if (t.empty())
            continue;
        if (c.verb == 0) {
            std::string v = Lower(t);
            // The verb must be exactly one of the letters a, u, x, e or t in either case: "A" is
            // accepted, while "add" is rejected.
            if (v.size() != 1 || std::string("auxet").find(v[0]) == std::string::npos) {
                error = "unknown command: " + t.substr(0, 40);
                return ARC_ERROR_COMMAND_NAME;
            }
            c.verb = v[0];
            continue;
        }
        // A lone "-" is not treated as a switch and is taken as the archive or as an operand.
        if (t[0] == '-' && t.size() > 1) {
            std::string s = Lower(t);
            if (s == "-tzip") {
                c.zip = true;
            } else if (s == "-t7z") {
                c.zip = false;
            } else if (s == "-m0") {
                c.zipLevel = 0;
            } else if (s == "-m1") {
                c.zipLevel = 1;
            } else if (s == "-mx" || s == "-mx9" || s == "-mx=9") {
                c.zipLevel = 2;
                c.mx = true;
            } else if (StartsWithNoCase(s, "-m2=") || StartsWithNoCase(s, "-m0=")) {
                // s is lower case, so "-m0=LZMA2" stores "lzma2"; RunAdd checks the name later.
                c.method = s.substr(4);
            } else if (s == "-ms=off" || s == "-ms-") {
                c.solid = false;
            } else if (s == "-ms=on" || s == "-ms") {
                c.solid = true;
            } else if (s == "-mhc=off") {
                c.compressHeader = false;
            } else if (s == "-mhc=on") {
                c.compressHeader = true;
            } else if (StartsWithNoCase(s, "-mmt=")) {
                // atoi yields 0 for text that is not a number, which the clamp raises to 1;
                // "-mmt=64" gives 16.
                int n = atoi(s.c_str() + 5);
                c.threads = static_cast<unsigned>(std::clamp(n, 1, 16));
            } else if (s == "-r") {
                c.recurse = true;
            } else if (s == "-r-") {
                c.recurse = false;
            } else if (s[1] == 'p') {
                c.password = t.substr(2); // case kept
            } else if (StartsWithNoCase(s, "-x!") || StartsWithNoCase(s, "-xr!")) {
                // The pattern starts after the first '!' and one pair of surrounding quotes is
                // dropped: "-xr!\"*.tmp\"" gives *.tmp. -x! and -xr! are stored alike, and an
                // empty pattern is ignored.
                size_t bang = t.find('!');
                std::string pat = t.substr(bang + 1);
                if (pat.size() >= 2 && pat.front() == '"' && pat.back() == '"')
                    pat = pat.substr(1, pat.size() - 2);
                if (!pat.empty())
                    c.excludes.push_back(pat);
            } else if (s == "-aoa") {
                c.overwrite = arc::Overwrite::Always;
            } else if (s == "-aos") {
                c.overwrite = arc::Overwrite::Skip;
            } else if (s[1] == 'o' && s.size() > 2) {
                c.outDir = t.substr(2);
            } else if (s[1] == 'w' && s.size() > 2) {
                c.baseDir = t.substr(2);
            } else if (s == "-y") {
                // Answer yes to every question: there are no questions.
            } else {
                error = "unknown switch: " + (s[1] == 'p' ? std::string("-p") : t.substr(0, 40));
                return ARC_ERROR_COMMAND_NAME;
            }
            continue;
        }
        // The first plain token is the archive; an empty token was already skipped at the top of
        // the loop.
        if (!haveArchive) {
            c.archive = t;
            haveArchive = true;
        } else {
            c.operands.push_back(t);
        }
    }
    // The verb is checked before the archive, so an empty line reports "no command".
    if (c.verb == 0) {
        error = "no command";
        return ARC_ERROR_COMMAND_NAME;
    }
    if (!haveArchive || c.archive.empty()) {
        error = "no archive named";
        return ARC_ERROR_COMMAND_NAME;
    }
    return ARC_OK;
}

// Creates a folder and its parents (the target folder the user chose; links on its way are
// the user's own and are followed).
bool MakeFolders(const std::string& path) {
    // mkdir is called on each prefix ending before a '/' and then on the whole path; EEXIST is
    // tolerated. For "/a/b" the prefixes are "", "/a" and "/a/b", and the empty one is skipped.
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        i = j + 1;
    }
    struct stat st;
    // Success is judged by the final stat, so an existing file in place of the folder still fails.
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int RunAdd(const Command& c, arc::Report& report, arc::Progress& progress) {
    AddOptions o;
    o.progress = &progress;
    o.verb = c.verb == 'u' ? Verb::Update : Verb::Add;
    o.password = c.password;
    o.solid = c.solid;
    o.compressHeader = c.compressHeader;
    o.threads = c.threads;
    // The extension is always appended, in upper case: "backup" becomes "backup.7Z", or
    // "backup.ZIP" with -tzip.
    std::string archive = c.archive + (c.zip ? ".ZIP" : ".7Z");
    if (c.zip) {
        o.level = c.zipLevel;
    } else {
        o.level = c.mx ? 9 : 5;
        o.method = c.method;
        // This is the same set of names that SevenZipAdd maps to its methods; anything else stops
        // the call before any file is read.
        if (!o.method.empty() && o.method != "lzma" && o.method != "lzma2" && o.method != "bzip2" &&
            o.method != "copy" && o.method != "ppmd" && o.method != "bcj2") {
            report.Line("error: unknown method " + c.method);
            return ARC_ERROR_METHOD;
        }
        // A password with 7z is refused here, before any source is selected.
        if (c.password) {
            report.Line("error: encrypted 7z archives are not supported; use ZIP for a password");
            return ARC_ERROR_NOT_SUPPORT;
        }
    }
    if (c.operands.empty()) {
        report.Line("error: no files named");
        return ARC_ERROR_NOT_FIND_FILE;
    }
    report.Line(std::string(o.verb == Verb::Update ? "Updating archive " : "Creating archive ") +
                archive);

    arc::SelectOptions so;
    so.recurse = c.recurse;
    so.excludes = c.excludes;
    so.baseDir = c.baseDir;
    so.includeDirectories = true;
    // Missing names and folders that cannot be listed only produce warnings; the run fails only if
    // no file is left at all.
    arc::SelectResult sel = arc::SelectSources(c.operands, so);
    for (const std::string& m : sel.missing)
        report.Line("warning: not found: " + m);
    for (const std::string& u : sel.unreadable)
        report.Line("warning: cannot list folder: " + u);
    // Never put the archive into itself.
    struct stat ast;
    // Matching is by device and inode, so the archive is dropped even when it is reached through
    // another path. This applies only when the archive already exists.
    if (stat(archive.c_str(), &ast) == 0) {
        sel.files.erase(std::remove_if(sel.files.begin(), sel.files.end(),
                                       [&](const arc::SourceFile& f) {
                                           return f.st.st_dev == ast.st_dev &&
                                                  f.st.st_ino == ast.st_ino;
                                       }),
                        sel.files.end());
    }
    // Names are stored relative, never with a leading '/'.
    std::vector<arc::SourceFile> files = std::move(sel.files);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const arc::SourceFile& f) { return f.storedName.empty(); }),
                files.end());
    // Selected folders alone are not enough to write an archive.
    bool anyFile = std::any_of(files.begin(), files.end(),
                               [](const arc::SourceFile& f) { return !f.isDirectory; });
    if (!anyFile) {
        report.Line("error: no files were found to compress");
        return ARC_ERROR_NOT_FIND_FILE;
    }
    AddStats stats;
    int code = c.zip ? ZipAdd(archive, files, o, report, stats)
                     : SevenZipAdd(archive, std::move(files), o, report, stats);
    // The summary counts come from the engine's AddStats and are reported only on success.
    if (code == ARC_OK)
        report.Line("Done: " + std::to_string(stats.added) + " added, " +
                    std::to_string(stats.replaced) + " replaced, " + std::to_string(stats.kept) +
                    " kept.");
    else
        report.Line("Failed: the archive " + archive + " was left as it was.");
    return code;
}

// 't' only tests, 'x' recreates stored folders, and 'e' extracts without them.
int RunExtract(const Command& c, arc::Report& report, arc::Progress& progress) {
    ExtractOptions o;
    o.progress = &progress;
    o.test = c.verb == 't';
    o.withFolders = c.verb == 'x';
    o.overwrite = c.overwrite.value_or(arc::Overwrite::Skip);
    o.password = c.password;
    // The target: -o<folder>, or the operands up to the last one that ends in a separator (an
    // unquoted folder with blanks arrives in pieces); what follows is the pattern.
    std::vector<std::string> ops = c.operands;
    std::string target;
    size_t patternStart = 0;
    // patternStart ends up just after the last operand that ends in a separator. For "My", "Docs/"
    // and "*.txt", the target is "My Docs/" and the pattern is "*.txt".
    for (size_t i = 0; i < ops.size(); i++)
        if (EndsWithSeparator(ops[i]))
            patternStart = i + 1;
    if (patternStart > 0) {
        for (size_t i = 0; i < patternStart; i++)
            target += (i ? " " : "") + ops[i];
    }
    if (c.outDir) {
        std::string od = *c.outDir;
        // Example: "-o/My" followed by the operand "folder/" gives "/My folder/".
        if (!target.empty())
            od += " " + target; // -o/My folder/ split by a blank
        target = od;
    }
    std::string pattern;
    for (size_t i = patternStart; i < ops.size(); i++)
        pattern += (i > patternStart ? " " : "") + ops[i];
    // With no pattern given, every entry is selected.
    o.pattern = pattern.empty() ? "*.*" : pattern;
    o.target = target.empty() ? std::string() : TargetFolder(target);

    report.Line((o.test ? "Testing archive " : "Extracting archive ") + c.archive +
                (o.target.empty() || o.test ? std::string() : " to " + o.target));
    if (!o.target.empty() && !o.test) {
        struct stat st;
        // MakeFolders is tried only when stat fails; it also rejects a path that exists but is not
        // a folder.
        if (stat(o.target.c_str(), &st) != 0 && !MakeFolders(o.target)) {
            report.Line("error: cannot create the target folder: " + o.target);
            return ARC_ERROR_MAKEDIRECTORY;
        }
    }
    ExtractStats stats;
    int code;
    // An archive that is neither kind is told apart by existence: a missing file reports not
    // found, while an existing one reports not an archive.
    switch (DetectKind(c.archive)) {
    case Kind::Zip:
        code = ZipExtract(c.archive, o, report, stats);
        break;
    case Kind::SevenZip:
        code = SevenZipExtract(c.archive, o, report, stats);
        break;
    default:
        if (access(c.archive.c_str(), F_OK) != 0) {
            report.Line("error: archive not found: " + c.archive);
            return ARC_ERROR_NOT_FIND_ARC_FILE;
        }
        report.Line("error: not a ZIP or 7z archive: " + c.archive);
        return ARC_ERROR_NOT_ARC_FILE;
    }
    // The counts are reported whatever code the engine returned.
    report.Line("Done: " + std::to_string(stats.extracted) + " extracted, " +
                std::to_string(stats.skippedExisting) + " skipped (existing), " +
                std::to_string(stats.refused) + " refused.");
    return code;
}

// Serializes SevenZip calls; a second call made while one is running is turned away instead of
// waiting.
std::mutex gBusy;

// Open listings, so that a stale or foreign handle is refused rather than followed.
struct Listing {
    // Shared with gCache, so replacing the cached listing later does not disturb an open handle.
    std::shared_ptr<const std::vector<EntryInfo>> entries;
    std::string pattern;
    // Index of the next entry to examine; NextMatch leaves it just past the last entry it
    // returned.
    size_t next = 0;
    // Set by FindFirst; until then FindNext answers ARC_ERROR_NOT_SEARCH_MODE.
    bool searching = false;
};
std::mutex gHandlesMutex;
// Holds the address of every open Listing; all access goes through gHandlesMutex.
std::set<Listing*> gHandles;

// The caller must hold gHandlesMutex. h is only compared against the set and is used as a pointer
// only when it is found there.
Listing* FindHandle(HARC h) {
    auto* l = reinterpret_cast<Listing*>(h);
    return gHandles.count(l) ? l : nullptr;
}

// The kind is detected from the file itself; a null path counts as a missing archive.
int ListArchive(const char* path, std::vector<EntryInfo>& entries) {
    if (!path)
        return ARC_ERROR_NOT_FIND_ARC_FILE;
    switch (DetectKind(path)) {
    case Kind::Zip:
        return ZipList(path, entries);
    case Kind::SevenZip:
        return SevenZipList(path, entries);
    default:
        return access(path, F_OK) != 0 ? ARC_ERROR_NOT_FIND_ARC_FILE : ARC_ERROR_NOT_ARC_FILE;
    }
}

// The listing of the archive read last, kept while its file is unchanged: checking, counting
// and opening it read its directory once.
arc::LastArchiveCache<std::vector<EntryInfo>> gCache;

int ListArchiveCached(const char* path, std::shared_ptr<const std::vector<EntryInfo>>& out) {
    if (!path)
        return ARC_ERROR_NOT_FIND_ARC_FILE;
    // The loader runs only when gCache cannot serve path itself, so repeated checking, counting
    // and opening of one archive list it once.
    return gCache.Get(path, out, [](const char* p, std::vector<EntryInfo>& entries) {
        return ListArchive(p, entries);
    });
}

// Entries whose names end in '/' are folders and match only an all-entries pattern ("*.*", "*" or
// empty); files go through PatternMatches.
bool NextMatch(Listing& l, EntryInfo* info) {
    while (l.next < l.entries->size()) {
        const EntryInfo& e = (*l.entries)[l.next++];
        std::string name = e.szFileName;
        bool isDir = !name.empty() && name.back() == '/';
        if (isDir ? (l.pattern == "*.*" || l.pattern == "*" || l.pattern.empty())
                  : PatternMatches(l.pattern, name)) {
            *info = e;
            return true;
        }
    }
    return false;
}

} // namespace

std::string ErrnoText(int err) {
    // errno 0 has no useful strerror text, so a fixed message is used instead.
    return err ? strerror(err) : "unknown error";
}

namespace {

// Case folding of one code point for name comparison: ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals map to their small letters.
uint32_t FoldCodePoint(uint32_t c) {
    // ASCII capitals map by +32; every other ASCII value is returned unchanged.
    if (c >= 'A' && c <= 'Z')
        return c + 32;
    if (c < 0x80)
        return c;
    // Covers 0xC0 to 0xDE except 0xD7, each mapped by +32.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
        return c + 32;
    // In these blocks capitals and small letters alternate, so the capital is one below its pair:
    // 0x100 becomes 0x101. The even or odd test picks the capitals of each block.
    if (c >= 0x100 && c <= 0x137 && (c & 1) == 0)
        return c + 1;
    if (c >= 0x139 && c <= 0x148 && (c & 1) == 1)
        return c + 1;
    if (c >= 0x14A && c <= 0x177 && (c & 1) == 0)
        return c + 1;
    // This capital's small letter lies outside its own block, so it is mapped explicitly.
    if (c == 0x178)
        return 0xFF;
    if (c >= 0x179 && c <= 0x17E && (c & 1) == 1)
        return c + 1;
    // 0x3A2 is skipped, so it stays unchanged.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2)
        return c + 32;
    // 0x410 to 0x42F map by +32, and 0x400 to 0x40F map by +80 to 0x450 to 0x45F.
    if (c >= 0x410 && c <= 0x42F)
        return c + 32;
    if (c >= 0x400 && c <= 0x40F)
        return c + 80;
    return c;
}

// Decodes 2- and 3-byte UTF-8 sequences, folds each code point and re-encodes it; ASCII is folded
// directly. Example: C3 89 decodes to 0xC9, which folds to 0xE9 and is written as C3 A9.
std::string FoldCase(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<uint8_t>(s[i]);
        size_t len = b < 0x80             ? 1
                     : (b & 0xE0) == 0xC0 ? 2
                     : (b & 0xF0) == 0xE0 ? 3
                     : (b & 0xF8) == 0xF0 ? 4
                                          : 1;
        // Stray continuation bytes, invalid lead bytes, sequences cut off at the end and 4-byte
        // sequences are copied byte by byte without folding.
        if (len == 1 || i + len > s.size() || (len > 3)) {
            out.push_back(static_cast<char>(b < 0x80 ? FoldCodePoint(b) : b));
            i++;
            continue;
        }
        // Only the payload bits of the lead byte are kept: 5 bits for a 2-byte sequence and 4 for
        // a 3-byte one.
        uint32_t cp = len == 2 ? (b & 0x1F) : (b & 0x0F);
        bool ok = true;
        for (size_t k = 1; k < len; k++) {
            auto d = static_cast<uint8_t>(s[i + k]);
            ok = ok && (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Only the lead byte is copied here; the following bytes are handled one by one in later
        // rounds of the loop.
        if (!ok) {
            out.push_back(static_cast<char>(b));
            i++;
            continue;
        }
        uint32_t f = FoldCodePoint(cp);
        if (f < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (f >> 6)));
            out.push_back(static_cast<char>(0x80 | (f & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (f >> 12)));
            out.push_back(static_cast<char>(0x80 | ((f >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (f & 0x3F)));
        }
        i += len;
    }
    return out;
}

} // namespace

// The name is normalized before matching: backslashes become '/', and trailing and leading slashes
// are removed. Example: pattern "*.TXT" against "docs\\Read.txt" compares "*.txt" with "read.txt"
// and matches.
bool PatternMatches(const std::string& pattern, const std::string& entryName) {
    if (pattern.empty() || pattern == "*.*" || pattern == "*")
        return true;
    std::string name = entryName;
    for (char& ch : name)
        if (ch == '\\')
            ch = '/';
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    // Trailing slashes are already gone, so a name made only of slashes is empty here; the min
    // turns npos into "erase nothing more".
    name.erase(0, std::min(name.find_first_not_of('/'), name.size()));
    bool withFolder =
        pattern.find('/') != std::string::npos || pattern.find('\\') != std::string::npos;
    // A pattern without a folder part is matched against the base name only, so "a.txt" also
    // matches "sub/a.txt".
    std::string subject = withFolder ? name : std::string(arc::BaseName(name));
    std::string pat = pattern;
    for (char& ch : pat)
        if (ch == '\\')
            ch = '/';
    // A leading '/' anchors the pattern at the top: "/a.txt" is the whole name a.txt only.
    size_t lead = pat.find_first_not_of('/');
    pat.erase(0, lead == std::string::npos ? pat.size() : lead);
    return arc::WildcardMatch(FoldCase(pat), FoldCase(subject));
}

} // namespace szlib

using namespace szlib;

extern "C" {

ARC_EXPORT int SevenZip(ARC_HWND, const char* cmdLine, char* output, uint32_t outputSize) {
    // try_to_lock makes a concurrent call return at once with ARC_ERROR_ALREADY_RUNNING.
    std::unique_lock<std::mutex> busy(gBusy, std::try_to_lock);
    if (!busy.owns_lock())
        return ARC_ERROR_ALREADY_RUNNING;
    // Only what fits in the caller's buffer is ever handed on.
    arc::Report report(output ? outputSize : 0);
    arc::Progress progress;
    int code;
    try {
        Command c;
        std::string error;
        // A null command line is parsed as an empty one and reports "no command".
        code = ParseCommand(cmdLine ? cmdLine : "", c, error);
        if (code != ARC_OK) {
            report.Line("error: " + error);
        } else if (c.verb == 'a' || c.verb == 'u') {
            code = RunAdd(c, report, progress);
        } else {
            code = RunExtract(c, report, progress);
        }
        // A stopped run gets its own report line; Finish is called on progress only on success.
        if (code == arc::kStoppedCode)
            report.Line(arc::kStoppedLine);
        else if (code == ARC_OK)
            progress.Finish();
        if (c.password) {
            // Leave no copy of the password behind in this object's memory.
            std::fill(c.password->begin(), c.password->end(), '\0');
        }
    } catch (const std::bad_alloc&) {
        report.Line("error: not enough memory");
        code = ARC_ERROR_ENOUGH_MEMORY;
    } catch (...) {
        report.Line("error: internal failure");
        code = ARC_ERROR_FILE_STYLE;
    }
    // The report is copied only when there is a buffer with room; the return code is delivered
    // either way.
    if (output && outputSize)
        report.CopyTo(output, outputSize);
    return code;
}

// Answers 1 or 0 and ignores the second argument; a successful check leaves the listing in gCache
// for later calls.
ARC_EXPORT int SevenZipCheckArchive(const char* archivePath, int) {
    try {
        if (!archivePath)
            return 0;
        std::shared_ptr<const std::vector<EntryInfo>> entries;
        return ListArchiveCached(archivePath, entries) == ARC_OK ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

ARC_EXPORT int SevenZipGetFileCount(const char* archivePath) {
    try {
        std::shared_ptr<const std::vector<EntryInfo>> entries;
        if (ListArchiveCached(archivePath, entries) != ARC_OK)
            return -1;
        // Counts above INT32_MAX are capped so the int result never goes negative.
        return static_cast<int>(std::min<size_t>(entries->size(), INT32_MAX));
    } catch (...) {
        return -1;
    }
}

ARC_EXPORT HARC SevenZipOpenArchive(ARC_HWND, const char* archivePath, uint32_t) {
    try {
        // The unique_ptr frees the Listing on each failure path; ownership passes to the caller
        // only through release, after the address is registered.
        auto l = std::make_unique<Listing>();
        if (ListArchiveCached(archivePath, l->entries) != ARC_OK)
            return 0;
        std::lock_guard<std::mutex> lock(gHandlesMutex);
        gHandles.insert(l.get());
        return reinterpret_cast<HARC>(l.release());
    } catch (...) {
        return 0;
    }
}

// Each call restarts the search from the first entry, and a null pattern means all entries. A null
// info returns end-of-list before anything in the Listing changes.
ARC_EXPORT int SevenZipFindFirst(HARC harc, const char* pattern, EntryInfo* info) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    Listing* l = FindHandle(harc);
    if (!l)
        return ARC_ERROR_HARC_ISNOT_OPENED;
    if (!info)
        return ARC_END_OF_LIST;
    l->pattern = pattern ? pattern : "*.*";
    l->next = 0;
    l->searching = true;
    return NextMatch(*l, info) ? ARC_OK : ARC_END_OF_LIST;
}

// Works only after FindFirst on the same handle and continues from where the previous match
// stopped.
ARC_EXPORT int SevenZipFindNext(HARC harc, EntryInfo* info) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    Listing* l = FindHandle(harc);
    if (!l)
        return ARC_ERROR_HARC_ISNOT_OPENED;
    if (!l->searching)
        return ARC_ERROR_NOT_SEARCH_MODE;
    if (!info)
        return ARC_END_OF_LIST;
    return NextMatch(*l, info) ? ARC_OK : ARC_END_OF_LIST;
}

ARC_EXPORT int SevenZipCloseArchive(HARC harc) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    Listing* l = FindHandle(harc);
    if (!l)
        return ARC_ERROR_HARC_ISNOT_OPENED;
    // The address is removed from the set before it is freed, so later calls with this handle find
    // nothing and answer ARC_ERROR_HARC_ISNOT_OPENED.
    gHandles.erase(l);
    delete l;
    return ARC_OK;
}

ARC_EXPORT uint16_t SevenZipGetVersion(void) {
    return kVersion;
}

ARC_EXPORT int SevenZipSetProgressCallback(ArcProgressCallback callback, void* userData) {
    // The callback and userData go to arc::SetThreadProgressCallback as given; this function
    // always returns ARC_OK.
    arc::SetThreadProgressCallback(callback, userData);
    return ARC_OK;
}

} // extern "C"
