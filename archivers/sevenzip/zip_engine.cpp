// ZIP archives through libzip: store and deflate, AES-256 for a password, add and update.
#include "engines.h"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace szlib {

namespace {

// What went wrong while libzip pulled data from our sources during zip_close.
struct SourceFailure {
    std::string path;
    int err = 0;
    bool open = false;
};

// A source that reads a file from disk and remembers which file failed and why.
struct FileSource {
    std::string path;
    uint64_t size = 0;
    time_t mtime = 0;
    int fd = -1;
    zip_error_t error;
    SourceFailure* failure = nullptr;
};

zip_int64_t FileSourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        s->fd = open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) {
            if (s->failure->path.empty()) {
                s->failure->path = s->path;
                s->failure->err = errno;
                s->failure->open = true;
            }
            zip_error_set(&s->error, ZIP_ER_OPEN, errno);
            return -1;
        }
        posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        return 0;
    case ZIP_SOURCE_READ: {
        for (;;) {
            ssize_t r = ::read(s->fd, data, len);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                if (s->failure->path.empty()) {
                    s->failure->path = s->path;
                    s->failure->err = errno;
                }
                zip_error_set(&s->error, ZIP_ER_READ, errno);
                return -1;
            }
            return r;
        }
    }
    case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0)
            close(s->fd);
        s->fd = -1;
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE;
        st->mtime = s->mtime;
        st->size = s->size;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        if (s->fd >= 0)
            close(s->fd);
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

zip_source_t* MakeFileSource(zip_t* za, const arc::SourceFile& f, SourceFailure* failure) {
    auto* s = new FileSource;
    s->path = f.diskPath;
    s->size = static_cast<uint64_t>(f.st.st_size);
    s->mtime = f.st.st_mtime;
    s->failure = failure;
    zip_error_init(&s->error);
    zip_source_t* src = zip_source_function(za, FileSourceCallback, s);
    if (!src) {
        zip_error_fini(&s->error);
        delete s;
    }
    return src;
}

// MS-DOS attribute bits plus the POSIX mode in the high half, as Unix zip tools store them.
zip_uint32_t ExternalAttributes(const struct stat& st) {
    zip_uint32_t dos = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    if (!(st.st_mode & S_IWUSR))
        dos |= 0x01;
    return (static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) | dos;
}

const char* ZipMethodName(zip_uint16_t m) {
    switch (m) {
    case ZIP_CM_STORE:
        return "Store";
    case ZIP_CM_DEFLATE:
        return "Deflate";
    case ZIP_CM_DEFLATE64:
        return "Defl64";
    case ZIP_CM_BZIP2:
        return "BZip2";
    case ZIP_CM_LZMA:
        return "LZMA";
    case ZIP_CM_XZ:
        return "XZ";
    case 93:
        return "Zstd";
    case 98:
        return "PPMd";
    default:
        return "Unknown";
    }
}

int OpenCode(int zerr) {
    switch (zerr) {
    case ZIP_ER_NOENT:
        return ARC_ERROR_NOT_FIND_ARC_FILE;
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
        return ARC_ERROR_ARC_FILE_OPEN;
    case ZIP_ER_MEMORY:
        return ARC_ERROR_ENOUGH_MEMORY;
    default:
        return ARC_ERROR_NOT_ARC_FILE;
    }
}

struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z)
            zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

ZipPtr OpenRead(const std::string& path, int& code) {
    int zerr = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
    code = z ? ARC_OK : OpenCode(zerr);
    return ZipPtr(z);
}

} // namespace

int ZipAdd(const std::string& archive, const std::vector<arc::SourceFile>& files,
           const AddOptions& o, arc::Report& report, AddStats& stats) {
    struct stat ast;
    bool exists = stat(archive.c_str(), &ast) == 0;
    if (exists && DetectKind(archive) != Kind::Zip) {
        report.Line("error: the existing file is not a ZIP archive: " + archive);
        return ARC_ERROR_NOT_ARC_FILE;
    }
    int zerr = 0;
    zip_t* raw = zip_open(archive.c_str(), ZIP_CREATE, &zerr);
    if (!raw) {
        report.Line("error: cannot open the archive: " + archive);
        return exists ? OpenCode(zerr) : ARC_ERROR_ARC_FILE_OPEN;
    }
    ZipPtr za(raw);
    SourceFailure failure;
    for (const arc::SourceFile& f : files) {
        std::string name = f.storedName + (f.isDirectory ? "/" : "");
        zip_int64_t idx = zip_name_locate(za.get(), name.c_str(), 0);
        bool replacing = idx >= 0;
        if (replacing) {
            if (f.isDirectory) {
                stats.kept++;
                continue;
            }
            zip_stat_t st;
            // Update keeps entries that are not older than the file on disk; ZIP times have
            // a resolution of two seconds.
            if (o.verb == Verb::Update && zip_stat_index(za.get(), static_cast<zip_uint64_t>(idx), 0, &st) == 0 &&
                (st.valid & ZIP_STAT_MTIME) && !(f.st.st_mtime > st.mtime + 1)) {
                stats.kept++;
                continue;
            }
        }
        if (f.isDirectory) {
            idx = zip_dir_add(za.get(), f.storedName.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* src = MakeFileSource(za.get(), f, &failure);
            if (!src)
                return ARC_ERROR_ENOUGH_MEMORY;
            if (replacing) {
                if (zip_file_replace(za.get(), static_cast<zip_uint64_t>(idx), src, ZIP_FL_ENC_UTF_8) != 0) {
                    zip_source_free(src);
                    idx = -1;
                }
            } else {
                idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
                if (idx < 0)
                    zip_source_free(src);
            }
        }
        if (idx < 0) {
            report.Line("error: cannot add " + name + ": " + zip_strerror(za.get()));
            return ARC_ERROR_CANNOT_WRITE;
        }
        auto u = static_cast<zip_uint64_t>(idx);
        if (!f.isDirectory) {
            zip_int32_t method = o.level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            zip_uint32_t level = o.level == 0 ? 0 : (o.level >= 2 ? 9 : 6);
            if (zip_set_file_compression(za.get(), u, method, level) != 0)
                return ARC_ERROR_METHOD;
            if (o.password && zip_file_set_encryption(za.get(), u, ZIP_EM_AES_256, o.password->c_str()) != 0) {
                report.Line("error: AES-256 encryption is not available");
                return ARC_ERROR_NOT_SUPPORT;
            }
        }
        zip_file_set_mtime(za.get(), u, f.st.st_mtime, 0);
        zip_file_set_external_attributes(za.get(), u, 0, ZIP_OPSYS_UNIX, ExternalAttributes(f.st));
        report.Line(std::string(replacing ? "Replacing  " : "Adding  ") + name);
        (replacing ? stats.replaced : stats.added)++;
    }
    // libzip writes the whole archive to a temporary file beside it and renames that over the
    // archive only when everything was written; on failure the old archive stays as it was.
    if (zip_close(za.get()) != 0) {
        zip_error_t* e = zip_get_error(za.get());
        int ze = zip_error_code_zip(e);
        if (!failure.path.empty()) {
            report.Line("error: cannot " + std::string(failure.open ? "open" : "read") + " file: " +
                        failure.path + " (" + ErrnoText(failure.err) + ")");
            return failure.open ? ARC_ERROR_SHARING : ARC_ERROR_CANNOT_READ;
        }
        int se = zip_error_code_system(e);
        report.Line(std::string("error: cannot write the archive: ") + zip_error_strerror(e));
        if (ze == ZIP_ER_TMPOPEN)
            return ARC_ERROR_TMP_OPEN;
        if (se == ENOSPC)
            return ARC_ERROR_DISK_SPACE;
        return ARC_ERROR_CANNOT_WRITE;
    }
    za.release();
    return ARC_OK;
}

int ZipList(const std::string& archive, std::vector<EntryInfo>& entries) {
    int code;
    ZipPtr za = OpenRead(archive, code);
    if (!za)
        return code;
    zip_int64_t n = zip_get_num_entries(za.get(), 0);
    entries.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
    for (zip_int64_t i = 0; i < n; i++) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return ARC_ERROR_FILE_STYLE;
        EntryInfo e{};
        uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        uint64_t comp = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        e.dwOriginalSize = static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu));
        e.dwCompressedSize = static_cast<uint32_t>(std::min<uint64_t>(comp, 0xFFFFFFFFu));
        e.dwCRC = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
        e.wRatio = arc::RatioPerMille(size, comp);
        time_t mt = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        e.wDate = arc::DosDate(mt);
        e.wTime = arc::DosTime(mt);
        const char* name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
        arc::CopyField(e.szFileName, sizeof e.szFileName, name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
        e.uOSType = opsys;
        bool isDir = name[0] && name[strlen(name) - 1] == '/';
        uint32_t dos = attr & 0xFF;
        if (opsys == ZIP_OPSYS_UNIX && dos == 0) {
            mode_t m = static_cast<mode_t>(attr >> 16);
            dos = S_ISDIR(m) ? 0x10 : 0x20;
            if (!(m & S_IWUSR))
                dos |= 0x01;
        }
        if (isDir)
            dos |= 0x10;
        arc::CopyField(e.szAttribute, sizeof e.szAttribute, arc::DosAttributeText(dos));
        arc::CopyField(e.szMode, sizeof e.szMode,
                       isDir ? "" : ZipMethodName((st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0));
        entries.push_back(e);
    }
    return ARC_OK;
}

int ZipExtract(const std::string& archive, const ExtractOptions& o, arc::Report& report,
               ExtractStats& stats) {
    // libarchive reads every ZIP variant the peers write (WinZip AES of both versions,
    // traditional encryption, deflate, bzip2, LZMA) with the same safe path rules as 7z.
    return ExtractWithLibarchive(archive, Kind::Zip, o, report, stats);
}

} // namespace szlib
