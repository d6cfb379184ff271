/*
 * Reads and writes the header structures of 7z archives and decodes the folders that hold their
 * data. ReadArchive finds and checks the signature header, either at offset 0 or by scanning with
 * FindArchiveStart, then hands the CRC-checked header bytes to ParseHeaderBuffer.
 * ParseHeaderBuffer runs the bounds-checked Reader parsers (ReadStreamsInfo, ReadFolder,
 * ReadFilesInfo) and first unpacks any encoded header through DecodeFolderAt. It then fills
 * Archive with per-file sizes and CRCs, pack stream offsets, and the maps between folders, pack
 * streams and files. DecodeFolderAt streams packed bytes through a copy, bzip2 or liblzma path to
 * a Sink in pieces of at most 1 MiB. The writers use ByteWriter to emit the same number and
 * bit-vector encodings and the same section layout the parsers accept, and UTF-8/UTF-16 and
 * file-time helpers serve names and times.
 */
#include "sz_format.h"

#include "byte_io.h"
#include "folder_decode.h"

#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace sz {

namespace {

// Largest header (plain or decoded) accepted; a backup of a few hundred thousand files fits
// with room to spare, a hostile size cannot make us allocate more.
constexpr uint64_t kMaxHeaderSize = 64ull << 20;
// Largest decoder memory accepted for one folder (LZMA dictionaries of hostile archives).
constexpr uint64_t kMaxDecoderMemory = 1536ull << 20;
// Caps on coders per folder and on in/out streams per coder and per folder; ReadFolder checks them
// before these counts drive any loop or vector.
constexpr uint64_t kMaxCoders = 32;
constexpr uint64_t kMaxStreams = 64;

// Bounds-checked reader over a header buffer. Any read past the end sets failed and yields 0.
class Reader {
public:
    // Views n bytes at p without owning them, so the buffer must outlive the Reader; ReadFilesInfo
    // builds nested Readers over slices of the same buffer.
    Reader(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    // Sticky error flag: no Reader method clears it, so callers can run a series of reads and test
    // it once at the end.
    bool failed = false;
    size_t Left() const { return static_cast<size_t>(end_ - p_); }
    const uint8_t* Pos() const { return p_; }

    uint8_t Byte() {
        if (p_ >= end_) {
            failed = true;
            return 0;
        }
        return *p_++;
    }
    // Variable-length number: the count of leading one bits in the first byte is the count of
    // extra little-endian bytes, and the first byte's remaining low bits become the top byte.
    // Example: 0x05 gives 5; 0x81 0x23 reads 0x23, then the second bit of 0x81 is clear, so 0x01
    // lands at bit 8 and the result is 0x123. A first byte of 0xFF takes all eight following
    // bytes.
    uint64_t Number() {
        uint8_t first = Byte();
        uint8_t mask = 0x80;
        uint64_t value = 0;
        for (int i = 0; i < 8; i++) {
            if ((first & mask) == 0) {
                uint64_t high = first & (mask - 1u);
                value |= high << (8 * i);
                return value;
            }
            value |= uint64_t(Byte()) << (8 * i);
            mask >>= 1;
        }
        return value;
    }
    // Little-endian 32-bit value; on short input the position jumps to the end, so every later
    // read fails too.
    uint32_t UInt32() {
        if (Left() < 4) {
            failed = true;
            p_ = end_;
            return 0;
        }
        uint32_t v = Le32(p_);
        p_ += 4;
        return v;
    }
    uint64_t UInt64() {
        if (Left() < 8) {
            failed = true;
            p_ = end_;
            return 0;
        }
        uint64_t v = Le64(p_);
        p_ += 8;
        return v;
    }
    // Skipping past the end fails and parks the position at the end rather than moving partway.
    void Skip(uint64_t n) {
        if (n > Left()) {
            failed = true;
            p_ = end_;
            return;
        }
        p_ += n;
    }
    // A count that cannot exceed the bytes left times perByte (each item takes room).
    uint64_t Count(uint64_t limitPerByte = 8) {
        // Accepts n up to Left()*limitPerByte+8. With limitPerByte 1 and 10 bytes left, 18 is the
        // largest count accepted. On failure it returns 0, so callers that resize vectors by the
        // count allocate nothing.
        uint64_t n = Number();
        if (n > uint64_t(Left()) * limitPerByte + 8)
            failed = true;
        return failed ? 0 : n;
    }
    // Bits are taken most significant first, and a new byte starts every eight entries: n=3 over
    // 0xA0 gives true, false, true. Reading stops at the first failure, which leaves the rest
    // false.
    std::vector<bool> BoolVector(uint64_t n) {
        std::vector<bool> v(n);
        uint8_t b = 0, mask = 0;
        for (uint64_t i = 0; i < n && !failed; i++) {
            if (mask == 0) {
                b = Byte();
                mask = 0x80;
            }
            v[i] = (b & mask) != 0;
            mask >>= 1;
        }
        return v;
    }
    // A nonzero leading byte means every entry is defined and no bit vector follows; a zero byte
    // is followed by the bits.
    std::vector<bool> DefinedVector(uint64_t n) {
        uint8_t all = Byte();
        if (all)
            return std::vector<bool>(n, true);
        return BoolVector(n);
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

// Result of one streams-info block. packSizes is indexed by pack stream, while subSizes,
// subCrcDefined and subCrcs hold one entry per unpack stream, folder by folder in order.
struct StreamsInfo {
    uint64_t packPos = 0;
    std::vector<uint64_t> packSizes;
    std::vector<Folder> folders;
    // Per folder, the number of unpack streams (files with data) it holds; it stays 1 when the
    // block does not list the counts.
    std::vector<uint64_t> numUnpackStreams;
    std::vector<uint64_t> subSizes;
    std::vector<bool> subCrcDefined;
    std::vector<uint32_t> subCrcs;
};

// Reads a defined-vector followed by a 32-bit CRC for each defined entry only; undefined slots
// keep CRC 0. Returns false if any read ran past the end.
bool ReadDigests(Reader& r, uint64_t n, std::vector<bool>& defined, std::vector<uint32_t>& crcs) {
    defined = r.DefinedVector(n);
    crcs.assign(n, 0);
    for (uint64_t i = 0; i < n && !r.failed; i++)
        if (defined[i])
            crcs[i] = r.UInt32();
    return !r.failed;
}

// Parses one folder: its coders, then numOut-1 bind pairs, then the packed in-stream indices. The
// structure is rejected unless it has exactly one unbound (main) out-stream and every index lies
// in range.
bool ReadFolder(Reader& r, Folder& f) {
    uint64_t numCoders = r.Number();
    if (numCoders == 0 || numCoders > kMaxCoders)
        return false;
    uint64_t numIn = 0, numOut = 0;
    for (uint64_t i = 0; i < numCoders; i++) {
        Coder c;
        // Flag bits: the low nibble is the id length, 0x10 means explicit in/out counts follow,
        // and 0x20 means a property blob follows.
        uint8_t flags = r.Byte();
        if (flags & 0x80) // alternative methods: never written by anyone
            return false;
        size_t idSize = flags & 0x0F;
        if (idSize > r.Left())
            return false;
        c.id.assign(r.Pos(), r.Pos() + idSize);
        r.Skip(idSize);
        if (flags & 0x10) {
            c.numIn = r.Number();
            c.numOut = r.Number();
            // A coder with no output could never feed anything, so it is rejected along with
            // oversized counts.
            if (c.numIn > kMaxStreams || c.numOut > kMaxStreams || c.numOut == 0)
                return false;
        }
        if (flags & 0x20) {
            uint64_t ps = r.Number();
            if (ps > r.Left())
                return false;
            c.props.assign(r.Pos(), r.Pos() + ps);
            r.Skip(ps);
        }
        numIn += c.numIn;
        numOut += c.numOut;
        f.coders.push_back(std::move(c));
        if (r.failed)
            return false;
    }
    // Per-coder counts are capped, but their sums over up to kMaxCoders coders are checked again
    // here.
    if (numOut == 0 || numOut > kMaxStreams || numIn > kMaxStreams)
        return false;
    // Every out-stream except the main one must feed an in-stream. Two one-in one-out coders give
    // numOut 2 and therefore exactly one bind pair.
    uint64_t numBind = numOut - 1;
    if (numBind > numIn)
        return false;
    for (uint64_t i = 0; i < numBind; i++) {
        BindPair bp;
        bp.inIndex = r.Number();
        bp.outIndex = r.Number();
        if (bp.inIndex >= numIn || bp.outIndex >= numOut)
            return false;
        f.bindPairs.push_back(bp);
    }
    // In-streams not fed by a bind pair are read from pack streams. A single one is implied as the
    // lowest unbound index, and more than one are listed explicitly. Example: numIn 2 with a bind
    // pair into in-stream 0 gives packed stream 1.
    uint64_t numPacked = numIn - numBind;
    if (numPacked == 0)
        return false;
    if (numPacked == 1) {
        for (uint64_t i = 0; i < numIn; i++) {
            bool bound = std::any_of(f.bindPairs.begin(), f.bindPairs.end(),
                                     [&](const BindPair& b) { return b.inIndex == i; });
            if (!bound) {
                f.packedStreams.push_back(i);
                break;
            }
        }
        if (f.packedStreams.empty())
            return false;
    } else {
        for (uint64_t i = 0; i < numPacked; i++) {
            uint64_t v = r.Number();
            if (v >= numIn)
                return false;
            f.packedStreams.push_back(v);
        }
    }
    // MainOutStream must find an out-stream that no bind pair consumes; that stream is the
    // folder's output.
    return !r.failed && f.MainOutStream() >= 0;
}

// Sections come in a fixed order: PackInfo, UnpackInfo, SubStreamsInfo. Each is optional and
// closed by kEnd, and the block itself ends with kEnd. The type variable carries the byte already
// read on to the next section's test.
bool ReadStreamsInfo(Reader& r, StreamsInfo& si) {
    uint8_t type = r.Byte();
    if (type == kPackInfo) {
        si.packPos = r.Number();
        // Count(1) because each pack size takes at least one byte.
        uint64_t n = r.Count(1);
        for (;;) {
            type = r.Byte();
            if (r.failed)
                return false;
            if (type == kEnd)
                break;
            if (type == kSize) {
                si.packSizes.resize(n);
                for (auto& s : si.packSizes)
                    s = r.Number();
            } else if (type == kCRC) {
                std::vector<bool> d;
                std::vector<uint32_t> c;
                // Pack-stream CRCs are read only to step past them and are not kept.
                if (!ReadDigests(r, n, d, c))
                    return false;
            } else {
                return false;
            }
        }
        if (si.packSizes.size() != n)
            return false;
        type = r.Byte();
    }
    if (type == kUnpackInfo) {
        if (r.Byte() != kFolder)
            return false;
        uint64_t nf = r.Count(1);
        // A nonzero byte would put the folder list somewhere else in the archive, which is not
        // read.
        if (r.Byte() != 0) // external
            return false;
        si.folders.resize(nf);
        for (auto& f : si.folders)
            if (!ReadFolder(r, f))
                return false;
        if (r.Byte() != kCodersUnpackSize)
            return false;
        for (auto& f : si.folders) {
            // One unpack size per out-stream of all coders, in coder order; UnpackSize later picks
            // the main out-stream's entry.
            f.unpackSizes.resize(f.NumOutTotal());
            for (auto& s : f.unpackSizes)
                s = r.Number();
        }
        for (;;) {
            type = r.Byte();
            if (r.failed)
                return false;
            if (type == kEnd)
                break;
            if (type != kCRC)
                return false;
            std::vector<bool> d;
            std::vector<uint32_t> c;
            if (!ReadDigests(r, nf, d, c))
                return false;
            for (uint64_t i = 0; i < nf; i++) {
                si.folders[i].crcDefined = d[i];
                si.folders[i].crc = c[i];
            }
        }
        type = r.Byte();
    }
    // Default of one stream per folder, used when SubStreamsInfo is absent or omits
    // kNumUnpackStream.
    si.numUnpackStreams.assign(si.folders.size(), 1);
    if (type == kSubStreamsInfo) {
        type = r.Byte();
        if (type == kNumUnpackStream) {
            uint64_t sum = 0;
            for (auto& n : si.numUnpackStreams) {
                // The running sum bounds how many sizes and CRCs the later loops can push,
                // relative to the bytes still left.
                n = r.Count(8);
                sum += n;
                if (sum > uint64_t(r.Left()) * 8 + 8)
                    return false;
            }
            type = r.Byte();
        }
        bool haveSizes = type == kSize;
        for (size_t i = 0; i < si.folders.size() && !r.failed; i++) {
            uint64_t n = si.numUnpackStreams[i];
            if (n == 0)
                continue;
            // For n streams, n-1 sizes are read and the last is what remains. With total 100, n 3
            // and sizes 30 and 50, the last is 20. The test s > total - sum rejects a size larger
            // than what remains without overflowing.
            uint64_t total = si.folders[i].UnpackSize(), sum = 0;
            if (n > 1 && !haveSizes)
                return false;
            for (uint64_t j = 1; j < n && !r.failed; j++) {
                uint64_t s = r.Number();
                if (s > total - sum)
                    return false;
                sum += s;
                si.subSizes.push_back(s);
            }
            si.subSizes.push_back(total - sum);
        }
        if (haveSizes)
            type = r.Byte();
        // A folder with one stream and its own CRC reuses that CRC. Every other folder needs one
        // digest per stream, and a folder with zero streams needs none.
        uint64_t numDigests = 0;
        for (size_t i = 0; i < si.folders.size(); i++) {
            uint64_t n = si.numUnpackStreams[i];
            if (n != 1 || !si.folders[i].crcDefined)
                numDigests += n;
        }
        std::vector<bool> d;
        std::vector<uint32_t> c;
        for (;;) {
            if (r.failed)
                return false;
            if (type == kEnd)
                break;
            if (type != kCRC)
                return false;
            if (!ReadDigests(r, numDigests, d, c))
                return false;
            type = r.Byte();
        }
        // Merges folder CRCs and read digests into one list per stream. k walks the read digests
        // only for folders that needed them.
        size_t k = 0;
        for (size_t i = 0; i < si.folders.size(); i++) {
            uint64_t n = si.numUnpackStreams[i];
            if (n == 1 && si.folders[i].crcDefined) {
                si.subCrcDefined.push_back(true);
                si.subCrcs.push_back(si.folders[i].crc);
                continue;
            }
            for (uint64_t j = 0; j < n; j++, k++) {
                // If no kCRC section was present, d is empty and these streams are marked as
                // having no CRC.
                bool def = k < d.size() && d[k];
                si.subCrcDefined.push_back(def);
                si.subCrcs.push_back(def ? c[k] : 0);
            }
        }
        type = r.Byte();
    } else {
        // Without SubStreamsInfo each folder is one stream carrying the folder's own size and CRC.
        for (auto& f : si.folders) {
            si.subSizes.push_back(f.UnpackSize());
            si.subCrcDefined.push_back(f.crcDefined);
            si.subCrcs.push_back(f.crc);
        }
    }
    return !r.failed && type == kEnd;
}

// Each property is an id plus a byte size. It is parsed from a Reader limited to that size, so a
// property cannot read into the next, and unknown ids are simply skipped. Returns false unless the
// files with data match numStreams exactly.
bool ReadFilesInfo(Reader& r, Archive& ar, size_t numStreams) {
    uint64_t numFiles = r.Count(1);
    if (r.failed)
        return false;
    // All false by default, so without an kEmptyStream property every file has data.
    std::vector<bool> emptyStream(numFiles, false), emptyFile, anti;
    std::vector<FileEntry>& files = ar.files;
    files.assign(numFiles, FileEntry{});
    uint64_t numEmpty = 0;
    for (;;) {
        uint64_t type = r.Number();
        if (r.failed)
            return false;
        if (type == kEnd)
            break;
        uint64_t size = r.Number();
        if (size > r.Left())
            return false;
        Reader p(r.Pos(), static_cast<size_t>(size));
        r.Skip(size);
        switch (type) {
        case kEmptyStream:
            emptyStream = p.BoolVector(numFiles);
            // emptyFile and anti are indexed by a file's rank among empty-stream entries, not by
            // its file index, so their length is numEmpty.
            numEmpty =
                static_cast<uint64_t>(std::count(emptyStream.begin(), emptyStream.end(), true));
            emptyFile.assign(numEmpty, false);
            anti.assign(numEmpty, false);
            break;
        case kEmptyFile:
            emptyFile = p.BoolVector(numEmpty);
            break;
        case kAnti:
            anti = p.BoolVector(numEmpty);
            break;
        case kName: {
            // A nonzero byte would mean the names are stored elsewhere, which is not read.
            if (p.Byte() != 0)
                return false;
            const uint8_t* q = p.Pos();
            // Names are UTF-16LE units, each ended by a zero unit, one per file in order. Running
            // out of data before a file's terminator fails the whole header.
            size_t left = p.Left() / 2;
            size_t pos = 0;
            for (auto& f : files) {
                size_t start = pos;
                while (pos < left && (q[2 * pos] | q[2 * pos + 1]) != 0)
                    pos++;
                if (pos >= left)
                    return false;
                f.name = Utf16LeToUtf8(q + 2 * start, pos - start);
                pos++;
            }
            break;
        }
        case kMTime:
        case kWinAttributes: {
            // Layout: defined vector, an external byte that must be 0, then one little-endian
            // value per defined file (64-bit for times, 32-bit for attributes).
            auto defined = p.DefinedVector(numFiles);
            if (p.Byte() != 0)
                return false;
            for (uint64_t i = 0; i < numFiles && !p.failed; i++) {
                if (!defined[i])
                    continue;
                if (type == kMTime) {
                    files[i].mtime = p.UInt64();
                    files[i].mtimeDefined = true;
                } else {
                    files[i].attrib = p.UInt32();
                    files[i].attribDefined = true;
                }
            }
            break;
        }
        default:
            break; // times we do not use, padding, comments
        }
        if (p.failed)
            return false;
    }
    // e ranks empty-stream entries to index emptyFile/anti; s counts files that have data.
    size_t e = 0, s = 0;
    for (uint64_t i = 0; i < numFiles; i++) {
        FileEntry& f = files[i];
        if (emptyStream[i]) {
            f.hasStream = false;
            // An entry without data is a directory unless emptyFile marks it as an empty file.
            f.isDir = !(e < emptyFile.size() && emptyFile[e]);
            f.isAnti = e < anti.size() && anti[e];
            e++;
        } else {
            f.hasStream = true;
            s++;
        }
        // The directory attribute bit can only mark an entry without data as a directory; a file
        // with data stays a file.
        if (f.attribDefined && (f.attrib & kAttrDirectory))
            f.isDir = !f.hasStream;
    }
    // Each file with data takes one unpack stream in order, so the counts must match for
    // ParseHeaderBuffer's indexing into subSizes to stay in range.
    return s == numStreams;
}

// fileSize counts from the start of the archive (its signature header), base is where that
// start lies in the file.
Status ParseHeaderBuffer(int fd, uint64_t base, uint64_t fileSize, std::vector<uint8_t> buf,
                         Archive& ar) {
    // Each encoded-header round decodes into buf and parses again. A header still encoded after
    // three decodings ends the loop and is reported as Broken.
    for (int round = 0; round < 4; round++) {
        Reader r(buf.data(), buf.size());
        uint8_t type = r.Byte();
        if (type == kEncodedHeader) {
            StreamsInfo si;
            if (!ReadStreamsInfo(r, si) || si.folders.empty() || si.packSizes.empty())
                return Status::Broken;
            // Only the first folder and the first pack stream of an encoded header are used.
            const Folder& f = si.folders[0];
            uint64_t unpack = f.UnpackSize();
            if (unpack > kMaxHeaderSize)
                return Status::NoMemory;
            uint64_t off = kSignatureHeaderSize + si.packPos;
            // Bounds are tested by subtraction so hostile values cannot overflow; the caller
            // guarantees fileSize is at least kSignatureHeaderSize.
            if (si.packPos > fileSize - kSignatureHeaderSize || si.packSizes[0] > fileSize - off)
                return Status::Broken;
            off += base;
            std::vector<uint8_t> out;
            out.reserve(static_cast<size_t>(unpack));
            Status st =
                DecodeFolderAt(fd, f, off, si.packSizes[0], [&](const uint8_t* d, size_t n) {
                    out.insert(out.end(), d, d + n);
                    return true;
                });
            if (st != Status::Ok)
                return st == Status::DataError ? Status::Broken : st;
            if (f.crcDefined && Crc32(out.data(), out.size()) != f.crc)
                return Status::Broken;
            buf.swap(out);
            continue;
        }
        if (type != kHeader)
            return Status::Broken;
        type = r.Byte();
        // Archive properties are id/size pairs that are skipped, ended by id 0.
        if (type == kArchiveProperties) {
            for (;;) {
                uint64_t t = r.Number();
                if (r.failed)
                    return Status::Broken;
                if (t == 0)
                    break;
                r.Skip(r.Number());
            }
            type = r.Byte();
        }
        if (type == kAdditionalStreamsInfo)
            return Status::Unsupported;
        StreamsInfo si;
        if (type == kMainStreamsInfo) {
            if (!ReadStreamsInfo(r, si))
                return Status::Broken;
            type = r.Byte();
        }
        // Copied even without kMainStreamsInfo, in which case they stay empty.
        ar.packPos = si.packPos;
        ar.packSizes = si.packSizes;
        ar.folders = si.folders;
        ar.numUnpackStreams = si.numUnpackStreams;
        if (type == kFilesInfo) {
            if (!ReadFilesInfo(r, ar, si.subSizes.size()))
                return Status::Broken;
            type = r.Byte();
        } else if (!si.subSizes.empty()) {
            return Status::Broken;
        }
        if (r.failed || type != kEnd)
            return Status::Broken;
        // Sizes and CRCs of the streams go to their files.
        size_t s = 0;
        // ReadFilesInfo has checked that the files with data equal subSizes in count, so s stays
        // in range here.
        for (auto& f : ar.files) {
            if (!f.hasStream)
                continue;
            f.size = si.subSizes[s];
            f.crcDefined = si.subCrcDefined[s];
            f.crc = si.subCrcs[s];
            s++;
        }
        // Pack streams and their offsets.
        uint64_t off = kSignatureHeaderSize + ar.packPos;
        // Pack streams sit back to back from kSignatureHeaderSize+packPos after base. Each size is
        // checked against the remaining length without overflow before it is added.
        if (ar.packPos > fileSize - kSignatureHeaderSize)
            return Status::Broken;
        for (uint64_t ps : ar.packSizes) {
            if (ps > fileSize || off > fileSize - ps)
                return Status::Broken;
            ar.packStreamOffsets.push_back(base + off);
            off += ps;
        }
        ar.start = base;
        uint64_t ps = 0;
        // Prefix sum of packed-stream counts: folders with 1 and 2 packed streams start at pack
        // streams 0 and 1. The total must fit within packSizes.
        for (auto& f : ar.folders) {
            ar.folderFirstPackStream.push_back(ps);
            ps += f.packedStreams.size();
        }
        if (ps > ar.packSizes.size())
            return Status::Broken;
        // Maps files and folders to each other, skipping files without data. With numUnpackStreams
        // {2,1} and files [dir, a, b, c], folder 0 starts at file 1 and holds a and b, and folder
        // 1 holds c. Files without data keep folder -1.
        ar.fileFolder.assign(ar.files.size(), -1);
        ar.folderFirstFile.assign(ar.folders.size(), -1);
        size_t fi = 0;
        for (size_t i = 0; i < ar.folders.size(); i++) {
            uint64_t n = ar.numUnpackStreams[i];
            for (uint64_t j = 0; j < n; j++) {
                while (fi < ar.files.size() && !ar.files[fi].hasStream)
                    fi++;
                if (fi >= ar.files.size())
                    return Status::Broken;
                if (j == 0)
                    ar.folderFirstFile[i] = static_cast<int64_t>(fi);
                ar.fileFolder[fi] = static_cast<int64_t>(i);
                fi++;
            }
        }
        return Status::Ok;
    }
    return Status::Broken;
}

// ---- Decoding -------------------------------------------------------------------------------

// The coders of a folder in decoding order (packed stream first), when the folder is a simple
// chain of one-in one-out coders.
bool DecodeChain(const Folder& f, std::vector<const Coder*>& chain) {
    // Only folders fed by one pack stream can form a simple chain.
    if (f.packedStreams.size() != 1)
        return false;
    for (const auto& c : f.coders)
        if (c.numIn != 1 || c.numOut != 1)
            return false;
    // With one-in one-out coders, in-stream i and out-stream i both belong to coder i.
    uint64_t in = f.packedStreams[0];
    // Walks from the packed in-stream forward through bind pairs. The walk takes at most coders+1
    // steps, so a cycle ends in false. Example: coders [BCJ, LZMA], packedStreams {1}, bind pair
    // in 0 from out 1 gives the chain LZMA, then BCJ.
    for (size_t step = 0; step <= f.coders.size(); step++) {
        if (in >= f.coders.size())
            return false;
        chain.push_back(&f.coders[in]);
        uint64_t out = in;
        auto it = std::find_if(f.bindPairs.begin(), f.bindPairs.end(),
                               [&](const BindPair& b) { return b.outIndex == out; });
        if (it == f.bindPairs.end())
            return chain.size() == f.coders.size();
        in = it->inIndex;
    }
    return false;
}

// Reads a byte range of fd in pieces through its own 1 MiB buffer, so a pointer returned by Next
// is valid only until the next call.
class PackReader {
public:
    PackReader(int fd, uint64_t off, uint64_t size) : fd_(fd), off_(off), left_(size) {}
    // Next piece of input; empty at the end. False on a read error.
    bool Next(const uint8_t*& p, size_t& n) {
        // Hands out at most 1 MiB per call. At the end n is 0 and the call still succeeds, which
        // yields an empty piece.
        n = static_cast<size_t>(std::min<uint64_t>(left_, buf_.size()));
        if (n > 0 && !PreadAll(fd_, buf_.data(), n, off_))
            return false;
        off_ += n;
        left_ -= n;
        p = buf_.data();
        return true;
    }
    bool AtEnd() const { return left_ == 0; }

private:
    int fd_;
    uint64_t off_, left_;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 20);
};

} // namespace

// Total out-streams across all coders, which is also the number of unpack sizes a folder stores.
uint64_t Folder::NumOutTotal() const {
    uint64_t n = 0;
    for (const auto& c : coders)
        n += c.numOut;
    return n;
}
uint64_t Folder::NumInTotal() const {
    uint64_t n = 0;
    for (const auto& c : coders)
        n += c.numIn;
    return n;
}
// The first out-stream that no bind pair consumes, which is the folder's final output; -1 if every
// out-stream is bound.
int64_t Folder::MainOutStream() const {
    uint64_t n = NumOutTotal();
    for (uint64_t i = 0; i < n; i++) {
        bool bound = std::any_of(bindPairs.begin(), bindPairs.end(),
                                 [&](const BindPair& b) { return b.outIndex == i; });
        if (!bound)
            return static_cast<int64_t>(i);
    }
    return -1;
}
// Returns 0 when there is no main stream or its size was never read.
uint64_t Folder::UnpackSize() const {
    int64_t m = MainOutStream();
    if (m < 0 || static_cast<size_t>(m) >= unpackSizes.size())
        return 0;
    return unpackSizes[static_cast<size_t>(m)];
}

// Filter coders are skipped. The first named coder is kept unless it is "Unknown" or a later coder
// is BCJ2, and any AES coder returns at once. Examples: [LZMA2, BCJ x86] gives "LZMA2"; [LZMA,
// BCJ2] gives "BCJ2"; filters alone give "BCJ".
std::string Folder::MethodName() const {
    std::string best;
    for (const auto& c : coders) {
        std::string n;
        if (c.id == kIdCopy)
            n = "Copy";
        else if (c.id == kIdLzma)
            n = "LZMA";
        else if (c.id == kIdLzma2)
            n = "LZMA2";
        else if (c.id == kIdPpmd)
            n = "PPMd";
        else if (c.id == kIdBzip2)
            n = "BZip2";
        else if (c.id == kIdDeflate)
            n = "Deflate";
        else if (c.id == kIdBcj2)
            n = "BCJ2";
        else if (c.id == kIdAes)
            return "7zAES";
        else if (c.id == kIdBcjX86 || c.id == kIdPpc || c.id == kIdIa64 || c.id == kIdArm ||
                 c.id == kIdArmt || c.id == kIdSparc || c.id == kIdArm64 || c.id == kIdRiscv ||
                 c.id == kIdDelta)
            continue;
        else
            n = "Unknown";
        // The coder that reads the packed stream names the method; a BCJ2 chain keeps BCJ2.
        if (best.empty() || best == "Unknown" || n == "BCJ2")
            best = n;
    }
    return best.empty() ? "BCJ" : best;
}

// Sums the pack sizes of the folder's packed streams, starting at folderFirstPackStream. Indices
// past packSizes add nothing, and an unknown folder gives 0.
uint64_t Archive::FolderPackSize(size_t folder) const {
    if (folder >= folders.size() || folder >= folderFirstPackStream.size())
        return 0;
    uint64_t s = 0;
    uint64_t first = folderFirstPackStream[folder];
    for (size_t i = 0; i < folders[folder].packedStreams.size(); i++)
        if (first + i < packSizes.size())
            s += packSizes[first + i];
    return s;
}

// Outside szc::OwnDecodes, only a one-coder chain of Copy, LZMA, LZMA2 or BZip2, or LZMA/LZMA2
// followed by BCJ x86 in decoding order, is accepted.
bool CanDecode(const Folder& folder) {
    // Folders of every coder and filter we read go through the folder decoder.
    if (szc::OwnDecodes(folder))
        return true;
    std::vector<const Coder*> chain;
    if (!DecodeChain(folder, chain))
        return false;
    if (chain.size() == 1)
        return chain[0]->id == kIdCopy || chain[0]->id == kIdLzma || chain[0]->id == kIdLzma2 ||
               chain[0]->id == kIdBzip2;
    if (chain.size() == 2)
        return (chain[0]->id == kIdLzma || chain[0]->id == kIdLzma2) && chain[1]->id == kIdBcjX86;
    return false;
}

// Streams the folder's main output to sink in pieces of at most 1 MiB. A sink returning false
// gives Aborted, and output not matching the folder's unpack size gives DataError.
Status DecodeFolderAt(int fd, const Folder& folder, uint64_t packOffset, uint64_t packSize,
                      const Sink& sink) {
    if (!CanDecode(folder))
        return Status::Unsupported;
    std::vector<const Coder*> chain;
    DecodeChain(folder, chain);
    const uint64_t total = folder.UnpackSize();
    PackReader in(fd, packOffset, packSize);
    uint64_t produced = 0;
    std::vector<uint8_t> out(1 << 20);

    if (chain[0]->id == kIdCopy) {
        // Copy does no transformation, so the packed size must equal the unpack size.
        if (packSize != total)
            return Status::Broken;
        while (!in.AtEnd()) {
            const uint8_t* p;
            size_t n;
            if (!in.Next(p, n))
                return Status::ReadError;
            if (!sink(p, n))
                return Status::Aborted;
        }
        return Status::Ok;
    }

    if (chain[0]->id == kIdBzip2) {
        // A zeroed bz_stream makes bzlib use its default allocator; the init arguments select no
        // verbosity and the normal (not small) decoder.
        bz_stream bz{};
        if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
            return Status::NoMemory;
        std::unique_ptr<bz_stream, void (*)(bz_stream*)> guard(
            &bz, [](bz_stream* s) { BZ2_bzDecompressEnd(s); });
        for (;;) {
            if (bz.avail_in == 0 && !in.AtEnd()) {
                const uint8_t* p;
                size_t n;
                if (!in.Next(p, n))
                    return Status::ReadError;
                bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
                bz.avail_in = static_cast<unsigned>(n);
            }
            bz.next_out = reinterpret_cast<char*>(out.data());
            bz.avail_out = static_cast<unsigned>(out.size());
            int ret = BZ2_bzDecompress(&bz);
            size_t got = out.size() - bz.avail_out;
            // Output beyond the folder's unpack size is rejected before it reaches the sink.
            if (got > total - produced)
                return Status::DataError;
            if (got && !sink(out.data(), got))
                return Status::Aborted;
            produced += got;
            if (ret == BZ_STREAM_END) {
                // 7z BZip2 streams may be several concatenated bzip2 streams.
                if (produced == total)
                    return Status::Ok;
                // Restarts the decoder for the next concatenated stream and hands it the input the
                // previous stream left unconsumed; the guard then ends the new stream.
                BZ2_bzDecompressEnd(&bz);
                char* np = bz.next_in;
                unsigned na = bz.avail_in;
                bz = bz_stream{};
                if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
                    return Status::NoMemory;
                bz.next_in = np;
                bz.avail_in = na;
                continue;
            }
            if (ret != BZ_OK)
                return Status::DataError;
            // No output, no pending input and the pack range used up means the data stopped early.
            if (got == 0 && bz.avail_in == 0 && in.AtEnd())
                return Status::DataError;
        }
    }

    // LZMA / LZMA2, optionally followed by BCJ x86 in decoding order.
    lzma_filter filters[3];
    // liblzma lists raw filters in encoding order with LZMA last, so BCJ x86 (decoded after LZMA)
    // takes slot 0.
    size_t nf = 0;
    void* lzOpts = nullptr;
    void* bcjOpts = nullptr;
    std::unique_ptr<void, void (*)(void*)> freeLz(nullptr, free), freeBcj(nullptr, free);
    if (chain.size() == 2) {
        lzma_filter b{LZMA_FILTER_X86, nullptr};
        if (lzma_properties_decode(&b, nullptr, chain[1]->props.data(), chain[1]->props.size()) !=
            LZMA_OK)
            return Status::Broken;
        bcjOpts = b.options;
        freeBcj.reset(bcjOpts);
        filters[nf++] = b;
    }
    // liblzma allocates the decoded options, and the unique_ptrs free them on every return path.
    lzma_filter l{chain[0]->id == kIdLzma ? LZMA_FILTER_LZMA1 : LZMA_FILTER_LZMA2, nullptr};
    if (lzma_properties_decode(&l, nullptr, chain[0]->props.data(), chain[0]->props.size()) !=
        LZMA_OK)
        return Status::Broken;
    lzOpts = l.options;
    freeLz.reset(lzOpts);
    // A dictionary larger than the header itself is never used: it is cut to that size, so
    // a hostile header cannot make a small file allocate the largest dictionary.
    auto* lzo = static_cast<lzma_options_lzma*>(lzOpts);
    // Example: a stored dictionary of 64 MiB with total 10000 becomes 10000. A total below
    // LZMA_DICT_SIZE_MIN is raised to that minimum, and a dictionary already smaller than total is
    // kept.
    lzo->dict_size = static_cast<uint32_t>(std::clamp<uint64_t>(
        total, LZMA_DICT_SIZE_MIN, std::max<uint64_t>(lzo->dict_size, LZMA_DICT_SIZE_MIN)));
    filters[nf++] = l;
    filters[nf] = {LZMA_VLI_UNKNOWN, nullptr};
    // Memory need is checked before the decoder allocates anything.
    if (lzma_raw_decoder_memusage(filters) > kMaxDecoderMemory)
        return Status::NoMemory;
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&strm, filters) != LZMA_OK)
        return Status::NoMemory;
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
    while (produced < total) {
        if (strm.avail_in == 0 && !in.AtEnd()) {
            const uint8_t* p;
            size_t n;
            if (!in.Next(p, n))
                return Status::ReadError;
            strm.next_in = p;
            strm.avail_in = n;
        }
        bool inputDone = strm.avail_in == 0 && in.AtEnd();
        strm.next_out = out.data();
        // Capping output at what remains means the decoder never emits past total, and the loop
        // ends exactly when produced reaches it.
        strm.avail_out = static_cast<size_t>(std::min<uint64_t>(out.size(), total - produced));
        // LZMA_FINISH is passed only once every input byte has been handed to liblzma.
        lzma_ret ret = lzma_code(&strm, inputDone ? LZMA_FINISH : LZMA_RUN);
        size_t got = static_cast<size_t>(strm.next_out - out.data());
        if (got && !sink(out.data(), got))
            return Status::Aborted;
        produced += got;
        if (ret == LZMA_STREAM_END)
            break;
        if (ret != LZMA_OK)
            return ret == LZMA_MEM_ERROR ? Status::NoMemory : Status::DataError;
        // Finishing with no new output means the packed data ran out before total bytes came out.
        if (inputDone && got == 0)
            return Status::DataError;
    }
    // An end-of-stream marker reached before total bytes also counts as a data error.
    return produced == total ? Status::Ok : Status::DataError;
}

// Folders accepted by szc::OwnDecodes go to szc::DecodeOwnFolder. Other folders must have one
// packed stream, found through folderFirstPackStream and the precomputed offsets.
Status DecodeFolder(int fd, const Archive& ar, size_t folderIndex, const Sink& sink) {
    if (folderIndex < ar.folders.size() && szc::OwnDecodes(ar.folders[folderIndex]))
        return szc::DecodeOwnFolder(fd, ar, folderIndex, sink);
    if (folderIndex >= ar.folders.size())
        return Status::Broken;
    const Folder& f = ar.folders[folderIndex];
    uint64_t first = ar.folderFirstPackStream[folderIndex];
    if (f.packedStreams.size() != 1 || first >= ar.packStreamOffsets.size())
        return Status::Unsupported;
    return DecodeFolderAt(fd, f, ar.packStreamOffsets[first], ar.packSizes[first], sink);
}

namespace {

// Checks the signature header at base: version, its CRC, and the next header inside the file.
bool ValidSignatureHeader(const uint8_t* sh, uint64_t base, uint64_t fileSize) {
    // Requires base+kSignatureHeaderSize <= fileSize, which FindArchiveStart's loop ensures, so
    // size below cannot wrap.
    if (memcmp(sh, kSignature, 6) != 0 || sh[6] != 0 || Crc32(sh + 12, 20) != Le32(sh + 8))
        return false;
    const uint64_t size = fileSize - base - kSignatureHeaderSize;
    const uint64_t nhOff = Le64(sh + 12), nhSize = Le64(sh + 20);
    return nhOff <= size && nhSize <= size - nhOff;
}

} // namespace

// Returns the first offset below the limit whose signature header passes ValidSignatureHeader, or
// kNoArchiveStart on failure.
uint64_t FindArchiveStart(int fd, uint64_t fileSize) {
    // A self-extracting archive puts its program (or padding) before the archive: look for a
    // valid signature header in the first kMaxArchiveStart bytes, as far as the file goes.
    const uint64_t limit = std::min<uint64_t>(fileSize, kMaxArchiveStart);
    std::vector<uint8_t> buf((1 << 20) + kSignatureHeaderSize);
    // Offset 0 is skipped because ReadArchive tests it before calling.
    for (uint64_t at = 1; at + kSignatureHeaderSize <= fileSize && at < limit;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), fileSize - at));
        if (!PreadAll(fd, buf.data(), want, at))
            return kNoArchiveStart;
        for (size_t i = 0; i + kSignatureHeaderSize <= want && at + i < limit; i++) {
            const uint8_t* p = static_cast<const uint8_t*>(
                memchr(buf.data() + i, kSignature[0], want - kSignatureHeaderSize + 1 - i));
            if (!p)
                break;
            i = static_cast<size_t>(p - buf.data());
            if (at + i < limit && ValidSignatureHeader(p, at + i, fileSize))
                return at + i;
        }
        // The next window starts just after the last candidate position tried, so every offset is
        // tried once even when a header straddles two windows.
        at += want - kSignatureHeaderSize + 1;
    }
    return kNoArchiveStart;
}

// Locates and validates the signature header, reads the next header it points to, checks that
// header's CRC, then parses it into out.
Status ReadArchive(int fd, Archive& out) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Status::ReadError;
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    uint8_t sh[kSignatureHeaderSize];
    uint64_t base = 0;
    // Fast path: a signature at offset 0 is taken without scanning, even if the rest of that
    // header later fails.
    bool atStart = fileSize >= 6 && PreadAll(fd, sh, 6, 0) && memcmp(sh, kSignature, 6) == 0;
    if (!atStart) {
        base = FindArchiveStart(fd, fileSize);
        if (base == kNoArchiveStart)
            return Status::NotArchive;
    }
    if (fileSize - base < kSignatureHeaderSize)
        return Status::Broken;
    if (!PreadAll(fd, sh, sizeof sh, base))
        return Status::ReadError;
    // A nonzero byte 6 is reported as Unsupported rather than Broken.
    if (sh[6] != 0)
        return Status::Unsupported;
    if (Crc32(sh + 12, 20) != Le32(sh + 8))
        return Status::Broken;
    const uint64_t size = fileSize - base;
    uint64_t nhOff = Le64(sh + 12), nhSize = Le64(sh + 20);
    uint32_t nhCrc = Le32(sh + 28);
    out.start = base;
    if (nhSize == 0)
        return Status::Ok; // an archive without entries
    // size is at least kSignatureHeaderSize here, so each subtraction is safe and the header must
    // lie wholly inside the file.
    if (nhSize > kMaxHeaderSize || nhOff > size || nhSize > size - kSignatureHeaderSize ||
        nhOff > size - kSignatureHeaderSize - nhSize)
        return Status::Broken;
    std::vector<uint8_t> buf(static_cast<size_t>(nhSize));
    if (!PreadAll(fd, buf.data(), buf.size(), base + kSignatureHeaderSize + nhOff))
        return Status::ReadError;
    if (Crc32(buf.data(), buf.size()) != nhCrc)
        return Status::Broken;
    // Passes the length counted from base, which is the form ParseHeaderBuffer's fileSize takes.
    return ParseHeaderBuffer(fd, base, size, std::move(buf), out);
}

// ---- Writing --------------------------------------------------------------------------------

void ByteWriter::Bytes(const void* p, size_t n) {
    // Appends n raw bytes to data.
    auto* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
}

// Inverse of Reader::Number. 0x123 is at least 128 but below 1<<14, so it becomes 0x81 followed by
// 0x23: one extra byte, its bit set in the first byte, and the high bits in the first byte's low
// bits.
void ByteWriter::Number(uint64_t value) {
    uint8_t first = 0, mask = 0x80;
    int i;
    for (i = 0; i < 8; i++) {
        if (value < (uint64_t(1) << (7 * (i + 1)))) {
            first |= uint8_t(value >> (8 * i));
            break;
        }
        first |= mask;
        mask >>= 1;
    }
    Byte(first);
    for (; i > 0; i--) {
        Byte(uint8_t(value));
        value >>= 8;
    }
}

// Little-endian, low byte first, as Reader::UInt32 reads it.
void ByteWriter::UInt32(uint32_t v) {
    for (int i = 0; i < 4; i++)
        Byte(uint8_t(v >> (8 * i)));
}
void ByteWriter::UInt64(uint64_t v) {
    for (int i = 0; i < 8; i++)
        Byte(uint8_t(v >> (8 * i)));
}
// Most significant bit first. A partial last byte is padded with zero bits: five trues give one
// byte 0xF8.
void ByteWriter::BoolVector(const std::vector<bool>& v) {
    uint8_t b = 0, mask = 0x80;
    for (bool x : v) {
        if (x)
            b |= mask;
        mask >>= 1;
        if (mask == 0) {
            Byte(b);
            b = 0;
            mask = 0x80;
        }
    }
    if (mask != 0x80)
        Byte(b);
}

namespace {

// Mirrors ReadFolder: counts are written only for coders that are not one-in one-out, and
// properties only when present.
void WriteFolder(ByteWriter& w, const Folder& f) {
    w.Number(f.coders.size());
    for (const auto& c : f.coders) {
        bool complex = c.numIn != 1 || c.numOut != 1;
        // The id length goes into the flag byte's low bits, next to the 0x10 and 0x20 bits that
        // ReadFolder tests.
        uint8_t flags = uint8_t(c.id.size()) | (complex ? 0x10 : 0) | (c.props.empty() ? 0 : 0x20);
        w.Byte(flags);
        w.Bytes(c.id.data(), c.id.size());
        if (complex) {
            w.Number(c.numIn);
            w.Number(c.numOut);
        }
        if (!c.props.empty()) {
            w.Number(c.props.size());
            w.Bytes(c.props.data(), c.props.size());
        }
    }
    for (const auto& b : f.bindPairs) {
        w.Number(b.inIndex);
        w.Number(b.outIndex);
    }
    // A single packed stream is left out because ReadFolder infers it as the lowest unbound
    // in-stream.
    if (f.packedStreams.size() > 1)
        for (uint64_t p : f.packedStreams)
            w.Number(p);
}

// Writes PackInfo with sizes but no pack CRCs, then UnpackInfo with inline folders, every
// out-stream size, and folder CRCs if any folder has one. Each section ends in kEnd.
void WritePackAndUnpackInfo(ByteWriter& w, uint64_t packPos, const std::vector<uint64_t>& packSizes,
                            const std::vector<Folder>& folders) {
    w.Byte(kPackInfo);
    w.Number(packPos);
    w.Number(packSizes.size());
    w.Byte(kSize);
    for (uint64_t s : packSizes)
        w.Number(s);
    w.Byte(kEnd);
    w.Byte(kUnpackInfo);
    w.Byte(kFolder);
    w.Number(folders.size());
    // Zero means the folders follow inline, the only form ReadStreamsInfo accepts.
    w.Byte(0);
    for (const auto& f : folders)
        WriteFolder(w, f);
    w.Byte(kCodersUnpackSize);
    for (const auto& f : folders)
        for (uint64_t s : f.unpackSizes)
            w.Number(s);
    bool anyCrc =
        std::any_of(folders.begin(), folders.end(), [](const Folder& f) { return f.crcDefined; });
    if (anyCrc) {
        w.Byte(kCRC);
        std::vector<bool> def;
        for (const auto& f : folders)
            def.push_back(f.crcDefined);
        bool all = std::all_of(def.begin(), def.end(), [](bool b) { return b; });
        // When every folder has a CRC, byte 1 replaces the bit vector.
        w.Byte(all ? 1 : 0);
        if (!all)
            w.BoolVector(def);
        for (const auto& f : folders)
            if (f.crcDefined)
                w.UInt32(f.crc);
    }
    w.Byte(kEnd);
}

// The size prefix lets ReadFilesInfo confine a property to its bytes and skip ids it does not
// know.
void WriteProperty(ByteWriter& w, uint8_t id, const ByteWriter& body) {
    w.Number(id);
    w.Number(body.data.size());
    w.Bytes(body.data.data(), body.data.size());
}

} // namespace

// Writes the plain header in the order ParseHeaderBuffer reads it. Files with data, taken in
// order, must line up with numUnpackStreams folder by folder, since stream s is looked up by that
// position.
std::vector<uint8_t> BuildHeader(const Archive& ar) {
    ByteWriter w;
    w.Byte(kHeader);
    if (!ar.folders.empty()) {
        w.Byte(kMainStreamsInfo);
        WritePackAndUnpackInfo(w, ar.packPos, ar.packSizes, ar.folders);
        w.Byte(kSubStreamsInfo);
        // Stream counts are written only if some folder does not hold exactly one stream;
        // otherwise the reader's default of 1 applies.
        bool anyNot1 = std::any_of(ar.numUnpackStreams.begin(), ar.numUnpackStreams.end(),
                                   [](uint64_t n) { return n != 1; });
        if (anyNot1) {
            w.Byte(kNumUnpackStream);
            for (uint64_t n : ar.numUnpackStreams)
                w.Number(n);
        }
        // Sizes of all but the last stream of each folder, and every stream's CRC.
        std::vector<const FileEntry*> streams;
        for (const auto& f : ar.files)
            if (f.hasStream)
                streams.push_back(&f);
        ByteWriter sizes;
        std::vector<uint32_t> crcs;
        size_t s = 0;
        for (size_t i = 0; i < ar.folders.size(); i++) {
            uint64_t n = ar.numUnpackStreams[i];
            for (uint64_t j = 0; j < n; j++, s++) {
                if (j + 1 < n)
                    sizes.Number(streams[s]->size);
                // Same rule as ReadStreamsInfo: a lone stream in a folder with its own CRC needs
                // no digest of its own.
                if (!(n == 1 && ar.folders[i].crcDefined))
                    crcs.push_back(streams[s]->crc);
            }
        }
        if (!sizes.data.empty()) {
            w.Byte(kSize);
            w.Bytes(sizes.data.data(), sizes.data.size());
        }
        if (!crcs.empty()) {
            w.Byte(kCRC);
            // Byte 1 marks every digest as defined, so no bit vector follows.
            w.Byte(1);
            for (uint32_t c : crcs)
                w.UInt32(c);
        }
        // The first kEnd closes SubStreamsInfo and the second closes MainStreamsInfo.
        w.Byte(kEnd);
        w.Byte(kEnd);
    }
    if (!ar.files.empty()) {
        w.Byte(kFilesInfo);
        const size_t n = ar.files.size();
        w.Number(n);
        std::vector<bool> emptyStream, emptyFile;
        for (const auto& f : ar.files) {
            emptyStream.push_back(!f.hasStream);
            if (!f.hasStream)
                emptyFile.push_back(!f.isDir);
        }
        // emptyFile is written only if some entry without data is a file rather than a directory;
        // otherwise the reader treats them all as directories.
        if (std::find(emptyStream.begin(), emptyStream.end(), true) != emptyStream.end()) {
            ByteWriter b;
            b.BoolVector(emptyStream);
            WriteProperty(w, kEmptyStream, b);
            if (std::find(emptyFile.begin(), emptyFile.end(), true) != emptyFile.end()) {
                ByteWriter e;
                e.BoolVector(emptyFile);
                WriteProperty(w, kEmptyFile, e);
            }
        }
        {
            ByteWriter b;
            // Zero external byte, then each name as UTF-16LE ended by a zero unit.
            b.Byte(0);
            for (const auto& f : ar.files) {
                std::u16string u = Utf8ToUtf16(f.name);
                for (char16_t c : u) {
                    b.Byte(uint8_t(c));
                    b.Byte(uint8_t(c >> 8));
                }
                b.Byte(0);
                b.Byte(0);
            }
            WriteProperty(w, kName, b);
        }
        // Writes the defined flags (a single byte 1 when all are set) and the zero external byte
        // that ReadFilesInfo expects before the values.
        auto definedBlock = [&](ByteWriter& b, auto pred) {
            std::vector<bool> def;
            for (const auto& f : ar.files)
                def.push_back(pred(f));
            bool all = std::all_of(def.begin(), def.end(), [](bool x) { return x; });
            b.Byte(all ? 1 : 0);
            if (!all)
                b.BoolVector(def);
            b.Byte(0); // not external
        };
        if (std::any_of(ar.files.begin(), ar.files.end(),
                        [](const FileEntry& f) { return f.mtimeDefined; })) {
            ByteWriter b;
            definedBlock(b, [](const FileEntry& f) { return f.mtimeDefined; });
            for (const auto& f : ar.files)
                if (f.mtimeDefined)
                    b.UInt64(f.mtime);
            WriteProperty(w, kMTime, b);
        }
        if (std::any_of(ar.files.begin(), ar.files.end(),
                        [](const FileEntry& f) { return f.attribDefined; })) {
            ByteWriter b;
            definedBlock(b, [](const FileEntry& f) { return f.attribDefined; });
            for (const auto& f : ar.files)
                if (f.attribDefined)
                    b.UInt32(f.attrib);
            WriteProperty(w, kWinAttributes, b);
        }
        w.Byte(kEnd);
    }
    // The inner kEnd closes FilesInfo; this one closes the header.
    w.Byte(kEnd);
    return std::move(w.data);
}

// The encoded header's single folder reads one pack stream of packSize bytes at packPos. The last
// kEnd closes the streams info, as ReadStreamsInfo requires.
std::vector<uint8_t> BuildEncodedHeader(uint64_t packPos, uint64_t packSize, const Folder& folder) {
    ByteWriter w;
    w.Byte(kEncodedHeader);
    WritePackAndUnpackInfo(w, packPos, {packSize}, {folder});
    w.Byte(kEnd);
    return std::move(w.data);
}

void BuildSignatureHeader(uint64_t nextHeaderOffset, uint64_t nextHeaderSize,
                          uint32_t nextHeaderCrc, uint8_t out[kSignatureHeaderSize]) {
    memcpy(out, kSignature, 6);
    // Byte 6 must be 0 for ReadArchive to accept the archive.
    out[6] = 0;
    out[7] = 4;
    ByteWriter w;
    w.UInt64(nextHeaderOffset);
    w.UInt64(nextHeaderSize);
    w.UInt32(nextHeaderCrc);
    memcpy(out + 12, w.data.data(), 20);
    // The CRC covers the 20 bytes of offset, size and CRC at 12 and is stored little-endian at 8,
    // the check ReadArchive makes.
    uint32_t c = Crc32(out + 12, 20);
    for (int i = 0; i < 4; i++)
        out[8 + i] = uint8_t(c >> (8 * i));
}

// Passing the previous result as crc continues a running checksum across calls through liblzma.
uint32_t Crc32(const void* data, size_t size, uint32_t crc) {
    return lzma_crc32(static_cast<const uint8_t*>(data), size, crc);
}

// Invalid lead bytes, truncated or overlong sequences, surrogates and values above U+10FFFF each
// become U+FFFD and advance one byte. Example: C3 A9 gives (0x03<<6)|0x29 = 0xE9.
std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = static_cast<uint8_t>(s[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        bool ok = i + len <= s.size();
        for (size_t k = 1; ok && k < len; k++) {
            uint8_t d = static_cast<uint8_t>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (d & 0x3F);
        }
        if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000) || (len == 2 && cp < 0x80) ||
            (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) {
            out.push_back(0xFFFD);
            i++;
            continue;
        }
        // Example: U+1F600 minus 0x10000 is 0xF600, giving high unit 0xD800+0x3D = 0xD83D and low
        // unit 0xDC00+0x200 = 0xDE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(char16_t(0xD800 + (cp >> 10)));
            out.push_back(char16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(char16_t(cp));
        }
        i += len;
    }
    return out;
}

namespace {

// One pass into a buffer of the largest size the text can take (three bytes per unit: a
// surrogate pair gives four bytes for two units), with plain ASCII copied unit by unit.
template <typename Unit>
std::string Utf16ToUtf8Impl(size_t n, Unit unit) {
    std::string out(n * 3, '\0');
    char* o = out.data();
    for (size_t i = 0; i < n; i++) {
        uint32_t cp = unit(i);
        if (cp < 0x80) {
            *o++ = char(cp);
            continue;
        }
        // A high surrogate followed by a low one joins into one code point: D83D DE00 gives
        // 0x10000+(0x3D<<10)+0x200 = 0x1F600.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            i++;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // An unpaired surrogate becomes U+FFFD, three bytes, still within the
            // three-bytes-per-unit bound.
            cp = 0xFFFD;
        }
        if (cp < 0x800) {
            *o++ = char(0xC0 | (cp >> 6));
            *o++ = char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *o++ = char(0xE0 | (cp >> 12));
            *o++ = char(0x80 | ((cp >> 6) & 0x3F));
            *o++ = char(0x80 | (cp & 0x3F));
        } else {
            *o++ = char(0xF0 | (cp >> 18));
            *o++ = char(0x80 | ((cp >> 12) & 0x3F));
            *o++ = char(0x80 | ((cp >> 6) & 0x3F));
            *o++ = char(0x80 | (cp & 0x3F));
        }
    }
    // Cuts the buffer to the bytes actually written.
    out.resize(size_t(o - out.data()));
    return out;
}

} // namespace

std::string Utf16ToUtf8(const char16_t* s, size_t n) {
    return Utf16ToUtf8Impl(n, [s](size_t i) { return uint32_t(s[i]); });
}

// Builds each unit from two bytes, low byte first, so the input need not be aligned.
std::string Utf16LeToUtf8(const uint8_t* bytes, size_t units) {
    return Utf16ToUtf8Impl(units, [bytes](size_t i) {
        return uint32_t(bytes[2 * i]) | uint32_t(bytes[2 * i + 1]) << 8;
    });
}

constexpr int64_t kEpochDiff = 11644473600LL; // seconds from 1601-01-01 to 1970-01-01

// Returns 100-nanosecond ticks since 1601, and 0 for times before then. Example: sec 0, nsec 0
// gives 11644473600*10000000 = 116444736000000000.
uint64_t FileTimeFromUnix(int64_t sec, int64_t nsec) {
    if (sec < -kEpochDiff)
        return 0;
    return static_cast<uint64_t>(sec + kEpochDiff) * 10000000ull +
           static_cast<uint64_t>(nsec / 100);
}

// Whole seconds only; integer division drops the sub-second ticks. 116444736000000000 maps back to
// 0.
int64_t UnixFromFileTime(uint64_t ft) {
    return static_cast<int64_t>(ft / 10000000ull) - kEpochDiff;
}

} // namespace sz
