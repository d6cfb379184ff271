#include "lzh_format.h"

#include "lzh_decoder.h"

#include <archiver_api.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <lhasa.h>
}

namespace lzh {

namespace {

// t[0] is the byte-wise table; t[k][b] is the effect of byte b followed by k zero bytes,
// so that eight bytes are folded in at once.
struct CrcTable {
    uint16_t t[8][256];
    CrcTable() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
            t[0][i] = uint16_t(c);
        }
        for (int k = 1; k < 8; ++k)
            for (unsigned i = 0; i < 256; ++i)
                t[k][i] = uint16_t((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
    }
};
const CrcTable kCrc;

void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}
uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) | uint32_t(Get16(p + 2)) << 16; }

// Appends one extended header: its type, its data and the size field of the next one, which
// the caller patches (the last stays 0).
void PutExt(std::vector<uint8_t>& v, size_t& nextSizeAt, uint8_t type, const void* data,
            size_t size) {
    size_t extSize = 1 + size + 2;
    v[nextSizeAt] = uint8_t(extSize);
    v[nextSizeAt + 1] = uint8_t(extSize >> 8);
    v.push_back(type);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    v.insert(v.end(), p, p + size);
    nextSizeAt = v.size();
    Put16(v, 0);
}

bool ReadAt(int fd, uint64_t offset, void* buf, size_t size) {
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (size > 0) {
        ssize_t n = pread(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        offset += uint64_t(n);
        size -= size_t(n);
    }
    return true;
}

// Reads through a small window of the file, so that walking the headers of an archive of
// many small entries takes one read per few entries rather than several per entry.
class WindowReader {
public:
    WindowReader(int fd, uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {}
    bool Read(uint64_t offset, void* out, size_t size) {
        if (offset < start_ || offset + size > start_ + buf_.size()) {
            if (offset + size > fileSize_) return false;
            size_t want = size_t(std::min<uint64_t>(std::max<size_t>(size, kWindow), fileSize_ - offset));
            buf_.resize(want);
            if (!ReadAt(fd_, offset, buf_.data(), want)) {
                buf_.clear();
                return false;
            }
            start_ = offset;
        }
        std::memcpy(out, buf_.data() + (offset - start_), size);
        return true;
    }

private:
    static constexpr size_t kWindow = 8192;
    int fd_;
    uint64_t fileSize_;
    uint64_t start_ = 0;
    std::vector<uint8_t> buf_;
};

// Level-3 headers give their size in 4 bytes; beyond this one is refused rather than read.
constexpr uint64_t kMaxLevel3Header = 1u << 20;

bool LooksLikeMethod(const uint8_t* m) {
    if (m[0] != '-' || m[4] != '-') return false;
    for (int i = 1; i < 4; ++i)
        if (m[i] < 0x20 || m[i] > 0x7e) return false;
    return true;
}

// Walks the extended headers of a level-2 or level-3 header; the first size field is at sizeAt
// and each size field is sizeWidth bytes (2 for level 2, 4 for level 3). Checks that each one
// stays inside the header, and the CRC of the common header against the header bytes.
int WalkExtensions(std::vector<uint8_t>& header, size_t sizeAt, bool checkCrc,
                   size_t sizeWidth = 2) {
    size_t pos = sizeAt;
    size_t guard = 0;
    while (true) {
        if (pos + sizeWidth > header.size())
            return ARC_ERROR_HEADER_BROKEN;
        uint64_t next = sizeWidth == 2 ? Get16(&header[pos]) : Get32(&header[pos]);
        if (next == 0) break;
        size_t start = pos + sizeWidth;
        // An extended header: its type, its data, the size of the next one.
        if (next < 1 + sizeWidth || next > header.size() - start)
            return ARC_ERROR_HEADER_BROKEN;
        if (checkCrc && header[start] == 0x00 && next >= 5) {
            uint16_t stored = Get16(&header[start + 1]);
            header[start + 1] = header[start + 2] = 0;
            uint16_t actual = Crc16(0, header.data(), header.size());
            header[start + 1] = uint8_t(stored);
            header[start + 2] = uint8_t(stored >> 8);
            if (stored != actual) return ARC_ERROR_HEADER_CRC;
        }
        pos = start + size_t(next) - sizeWidth;
        if (++guard > 65536) return ARC_ERROR_HEADER_BROKEN;
    }
    return ARC_OK;
}

// Our own walk over the headers: validates structure and finds where each entry lies.
int WalkHeaders(const std::string& path, std::vector<RawEntry>& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ARC_ERROR_NOT_FIND_ARC_FILE : ARC_ERROR_ARC_FILE_OPEN;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ARC_ERROR_ARC_FILE_OPEN;
    }
    uint64_t size = uint64_t(st.st_size);
    WindowReader win(fd, size);
    uint64_t offset = 0;
    int result = ARC_OK;
    while (offset < size) {
        uint8_t base[26] = {};
        uint64_t left = size - offset;
        if (!win.Read(offset, base, 1)) {
            result = ARC_ERROR_CANNOT_READ;
            break;
        }
        if (base[0] == 0) break; // end-of-archive mark
        if (left < 22 || !win.Read(offset, base, size_t(std::min<uint64_t>(left, 26)))) {
            result = out.empty() ? ARC_ERROR_NOT_ARC_FILE : ARC_ERROR_HEADER_BROKEN;
            break;
        }
        if (!LooksLikeMethod(base + 2)) {
            result = out.empty() ? ARC_ERROR_NOT_ARC_FILE : ARC_ERROR_HEADER_BROKEN;
            break;
        }
        RawEntry e;
        e.offset = offset;
        e.level = base[20];
        std::memcpy(e.method, base + 2, 5);
        uint64_t packed = Get32(base + 7);
        std::vector<uint8_t> header;
        if (e.level == 0 || e.level == 1) {
            e.headerSize = uint64_t(base[0]) + 2;
            if (e.headerSize < 22 || e.headerSize > left) {
                result = ARC_ERROR_HEADER_BROKEN;
                break;
            }
            header.resize(size_t(e.headerSize));
            if (!win.Read(offset, header.data(), header.size())) {
                result = ARC_ERROR_CANNOT_READ;
                break;
            }
            uint8_t sum = 0;
            for (size_t i = 2; i < header.size(); ++i) sum = uint8_t(sum + header[i]);
            if (sum != header[1]) {
                result = out.empty() ? ARC_ERROR_NOT_ARC_FILE : ARC_ERROR_HEADER_CRC;
                break;
            }
            if (e.level == 1) {
                // The extended headers follow the base header and count in the packed size.
                uint64_t extTotal = 0;
                uint64_t pos = offset + e.headerSize - 2;
                uint8_t nb[2];
                if (!win.Read(pos, nb, 2)) {
                    result = ARC_ERROR_HEADER_BROKEN;
                    break;
                }
                uint64_t next = Get16(nb);
                pos += 2;
                while (next != 0 && result == ARC_OK) {
                    if (next < 3 || pos + next > size || extTotal + next > packed) {
                        result = ARC_ERROR_HEADER_BROKEN;
                        break;
                    }
                    extTotal += next;
                    if (!win.Read(pos + next - 2, nb, 2)) {
                        result = ARC_ERROR_HEADER_BROKEN;
                        break;
                    }
                    pos += next;
                    next = Get16(nb);
                }
                if (result != ARC_OK) break;
                e.headerSize += extTotal;
                packed -= extTotal;
            }
        } else if (e.level == 2) {
            e.headerSize = Get16(base);
            if (e.headerSize < 26 || e.headerSize > left) {
                result = ARC_ERROR_HEADER_BROKEN;
                break;
            }
            header.resize(size_t(e.headerSize));
            if (!win.Read(offset, header.data(), header.size())) {
                result = ARC_ERROR_CANNOT_READ;
                break;
            }
            result = WalkExtensions(header, 24, true);
            if (result != ARC_OK) break;
        } else if (e.level == 3) {
            // Level 3: a word size of 4, the whole header's size in 4 bytes at 24, extended
            // headers with 4-byte sizes from 28.
            if (left < 32 || !win.Read(offset, base, 26) || (base[0] | (base[1] << 8)) != 4) {
                result = ARC_ERROR_HEADER_BROKEN;
                break;
            }
            uint8_t hs[4];
            if (!win.Read(offset + 24, hs, 4)) {
                result = ARC_ERROR_HEADER_BROKEN;
                break;
            }
            e.headerSize = Get32(hs);
            if (e.headerSize < 32 || e.headerSize > left || e.headerSize > kMaxLevel3Header) {
                result = ARC_ERROR_HEADER_BROKEN;
                break;
            }
            header.resize(size_t(e.headerSize));
            if (!win.Read(offset, header.data(), header.size())) {
                result = ARC_ERROR_CANNOT_READ;
                break;
            }
            result = WalkExtensions(header, 28, true, 4);
            if (result != ARC_OK)
                break;
        } else {
            result = out.empty() ? ARC_ERROR_NOT_ARC_FILE : ARC_ERROR_VERSION;
            break;
        }
        e.totalSize = e.headerSize + packed;
        if (e.totalSize > left) {
            result = ARC_ERROR_HEADER_BROKEN; // truncated data
            break;
        }
        out.push_back(e);
        offset += e.totalSize;
    }
    close(fd);
    return result;
}

// True when a name field holds ".." between separators ('/', '\\' or the 0xFF of folder
// fields).
bool HasDotDot(const uint8_t* p, size_t n) {
    size_t start = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i == n || p[i] == '/' || p[i] == '\\' || p[i] == 0xFF) {
            if (i - start == 2 && p[start] == '.' && p[start + 1] == '.') return true;
            start = i + 1;
        }
    }
    return false;
}

// Looks for ".." in the names as the header stores them: the file name of a level 0 or 1 base
// header, and the file name (type 1) and folder name (type 2) extended headers.
bool StoredNameClimbs(const uint8_t* raw, size_t len, int level) {
    size_t nextAt; // where the size of the first extended header is
    size_t width = 2;
    if (level == 0 || level == 1) {
        if (len < 22 || size_t(22) + raw[21] > len) return false;
        if (HasDotDot(raw + 22, raw[21])) return true;
        if (level == 0) return false;
        nextAt = size_t(raw[0]); // the base header's last two bytes
    } else if (level == 2) {
        nextAt = 24;
    } else if (level == 3) {
        nextAt = 28;
        width = 4;
    } else {
        return false;
    }
    auto read = [&](size_t at) {
        uint64_t v = 0;
        for (size_t k = 0; k < width; ++k) v |= uint64_t(raw[at + k]) << (8 * k);
        return v;
    };
    if (nextAt + width > len) return false;
    uint64_t next = read(nextAt);
    size_t p = nextAt + width;
    while (next > width && p + next <= len) {
        const uint8_t type = raw[p];
        if ((type == 0x01 || type == 0x02) && HasDotDot(raw + p + 1, size_t(next - 1 - width)))
            return true;
        const uint64_t following = read(p + next - width);
        p += next;
        next = following;
    }
    return false;
}

EntryMeta MetaFrom(const LHAFileHeader* h) {
    EntryMeta m;
    std::string path = h->path ? h->path : "";
    std::string file = h->filename ? h->filename : "";
    m.method.assign(h->compress_method, strnlen(h->compress_method, 5));
    m.isSymlink = h->symlink_target != nullptr;
    m.isDirectory = !m.isSymlink && m.method == "-lhd-";
    if (m.isDirectory && !path.empty() && path.back() != '/') path.push_back('/');
    if (!path.empty() && path.back() != '/' && !file.empty()) path.push_back('/');
    m.name = path + file;
    m.originalSize = h->length;
    m.packedSize = h->compressed_length;
    m.crc = h->crc;
    m.osType = h->os_type;
    m.level = h->header_level;
    m.mtime = time_t(h->timestamp);
    m.hasUnixMode = LHA_FILE_HAVE_EXTRA(h, LHA_FILE_UNIX_PERMS);
    m.unixMode = h->unix_perms;
    if (h->header_level < 2 && h->raw_data && h->raw_data_len > 19) {
        m.dosAttributes = h->raw_data[19];
    } else {
        m.dosAttributes = m.isDirectory ? 0x10 : 0x20;
        if (m.hasUnixMode && !(m.unixMode & 0200)) m.dosAttributes |= 0x01;
    }
    if (m.isDirectory) m.dosAttributes |= 0x10;
    if (h->raw_data)
        m.climbsOut = StoredNameClimbs(h->raw_data, h->raw_data_len, h->header_level);
    return m;
}

class LhasaEntryReader : public EntryReader {
public:
    LhasaEntryReader(LHAReader* r, const LHAFileHeader* h) : reader_(r), header_(h) {}
    size_t Read(uint8_t* buffer, size_t size) override {
        return lha_reader_read(reader_, buffer, size);
    }
    bool MethodSupported() const override {
        char method[6];
        std::memcpy(method, header_->compress_method, 6);
        method[5] = '\0';
        return std::strcmp(method, "-lhd-") == 0 || lha_decoder_for_name(method) != nullptr;
    }

private:
    LHAReader* reader_;
    const LHAFileHeader* header_;
};

} // namespace

uint16_t Crc16(uint16_t crc, const uint8_t* data, size_t size) {
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        unsigned x = crc ^ (unsigned(data[i]) | unsigned(data[i + 1]) << 8);
        crc = uint16_t(kCrc.t[7][x & 0xFF] ^ kCrc.t[6][x >> 8] ^ kCrc.t[5][data[i + 2]] ^
                       kCrc.t[4][data[i + 3]] ^ kCrc.t[3][data[i + 4]] ^ kCrc.t[2][data[i + 5]] ^
                       kCrc.t[1][data[i + 6]] ^ kCrc.t[0][data[i + 7]]);
    }
    for (; i + 4 <= size; i += 4) {
        unsigned x = crc ^ (unsigned(data[i]) | unsigned(data[i + 1]) << 8);
        crc = uint16_t(kCrc.t[3][x & 0xFF] ^ kCrc.t[2][x >> 8] ^ kCrc.t[1][data[i + 2]] ^
                       kCrc.t[0][data[i + 3]]);
    }
    for (; i < size; ++i) crc = uint16_t(kCrc.t[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
    return crc;
}

std::vector<uint8_t> BuildLevel2Header(const HeaderFields& f) {
    std::vector<uint8_t> v;
    v.reserve(64 + f.name.size() + f.folder.size());
    Put16(v, 0); // total size, patched below
    v.insert(v.end(), f.method, f.method + 5);
    Put32(v, f.packedSize);
    Put32(v, f.originalSize);
    Put32(v, f.mtime);
    v.push_back(0x20); // reserved in level 2
    v.push_back(2);    // header level
    Put16(v, f.crc);
    v.push_back('U'); // written on a Unix system: names are UTF-8 bytes, Unix modes follow
    size_t nextSizeAt = v.size();
    Put16(v, 0);

    uint8_t zeroCrc[2] = {0, 0};
    PutExt(v, nextSizeAt, 0x00, zeroCrc, 2);
    size_t crcAt = v.size() - 4;
    if (!f.name.empty()) PutExt(v, nextSizeAt, 0x01, f.name.data(), f.name.size());
    if (!f.folder.empty()) {
        std::string dir = f.folder;
        for (char& c : dir)
            if (c == '/') c = char(0xFF);
        dir.push_back(char(0xFF));
        PutExt(v, nextSizeAt, 0x02, dir.data(), dir.size());
    }
    uint8_t mode[2] = {uint8_t(f.mode), uint8_t(f.mode >> 8)};
    PutExt(v, nextSizeAt, 0x50, mode, 2);

    // A header whose size has a low byte of 0 would read as the end-of-archive mark.
    if ((v.size() & 0xFF) == 0) v.push_back(0);
    v[0] = uint8_t(v.size());
    v[1] = uint8_t(v.size() >> 8);
    uint16_t crc = Crc16(0, v.data(), v.size());
    v[crcAt] = uint8_t(crc);
    v[crcAt + 1] = uint8_t(crc >> 8);
    return v;
}

int ReadArchiveIndex(const std::string& path, ArchiveIndex& index) {
    index = ArchiveIndex{};
    int r = WalkHeaders(path, index.raw);
    if (r != ARC_OK) return r;
    LHAInputStream* stream = lha_input_stream_from(const_cast<char*>(path.c_str()));
    if (!stream) return ARC_ERROR_ARC_FILE_OPEN;
    LHAReader* reader = lha_reader_new(stream);
    if (!reader) {
        lha_input_stream_free(stream);
        return ARC_ERROR_ENOUGH_MEMORY;
    }
    lha_reader_set_dir_policy(reader, LHA_READER_DIR_PLAIN);
    while (LHAFileHeader* h = lha_reader_next_file(reader)) index.entries.push_back(MetaFrom(h));
    lha_reader_free(reader);
    lha_input_stream_free(stream);
    if (index.entries.size() != index.raw.size()) return ARC_ERROR_HEADER_BROKEN;
    return ARC_OK;
}

namespace {

// The entries' data through liblhasa: for archives that hold a method of its own decoders
// only (-lh1-, -lh4-, -lzs- and the like).
int VisitWithLhasa(const std::string& path, void* context, EntryVisitor visitor) {
    LHAInputStream* stream = lha_input_stream_from(const_cast<char*>(path.c_str()));
    if (!stream) return ARC_ERROR_ARC_FILE_OPEN;
    LHAReader* reader = lha_reader_new(stream);
    if (!reader) {
        lha_input_stream_free(stream);
        return ARC_ERROR_ENOUGH_MEMORY;
    }
    lha_reader_set_dir_policy(reader, LHA_READER_DIR_PLAIN);
    int result = ARC_OK;
    while (LHAFileHeader* h = lha_reader_next_file(reader)) {
        EntryMeta meta = MetaFrom(h);
        LhasaEntryReader entry(reader, h);
        result = visitor(context, meta, entry);
        if (result != ARC_OK) break;
    }
    lha_reader_free(reader);
    lha_input_stream_free(stream);
    return result;
}

// Whether our own reader decodes the entry: stored data, -lh5-, -lh6-, -lh7-, and folders
// and links, which have no data.
bool OwnMethod(const EntryMeta& e) {
    Method m;
    return e.isDirectory || e.isSymlink || e.method == "-lh0-" || e.method == "-lhd-" ||
           MethodFromName(e.method.c_str(), m);
}

// Reads an entry's data straight from the archive file in large pieces: stored data as it
// is, compressed data through our decoder.
class OwnEntryReader : public EntryReader {
public:
    OwnEntryReader(int fd, const RawEntry& raw, const EntryMeta& meta)
        : fd_(fd), offset_(raw.offset + raw.headerSize), left_(raw.totalSize - raw.headerSize) {
        Method m;
        if (!meta.isDirectory && !meta.isSymlink && MethodFromName(meta.method.c_str(), m))
            decoder_ = std::make_unique<Decoder>(
                m, [this](uint8_t* buf, size_t size) { return ReadRaw(buf, size); },
                meta.originalSize);
    }
    size_t Read(uint8_t* buffer, size_t size) override {
        return decoder_ ? decoder_->Read(buffer, size) : ReadRaw(buffer, size);
    }
    bool MethodSupported() const override { return true; }

private:
    size_t ReadRaw(uint8_t* buffer, size_t size) {
        size_t want = size_t(std::min<uint64_t>(size, left_));
        size_t got = 0;
        while (got < want) {
            ssize_t n = pread(fd_, buffer + got, want - got, off_t(offset_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
            offset_ += uint64_t(n);
        }
        left_ -= got;
        if (got < want) left_ = 0; // a read error ends the data: the CRC check reports it
        return got;
    }

    int fd_;
    uint64_t offset_;
    uint64_t left_;
    std::unique_ptr<Decoder> decoder_;
};

} // namespace

int VisitEntries(const std::string& path, const ArchiveIndex& index, void* context,
                 EntryVisitor visitor) {
    if (!std::all_of(index.entries.begin(), index.entries.end(), OwnMethod))
        return VisitWithLhasa(path, context, visitor);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ARC_ERROR_ARC_FILE_OPEN;
    int result = ARC_OK;
    for (size_t i = 0; i < index.entries.size() && i < index.raw.size(); ++i) {
        OwnEntryReader entry(fd, index.raw[i], index.entries[i]);
        result = visitor(context, index.entries[i], entry);
        if (result != ARC_OK) break;
    }
    close(fd);
    return result;
}

bool ReadsEveryEntry(const ArchiveIndex& index) {
    return index.entries.size() == index.raw.size() &&
           std::all_of(index.entries.begin(), index.entries.end(), OwnMethod);
}

int VisitEntry(int fd, const ArchiveIndex& index, size_t i, void* context, EntryVisitor visitor) {
    OwnEntryReader entry(fd, index.raw[i], index.entries[i]);
    return visitor(context, index.entries[i], entry);
}

int VisitEntries(const std::string& path, void* context, EntryVisitor visitor) {
    ArchiveIndex index;
    int r = ReadArchiveIndex(path, index);
    if (r != ARC_OK) return r;
    return VisitEntries(path, index, context, visitor);
}

} // namespace lzh
