// New stored (uncompressed) ZIP archives, written directly rather than through libzip.
//
// libzip reads each file through its source layer, copies it twice more on the way out and
// computes the CRC with zlib; here each file is read straight into the output buffer, its CRC
// taken there with libdeflate, and the buffer written out in pieces of kWritePiece. The archive
// has the layout libzip gives the same entries: no data descriptors, no extra fields unless a
// size or offset needs ZIP64, version made by 6.3 on Unix, the UTF-8 flag on names that need it.
#include "byte_io.h"
#include "engines.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace szlib {

namespace {

using sz::PutLe16;
using sz::PutLe32;
using sz::PutLe64;

constexpr size_t kOutputPiece = 1u << 20;
// The buffer goes to the file in writes of at most this size. Larger writes let the kernel
// back the file's cache with large folios, which it takes from free memory that a virtual
// machine may have handed back to its host; filling those then costs more than the whole
// archive otherwise does (spikes of +0.5 s per 200 MB were measured with 4 MiB writes).
constexpr size_t kWritePiece = 256u << 10;
constexpr uint64_t kMax32 = 0xFFFFFFFFull;
constexpr uint16_t kMadeBy = (3u << 8) | 63; // Unix, 6.3
constexpr uint16_t kFlagUtf8 = 1u << 11;

struct StoredEntry {
    std::string name; // as stored, with "/" after a folder
    const arc::SourceFile* file = nullptr;
    uint16_t flags = 0;
    uint16_t needed = 10;
    uint16_t time = 0, date = 0;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint32_t attributes = 0;
};

bool IsAscii(const std::string& s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The archive being written: a temporary file beside the final one, filled through a buffer.
class Output {
public:
    bool Open(const std::string& path) {
        if (!file_.Open(path)) {
            err_ = errno;
            return false;
        }
        buffer_.reset(new (std::nothrow) uint8_t[kOutputPiece]);
        if (!buffer_) {
            err_ = ENOMEM;
            return false;
        }
        return true;
    }
    uint64_t Position() const { return start_ + used_; }
    size_t Free() const { return kOutputPiece - used_; }
    uint8_t* End() { return buffer_.get() + used_; }
    void Commit(size_t n) { used_ += n; }
    bool Put(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            if (used_ == kOutputPiece && !Flush())
                return false;
            size_t n = std::min(bytes.size() - done, kOutputPiece - used_);
            memcpy(buffer_.get() + used_, bytes.data() + done, n);
            used_ += n;
            done += n;
        }
        return true;
    }
    // Overwrites bytes already given: those already written out in the file, the rest in the
    // buffer (a field may straddle the two).
    bool Patch(uint64_t at, const uint8_t* p, size_t n) {
        const size_t inFile =
            at < start_ ? static_cast<size_t>(std::min<uint64_t>(n, start_ - at)) : 0;
        if (inFile > 0 && !WriteAt(p, inFile, at))
            return false;
        if (inFile < n)
            memcpy(buffer_.get() + (at + inFile - start_), p + inFile, n - inFile);
        return true;
    }
    bool Flush() {
        if (!WriteAt(buffer_.get(), used_, start_))
            return false;
        start_ += used_;
        used_ = 0;
        file_.Written(start_);
        return true;
    }
    bool Finish() {
        if (!Flush())
            return false;
        if (!file_.Commit()) {
            err_ = errno;
            return false;
        }
        return true;
    }
    void Abort() { file_.Abort(); }
    int Error() const { return err_; }

private:
    bool WriteAt(const uint8_t* p, size_t n, uint64_t at) {
        size_t done = 0;
        while (done < n) {
            ssize_t w = pwrite(file_.fd(), p + done, std::min(kWritePiece, n - done),
                               static_cast<off_t>(at + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                err_ = w == 0 ? ENOSPC : errno;
                return false;
            }
            done += static_cast<size_t>(w);
        }
        return true;
    }

    arc::AtomicFile file_;
    std::unique_ptr<uint8_t[]> buffer_;
    uint64_t start_ = 0; // file position of the buffer's first byte
    size_t used_ = 0;
    int err_ = 0;
};

void LocalHeader(std::vector<uint8_t>& out, const StoredEntry& e, bool zip64) {
    PutLe32(out, 0x04034b50);
    PutLe16(out, zip64 ? 45 : e.needed);
    PutLe16(out, e.flags);
    PutLe16(out, 0); // stored
    PutLe16(out, e.time);
    PutLe16(out, e.date);
    PutLe32(out, 0); // CRC, filled in once the data is read
    PutLe32(out, zip64 ? kMax32 : static_cast<uint32_t>(e.size));
    PutLe32(out, zip64 ? kMax32 : static_cast<uint32_t>(e.size));
    PutLe16(out, static_cast<uint32_t>(e.name.size()));
    PutLe16(out, zip64 ? 20 : 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    if (zip64) {
        PutLe16(out, 1);
        PutLe16(out, 16);
        PutLe64(out, e.size);
        PutLe64(out, e.size);
    }
}

void CentralHeader(std::vector<uint8_t>& out, const StoredEntry& e) {
    const bool bigSize = e.size >= kMax32;
    const bool bigOffset = e.offset >= kMax32;
    const uint32_t extra = (bigSize ? 16 : 0) + (bigOffset ? 8 : 0);
    PutLe32(out, 0x02014b50);
    PutLe16(out, kMadeBy);
    PutLe16(out, extra ? 45 : e.needed);
    PutLe16(out, e.flags);
    PutLe16(out, 0);
    PutLe16(out, e.time);
    PutLe16(out, e.date);
    PutLe32(out, e.crc);
    PutLe32(out, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
    PutLe32(out, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
    PutLe16(out, static_cast<uint32_t>(e.name.size()));
    PutLe16(out, extra ? extra + 4 : 0);
    PutLe16(out, 0); // comment
    PutLe16(out, 0); // disk
    PutLe16(out, 0); // internal attributes
    PutLe32(out, e.attributes);
    PutLe32(out, bigOffset ? kMax32 : static_cast<uint32_t>(e.offset));
    out.insert(out.end(), e.name.begin(), e.name.end());
    if (extra) {
        PutLe16(out, 1);
        PutLe16(out, extra);
        if (bigSize) {
            PutLe64(out, e.size);
            PutLe64(out, e.size);
        }
        if (bigOffset)
            PutLe64(out, e.offset);
    }
}

void EndRecords(std::vector<uint8_t>& out, uint64_t entries, uint64_t cdOffset, uint64_t cdSize) {
    const bool zip64 = entries >= 0xFFFF || cdOffset >= kMax32 || cdSize >= kMax32;
    if (zip64) {
        const uint64_t recordAt = cdOffset + cdSize;
        PutLe32(out, 0x06064b50);
        PutLe64(out, 44);
        PutLe16(out, 45); // made by, as libzip writes it here
        PutLe16(out, 45);
        PutLe32(out, 0);
        PutLe32(out, 0);
        PutLe64(out, entries);
        PutLe64(out, entries);
        PutLe64(out, cdSize);
        PutLe64(out, cdOffset);
        PutLe32(out, 0x07064b50);
        PutLe32(out, 0);
        PutLe64(out, recordAt);
        PutLe32(out, 1);
    }
    PutLe32(out, 0x06054b50);
    PutLe16(out, 0);
    PutLe16(out, 0);
    PutLe16(out, entries >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(entries));
    PutLe16(out, entries >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(entries));
    PutLe32(out, cdSize >= kMax32 ? kMax32 : static_cast<uint32_t>(cdSize));
    PutLe32(out, cdOffset >= kMax32 ? kMax32 : static_cast<uint32_t>(cdOffset));
    PutLe16(out, 0); // comment
}

enum class ReadResult { Ok, OpenFailed, ReadFailed, Changed, Stopped, WriteFailed };

struct FileFailure {
    ReadResult result = ReadResult::Ok;
    int err = 0;
};

// Writes one file's local header and data; fills in the entry's CRC.
FileFailure WriteFile(Output& out, StoredEntry& e, arc::Progress& progress) {
    FileFailure fail;
    if (!progress.BeginEntry(e.file->storedName))
        return {ReadResult::Stopped, 0};
    int fd = open(e.file->diskPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {ReadResult::OpenFailed, errno};
    struct stat atOpen {};
    if (fstat(fd, &atOpen) != 0) {
        fail = {ReadResult::ReadFailed, errno};
        close(fd);
        return fail;
    }
    e.size = static_cast<uint64_t>(atOpen.st_size);
    if (e.size > kOutputPiece)
        posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    e.offset = out.Position();
    std::vector<uint8_t> header;
    LocalHeader(header, e, e.size >= kMax32);
    if (!out.Put(header)) {
        close(fd);
        return {ReadResult::WriteFailed, out.Error()};
    }
    // Each read asks for one byte more than the file still should hold, so that the read that
    // completes a file also finds its end.
    uint64_t got = 0;
    uint32_t crc = 0;
    for (;;) {
        if (!out.Free() && !out.Flush()) {
            fail = {ReadResult::WriteFailed, out.Error()};
            break;
        }
        const uint64_t left = got <= e.size ? e.size - got : 0;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(out.Free(), left + 1));
        ssize_t r = ::read(fd, out.End(), want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            fail = {ReadResult::ReadFailed, errno};
            break;
        }
        crc = static_cast<uint32_t>(libdeflate_crc32(crc, out.End(), static_cast<size_t>(r)));
        out.Commit(static_cast<size_t>(r));
        got += static_cast<uint64_t>(r);
        if (r > 0 && !progress.Advance(static_cast<uint64_t>(r))) {
            fail = {ReadResult::Stopped, 0};
            break;
        }
        if (static_cast<size_t>(r) < want)
            break;
    }
    // A file that changed while it was read fails the archive rather than leaving a mix of
    // its old and new content in it.
    if (fail.result == ReadResult::Ok && !arc::SourceUnchanged(fd, atOpen, got))
        fail = {ReadResult::Changed, 0};
    close(fd);
    if (fail.result != ReadResult::Ok)
        return fail;
    e.crc = crc;
    uint8_t le[4] = {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
                     static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
    if (!out.Patch(e.offset + 14, le, sizeof le))
        return {ReadResult::WriteFailed, out.Error()};
    progress.EndEntry();
    return fail;
}

} // namespace

int ZipCreateStored(const std::string& archive, const std::vector<arc::SourceFile>& files,
                    const AddOptions& o, arc::Report& report, AddStats& stats) {
    arc::Progress noReports;
    arc::Progress& progress = o.progress ? *o.progress : noReports;
    // The entries in archive order; a name given twice keeps its first place, and a file takes
    // the data of the last file of that name (update: of the newer one).
    std::vector<StoredEntry> entries;
    std::map<std::string, size_t> byName;
    for (const arc::SourceFile& f : files) {
        std::string name = f.storedName + (f.isDirectory ? "/" : "");
        auto [it, fresh] = byName.emplace(name, entries.size());
        if (!fresh) {
            StoredEntry& earlier = entries[it->second];
            if (f.isDirectory ||
                (o.verb == Verb::Update && !(f.st.st_mtime > earlier.file->st.st_mtime + 1))) {
                stats.kept++;
                continue;
            }
            earlier.file = &f;
            earlier.time = arc::DosTime(f.st.st_mtime);
            earlier.date = arc::DosDate(f.st.st_mtime);
            earlier.attributes = ZipExternalAttributes(f.st);
            report.Line("Replacing  " + name);
            stats.replaced++;
            continue;
        }
        StoredEntry e;
        e.name = name;
        e.file = &f;
        e.flags = arc::IsUtf8(name) && !IsAscii(name) ? kFlagUtf8 : 0;
        e.needed = f.isDirectory ? 20 : 10;
        e.time = arc::DosTime(f.st.st_mtime);
        e.date = arc::DosDate(f.st.st_mtime);
        e.attributes = ZipExternalAttributes(f.st);
        entries.push_back(std::move(e));
        report.Line("Adding  " + name);
        stats.added++;
    }
    uint64_t totalBytes = 0;
    uint32_t totalFiles = 0;
    for (const StoredEntry& e : entries) {
        if (!e.file->isDirectory) {
            totalBytes += static_cast<uint64_t>(e.file->st.st_size);
            totalFiles++;
        }
    }
    progress.SetTotal(totalBytes, totalFiles);
    if (entries.empty())
        return ARC_OK;

    Output out;
    if (!out.Open(archive)) {
        report.Line("error: cannot write the archive: Failure to create temporary file: " +
                    ErrnoText(out.Error()));
        return ARC_ERROR_TMP_OPEN;
    }
    auto writeFailed = [&](int err) {
        out.Abort();
        report.Line("error: cannot write the archive: Write error: " + ErrnoText(err));
        return err == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE;
    };
    for (StoredEntry& e : entries) {
        if (e.file->isDirectory) {
            e.offset = out.Position();
            std::vector<uint8_t> header;
            LocalHeader(header, e, false);
            if (!out.Put(header))
                return writeFailed(out.Error());
            continue;
        }
        FileFailure fail = WriteFile(out, e, progress);
        const std::string& path = e.file->diskPath;
        switch (fail.result) {
        case ReadResult::Ok:
            continue;
        case ReadResult::Stopped:
            out.Abort();
            return arc::kStoppedCode;
        case ReadResult::WriteFailed:
            return writeFailed(fail.err);
        case ReadResult::Changed:
            out.Abort();
            report.Line("error: file changed while it was read: " + path);
            return ARC_ERROR_CANNOT_READ;
        case ReadResult::OpenFailed:
        case ReadResult::ReadFailed: {
            out.Abort();
            const bool open = fail.result == ReadResult::OpenFailed;
            report.Line("error: cannot " + std::string(open ? "open" : "read") + " file: " + path +
                        " (" + ErrnoText(fail.err) + ")");
            return open ? ARC_ERROR_SHARING : ARC_ERROR_CANNOT_READ;
        }
        }
    }
    const uint64_t cdOffset = out.Position();
    std::vector<uint8_t> tail;
    for (const StoredEntry& e : entries)
        CentralHeader(tail, e);
    const uint64_t cdSize = tail.size();
    EndRecords(tail, entries.size(), cdOffset, cdSize);
    if (!out.Put(tail) || !out.Finish())
        return writeFailed(out.Error());
    return ARC_OK;
}

} // namespace szlib
