// Extraction of ZIP and 7z archives through libarchive, below a target folder and nowhere else.
#include "engines.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

namespace szlib {

int ExtractWithLibarchive(const std::string& archive, Kind kind, const ExtractOptions& o,
                          arc::Report& report, ExtractStats& stats) {
    // libarchive turns the archive's UTF-16 names into text through the thread's locale;
    // names are UTF-8 here whatever the caller's locale is.
    struct LocaleScope {
        // Only this thread's locale is switched, through uselocale; when C.UTF-8 cannot be made,
        // loc is null, the caller's locale stays in force and nothing is restored on exit.
        locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(0);
        ~LocaleScope() {
            if (loc) {
                uselocale(old);
                freelocale(loc);
            }
        }
    } localeScope;
    struct archive* a = archive_read_new();
    if (!a)
        return ARC_ERROR_ENOUGH_MEMORY;
    // Frees the reader on every way out of the function, the early kStoppedCode returns included.
    struct Closer {
        struct archive* a;
        ~Closer() { archive_read_free(a); }
    } closer{a};
    // Only the format the caller detected is enabled; ZIP uses libarchive's seekable reader, which
    // works from the central directory.
    if (kind == Kind::Zip)
        archive_read_support_format_zip_seekable(a);
    else
        archive_read_support_format_7zip(a);
    if (o.password)
        archive_read_add_passphrase(a, o.password->c_str());
    if (archive_read_open_filename(a, archive.c_str(), 1 << 20) != ARCHIVE_OK) {
        report.Line("error: cannot open the archive: " + archive);
        // A failed open is told apart by whether the path exists: a missing file gives
        // NOT_FIND_ARC_FILE, anything else NOT_ARC_FILE.
        return access(archive.c_str(), F_OK) != 0 ? ARC_ERROR_NOT_FIND_ARC_FILE
                                                  : ARC_ERROR_NOT_ARC_FILE;
    }
    int result = ARC_OK;
    // Keeps the first error code. A later failure still writes its report line but does not
    // replace the code, e.g. FILE_OPEN then a CRC error returns FILE_OPEN.
    auto fail = [&](int c) {
        if (result == ARC_OK)
            result = c;
    };
    std::vector<char> buf(1 << 20);
    arc::Progress noReports;
    // With no caller progress, a local Progress takes the calls, so the loop needs no null checks.
    arc::Progress& progress = o.progress ? *o.progress : noReports;
    struct archive_entry* entry;
    for (;;) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF)
            break;
        // An entry read with ARCHIVE_WARN is still processed; any other status ends reading with
        // FILE_STYLE.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            report.Line(std::string("error: the archive is damaged: ") +
                        (archive_error_string(a) ? archive_error_string(a) : ""));
            fail(ARC_ERROR_FILE_STYLE);
            break;
        }
        // The UTF-8 form is preferred and the raw name is the fallback; an entry with neither gets
        // an empty name, which the pattern and path checks then judge.
        const char* p = archive_entry_pathname_utf8(entry);
        if (!p)
            p = archive_entry_pathname(entry);
        std::string name = p ? p : "";
        // Entries the pattern rejects are skipped silently, before any type or name check.
        if (!PatternMatches(o.pattern, name))
            continue;
        mode_t type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            // Folders are made only when the tree is kept and data is written; in test mode or a
            // flat extraction they are neither checked nor reported.
            if (o.withFolders && !o.test) {
                auto rel = arc::SafeRelativePath(name);
                if (!rel) {
                    report.Line("refused (unsafe name): " + name);
                    stats.refused++;
                    fail(ARC_ERROR_FILE_STYLE);
                } else if (!arc::MakeExtractedDirectory(o.target, *rel)) {
                    report.Line("error: cannot create folder: " + *rel + " (" + ErrnoText(errno) +
                                ")");
                    fail(ARC_ERROR_MAKEDIRECTORY);
                }
            }
            continue;
        }
        // Links and special files are counted as refused but, unlike unsafe names, leave the
        // result code untouched.
        if (type != AE_IFREG) {
            report.Line("skipped (link or special file): " + name);
            stats.refused++;
            continue;
        }
        auto rel = arc::SafeExtractPath(name, o.withFolders);
        if (!rel) {
            report.Line("refused (unsafe name): " + name);
            stats.refused++;
            fail(ARC_ERROR_FILE_STYLE);
            continue;
        }
        // The total is not known before the entries are read: each entry adds its own.
        progress.AddTotal(archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0, 1);
        if (!progress.BeginEntry(name))
            return arc::kStoppedCode;
        arc::ExtractTarget t;
        // -3 stands for no output file in test mode; from BeginExtractedFile, -2 means an existing
        // file is kept and other negatives a failure with errno set.
        int fd = o.test ? -3 : arc::BeginExtractedFile(o.target, *rel, o.overwrite, t);
        if (fd == -2) {
            report.Line("Skipping existing  " + *rel);
            stats.skippedExisting++;
            continue;
        }
        if (fd < 0 && !o.test) {
            report.Line("error: cannot create file: " + *rel + " (" + ErrnoText(errno) + ")");
            fail(ARC_ERROR_FILE_OPEN);
            continue;
        }
        bool ok = true;
        int entryCode = ARC_OK;
        for (;;) {
            // Reads the entry in 1 MiB pieces until 0 (its end) or a negative status.
            la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
            if (n < 0) {
                const char* msg = archive_error_string(a);
                std::string m = msg ? msg : "";
                // The failure is classed by libarchive's message text, CRC checked first; the
                // substrings match both capitalisations, so "Passphrase" or "encrypted" gives
                // PASSWORD_FILE, and a message with none of the words gives FILE_STYLE.
                entryCode = m.find("CRC") != std::string::npos ? ARC_ERROR_FILE_CRC
                            : (m.find("assphrase") != std::string::npos ||
                               m.find("ncrypt") != std::string::npos)
                                ? ARC_ERROR_PASSWORD_FILE
                            : m.find("nsupported") != std::string::npos ? ARC_ERROR_METHOD
                                                                        : ARC_ERROR_FILE_STYLE;
                ok = false;
                break;
            }
            if (n == 0)
                break;
            // On a stop, AbortExtractedFile is called on the partly written target before the stop
            // code is returned.
            if (!progress.Advance(static_cast<uint64_t>(n))) {
                arc::AbortExtractedFile(t);
                return arc::kStoppedCode;
            }
            if (!o.test) {
                entryCode = arc::WriteExtractedData(fd, buf.data(), static_cast<size_t>(n));
                if (entryCode != ARC_OK) {
                    ok = false;
                    break;
                }
            }
        }
        // The entry's output is given up. For ZIP, or a 7z password or method failure, the loop
        // goes on with the next entry.
        if (!ok) {
            arc::AbortExtractedFile(t);
            report.Line("error: " +
                        std::string(entryCode == ARC_ERROR_FILE_CRC ? "CRC mismatch"
                                    : entryCode == ARC_ERROR_PASSWORD_FILE
                                        ? "wrong or missing password"
                                        : "cannot extract") +
                        ": " + name);
            fail(entryCode);
            // The rest of a damaged 7z solid block cannot be trusted either.
            if (kind == Kind::SevenZip &&
                (entryCode == ARC_ERROR_FILE_STYLE || entryCode == ARC_ERROR_FILE_CRC))
                break;
            continue;
        }
        progress.EndEntry();
        if (o.test) {
            report.Line("Testing  " + name);
            stats.extracted++;
            continue;
        }
        // An entry without a recorded time gets the current time. Only the 0777 bits are kept, so
        // setuid and sticky bits never reach the file, and a result of 0 becomes 0644.
        time_t mt = archive_entry_mtime_is_set(entry) ? archive_entry_mtime(entry) : time(nullptr);
        mode_t perm = archive_entry_perm(entry) & 0777;
        if (perm == 0)
            perm = 0644;
        if (!arc::FinishExtractedFile(t, mt, perm)) {
            report.Line("error: cannot write file: " + *rel);
            fail(ARC_ERROR_CANNOT_WRITE);
            continue;
        }
        report.Line("Extracting  " + *rel);
        stats.extracted++;
    }
    // ARC_OK or the first failure; stops have already returned kStoppedCode.
    return result;
}

} // namespace szlib
