/*
 * Writes one cabinet in a single forward pass. PlanFolders groups entries into folders by
 * compression kind and size limit. CabWriter is then driven as Start, then for each folder
 * BeginFolder, then BeginFile, Data and EndFile per entry, then EndFolder, and finally Finish.
 * Data feeds a per-folder compressor that hands each finished block back through a callback to
 * EmitBlock, which checksums and buffers it after a header area whose size Start fixed in advance;
 * Finish fills that area last, at offset 0.
 */
#include "cab_writer.h"

#include "lzx_encoder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <zlib.h>

namespace cab {
namespace {

// Sizes of the fixed header, of each folder record, of each file record before its name, and of
// each data block header.
constexpr size_t kHeaderSize = 36;
constexpr size_t kFolderSize = 8;
constexpr size_t kFileFixedSize = 16;
constexpr size_t kDataHeaderSize = 8;
constexpr size_t kOutBuffer = 1 << 20;
// Level 5 with the previous block as dictionary compresses better than the default level
// without it, and faster than the default level with it.
constexpr int kMszipLevel = 5;

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The method goes in the low bits and the LZX window size in bits 8 and up: LZX with 21 window
// bits gives 0x0003 | 0x1500 = 0x1503, which MethodText shows as LZX:21.
uint16_t TypeCompress(Method method, int windowBits) {
    switch (method) {
    case Method::Store: return 0x0000;
    case Method::Mszip: return 0x0001;
    case Method::Lzx: return static_cast<uint16_t>(0x0003 | (windowBits << 8));
    }
    return 0;
}

} // namespace

// XOR of the data read as little-endian 32-bit words, plus one word built from the 1 to 3 leftover
// bytes. seed folds in a second range, such as a block's size fields after its data. Example:
// leftover bytes 01 02 03 give the word 0x010203.
uint32_t CabChecksum(const uint8_t* data, size_t size, uint32_t seed) {
    uint32_t sum = seed;
    size_t words = size / 4;
    for (size_t i = 0; i < words; ++i, data += 4)
        sum ^= uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
               (uint32_t(data[3]) << 24);
    // The tail bytes go in from the high end: the first of three lands in bits 16..23.
    uint32_t tail = 0;
    switch (size % 4) {
    case 3: tail |= uint32_t(*data++) << 16; [[fallthrough]];
    case 2: tail |= uint32_t(*data++) << 8; [[fallthrough]];
    case 1: tail |= uint32_t(*data++); break;
    default: break;
    }
    return sum ^ tail;
}

std::string MethodText(int typeCompress) {
    switch (typeCompress & 0x0F) {
    case 0: return "STORE";
    case 1: return "MSZIP";
    case 2: return "QTM:" + std::to_string((typeCompress >> 8) & 0x1F);
    case 3: return "LZX:" + std::to_string((typeCompress >> 8) & 0x1F);
    default: return "?";
    }
}

// Entries go in list order into the open folder of their kind: same method and, for LZX, the same
// window and x86 setting. An entry that would push it past maxBlocksPerFolder blocks opens a new
// folder of that kind, which becomes the open one. Example: with room for 100 bytes, entries of 60
// and 50 land in two folders, and a following 40 joins the second.
CabError PlanFolders(const std::vector<CabEntry>& entries, const CabLimits& limits,
                     std::vector<PlannedFolder>& folders) {
    folders.clear();
    if (entries.size() > limits.maxFiles) return CabError::TooManyFiles;
    const uint64_t folderMax = uint64_t(limits.maxBlocksPerFolder) * kBlockSize;
    // One open folder per method kind; folders appear in the order they are opened.
    struct Open {
        Method method;
        int windowBits;
        bool x86;
        size_t index;
        uint64_t bytes;
    };
    std::vector<Open> open;
    for (size_t i = 0; i < entries.size(); ++i) {
        const CabEntry& e = entries[i];
        if (e.size > folderMax || e.size > 0xFFFFFFFFull) return CabError::FileTooLarge;
        auto it = std::find_if(open.begin(), open.end(), [&](const Open& o) {
            return o.method == e.method &&
                   (e.method != Method::Lzx || (o.windowBits == e.windowBits && o.x86 == e.x86Code));
        });
        if (it == open.end() || it->bytes + e.size > folderMax) {
            if (folders.size() >= limits.maxFolders) return CabError::TooManyFiles;
            PlannedFolder f;
            f.method = e.method;
            f.windowBits = e.windowBits;
            // Call translation is recorded only for LZX folders.
            f.callTranslation = e.method == Method::Lzx && e.x86Code;
            folders.push_back(f);
            if (it == open.end()) {
                open.push_back({e.method, e.windowBits, e.x86Code, folders.size() - 1, 0});
                it = open.end() - 1;
            } else {
                it->index = folders.size() - 1;
                it->bytes = 0;
            }
        }
        folders[it->index].entries.push_back(i);
        it->bytes += e.size;
    }
    return CabError::None;
}

// ---- Folder compressors ---------------------------------------------------------------------

using BlockSink = std::function<bool(const uint8_t*, size_t, uint32_t)>;

// Write takes the folder's bytes in order and Finish flushes the rest. Each finished block goes to
// the sink with its compressed bytes and its uncompressed size; only the LZX compressor reports
// statistics.
class FolderCompressor {
public:
    explicit FolderCompressor(BlockSink sink) : sink_(std::move(sink)) {}
    virtual ~FolderCompressor() = default;
    virtual bool Write(const uint8_t* data, size_t size) = 0;
    virtual bool Finish() = 0;
    virtual const LzxEncoder::Stats* stats() const { return nullptr; }

protected:
    BlockSink sink_;
};

namespace {

// Collects 32 KiB blocks and hands each to Encode.
class BlockedCompressor : public FolderCompressor {
public:
    using FolderCompressor::FolderCompressor;
    // Encodes each block as soon as it is full, so only a folder's last block can be short.
    bool Write(const uint8_t* data, size_t size) override {
        while (size > 0) {
            size_t take = std::min(size, kBlockSize - block_.size());
            block_.insert(block_.end(), data, data + take);
            data += take;
            size -= take;
            if (block_.size() == kBlockSize) {
                if (!Encode()) return false;
                block_.clear();
            }
        }
        return true;
    }
    // A folder with no bytes emits no block.
    bool Finish() override {
        if (!block_.empty() && !Encode()) return false;
        block_.clear();
        return true;
    }

protected:
    virtual bool Encode() = 0;
    std::vector<uint8_t> block_;
};

class StoreCompressor : public BlockedCompressor {
public:
    using BlockedCompressor::BlockedCompressor;

protected:
    // Stored blocks are the data itself, with equal compressed and uncompressed sizes.
    bool Encode() override {
        return sink_(block_.data(), block_.size(), static_cast<uint32_t>(block_.size()));
    }
};

// MSZIP: each block is "CK" and a complete raw deflate stream; a block may refer back into
// the previous block's data, which the decoder keeps as its history.
class MszipCompressor : public BlockedCompressor {
public:
    // Raw deflate (negative window bits, no zlib header). out_ holds the marker plus zlib's
    // worst-case bound for one block, so a single Z_FINISH call fits.
    explicit MszipCompressor(BlockSink sink) : BlockedCompressor(std::move(sink)) {
        std::memset(&z_, 0, sizeof z_);
        ok_ = deflateInit2(&z_, kMszipLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) ==
              Z_OK;
        out_.resize(2 + deflateBound(&z_, kBlockSize) + 64);
    }
    ~MszipCompressor() override {
        if (ok_) deflateEnd(&z_);
    }

protected:
    // Each block is a fresh deflate stream ending in a final block. Setting the previous block as
    // dictionary lets matches reach back into it, as the MSZIP reader expects.
    bool Encode() override {
        if (!ok_) return false;
        if (deflateReset(&z_) != Z_OK) return false;
        if (!history_.empty() &&
            deflateSetDictionary(&z_, history_.data(), static_cast<uInt>(history_.size())) != Z_OK)
            return false;
        out_[0] = 'C';
        out_[1] = 'K';
        z_.next_in = block_.data();
        z_.avail_in = static_cast<uInt>(block_.size());
        z_.next_out = out_.data() + 2;
        z_.avail_out = static_cast<uInt>(out_.size() - 2);
        if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return false;
        // produced includes the two marker bytes.
        size_t produced = out_.size() - z_.avail_out;
        history_ = block_;
        return sink_(out_.data(), produced, static_cast<uint32_t>(block_.size()));
    }

private:
    z_stream z_;
    bool ok_ = false;
    std::vector<uint8_t> out_;
    std::vector<uint8_t> history_;
};

class LzxCompressor : public FolderCompressor {
public:
    LzxCompressor(BlockSink sink, LzxOptions options, const PlannedFolder& plan)
        : FolderCompressor(std::move(sink)), encoder_(ForFolder(options, plan), sink_) {}
    bool Write(const uint8_t* data, size_t size) override { return encoder_.Write(data, size); }
    bool Finish() override { return encoder_.Finish(); }
    const LzxEncoder::Stats* stats() const override { return &encoder_.stats(); }

private:
    // The plan's window overrides the options, and call translation needs both the options and the
    // plan to ask for it.
    static LzxOptions ForFolder(LzxOptions o, const PlannedFolder& plan) {
        o.windowBits = plan.windowBits;
        o.callTranslation = o.callTranslation && plan.callTranslation;
        return o;
    }
    LzxEncoder encoder_;
};

} // namespace

// ---- Writer ---------------------------------------------------------------------------------

CabWriter::CabWriter(int fd, std::vector<CabEntry>& entries,
                     const std::vector<PlannedFolder>& folders, const CabLimits& limits)
    : fd_(fd), entries_(entries), folders_(folders), limits_(limits) {}

CabWriter::~CabWriter() = default;

// The header area's size is fixed before any data: fixed header, one record per folder, and per
// entry 16 bytes plus the name and its NUL. Example: 2 folders and names of 5, 7 and 9 bytes give
// 36 + 16 + 51 + 21 = 124.
bool CabWriter::Start() {
    headerSize_ = kHeaderSize + kFolderSize * folders_.size();
    for (const CabEntry& e : entries_) headerSize_ += kFileFixedSize + e.name.size() + 1;
    if (headerSize_ > limits_.maxCabinetSize) {
        error_ = CabError::CabinetTooLarge;
        return false;
    }
    folderRecords_.assign(folders_.size(), {});
    fileRecords_.assign(entries_.size(), {});
    dataEnd_ = headerSize_;
    outOffset_ = headerSize_;
    out_.reserve(kOutBuffer + kBlockSize * 2);
    return true;
}

// pwrite at outOffset_ leaves the file position unused; a write of 0 bytes is reported as ENOSPC.
bool CabWriter::Flush() {
    size_t done = 0;
    while (done < out_.size()) {
        ssize_t n = pwrite(fd_, out_.data() + done, out_.size() - done,
                           static_cast<off_t>(outOffset_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = CabError::Write;
            writeErrno_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    outOffset_ += out_.size();
    out_.clear();
    return true;
}

// Every limit is checked before the block is buffered, so a refused block leaves no partial
// output. The compressed size must fit its 16-bit field, and the checksum covers the data and then
// the size fields.
bool CabWriter::EmitBlock(const uint8_t* data, size_t size, uint32_t uncompressed) {
    FolderRecord& folder = folderRecords_[currentFolder_];
    if (size > 0xFFFF || uncompressed > kBlockSize) {
        error_ = CabError::Compress;
        return false;
    }
    if (folder.blocks >= limits_.maxBlocksPerFolder) {
        error_ = CabError::FileTooLarge;
        return false;
    }
    if (dataEnd_ + kDataHeaderSize + size > limits_.maxCabinetSize) {
        error_ = CabError::CabinetTooLarge;
        return false;
    }
    uint8_t header[kDataHeaderSize];
    Put16(header + 4, static_cast<uint16_t>(size));
    Put16(header + 6, static_cast<uint16_t>(uncompressed));
    uint32_t sum = CabChecksum(header + 4, 4, CabChecksum(data, size, 0));
    Put32(header, sum);
    out_.insert(out_.end(), header, header + kDataHeaderSize);
    out_.insert(out_.end(), data, data + size);
    folder.blocks++;
    dataEnd_ += kDataHeaderSize + size;
    if (out_.size() >= kOutBuffer) return Flush();
    return true;
}

// dataOffset is an absolute file offset because dataEnd_ started at the header size. A new
// compressor per folder keeps MSZIP history and LZX state from crossing folders.
bool CabWriter::BeginFolder(size_t folder) {
    const PlannedFolder& plan = folders_[folder];
    currentFolder_ = folder;
    folderBytes_ = 0;
    FolderRecord& rec = folderRecords_[folder];
    rec.dataOffset = static_cast<uint32_t>(dataEnd_);
    rec.typeCompress = TypeCompress(plan.method, plan.windowBits);
    BlockSink sink = [this](const uint8_t* d, size_t n, uint32_t u) { return EmitBlock(d, n, u); };
    switch (plan.method) {
    case Method::Store: compressor_ = std::make_unique<StoreCompressor>(sink); break;
    case Method::Mszip: compressor_ = std::make_unique<MszipCompressor>(sink); break;
    case Method::Lzx: compressor_ = std::make_unique<LzxCompressor>(sink, lzxOptions_, plan); break;
    }
    return true;
}

// The offset is the entry's uncompressed position in its folder; its size grows with each Data
// call.
bool CabWriter::BeginFile(size_t entry) {
    currentFile_ = entry;
    FileRecord& rec = fileRecords_[entry];
    rec.folder = static_cast<uint16_t>(currentFolder_);
    rec.offset = static_cast<uint32_t>(folderBytes_);
    rec.size = 0;
    return true;
}

// The folder limit is checked before counting. On a compressor failure, the more precise error
// EmitBlock may have set is kept.
bool CabWriter::Data(const uint8_t* data, size_t size) {
    if (folderBytes_ + size > uint64_t(limits_.maxBlocksPerFolder) * kBlockSize) {
        error_ = CabError::FileTooLarge;
        return false;
    }
    folderBytes_ += size;
    fileRecords_[currentFile_].size += static_cast<uint32_t>(size);
    if (!compressor_->Write(data, size)) {
        if (error_ == CabError::None) error_ = CabError::Compress;
        return false;
    }
    return true;
}

// No entry is open now; Data must wait for the next BeginFile.
bool CabWriter::EndFile() {
    currentFile_ = SIZE_MAX;
    return true;
}

// Flushes the folder's last partial block, adds the LZX statistics to the cabinet totals and drops
// the compressor, so it must run before the next BeginFolder.
bool CabWriter::EndFolder() {
    bool ok = compressor_->Finish();
    if (const LzxEncoder::Stats* s = compressor_->stats()) {
        lzxStats_.verbatimBlocks += s->verbatimBlocks;
        lzxStats_.alignedBlocks += s->alignedBlocks;
        lzxStats_.matches += s->matches;
        lzxStats_.repeatMatches += s->repeatMatches;
        lzxStats_.literals += s->literals;
    }
    compressor_.reset();
    if (!ok && error_ == CabError::None) error_ = CabError::Compress;
    return ok;
}

// Runs after all folders: writes out the remaining data, then fills the header area Start reserved
// and writes it at offset 0. Fields left unset stay zero.
bool CabWriter::Finish(uint16_t setId) {
    if (!Flush()) return false;
    if (headerSize_ < kHeaderSize) return false;
    std::vector<uint8_t> head(headerSize_, 0);
    uint8_t* p = head.data();
    std::memcpy(p, "MSCF", 4);
    Put32(p + 8, static_cast<uint32_t>(dataEnd_));
    // File records start right after the folder records.
    Put32(p + 16, static_cast<uint32_t>(kHeaderSize + kFolderSize * folders_.size()));
    p[24] = 3; // format version 1.3
    p[25] = 1;
    Put16(p + 26, static_cast<uint16_t>(folders_.size()));
    Put16(p + 28, static_cast<uint16_t>(entries_.size()));
    Put16(p + 30, 0); // no reserve area, no previous or next cabinet
    Put16(p + 32, setId);
    Put16(p + 34, 0);
    p += kHeaderSize;
    for (const FolderRecord& f : folderRecords_) {
        Put32(p, f.dataOffset);
        Put16(p + 4, static_cast<uint16_t>(f.blocks));
        Put16(p + 6, f.typeCompress);
        p += kFolderSize;
    }
    // File entries in data order: folder by folder.
    for (const PlannedFolder& folder : folders_) {
        // Records follow folder order, the order the data was written in, which
        // ReadStreamableLayout requires; the zeroed buffer supplies each name's NUL.
        for (size_t index : folder.entries) {
            const CabEntry& e = entries_[index];
            const FileRecord& r = fileRecords_[index];
            Put32(p, r.size);
            Put32(p + 4, r.offset);
            Put16(p + 8, r.folder);
            Put16(p + 10, e.date);
            Put16(p + 12, e.time);
            Put16(p + 14, e.attribs);
            std::memcpy(p + kFileFixedSize, e.name.data(), e.name.size());
            p += kFileFixedSize + e.name.size() + 1;
        }
    }
    size_t done = 0;
    while (done < head.size()) {
        ssize_t n = pwrite(fd_, head.data() + done, head.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = CabError::Write;
            writeErrno_ = n < 0 ? errno : ENOSPC;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace cab
