/*
 * Reads cabinets in two ways. CabReader drives libmspack through a table of POSIX callbacks: Open
 * parses the cabinet and turns each file record into a ReadEntry with a DOS date and time, a
 * folder index and an offset. Extract points the table's one write target at a descriptor, or at
 * nothing to only check the data, for the length of a single libmspack extraction.
 * ReadStreamableLayout reads the folder records itself and decides whether the entries allow one
 * forward pass. FolderStream then decodes the needed folders on its own thread and hands the bytes
 * to Read through a bounded queue guarded by one mutex and condition variable.
 */
#include "cab_reader.h"

#include "cab_writer.h"

#include <archiver_api.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mspack.h>
#include <libdeflate.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace cab {
namespace {

// libmspack reaches files only through this table: the cabinet is read by path, and the one
// output it opens for writing is the descriptor we hand it (or nothing, for a test).
// Reads go through a buffer: libmspack reads the file entries a few bytes at a time.
struct SysFile {
    // Descriptor read or written. SysClose closes it only when SysOpen opened it for reading; the
    // write target's descriptor belongs to the caller of Extract.
    int fd = -1;
    bool own = false;
    // Set when a write is opened while outFd is -1: writes then count as done and are dropped, and
    // seek and tell fail.
    bool sink = false;
    // Sized to kReadBuffer on the first read only, so write targets never allocate one.
    std::vector<char> buf;
    off_t bufStart = 0; // file offset of buf[0]
    // bufLen bytes of buf are valid and bufPos is the read position within them, so the logical
    // file position is bufStart + bufPos.
    size_t bufLen = 0, bufPos = 0;
};
constexpr size_t kReadBuffer = 64 * 1024;

// base must stay the first member: libmspack gets &base, and the callbacks cast it back to System
// to reach outFd.
struct System {
    mspack_system base;
    // Descriptor handed to the next write-mode open; -1 outside Extract.
    int outFd;
};

// Read mode opens the named file itself; write mode ignores the name and wraps outFd. Any other
// mode, a failed allocation or a failed open gives nullptr.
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

// Serves what it can from buf, then refills the whole buffer with pread at the offset just past
// it, so the descriptor's own position is never used. Returns the bytes copied, fewer than asked
// only at end of file; a read error returns -1 even after part was copied. Example: a 10-byte read
// with 4 bytes left in buf copies 4, refills 64 KiB at bufStart + bufLen, then copies 6.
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
        // Advancing bufStart by bufLen keeps it the offset of buf[0]; after a seek bufLen is 0, so
        // the refill starts exactly at the seek target.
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

// Loops over partial writes, while a sink accepts everything. A write that returns 0 counts as a
// failure instead of being retried.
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

// Only moves the logical position. A target inside the buffered range, its end included, keeps the
// buffer and sets bufPos; any other target empties it so the next read refills from there.
// Example: a buffer at 65536 holding 65536 bytes maps a seek to 100000 to bufPos 34464, while
// 200000 resets bufStart to 200000.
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
    // Targets past the end are accepted; reads there return 0 bytes.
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

// libmspack's diagnostic messages are discarded; failures reach the caller through last_error and
// the extract result.
void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void SysFree(void* p) { std::free(p); }
void SysCopy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

// Seek failures count as read errors, and decrunch failures and unknown codes count as a damaged
// file.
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
    // A name with no byte at or above 0x80 is returned unchanged.
    bool ascii = true;
    for (const char* q = s; *q; ++q)
        if (static_cast<unsigned char>(*q) >= 0x80) ascii = false;
    if (ascii) return s;
    std::string out;
    // Each Latin-1 byte is the code point of the same value, so bytes at or above 0x80 become two
    // UTF-8 bytes: 0xE9 gives 0xC3 (0xC0 | 0xE9 >> 6), then 0xA9 (0x80 | 0x29).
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

// Holds the callback table, libmspack's decompressor and the open cabinet. cabd is null when
// creation failed, and Open then reports out of memory.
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
    // The cabinet is closed through cabd before cabd itself is destroyed.
    ~Impl() {
        if (cabd) {
            if (cab) cabd->close(cabd, cab);
            mspack_destroy_cab_decompressor(cabd);
        }
    }
};

CabReader::CabReader() : impl_(std::make_unique<Impl>()) {}
CabReader::~CabReader() = default;

// Checking the path first gives distinct codes for a missing file and for one that is not regular;
// libmspack then parses the headers. Entries follow libmspack's file list, and each handle points
// at libmspack's record, which is freed along with the cabinet.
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
    std::vector<const mscabd_folder*> folders;
    for (const mscabd_folder* fo = impl_->cab->folders; fo; fo = fo->next) folders.push_back(fo);
    for (mscabd_file* f = impl_->cab->files; f; f = f->next) {
        ReadEntry e;
        e.name = (f->attribs & MSCAB_ATTRIB_UTF_NAME) ? std::string(f->filename)
                                                      : Latin1ToUtf8(f->filename);
        e.size = f->length;
        // DOS dates count years from 1980 in 7 bits, so the year is clamped to 1980..2107.
        // Example: 2020-03-15 gives (40 << 9) | (3 << 5) | 15 = 20591.
        int year = f->date_y < 1980 ? 1980 : (f->date_y > 2107 ? 2107 : f->date_y);
        e.dosDate = static_cast<uint16_t>(((year - 1980) << 9) | ((f->date_m & 15) << 5) |
                                          (f->date_d & 31));
        // DOS times store halved seconds: 13:45:31 gives (13 << 11) | (45 << 5) | 15 = 28079.
        e.dosTime = static_cast<uint16_t>(((f->time_h & 31) << 11) | ((f->time_m & 63) << 5) |
                                          ((f->time_s & 63) / 2));
        e.attribs = static_cast<uint16_t>(f->attribs);
        e.typeCompress = f->folder ? f->folder->comp_type : 0;
        e.handle = f;
        e.offset = f->offset;
        // The folder index comes from comparing pointers against the collected list; an entry
        // whose folder is not in it keeps -1, which ReadStreamableLayout refuses.
        for (size_t k = 0; k < folders.size(); ++k)
            if (folders[k] == f->folder) e.folder = static_cast<int>(k);
        entries_.push_back(std::move(e));
    }
    return ARC_OK;
}

// The descriptor is set only for this call and reset after it, so a write opened outside Extract
// is a sink. SysOpen ignores the name given to libmspack. The entry must come from this reader's
// entries(), since its handle is cast back to libmspack's file record.
int CabReader::Extract(const ReadEntry& entry, int fd) {
    if (!impl_->cab) return ARC_ERROR_HARC_ISNOT_OPENED;
    impl_->sys.outFd = fd;
    mscabd_file* f = const_cast<mscabd_file*>(static_cast<const mscabd_file*>(entry.handle));
    int err = impl_->cabd->extract(impl_->cabd, f, "output");
    impl_->sys.outFd = -1;
    return MapError(err);
}


namespace {

uint32_t Le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Le32(const uint8_t* p) { return Le16(p) | Le16(p + 2) << 16; }

// Reads exactly n bytes at off, retrying interrupted and partial reads; end of file before n bytes
// is a failure.
bool PreadAll(int fd, uint8_t* p, size_t n, uint64_t off) {
    while (n > 0) {
        ssize_t r = pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

struct InflaterFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Header flag bits: the cabinet continues a previous one, continues into a next one, or carries
// reserve sizes.
constexpr uint32_t kFlagPrevious = 0x0001, kFlagNext = 0x0002, kFlagReserve = 0x0004;
constexpr size_t kBlockMax = 32768;

} // namespace

// Parses the fixed header and folder records directly. Cabinets of a set are refused, and so is
// any folder that is neither stored nor MSZIP. The entries must then come in ascending folder
// order and, within a folder, at ascending offsets that do not overlap.
bool ReadStreamableLayout(const std::string& path, const std::vector<ReadEntry>& entries,
                          CabLayout& layout) {
    layout = CabLayout{};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t head[40];
    // The 36-byte fixed header holds the signature at offset 0, the folder count at 26 and the
    // flags at 30.
    bool ok = PreadAll(fd, head, 36, 0) && std::memcmp(head, "MSCF", 4) == 0;
    const uint32_t flags = ok ? Le16(head + 30) : 0;
    ok = ok && !(flags & (kFlagPrevious | kFlagNext));
    uint64_t at = 36;
    uint32_t folderReserve = 0;
    if (ok && (flags & kFlagReserve)) {
        ok = PreadAll(fd, head + 36, 4, 36);
        // The reserve field at 36 holds a 16-bit header reserve, then per-folder and
        // per-data-block reserve sizes. Example: a header reserve of 20 puts the first folder
        // record at 40 + 20 = 60.
        at = 40 + Le16(head + 36);
        folderReserve = head[38];
        layout.dataReserve = head[39];
    }
    const uint32_t folderCount = ok ? Le16(head + 26) : 0;
    for (uint32_t k = 0; ok && k < folderCount; ++k) {
        uint8_t f[8];
        ok = PreadAll(fd, f, sizeof f, at);
        // Each record is 8 bytes followed by the per-folder reserve; only the low 4 bits of the
        // type give the method.
        at += 8 + folderReserve;
        FolderLayout fl;
        fl.dataOffset = Le32(f);
        fl.blocks = Le16(f + 4);
        fl.type = static_cast<int>(Le16(f + 6) & 0x0F);
        ok = ok && (fl.type == 0 || fl.type == 1);
        layout.folders.push_back(fl);
    }
    close(fd);
    if (!ok) return false;
    // Entries folder by folder, each one's data after the one before it.
    int folder = -1;
    uint64_t end = 0;
    for (const ReadEntry& e : entries) {
        // A folder index below the previous one would need data that was already passed, and
        // offset < end means the entry starts inside the one before. Example: entries at offset 0
        // size 100 and offset 100 pass, but a third at offset 50 fails; zero-size entries may
        // share an offset.
        if (e.folder < 0 || size_t(e.folder) >= layout.folders.size() || e.folder < folder)
            return false;
        if (e.folder != folder) {
            folder = e.folder;
            end = 0;
        }
        if (e.offset < end) return false;
        end = uint64_t(e.offset) + e.size;
    }
    return true;
}

// The decoding thread fills queue under mu, the caller empties it through Take, and cv wakes
// either side. Only the caller's thread uses current, currentPos, haveCurrent and ended.
struct FolderStream::Impl {
    // A piece of decoded data of one folder; code != ARC_OK ends the folder's data.
    struct Piece {
        int folder = 0;
        std::vector<uint8_t> bytes;
        int code = ARC_OK;
        bool last = false; // the folder's data ends after this piece
    };
    // About 1 MiB per piece with at most kQueued waiting bounds how far decoding runs ahead.
    static constexpr size_t kPiece = 1 << 20;
    static constexpr size_t kQueued = 6;

    std::string path;
    CabLayout layout;
    // Bytes wanted per folder, one entry per folder; 0 skips the folder.
    std::vector<uint64_t> needed;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Piece> queue;
    bool stop = false;
    bool finished = false; // the decoding thread ended
    std::thread thread;

    // The caller's side: the piece it reads from.
    Piece current;
    size_t currentPos = 0;
    bool haveCurrent = false;
    std::vector<int> ended; // per folder: the code that ended it, once it ended

    // Blocks while the queue is full. Once stop is set it returns false without queueing, and the
    // decoder gives up.
    bool Push(Piece&& piece) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return stop || queue.size() < kQueued; });
        if (stop) return false;
        queue.push_back(std::move(piece));
        cv.notify_all();
        return true;
    }

    // Decodes the needed folders in index order, the order the caller reads them, and stops early
    // only when asked to. Setting finished under the lock lets a waiting Take return false once
    // the queue drains.
    void Run() {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        for (size_t f = 0; f < layout.folders.size(); ++f) {
            if (needed[f] == 0) continue;
            if (!DecodeFolder(fd, static_cast<int>(f))) break;
        }
        if (fd >= 0) close(fd);
        std::lock_guard<std::mutex> lock(mu);
        finished = true;
        cv.notify_all();
    }

    // Decodes folder f up to the bytes needed of it; false when asked to stop.
    bool DecodeFolder(int fd, int f) {
        const FolderLayout& fl = layout.folders[size_t(f)];
        Piece piece;
        piece.folder = f;
        piece.bytes.reserve(kPiece);
        auto fail = [&](int code) {
            piece.code = code;
            piece.last = true;
            return Push(std::move(piece));
        };
        // A cabinet that did not open still yields an error piece for each needed folder, so Read
        // reports a read error instead of waiting.
        if (fd < 0) return fail(ARC_ERROR_CANNOT_READ);
        std::unique_ptr<libdeflate_decompressor, InflaterFree> inflater;
        if (fl.type == 1) {
            inflater.reset(libdeflate_alloc_decompressor());
            if (!inflater) return fail(ARC_ERROR_ENOUGH_MEMORY);
        }
        // The cabinet is read in large pieces; a block lies whole in `in` once ensured, with
        // room for a stored block of the window before it (see below).
        constexpr size_t kGap = 5 + kBlockMax;
        // in keeps kGap bytes in front for the stored-block prefix, then room for a large read
        // plus more than one maximal block with its header.
        std::vector<uint8_t> in(kGap + kPiece + 2 * (kBlockMax + 512));
        size_t inPos = kGap, inLen = kGap;
        uint64_t fileAt = fl.dataOffset;
        std::vector<uint8_t> scratch;
        // Makes n unread bytes available at inPos: it slides the unread tail down to kGap, then
        // reads as much as fits from fileAt, and returns false when the cabinet ends first.
        // Sliding to kGap rather than 0 keeps kGap bytes in front of every block.
        auto ensure = [&](size_t n) {
            if (inLen - inPos >= n) return true;
            std::memmove(in.data() + kGap, in.data() + inPos, inLen - inPos);
            inLen = kGap + (inLen - inPos);
            inPos = kGap;
            while (inLen - inPos < n) {
                ssize_t r = pread(fd, in.data() + inLen, in.size() - inLen, static_cast<off_t>(fileAt));
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) return false;
                inLen += static_cast<size_t>(r);
                fileAt += static_cast<uint64_t>(r);
            }
            return true;
        };
        // The last 32 KiB decoded, which MSZIP blocks refer back into: the block before when
        // it was a whole 32 KiB still in the piece being filled, else a copy in `window`.
        std::vector<uint8_t> window(kBlockMax);
        // Null and 0 before the first block, then up to 32 KiB ending just before the next block's
        // output; stored folders leave them unused.
        const uint8_t* dict = nullptr;
        size_t dictLen = 0;
        uint64_t produced = 0;
        // Each data block begins with a 4-byte checksum, the 2-byte packed size and the 2-byte
        // unpacked size, followed by dataReserve bytes.
        const size_t headSize = 8 + layout.dataReserve;
        // Decoding ends once the bytes needed of the folder are produced; later blocks are never
        // read.
        for (uint32_t b = 0; b < fl.blocks && produced < needed[size_t(f)]; ++b) {
            if (!ensure(headSize)) return fail(ARC_ERROR_CANNOT_READ);
            const uint8_t* h = in.data() + inPos;
            const uint32_t sum = Le32(h);
            const size_t packed = Le16(h + 4), size = Le16(h + 6);
            // Oversized fields are refused before reading, which also keeps every block within in.
            if (size > kBlockMax || packed > kBlockMax + 6144) return fail(ARC_ERROR_FILE_STYLE);
            uint8_t sizes[4];
            std::memcpy(sizes, h + 4, 4);
            inPos += headSize;
            if (!ensure(packed)) return fail(ARC_ERROR_CANNOT_READ);
            const uint8_t* data = in.data() + inPos;
            inPos += packed;
            // A stored checksum of 0 means none. The sum covers the data and then the size fields,
            // as CabWriter computes it.
            if (sum != 0 && CabChecksum(sizes, 4, CabChecksum(data, packed, 0)) != sum)
                return fail(ARC_ERROR_FILE_CRC);
            // Starting a new piece before the block is written keeps every block whole in one
            // piece, and the resize below never goes past the kPiece reservation, so dict pointers
            // into piece.bytes stay valid.
            if (piece.bytes.size() + size > kPiece) {
                // The piece goes to the caller: the window is kept apart from it.
                if (dict && dict != window.data()) {
                    std::memcpy(window.data(), dict, dictLen);
                    dict = window.data();
                }
                Piece full = std::move(piece);
                piece = Piece{};
                piece.folder = f;
                piece.bytes.reserve(kPiece);
                if (!Push(std::move(full))) return false;
            }
            const size_t at = piece.bytes.size();
            piece.bytes.resize(at + size);
            uint8_t* out = piece.bytes.data() + at;
            auto failBlock = [&](int c) {
                piece.bytes.resize(at); // only whole blocks that decoded are given out
                return fail(c);
            };
            if (fl.type == 0) {
                if (packed != size) return failBlock(ARC_ERROR_FILE_STYLE);
                std::memcpy(out, data, size);
            } else {
                // Each MSZIP block must begin with the two marker bytes.
                if (packed < 2 || data[0] != 'C' || data[1] != 'K') return failBlock(ARC_ERROR_FILE_STYLE);
                // A block may refer back into the 32 KiB decoded before it; libdeflate looks
                // back only within one stream. So the block is inflated as one stream: a
                // stored block holding that window, then the block's own deflate data, which
                // gives the window followed by the block's bytes. The stored block is written
                // into the already used bytes before the data, and the window lands on
                // itself when it lies right before the block's place.
                uint8_t* from = in.data() + (data + 2 - in.data()) - 5 - dictLen;
                if (dictLen > 0) {
                    from[0] = 0x00; // not the last block, stored; the rest of the byte unused
                    from[1] = uint8_t(dictLen);
                    from[2] = uint8_t(dictLen >> 8);
                    from[3] = uint8_t(~dictLen);
                    from[4] = uint8_t(~dictLen >> 8);
                    std::memcpy(from + 5, dict, dictLen);
                } else {
                    // With no window, the block's deflate data is inflated as it stands.
                    from += 5;
                }
                // In place when the window is the 32 KiB right before out in the same piece:
                // inflating the prefix rewrites those bytes with themselves and the block lands at
                // out. Otherwise the output goes to scratch, and only the block's part is copied
                // to out.
                const bool inPlace = dict + dictLen == out;
                uint8_t* dest = out - dictLen;
                if (dictLen > 0 && !inPlace) {
                    scratch.resize(dictLen + size);
                    dest = scratch.data();
                }
                size_t got = 0;
                const size_t inSize = size_t(data + packed - from);
                // The output must be exactly the window plus the declared size; a shorter or
                // longer result, or a failed inflate, marks the data as damaged.
                if (libdeflate_deflate_decompress(inflater.get(), from, inSize, dest,
                                                  dictLen + size, &got) != LIBDEFLATE_SUCCESS ||
                    got != dictLen + size)
                    return failBlock(ARC_ERROR_FILE_STYLE);
                if (dest == scratch.data() && dictLen > 0) std::memcpy(out, dest + dictLen, size);
                // A full block becomes the next window where it stands in the piece.
                if (size >= kBlockMax) {
                    dict = out + size - kBlockMax;
                    dictLen = kBlockMax;
                } else {
                    // A short block: the window takes the end of the one before and this one.
                    const size_t keep = std::min(dictLen, kBlockMax - size);
                    // memmove because dict may already point into window. Example: a 32 KiB window
                    // and a 1000-byte block keep the window's last 31768 bytes, then add the 1000.
                    if (keep > 0) std::memmove(window.data(), dict + dictLen - keep, keep);
                    std::memcpy(window.data() + keep, out, size);
                    dict = window.data();
                    dictLen = keep + size;
                }
            }
            produced += size;
        }
        // The folder's last piece is marked even when the blocks ran out before the needed bytes;
        // Read then reports the shortfall.
        piece.last = true;
        return Push(std::move(piece));
    }

    // The next piece for the caller; false when none will come.
    bool Take() {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || finished; });
        if (queue.empty()) return false;
        current = std::move(queue.front());
        queue.pop_front();
        // Wakes a Push waiting for queue space.
        cv.notify_all();
        currentPos = 0;
        haveCurrent = true;
        return true;
    }
};

// needed is resized to the folder count, so missing counts skip their folder and extra counts are
// dropped; ended starts at -1 for each folder. The thread starts only after every field it reads
// is set.
FolderStream::FolderStream(const std::string& path, const CabLayout& layout,
                           std::vector<uint64_t> needed)
    : impl_(std::make_unique<Impl>()) {
    impl_->path = path;
    impl_->layout = layout;
    impl_->needed = std::move(needed);
    impl_->needed.resize(layout.folders.size());
    impl_->ended.assign(layout.folders.size(), -1);
    try {
        impl_->thread = std::thread([this] { impl_->Run(); });
    } catch (...) {
        impl_->finished = true; // nothing will come: Started() tells the caller
    }
}

// stop is set under the lock so a Push waiting for space wakes and returns false; the thread ends
// after that, and join waits for it.
FolderStream::~FolderStream() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stop = true;
    }
    impl_->cv.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool FolderStream::Started() const { return impl_->thread.joinable(); }

// Folders must be read in ascending order. Queued pieces of earlier folders are discarded by
// taking past them, and a folder whose pieces were already passed ends with FILE_STYLE. The end is
// noticed only by a further read: a 100-byte folder read as 60 and then 40 gives OK twice, and a
// third read gives 0 and FILE_STYLE.
size_t FolderStream::Read(int folder, uint8_t* out, size_t size, int* code) {
    Impl& d = *impl_;
    *code = ARC_OK;
    if (folder < 0 || size_t(folder) >= d.ended.size()) {
        *code = ARC_ERROR_FILE_STYLE;
        return 0;
    }
    int& ended = d.ended[size_t(folder)];
    size_t done = 0;
    while (done < size) {
        if (ended >= 0) {
            *code = ended;
            break;
        }
        if (d.haveCurrent && d.current.folder == folder) {
            if (d.currentPos < d.current.bytes.size()) {
                const size_t n = std::min(size - done, d.current.bytes.size() - d.currentPos);
                std::memcpy(out + done, d.current.bytes.data() + d.currentPos, n);
                d.currentPos += n;
                done += n;
                continue;
            }
            if (d.current.last) {
                // The folder's data ends here: short of what an entry declared is damaged.
                ended = d.current.code != ARC_OK ? d.current.code : ARC_ERROR_FILE_STYLE;
                continue;
            }
        } else if (d.haveCurrent && d.current.folder > folder) {
            ended = ARC_ERROR_FILE_STYLE; // its data was passed already
            continue;
        }
        // The next piece; pieces of folders before this one that nobody took are passed over.
        if (!d.Take()) {
            d.haveCurrent = false;
            // No more pieces will come: the decoder stopped, or its thread never started.
            ended = ARC_ERROR_CANNOT_READ;
        }
    }
    return done;
}

} // namespace cab
