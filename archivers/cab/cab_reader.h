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
    int folder = -1;       // index of the entry's folder in the cabinet
    uint32_t offset = 0;   // where the entry's data starts in its folder's decoded stream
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

// Where each folder's data blocks lie, read from the cabinet's own headers.
struct FolderLayout {
    uint64_t dataOffset = 0; // the first data block
    uint32_t blocks = 0;
    int type = 0;            // 0 stored, 1 MSZIP
};
struct CabLayout {
    std::vector<FolderLayout> folders;
    uint32_t dataReserve = 0; // reserved bytes after each data block's header
};

// True when every entry of the cabinet can be extracted by FolderStream: one cabinet (not
// part of a set), only stored and MSZIP folders, and entries listed folder by folder in the
// order of their data, without overlaps. Otherwise CabReader::Extract reads it.
bool ReadStreamableLayout(const std::string& path, const std::vector<ReadEntry>& entries,
                          CabLayout& layout);

// Decodes folders of a cabinet one after the other, each as the one stream it is (inflated
// through libdeflate, every data block's checksum checked), on a thread of its own, ahead of the
// caller, who takes the decoded bytes in order. At most a few MiB wait in between.
class FolderStream {
public:
    // needed[i]: how many bytes of folder i the caller will take (0: the folder is skipped).
    FolderStream(const std::string& path, const CabLayout& layout, std::vector<uint64_t> needed);
    ~FolderStream(); // stops the decoding thread
    FolderStream(const FolderStream&) = delete;
    FolderStream& operator=(const FolderStream&) = delete;

    // False when its thread could not be started: the caller reads the cabinet otherwise.
    bool Started() const;

    // Copies up to `size` of the next bytes of folder `folder` into out, the folder's bytes
    // coming in order from its first. Returns the count given (less than size only at the
    // folder's end or at an error); *code is ARC_OK or the error that ended the folder's data
    // (ARC_ERROR_FILE_CRC for a block whose checksum does not match, ARC_ERROR_FILE_STYLE for
    // data that does not decode, ARC_ERROR_CANNOT_READ for a cabinet that ends early).
    size_t Read(int folder, uint8_t* out, size_t size, int* code);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace cab
