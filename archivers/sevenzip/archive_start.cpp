// Finding the archive in a file: at its start, or after a self-extracting program or padding.
#include "byte_io.h"
#include "engines.h"
#include "sz_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace szlib {

namespace {

using sz::Le16;
using sz::Le32;
using sz::Le64;

bool SignatureAt(int fd, uint64_t off, const char* sig) {
    uint8_t b[4];
    return sz::PreadAll(fd, b, 4, off) && memcmp(b, sig, 4) == 0;
}

constexpr size_t kEocdSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EocdSize = 56;

} // namespace

std::optional<ZipLocation> LocateZip(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) < kEocdSize)
        return std::nullopt;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    // The record ends the file, followed only by its comment (at most 65535 bytes).
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(fileSize, 65535 + kEocdSize));
    std::vector<uint8_t> buf(tail);
    if (!sz::PreadAll(fd, buf.data(), tail, fileSize - tail))
        return std::nullopt;
    for (size_t i = tail - kEocdSize + 1; i-- > 0;) {
        const uint8_t* e = buf.data() + i;
        if (memcmp(e, "PK\5\6", 4) != 0 || i + kEocdSize + Le16(e + 20) != tail)
            continue;
        const uint64_t eocd = fileSize - tail + i;
        uint64_t entries = Le16(e + 10), cdSize = Le32(e + 12), cdOffset = Le32(e + 16);
        uint64_t cdEnd = eocd;
        if (entries == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
            // ZIP64: the locator right before the record names the ZIP64 record, which sits
            // right before the locator unless it carries extensible data.
            uint8_t loc[kZip64LocatorSize];
            if (eocd < kZip64LocatorSize ||
                !sz::PreadAll(fd, loc, sizeof loc, eocd - kZip64LocatorSize) ||
                memcmp(loc, "PK\6\7", 4) != 0)
                return std::nullopt;
            uint64_t z64 = Le64(loc + 8);
            if (z64 > fileSize - kZip64EocdSize || !SignatureAt(fd, z64, "PK\6\6")) {
                if (eocd < kZip64LocatorSize + kZip64EocdSize)
                    return std::nullopt;
                z64 = eocd - kZip64LocatorSize - kZip64EocdSize;
            }
            uint8_t r[kZip64EocdSize];
            if (!sz::PreadAll(fd, r, sizeof r, z64) || memcmp(r, "PK\6\6", 4) != 0)
                return std::nullopt;
            entries = Le64(r + 32);
            cdSize = Le64(r + 40);
            cdOffset = Le64(r + 48);
            cdEnd = z64;
        }
        if (cdSize > cdEnd || cdOffset > cdEnd - cdSize)
            return std::nullopt;
        ZipLocation z;
        z.cdOffset = cdOffset;
        z.cdSize = cdSize;
        z.entries = entries;
        // Where the central directory really ends against where its recorded offset says it
        // ends: the size of what stands before an archive whose offsets were not adjusted.
        z.shift = cdEnd - cdSize - cdOffset;
        if (entries == 0 || cdSize == 0) {
            z.start = cdOffset + z.shift;
            return z;
        }
        uint8_t c[46];
        if (!sz::PreadAll(fd, c, sizeof c, cdOffset + z.shift) || memcmp(c, "PK\1\2", 4) != 0)
            return std::nullopt;
        const uint64_t local = Le32(c + 42);
        z.start = z.shift;
        if (local != 0xFFFFFFFF && local <= fileSize - z.shift - 4 &&
            SignatureAt(fd, local + z.shift, "PK\3\4"))
            z.start = local + z.shift;
        return z;
    }
    return std::nullopt;
}

Kind DetectKind(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return Kind::None;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    uint8_t h[6] = {};
    ssize_t n = (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ? pread(fd, h, sizeof h, 0) : -1;
    if (n < 0)
        return Kind::None;
    if (n >= 6 && memcmp(h, sz::kSignature, 6) == 0)
        return Kind::SevenZip;
    if (n >= 4 && h[0] == 'P' && h[1] == 'K' &&
        ((h[2] == 3 && h[3] == 4) || (h[2] == 5 && h[3] == 6) || (h[2] == 7 && h[3] == 8)))
        return Kind::Zip;
    // Something else first: whichever archive starts earlier (a ZIP may store a 7z archive and
    // the other way round).
    const auto zip = LocateZip(fd);
    const uint64_t sevenZip = sz::FindArchiveStart(fd, static_cast<uint64_t>(st.st_size));
    if (zip && (sevenZip == sz::kNoArchiveStart || zip->start < sevenZip))
        return Kind::Zip;
    return sevenZip != sz::kNoArchiveStart ? Kind::SevenZip : Kind::None;
}

} // namespace szlib
