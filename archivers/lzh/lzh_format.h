// The LZH container: CRC-16, writing level-2 headers, walking the headers of an existing
// archive (any level) to validate it and to find each entry's bytes, and reading entries'
// metadata and data through liblhasa.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace lzh {

// CRC-16 as LZH uses it (polynomial 0x8005, reflected, initial value 0).
uint16_t Crc16(uint16_t crc, const uint8_t* data, size_t size);

// ---- Writing --------------------------------------------------------------------------------

struct HeaderFields {
    char method[6] = "-lh0-";      // "-lh0-", "-lh5-", "-lh6-", "-lh7-", "-lhd-"
    uint32_t packedSize = 0;
    uint32_t originalSize = 0;
    uint32_t mtime = 0;            // Unix time
    uint16_t crc = 0;              // CRC-16 of the original data
    std::string folder;            // "a/b" (no leading or trailing '/'); empty for none
    std::string name;              // file name; empty for a folder entry
    uint32_t mode = 0100644;       // st_mode: type and permission bits
};

// A level-2 header: base fields, then the extended headers common (header CRC), file name,
// folder name (0xFF between parts) and Unix permissions. The owner is not stored: extraction
// never gives files away, and seven bytes per entry add up over a backup of many files.
std::vector<uint8_t> BuildLevel2Header(const HeaderFields& fields);

// ---- Reading --------------------------------------------------------------------------------

// Where one entry sits in the archive file, from our own header walk.
struct RawEntry {
    uint64_t offset = 0;       // first byte of the header
    uint64_t headerSize = 0;   // header bytes, extended headers included
    uint64_t totalSize = 0;    // header and data
    int level = 0;
    char method[6] = {};
};

struct EntryMeta {
    std::string name;          // folder path and file name, '/'-separated; folders end in '/'
    std::string method;        // "-lh5-" and the like; "-lhd-" for folders and links
    uint64_t originalSize = 0;
    uint64_t packedSize = 0;
    uint16_t crc = 0;
    uint8_t osType = 0;
    int level = 0;
    time_t mtime = 0;
    bool isDirectory = false;
    bool isSymlink = false;
    bool hasUnixMode = false;
    uint32_t unixMode = 0;
    uint8_t dosAttributes = 0;
    // The stored file or folder name holds a ".." component. liblhasa drops such components
    // while it reads the header, so `name` alone cannot tell; extraction refuses the entry.
    bool climbsOut = false;
};

// Result codes of the reading functions: ARC_OK or one of the archiver API's error codes.
struct ArchiveIndex {
    std::vector<RawEntry> raw;
    std::vector<EntryMeta> entries;
};

// Validates every header of the archive (structure, sizes within the file, header checksums
// and CRCs) and lists its entries. Returns ARC_OK or an error code; never reads data beyond
// the headers.
int ReadArchiveIndex(const std::string& path, ArchiveIndex& index);

// Walks the entries of a read index, one call per entry in archive order, letting the visitor
// read each entry's data: stored, -lh5-, -lh6- and -lh7- data straight from the file through
// our own decoder, other methods through liblhasa's decoders. The visitor returns ARC_OK to go
// on or an error code to stop. The reader gives the decompressed data of the current entry;
// no CRC is checked there (the visitor checks it once).
class EntryReader {
public:
    virtual ~EntryReader() = default;
    // Reads up to size bytes; 0 at the end of the entry's data.
    virtual size_t Read(uint8_t* buffer, size_t size) = 0;
    // Whether the decoder for the entry's method exists.
    virtual bool MethodSupported() const = 0;
};
using EntryVisitor = int (*)(void* context, const EntryMeta& meta, EntryReader& reader);
int VisitEntries(const std::string& path, const ArchiveIndex& index, void* context,
                 EntryVisitor visitor);
// The same after reading the index.
int VisitEntries(const std::string& path, void* context, EntryVisitor visitor);

// True when our own reader decodes every entry of the index (stored, -lh5-, -lh6-, -lh7-,
// folders and links): then VisitEntry may read the entries in any order and on several
// threads at once.
bool ReadsEveryEntry(const ArchiveIndex& index);
// Visits entry i of the index, reading its data from the archive open on fd (read with
// pread only, so threads may share it). Needs ReadsEveryEntry(index).
int VisitEntry(int fd, const ArchiveIndex& index, size_t i, void* context, EntryVisitor visitor);

} // namespace lzh
