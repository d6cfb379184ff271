// Extraction of 7z archives through our own header reader and folder decoder, for every archive
// whose folders it decodes (libarchive fails on some valid PPMd streams, and has neither the
// newer filters nor filters after coders other than LZMA). Same rules and report as the
// libarchive path: below the target folder only, safe names, no links or special files.
#include "engines.h"
#include "folder_decode.h"
#include "sz_format.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace szlib {

namespace {

mode_t PermissionOf(const sz::FileEntry& e) {
    if (e.attribDefined && (e.attrib & sz::kAttrUnixExtension)) {
        mode_t m = static_cast<mode_t>(e.attrib >> 16) & 0777;
        return m ? m : 0644;
    }
    return e.attribDefined && (e.attrib & sz::kAttrReadOnly) ? 0444 : 0644;
}

// A link or special file by the POSIX type the entry carries.
bool IsSpecial(const sz::FileEntry& e) {
    if (!e.attribDefined || !(e.attrib & sz::kAttrUnixExtension))
        return false;
    const mode_t type = static_cast<mode_t>(e.attrib >> 16) & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

} // namespace

bool NeedsOwnExtraction(const std::string& archive) {
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    sz::Archive ar;
    bool own = sz::ReadArchive(fd, ar) == sz::Status::Ok;
    for (size_t f = 0; own && f < ar.folders.size(); f++)
        own = szc::OwnDecodes(ar.folders[f]);
    close(fd);
    return own;
}

int LibarchiveMayRead(const std::string& archive) {
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ARC_OK; // the extraction reports the missing or unreadable file itself
    sz::Archive ar;
    const sz::Status st = sz::ReadArchive(fd, ar);
    close(fd);
    switch (st) {
    case sz::Status::Ok:
    case sz::Status::Unsupported:
        return ARC_OK;
    case sz::Status::NotArchive:
        return ARC_ERROR_NOT_ARC_FILE;
    case sz::Status::ReadError:
        return ARC_ERROR_CANNOT_READ;
    default:
        return ARC_ERROR_FILE_STYLE;
    }
}

int ExtractWithOwnReader(const std::string& archive, const ExtractOptions& o, arc::Report& report,
                         ExtractStats& stats) {
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report.Line("error: cannot open the archive: " + archive);
        return errno == ENOENT ? ARC_ERROR_NOT_FIND_ARC_FILE : ARC_ERROR_ARC_FILE_OPEN;
    }
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    sz::Archive ar;
    if (sz::ReadArchive(fd, ar) != sz::Status::Ok) {
        report.Line("error: cannot open the archive: " + archive);
        return ARC_ERROR_NOT_ARC_FILE;
    }
    int result = ARC_OK;
    auto fail = [&](int c) {
        if (result == ARC_OK)
            result = c;
    };
    arc::Progress noReports;
    arc::Progress& progress = o.progress ? *o.progress : noReports;
    if (progress.Active()) {
        uint64_t bytes = 0;
        uint32_t count = 0;
        for (const sz::FileEntry& e : ar.files) {
            if (e.isAnti || e.isDir || !PatternMatches(o.pattern, e.name))
                continue;
            bytes += e.size;
            count++;
        }
        progress.SetTotal(bytes, count);
    }
    bool stopped = false;

    // The name an entry is written under, or nothing when it is not to be written.
    auto relativeName = [&](const sz::FileEntry& e) -> std::optional<std::string> {
        auto rel = arc::SafeExtractPath(e.name, o.withFolders);
        if (!rel) {
            report.Line("refused (unsafe name): " + e.name);
            stats.refused++;
            fail(ARC_ERROR_FILE_STYLE);
        }
        return rel;
    };
    // Opens the file of an entry; false when it is not to be written (skipped, refused, failed).
    auto begin = [&](const sz::FileEntry& e, arc::ExtractTarget& t, std::string& rel) -> bool {
        if (IsSpecial(e)) {
            report.Line("skipped (link or special file): " + e.name);
            stats.refused++;
            return false;
        }
        auto r = relativeName(e);
        if (!r)
            return false;
        rel = *r;
        if (!progress.BeginEntry(e.name)) {
            stopped = true;
            return false;
        }
        if (o.test)
            return true;
        int ofd = arc::BeginExtractedFile(o.target, rel, o.overwrite, t);
        if (ofd == -2) {
            report.Line("Skipping existing  " + rel);
            stats.skippedExisting++;
            return false;
        }
        if (ofd < 0) {
            report.Line("error: cannot create file: " + rel + " (" + ErrnoText(errno) + ")");
            fail(ARC_ERROR_FILE_OPEN);
            return false;
        }
        return true;
    };
    auto finish = [&](const sz::FileEntry& e, arc::ExtractTarget& t, const std::string& rel) {
        progress.EndEntry();
        if (o.test) {
            report.Line("Testing  " + e.name);
            stats.extracted++;
            return;
        }
        time_t mt =
            e.mtimeDefined ? static_cast<time_t>(sz::UnixFromFileTime(e.mtime)) : time(nullptr);
        if (!arc::FinishExtractedFile(t, mt, PermissionOf(e))) {
            report.Line("error: cannot write file: " + rel);
            fail(ARC_ERROR_CANNOT_WRITE);
            return;
        }
        report.Line("Extracting  " + rel);
        stats.extracted++;
    };

    std::vector<bool> done(ar.files.size(), false);
    for (size_t i = 0; i < ar.files.size(); i++) {
        if (done[i])
            continue;
        const sz::FileEntry& e = ar.files[i];
        done[i] = true;
        const bool selected = !e.isAnti && PatternMatches(o.pattern, e.name);
        if (!e.hasStream || ar.fileFolder[i] < 0) {
            if (!selected)
                continue;
            if (e.isDir) {
                if (!o.withFolders || o.test)
                    continue;
                auto rel = arc::SafeRelativePath(e.name);
                if (!rel) {
                    report.Line("refused (unsafe name): " + e.name);
                    stats.refused++;
                    fail(ARC_ERROR_FILE_STYLE);
                } else if (!arc::MakeExtractedDirectory(o.target, *rel)) {
                    report.Line("error: cannot create folder: " + *rel + " (" + ErrnoText(errno) +
                                ")");
                    fail(ARC_ERROR_MAKEDIRECTORY);
                }
                continue;
            }
            arc::ExtractTarget t;
            std::string rel;
            if (begin(e, t, rel))
                finish(e, t, rel);
            if (stopped)
                return arc::kStoppedCode;
            continue;
        }

        // A file with data: decode its whole folder, writing the selected files of it.
        const int64_t folder = ar.fileFolder[i];
        std::vector<size_t> members;
        for (size_t j = i; j < ar.files.size(); j++)
            if (ar.fileFolder[j] == folder && ar.files[j].hasStream)
                members.push_back(j);
        bool anySelected = false;
        for (size_t j : members) {
            done[j] = true;
            anySelected =
                anySelected || (!ar.files[j].isAnti && PatternMatches(o.pattern, ar.files[j].name));
        }
        if (!anySelected)
            continue;

        size_t k = 0;      // the member being written
        uint64_t left = 0; // its bytes still to come
        uint32_t crc = 0;
        bool open = false, writing = false;
        arc::ExtractTarget t;
        std::string rel;
        int writeError = 0;
        bool crcFailed = false;
        auto startMember = [&]() {
            const sz::FileEntry& m = ar.files[members[k]];
            left = m.size;
            crc = 0;
            writing = !m.isAnti && PatternMatches(o.pattern, m.name) && begin(m, t, rel);
            open = true;
        };
        auto endMember = [&]() {
            const sz::FileEntry& m = ar.files[members[k]];
            if (writing) {
                if (m.crcDefined && crc != m.crc) {
                    arc::AbortExtractedFile(t);
                    report.Line("error: CRC mismatch: " + m.name);
                    fail(ARC_ERROR_FILE_CRC);
                    crcFailed = true;
                } else {
                    finish(m, t, rel);
                }
            }
            open = writing = false;
            k++;
        };
        sz::Status st =
            sz::DecodeFolder(fd, ar, static_cast<size_t>(folder), [&](const uint8_t* p, size_t n) {
                while (k < members.size()) {
                    if (!open)
                        startMember();
                    if (left == 0) {
                        endMember();
                        continue;
                    }
                    if (stopped)
                        return false;
                    if (n == 0)
                        return true;
                    const size_t c = static_cast<size_t>(std::min<uint64_t>(n, left));
                    crc = sz::Crc32(p, c, crc);
                    if (writing && !progress.Advance(c)) {
                        stopped = true;
                        return false;
                    }
                    if (writing && !o.test) {
                        const uint8_t* q = p;
                        size_t w = c;
                        while (w > 0) {
                            ssize_t r = ::write(t.fd, q, w);
                            if (r < 0 && errno == EINTR)
                                continue;
                            if (r <= 0) {
                                writeError = errno ? errno : ENOSPC;
                                return false;
                            }
                            q += r;
                            w -= static_cast<size_t>(r);
                        }
                    }
                    p += c;
                    n -= c;
                    left -= c;
                }
                return n == 0;
            });
        // Members of size 0 at the end of the folder.
        while (st == sz::Status::Ok && k < members.size()) {
            if (!open)
                startMember();
            if (left != 0)
                break;
            endMember();
        }
        if (stopped) {
            if (open && writing)
                arc::AbortExtractedFile(t);
            return arc::kStoppedCode;
        }
        if (st != sz::Status::Ok || k < members.size()) {
            const sz::FileEntry& m = ar.files[members[std::min(k, members.size() - 1)]];
            if (open && writing)
                arc::AbortExtractedFile(t);
            int code = writeError
                           ? (writeError == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE)
                       : st == sz::Status::Unsupported ? ARC_ERROR_METHOD
                       : st == sz::Status::NoMemory    ? ARC_ERROR_ENOUGH_MEMORY
                       : st == sz::Status::DataError   ? ARC_ERROR_FILE_CRC
                                                       : ARC_ERROR_FILE_STYLE;
            report.Line(std::string(code == ARC_ERROR_FILE_CRC ? "error: CRC mismatch"
                                                               : "error: cannot extract") +
                        ": " + m.name);
            fail(code);
            // The rest of a damaged solid block cannot be trusted either.
            return result;
        }
        if (crcFailed)
            return result;
    }
    return result;
}

} // namespace szlib
