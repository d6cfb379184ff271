// 7z archives: our writer for adding and updating, our header reader for listing, libarchive
// for extraction.
#include "engines.h"
#include "sz_format.h"
#include "sz_writer.h"
#include "folder_decode.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace szlib {

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            close(fd);
    }
};

int StatusCode(sz::Status s) {
    switch (s) {
    case sz::Status::Ok:
        return ARC_OK;
    case sz::Status::NotArchive:
        return ARC_ERROR_NOT_ARC_FILE;
    case sz::Status::Broken:
        return ARC_ERROR_FILE_STYLE;
    case sz::Status::Unsupported:
        return ARC_ERROR_METHOD;
    case sz::Status::ReadError:
        return ARC_ERROR_CANNOT_READ;
    case sz::Status::DataError:
        return ARC_ERROR_FILE_CRC;
    case sz::Status::NoMemory:
        return ARC_ERROR_ENOUGH_MEMORY;
    case sz::Status::Aborted:
        return ARC_ERROR_CANNOT_WRITE;
    }
    return ARC_ERROR_FILE_STYLE;
}

uint32_t AttributesOf(const struct stat& st, bool isDir) {
    uint32_t a = isDir ? sz::kAttrDirectory : sz::kAttrArchive;
    if (!(st.st_mode & S_IWUSR))
        a |= sz::kAttrReadOnly;
    return a | sz::kAttrUnixExtension | (static_cast<uint32_t>(st.st_mode & 0xFFFF) << 16);
}

int OpenArchiveFile(const std::string& path, Fd& fd, sz::Archive& ar) {
    fd.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd.fd < 0)
        return errno == ENOENT ? ARC_ERROR_NOT_FIND_ARC_FILE : ARC_ERROR_ARC_FILE_OPEN;
    return StatusCode(sz::ReadArchive(fd.fd, ar));
}

} // namespace

int SevenZipAdd(const std::string& archive, std::vector<arc::SourceFile> files,
                const AddOptions& o, arc::Report& report, AddStats& stats) {
    // Every run of the archive, also one that finds nothing to change, cleans up after an
    // earlier run that was killed while writing.
    arc::RemoveStalePartials(archive);
    sz::WriteOptions wo;
    if (o.method.empty() || o.method == "lzma" || o.method == "lzma2")
        wo.method = sz::Method::Lzma2;
    else if (o.method == "bzip2")
        wo.method = sz::Method::Bzip2;
    else if (o.method == "copy")
        wo.method = sz::Method::Copy;
    else if (o.method == "ppmd")
        wo.method = sz::Method::Ppmd;
    else if (o.method == "bcj2")
        wo.method = sz::Method::Bcj2;
    else
        return ARC_ERROR_METHOD;
    wo.level = static_cast<uint32_t>(std::clamp(o.level, 0, 9));
    wo.solid = o.solid;
    wo.compressHeader = o.compressHeader;
    wo.threads = o.threads;
    wo.progress = o.progress;
    std::string dir(arc::DirName(archive));
    wo.spoolDir = dir.empty() ? "." : dir;

    Fd oldFd;
    sz::Archive old;
    bool haveOld = false;
    struct stat ast;
    if (stat(archive.c_str(), &ast) == 0) {
        int c = OpenArchiveFile(archive, oldFd, old);
        if (c != ARC_OK) {
            report.Line("error: the existing archive cannot be read: " + archive);
            return c == ARC_ERROR_NOT_ARC_FILE ? ARC_ERROR_NOT_ARC_FILE : c;
        }
        haveOld = true;
    }

    std::vector<sz::WriteItem> items;
    std::unordered_map<std::string, size_t> byName;
    if (haveOld) {
        for (size_t i = 0; i < old.files.size(); i++) {
            const sz::FileEntry& f = old.files[i];
            if (f.isAnti)
                continue;
            sz::WriteItem it;
            it.name = f.name;
            it.isDir = f.isDir;
            it.mtime = f.mtime;
            it.attrib =
                f.attribDefined ? f.attrib : (f.isDir ? sz::kAttrDirectory : sz::kAttrArchive);
            it.oldIndex = static_cast<int64_t>(i);
            auto [pos, fresh] = byName.emplace(f.name, items.size());
            if (fresh) {
                items.push_back(it);
            } else {
                items[pos->second] = it; // a later entry of the same name wins
            }
        }
    }
    // 7z stores names in UTF-16, which cannot carry bytes that are not UTF-8: such a name would
    // come back changed. Those files are left out, each one named, and the call fails.
    int result = ARC_OK;
    for (const arc::SourceFile& f : files) {
        if (!arc::IsUtf8(f.storedName)) {
            report.Line("error: name is not UTF-8, not stored: " + f.diskPath);
            result = ARC_ERROR_CANNOT_READ;
            continue;
        }
        sz::WriteItem it;
        it.name = f.storedName;
        it.isDir = f.isDirectory;
        it.mtime = sz::FileTimeFromUnix(f.st.st_mtim.tv_sec, f.st.st_mtim.tv_nsec);
        it.attrib = AttributesOf(f.st, f.isDirectory);
        it.diskPath = f.diskPath;
        it.size = f.isDirectory ? 0 : static_cast<uint64_t>(f.st.st_size);
        auto pos = byName.find(it.name);
        if (pos != byName.end()) {
            sz::WriteItem& cur = items[pos->second];
            const sz::FileEntry& oldEntry = old.files[static_cast<size_t>(cur.oldIndex)];
            bool sameKind = cur.isDir == it.isDir;
            if (sameKind && (it.isDir || (o.verb == Verb::Update && oldEntry.mtimeDefined &&
                                          !(it.mtime > oldEntry.mtime)))) {
                stats.kept++;
                continue;
            }
            cur = it;
            stats.replaced++;
            report.Line("Replacing  " + it.name);
        } else {
            byName.emplace(it.name, items.size());
            items.push_back(it);
            stats.added++;
            report.Line("Adding  " + it.name);
        }
    }
    // The items now hold all that is needed of the file list and the name index; with many
    // thousands of files they would otherwise stay in memory beside the encoders.
    files = {};
    byName = {};
    if (haveOld && stats.added == 0 && stats.replaced == 0) {
        report.Line("The archive is up to date.");
        return result;
    }

    arc::AtomicFile af;
    if (!af.Open(archive)) {
        report.Line("error: cannot create the work file beside " + archive + " (" +
                    ErrnoText(errno) + ")");
        return ARC_ERROR_TMP_OPEN;
    }
    sz::WriteResult wr;
    if (!sz::WriteArchive(af.fd(), items, haveOld ? &old : nullptr, oldFd.fd, wo, wr)) {
        switch (wr.failure) {
        case sz::WriteFailure::OpenSource:
            report.Line("error: cannot open file: " + wr.path + " (" + ErrnoText(wr.err) + ")");
            return ARC_ERROR_SHARING;
        case sz::WriteFailure::ReadSource:
            report.Line("error: cannot read file: " + wr.path + " (" + ErrnoText(wr.err) + ")");
            return ARC_ERROR_CANNOT_READ;
        case sz::WriteFailure::Changed:
            report.Line("error: file changed while it was read: " + wr.path);
            return ARC_ERROR_CANNOT_READ;
        case sz::WriteFailure::OldArchive:
            report.Line("error: the data of the existing archive cannot be carried over");
            return wr.err == ENOTSUP ? ARC_ERROR_METHOD : ARC_ERROR_FILE_STYLE;
        case sz::WriteFailure::NoMemory:
            report.Line("error: not enough memory");
            return ARC_ERROR_ENOUGH_MEMORY;
        case sz::WriteFailure::Stopped:
            return arc::kStoppedCode;
        default:
            report.Line("error: cannot write the archive (" + ErrnoText(wr.err) + ")");
            return wr.err == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE;
        }
    }
    if (!af.Commit()) {
        report.Line("error: cannot write the archive (" + ErrnoText(errno) + ")");
        return errno == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE;
    }
    return result;
}

int SevenZipList(const std::string& archive, std::vector<EntryInfo>& entries) {
    Fd fd;
    sz::Archive ar;
    int c = OpenArchiveFile(archive, fd, ar);
    if (c != ARC_OK)
        return c;
    std::vector<std::string> methods;
    for (const auto& f : ar.folders)
        methods.push_back(f.MethodName());
    entries.reserve(ar.files.size());
    for (size_t i = 0; i < ar.files.size(); i++) {
        const sz::FileEntry& f = ar.files[i];
        if (f.isAnti)
            continue;
        EntryInfo e{};
        uint64_t comp = 0;
        int64_t fo = ar.fileFolder[i];
        if (fo >= 0) {
            // The packed size of a solid folder is shared out in proportion to the sizes.
            uint64_t pack = ar.FolderPackSize(static_cast<size_t>(fo));
            uint64_t unpack = ar.folders[static_cast<size_t>(fo)].UnpackSize();
            comp = unpack ? static_cast<uint64_t>(static_cast<long double>(pack) * f.size / unpack)
                          : 0;
            arc::CopyField(e.szMode, sizeof e.szMode, methods[static_cast<size_t>(fo)]);
        }
        arc::SetEntrySizes(&e, f.size, comp);
        e.dwCRC = f.crcDefined ? f.crc : 0;
        e.wRatio = arc::RatioPerMille(f.size, comp);
        time_t mt = f.mtimeDefined ? static_cast<time_t>(sz::UnixFromFileTime(f.mtime)) : 0;
        e.wDate = arc::DosDate(mt);
        e.wTime = arc::DosTime(mt);
        std::string name = f.name;
        for (char& ch : name)
            if (ch == '\\')
                ch = '/';
        if (f.isDir && (name.empty() || name.back() != '/'))
            name.push_back('/');
        arc::CopyField(e.szFileName, sizeof e.szFileName, name);
        uint32_t dos = f.attribDefined ? (f.attrib & 0xFF) : (f.isDir ? 0x10 : 0x20);
        if (f.isDir)
            dos |= 0x10;
        arc::CopyField(e.szAttribute, sizeof e.szAttribute, arc::DosAttributeText(dos));
        entries.push_back(e);
    }
    return ARC_OK;
}

int SevenZipExtract(const std::string& archive, const ExtractOptions& o, arc::Report& report,
                    ExtractStats& stats) {
    // The header is read once: it decides the way and serves the extraction.
    Fd fd;
    fd.fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd.fd >= 0) {
        sz::Archive ar;
        const sz::Status st = sz::ReadArchive(fd.fd, ar);
        if (st == sz::Status::Ok &&
            std::all_of(ar.folders.begin(), ar.folders.end(), szc::OwnDecodes))
            return ExtractWithOwnReader(fd.fd, ar, o, report, stats);
        // libarchive trusts the sizes a damaged header declares (a 222-byte file made it ask
        // for 28 GiB): it only sees an archive whose structure we read, or one that stopped
        // our reader only at what it does not decode (an encrypted header or folder).
        if (st != sz::Status::Ok && st != sz::Status::Unsupported) {
            report.Line("error: the archive is damaged: " + archive);
            return st == sz::Status::NotArchive  ? ARC_ERROR_NOT_ARC_FILE
                   : st == sz::Status::ReadError ? ARC_ERROR_CANNOT_READ
                                                 : ARC_ERROR_FILE_STYLE;
        }
    }
    // An archive that cannot be opened is reported by the libarchive path as before.
    return ExtractWithLibarchive(archive, Kind::SevenZip, o, report, stats);
}

} // namespace szlib
