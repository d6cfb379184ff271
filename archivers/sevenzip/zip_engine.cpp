// ZIP archives through libzip: store and deflate, AES-256 for a password, add and update.
#include "engines.h"

#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace szlib {

namespace {

// Stored names that are UTF-8 carry the UTF-8 flag; other bytes are stored as they are.
zip_flags_t NameEncoding(const std::string& name) {
    return arc::IsUtf8(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
}

} // namespace

std::string ZipEntryName(zip_t* za, uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
        if (raw && !arc::IsUtf8(raw)) return raw;
    }
    const char* name = zip_get_name(za, index, 0);
    return name ? name : "";
}

namespace {

// What went wrong while libzip pulled data from our sources during zip_close.
struct SourceFailure {
    std::string path;
    int err = 0;
    bool open = false;
    bool changed = false; // truncated, grown or rewritten while it was read
};


// A source that reads a file from disk and remembers which file failed and why.
// libzip asks for 8 KiB at a time; the file is read in pieces of kInputPiece into a buffer
// that serves those requests, and a short read (the end of a regular file) ends it without a
// further call.
constexpr size_t kInputPiece = 256 * 1024;

struct FileSource {
    std::string path;
    std::string name; // as stored
    uint64_t size = 0;
    time_t mtime = 0;
    int fd = -1;
    struct stat atOpen {};
    uint64_t read = 0;
    zip_error_t error;
    SourceFailure* failure = nullptr;
    arc::Progress* progress = nullptr;
    // libzip reads one source after the other: they share one buffer of kInputPiece bytes,
    // of which this source uses the first `piece`.
    std::vector<uint8_t>* buffer = nullptr;
    size_t piece = 0;
    size_t bufferPos = 0, bufferEnd = 0;
    bool atEnd = false;
};

zip_int64_t FileSourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<FileSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        if (!s->progress->BeginEntry(s->name)) {
            zip_error_set(&s->error, ZIP_ER_READ, ECANCELED);
            return -1;
        }
        s->fd = open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) {
            if (s->failure->path.empty()) {
                s->failure->path = s->path;
                s->failure->err = errno;
                s->failure->open = true;
            }
            zip_error_set(&s->error, ZIP_ER_OPEN, errno);
            return -1;
        }
        s->read = 0;
        if (fstat(s->fd, &s->atOpen) != 0) {
            if (s->failure->path.empty()) {
                s->failure->path = s->path;
                s->failure->err = errno;
            }
            zip_error_set(&s->error, ZIP_ER_READ, errno);
            return -1;
        }
        posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        s->bufferPos = s->bufferEnd = 0;
        s->atEnd = false;
        // A piece of the file's size and one byte more, so that the read that fills it also
        // finds the end of a small file.
        if (s->buffer->size() < kInputPiece)
            s->buffer->resize(kInputPiece);
        s->piece = static_cast<size_t>(std::min<uint64_t>(s->size + 1, kInputPiece));
        return 0;
    case ZIP_SOURCE_READ: {
        if (s->bufferPos == s->bufferEnd && !s->atEnd) {
            for (;;) {
                ssize_t r = ::read(s->fd, s->buffer->data(), s->piece);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0) {
                    if (s->failure->path.empty()) {
                        s->failure->path = s->path;
                        s->failure->err = errno;
                    }
                    zip_error_set(&s->error, ZIP_ER_READ, errno);
                    return -1;
                }
                s->bufferPos = 0;
                s->bufferEnd = static_cast<size_t>(r);
                s->atEnd = static_cast<size_t>(r) < s->piece;
                // A file that grew past its size at selection is read on in full pieces.
                if (!s->atEnd)
                    s->piece = kInputPiece;
                s->read += static_cast<uint64_t>(r);
                // At the end, a file that changed while it was read fails the archive rather
                // than leaving a mix of its old and new content in it.
                if (s->atEnd && !arc::SourceUnchanged(s->fd, s->atOpen, s->read)) {
                    if (s->failure->path.empty()) {
                        s->failure->path = s->path;
                        s->failure->changed = true;
                    }
                    zip_error_set(&s->error, ZIP_ER_READ, EIO);
                    return -1;
                }
                if (!s->progress->Advance(static_cast<uint64_t>(r))) {
                    zip_error_set(&s->error, ZIP_ER_READ, ECANCELED);
                    return -1;
                }
                break;
            }
        }
        size_t n = std::min<size_t>(len, s->bufferEnd - s->bufferPos);
        memcpy(data, s->buffer->data() + s->bufferPos, n);
        s->bufferPos += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0)
            close(s->fd);
        s->fd = -1;
        s->progress->EndEntry();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE;
        st->mtime = s->mtime;
        st->size = s->size;
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        if (s->fd >= 0)
            close(s->fd);
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Maximum compression: files are deflated whole by libdeflate (which packs tighter than zlib
// at its top level) on every core, ahead of libzip, which then stores the deflated bytes as
// they are. Files larger than kWholeFileLimit are left to libzip's zlib.
constexpr uint64_t kWholeFileLimit = 96ull << 20;
constexpr uint64_t kInFlightLimit = 192ull << 20;
constexpr int kMaxLevel = 12;

class Precompressor {
public:
    struct Job {
        std::string path;
        uint64_t size = 0; // expected
        bool ready = false;
        int err = 0;
        bool openFailed = false;
        bool changed = false; // truncated, grown or rewritten while it was read
        std::vector<uint8_t> data; // deflated
        uint64_t rawSize = 0;
        uint32_t crc = 0;
    };

    size_t Add(const std::string& path, uint64_t size) {
        Job j;
        j.path = path;
        j.size = size;
        jobs_.push_back(std::move(j));
        return jobs_.size() - 1;
    }
    // Jobs are compressed in this order: the order in which libzip will read them.
    void Start(std::vector<size_t> order, unsigned threads) {
        order_ = std::move(order);
        for (unsigned t = 0; t < threads; t++)
            workers_.emplace_back([this] { Work(); });
    }
    ~Precompressor() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& w : workers_)
            w.join();
    }
    Job& Wait(size_t job) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return jobs_[job].ready; });
        return jobs_[job];
    }
    // Waits like Wait, reporting to the progress account while it waits; nullptr when the
    // caller asked to stop meanwhile.
    Job* WaitReporting(size_t job, arc::Progress& progress) {
        std::unique_lock<std::mutex> lock(mu_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return jobs_[job].ready; })) {
            lock.unlock();
            bool goOn = progress.Poll();
            lock.lock();
            if (!goOn)
                return nullptr;
        }
        return &jobs_[job];
    }
    void Release(size_t job) {
        std::lock_guard<std::mutex> lock(mu_);
        Job& j = jobs_[job];
        if (j.ready && !j.data.empty()) {
            inFlight_ -= std::min(inFlight_, j.size);
            std::vector<uint8_t>().swap(j.data);
        }
        cv_.notify_all();
    }

private:
    void Work() {
        libdeflate_compressor* c = libdeflate_alloc_compressor(kMaxLevel);
        for (;;) {
            size_t job;
            {
                std::unique_lock<std::mutex> lock(mu_);
                cv_.wait(lock, [&] {
                    return stop_ || (next_ < order_.size() &&
                                     (inFlight_ == 0 ||
                                      inFlight_ + jobs_[order_[next_]].size <= kInFlightLimit));
                });
                if (stop_ || next_ >= order_.size())
                    break;
                job = order_[next_++];
                inFlight_ += jobs_[job].size;
            }
            Job& j = jobs_[job];
            Job out;
            out.path = j.path;
            out.size = j.size;
            try {
                Compress(c, out);
            } catch (...) { // out of memory: this file fails, the process goes on
                out.data.clear();
                out.err = ENOMEM;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                j.data = std::move(out.data);
                j.rawSize = out.rawSize;
                j.crc = out.crc;
                j.err = out.err;
                j.openFailed = out.openFailed;
                j.ready = true;
            }
            cv_.notify_all();
        }
        if (c)
            libdeflate_free_compressor(c);
    }
    static void Compress(libdeflate_compressor* c, Job& j) {
        int fd = open(j.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            j.err = errno;
            j.openFailed = true;
            return;
        }
        struct stat atOpen {};
        if (fstat(fd, &atOpen) != 0) {
            j.err = errno;
            close(fd);
            return;
        }
        std::vector<uint8_t> raw(static_cast<size_t>(j.size) + 1);
        size_t got = 0;
        for (;;) {
            if (got == raw.size())
                raw.resize(raw.size() * 2);
            ssize_t r = ::read(fd, raw.data() + got, raw.size() - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                j.err = errno;
                close(fd);
                return;
            }
            if (r == 0)
                break;
            got += static_cast<size_t>(r);
        }
        const bool unchanged = arc::SourceUnchanged(fd, atOpen, got);
        close(fd);
        if (!unchanged) {
            j.err = EIO;
            j.changed = true;
            return;
        }
        if (!c) {
            j.err = ENOMEM;
            return;
        }
        j.rawSize = got;
        j.crc = static_cast<uint32_t>(libdeflate_crc32(0, raw.data(), got));
        j.data.resize(libdeflate_deflate_compress_bound(c, got));
        size_t n = libdeflate_deflate_compress(c, raw.data(), got, j.data.data(), j.data.size());
        j.data.resize(n);
        if (n == 0 && got != 0)
            j.err = ENOMEM;
    }

    std::vector<Job> jobs_;
    std::vector<size_t> order_;
    size_t next_ = 0;
    uint64_t inFlight_ = 0;
    bool stop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
};

// A source handing libzip one file deflated by the Precompressor.
struct DeflatedSource {
    Precompressor* pre = nullptr;
    size_t job = 0;
    std::string name; // as stored
    time_t mtime = 0;
    size_t pos = 0;
    zip_error_t error;
    SourceFailure* failure = nullptr;
    arc::Progress* progress = nullptr;
};

zip_int64_t DeflatedSourceCallback(void* state, void* data, zip_uint64_t len,
                                   zip_source_cmd_t cmd) {
    auto* s = static_cast<DeflatedSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN: {
        Precompressor::Job* waited =
            s->progress->BeginEntry(s->name) ? s->pre->WaitReporting(s->job, *s->progress) : nullptr;
        if (!waited) {
            zip_error_set(&s->error, ZIP_ER_READ, ECANCELED);
            return -1;
        }
        Precompressor::Job& j = *waited;
        if (j.err) {
            if (s->failure->path.empty()) {
                s->failure->path = j.path;
                s->failure->err = j.err;
                s->failure->open = j.openFailed;
                s->failure->changed = j.changed;
            }
            zip_error_set(&s->error, j.openFailed ? ZIP_ER_OPEN : ZIP_ER_READ, j.err);
            return -1;
        }
        s->pos = 0;
        return 0;
    }
    case ZIP_SOURCE_READ: {
        Precompressor::Job& j = s->pre->Wait(s->job);
        size_t n = std::min<size_t>(static_cast<size_t>(len), j.data.size() - s->pos);
        memcpy(data, j.data.data() + s->pos, n);
        s->pos += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: {
        // The file was read whole by the precompressor; libzip has now taken all of it.
        bool goOn = s->progress->Advance(s->pre->Wait(s->job).rawSize);
        s->progress->EndEntry();
        s->pre->Release(s->job);
        if (!goOn) {
            zip_error_set(&s->error, ZIP_ER_READ, ECANCELED);
            return -1;
        }
        return 0;
    }
    case ZIP_SOURCE_STAT: {
        Precompressor::Job& j = s->pre->Wait(s->job);
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_MTIME;
        st->mtime = s->mtime;
        if (!j.err) {
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            st->size = j.rawSize;
            st->comp_size = j.data.size();
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = j.crc;
        }
        return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

zip_source_t* MakeFileSource(zip_t* za, const arc::SourceFile& f, SourceFailure* failure,
                             arc::Progress* progress, std::vector<uint8_t>* buffer) {
    auto* s = new FileSource;
    s->buffer = buffer;
    s->path = f.diskPath;
    s->name = f.storedName;
    s->progress = progress;
    s->size = static_cast<uint64_t>(f.st.st_size);
    s->mtime = f.st.st_mtime;
    s->failure = failure;
    zip_error_init(&s->error);
    zip_source_t* src = zip_source_function(za, FileSourceCallback, s);
    if (!src) {
        zip_error_fini(&s->error);
        delete s;
    }
    return src;
}

// The archive itself, for libzip to read the old archive from and to write the new one to.
// The new archive goes to a temporary file beside it (arc::AtomicFile) that replaces it only
// once complete. Writes gather in a buffer of kOutputPiece: libzip writes each local header,
// the data, then goes back to complete the header, and a header still in the buffer is
// completed there, so that the file gets a few large writes instead of several small writes
// and seeks per entry.
constexpr size_t kOutputPiece = 1 << 20;

struct ArchiveSource {
    std::string path;
    zip_error_t error;
    // Reading: positions count from base (the archive's start after a stub whose offsets were
    // not adjusted). libzip seeks before nearly every read and reads headers in small pieces;
    // reads are served from a window of kInputPiece bytes of the file, so that seeks cost no
    // call and small reads share one.
    int fd = -1;
    uint64_t base = 0;
    uint64_t fileSize = 0; // at opening
    time_t fileMtime = 0;
    uint64_t readPos = 0;
    std::vector<uint8_t> window;
    uint64_t windowStart = 0;
    size_t windowLength = 0;

    zip_int64_t Read(uint8_t* out, uint64_t len) {
        uint64_t done = 0;
        while (done < len) {
            if (readPos >= windowStart && readPos < windowStart + windowLength) {
                size_t at = static_cast<size_t>(readPos - windowStart);
                size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, windowLength - at));
                memcpy(out + done, window.data() + at, n);
                done += n;
                readPos += n;
                continue;
            }
            // A large request goes straight to the caller's buffer.
            if (len - done >= kInputPiece) {
                ssize_t r = pread(fd, out + done, static_cast<size_t>(len - done),
                                  static_cast<off_t>(base + readPos));
                if (r < 0 && errno == EINTR)
                    continue;
                if (r < 0) {
                    zip_error_set(&error, ZIP_ER_READ, errno);
                    return -1;
                }
                if (r == 0)
                    break;
                done += static_cast<uint64_t>(r);
                readPos += static_cast<uint64_t>(r);
                continue;
            }
            window.resize(kInputPiece);
            ssize_t r = pread(fd, window.data(), window.size(), static_cast<off_t>(base + readPos));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                zip_error_set(&error, ZIP_ER_READ, errno);
                return -1;
            }
            windowStart = readPos;
            windowLength = static_cast<size_t>(r);
            if (r == 0)
                break;
        }
        return static_cast<zip_int64_t>(done);
    }
    // Writing the new one: bytes of the file from bufferStart, not yet written.
    arc::AtomicFile out;
    std::vector<uint8_t> buffer;
    uint64_t bufferStart = 0;
    uint64_t writePos = 0;
    uint64_t writeEnd = 0;

    bool Flush() {
        size_t done = 0;
        while (done < buffer.size()) {
            ssize_t n = pwrite(out.fd(), buffer.data() + done, buffer.size() - done,
                               static_cast<off_t>(bufferStart + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                zip_error_set(&error, ZIP_ER_WRITE, n == 0 ? ENOSPC : errno);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        bufferStart += buffer.size();
        buffer.clear();
        out.Written(bufferStart);
        return true;
    }
    bool Write(const uint8_t* p, size_t n) {
        // A write outside the buffered range (back into a header already written, or after a
        // seek) starts a new buffer there.
        if (writePos < bufferStart || writePos > bufferStart + buffer.size()) {
            if (!Flush())
                return false;
            bufferStart = writePos;
        }
        size_t at = static_cast<size_t>(writePos - bufferStart);
        if (at + n > buffer.size())
            buffer.resize(at + n);
        memcpy(buffer.data() + at, p, n);
        writePos += n;
        writeEnd = std::max(writeEnd, writePos);
        if (buffer.size() >= kOutputPiece && writePos == bufferStart + buffer.size()) {
            if (!Flush())
                return false;
        }
        return true;
    }
};

zip_int64_t ArchiveSourceCallback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ArchiveSource*>(state);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        if (s->fd < 0)
            s->fd = open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->fd < 0) {
            zip_error_set(&s->error, errno == ENOENT ? ZIP_ER_NOENT : ZIP_ER_OPEN, errno);
            return -1;
        }
        {
            struct stat st;
            if (fstat(s->fd, &st) != 0) {
                zip_error_set(&s->error, ZIP_ER_OPEN, errno);
                return -1;
            }
            s->fileSize = static_cast<uint64_t>(st.st_size);
            s->fileMtime = st.st_mtime;
        }
        s->readPos = 0;
        s->windowLength = 0;
        return 0;
    case ZIP_SOURCE_READ:
        return s->Read(static_cast<uint8_t*>(data), len);
    case ZIP_SOURCE_CLOSE:
        if (s->fd >= 0)
            close(s->fd);
        s->fd = -1;
        s->windowLength = 0;
        std::vector<uint8_t>().swap(s->window);
        return 0;
    case ZIP_SOURCE_SEEK: {
        zip_int64_t pos = zip_source_seek_compute_offset(
            s->readPos, s->fileSize > s->base ? s->fileSize - s->base : 0, data, len, &s->error);
        if (pos < 0)
            return -1;
        s->readPos = static_cast<uint64_t>(pos);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->readPos);
    case ZIP_SOURCE_STAT: {
        struct stat st;
        if (s->fd >= 0) {
            // libzip asks again for every entry it opens: the open file's own times and size.
            st.st_size = static_cast<off_t>(s->fileSize);
            st.st_mtime = s->fileMtime;
        } else if (stat(s->path.c_str(), &st) != 0) {
            // libzip takes a read error with ENOENT for an archive still to be created.
            zip_error_set(&s->error, ZIP_ER_READ, errno);
            return -1;
        }
        auto* zs = static_cast<zip_stat_t*>(data);
        zip_stat_init(zs);
        zs->valid = ZIP_STAT_MTIME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                    ZIP_STAT_ENCRYPTION_METHOD;
        zs->mtime = st.st_mtime;
        uint64_t size = static_cast<uint64_t>(st.st_size);
        zs->size = zs->comp_size = size > s->base ? size - s->base : 0;
        zs->comp_method = ZIP_CM_STORE;
        zs->encryption_method = ZIP_EM_NONE;
        return sizeof(*zs);
    }
    case ZIP_SOURCE_BEGIN_WRITE:
        if (!s->out.Open(s->path)) {
            zip_error_set(&s->error, ZIP_ER_TMPOPEN, errno);
            return -1;
        }
        s->buffer.clear();
        s->buffer.reserve(kOutputPiece + 64 * 1024);
        s->bufferStart = s->writePos = s->writeEnd = 0;
        return 0;
    case ZIP_SOURCE_WRITE:
        if (!s->Write(static_cast<const uint8_t*>(data), static_cast<size_t>(len)))
            return -1;
        return static_cast<zip_int64_t>(len);
    case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t pos =
            zip_source_seek_compute_offset(s->writePos, s->writeEnd, data, len, &s->error);
        if (pos < 0)
            return -1;
        s->writePos = static_cast<uint64_t>(pos);
        return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(s->writePos);
    case ZIP_SOURCE_COMMIT_WRITE:
        if (!s->Flush())
            return -1;
        std::vector<uint8_t>().swap(s->buffer);
        if (!s->out.Commit()) {
            zip_error_set(&s->error, errno == ENOSPC ? ZIP_ER_WRITE : ZIP_ER_RENAME, errno);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
        s->out.Abort();
        std::vector<uint8_t>().swap(s->buffer);
        return 0;
    case ZIP_SOURCE_REMOVE:
        if (unlink(s->path.c_str()) != 0 && errno != ENOENT) {
            zip_error_set(&s->error, ZIP_ER_REMOVE, errno);
            return -1;
        }
        return 0;
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        if (s->fd >= 0)
            close(s->fd);
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(
            ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
            ZIP_SOURCE_SUPPORTS,
            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_BEGIN_WRITE,
            ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
            ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_REMOVE, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

// Opens the archive through ArchiveSource (for reading from base, or for adding and updating
// with ZIP_CREATE); nullptr with zerr set on failure.
zip_t* OpenZipThroughSource(const std::string& archive, int flags, uint64_t base, int& zerr) {
    auto* s = new ArchiveSource;
    s->path = archive;
    s->base = base;
    zip_error_init(&s->error);
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* src = zip_source_function_create(ArchiveSourceCallback, s, &e);
    if (!src) {
        zip_error_fini(&s->error);
        delete s;
        zerr = zip_error_code_zip(&e);
        zip_error_fini(&e);
        return nullptr;
    }
    zip_t* z = zip_open_from_source(src, flags, &e);
    if (!z) {
        zip_source_free(src);
        zerr = zip_error_code_zip(&e);
    }
    zip_error_fini(&e);
    return z;
}

} // namespace

uint32_t ZipExternalAttributes(const struct stat& st) {
    uint32_t dos = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    if (!(st.st_mode & S_IWUSR))
        dos |= 0x01;
    return (static_cast<uint32_t>(st.st_mode & 0xFFFF) << 16) | dos;
}

const char* ZipMethodName(zip_uint16_t m) {
    switch (m) {
    case ZIP_CM_STORE:
        return "Store";
    case ZIP_CM_DEFLATE:
        return "Deflate";
    case ZIP_CM_DEFLATE64:
        return "Defl64";
    case ZIP_CM_BZIP2:
        return "BZip2";
    case ZIP_CM_LZMA:
        return "LZMA";
    case ZIP_CM_XZ:
        return "XZ";
    case 93:
        return "Zstd";
    case 98:
        return "PPMd";
    default:
        return "Unknown";
    }
}

namespace {

int OpenCode(int zerr) {
    switch (zerr) {
    case ZIP_ER_NOENT:
        return ARC_ERROR_NOT_FIND_ARC_FILE;
    case ZIP_ER_OPEN:
    case ZIP_ER_READ:
        return ARC_ERROR_ARC_FILE_OPEN;
    case ZIP_ER_MEMORY:
        return ARC_ERROR_ENOUGH_MEMORY;
    default:
        return ARC_ERROR_NOT_ARC_FILE;
    }
}

struct ZipCloser {
    void operator()(zip_t* z) const {
        if (z)
            zip_discard(z);
    }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

} // namespace

zip_t* OpenZipForReading(const std::string& path, int& code) {
    // An archive after a stub whose offsets count from the archive's own start is read through
    // a window of the file that begins there.
    uint64_t shift = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (auto z = LocateZip(fd))
            shift = z->shift;
        close(fd);
    }
    int zerr = 0;
    zip_t* z = OpenZipThroughSource(path, ZIP_RDONLY, shift, zerr);
    code = z ? ARC_OK : OpenCode(zerr);
    return z;
}

namespace {

ZipPtr OpenRead(const std::string& path, int& code) {
    return ZipPtr(OpenZipForReading(path, code));
}

} // namespace

int ZipAdd(const std::string& archive, const std::vector<arc::SourceFile>& files,
           const AddOptions& o, arc::Report& report, AddStats& stats) {
    // Every run of the archive, also one that finds nothing to change, cleans up after an
    // earlier run that was killed while writing.
    arc::RemoveStalePartials(archive);
    struct stat ast;
    bool exists = stat(archive.c_str(), &ast) == 0;
    if (exists && DetectKind(archive) != Kind::Zip) {
        report.Line("error: the existing file is not a ZIP archive: " + archive);
        return ARC_ERROR_NOT_ARC_FILE;
    }
    // A new archive of stored files without a password is written without libzip.
    if (!exists && o.level == 0 && !o.password)
        return ZipCreateStored(archive, files, o, report, stats);
    int zerr = 0;
    zip_t* raw = OpenZipThroughSource(archive, ZIP_CREATE, 0, zerr);
    if (!raw) {
        report.Line("error: cannot open the archive: " + archive);
        return exists ? OpenCode(zerr) : ARC_ERROR_ARC_FILE_OPEN;
    }
    SourceFailure failure;
    arc::Progress noReports;
    arc::Progress& progress = o.progress ? *o.progress : noReports;
    uint64_t totalBytes = 0;
    uint32_t totalEntries = 0;
    // Declared before the archive so that its workers outlive every source that uses it.
    Precompressor pre;
    std::vector<uint8_t> readBuffer; // shared by the file sources, which libzip reads in turn
    std::vector<std::pair<zip_uint64_t, size_t>> jobOrder; // entry index, job
    ZipPtr za(raw);
    for (const arc::SourceFile& f : files) {
        std::string name = f.storedName + (f.isDirectory ? "/" : "");
        const zip_flags_t encoding = NameEncoding(name);
        zip_int64_t idx = zip_name_locate(za.get(), name.c_str(),
                                          encoding == ZIP_FL_ENC_RAW ? ZIP_FL_ENC_RAW : 0);
        bool replacing = idx >= 0;
        if (replacing) {
            if (f.isDirectory) {
                stats.kept++;
                continue;
            }
            zip_stat_t st;
            // Update keeps entries that are not older than the file on disk; ZIP times have
            // a resolution of two seconds.
            if (o.verb == Verb::Update &&
                zip_stat_index(za.get(), static_cast<zip_uint64_t>(idx), 0, &st) == 0 &&
                (st.valid & ZIP_STAT_MTIME) && !(f.st.st_mtime > st.mtime + 1)) {
                stats.kept++;
                continue;
            }
        }
        const bool whole = !f.isDirectory && o.level >= 2 &&
                           static_cast<uint64_t>(f.st.st_size) <= kWholeFileLimit;
        size_t job = 0;
        if (f.isDirectory) {
            idx = zip_dir_add(za.get(), f.storedName.c_str(), encoding);
        } else {
            zip_source_t* src;
            if (whole) {
                job = pre.Add(f.diskPath, static_cast<uint64_t>(f.st.st_size));
                auto* ds = new DeflatedSource;
                ds->pre = &pre;
                ds->job = job;
                ds->mtime = f.st.st_mtime;
                ds->failure = &failure;
                ds->name = f.storedName;
                ds->progress = &progress;
                zip_error_init(&ds->error);
                src = zip_source_function(za.get(), DeflatedSourceCallback, ds);
                if (!src) {
                    zip_error_fini(&ds->error);
                    delete ds;
                }
            } else {
                src = MakeFileSource(za.get(), f, &failure, &progress, &readBuffer);
            }
            if (!src)
                return ARC_ERROR_ENOUGH_MEMORY;
            if (replacing) {
                if (zip_file_replace(za.get(), static_cast<zip_uint64_t>(idx), src, encoding) != 0) {
                    zip_source_free(src);
                    idx = -1;
                }
            } else {
                idx = zip_file_add(za.get(), name.c_str(), src, encoding);
                if (idx < 0)
                    zip_source_free(src);
            }
        }
        if (idx < 0) {
            report.Line("error: cannot add " + name + ": " + zip_strerror(za.get()));
            return ARC_ERROR_CANNOT_WRITE;
        }
        auto u = static_cast<zip_uint64_t>(idx);
        if (!f.isDirectory) {
            zip_int32_t method = o.level == 0 ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
            zip_uint32_t level = o.level == 0 ? 0 : (o.level >= 2 ? 9 : 6);
            if (whole)
                jobOrder.emplace_back(u, job);
            else if (zip_set_file_compression(za.get(), u, method, level) != 0)
                return ARC_ERROR_METHOD;
            if (o.password &&
                zip_file_set_encryption(za.get(), u, ZIP_EM_AES_256, o.password->c_str()) != 0) {
                report.Line("error: AES-256 encryption is not available");
                return ARC_ERROR_NOT_SUPPORT;
            }
        }
        zip_file_set_mtime(za.get(), u, f.st.st_mtime, 0);
        zip_file_set_external_attributes(za.get(), u, 0, ZIP_OPSYS_UNIX,
                                         ZipExternalAttributes(f.st));
        if (!f.isDirectory) {
            totalBytes += static_cast<uint64_t>(f.st.st_size);
            totalEntries++;
        }
        report.Line(std::string(replacing ? "Replacing  " : "Adding  ") + name);
        (replacing ? stats.replaced : stats.added)++;
    }
    std::sort(jobOrder.begin(), jobOrder.end());
    std::vector<size_t> order;
    for (auto& [index, job] : jobOrder)
        order.push_back(job);
    progress.SetTotal(totalBytes, totalEntries);
    pre.Start(std::move(order), std::max(1u, o.threads));
    // libzip writes the whole archive through ArchiveSource to a partial file beside it, which
    // replaces the archive only when everything was written; on failure the old one stays.
    if (zip_close(za.get()) != 0) {
        zip_error_t* e = zip_get_error(za.get());
        int ze = zip_error_code_zip(e);
        if (progress.Stopped())
            return arc::kStoppedCode;
        if (failure.changed) {
            report.Line("error: file changed while it was read: " + failure.path);
            return ARC_ERROR_CANNOT_READ;
        }
        if (!failure.path.empty()) {
            report.Line("error: cannot " + std::string(failure.open ? "open" : "read") +
                        " file: " + failure.path + " (" + ErrnoText(failure.err) + ")");
            return failure.open ? ARC_ERROR_SHARING : ARC_ERROR_CANNOT_READ;
        }
        int se = zip_error_code_system(e);
        report.Line(std::string("error: cannot write the archive: ") + zip_error_strerror(e));
        if (ze == ZIP_ER_TMPOPEN)
            return ARC_ERROR_TMP_OPEN;
        if (se == ENOSPC)
            return ARC_ERROR_DISK_SPACE;
        return ARC_ERROR_CANNOT_WRITE;
    }
    za.release();
    return ARC_OK;
}

int ZipList(const std::string& archive, std::vector<EntryInfo>& entries) {
    if (ListZipDirectory(archive, entries))
        return ARC_OK;
    entries.clear();
    return ZipListThroughLibzip(archive, entries);
}

int ZipListThroughLibzip(const std::string& archive, std::vector<EntryInfo>& entries) {
    int code;
    ZipPtr za = OpenRead(archive, code);
    if (!za)
        return code;
    zip_int64_t n = zip_get_num_entries(za.get(), 0);
    entries.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
    for (zip_int64_t i = 0; i < n; i++) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0)
            return ARC_ERROR_FILE_STYLE;
        EntryInfo e{};
        uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
        uint64_t comp = (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0;
        arc::SetEntrySizes(&e, size, comp);
        e.dwCRC = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
        e.wRatio = arc::RatioPerMille(size, comp);
        time_t mt = (st.valid & ZIP_STAT_MTIME) ? st.mtime : 0;
        e.wDate = arc::DosDate(mt);
        e.wTime = arc::DosTime(mt);
        const std::string entryName = ZipEntryName(za.get(), static_cast<zip_uint64_t>(i));
        const char* name = entryName.c_str();
        arc::CopyField(e.szFileName, sizeof e.szFileName, name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attr = 0;
        zip_file_get_external_attributes(za.get(), static_cast<zip_uint64_t>(i), 0, &opsys, &attr);
        e.uOSType = opsys;
        bool isDir = name[0] && name[strlen(name) - 1] == '/';
        uint32_t dos = attr & 0xFF;
        if (opsys == ZIP_OPSYS_UNIX && dos == 0) {
            mode_t m = static_cast<mode_t>(attr >> 16);
            dos = S_ISDIR(m) ? 0x10 : 0x20;
            if (!(m & S_IWUSR))
                dos |= 0x01;
        }
        if (isDir)
            dos |= 0x10;
        arc::CopyField(e.szAttribute, sizeof e.szAttribute, arc::DosAttributeText(dos));
        arc::CopyField(
            e.szMode, sizeof e.szMode,
            isDir ? "" : ZipMethodName((st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : 0));
        entries.push_back(e);
    }
    return ARC_OK;
}

} // namespace szlib
