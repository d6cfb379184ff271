/*
 * Parses the text given to the exported Cab function and runs it: it either builds a cabinet from
 * disk files (add) or extracts or tests the entries of an existing one. ParseCommand scans the
 * line into tokens that remember where they stood, applies the switches, and reads the rest as
 * sources or as a target folder and pattern. RunCommand then dispatches on the verb. AddCommand
 * selects and sorts the files, has PlanFolders group them, and streams each through CabWriter into
 * an AtomicFile that is committed only at the end. ExtractCommand decodes through CabReader or a
 * FolderStream, writes with the arc helpers, and CopyReport fits the resulting report into the
 * caller's buffer.
 */
#include "cab_commands.h"

#include "cab_reader.h"

#include <arc_common.h>
#include <arc_progress.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <set>
#include <tuple>
#include <sys/file.h>
#include <unistd.h>

namespace cab {
namespace {

struct RawToken {
    std::string text;
    // begin and end let ParseCommand rebuild a stretch of the original line, blanks included,
    // which the token text alone has lost.
    size_t begin = 0, end = 0; // extent in the line, quotes included
};

// Same rules as the shared tokenizer (blanks separate, double quotes group and are dropped),
// keeping where each token stands in the line.
std::vector<RawToken> Scan(std::string_view line) {
    // For example, the line `-x "a b" c` gives the tokens -x [0,2), `a b` [3,8) and c [9,10).
    std::vector<RawToken> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        RawToken t;
        t.begin = i;
        bool quoted = false;
        // An unclosed quote runs to the end of the line and takes in every blank after it.
        while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
            if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
                t.text.push_back('"'); // \" is a quote that belongs to the text
                ++i;
            } else if (line[i] == '"') {
                quoted = !quoted;
            } else {
                t.text.push_back(line[i]);
            }
            ++i;
        }
        t.end = i;
        tokens.push_back(std::move(t));
    }
    return tokens;
}

// Splits a ";"-separated list; "\;" is a ";" that belongs to the element (a file name may
// hold one).
std::vector<std::string> SplitList(std::string_view text) {
    std::vector<std::string> out;
    std::string part;
    // Trims blanks at both ends and drops an element that is empty or all blanks, so "a; ;b" gives
    // a and b.
    auto finish = [&] {
        size_t a = part.find_first_not_of(' ');
        size_t b = part.find_last_not_of(' ');
        if (a != std::string::npos) out.push_back(part.substr(a, b - a + 1));
        part.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == ';') {
            part.push_back(';');
            ++i;
        } else if (text[i] == ';') {
            finish();
        } else {
            part.push_back(text[i]);
        }
    }
    finish();
    return out;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Folds ASCII only: A to Z change, and every other byte, UTF-8 included, is kept as it is.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Empty components from leading, trailing or repeated separators are dropped: "/a//b/" gives a and
// b.
std::vector<std::string> SplitName(std::string_view name) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < name.size()) {
        while (i < name.size() && IsSeparator(name[i])) ++i;
        size_t s = i;
        while (i < name.size() && !IsSeparator(name[i])) ++i;
        if (i > s) parts.emplace_back(name.substr(s, i - s));
    }
    return parts;
}

// Prefix of each added file's report line, taken from its folder's method.
std::string MethodTag(Method m) {
    switch (m) {
    case Method::Store: return "(store)";
    case Method::Mszip: return "(mszip)";
    case Method::Lzx: return "(lzx)";
    }
    return "";
}

// Another process's exclusive lock makes a source count as locked, as a sharing violation
// would on the original platform. Both lock kinds are looked at: flock() and POSIX locks.
bool LockedByOther(int fd) {
    // If a non-blocking shared flock fails with EWOULDBLOCK, someone holds it exclusively. If it
    // succeeds, it is released at once so this process keeps no lock on the source.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return true;
    } else {
        flock(fd, LOCK_UN);
    }
    // F_GETLK asks whether a read lock over the whole file (length 0 reaches the end) would
    // conflict. A write lock reported back means another process holds one.
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type == F_WRLCK) return true;
    return false;
}

// Every entry gets kAttrArchive. No owner write permission adds read-only, and owner execute adds
// kAttrExec, which ExtractCommand turns back into 0755. A base name starting with a dot adds
// hidden, and any byte of 0x80 or above marks the name as UTF-8.
uint16_t AttributesFor(const struct stat& st, std::string_view storedName) {
    uint16_t a = kAttrArchive;
    if (!(st.st_mode & S_IWUSR)) a |= kAttrReadOnly;
    if (st.st_mode & S_IXUSR) a |= kAttrExec;
    std::string_view base = arc::BaseName(storedName);
    if (!base.empty() && base[0] == '.') a |= kAttrHidden;
    for (char c : storedName)
        if (static_cast<unsigned char>(c) >= 0x80) {
            a |= kAttrNameIsUtf8;
            break;
        }
    return a;
}

// The folder that a source's stored names are relative to: the folder of a wildcard or a
// file, the parent of a folder (so the folder's own name is kept).
std::string SourceBase(const std::string& source) {
    // Trailing slashes are cut first, so DirName sees a folder's own name as the last component. A
    // lone "/" is kept.
    std::string norm = arc::NormalizeSeparators(source);
    while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
    return std::string(arc::DirName(norm));
}

// With base /src and path /src/a/b.txt the result is StoredName("a/b.txt"). The check on
// p[b.size()] keeps /srcx/f from counting as inside /src. A root base keeps the whole path, and a
// path outside base keeps only its base name.
std::string RelativeTo(const std::string& base, const std::string& diskPath) {
    std::string b = arc::NormalizeSeparators(base);
    std::string p = arc::NormalizeSeparators(diskPath);
    if (!b.empty() && b != "/" && p.size() > b.size() && p.compare(0, b.size(), b) == 0 &&
        p[b.size()] == '/')
        return arc::StoredName(std::string_view(p).substr(b.size() + 1));
    if (b == "/") return arc::StoredName(p);
    return std::string(arc::BaseName(p));
}

// A linked x86 program or library: an ELF executable or shared object for x86 or x86-64, or
// a PE file. Its relative call operands are what call translation turns into repeating
// absolute addresses; object files (whose operands are still zero) and data lose by it.
bool IsX86Program(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO among the sources. Any failure only means
    // no call translation.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    uint8_t h[20] = {};
    ssize_t n = read(fd, h, sizeof h);
    close(fd);
    if (n >= 20 && h[0] == 0x7F && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && h[5] == 1) {
        // The 16-bit type and machine fields are assembled little-endian from bytes 16 to 19.
        const unsigned type = h[16] | (h[17] << 8), machine = h[18] | (h[19] << 8);
        return (type == 2 || type == 3) && (machine == 3 || machine == 62);
    }
    // A file too short for the ELF test can still pass this 2-byte check.
    return n >= 2 && h[0] == 'M' && h[1] == 'Z';
}

std::string ToCabName(std::string_view stored) {
    std::string out(stored);
    // The cabinet stores backslashes: "dir/a.txt" becomes "dir\a.txt".
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

std::string CurrentFolder() {
    std::vector<char> buf(4096);
    // Falls back to "." when getcwd fails, for example when the path does not fit in 4096 bytes.
    if (getcwd(buf.data(), buf.size())) return buf.data();
    return ".";
}

// Every error returns before file.Commit(). Nothing is committed to archivePath unless all
// folders, Finish and Commit succeed, and the report always says why it stopped.
int AddCommand(const Command& cmd, std::string& report, const CabLimits& limits) {
    auto line = [&](const std::string& s) {
        report += s;
        report += '\n';
    };
    if (cmd.sources.empty()) {
        line("error: no files given.");
        return ARC_ERROR_NOT_FIND_FILE;
    }
    // The extension is always appended: "out" becomes "out.CAB".
    const std::string archivePath = cmd.archive + ".CAB";
    // Every run of the cabinet cleans up after an earlier run that was killed while writing.
    arc::RemoveStalePartials(archivePath);
    struct stat ast {};
    // Without -o, an existing file stops the command before any source is selected.
    if (stat(archivePath.c_str(), &ast) == 0 && !cmd.overwrite) {
        line(archivePath + " error: archive already exists (use -o to replace it).");
        return ARC_ERROR_ALREADY_EXIST;
    }

    // The disk path and stat from selection time. They are kept parallel to entries, so one index
    // names the same file in both through the sort and the folder plan.
    struct Source {
        std::string disk;
        struct stat st;
    };
    std::vector<Source> sources;
    std::vector<CabEntry> entries;
    std::set<std::string> seen;
    arc::SelectOptions options;
    options.recurse = cmd.recurse;
    options.excludes = cmd.excludes;
    const std::string cwd = CurrentFolder();
    for (const std::string& given : cmd.sources) {
        // Relative sources are taken from the current folder.
        std::string src = arc::NormalizeSeparators(given);
        if (!src.empty() && src[0] != '/') src = cwd + "/" + src;
        arc::SelectResult sel = arc::SelectSources({src}, options);
        for (const std::string& m : sel.missing) line(m + " warning: not found.");
        for (const std::string& u : sel.unreadable) line(u + " warning: cannot read folder.");
        // The base is computed per given source, so each file is named relative to the source that
        // selected it.
        const std::string base = SourceBase(src);
        for (const arc::SourceFile& f : sel.files) {
            // Folders get no entry of their own; a file whose stored name comes out empty is
            // skipped.
            if (f.isDirectory || !seen.insert(f.diskPath).second) continue;
            std::string stored = RelativeTo(base, f.diskPath);
            if (stored.empty()) continue;
            CabEntry e;
            e.name = ToCabName(stored);
            // The limit applies to the backslash form, the bytes the cabinet will hold. One
            // overlong name stops the whole add.
            if (e.name.size() > kMaxNameLength) {
                line(f.diskPath + " error: the stored name is longer than " +
                     std::to_string(kMaxNameLength) + " bytes, the most a cabinet holds.");
                return ARC_ERROR_LONG_FILE_NAME;
            }
            // The size seen here is binding: the file must still have it at open time, and at most
            // this many bytes are read.
            e.size = static_cast<uint64_t>(f.st.st_size);
            e.date = arc::DosDate(f.st.st_mtime);
            e.time = arc::DosTime(f.st.st_mtime);
            e.attribs = AttributesFor(f.st, stored);
            e.method = cmd.method;
            e.windowBits = cmd.windowBits;
            std::string_view baseName = arc::BaseName(stored);
            // Any matching -zs pattern forces Store for this file, whatever method was chosen.
            // Patterns are matched against the base name only.
            for (const std::string& p : cmd.storePatterns)
                if (arc::WildcardMatch(p, baseName)) e.method = Method::Store;
            // Call translation is considered only for LZX files of at least 1024 bytes, and the
            // header is read now, before folders are planned.
            if (e.method == Method::Lzx && e.size >= 1024) e.x86Code = IsX86Program(f.diskPath);
            entries.push_back(std::move(e));
            sources.push_back({f.diskPath, f.st});
        }
    }
    if (entries.empty()) {
        line("error: no files found to add.");
        return ARC_ERROR_NOT_FIND_FILE;
    }

    // Files of one kind side by side compress better in one stream (their common strings lie
    // close together): the data order is by extension, then name. The listing follows it.
    {
        // Keys are built once per entry and compared by index. The full name breaks ties between
        // equal base names in different folders. For example, b.TXT, a.c and A.txt sort as a.c,
        // A.txt, b.TXT: extension c comes before txt, then the lower-cased names decide.
        std::vector<size_t> order(entries.size());
        for (size_t k = 0; k < order.size(); ++k) order[k] = k;
        auto key = [&](size_t k) {
            std::string_view base = arc::BaseName(entries[k].name);
            size_t dot = base.rfind('.');
            std::string ext = dot == std::string_view::npos ? "" : Lower(base.substr(dot + 1));
            return std::make_tuple(ext, Lower(base), entries[k].name);
        };
        std::vector<decltype(key(0))> keys;
        keys.reserve(order.size());
        for (size_t k = 0; k < order.size(); ++k) keys.push_back(key(k));
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        std::vector<CabEntry> sortedEntries;
        std::vector<Source> sortedSources;
        sortedEntries.reserve(order.size());
        sortedSources.reserve(order.size());
        // entries and sources are moved in one order, so index k still refers to the same file in
        // both.
        for (size_t k : order) {
            sortedEntries.push_back(std::move(entries[k]));
            sortedSources.push_back(std::move(sources[k]));
        }
        entries.swap(sortedEntries);
        sources.swap(sortedSources);
    }

    std::vector<PlannedFolder> folders;
    // Any planning error other than TooManyFiles is reported as a file too large for a folder.
    switch (PlanFolders(entries, limits, folders)) {
    case CabError::None: break;
    case CabError::TooManyFiles:
        line("error: too many files for one cabinet (at most " +
             std::to_string(limits.maxFiles) + ").");
        return ARC_ERROR_TOO_MANY_FILES;
    default:
        line("error: a file is larger than a cabinet folder can hold.");
        return ARC_ERROR_NOT_SUPPORT;
    }

    arc::Progress progress;
    {
        uint64_t totalBytes = 0;
        for (const CabEntry& e : entries) totalBytes += e.size;
        progress.SetTotal(totalBytes, static_cast<uint32_t>(entries.size()));
    }
    // Used when the progress callback asks to stop; the partial cabinet is never committed.
    auto stopped = [&]() {
        line(arc::kStoppedLine);
        return arc::kStoppedCode;
    };
    arc::AtomicFile file;
    if (!file.Open(archivePath)) {
        line(archivePath + " error: cannot create the archive: " + std::strerror(errno));
        return ARC_ERROR_TMP_OPEN;
    }
    line("Creating " + archivePath);
    // Driven in this order: Start, then for each folder BeginFolder, BeginFile/Data/EndFile per
    // entry and EndFolder, and finally Finish.
    CabWriter writer(file.fd(), entries, folders, limits);
    // Turns writer.error() into a report line and a return code. ENOSPC while writing maps to
    // ARC_ERROR_DISK_SPACE.
    auto writerError = [&]() {
        switch (writer.error()) {
        case CabError::CabinetTooLarge:
            line("error: the cabinet would exceed 2 GiB.");
            return ARC_ERROR_NOT_SUPPORT;
        case CabError::FileTooLarge:
            line("error: a file grew beyond what a cabinet folder can hold.");
            return ARC_ERROR_NOT_SUPPORT;
        case CabError::Write:
            line(archivePath + " error: cannot write the archive: " +
                 std::strerror(writer.writeErrno()));
            return writer.writeErrno() == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE;
        default:
            line("error: compression failed.");
            return ARC_ERROR_CANNOT_WRITE;
        }
    };
    if (!writer.Start()) return writerError();
    // One 1 MiB buffer is reused for every file.
    std::vector<uint8_t> buffer(1 << 20);
    for (size_t fi = 0; fi < folders.size(); ++fi) {
        writer.BeginFolder(fi);
        const std::string tag = MethodTag(folders[fi].method);
        // Files are read folder by folder, in the order PlanFolders gave.
        for (size_t index : folders[fi].entries) {
            const Source& src = sources[index];
            int fd = open(src.disk.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
            // A file another process holds exclusively is handled like one that cannot be opened,
            // and the whole add stops with ARC_ERROR_SHARING.
            if (fd >= 0 && LockedByOther(fd)) {
                close(fd);
                fd = -1;
            }
            if (fd < 0) {
                line(tag + " " + src.disk + "   error: cannot open file.");
                return ARC_ERROR_SHARING;
            }
            struct stat atOpen {};
            // A size different from the one at selection would break the folder plan, so the add
            // stops before any of this file is written.
            if (fstat(fd, &atOpen) != 0 || uint64_t(atOpen.st_size) != entries[index].size) {
                close(fd);
                line("error: file changed while it was read: " + src.disk);
                return ARC_ERROR_CANNOT_READ;
            }
            if (!progress.BeginEntry(entries[index].name)) {
                close(fd);
                return stopped();
            }
            writer.BeginFile(index);
            // Read at most the size seen when the files were selected, so the folder plan holds.
            uint64_t left = entries[index].size;
            bool ok = true;
            while (left > 0) {
                ssize_t n = read(fd, buffer.data(), std::min<uint64_t>(left, buffer.size()));
                // A read interrupted by a signal is retried.
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                    close(fd);
                    line(tag + " " + src.disk + "   error: cannot read file.");
                    return ARC_ERROR_CANNOT_READ;
                }
                // A file that shrank ends the loop with left > 0. SourceUnchanged is given the
                // bytes actually read, size minus left.
                if (n == 0) break;
                left -= static_cast<uint64_t>(n);
                if (!writer.Data(buffer.data(), static_cast<size_t>(n))) {
                    ok = false;
                    break;
                }
                if (!progress.Advance(static_cast<uint64_t>(n))) {
                    close(fd);
                    return stopped();
                }
            }
            // Checked before close, while fd still refers to the file that was read.
            const bool unchanged = ok && arc::SourceUnchanged(fd, atOpen, entries[index].size - left);
            close(fd);
            if (!ok) return writerError();
            if (!unchanged) {
                // A file truncated, grown or rewritten while it was read would be stored as a
                // mix of its old and new content; the cabinet is not written.
                line("error: file changed while it was read: " + src.disk);
                return ARC_ERROR_CANNOT_READ;
            }
            writer.EndFile();
            progress.EndEntry();
            line(tag + " " + src.disk);
        }
        if (!writer.EndFolder()) return writerError();
    }
    // The cast cuts getpid() to 16 bits.
    if (!writer.Finish(static_cast<uint16_t>(getpid()))) return writerError();
    if (!file.Commit()) {
        // errno is saved before strerror and the report line are built.
        const int e = errno;
        line(archivePath + " error: cannot write the archive: " + std::strerror(e));
        return e == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE;
    }
    progress.Finish();
    line(std::to_string(entries.size()) + " file(s) added, " +
         std::to_string(writer.cabinetSize()) + " bytes.");
    return ARC_OK;
}

// Handles both -x and -t. A failing entry is reported and the loop goes on. result keeps the first
// error code, and the return is ARC_ERROR_NOT_FIND_FILE when nothing matched.
int ExtractCommand(const Command& cmd, std::string& report) {
    auto line = [&](const std::string& s) {
        report += s;
        report += '\n';
    };
    CabReader reader;
    // Opens its own reader, separate from the cache the exported functions use.
    int rc = reader.Open(cmd.archive);
    if (rc != ARC_OK) {
        line(cmd.archive + " error: cannot open the cabinet.");
        return rc;
    }
    const bool test = cmd.verb == Verb::Test;
    // The target defaults to the current folder. Extraction needs it to be an existing folder; a
    // test never touches it.
    std::string target = cmd.target.empty() ? CurrentFolder() : cmd.target;
    if (!test) {
        struct stat st {};
        if (stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            line(target + " error: target folder does not exist.");
            return ARC_ERROR_NOT_EXIST;
        }
    }
    int result = ARC_OK;
    size_t matched = 0;
    arc::Progress progress;
    {
        uint64_t totalBytes = 0;
        uint32_t count = 0;
        // Progress totals count only the entries the pattern selects.
        for (const ReadEntry& e : reader.entries()) {
            if (!EntryMatches(cmd.pattern, e.name)) continue;
            totalBytes += e.size;
            ++count;
        }
        progress.SetTotal(totalBytes, count);
    }
    // A cabinet of stored and MSZIP folders is decoded folder by folder, each as one stream,
    // on a thread of its own while the files are written here.
    CabLayout layout;
    std::unique_ptr<FolderStream> stream;
    std::vector<uint64_t> taken; // per folder: the bytes already taken from the stream
    if (!test && ReadStreamableLayout(cmd.archive, reader.entries(), layout)) {
        // needed[f] is how far folder f must be decoded: the end of its last matching entry. For
        // example, matches at offset 0 (size 100) and offset 500 (size 20) in folder 0 give 520.
        std::vector<uint64_t> needed(layout.folders.size());
        for (const ReadEntry& e : reader.entries())
            if (EntryMatches(cmd.pattern, e.name))
                needed[size_t(e.folder)] = std::max<uint64_t>(needed[size_t(e.folder)],
                                                              uint64_t(e.offset) + e.size);
        stream = std::make_unique<FolderStream>(cmd.archive, layout, needed);
        // If the stream does not start, every entry falls back to reader.Extract.
        if (!stream->Started()) stream.reset();
        taken.assign(layout.folders.size(), 0);
    }
    std::vector<uint8_t> buffer;
    // One entry's data from the stream into fd: what lies before it in its folder (entries
    // not extracted) is passed over first.
    auto streamEntry = [&](const ReadEntry& e, int fd) {
        if (buffer.empty()) buffer.resize(1 << 20);
        // at only grows: bytes before e.offset are read into the buffer and dropped.
        uint64_t& at = taken[size_t(e.folder)];
        int code = ARC_OK;
        while (at < e.offset) {
            size_t want = size_t(std::min<uint64_t>(e.offset - at, buffer.size()));
            size_t got = stream->Read(e.folder, buffer.data(), want, &code);
            at += got;
            // A short read returns the stream's code, or ARC_ERROR_FILE_STYLE if the stream gave
            // none.
            if (got < want) return code != ARC_OK ? code : ARC_ERROR_FILE_STYLE;
        }
        uint64_t left = e.size;
        while (left > 0) {
            size_t want = size_t(std::min<uint64_t>(left, buffer.size()));
            size_t got = stream->Read(e.folder, buffer.data(), want, &code);
            at += got;
            left -= got;
            // Handles partial writes; a write of 0 bytes counts as a failure.
            for (size_t w = 0; w < got;) {
                ssize_t n = write(fd, buffer.data() + w, got - w);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return int(ARC_ERROR_CANNOT_WRITE);
                w += size_t(n);
            }
            if (got < want) return code != ARC_OK ? code : ARC_ERROR_FILE_STYLE;
        }
        return int(ARC_OK);
    };
    // Passed to every BeginExtractedFile call, so it is shared across the whole loop.
    arc::FolderCache folders;
    for (const ReadEntry& e : reader.entries()) {
        if (!EntryMatches(cmd.pattern, e.name)) continue;
        ++matched;
        // Entries are decoded whole: the report comes before each.
        if (!progress.BeginEntry(e.name)) {
            line(arc::kStoppedLine);
            return arc::kStoppedCode;
        }
        // A test goes on after a damaged entry and reports each one.
        if (test) {
            int r = reader.Extract(e, -1);
            progress.Advance(e.size);
            progress.EndEntry();
            line(e.name + (r == ARC_OK ? "   ok" : "   error: data is damaged."));
            if (r != ARC_OK && result == ARC_OK) result = r;
            continue;
        }
        // -j passes false as the second argument. A name the helper refuses or reduces to nothing
        // counts as a broken header and is skipped.
        std::optional<std::string> rel = arc::SafeExtractPath(e.name, !cmd.junkPaths);
        if (!rel || rel->empty()) {
            line(e.name + "   error: unsafe name, not extracted.");
            if (result == ARC_OK) result = ARC_ERROR_HEADER_BROKEN;
            continue;
        }
        arc::ExtractTarget out;
        int fd = arc::BeginExtractedFile(
            target, *rel, cmd.overwrite ? arc::Overwrite::Always : arc::Overwrite::Skip, out,
            folders);
        // -2 means the file exists and Skip was asked. It is reported but is not an error.
        if (fd == -2) {
            line(e.name + "   skipped: file exists.");
            continue;
        }
        if (fd < 0) {
            line(e.name + "   error: cannot create file: " + std::strerror(errno));
            if (result == ARC_OK) result = ARC_ERROR_FILE_OPEN;
            continue;
        }
        int r = stream ? streamEntry(e, fd) : reader.Extract(e, fd);
        progress.Advance(e.size);
        progress.EndEntry();
        if (r != ARC_OK) {
            // A failed decode hands the partial file to AbortExtractedFile instead of finishing
            // it.
            arc::AbortExtractedFile(out);
            line(e.name + "   error: data is damaged.");
            if (result == ARC_OK) result = r;
            continue;
        }
        // For example, exec plus read-only gives 0755 & ~0222 = 0555; neither flag gives 0644.
        mode_t mode = (e.attribs & kAttrExec) ? 0755 : 0644;
        if (e.attribs & kAttrReadOnly) mode &= ~0222;
        if (!arc::FinishExtractedFile(out, arc::FromDosDateTime(e.dosDate, e.dosTime), mode)) {
            line(e.name + "   error: cannot write file.");
            if (result == ARC_OK) result = ARC_ERROR_CANNOT_WRITE;
            continue;
        }
        line(e.name + "   extracted");
    }
    // Checked after the loop, so both test and extract report a pattern that matched nothing.
    if (matched == 0) {
        line(cmd.pattern + " error: no entry matches.");
        return ARC_ERROR_NOT_FIND_FILE;
    }
    progress.Finish();
    return result;
}

} // namespace

// Literal components compare case-insensitively. A pattern of one wildcard component is tried
// against the last name component only, so "*.txt" matches "docs\a.txt". Otherwise components must
// pair up one to one, so "docs\*.txt" matches "docs\a.txt" but not "x\docs\a.txt".
bool EntryMatches(std::string_view pattern, std::string_view entryName) {
    if (pattern == "*.*" || pattern == "*") return !entryName.empty();
    std::vector<std::string> pat = SplitName(pattern);
    std::vector<std::string> name = SplitName(entryName);
    if (pat.empty() || name.empty()) return false;
    if (pat.size() == 1 && arc::HasWildcard(pat[0])) return arc::WildcardMatch(pat[0], name.back());
    if (pat.size() != name.size()) return false;
    for (size_t i = 0; i < pat.size(); ++i) {
        if (arc::HasWildcard(pat[i])) {
            if (!arc::WildcardMatch(pat[i], name[i])) return false;
        } else if (Lower(pat[i]) != Lower(name[i])) {
            return false;
        }
    }
    return true;
}

int ParseCommand(std::string_view text, Command& cmd, std::string& error) {
    std::vector<RawToken> tokens = Scan(text);
    size_t i = 0;
    bool haveArchive = false;
    // Switch names are compared lower-cased, so -X works like -x. The -zs and -ze lists are cut
    // from the original token t, which keeps their case.
    auto parseSwitch = [&](const std::string& t) -> bool {
        std::string s = Lower(t);
        if (s == "-a") cmd.verb = Verb::Add;
        else if (s == "-x") cmd.verb = Verb::Extract;
        else if (s == "-t") cmd.verb = Verb::Test;
        else if (s == "-o") cmd.overwrite = true;
        else if (s == "-n") cmd.keepExisting = true;
        else if (s == "-j") cmd.junkPaths = true;
        else if (s == "-i") {} // never asks anything; accepted
        else if (s == "-r") cmd.recurse = true;
        else if (s == "-ms") cmd.method = Method::Store;
        else if (s == "-mz") cmd.method = Method::Mszip;
        else if (s == "-ml" || s.rfind("-ml:", 0) == 0) {
            cmd.method = Method::Lzx;
            cmd.windowBits = 21;
            // -ml alone gives a 21-bit window. -ml:NN needs exactly two digits from 15 to 21, so
            // -ml:18 gives 18, while -ml:7 or -ml:22 fails as an unknown switch.
            if (s.size() > 4) {
                std::string n = s.substr(4);
                if (n.size() != 2 || !std::all_of(n.begin(), n.end(), ::isdigit)) return false;
                int bits = std::stoi(n);
                if (bits < 15 || bits > 21) return false;
                cmd.windowBits = bits;
            }
        } else if (s.rfind("-zs", 0) == 0) {
            for (std::string& p : SplitList(std::string_view(t).substr(3)))
                cmd.storePatterns.push_back(std::move(p));
        } else if (s.rfind("-ze", 0) == 0) {
            for (std::string& p : SplitList(std::string_view(t).substr(3)))
                cmd.excludes.push_back(std::move(p));
        } else {
            return false;
        }
        return true;
    };
    for (; i < tokens.size(); ++i) {
        const std::string& t = tokens[i].text;
        // Switches count only before the archive name. t.size() > 1 lets a lone "-" be taken as a
        // name.
        if (!haveArchive && t.size() > 1 && t[0] == '-') {
            if (!parseSwitch(t)) {
                error = "unknown switch " + t;
                return ARC_ERROR_COMMAND_NAME;
            }
            continue;
        }
        if (!haveArchive) {
            cmd.archive = t;
            haveArchive = true;
            // i is advanced by hand because break skips the loop's own increment.
            ++i;
            break;
        }
    }
    if (!haveArchive || cmd.archive.empty()) {
        error = "no archive given";
        return ARC_ERROR_COMMAND_NAME;
    }
    // With no verb switch the command adds.
    if (cmd.verb == Verb::None) cmd.verb = Verb::Add;
    if (cmd.verb == Verb::Add) {
        for (; i < tokens.size(); ++i) {
            const std::string& t = tokens[i].text;
            // In add mode switches may still follow among the sources. Empty tokens, such as "",
            // are dropped.
            if (t.size() > 1 && t[0] == '-') {
                if (!parseSwitch(t)) {
                    error = "unknown switch " + t;
                    return ARC_ERROR_COMMAND_NAME;
                }
            } else if (!t.empty()) {
                cmd.sources.push_back(t);
            }
        }
        return ARC_OK;
    }
    // Extract and test: the rest is an optional target folder, which is the text up to a
    // token ending in a separator (it may hold blanks, as it is not quoted), and a pattern.
    if (i >= tokens.size()) return ARC_OK;
    // targetEnd ends up at the last token ending in a separator. For example, "-x box my files/
    // *.txt" gives target "my files" and pattern "*.txt".
    size_t targetEnd = SIZE_MAX;
    for (size_t k = i; k < tokens.size(); ++k)
        if (!tokens[k].text.empty() && IsSeparator(tokens[k].text.back())) targetEnd = k;
    auto joined = [&](size_t from, size_t to) { // tokens [from, to], blanks as in the line
        std::string raw(text.substr(tokens[from].begin, tokens[to].end - tokens[from].begin));
        // The raw slice still holds the quotes that Scan dropped, so they are removed here.
        raw.erase(std::remove(raw.begin(), raw.end(), '"'), raw.end());
        return raw;
    };
    size_t patternFrom = i;
    if (targetEnd != SIZE_MAX) {
        std::string target = joined(i, targetEnd);
        while (target.size() > 1 && IsSeparator(target.back())) target.pop_back();
        cmd.target = arc::NormalizeSeparators(target);
        patternFrom = targetEnd + 1;
    }
    if (patternFrom < tokens.size()) {
        std::string pattern = joined(patternFrom, tokens.size() - 1);
        // An empty result leaves cmd.pattern as it was.
        if (!pattern.empty()) cmd.pattern = pattern;
    }
    return ARC_OK;
}

// A verb other than Add, Extract or Test gives ARC_ERROR_COMMAND_NAME.
int RunCommand(const Command& cmd, std::string& report, const CabLimits& limits) {
    switch (cmd.verb) {
    case Verb::Add: return AddCommand(cmd, report, limits);
    case Verb::Extract:
    case Verb::Test: return ExtractCommand(cmd, report);
    default: return ARC_ERROR_COMMAND_NAME;
    }
}

// Always NUL-terminates a non-empty buffer. A report that does not fit keeps a head and a tail
// joined by "...\n", shifted to line boundaries where they exist. For example, size 21 gives room
// 20, tail (20 - 4) / 2 = 8 and head 8.
void CopyReport(const std::string& report, char* output, uint32_t size) {
    if (!output || size == 0) return;
    if (report.size() < size) {
        std::memcpy(output, report.data(), report.size());
        output[report.size()] = '\0';
        return;
    }
    const std::string mark = "...\n";
    const size_t room = size - 1;
    // With room of 6 or less there is no space for the mark plus two characters, so the report is
    // simply cut.
    if (room <= mark.size() + 2) {
        std::memcpy(output, report.data(), room);
        output[room] = '\0';
        return;
    }
    size_t tail = (room - mark.size()) / 2;
    size_t head = room - mark.size() - tail;
    // Start the tail at a line boundary when one is near.
    size_t tailStart = report.size() - tail;
    size_t nl = report.find('\n', tailStart);
    if (nl != std::string::npos && nl + 1 < report.size()) {
        head += nl + 1 - tailStart;
        tailStart = nl + 1;
    }
    // The head ends after the last newline before head. With none, or only one at position 0, it
    // is cut mid-line at head.
    size_t headEnd = report.rfind('\n', head ? head - 1 : 0);
    if (headEnd == std::string::npos || headEnd == 0) headEnd = head;
    else headEnd += 1;
    std::string out = report.substr(0, headEnd) + mark + report.substr(tailStart);
    // Keeps the result within room, so the terminator always fits.
    if (out.size() > room) out.resize(room);
    std::memcpy(output, out.data(), out.size());
    output[out.size()] = '\0';
}

} // namespace cab
