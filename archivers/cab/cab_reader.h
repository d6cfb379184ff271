// Reading cabinets through libmspack: the entry list and the data of each entry, written to a
// file descriptor (or only decompressed and checked).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cab {

struct ReadEntry {
    std::string name;      // as stored, UTF-8 (names without the UTF-8 flag are Latin-1)
    uint32_t size = 0;
    uint16_t dosDate = 0, dosTime = 0;
    uint16_t attribs = 0;
    int typeCompress = 0;  // compression type of the entry's folder
    const void* handle = nullptr;
};

class CabReader {
public:
    CabReader();
    ~CabReader();
    CabReader(const CabReader&) = delete;
    CabReader& operator=(const CabReader&) = delete;

    // Opens and parses the cabinet. Returns an archiver result code (0 on success).
    int Open(const std::string& path);
    const std::vector<ReadEntry>& entries() const { return entries_; }

    // Decompresses one entry into fd (or, with fd -1, only decompresses it, checking the data
    // blocks' checksums). Returns an archiver result code.
    int Extract(const ReadEntry& entry, int fd);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::vector<ReadEntry> entries_;
};

} // namespace cab
