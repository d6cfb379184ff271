#include "cab_reader.h"

#include <archiver_api.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mspack.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cab {
namespace {

// libmspack reaches files only through this table: the cabinet is read by path, and the one
// output it opens for writing is the descriptor we hand it (or nothing, for a test).
// Reads go through a buffer: libmspack reads the file entries a few bytes at a time.
struct SysFile {
    int fd = -1;
    bool own = false;
    bool sink = false;
    std::vector<char> buf;
    off_t bufStart = 0; // file offset of buf[0]
    size_t bufLen = 0, bufPos = 0;
};
constexpr size_t kReadBuffer = 64 * 1024;

struct System {
    mspack_system base;
    int outFd;
};

mspack_file* SysOpen(mspack_system* self, const char* filename, int mode) {
    System* sys = reinterpret_cast<System*>(self);
    SysFile* f = new (std::nothrow) SysFile;
    if (!f) return nullptr;
    if (mode == MSPACK_SYS_OPEN_READ) {
        f->fd = open(filename, O_RDONLY | O_CLOEXEC);
        f->own = true;
        if (f->fd < 0) {
            delete f;
            return nullptr;
        }
    } else if (mode == MSPACK_SYS_OPEN_WRITE) {
        f->fd = sys->outFd;
        f->sink = sys->outFd < 0;
    } else {
        delete f;
        return nullptr;
    }
    return reinterpret_cast<mspack_file*>(f);
}

void SysClose(mspack_file* file) {
    SysFile* f = reinterpret_cast<SysFile*>(file);
    if (f && f->own && f->fd >= 0) close(f->fd);
    delete f;
}

int SysRead(mspack_file* file, void* buffer, int bytes) {
    SysFile* f = reinterpret_cast<SysFile*>(file);
    if (!f || f->fd < 0 || bytes < 0) return -1;
    if (f->buf.empty()) f->buf.resize(kReadBuffer);
    char* p = static_cast<char*>(buffer);
    size_t want = static_cast<size_t>(bytes), done = 0;
    while (done < want) {
        if (f->bufPos < f->bufLen) {
            size_t n = std::min(want - done, f->bufLen - f->bufPos);
            std::memcpy(p + done, f->buf.data() + f->bufPos, n);
            f->bufPos += n;
            done += n;
            continue;
        }
        f->bufStart += static_cast<off_t>(f->bufLen);
        f->bufLen = f->bufPos = 0;
        ssize_t n = pread(f->fd, f->buf.data(), f->buf.size(), f->bufStart);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        f->bufLen = static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int SysWrite(mspack_file* file, void* buffer, int bytes) {
    SysFile* f = reinterpret_cast<SysFile*>(file);
    if (!f || bytes < 0) return -1;
    if (f->sink) return bytes;
    const char* p = static_cast<const char*>(buffer);
    int done = 0;
    while (done < bytes) {
        ssize_t n = write(f->fd, p + done, static_cast<size_t>(bytes - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<int>(n);
    }
    return done;
}

int SysSeek(mspack_file* file, off_t offset, int mode) {
    SysFile* f = reinterpret_cast<SysFile*>(file);
    if (!f || f->fd < 0 || f->sink) return -1;
    off_t target;
    if (mode == MSPACK_SYS_SEEK_START) {
        target = offset;
    } else if (mode == MSPACK_SYS_SEEK_CUR) {
        target = f->bufStart + static_cast<off_t>(f->bufPos) + offset;
    } else {
        struct stat st {};
        if (fstat(f->fd, &st) != 0) return -1;
        target = st.st_size + offset;
    }
    if (target < 0) return -1;
    if (target >= f->bufStart && target <= f->bufStart + static_cast<off_t>(f->bufLen)) {
        f->bufPos = static_cast<size_t>(target - f->bufStart);
    } else {
        f->bufStart = target;
        f->bufLen = f->bufPos = 0;
    }
    return 0;
}

off_t SysTell(mspack_file* file) {
    SysFile* f = reinterpret_cast<SysFile*>(file);
    if (!f || f->fd < 0 || f->sink) return -1;
    return f->bufStart + static_cast<off_t>(f->bufPos);
}

void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void SysFree(void* p) { std::free(p); }
void SysCopy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

int MapError(int err) {
    switch (err) {
    case MSPACK_ERR_OK: return ARC_OK;
    case MSPACK_ERR_OPEN: return ARC_ERROR_ARC_FILE_OPEN;
    case MSPACK_ERR_READ: return ARC_ERROR_CANNOT_READ;
    case MSPACK_ERR_WRITE: return ARC_ERROR_CANNOT_WRITE;
    case MSPACK_ERR_SEEK: return ARC_ERROR_CANNOT_READ;
    case MSPACK_ERR_NOMEMORY: return ARC_ERROR_ENOUGH_MEMORY;
    case MSPACK_ERR_SIGNATURE: return ARC_ERROR_NOT_ARC_FILE;
    case MSPACK_ERR_DATAFORMAT: return ARC_ERROR_FILE_STYLE;
    case MSPACK_ERR_CHECKSUM: return ARC_ERROR_FILE_CRC;
    case MSPACK_ERR_DECRUNCH: return ARC_ERROR_FILE_STYLE;
    default: return ARC_ERROR_FILE_STYLE;
    }
}

// Names without the UTF-8 flag are ISO-8859-1.
std::string Latin1ToUtf8(const char* s) {
    bool ascii = true;
    for (const char* q = s; *q; ++q)
        if (static_cast<unsigned char>(*q) >= 0x80) ascii = false;
    if (ascii) return s;
    std::string out;
    for (; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

struct CabReader::Impl {
    System sys{};
    mscab_decompressor* cabd = nullptr;
    mscabd_cabinet* cab = nullptr;
    std::string path;

    Impl() {
        sys.base.open = SysOpen;
        sys.base.close = SysClose;
        sys.base.read = SysRead;
        sys.base.write = SysWrite;
        sys.base.seek = SysSeek;
        sys.base.tell = SysTell;
        sys.base.message = SysMessage;
        sys.base.alloc = SysAlloc;
        sys.base.free = SysFree;
        sys.base.copy = SysCopy;
        sys.base.null_ptr = nullptr;
        sys.outFd = -1;
        cabd = mspack_create_cab_decompressor(&sys.base);
    }
    ~Impl() {
        if (cabd) {
            if (cab) cabd->close(cabd, cab);
            mspack_destroy_cab_decompressor(cabd);
        }
    }
};

CabReader::CabReader() : impl_(std::make_unique<Impl>()) {}
CabReader::~CabReader() = default;

int CabReader::Open(const std::string& path) {
    if (!impl_->cabd) return ARC_ERROR_ENOUGH_MEMORY;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return ARC_ERROR_NOT_FIND_ARC_FILE;
    if (!S_ISREG(st.st_mode)) return ARC_ERROR_ARC_FILE_OPEN;
    // libmspack keeps the name and opens the file again by it for each extraction.
    impl_->path = path;
    impl_->cab = impl_->cabd->open(impl_->cabd, impl_->path.c_str());
    if (!impl_->cab) return MapError(impl_->cabd->last_error(impl_->cabd));
    entries_.clear();
    for (mscabd_file* f = impl_->cab->files; f; f = f->next) {
        ReadEntry e;
        e.name = (f->attribs & MSCAB_ATTRIB_UTF_NAME) ? std::string(f->filename)
                                                      : Latin1ToUtf8(f->filename);
        e.size = f->length;
        int year = f->date_y < 1980 ? 1980 : (f->date_y > 2107 ? 2107 : f->date_y);
        e.dosDate = static_cast<uint16_t>(((year - 1980) << 9) | ((f->date_m & 15) << 5) |
                                          (f->date_d & 31));
        e.dosTime = static_cast<uint16_t>(((f->time_h & 31) << 11) | ((f->time_m & 63) << 5) |
                                          ((f->time_s & 63) / 2));
        e.attribs = static_cast<uint16_t>(f->attribs);
        e.typeCompress = f->folder ? f->folder->comp_type : 0;
        e.handle = f;
        entries_.push_back(std::move(e));
    }
    return ARC_OK;
}

int CabReader::Extract(const ReadEntry& entry, int fd) {
    if (!impl_->cab) return ARC_ERROR_HARC_ISNOT_OPENED;
    impl_->sys.outFd = fd;
    mscabd_file* f = const_cast<mscabd_file*>(static_cast<const mscabd_file*>(entry.handle));
    int err = impl_->cabd->extract(impl_->cabd, f, "output");
    impl_->sys.outFd = -1;
    return MapError(err);
}

} // namespace cab
