// Cabinet writer: header, folders, file entries and data blocks of 32 KiB with their
// checksums, for the STORE, MSZIP and LZX methods.
//
// The caller plans the folders first (PlanFolders), then streams each folder's files in order;
// the header area is reserved at the start of the file and written last.
#pragma once

#include "lzx_encoder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cab {

enum class Method { Store, Mszip, Lzx };

// CFFILE attribute bits.
constexpr uint16_t kAttrReadOnly = 0x01;
constexpr uint16_t kAttrHidden = 0x02;
constexpr uint16_t kAttrSystem = 0x04;
constexpr uint16_t kAttrArchive = 0x20;
constexpr uint16_t kAttrExec = 0x40;
constexpr uint16_t kAttrNameIsUtf8 = 0x80;

constexpr uint32_t kBlockSize = 32768;
// Longest stored name: readers take at most 256 bytes, the terminating NUL included.
constexpr size_t kMaxNameLength = 255;

struct CabLimits {
    uint32_t maxBlocksPerFolder = 65535;   // data blocks are counted in 16 bits
    uint64_t maxCabinetSize = 0x7FFFFFFF;  // offsets are 32-bit; readers treat them as signed
    uint32_t maxFiles = 65535;             // file entries are counted in 16 bits
    uint32_t maxFolders = 65533;           // 0xFFFD and above mark continued files
};

struct CabEntry {
    std::string name; // stored name, '\' between folders
    uint64_t size = 0; // planned size (the file is read up to this many bytes)
    uint16_t date = 0, time = 0, attribs = 0;
    Method method = Method::Mszip;
    int windowBits = 21; // LZX only
    bool x86Code = false; // LZX only: a linked x86 program or library (call translation pays)
};

struct PlannedFolder {
    Method method = Method::Mszip;
    int windowBits = 21;
    bool callTranslation = false; // LZX only
    std::vector<size_t> entries; // indices into the entry list, in data order
};

enum class CabError {
    None,
    TooManyFiles,
    FileTooLarge,     // one file exceeds what a folder can hold
    CabinetTooLarge,  // the cabinet would exceed the 32-bit (signed) size limit
    Write,            // the output could not be written
    Compress,         // the compressor failed
};

// Groups the entries into folders: entries of one method share a folder until it would need
// more data blocks than a folder may hold, then a new folder starts. Folders of different
// methods never mix; for LZX, x86 programs get a folder of their own with call translation,
// which helps linked code and harms everything else (object files included).
CabError PlanFolders(const std::vector<CabEntry>& entries, const CabLimits& limits,
                     std::vector<PlannedFolder>& folders);

// The cabinet checksum of a byte range (CAB's XOR of little-endian 32-bit words).
uint32_t CabChecksum(const uint8_t* data, size_t size, uint32_t seed);

class FolderCompressor;

class CabWriter {
public:
    // Writes to fd (an empty file opened for writing). Entries and folders must outlive it.
    CabWriter(int fd, std::vector<CabEntry>& entries, const std::vector<PlannedFolder>& folders,
              const CabLimits& limits = {});
    ~CabWriter();

    bool Start();
    bool BeginFolder(size_t folder);
    // The next entry of the current folder begins; its data follows through Data().
    bool BeginFile(size_t entry);
    bool Data(const uint8_t* data, size_t size);
    // Ends the current file; its recorded size is the number of bytes given.
    bool EndFile();
    bool EndFolder();
    // Writes the header, folder and file entries. Sets the cabinet's set identifier.
    bool Finish(uint16_t setId = 0);

    // Encoder settings for LZX folders (the window size comes from the folder plan).
    void SetLzxOptions(const LzxOptions& options) { lzxOptions_ = options; }
    // Statistics of the LZX folders written so far.
    const LzxEncoder::Stats& lzxStats() const { return lzxStats_; }

    CabError error() const { return error_; }
    // errno of a failed write (ENOSPC for a full disk).
    int writeErrno() const { return writeErrno_; }
    uint64_t cabinetSize() const { return dataEnd_; }

private:
    bool EmitBlock(const uint8_t* data, size_t size, uint32_t uncompressed);
    bool Flush();

    int fd_;
    std::vector<CabEntry>& entries_;
    const std::vector<PlannedFolder>& folders_;
    CabLimits limits_;
    CabError error_ = CabError::None;
    int writeErrno_ = 0;

    struct FolderRecord {
        uint32_t dataOffset = 0;
        uint32_t blocks = 0;
        uint16_t typeCompress = 0;
    };
    struct FileRecord {
        uint32_t size = 0;
        uint32_t offset = 0;
        uint16_t folder = 0;
    };
    std::vector<FolderRecord> folderRecords_;
    std::vector<FileRecord> fileRecords_;
    std::unique_ptr<FolderCompressor> compressor_;
    size_t currentFolder_ = 0;
    size_t currentFile_ = SIZE_MAX;
    uint64_t folderBytes_ = 0;
    uint64_t headerSize_ = 0;
    uint64_t dataEnd_ = 0;
    std::vector<uint8_t> out_;
    uint64_t outOffset_ = 0;
    LzxOptions lzxOptions_;
    LzxEncoder::Stats lzxStats_;
};

// Encodes the mode text of a folder's compression type ("LZX:21", "MSZIP", "STORE", ...).
std::string MethodText(int typeCompress);

} // namespace cab
