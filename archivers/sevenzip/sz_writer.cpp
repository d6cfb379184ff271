#include "sz_writer.h"
#include "work_split.h"

#include "folder_encode.h"
#include "lzma_enc.h"
#include "lzma_pump.h"

#include <arc_common.h>

#include <bzlib.h>
#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace sz {

namespace {

constexpr size_t kIoChunk = 1 << 20;
// Data goes to the encoder in pieces of this size, each reported to the progress account, so
// that a slow method still reports (and can be stopped) several times a second.
constexpr size_t kProgressPiece = 256u << 10;
// Parallel work keeps its output in memory up to this size, then in a spill file. A larger
// buffer only adds to the peak memory: at 4 MiB two threads' buffers, grown by doubling and
// freed into their heaps, made the peak of one folder per file on the benchmark corpus vary
// from 75 to 93 MB between runs; at 1 MiB from 69 to 77 MB, no slower.
constexpr size_t kSpoolMemory = 1u << 20;
// Memory of the header's encoder: a dictionary of about a MiB already takes in the long
// runs of a header of several MB, and the header is packed while the process still holds
// everything else of the archive. After solid blocks, whose encoders took far more, it may
// take a dictionary as large as the header (about 1 % smaller) and a second thread.
constexpr uint64_t kHeaderEncoderMemory = 8ull << 20;
constexpr uint64_t kRoomyHeaderEncoderMemory = 64ull << 20;
// Solid blocks are never split below this size.
constexpr uint64_t kMinSolidBlock = 16ull << 20;
// Memory of one file's LZMA2 encoder when every file gets its own folder (several run at once,
// only one of them on a large file): a 3 MiB dictionary with 2^20 hash head slots fits.
constexpr uint64_t kFileEncoderMemory = 34ull << 20;
// Folders of at least this size are started first, largest first, when several threads work.
constexpr uint64_t kLargeFolder = 256ull << 10;
// Less than this not started in a solid folder is not worth handing to another thread.
constexpr uint64_t kMinTaken = 2ull << 20;

bool WriteAllFd(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        if (w == 0) {
            errno = ENOSPC;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Buffered sequential writer over the archive file.
class Output {
public:
    explicit Output(int fd) : fd_(fd) { buf_.reserve(kIoChunk); }
    bool Write(const uint8_t* p, size_t n) {
        pos_ += n;
        if (buf_.size() + n > kIoChunk) {
            if (!Flush())
                return false;
            if (n >= kIoChunk)
                return Check(WriteAllFd(fd_, p, n));
        }
        buf_.insert(buf_.end(), p, p + n);
        return true;
    }
    bool Flush() {
        bool ok = WriteAllFd(fd_, buf_.data(), buf_.size());
        buf_.clear();
        return Check(ok);
    }
    // Copies n bytes at off of another file.
    bool CopyFrom(int src, uint64_t off, uint64_t n) {
        std::vector<uint8_t> b(kIoChunk);
        while (n > 0) {
            size_t c = static_cast<size_t>(std::min<uint64_t>(n, b.size()));
            ssize_t r = pread(src, b.data(), c, static_cast<off_t>(off));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                readError = true;
                err = r < 0 ? errno : EIO;
                return false;
            }
            if (!Write(b.data(), static_cast<size_t>(r)))
                return false;
            off += static_cast<uint64_t>(r);
            n -= static_cast<uint64_t>(r);
        }
        return true;
    }
    uint64_t Pos() const { return pos_; }
    int err = 0;
    bool readError = false;

private:
    bool Check(bool ok) {
        if (!ok && err == 0)
            err = errno;
        return ok;
    }
    int fd_;
    uint64_t pos_ = 0;
    std::vector<uint8_t> buf_;
};

// An unnamed temporary file in dir (removed by the system when closed).
int OpenSpillFile(const std::string& dir) {
    std::string d = dir.empty() ? std::string(".") : dir;
    int fd = open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string t = d + "/.7zspoolXXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    fd = mkostemp(b.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(b.data());
    return fd;
}

struct SpillFiles {
    std::vector<int> fds;
    ~SpillFiles() {
        for (int fd : fds)
            close(fd);
    }
};

// Output of one folder compressed in parallel with others, kept until its turn to be written.
class Spool {
public:
    explicit Spool(std::string dir) : dir_(std::move(dir)) {}
    ~Spool() {
        if (fd_ >= 0)
            close(fd_);
    }
    bool Write(const uint8_t* p, size_t n) {
        size_ += n;
        if (fd_ < 0 && mem_.size() + n <= kSpoolMemory) {
            mem_.insert(mem_.end(), p, p + n);
            return true;
        }
        if (fd_ < 0) {
            fd_ = OpenSpillFile(dir_);
            if (fd_ < 0)
                return false;
            if (!WriteAllFd(fd_, mem_.data(), mem_.size()))
                return false;
            mem_.clear();
            mem_.shrink_to_fit();
        }
        return WriteAllFd(fd_, p, n);
    }
    bool CopyTo(Output& out) {
        if (fd_ < 0)
            return out.Write(mem_.data(), mem_.size());
        return out.CopyFrom(fd_, 0, size_);
    }
    uint64_t Size() const { return size_; }

private:
    std::string dir_;
    std::vector<uint8_t> mem_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

using ByteSink = std::function<bool(const uint8_t*, size_t)>;

// A compressor for one folder: takes the folder's bytes, hands its packed bytes to the sink.
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual bool Init(uint64_t totalSize) = 0;
    virtual bool Write(const uint8_t* p, size_t n) = 0;
    virtual bool Finish() = 0;
    virtual Folder Describe(uint64_t unpackSize) const = 0;
    // The next Write calls carry one file of this size.
    virtual void BeginFile(uint64_t size) { (void)size; }
    // Sizes of the packed streams, in the order they went to the sink (packed in all).
    virtual std::vector<uint64_t> PackSizes(uint64_t packed) const { return {packed}; }
    bool noMemory = false;
};

class CopyEncoder : public Encoder {
public:
    explicit CopyEncoder(ByteSink sink) : sink_(std::move(sink)) {}
    bool Init(uint64_t) override { return true; }
    bool Write(const uint8_t* p, size_t n) override { return sink_(p, n); }
    bool Finish() override { return true; }
    Folder Describe(uint64_t unpackSize) const override {
        Folder f;
        f.coders.push_back(Coder{kIdCopy, 1, 1, {}});
        f.packedStreams = {0};
        f.unpackSizes = {unpackSize};
        return f;
    }

private:
    ByteSink sink_;
};

class LzmaEncoder : public Encoder {
public:
    LzmaEncoder(ByteSink sink, uint32_t level, bool bcj)
        : sink_(std::move(sink)), level_(level), bcj_(bcj) {}
    ~LzmaEncoder() override { lzma_end(&strm_); }
    bool Init(uint64_t totalSize) override {
        if (lzma_lzma_preset(&opts_, level_))
            return false;
        // A dictionary larger than the data only costs memory.
        uint64_t want = std::max<uint64_t>(totalSize, 4096);
        if (want < opts_.dict_size) {
            // The sizes LZMA2 can state exactly: 2^n and 3 * 2^(n-1).
            uint64_t d = opts_.dict_size;
            for (int n = 12; n < 32; n++) {
                if (want <= (1ull << n)) {
                    d = 1ull << n;
                    break;
                }
                if (want <= (3ull << (n - 1))) {
                    d = 3ull << (n - 1);
                    break;
                }
            }
            opts_.dict_size = static_cast<uint32_t>(std::min<uint64_t>(d, opts_.dict_size));
        }
        lzma_filter filters[3];
        size_t n = 0;
        if (bcj_)
            filters[n++] = {LZMA_FILTER_X86, nullptr};
        filters[n++] = {LZMA_FILTER_LZMA2, &opts_};
        filters[n] = {LZMA_VLI_UNKNOWN, nullptr};
        lzma_ret r = lzma_raw_encoder(&strm_, filters);
        if (r == LZMA_MEM_ERROR)
            noMemory = true;
        return r == LZMA_OK;
    }
    bool Write(const uint8_t* p, size_t n) override { return Code(p, n, LZMA_RUN); }
    bool Finish() override { return Code(nullptr, 0, LZMA_FINISH); }
    Folder Describe(uint64_t unpackSize) const override {
        Folder f;
        lzma_filter lf{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(&opts_)};
        uint8_t prop = 0;
        lzma_properties_encode(&lf, &prop);
        f.coders.push_back(Coder{kIdLzma2, 1, 1, {prop}});
        f.packedStreams = {0};
        f.unpackSizes = {unpackSize};
        if (bcj_) {
            // LZMA2 reads the packed stream; its output feeds the x86 filter, whose output is
            // the folder's output.
            f.coders.push_back(Coder{kIdBcjX86, 1, 1, {}});
            f.bindPairs.push_back(BindPair{1, 0});
            f.unpackSizes.push_back(unpackSize);
        }
        return f;
    }

private:
    bool Code(const uint8_t* p, size_t n, lzma_action action) {
        return szc::PumpLzma(strm_, out_, sink_, p, n, action, noMemory);
    }
    ByteSink sink_;
    uint32_t level_;
    bool bcj_;
    lzma_options_lzma opts_{};
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::vector<uint8_t> out_ = std::vector<uint8_t>(1 << 18);
};

class Bzip2Encoder : public Encoder {
public:
    explicit Bzip2Encoder(ByteSink sink) : sink_(std::move(sink)) {}
    ~Bzip2Encoder() override {
        if (init_)
            BZ2_bzCompressEnd(&bz_);
    }
    bool Init(uint64_t) override {
        int r = BZ2_bzCompressInit(&bz_, 9, 0, 0);
        init_ = r == BZ_OK;
        noMemory = r == BZ_MEM_ERROR;
        return init_;
    }
    bool Write(const uint8_t* p, size_t n) override {
        while (n > 0) {
            // avail_in is an unsigned int: feed large pieces in parts.
            size_t part = std::min<size_t>(n, 1u << 30);
            bz_.next_in = const_cast<char*>(reinterpret_cast<const char*>(p));
            bz_.avail_in = static_cast<unsigned>(part);
            while (bz_.avail_in > 0) {
                if (!Step(BZ_RUN))
                    return false;
            }
            p += part;
            n -= part;
        }
        return true;
    }
    bool Finish() override {
        for (;;) {
            bz_.next_out = reinterpret_cast<char*>(out_.data());
            bz_.avail_out = static_cast<unsigned>(out_.size());
            int r = BZ2_bzCompress(&bz_, BZ_FINISH);
            size_t got = out_.size() - bz_.avail_out;
            if (got && !sink_(out_.data(), got))
                return false;
            if (r == BZ_STREAM_END)
                return true;
            if (r != BZ_FINISH_OK)
                return false;
        }
    }
    Folder Describe(uint64_t unpackSize) const override {
        Folder f;
        f.coders.push_back(Coder{kIdBzip2, 1, 1, {}});
        f.packedStreams = {0};
        f.unpackSizes = {unpackSize};
        return f;
    }

private:
    bool Step(int action) {
        bz_.next_out = reinterpret_cast<char*>(out_.data());
        bz_.avail_out = static_cast<unsigned>(out_.size());
        int r = BZ2_bzCompress(&bz_, action);
        size_t got = out_.size() - bz_.avail_out;
        if (got && !sink_(out_.data(), got))
            return false;
        return r == BZ_RUN_OK;
    }
    ByteSink sink_;
    bz_stream bz_{};
    bool init_ = false;
    std::vector<uint8_t> out_ = std::vector<uint8_t>(1 << 18);
};

// PPMd and BCJ2: our own folder encoders.
class CodecEncoder : public Encoder {
public:
    explicit CodecEncoder(std::unique_ptr<szc::FolderEncoder> e) : e_(std::move(e)) {}
    bool Init(uint64_t totalSize) override { return Check(e_->Init(totalSize)); }
    void BeginFile(uint64_t size) override { e_->BeginFile(size); }
    bool Write(const uint8_t* p, size_t n) override { return Check(e_->Write(p, n)); }
    bool Finish() override { return Check(e_->Finish()); }
    Folder Describe(uint64_t unpackSize) const override { return e_->Describe(unpackSize); }
    std::vector<uint64_t> PackSizes(uint64_t) const override { return e_->PackSizes(); }

private:
    bool Check(bool ok) {
        noMemory = e_->noMemory;
        return ok;
    }
    std::unique_ptr<szc::FolderEncoder> e_;
};

// The archive's header: mostly UTF-16 names and 8-byte numbers, with long runs (times,
// attributes, sizes). Our LZMA2 encoder with literal contexts of one bit and two-byte positions
// (which suit the 16-bit characters) and matches up to the longest length packs it about 8 %
// smaller than liblzma at its default settings.
std::unique_ptr<Encoder> MakeHeaderEncoder(ByteSink sink, bool roomy) {
    return std::make_unique<CodecEncoder>(
        szc::MakeLzma2FolderEncoder(std::move(sink), [roomy](uint64_t totalSize) {
            szc::LzmaParams p = szc::LzmaParams::ForLevel(9, totalSize);
            if (roomy)
                p.threads = 2;
            szc::FitLzmaParams(p, totalSize,
                               roomy ? kRoomyHeaderEncoderMemory : kHeaderEncoderMemory);
            p.Deepen();
            p.lc = 1;
            p.lp = 1;
            p.pb = 1;
            return p;
        }));
}

// The high LZMA2 levels use our own encoder, which compresses better and faster there than
// liblzma; the lower ones stay with liblzma.
bool OwnLzma(const WriteOptions& o) {
    return o.method == Method::Lzma2 && o.level >= 7;
}

std::unique_ptr<Encoder> MakeEncoder(const WriteOptions& o, bool bcj, ByteSink sink) {
    switch (o.method) {
    case Method::Copy:
        return std::make_unique<CopyEncoder>(std::move(sink));
    case Method::Bzip2:
        return std::make_unique<Bzip2Encoder>(std::move(sink));
    case Method::Ppmd:
        return std::make_unique<CodecEncoder>(szc::MakePpmdFolderEncoder(std::move(sink), bcj));
    case Method::Bcj2:
        return std::make_unique<CodecEncoder>(szc::MakeBcj2FolderEncoder(std::move(sink), o.level));
    case Method::Lzma2:
        break;
    }
    if (OwnLzma(o)) {
        // A solid block is compressed alone, its match finder and coder on two threads; one
        // folder per file runs several folders at once instead, each on one thread and in
        // bounded memory (large files get a smaller dictionary). Machine code goes through
        // BCJ2, whose separate call and jump streams pack better than the x86 filter's output.
        uint32_t threads = o.solid && o.threads > 1 ? 2 : 1;
        uint64_t limit = o.solid ? 0 : kFileEncoderMemory;
        // Solid blocks take four bits of the previous byte as the literal context instead of
        // three: on the corpus the block of machine code (its BCJ2 main stream) packs 8 KB
        // and the block of everything else 11.5 KB smaller. Files compressed one by one keep
        // three, as their few bytes would spread over twice the contexts.
        const uint32_t lc = o.solid ? 4 : 3;
        // Files compressed one by one at the maximum level search as deep as LZMA allows: their
        // trees are small, and the threads have time to spare (the corpus packs 58 KB smaller
        // for a tenth more time, still under 7zz's).
        const bool deep = !o.solid && o.level >= 9;
        if (bcj)
            return std::make_unique<CodecEncoder>(szc::MakeBcj2FolderEncoder(
                std::move(sink), o.level, true, threads, limit, lc, deep));
        return std::make_unique<CodecEncoder>(
            szc::MakeLzma2FolderEncoder(std::move(sink), o.level, false, threads, limit, lc, deep));
    }
    return std::make_unique<LzmaEncoder>(std::move(sink), o.level, bcj);
}

// Where the data of an entry to compress comes from.
struct Source {
    size_t item;         // index into the items
    uint64_t size;       // expected size
    int fd = -1;         // decoded data of an old folder (spill file), or -1 for diskPath
    uint64_t offset = 0; // in fd
    bool code = false;   // machine code for the x86 filter
    uint32_t weight = arc::Progress::kPlainWeight; // effort per byte, see Lzma2Weight
};

struct FolderPlan {
    std::vector<Source> sources;
    bool bcj = false;
    uint64_t total = 0;
};

struct FolderDone {
    Folder folder;
    uint64_t packSize = 0;
    std::vector<uint64_t> packSizes; // per packed stream; they add up to packSize
    std::vector<size_t> items;
    std::vector<uint64_t> sizes;
    std::vector<uint32_t> crcs;
};

// What the first bytes of a file say about its data.
enum class DataKind { X86Code, StaticLibrary, Packed, Other };

DataKind SniffData(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return DataKind::Other;
    uint8_t h[20] = {};
    ssize_t r = pread(fd, h, sizeof h, 0);
    close(fd);
    const size_t n = r > 0 ? static_cast<size_t>(r) : 0;
    auto starts = [&](std::initializer_list<uint8_t> magic, size_t at = 0) {
        return n >= at + magic.size() && std::equal(magic.begin(), magic.end(), h + at);
    };
    if (starts({0x7F, 'E', 'L', 'F'}))
        return n >= 20 && ((h[18] | (h[19] << 8)) == 3 || (h[18] | (h[19] << 8)) == 62)
                   ? DataKind::X86Code
                   : DataKind::Other;
    if (starts({'!', '<', 'a', 'r', 'c', 'h', '>', '\n'}))
        return DataKind::StaticLibrary;
    if (starts({'M', 'Z'}))
        return DataKind::X86Code;
    // Compressed formats: gzip, ZIP (also JAR), Java modules, PNG, JPEG, GIF, xz, bzip2, 7z,
    // zstd, lz4, Ogg, MP3, and ISO media (MP4 and kin).
    if (starts({0x1F, 0x8B}) || starts({'P', 'K', 3, 4}) || starts({'J', 'M', 1, 0}) ||
        starts({0x89, 'P', 'N', 'G'}) || starts({0xFF, 0xD8, 0xFF}) || starts({'G', 'I', 'F', '8'}) ||
        starts({0xFD, '7', 'z', 'X', 'Z', 0}) || starts({'B', 'Z', 'h'}) ||
        starts({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}) || starts({0x28, 0xB5, 0x2F, 0xFD}) ||
        starts({0x04, 0x22, 0x4D, 0x18}) || starts({'O', 'g', 'g', 'S'}) || starts({'I', 'D', '3'}) ||
        starts({'f', 't', 'y', 'p'}, 4))
        return DataKind::Packed;
    return DataKind::Other;
}

// True for files whose machine code the x86 filter helps: ELF for x86/x86-64, static libraries
// and PE images.
// staticLibraries: whether archives of object files count. Their calls are not yet linked
// (zero displacements), which the filters would turn into varying addresses.
bool IsX86Code(DataKind kind, bool staticLibraries) {
    return kind == DataKind::X86Code || (kind == DataKind::StaticLibrary && staticLibraries);
}

// How long the LZMA2 encoder takes over a byte of each kind of data, in thousandths of the
// time of other data, for the estimate of the effort a command still needs: data already
// compressed passes in well under half the time. Files also cost beyond their bytes: a stretch
// of small files goes slower than its bytes alone say, about as if each file held kFileEffort
// bytes more; and once every byte is read, the encoder's look-ahead, the end of the stream and
// the header take about kClosingEffort a file. Measured on the benchmark corpus at the maximum
// level, quiet and with another program busy on one core, with the time left it gives checked
// against the time really left.
uint32_t Lzma2Weight(DataKind kind) {
    return kind == DataKind::Packed ? 400 : arc::Progress::kPlainWeight;
}
constexpr uint64_t kFileEffort = 1500 * arc::Progress::kPlainWeight;   // thousandths
constexpr uint64_t kClosingEffort = 125 * arc::Progress::kPlainWeight; // thousandths

std::string Extension(const std::string& name) {
    size_t slash = name.rfind('/');
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::string();
    return name.substr(dot + 1);
}

struct Shared {
    std::mutex mu;
    std::atomic<bool> stop{false};
    WriteResult result;
    void Fail(WriteFailure f, int err, const std::string& path = std::string()) {
        std::lock_guard<std::mutex> lock(mu);
        if (result.failure == WriteFailure::None) {
            result.failure = f;
            result.err = err;
            result.path = path;
        }
        stop = true;
    }
};

// Compresses one planned folder into sink; fills done. False when it failed (recorded in sh).
// With a split, the files are taken one by one from it, so that another thread can take over
// the ones not started yet.
bool EncodeFolder(const FolderPlan& plan, const std::vector<WriteItem>& items,
                  const WriteOptions& o, const ByteSink& sink, FolderDone& done, Shared& sh,
                  arc::Progress& progress, WorkSplit* split = nullptr,
                  WorkSplit::Running* running = nullptr) {
    uint64_t packed = 0;
    bool sinkFailed = false;
    ByteSink counting = [&](const uint8_t* p, size_t n) {
        packed += n;
        if (!sink(p, n)) {
            sinkFailed = true;
            return false;
        }
        return true;
    };
    auto enc = MakeEncoder(o, plan.bcj, counting);
    if (!enc->Init(plan.total)) {
        sh.Fail(WriteFailure::NoMemory, ENOMEM);
        return false;
    }
    auto encodeFailed = [&]() {
        if (sinkFailed)
            sh.Fail(WriteFailure::Write, errno);
        else
            sh.Fail(WriteFailure::NoMemory, ENOMEM);
        return false;
    };
    std::vector<uint8_t> buf(kIoChunk);
    uint64_t unpack = 0;
    bool stopped = false;
    uint32_t weight = arc::Progress::kPlainWeight; // of the file being read
    // Hands a block read from the source to the encoder piece by piece, reporting each.
    auto feed = [&](const uint8_t* p, size_t n) {
        while (n > 0) {
            size_t c = std::min(n, kProgressPiece);
            if (!enc->Write(p, c))
                return false;
            if (!progress.Advance(c, weight) || sh.stop) {
                stopped = true;
                return false;
            }
            p += c;
            n -= c;
        }
        return true;
    };
    auto feedFailed = [&]() {
        if (stopped) {
            if (progress.Stopped())
                sh.Fail(WriteFailure::Stopped, 0);
            return false;
        }
        return encodeFailed();
    };
    for (size_t index = 0;; index++) {
        if (split ? !split->NextFile(*running, index) : index >= plan.sources.size())
            break;
        const Source& s = plan.sources[index];
        if (sh.stop)
            return false;
        const WriteItem& it = items[s.item];
        if (!progress.BeginEntry(it.name)) {
            sh.Fail(WriteFailure::Stopped, 0);
            return false;
        }
        weight = s.weight;
        if (o.method == Method::Lzma2)
            progress.AddWork(kFileEffort);
        enc->BeginFile(s.size);
        uint32_t crc = 0;
        uint64_t got = 0;
        if (s.fd >= 0) {
            while (got < s.size) {
                size_t c = static_cast<size_t>(std::min<uint64_t>(s.size - got, buf.size()));
                ssize_t r = pread(s.fd, buf.data(), c, static_cast<off_t>(s.offset + got));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0) {
                    sh.Fail(WriteFailure::Write, r < 0 ? errno : EIO);
                    return false;
                }
                crc = Crc32(buf.data(), static_cast<size_t>(r), crc);
                if (!feed(buf.data(), static_cast<size_t>(r)))
                    return feedFailed();
                got += static_cast<uint64_t>(r);
            }
        } else {
            int fd = open(it.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                sh.Fail(WriteFailure::OpenSource, errno, it.diskPath);
                return false;
            }
            struct stat atOpen {};
            if (fstat(fd, &atOpen) != 0) {
                int e = errno;
                close(fd);
                sh.Fail(WriteFailure::ReadSource, e, it.diskPath);
                return false;
            }
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            for (;;) {
                ssize_t r = ::read(fd, buf.data(), buf.size());
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0) {
                    int e = errno;
                    close(fd);
                    sh.Fail(WriteFailure::ReadSource, e, it.diskPath);
                    return false;
                }
                if (r == 0)
                    break;
                crc = Crc32(buf.data(), static_cast<size_t>(r), crc);
                if (!feed(buf.data(), static_cast<size_t>(r))) {
                    close(fd);
                    return feedFailed();
                }
                got += static_cast<uint64_t>(r);
            }
            const bool unchanged = arc::SourceUnchanged(fd, atOpen, got);
            close(fd);
            if (!unchanged) {
                sh.Fail(WriteFailure::Changed, 0, it.diskPath);
                return false;
            }
        }
        unpack += got;
        progress.EndEntry();
        done.items.push_back(s.item);
        done.sizes.push_back(got);
        done.crcs.push_back(crc);
    }
    if (!enc->Finish())
        return encodeFailed();
    done.folder = enc->Describe(unpack);
    done.packSize = packed;
    done.packSizes = enc->PackSizes(packed);
    return true;
}

bool FailWrite(WriteResult& result, WriteFailure f, int err, const std::string& path = {}) {
    result.failure = f;
    result.err = err;
    result.path = path;
    return false;
}

} // namespace

bool WriteArchive(int fd, const std::vector<WriteItem>& items, const Archive* old, int oldFd,
                  const WriteOptions& o, WriteResult& result) {
    result = WriteResult{};
    Output out(fd);
    uint8_t zero[kSignatureHeaderSize] = {};
    if (!out.Write(zero, sizeof zero))
        return FailWrite(result, WriteFailure::Write, out.err);

    // Which old folders are carried over whole: every file of theirs is still wanted.
    std::vector<int64_t> itemOfOld;
    std::vector<bool> folderWhole;
    if (old) {
        itemOfOld.assign(old->files.size(), -1);
        for (size_t i = 0; i < items.size(); i++) {
            int64_t oi = items[i].oldIndex;
            if (oi >= 0 && static_cast<size_t>(oi) < old->files.size())
                itemOfOld[static_cast<size_t>(oi)] = static_cast<int64_t>(i);
        }
        folderWhole.assign(old->folders.size(), true);
        for (size_t f = 0; f < old->files.size(); f++) {
            int64_t fo = old->fileFolder[f];
            if (fo >= 0 && itemOfOld[f] < 0)
                folderWhole[static_cast<size_t>(fo)] = false;
        }
    }

    Archive ar;
    std::vector<FileEntry> streamFiles; // files with data, in folder order
    std::vector<FileEntry> emptyFiles;
    auto entryFor = [&](const WriteItem& it) {
        FileEntry e;
        e.name = it.name;
        e.isDir = it.isDir;
        e.mtimeDefined = true;
        e.mtime = it.mtime;
        e.attribDefined = true;
        e.attrib = it.attrib;
        return e;
    };

    // 1. Old folders kept whole: copy their packed streams unchanged.
    if (old) {
        for (size_t f = 0; f < old->folders.size(); f++) {
            if (!folderWhole[f] || old->folderFirstFile[f] < 0)
                continue;
            const Folder& fo = old->folders[f];
            uint64_t firstPs = old->folderFirstPackStream[f];
            for (size_t k = 0; k < fo.packedStreams.size(); k++) {
                uint64_t ps = firstPs + k;
                if (!out.CopyFrom(oldFd, old->packStreamOffsets[ps], old->packSizes[ps]))
                    return FailWrite(result,
                                     out.readError ? WriteFailure::OldArchive : WriteFailure::Write,
                                     out.err);
                ar.packSizes.push_back(old->packSizes[ps]);
            }
            ar.folders.push_back(fo);
            ar.numUnpackStreams.push_back(old->numUnpackStreams[f]);
            for (size_t fi = static_cast<size_t>(old->folderFirstFile[f]); fi < old->files.size();
                 fi++) {
                if (old->fileFolder[fi] != static_cast<int64_t>(f))
                    continue;
                FileEntry e = entryFor(items[static_cast<size_t>(itemOfOld[fi])]);
                e.hasStream = true;
                e.size = old->files[fi].size;
                e.crcDefined = old->files[fi].crcDefined;
                e.crc = old->files[fi].crc;
                streamFiles.push_back(e);
            }
        }
    }

    // 2. Old files of partly replaced folders: decode those folders into spill files.
    SpillFiles spills;
    std::vector<Source> sources;
    if (old) {
        std::map<size_t, std::pair<int, uint64_t>> oldData; // old file -> (spill fd, offset)
        for (size_t f = 0; f < old->folders.size(); f++) {
            if (folderWhole[f])
                continue;
            bool needed = false;
            for (size_t fi = 0; fi < old->files.size(); fi++)
                if (old->fileFolder[fi] == static_cast<int64_t>(f) && itemOfOld[fi] >= 0)
                    needed = true;
            if (!needed)
                continue;
            if (!CanDecode(old->folders[f]))
                return FailWrite(result, WriteFailure::OldArchive, ENOTSUP);
            // The decoded folder goes to a spill file that the sources read back by offset.
            int tfd = OpenSpillFile(o.spoolDir);
            if (tfd < 0)
                return FailWrite(result, WriteFailure::Write, errno);
            spills.fds.push_back(tfd);
            Output tout(tfd);
            Status st = DecodeFolder(oldFd, *old, f,
                                     [&](const uint8_t* d, size_t n) { return tout.Write(d, n); });
            if (st == Status::Aborted || !tout.Flush())
                return FailWrite(result, WriteFailure::Write, tout.err);
            if (st != Status::Ok)
                return FailWrite(result, WriteFailure::OldArchive, EIO);
            uint64_t off = 0;
            for (size_t fi = 0; fi < old->files.size(); fi++) {
                if (old->fileFolder[fi] != static_cast<int64_t>(f))
                    continue;
                oldData[fi] = {tfd, off};
                off += old->files[fi].size;
            }
        }
        for (size_t i = 0; i < items.size(); i++) {
            int64_t oi = items[i].oldIndex;
            if (oi < 0)
                continue;
            const FileEntry& fe = old->files[static_cast<size_t>(oi)];
            int64_t fo = old->fileFolder[static_cast<size_t>(oi)];
            if (!fe.hasStream || fo < 0 || folderWhole[static_cast<size_t>(fo)])
                continue;
            auto d = oldData.at(static_cast<size_t>(oi));
            sources.push_back(Source{i, fe.size, d.first, d.second});
        }
    }

    // 3. Entries without data, and new files.
    for (size_t i = 0; i < items.size(); i++) {
        const WriteItem& it = items[i];
        if (it.oldIndex >= 0) {
            const FileEntry& fe = old->files[static_cast<size_t>(it.oldIndex)];
            if (!fe.hasStream) {
                FileEntry e = entryFor(it);
                e.hasStream = false;
                emptyFiles.push_back(e);
            }
            continue;
        }
        if (it.isDir || it.size == 0) {
            FileEntry e = entryFor(it);
            e.hasStream = false;
            emptyFiles.push_back(e);
            continue;
        }
        sources.push_back(Source{i, it.size, -1, 0});
    }

    // What each file's first bytes say: machine code for the x86 filter and, for LZMA2, what
    // its bytes cost, for the effort the progress reports.
    const bool weighed = o.method == Method::Lzma2;
    uint64_t work = 0; // thousandths
    for (Source& s : sources) {
        if ((o.method == Method::Lzma2 || o.method == Method::Ppmd) && s.fd < 0) {
            const DataKind kind = SniffData(items[s.item].diskPath);
            s.code = IsX86Code(kind, !OwnLzma(o));
            if (weighed)
                s.weight = Lzma2Weight(kind);
        }
        work += s.size * s.weight + (weighed ? kFileEffort + kClosingEffort : 0);
    }

    // 4. Plan folders: one per file, or solid blocks grouped by kind and extension.
    std::vector<FolderPlan> plans;
    if (!o.solid) {
        for (const Source& s : sources) {
            FolderPlan p;
            p.bcj = s.code;
            p.total = s.size;
            p.sources.push_back(s);
            plans.push_back(std::move(p));
        }
    } else if (!sources.empty()) {
        std::vector<std::pair<bool, Source>> tagged;
        uint64_t total = 0, codeTotal = 0;
        for (const Source& s : sources) {
            const bool code = s.code;
            tagged.emplace_back(code, s);
            total += s.size;
            if (code)
                codeTotal += s.size;
        }
        // A little machine code is not worth a block of its own.
        if (codeTotal < (1u << 20))
            for (auto& t : tagged)
                t.first = false;
        std::stable_sort(tagged.begin(), tagged.end(), [&](const auto& a, const auto& b) {
            if (a.first != b.first)
                return a.first > b.first;
            std::string ea = Extension(items[a.second.item].name),
                        eb = Extension(items[b.second.item].name);
            if (ea != eb)
                return ea < eb;
            return items[a.second.item].name < items[b.second.item].name;
        });
        // Independent blocks let every thread work. Each kind of data (machine code, the
        // rest) is cut into blocks of about one size; the fewest blocks are taken whose
        // largest-first schedule keeps every thread busy to within a tenth of the ideal.
        std::vector<uint64_t> kindTotals;
        for (size_t k = 0; k < tagged.size(); k++) {
            if (k == 0 || tagged[k].first != tagged[k - 1].first)
                kindTotals.push_back(0);
            kindTotals.back() += tagged[k].second.size;
        }
        std::vector<uint64_t> kindBlocks(kindTotals.size(), 1);
        // Our own LZMA2 encoder spreads one block over two threads: one block per kind of
        // data then compresses best and needs one dictionary at a time.
        if (o.threads > 1 && o.method != Method::Copy && !OwnLzma(o)) {
            for (uint64_t n = o.threads; n <= 8ull * o.threads; n++) {
                uint64_t size = std::max<uint64_t>(kMinSolidBlock, total / n);
                std::vector<uint64_t> blocks, counts;
                for (uint64_t kt : kindTotals) {
                    uint64_t c = std::max<uint64_t>(1, (kt + size / 2) / size);
                    counts.push_back(c);
                    for (uint64_t q = 0; q < c; q++)
                        blocks.push_back(kt / c);
                }
                std::sort(blocks.rbegin(), blocks.rend());
                std::vector<uint64_t> load(o.threads, 0);
                for (uint64_t bsz : blocks)
                    *std::min_element(load.begin(), load.end()) += bsz;
                kindBlocks = counts;
                if (*std::max_element(load.begin(), load.end()) * 10 <= total * 11 / o.threads ||
                    size == kMinSolidBlock)
                    break;
            }
        }
        size_t i = 0, kind = 0;
        while (i < tagged.size()) {
            size_t j = i;
            uint64_t kindTotal = 0;
            while (j < tagged.size() && tagged[j].first == tagged[i].first)
                kindTotal += tagged[j++].second.size;
            uint64_t target = kindTotal / kindBlocks[kind++];
            FolderPlan cur;
            for (; i < j; i++) {
                if (!cur.sources.empty() && cur.total >= target) {
                    plans.push_back(std::move(cur));
                    cur = FolderPlan{};
                }
                cur.bcj = tagged[i].first;
                cur.total += tagged[i].second.size;
                cur.sources.push_back(tagged[i].second);
            }
            if (!cur.sources.empty())
                plans.push_back(std::move(cur));
        }
    }

    // 5. Compress. One worker writes straight into the archive; several keep each folder's
    // output aside and append it whole, in the order the folders finish.
    unsigned threads =
        std::max(1u, std::min<unsigned>(o.threads, static_cast<unsigned>(plans.size())));
    if (o.method == Method::Copy || (OwnLzma(o) && o.solid))
        threads = 1;
    arc::Progress noReports;
    arc::Progress& progress = o.progress ? *o.progress : noReports;
    {
        uint64_t bytes = 0;
        for (const Source& s : sources)
            bytes += s.size;
        progress.SetTotal(bytes, static_cast<uint32_t>(sources.size()));
        if (weighed)
            progress.SetWorkTotal(work);
    }
    Shared sh;
    std::vector<FolderDone> doneList;
    if (threads == 1) {
        for (const FolderPlan& p : plans) {
            FolderDone d;
            ByteSink direct = [&](const uint8_t* b, size_t n) { return out.Write(b, n); };
            if (!EncodeFolder(p, items, o, direct, d, sh, progress))
                break;
            doneList.push_back(std::move(d));
        }
    } else {
        // Large folders first, largest first, so that the last folders to finish are small;
        // then the others in the order they came. The folders go into the archive as they
        // finish and the header lists the files in that order: files of one folder on disk
        // then stay together, and their names pack far better in the header.
        std::vector<size_t> order(plans.size());
        for (size_t i = 0; i < order.size(); i++)
            order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const uint64_t ta = plans[a].total >= kLargeFolder ? plans[a].total : 0;
            const uint64_t tb = plans[b].total >= kLargeFolder ? plans[b].total : 0;
            return ta > tb;
        });
        // With one folder per file, large folders run one at a time: while one thread
        // compresses a large file, the other takes the small ones, so that two large encoders
        // are never in memory at once. A thread that finds only large folders left while the
        // other runs one is done; that one takes the rest.
        const size_t largeCount = static_cast<size_t>(std::count_if(
            plans.begin(), plans.end(), [](const FolderPlan& p) { return p.total >= kLargeFolder; }));
        std::mutex pickMu;
        size_t nextLarge = 0, nextSmall = largeCount;
        bool largeRunning = false;
        auto pick = [&](bool& large) -> const FolderPlan* {
            std::lock_guard<std::mutex> lock(pickMu);
            large = nextLarge < largeCount && (o.solid || !largeRunning);
            if (large) {
                largeRunning = true;
                return &plans[order[nextLarge++]];
            }
            if (nextSmall < order.size())
                return &plans[order[nextSmall++]];
            return nullptr;
        };
        WorkSplit split;
        std::mutex takenMu;
        std::list<FolderPlan> taken; // parts taken over from other threads' folders
        auto loop = [&]() {
            for (;;) {
                bool large = false;
                const FolderPlan* plan = pick(large);
                if (!plan) {
                    // Nothing left to start: take over half of what another thread has not
                    // started yet, so that no thread idles while another has far to go.
                    auto t = split.Take(kMinTaken);
                    if (t) {
                        const auto& from = *static_cast<const FolderPlan*>(t->tag);
                        FolderPlan tail;
                        tail.bcj = from.bcj;
                        tail.total = t->bytes;
                        tail.sources.assign(from.sources.begin() + static_cast<ptrdiff_t>(t->begin),
                                            from.sources.begin() + static_cast<ptrdiff_t>(t->end));
                        std::lock_guard<std::mutex> lock(takenMu);
                        taken.push_back(std::move(tail));
                        plan = &taken.back();
                    }
                }
                if (!plan || sh.stop)
                    return;
                const FolderPlan& p = *plan;
                Spool spool(o.spoolDir);
                FolderDone d;
                ByteSink sink = [&](const uint8_t* b, size_t n) { return spool.Write(b, n); };
                std::vector<uint64_t> sizes;
                for (const Source& src : p.sources)
                    sizes.push_back(src.size);
                WorkSplit::Running* running = split.Begin(&p, std::move(sizes));
                const bool encoded =
                    EncodeFolder(p, items, o, sink, d, sh, progress, &split, running);
                split.End(running);
                if (large) {
                    std::lock_guard<std::mutex> lock(pickMu);
                    largeRunning = false;
                }
                if (!encoded)
                    return;
                std::lock_guard<std::mutex> lock(sh.mu);
                if (sh.stop)
                    return;
                if (!spool.CopyTo(out)) {
                    if (sh.result.failure == WriteFailure::None) {
                        sh.result.failure = WriteFailure::Write;
                        sh.result.err = out.err ? out.err : errno;
                    }
                    sh.stop = true;
                    return;
                }
                doneList.push_back(std::move(d));
            }
        };
        // A failure to allocate inside a thread must end the call, not the process.
        std::mutex runningMu;
        std::condition_variable runningCv;
        unsigned running = threads;
        auto worker = [&]() {
            try {
                loop();
            } catch (...) {
                sh.Fail(WriteFailure::NoMemory, ENOMEM);
            }
            std::lock_guard<std::mutex> lock(runningMu);
            running--;
            runningCv.notify_all();
        };
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; t++)
            pool.emplace_back(worker);
        // The workers only count; this thread passes their progress on to the caller's
        // callback and carries its answer back to them.
        {
            std::unique_lock<std::mutex> lock(runningMu);
            while (running > 0) {
                runningCv.wait_for(lock, std::chrono::milliseconds(50));
                if (running == 0)
                    break;
                lock.unlock();
                if (!progress.Poll())
                    sh.Fail(WriteFailure::Stopped, 0);
                lock.lock();
            }
        }
        for (auto& t : pool)
            t.join();
        // The workers' heaps still hold what their many small encoders freed; hand it back
        // before the header, its encoder and the list of every file take their share.
        malloc_trim(0);
    }
    if (sh.result.failure != WriteFailure::None) {
        result = sh.result;
        return false;
    }
    // With one folder per file, every new LZMA2 folder states the largest dictionary any of
    // them uses. The size only tells a reader how much history to keep, never more than the
    // largest file here needs, and the same coder description repeated for thousands of
    // files packs smaller in the header.
    if (!o.solid) {
        uint8_t dictProp = 0;
        for (const FolderDone& d : doneList)
            for (const Coder& c : d.folder.coders)
                if (c.id == kIdLzma2 && c.props.size() == 1)
                    dictProp = std::max(dictProp, c.props[0]);
        for (FolderDone& d : doneList)
            for (Coder& c : d.folder.coders)
                if (c.id == kIdLzma2 && c.props.size() == 1)
                    c.props[0] = dictProp;
    }
    for (FolderDone& d : doneList) {
        ar.packSizes.insert(ar.packSizes.end(), d.packSizes.begin(), d.packSizes.end());
        ar.folders.push_back(d.folder);
        ar.numUnpackStreams.push_back(d.items.size());
        for (size_t k = 0; k < d.items.size(); k++) {
            FileEntry e = entryFor(items[d.items[k]]);
            e.hasStream = true;
            e.size = d.sizes[k];
            e.crcDefined = true;
            e.crc = d.crcs[k];
            streamFiles.push_back(e);
        }
    }
    // Folders first (data order), then entries without data.
    ar.files = std::move(streamFiles);
    ar.files.insert(ar.files.end(), emptyFiles.begin(), emptyFiles.end());
    ar.packPos = 0;

    // 6. The header, packed with LZMA2 when that makes it smaller.
    std::vector<uint8_t> header = BuildHeader(ar);
    uint64_t headerPos = out.Pos() - kSignatureHeaderSize;
    if (o.compressHeader && header.size() > 128) {
        Spool packed(o.spoolDir);
        // At the high levels the header gets our encoder (about 0.4 s per MB of header more
        // than liblzma, for about 8 % less); below, liblzma's quick default settings.
        ByteSink toSpool = [&](const uint8_t* b, size_t n) { return packed.Write(b, n); };
        std::unique_ptr<Encoder> enc;
        if (o.level >= 7)
            enc = MakeHeaderEncoder(toSpool, o.solid && o.threads > 1);
        else
            enc = std::make_unique<LzmaEncoder>(toSpool, 7, false);
        if (enc->Init(header.size()) && enc->Write(header.data(), header.size()) &&
            enc->Finish() && packed.Size() + 64 < header.size()) {
            Folder f = enc->Describe(header.size());
            f.crcDefined = true;
            f.crc = Crc32(header.data(), header.size());
            if (!packed.CopyTo(out))
                return FailWrite(result, WriteFailure::Write, out.err);
            header = BuildEncodedHeader(headerPos, packed.Size(), f);
            headerPos = out.Pos() - kSignatureHeaderSize;
        }
    }
    if (!out.Write(header.data(), header.size()) || !out.Flush())
        return FailWrite(result, WriteFailure::Write, out.err);
    uint8_t sig[kSignatureHeaderSize];
    BuildSignatureHeader(headerPos, header.size(), Crc32(header.data(), header.size()), sig);
    if (pwrite(fd, sig, sizeof sig, 0) != static_cast<ssize_t>(sizeof sig))
        return FailWrite(result, WriteFailure::Write, errno);
    if (weighed)
        progress.AddWork(kClosingEffort * sources.size());
    return true;
}

} // namespace sz
