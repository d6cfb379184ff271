// The 7z container: reading its header into plain records, writing a header from them, and
// decoding the folders this library writes (Copy, LZMA, LZMA2, x86 BCJ + LZMA/LZMA2, BZip2).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sz {

inline constexpr uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
inline constexpr size_t kSignatureHeaderSize = 32;

// Property ids of the header.
enum : uint8_t {
    kEnd = 0x00,
    kHeader = 0x01,
    kArchiveProperties = 0x02,
    kAdditionalStreamsInfo = 0x03,
    kMainStreamsInfo = 0x04,
    kFilesInfo = 0x05,
    kPackInfo = 0x06,
    kUnpackInfo = 0x07,
    kSubStreamsInfo = 0x08,
    kSize = 0x09,
    kCRC = 0x0A,
    kFolder = 0x0B,
    kCodersUnpackSize = 0x0C,
    kNumUnpackStream = 0x0D,
    kEmptyStream = 0x0E,
    kEmptyFile = 0x0F,
    kAnti = 0x10,
    kName = 0x11,
    kCTime = 0x12,
    kATime = 0x13,
    kMTime = 0x14,
    kWinAttributes = 0x15,
    kComment = 0x16,
    kEncodedHeader = 0x17,
    kStartPos = 0x18,
    kDummy = 0x19,
};

// Coder ids.
inline const std::vector<uint8_t> kIdCopy = {0x00};
inline const std::vector<uint8_t> kIdLzma = {0x03, 0x01, 0x01};
inline const std::vector<uint8_t> kIdLzma2 = {0x21};
inline const std::vector<uint8_t> kIdBcjX86 = {0x03, 0x03, 0x01, 0x03};
inline const std::vector<uint8_t> kIdBcj2 = {0x03, 0x03, 0x01, 0x1B};
inline const std::vector<uint8_t> kIdPpmd = {0x03, 0x04, 0x01};
inline const std::vector<uint8_t> kIdBzip2 = {0x04, 0x02, 0x02};
inline const std::vector<uint8_t> kIdDeflate = {0x04, 0x01, 0x08};
inline const std::vector<uint8_t> kIdAes = {0x06, 0xF1, 0x07, 0x01};
// Filters: the branch converters of other processors and Delta.
inline const std::vector<uint8_t> kIdPpc = {0x03, 0x03, 0x02, 0x05};
inline const std::vector<uint8_t> kIdIa64 = {0x03, 0x03, 0x04, 0x01};
inline const std::vector<uint8_t> kIdArm = {0x03, 0x03, 0x05, 0x01};
inline const std::vector<uint8_t> kIdArmt = {0x03, 0x03, 0x07, 0x01};
inline const std::vector<uint8_t> kIdSparc = {0x03, 0x03, 0x08, 0x05};
inline const std::vector<uint8_t> kIdArm64 = {0x0A};
inline const std::vector<uint8_t> kIdRiscv = {0x0B};
inline const std::vector<uint8_t> kIdDelta = {0x03};

// Windows attribute bits used in the attributes property.
inline constexpr uint32_t kAttrReadOnly = 0x01;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrArchive = 0x20;
// Set when the high 16 bits carry a POSIX st_mode.
inline constexpr uint32_t kAttrUnixExtension = 0x8000;

struct Coder {
    std::vector<uint8_t> id;
    uint64_t numIn = 1;
    uint64_t numOut = 1;
    std::vector<uint8_t> props;
};

struct BindPair {
    uint64_t inIndex = 0;
    uint64_t outIndex = 0;
};

struct Folder {
    std::vector<Coder> coders;
    std::vector<BindPair> bindPairs;
    std::vector<uint64_t> packedStreams; // in-stream index of each packed stream
    std::vector<uint64_t> unpackSizes;   // one per out stream, in coder order
    bool crcDefined = false;
    uint32_t crc = 0;

    uint64_t NumOutTotal() const;
    uint64_t NumInTotal() const;
    // Index of the out stream that is bound to nothing: the folder's output.
    int64_t MainOutStream() const;
    uint64_t UnpackSize() const;
    // A short text naming the folder's main method ("LZMA2", "BZip2", "Copy", ...).
    std::string MethodName() const;
};

struct FileEntry {
    std::string name; // UTF-8, '/' between folders
    bool hasStream = true;
    bool isDir = false;
    bool isAnti = false;
    uint64_t size = 0;
    bool crcDefined = false;
    uint32_t crc = 0;
    bool mtimeDefined = false;
    uint64_t mtime = 0; // FILETIME: 100 ns units since 1601-01-01 UTC
    bool attribDefined = false;
    uint32_t attrib = 0;
};

struct Archive {
    uint64_t start = 0;   // where the signature header lies in the file (after a stub, if any)
    uint64_t packPos = 0; // relative to the end of the signature header
    std::vector<uint64_t> packSizes;
    std::vector<Folder> folders;
    std::vector<uint64_t> numUnpackStreams; // per folder
    std::vector<FileEntry> files;

    // Derived by Read: for each folder its first pack stream and the absolute offset of it;
    // for each file the folder that holds its data (-1 for none) and for each folder the
    // index of its first file.
    std::vector<uint64_t> folderFirstPackStream;
    std::vector<uint64_t> packStreamOffsets;
    std::vector<int64_t> fileFolder;
    std::vector<int64_t> folderFirstFile;

    uint64_t FolderPackSize(size_t folder) const;
};

// Result codes (map onto the API's codes in the command layer).
enum class Status {
    Ok,
    NotArchive,  // no 7z signature
    Broken,      // structure not valid, truncated, CRC of a header wrong
    Unsupported, // a method this library cannot decode
    ReadError,   // I/O failure
    DataError,   // data CRC mismatch or corrupt stream
    NoMemory,    // a limit was hit
    Aborted,     // the sink refused the data
};

// Reads and checks the header of the 7z archive open on fd. Bounded in memory by the size of
// the file; every count and offset is checked before use. An archive that does not start the
// file (a self-extracting program or padding before it) is found by FindArchiveStart.
Status ReadArchive(int fd, Archive& out);

// The offset of the first valid signature header (signature, version, CRC, a next header
// inside the file) after offset 0 and before kMaxArchiveStart, or kNoArchiveStart.
inline constexpr uint64_t kMaxArchiveStart = 16ull << 20;
inline constexpr uint64_t kNoArchiveStart = ~0ull;
uint64_t FindArchiveStart(int fd, uint64_t fileSize);

// Decodes one folder of the archive, handing its output to sink in pieces. Supports the
// methods this library writes plus LZMA; anything else gives Status::Unsupported.
using Sink = std::function<bool(const uint8_t* data, size_t size)>;
Status DecodeFolder(int fd, const Archive& ar, size_t folderIndex, const Sink& sink);
// Same, for a folder given with the absolute offset of its single packed stream.
Status DecodeFolderAt(int fd, const Folder& folder, uint64_t packOffset, uint64_t packSize,
                      const Sink& sink);
// True when DecodeFolder can decode the folder.
bool CanDecode(const Folder& folder);

// ---- Writing --------------------------------------------------------------------------------

class ByteWriter {
public:
    void Byte(uint8_t b) { data.push_back(b); }
    void Bytes(const void* p, size_t n);
    void Number(uint64_t value); // the header's variable-length number
    void UInt32(uint32_t v);
    void UInt64(uint64_t v);
    void BoolVector(const std::vector<bool>& v);
    std::vector<uint8_t> data;
};

// Writes the header (starting with kHeader) describing the archive's pack streams, folders,
// substreams and files.
std::vector<uint8_t> BuildHeader(const Archive& ar);

// The header that stands in for a header packed as one folder at packPos.
std::vector<uint8_t> BuildEncodedHeader(uint64_t packPos, uint64_t packSize, const Folder& folder);

// The 32-byte signature header pointing at the (possibly encoded) header.
void BuildSignatureHeader(uint64_t nextHeaderOffset, uint64_t nextHeaderSize,
                          uint32_t nextHeaderCrc, uint8_t out[kSignatureHeaderSize]);

uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0);

// UTF-8 <-> UTF-16LE for names. Invalid UTF-8 bytes become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const char16_t* s, size_t n);
// The same from little-endian UTF-16 bytes, as the header stores names (units = bytes / 2).
std::string Utf16LeToUtf8(const uint8_t* bytes, size_t units);

uint64_t FileTimeFromUnix(int64_t sec, int64_t nsec);
int64_t UnixFromFileTime(uint64_t ft);

} // namespace sz
