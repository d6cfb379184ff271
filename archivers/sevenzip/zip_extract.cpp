// Extraction of ZIP archives: libzip walks the central directory (the same entries and names
// as the listing) and reads each entry, decrypting and decompressing the methods it has and
// checking the CRC; WinZip AES entries are decrypted and authenticated here, and they and the
// methods libzip lacks (PPMd, Zstandard, ...) are decompressed by libarchive. Every entry must
// give exactly its declared size and CRC.
#include "engines.h"
#include "zip_aes.h"

#include <arc_parallel.h>

#include "byte_io.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libdeflate.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace szlib {

namespace {

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, FileClose>;

// ARC_ code of a libzip error met while opening or reading an entry.
int EntryCode(int zerr) {
    switch (zerr) {
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
        return ARC_ERROR_PASSWORD_FILE;
    case ZIP_ER_CRC:
        return ARC_ERROR_FILE_CRC;
    case ZIP_ER_COMPNOTSUPP:
    case ZIP_ER_ENCRNOTSUPP:
        return ARC_ERROR_METHOD;
    case ZIP_ER_MEMORY:
        return ARC_ERROR_ENOUGH_MEMORY;
    default:
        return ARC_ERROR_FILE_STYLE;
    }
}

// The data of one entry, decompressed.
class EntryData {
public:
    virtual ~EntryData() = default;
    // Count read, 0 at the end, -1 on an error (code() tells which).
    virtual ssize_t Read(uint8_t* buf, size_t n) = 0;
    // True when the reader itself fails an entry whose data does not match its CRC.
    virtual bool ChecksCrc() const { return false; }
    int code = ARC_OK;
};

// libzip decrypts, decompresses and checks the CRC.
class LibzipData : public EntryData {
public:
    explicit LibzipData(ZipFilePtr f) : f_(std::move(f)) {}
    bool ChecksCrc() const override { return true; }
    ssize_t Read(uint8_t* buf, size_t n) override {
        zip_int64_t r = zip_fread(f_.get(), buf, n);
        if (r < 0)
            code = EntryCode(zip_error_code_zip(zip_file_get_error(f_.get())));
        return static_cast<ssize_t>(r);
    }

private:
    ZipFilePtr f_;
};

// The packed data of an entry, decrypted.
class PackedSource {
public:
    virtual ~PackedSource() = default;
    // Count read, 0 at the end, -1 on an error (code tells which).
    virtual ssize_t Read(uint8_t* buf, size_t n) = 0;
    // After the last byte was read: checks what can only be checked at the end.
    virtual bool Finish() = 0;
    int code = ARC_OK;
};

// libzip's packed data (decrypted by it for the traditional scheme).
class LibzipPacked : public PackedSource {
public:
    explicit LibzipPacked(ZipFilePtr f) : f_(std::move(f)) {}
    ssize_t Read(uint8_t* buf, size_t n) override {
        zip_int64_t r = zip_fread(f_.get(), buf, n);
        if (r < 0)
            code = EntryCode(zip_error_code_zip(zip_file_get_error(f_.get())));
        return static_cast<ssize_t>(r);
    }
    bool Finish() override {
        uint8_t b[1];
        zip_int64_t r = zip_fread(f_.get(), b, 1);
        if (r < 0)
            code = EntryCode(zip_error_code_zip(zip_file_get_error(f_.get())));
        else if (r > 0)
            code = ARC_ERROR_FILE_STYLE;
        return r == 0;
    }

private:
    ZipFilePtr f_;
};

// WinZip AES: the entry's raw bytes from libzip, decrypted and authenticated here (this libzip
// fails AES entries of version 2, which carry no CRC, on a CRC check of its own).
class AesPacked : public PackedSource {
public:
    AesPacked(ZipFilePtr f, uint64_t payload) : f_(std::move(f)), left_(payload) {}
    bool Open(int strength, const std::string& password) {
        uint8_t head[18];
        const size_t n = WinZipAesDecryptor::SaltSize(strength) + 2;
        if (!ReadExactly(head, n))
            return false;
        switch (aes_.Begin(strength, password, head)) {
        case WinZipAesDecryptor::Result::Ok:
            return true;
        case WinZipAesDecryptor::Result::WrongPassword:
            code = ARC_ERROR_PASSWORD_FILE;
            return false;
        case WinZipAesDecryptor::Result::NoMemory:
            code = ARC_ERROR_ENOUGH_MEMORY;
            return false;
        default:
            code = ARC_ERROR_FILE_STYLE;
            return false;
        }
    }
    ssize_t Read(uint8_t* buf, size_t n) override {
        n = static_cast<size_t>(std::min<uint64_t>(n, left_));
        if (n == 0)
            return 0;
        zip_int64_t r = zip_fread(f_.get(), buf, n);
        if (r <= 0) {
            code = r < 0 ? EntryCode(zip_error_code_zip(zip_file_get_error(f_.get())))
                         : ARC_ERROR_FILE_STYLE;
            return -1;
        }
        if (!aes_.Decrypt(buf, static_cast<size_t>(r))) {
            code = ARC_ERROR_ENOUGH_MEMORY;
            return -1;
        }
        left_ -= static_cast<uint64_t>(r);
        return static_cast<ssize_t>(r);
    }
    bool Finish() override {
        // What libarchive left unread still counts for the authentication code.
        uint8_t buf[4096];
        while (left_ > 0)
            if (Read(buf, sizeof buf) < 0)
                return false;
        uint8_t mac[10];
        if (!ReadExactly(mac, sizeof mac))
            return false;
        if (!aes_.Authenticated(mac)) {
            code = ARC_ERROR_FILE_CRC; // the data was changed
            return false;
        }
        return true;
    }

private:
    bool ReadExactly(uint8_t* p, size_t n) {
        while (n > 0) {
            zip_int64_t r = zip_fread(f_.get(), p, n);
            if (r <= 0) {
                code = ARC_ERROR_FILE_STYLE;
                return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    ZipFilePtr f_;
    uint64_t left_;
    WinZipAesDecryptor aes_;
};

// libarchive decompresses packed data: it reads a one-entry ZIP stream made of a local header
// we write followed by that data.
class LibarchiveData : public EntryData {
public:
    LibarchiveData(std::unique_ptr<PackedSource> src, uint16_t method, uint16_t flags,
                   uint64_t packed, uint64_t size)
        : src_(std::move(src)) {
        sz::PutLe32(header_, 0x04034b50);
        sz::PutLe16(header_, 63);
        sz::PutLe16(header_, flags);
        sz::PutLe16(header_, method);
        sz::PutLe16(header_, 0);
        sz::PutLe16(header_, 0x21);
        sz::PutLe32(header_, 0); // the CRC is checked by the caller
        sz::PutLe32(header_, 0xFFFFFFFF);
        sz::PutLe32(header_, 0xFFFFFFFF);
        sz::PutLe16(header_, 1);
        sz::PutLe16(header_, 20);
        header_.push_back('f');
        sz::PutLe16(header_, 1); // ZIP64 sizes
        sz::PutLe16(header_, 16);
        sz::PutLe64(header_, size);
        sz::PutLe64(header_, packed);
    }
    ~LibarchiveData() override {
        if (a_)
            archive_read_free(a_);
    }
    bool Open() {
        a_ = archive_read_new();
        if (!a_) {
            code = ARC_ERROR_ENOUGH_MEMORY;
            return false;
        }
        archive_read_support_format_zip_streamable(a_);
        archive_read_set_format_option(a_, "zip", "ignorecrc32", "1");
        struct archive_entry* e;
        if (archive_read_open(a_, this, nullptr, &LibarchiveData::ReadCallback, nullptr) !=
                ARCHIVE_OK ||
            archive_read_next_header(a_, &e) != ARCHIVE_OK) {
            code = src_->code != ARC_OK ? src_->code : ARC_ERROR_FILE_STYLE;
            return false;
        }
        return true;
    }
    ssize_t Read(uint8_t* buf, size_t n) override {
        la_ssize_t r = archive_read_data(a_, buf, n);
        if (r < 0) {
            const char* m = archive_error_string(a_);
            code = src_->code != ARC_OK           ? src_->code
                   : m && strstr(m, "nsupported") ? ARC_ERROR_METHOD
                                                  : ARC_ERROR_FILE_STYLE;
            return -1;
        }
        if (r == 0 && !src_->Finish()) {
            code = src_->code != ARC_OK ? src_->code : ARC_ERROR_FILE_STYLE;
            return -1;
        }
        return static_cast<ssize_t>(r);
    }

private:
    static la_ssize_t ReadCallback(struct archive*, void* self, const void** out) {
        auto* d = static_cast<LibarchiveData*>(self);
        if (d->headerSent_ < d->header_.size()) {
            *out = d->header_.data() + d->headerSent_;
            la_ssize_t n = static_cast<la_ssize_t>(d->header_.size() - d->headerSent_);
            d->headerSent_ = d->header_.size();
            return n;
        }
        ssize_t r = d->src_->Read(d->buf_.data(), d->buf_.size());
        *out = d->buf_.data();
        return r < 0 ? -1 : static_cast<la_ssize_t>(r);
    }

    std::unique_ptr<PackedSource> src_;
    struct archive* a_ = nullptr;
    std::vector<uint8_t> header_;
    size_t headerSent_ = 0;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(1 << 16);
};

// Opens the data of entry i; nullptr with code set when it cannot be read.
std::unique_ptr<EntryData> OpenEntry(zip_t* za, zip_uint64_t i, const zip_stat_t& st,
                                     const std::optional<std::string>& password, int& code) {
    const uint16_t method = (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0;
    const uint16_t em = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) ? st.encryption_method : 0;
    const int aesStrength = em == ZIP_EM_AES_128   ? 1
                            : em == ZIP_EM_AES_192 ? 2
                            : em == ZIP_EM_AES_256 ? 3
                                                   : 0;
    const bool own = zip_compression_method_supported(method, 0) && aesStrength == 0;
    if (aesStrength && !password) {
        code = ARC_ERROR_PASSWORD_FILE;
        return nullptr;
    }
    zip_file_t* f = zip_fopen_index(za, i,
                                    own           ? 0
                                    : aesStrength ? ZIP_FL_ENCRYPTED
                                                  : ZIP_FL_COMPRESSED);
    if (!f) {
        code = EntryCode(zip_error_code_zip(zip_get_error(za)));
        return nullptr;
    }
    ZipFilePtr file(f);
    if (own)
        return std::make_unique<LibzipData>(std::move(file));
    // The packed size less the encryption's own bytes.
    uint64_t packed = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
    const uint64_t overhead = aesStrength ? WinZipAesDecryptor::SaltSize(aesStrength) + 2 + 10
                              : em == ZIP_EM_TRAD_PKWARE ? 12
                                                         : 0;
    if (packed < overhead) {
        code = ARC_ERROR_FILE_STYLE;
        return nullptr;
    }
    packed -= overhead;
    std::unique_ptr<PackedSource> src;
    if (aesStrength) {
        auto aes = std::make_unique<AesPacked>(std::move(file), packed);
        if (!aes->Open(aesStrength, *password)) {
            code = aes->code;
            return nullptr;
        }
        src = std::move(aes);
    } else {
        src = std::make_unique<LibzipPacked>(std::move(file));
    }
    // No flags: libarchive reads LZMA up to the declared size, with or without an end marker.
    auto d = std::make_unique<LibarchiveData>(std::move(src), method, 0, packed,
                                              (st.valid & ZIP_STAT_SIZE) ? st.size : 0);
    if (!d->Open()) {
        code = d->code;
        return nullptr;
    }
    return d;
}

// The modification time: the extended timestamp field when there is one, else the MS-DOS time.
time_t ModificationTime(zip_t* za, zip_uint64_t i, const zip_stat_t& st) {
    for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
        zip_uint16_t len = 0;
        const zip_uint8_t* ef = zip_file_extra_field_get_by_id(za, i, 0x5455, 0, &len, where);
        if (ef && len >= 5 && (ef[0] & 1))
            return static_cast<time_t>(static_cast<int32_t>(uint32_t(ef[1]) | uint32_t(ef[2]) << 8 |
                                                            uint32_t(ef[3]) << 16 |
                                                            uint32_t(ef[4]) << 24));
    }
    return (st.valid & ZIP_STAT_MTIME) ? st.mtime : time(nullptr);
}

} // namespace

namespace {

// Where each entry's data lies, read from the central directory, so that stored and deflated
// entries are read with one read each and inflated whole by libdeflate, which is about twice
// as fast as zlib's inflate behind libzip. Indexed as libzip indexes the entries.
struct RawPosition {
    uint64_t localHeader = 0; // in the file (the stub's shift added)
    uint64_t packed = 0;
    uint64_t size = 0;
    uint16_t method = 0;
};

// Every entry's position; empty when the directory does not parse here (libzip then reads
// every entry itself).
std::vector<RawPosition> ReadRawPositions(int fd) {
    constexpr size_t kCentralHeader = 46;
    std::optional<ZipLocation> z = LocateZip(fd);
    if (!z || z->cdSize > (uint64_t(1) << 31) || z->entries > z->cdSize / kCentralHeader)
        return {};
    std::vector<uint8_t> cd(static_cast<size_t>(z->cdSize));
    if (!sz::PreadAll(fd, cd.data(), cd.size(), z->cdOffset + z->shift))
        return {};
    std::vector<RawPosition> out;
    out.reserve(static_cast<size_t>(z->entries));
    size_t pos = 0;
    for (uint64_t i = 0; i < z->entries; ++i) {
        if (cd.size() - pos < kCentralHeader || memcmp(&cd[pos], "PK\1\2", 4) != 0)
            return {};
        const uint8_t* h = &cd[pos];
        RawPosition r;
        r.method = static_cast<uint16_t>(sz::Le16(h + 10));
        r.packed = sz::Le32(h + 20);
        r.size = sz::Le32(h + 24);
        r.localHeader = sz::Le32(h + 42);
        const size_t nameLen = sz::Le16(h + 28), extraLen = sz::Le16(h + 30),
                     commentLen = sz::Le16(h + 32);
        if (cd.size() - pos - kCentralHeader < nameLen + extraLen + commentLen)
            return {};
        const uint8_t* x = h + kCentralHeader + nameLen;
        size_t left = extraLen;
        while (left >= 4) {
            const size_t id = sz::Le16(x), len = sz::Le16(x + 2);
            if (len > left - 4)
                return {};
            if (id == 0x0001) {
                size_t at = 0;
                for (uint64_t* v : {&r.size, &r.packed, &r.localHeader}) {
                    if (*v != 0xFFFFFFFFu)
                        continue;
                    if (at + 8 > len)
                        return {};
                    *v = sz::Le64(x + 4 + at);
                    at += 8;
                }
            }
            x += 4 + len;
            left -= 4 + len;
        }
        r.localHeader += z->shift;
        out.push_back(r);
        pos += kCentralHeader + nameLen + extraLen + commentLen;
    }
    return out;
}

// Entries up to this size are read and inflated whole; larger ones stream through libzip.
constexpr uint64_t kWholeEntryLimit = 16ull << 20;

struct DeflaterFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Reads entry data whole: the packed bytes with one read, inflated by libdeflate, the CRC
// checked. One per thread.
class WholeEntryReader {
public:
    // True when the entry is read here: stored or deflated, not encrypted, small enough, and
    // its central record agrees with libzip's.
    static bool Takes(const RawPosition* raw, const zip_stat_t& st) {
        const uint16_t em = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) ? st.encryption_method : 0;
        const zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                                  ZIP_STAT_CRC;
        return raw && (st.valid & need) == need && em == ZIP_EM_NONE &&
               (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE) &&
               raw->method == st.comp_method && raw->size == st.size &&
               raw->packed == st.comp_size && st.size <= kWholeEntryLimit &&
               st.comp_size <= kWholeEntryLimit + (kWholeEntryLimit >> 4);
    }
    // The entry's data in `data`; ARC_OK, or the code libzip would give: ARC_ERROR_FILE_STYLE
    // for data that is damaged, ends early or runs long, ARC_ERROR_FILE_CRC for a CRC that
    // does not match.
    int Read(int fd, const RawPosition& raw, const zip_stat_t& st, std::vector<uint8_t>& data) {
        uint8_t head[30];
        if (!sz::PreadAll(fd, head, sizeof head, raw.localHeader) ||
            memcmp(head, "PK\3\4", 4) != 0)
            return ARC_ERROR_FILE_STYLE;
        const uint64_t at = raw.localHeader + sizeof head + sz::Le16(head + 26) + sz::Le16(head + 28);
        data.resize(static_cast<size_t>(st.size));
        if (st.comp_method == ZIP_CM_STORE) {
            // More packed bytes than the size is as wrong as fewer.
            if (st.comp_size != st.size || !sz::PreadAll(fd, data.data(), data.size(), at))
                return ARC_ERROR_FILE_STYLE;
        } else {
            packed_.resize(static_cast<size_t>(st.comp_size));
            if (!sz::PreadAll(fd, packed_.data(), packed_.size(), at))
                return ARC_ERROR_FILE_STYLE;
            if (!inflater_)
                inflater_.reset(libdeflate_alloc_decompressor());
            if (!inflater_)
                return ARC_ERROR_ENOUGH_MEMORY;
            size_t produced = 0;
            // Exactly the declared size, and the stream's end within the packed bytes.
            if (libdeflate_deflate_decompress(inflater_.get(), packed_.data(), packed_.size(),
                                              data.data(), data.size(), &produced) !=
                    LIBDEFLATE_SUCCESS ||
                produced != data.size())
                return ARC_ERROR_FILE_STYLE;
        }
        if (libdeflate_crc32(0, data.data(), data.size()) != st.crc)
            return ARC_ERROR_FILE_CRC;
        return ARC_OK;
    }

private:
    std::unique_ptr<libdeflate_decompressor, DeflaterFree> inflater_;
    std::vector<uint8_t> packed_;
};

// One entry of the archive as the extraction plans it, read from the central directory
// before any data is touched.
struct PlannedEntry {
    zip_uint64_t index = 0;
    std::string name;
    zip_stat_t st{};
    zip_uint32_t attr = 0;
    mode_t mode = 0;
    bool isDir = false;
    bool special = false;          // a link or special file: never made
    std::optional<std::string> rel; // where it goes below the target; nothing when unsafe
};

// What each thread of an extraction has of its own: libzip's handle of the archive (one
// handle is never used by two threads) and a buffer.
struct ZipWorker {
    zip_t* za = nullptr;
    std::unique_ptr<zip_t, ZipDiscard> own;
    std::vector<uint8_t> buf;
    arc::FolderCache folders;
    // Reading entries whole: the archive's descriptor (shared) and where each entry lies.
    int fd = -1;
    const std::vector<RawPosition>* raw = nullptr;
    WholeEntryReader whole;
    std::vector<uint8_t> data;
};

// Extracts (or tests) one planned entry, writing its report lines and code into `out`.
// False when the caller asked to stop.
bool ExtractZipEntry(ZipWorker& w, const PlannedEntry& p, const ExtractOptions& o,
                     arc::Progress& progress, arc::EntryOutcome& out, ExtractStats& stats) {
    const std::string& name = p.name;
    const zip_stat_t& st = p.st;
    if (p.isDir) {
        if (o.withFolders && !o.test) {
            if (!p.rel) {
                out.Line("refused (unsafe name): " + name);
                stats.refused++;
                out.Fail(ARC_ERROR_FILE_STYLE);
            } else if (!arc::MakeExtractedDirectory(o.target, *p.rel)) {
                out.Line("error: cannot create folder: " + *p.rel + " (" + ErrnoText(errno) +
                         ")");
                out.Fail(ARC_ERROR_MAKEDIRECTORY);
            }
        }
        return true;
    }
    if (p.special) {
        out.Line("skipped (link or special file): " + name);
        stats.refused++;
        return true;
    }
    if (!p.rel) {
        out.Line("refused (unsafe name): " + name);
        stats.refused++;
        out.Fail(ARC_ERROR_FILE_STYLE);
        return true;
    }
    const std::string& rel = *p.rel;
    if (!progress.BeginEntry(name)) {
        out.Fail(arc::kStoppedCode);
        return false;
    }
    arc::ExtractTarget t;
    int fd = o.test ? -3 : arc::BeginExtractedFile(o.target, rel, o.overwrite, t, w.folders);
    if (fd == -2) {
        out.Line("Skipping existing  " + rel);
        stats.skippedExisting++;
        return true;
    }
    if (fd < 0 && !o.test) {
        out.Line("error: cannot create file: " + rel + " (" + ErrnoText(errno) + ")");
        out.Fail(ARC_ERROR_FILE_OPEN);
        return true;
    }
    int entryCode = ARC_OK;
    const uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    uint64_t written = 0;
    uLong crc = crc32(0, nullptr, 0);
    const RawPosition* raw =
        w.raw && p.index < w.raw->size() ? &(*w.raw)[static_cast<size_t>(p.index)] : nullptr;
    std::unique_ptr<EntryData> data;
    bool crcChecked = false;
    if (w.fd >= 0 && WholeEntryReader::Takes(raw, st)) {
        entryCode = w.whole.Read(w.fd, *raw, st, w.data);
        crcChecked = true;
        if (entryCode == ARC_OK) {
            if (!progress.Advance(w.data.size())) {
                arc::AbortExtractedFile(t);
                out.Fail(arc::kStoppedCode);
                return false;
            }
            if (!o.test)
                entryCode = arc::WriteExtractedData(fd, w.data.data(), w.data.size());
            written = w.data.size();
        }
        // A large buffer is not kept for the entries after it.
        if (w.data.capacity() > (4u << 20))
            std::vector<uint8_t>().swap(w.data);
    } else {
        data = OpenEntry(w.za, p.index, st, o.password, entryCode);
        // A CRC that the reader checks is not computed a second time.
        crcChecked = data && data->ChecksCrc();
    }
    std::vector<uint8_t>& buf = w.buf;
    while (data) {
        ssize_t got = data->Read(buf.data(), buf.size());
        if (got < 0) {
            entryCode = data->code != ARC_OK ? data->code : ARC_ERROR_FILE_STYLE;
            break;
        }
        if (got == 0)
            break;
        // More than declared is as wrong as less; nothing beyond the declared size is
        // written.
        if (static_cast<uint64_t>(got) > declared - written) {
            entryCode = ARC_ERROR_FILE_STYLE;
            break;
        }
        if (!crcChecked)
            crc = crc32(crc, buf.data(), static_cast<uInt>(got));
        if (!progress.Advance(static_cast<uint64_t>(got))) {
            data.reset();
            arc::AbortExtractedFile(t);
            out.Fail(arc::kStoppedCode);
            return false;
        }
        if (!o.test)
            entryCode = arc::WriteExtractedData(fd, buf.data(), static_cast<size_t>(got));
        if (entryCode != ARC_OK)
            break;
        written += static_cast<uint64_t>(got);
    }
    data.reset();
    if (entryCode == ARC_OK && written != declared)
        entryCode = ARC_ERROR_FILE_STYLE; // the data ends before its declared size
    // WinZip AES version 2 stores no CRC (its authentication code was checked instead).
    const uint16_t em = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) ? st.encryption_method : 0;
    const bool aesWithoutCrc =
        (em == ZIP_EM_AES_128 || em == ZIP_EM_AES_192 || em == ZIP_EM_AES_256) && st.crc == 0;
    if (entryCode == ARC_OK && !crcChecked && (st.valid & ZIP_STAT_CRC) && !aesWithoutCrc &&
        crc != st.crc)
        entryCode = ARC_ERROR_FILE_CRC;
    if (entryCode != ARC_OK) {
        arc::AbortExtractedFile(t);
        out.Line("error: " +
                 std::string(entryCode == ARC_ERROR_FILE_CRC        ? "CRC mismatch"
                             : entryCode == ARC_ERROR_PASSWORD_FILE ? "wrong or missing password"
                                                                    : "cannot extract") +
                 ": " + name);
        out.Fail(entryCode);
        return true;
    }
    progress.EndEntry();
    if (o.test) {
        out.Line("Testing  " + name);
        stats.extracted++;
        return true;
    }
    mode_t perm = p.mode & 0777;
    if (perm == 0)
        perm = (p.attr & 0x01) ? 0444 : 0644;
    if (!arc::FinishExtractedFile(t, ModificationTime(w.za, p.index, st), perm)) {
        out.Line("error: cannot write file: " + rel);
        out.Fail(ARC_ERROR_CANNOT_WRITE);
        return true;
    }
    out.Line("Extracting  " + rel);
    stats.extracted++;
    return true;
}

} // namespace

int ZipExtract(const std::string& archive, const ExtractOptions& o, arc::Report& report,
               ExtractStats& stats) {
    int code = ARC_OK;
    std::unique_ptr<zip_t, ZipDiscard> za(OpenZipForReading(archive, code));
    if (!za) {
        report.Line("error: cannot open the archive: " + archive);
        return access(archive.c_str(), F_OK) != 0 ? ARC_ERROR_NOT_FIND_ARC_FILE : code;
    }
    if (o.password)
        zip_set_default_password(za.get(), o.password->c_str());
    arc::Progress noReports;
    arc::Progress& progress = o.progress ? *o.progress : noReports;

    // The selected entries, in archive order, read from the central directory.
    std::vector<PlannedEntry> plan;
    bool damaged = false;
    uint64_t totalBytes = 0;
    const zip_int64_t n = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t k = 0; k < n; k++) {
        PlannedEntry p;
        p.index = static_cast<zip_uint64_t>(k);
        if (zip_stat_index(za.get(), p.index, 0, &p.st) != 0) {
            damaged = true;
            break;
        }
        // The name exactly as the listing shows it.
        p.name = ZipEntryName(za.get(), p.index);
        if (!PatternMatches(o.pattern, p.name))
            continue;
        zip_uint8_t opsys = 0;
        zip_file_get_external_attributes(za.get(), p.index, 0, &opsys, &p.attr);
        p.mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(p.attr >> 16) : 0;
        const mode_t type = p.mode & S_IFMT;
        p.isDir = (!p.name.empty() && p.name.back() == '/') || type == S_IFDIR ||
                  (p.attr & 0x10) != 0;
        p.special = !p.isDir && type != 0 && type != S_IFREG;
        p.rel = p.isDir ? arc::SafeRelativePath(p.name) : arc::SafeExtractPath(p.name, o.withFolders);
        totalBytes += (p.st.valid & ZIP_STAT_SIZE) ? p.st.size : 0;
        plan.push_back(std::move(p));
    }
    if (progress.Active()) {
        uint32_t count = 0;
        for (const PlannedEntry& p : plan)
            count += (p.st.valid & ZIP_STAT_NAME) && p.st.name ? 1 : 0;
        progress.SetTotal(totalBytes, count);
    }

    // Entries are independent: two threads extract them, each with its own handle of the
    // archive. A test stays on one thread, so that the caller hears of every entry by name.
    unsigned threads = o.test ? 1u : arc::ExtractionThreads();
    std::vector<std::string> paths(plan.size());
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].rel && (!plan[i].isDir || o.withFolders))
            paths[i] = *plan[i].rel + (plan[i].isDir ? "/" : "");
    const auto units = arc::PlanEntryUnits(paths);
    std::vector<ZipWorker> workers(threads);
    workers[0].za = za.get();
    // The archive once more, for the entries read whole (pread: shared by the threads).
    const int archiveFd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    struct FdCloser {
        int fd;
        ~FdCloser() {
            if (fd >= 0)
                close(fd);
        }
    } closeArchive{archiveFd};
    std::vector<RawPosition> raw;
    if (archiveFd >= 0) {
        raw = ReadRawPositions(archiveFd);
        if (raw.size() != static_cast<size_t>(n))
            raw.clear();
    }
    for (ZipWorker& w : workers) {
        w.fd = raw.empty() ? -1 : archiveFd;
        w.raw = &raw;
    }
    for (unsigned w = 1; w < threads; ++w) {
        int ignored = ARC_OK;
        workers[w].own.reset(OpenZipForReading(archive, ignored));
        if (!workers[w].own) {
            threads = w; // the threads that have a handle do the work
            break;
        }
        if (o.password)
            zip_set_default_password(workers[w].own.get(), o.password->c_str());
        workers[w].za = workers[w].own.get();
    }
    std::vector<ExtractStats> workerStats(threads);
    std::vector<arc::EntryOutcome> outcomes;
    const bool finished = arc::RunEntryUnits(
        units, plan.size(), threads, progress,
        [&](unsigned w, size_t i, arc::EntryOutcome& out) {
            ZipWorker& worker = workers[w];
            if (worker.buf.empty())
                worker.buf.resize(1 << 20);
            return ExtractZipEntry(worker, plan[i], o, progress, out, workerStats[w]);
        },
        outcomes);
    for (const ExtractStats& s : workerStats) {
        stats.extracted += s.extracted;
        stats.skippedExisting += s.skippedExisting;
        stats.refused += s.refused;
    }
    int result = ARC_OK;
    bool stopped = !finished;
    for (const arc::EntryOutcome& out : outcomes) {
        if (!out.done)
            continue;
        for (size_t at = 0; at < out.lines.size();) {
            size_t end = out.lines.find('\n', at);
            report.Line(std::string_view(out.lines).substr(at, end - at));
            at = end + 1;
        }
        if (out.code == arc::kStoppedCode)
            stopped = true;
        else if (out.code != ARC_OK && result == ARC_OK)
            result = out.code;
    }
    if (stopped)
        return arc::kStoppedCode;
    if (damaged) {
        report.Line("error: the archive is damaged");
        if (result == ARC_OK)
            result = ARC_ERROR_FILE_STYLE;
    }
    return result;
}

} // namespace szlib
