// Extraction of 7z archives through our own header reader and folder decoder, for every archive
// whose folders it decodes (libarchive fails on some valid PPMd streams, and has neither the
// newer filters nor filters after coders other than LZMA). Same rules and report as the
// libarchive path: below the target folder only, safe names, no links or special files.
//
// Folders are independent: up to two worker threads decode them at once (and the pieces of an
// LZMA2 folder that start with a dictionary reset), each writing the files of its folder under
// their temporary names and checking their CRCs. This thread takes the entries in archive
// order: it reports them, renames each file into place once it is whole and its CRC matched,
// and answers the progress callback. Everything the caller sees (the files renamed into
// place, their order, the report, the code, what is left after a damaged folder or a stop) is
// what decoding one folder after the other gives; only the decoding overlaps.
#include "engines.h"
#include "folder_decode.h"
#include "sz_format.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace szlib {

namespace {

mode_t PermissionOf(const sz::FileEntry& e) {
    if (e.attribDefined && (e.attrib & sz::kAttrUnixExtension)) {
        mode_t m = static_cast<mode_t>(e.attrib >> 16) & 0777;
        return m ? m : 0644;
    }
    return e.attribDefined && (e.attrib & sz::kAttrReadOnly) ? 0444 : 0644;
}

// A link or special file by the POSIX type the entry carries.
bool IsSpecial(const sz::FileEntry& e) {
    if (!e.attribDefined || !(e.attrib & sz::kAttrUnixExtension))
        return false;
    const mode_t type = static_cast<mode_t>(e.attrib >> 16) & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

time_t MtimeOf(const sz::FileEntry& e) {
    return e.mtimeDefined ? static_cast<time_t>(sz::UnixFromFileTime(e.mtime)) : time(nullptr);
}

// Workers decoding at once: two decoders' memory at most, whatever the number of folders.
constexpr unsigned kWorkers = 2;
// Files the taking thread lets the workers finish before it is woken to rename them.
constexpr size_t kBatch = 16;
// An LZMA2 folder is cut at its dictionary resets into pieces of at least this output.
constexpr uint64_t kMinPiece = 4ull << 20;
// Files written ahead of the renames keep their folder open up to this many; beyond it the
// folder is let go and opened again (without following links) for the rename.
constexpr int kMaxHeldFolders = 256;

enum class MemberState : uint8_t {
    Idle,
    Opening,      // a worker is creating its file
    Writing,      // created (or, when testing, being checked)
    Finishing,    // all bytes written; the CRC and the file's times are being settled
    Ready,        // whole, CRC matched, closed: waiting for its rename
    CrcBad,       // whole, CRC wrong: its temporary file is gone
    Existing,     // not written: the file exists and existing files are kept
    CreateFailed, // not written: the file could not be created (err)
    FinishFailed, // its times or permissions could not be set: its temporary file is gone
    Stopped,      // not written: the command ended first
};

// A stretch of decoded bytes of one file, with their CRC.
struct Part {
    uint64_t offset;
    uint64_t size;
    uint32_t crc;
};

// A file with data in a folder.
struct Member {
    size_t file = 0;
    uint64_t start = 0; // in the folder's output
    uint64_t size = 0;
    bool selected = false; // the pattern takes it
    bool writes = false;   // selected, not a link or special file, a safe name
    std::string rel;
    size_t seq = 0;   // its place among the entries this thread takes in turn
    int64_t dep = -1; // an entry of the same or an overlapping name that must be done first

    // Shared with the workers, under Shared::mutex.
    MemberState state = MemberState::Idle;
    int err = 0;
    arc::ExtractTarget target;
    uint64_t written = 0;
    std::vector<Part> parts;
    bool parked = false; // its folder was let go: dev and ino tell which folder it was
    dev_t dev = 0;
    ino_t ino = 0;
};

struct FolderJob {
    size_t folder = 0;
    std::vector<Member> members; // in the folder's order
    std::vector<size_t> units;   // its decoding units, in output order
    bool pieces = false;         // decoded as LZMA2 pieces (the folder CRC is then ours to check)
    bool checked = false;        // the folder CRC over the pieces was checked
    sz::Status pieceCrc = sz::Status::Ok;
};

struct Unit {
    size_t job = 0;
    bool piece = false;
    szc::Lzma2Piece range; // for a whole folder: outStart 0 and the folder's size
    std::atomic<uint64_t> delivered{0};
    std::atomic<bool> done{false};
    // Set before done.
    sz::Status status = sz::Status::Ok;
    int writeError = 0;
    uint32_t crc = 0;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<bool> stop{false};
    std::atomic<size_t> nextUnit{0};
    std::vector<char> committed; // by seq
    int heldFolders = 0;
    // While the taking thread waits: the job and the place in its output it waits for. The
    // workers wake it only then, not for every file, so that it takes files in batches.
    std::atomic<bool> waiting{false};
    std::atomic<size_t> wantJob{0};
    std::atomic<uint64_t> wantAt{0};
};

// Takes decoded bytes from the decoding thread and hands them to `write` on a thread of its
// own, through a few buffers: the decoder goes on while files are created and written.
class WriteBehind {
public:
    explicit WriteBehind(std::function<bool(const uint8_t*, size_t)> write)
        : write_(std::move(write)) {}
    ~WriteBehind() { Finish(); }

    bool Start() {
        try {
            thread_ = std::thread([this] { Loop(); });
        } catch (...) {
            return false;
        }
        return true;
    }
    // False once the writer refused data (a write failed, or a stop was asked).
    bool Push(const uint8_t* p, size_t n) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < kBuffers || failed_; });
        if (failed_)
            return false;
        std::vector<uint8_t> b;
        if (!spare_.empty()) {
            b = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        b.assign(p, p + n);
        lock.lock();
        queue_.push_back(std::move(b));
        changed_.notify_all();
        return true;
    }
    // Waits until everything pushed is written; false when the writer refused data.
    bool Finish() {
        if (!thread_.joinable())
            return !failed_;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        thread_.join();
        return !failed_;
    }

private:
    static constexpr size_t kBuffers = 8;

    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !queue_.empty() || ended_; });
            if (queue_.empty())
                return;
            std::vector<uint8_t> b = std::move(queue_.front());
            queue_.pop_front();
            changed_.notify_all();
            lock.unlock();
            const bool ok = failed_ || write_(b.data(), b.size());
            lock.lock();
            spare_.push_back(std::move(b));
            if (!ok && !failed_) {
                failed_ = true;
                changed_.notify_all();
            }
        }
    }

    std::function<bool(const uint8_t*, size_t)> write_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<uint8_t>> queue_;
    std::vector<std::vector<uint8_t>> spare_;
    bool ended_ = false;
    bool failed_ = false;
};

// One extraction of a 7z archive whose header is read.
class OwnExtraction {
public:
    OwnExtraction(int fd, const sz::Archive& ar, const ExtractOptions& o, arc::Report& report,
                  ExtractStats& stats)
        : fd_(fd), ar_(ar), o_(o), report_(report), stats_(stats),
          progress_(o.progress ? *o.progress : noReports_) {}
    ~OwnExtraction() { StopWorkers(); }

    int Run();

private:
    struct Action {
        bool folder; // a folder job, or an entry without data
        size_t index;
        size_t seq; // for an entry without data
    };

    void Fail(int c) {
        if (result_ == ARC_OK)
            result_ = c;
    }
    void Plan();
    void FindDependencies();
    bool StartWorkers();
    void StopWorkers();
    void WorkerLoop();
    void DecodeUnit(Unit& u);
    bool OpenMember(Member& m);
    void AddPart(Member& m, const Part& p);
    void Settle(Member& m);
    void Discard(Member& m);
    bool Rename(Member& m);

    void Commit(size_t seq);
    // False when the command is to end (stopped, or the rest of a solid block is lost).
    bool EntryWithoutData(size_t fileIndex, size_t seq);
    bool Folder(FolderJob& job);
    // Output of the job delivered without a gap from its start; final when nothing more comes.
    uint64_t Delivered(FolderJob& job, bool& final, sz::Status& status, int& writeError);
    void Cleanup();

    int fd_;
    const sz::Archive& ar_;
    const ExtractOptions& o_;
    arc::Report& report_;
    ExtractStats& stats_;
    arc::Progress noReports_;
    arc::Progress& progress_;
    int result_ = ARC_OK;

    std::vector<Action> plan_;
    std::vector<FolderJob> jobs_;
    std::vector<std::unique_ptr<Unit>> units_;
    std::vector<std::string> entryRel_; // by file index: the safe name, empty when refused
    size_t seqCount_ = 0;
    uint64_t totalOut_ = 0; // the output of all units
    bool stopAfter_ = false; // the command ends after the current folder
    Shared shared_;
    std::vector<std::thread> workers_;
};

void OwnExtraction::Plan() {
    const size_t n = ar_.files.size();
    entryRel_.assign(n, std::string());
    std::vector<bool> done(n, false);
    for (size_t i = 0; i < n; i++) {
        if (done[i])
            continue;
        done[i] = true;
        const sz::FileEntry& e = ar_.files[i];
        if (!e.hasStream || ar_.fileFolder[i] < 0) {
            plan_.push_back({false, i, seqCount_++});
            continue;
        }
        // A file with data: its whole folder, the selected files of it written.
        const int64_t folder = ar_.fileFolder[i];
        FolderJob job;
        job.folder = static_cast<size_t>(folder);
        bool anySelected = false;
        uint64_t at = 0;
        for (size_t j = i; j < n; j++) {
            if (ar_.fileFolder[j] != folder || !ar_.files[j].hasStream)
                continue;
            done[j] = true;
            const sz::FileEntry& f = ar_.files[j];
            Member m;
            m.file = j;
            m.start = at;
            m.size = f.size;
            at += f.size;
            m.selected = !f.isAnti && PatternMatches(o_.pattern, f.name);
            if (m.selected && !IsSpecial(f)) {
                auto rel = arc::SafeExtractPath(f.name, o_.withFolders);
                if (rel) {
                    m.writes = true;
                    m.rel = *rel;
                }
            }
            anySelected = anySelected || m.selected;
            m.seq = seqCount_++;
            job.members.push_back(std::move(m));
        }
        if (!anySelected)
            continue;
        plan_.push_back({true, jobs_.size(), 0});
        jobs_.push_back(std::move(job));
    }
    // The decoding units: the folders, LZMA2 folders cut at their dictionary resets.
    for (size_t k = 0; k < jobs_.size(); k++) {
        FolderJob& job = jobs_[k];
        std::vector<szc::Lzma2Piece> pieces = szc::FindLzma2Pieces(fd_, ar_, job.folder, kMinPiece);
        job.pieces = !pieces.empty();
        if (pieces.empty()) {
            szc::Lzma2Piece whole;
            whole.outSize = ar_.folders[job.folder].UnpackSize();
            pieces.push_back(whole);
        }
        for (const szc::Lzma2Piece& p : pieces) {
            auto u = std::make_unique<Unit>();
            u->job = k;
            u->piece = job.pieces;
            u->range = p;
            totalOut_ += p.outSize;
            job.units.push_back(units_.size());
            units_.push_back(std::move(u));
        }
    }
    shared_.committed.assign(seqCount_, 0);
}

// Files are created ahead of their turn, so an entry whose name is that of an earlier one, or
// a folder on its way, or has an earlier one below it, waits until the earlier one is done:
// the result is then the one of taking them in order.
void OwnExtraction::FindDependencies() {
    if (o_.test)
        return;
    std::unordered_map<std::string, size_t> byName, fileByName, byAncestor;
    auto update = [](std::unordered_map<std::string, size_t>& map, const std::string& k,
                     size_t seq) { map[k] = seq; };
    auto visit = [&](const std::string& rel, bool isDir, size_t seq, int64_t* dep) {
        if (dep) {
            auto take = [&](const std::unordered_map<std::string, size_t>& map,
                            const std::string& k) {
                auto it = map.find(k);
                if (it != map.end())
                    *dep = std::max<int64_t>(*dep, static_cast<int64_t>(it->second));
            };
            take(byName, rel);
            take(byAncestor, rel);
            for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1))
                take(fileByName, rel.substr(0, p));
        }
        update(byName, rel, seq);
        if (!isDir)
            update(fileByName, rel, seq);
        for (size_t p = rel.find('/'); p != std::string::npos; p = rel.find('/', p + 1))
            update(byAncestor, rel.substr(0, p), seq);
    };
    for (const Action& a : plan_) {
        if (!a.folder) {
            const sz::FileEntry& e = ar_.files[a.index];
            if (e.isAnti || !PatternMatches(o_.pattern, e.name))
                continue;
            auto rel = e.isDir ? (o_.withFolders ? arc::SafeRelativePath(e.name) : std::nullopt)
                               : arc::SafeExtractPath(e.name, o_.withFolders);
            if (rel)
                visit(*rel, e.isDir, a.seq, nullptr);
            continue;
        }
        for (Member& m : jobs_[a.index].members)
            if (m.writes)
                visit(m.rel, false, m.seq, m.size > 0 ? &m.dep : nullptr);
    }
}

bool OwnExtraction::StartWorkers() {
    const size_t n = std::min<size_t>(kWorkers, units_.size());
    try {
        for (size_t i = 0; i < n; i++)
            workers_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
        return !workers_.empty();
    }
    return true;
}

void OwnExtraction::StopWorkers() {
    if (workers_.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.stop = true;
    }
    shared_.changed.notify_all();
    for (std::thread& t : workers_)
        t.join();
    workers_.clear();
}

void OwnExtraction::WorkerLoop() {
    for (;;) {
        if (shared_.stop)
            return;
        const size_t k = shared_.nextUnit++;
        if (k >= units_.size())
            return;
        Unit& u = *units_[k];
        try {
            DecodeUnit(u);
        } catch (...) {
            // A failure to allocate inside a thread ends the command, not the process.
            u.status = sz::Status::NoMemory;
        }
        {
            std::lock_guard<std::mutex> lock(shared_.mutex);
            u.done = true;
        }
        shared_.changed.notify_all();
    }
}

// Creates the member's file (once, whichever worker comes first); true when its bytes are to
// be written (or checked, when testing).
bool OwnExtraction::OpenMember(Member& m) {
    std::unique_lock<std::mutex> lock(shared_.mutex);
    if (m.state == MemberState::Idle) {
        m.state = MemberState::Opening;
        if (m.dep >= 0 && !shared_.committed[static_cast<size_t>(m.dep)]) {
            // The taking thread may be waiting for this worker's files: it is to go on.
            shared_.changed.notify_all();
            shared_.changed.wait(lock, [&] {
                return shared_.committed[static_cast<size_t>(m.dep)] || shared_.stop;
            });
        }
        if (shared_.stop) {
            m.state = MemberState::Stopped;
            shared_.changed.notify_all();
            return false;
        }
        lock.unlock();
        arc::ExtractTarget t;
        int fd = o_.test ? 0 : arc::BeginExtractedFile(o_.target, m.rel, o_.overwrite, t);
        const int err = errno;
        lock.lock();
        if (fd >= 0) {
            m.target = std::move(t);
            m.state = MemberState::Writing;
        } else if (fd == -2) {
            m.state = MemberState::Existing;
        } else {
            m.err = err;
            m.state = MemberState::CreateFailed;
        }
        lock.unlock();
        shared_.changed.notify_all();
        return fd >= 0;
    }
    shared_.changed.wait(lock, [&] { return m.state != MemberState::Opening; });
    return m.state == MemberState::Writing || m.state == MemberState::Finishing;
}

// Records a written stretch; the worker that writes the last byte settles the file.
void OwnExtraction::AddPart(Member& m, const Part& p) {
    bool last;
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        m.parts.push_back(p);
        m.written += p.size;
        last = m.written == m.size;
        if (last)
            m.state = MemberState::Finishing;
    }
    if (last)
        Settle(m);
}

void OwnExtraction::Settle(Member& m) {
    std::sort(m.parts.begin(), m.parts.end(),
              [](const Part& a, const Part& b) { return a.offset < b.offset; });
    uint32_t crc = 0;
    for (const Part& p : m.parts)
        crc = static_cast<uint32_t>(crc32_combine64(crc, p.crc, static_cast<z_off64_t>(p.size)));
    const sz::FileEntry& e = ar_.files[m.file];
    MemberState next = MemberState::Ready;
    bool held = false;
    if (e.crcDefined && crc != e.crc) {
        if (!o_.test)
            arc::AbortExtractedFile(m.target);
        next = MemberState::CrcBad;
    } else if (!o_.test) {
        // Everything but the rename: the permissions, the time, the data closed.
        bool ok = fchmod(m.target.fd, PermissionOf(e) & 0777) == 0;
        struct timespec times[2];
        times[0].tv_sec = MtimeOf(e);
        times[0].tv_nsec = 0;
        times[1] = times[0];
        ok = futimens(m.target.fd, times) == 0 && ok;
        ok = close(m.target.fd) == 0 && ok;
        m.target.fd = -1;
        if (!ok) {
            arc::AbortExtractedFile(m.target);
            next = MemberState::FinishFailed;
        } else {
            held = true;
        }
    }
    std::lock_guard<std::mutex> lock(shared_.mutex);
    if (held) {
        if (shared_.heldFolders >= kMaxHeldFolders) {
            struct stat st {};
            if (fstat(m.target.dirFd, &st) == 0) {
                m.dev = st.st_dev;
                m.ino = st.st_ino;
            }
            close(m.target.dirFd);
            m.target.dirFd = -1;
            m.parked = true;
        } else {
            shared_.heldFolders++;
        }
    }
    m.state = next;
}

void OwnExtraction::DecodeUnit(Unit& u) {
    FolderJob& job = jobs_[u.job];
    std::vector<Member>& ms = job.members;
    const uint64_t unitEnd = u.range.outStart + u.range.outSize;
    uint64_t pos = u.range.outStart;
    size_t mi = 0;
    while (mi < ms.size() && ms[mi].start + ms[mi].size <= pos)
        mi++;
    // The stretch of the current member this unit is writing.
    size_t cur = SIZE_MAX;
    bool curWrites = false;
    uint64_t partStart = 0;
    uint32_t partCrc = 0;
    auto endPart = [&](uint64_t at) {
        if (cur != SIZE_MAX && curWrites)
            AddPart(ms[cur], {partStart, at - ms[cur].start - partStart, partCrc});
        cur = SIZE_MAX;
    };
    auto sink = [&](const uint8_t* p, size_t n) -> bool {
        if (shared_.stop)
            return false;
        while (n > 0) {
            while (mi < ms.size() && ms[mi].start + ms[mi].size <= pos)
                mi++;
            if (mi == ms.size())
                return false; // more data than the folder's files hold
            Member& m = ms[mi];
            const uint64_t mEnd = m.start + m.size;
            const size_t c = static_cast<size_t>(std::min<uint64_t>(n, mEnd - pos));
            if (cur != mi) {
                cur = mi;
                partStart = pos - m.start;
                partCrc = 0;
                curWrites = m.writes && OpenMember(m);
            }
            if (curWrites) {
                partCrc = static_cast<uint32_t>(crc32_z(partCrc, p, c));
                if (!o_.test) {
                    const uint8_t* q = p;
                    size_t w = c;
                    off_t off = static_cast<off_t>(pos - m.start);
                    while (w > 0) {
                        ssize_t r = pwrite(m.target.fd, q, w, off);
                        if (r < 0 && errno == EINTR)
                            continue;
                        if (r <= 0) {
                            u.writeError = errno ? errno : ENOSPC;
                            return false;
                        }
                        q += r;
                        w -= static_cast<size_t>(r);
                        off += r;
                    }
                }
                if (!progress_.Advance(c))
                    return false;
            }
            p += c;
            n -= c;
            pos += c;
            if (pos == mEnd || pos == unitEnd) {
                endPart(pos);
                u.delivered.store(pos - u.range.outStart);
                if (shared_.waiting && shared_.wantJob == u.job && pos >= shared_.wantAt) {
                    { std::lock_guard<std::mutex> lock(shared_.mutex); }
                    shared_.changed.notify_all();
                }
            }
        }
        u.delivered.store(pos - u.range.outStart);
        return true;
    };
    // A unit that holds more than half of the output sets the time, and the second core runs
    // out of other work while it decodes: its files are created and written on a thread of
    // their own meanwhile. (With units of more even sizes that thread would only take time
    // from the other decoder.)
    std::unique_ptr<WriteBehind> behind;
    if (u.range.outSize > totalOut_ / 2) {
        behind = std::make_unique<WriteBehind>(sink);
        if (!behind->Start())
            behind.reset();
    }
    const std::function<bool(const uint8_t*, size_t)> feed =
        behind ? std::function<bool(const uint8_t*, size_t)>(
                     [&](const uint8_t* p, size_t n) { return behind->Push(p, n); })
               : std::function<bool(const uint8_t*, size_t)>(sink);
    if (u.piece)
        u.status = szc::DecodeLzma2Piece(fd_, ar_, job.folder, u.range, feed, u.crc);
    else
        u.status = sz::DecodeFolder(fd_, ar_, job.folder, feed);
    if (behind && !behind->Finish() && u.status == sz::Status::Ok)
        u.status = sz::Status::Aborted;
}

// Removes a file written ahead that is not to be renamed into place.
void OwnExtraction::Discard(Member& m) {
    if (m.state != MemberState::Writing && m.state != MemberState::Ready)
        return;
    if (o_.test)
        return;
    if (!m.parked) {
        if (m.target.dirFd >= 0 && m.state == MemberState::Ready)
            shared_.heldFolders--;
        arc::AbortExtractedFile(m.target);
        return;
    }
    int dfd = arc::OpenExtractedFolder(o_.target, std::string(arc::DirName(m.rel)));
    if (dfd < 0)
        return;
    struct stat st {};
    if (fstat(dfd, &st) == 0 && st.st_dev == m.dev && st.st_ino == m.ino)
        unlinkat(dfd, m.target.tempName.c_str(), 0);
    close(dfd);
}

bool OwnExtraction::Rename(Member& m) {
    int dfd = m.target.dirFd;
    if (m.parked) {
        // The folder is opened again by the same rules, and must be the one the file was
        // written in.
        dfd = arc::OpenExtractedFolder(o_.target, std::string(arc::DirName(m.rel)));
        struct stat st {};
        if (dfd >= 0 && (fstat(dfd, &st) != 0 || st.st_dev != m.dev || st.st_ino != m.ino)) {
            close(dfd);
            dfd = -1;
        }
        if (dfd < 0)
            return false;
    } else {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.heldFolders--;
    }
    bool ok = renameat(dfd, m.target.tempName.c_str(), dfd, m.target.finalName.c_str()) == 0;
    if (!ok)
        unlinkat(dfd, m.target.tempName.c_str(), 0);
    close(dfd);
    m.target.dirFd = -1;
    return ok;
}

void OwnExtraction::Commit(size_t seq) {
    {
        std::lock_guard<std::mutex> lock(shared_.mutex);
        shared_.committed[seq] = 1;
    }
    shared_.changed.notify_all();
}

bool OwnExtraction::EntryWithoutData(size_t i, size_t seq) {
    const sz::FileEntry& e = ar_.files[i];
    struct Done {
        OwnExtraction* x;
        size_t seq;
        ~Done() { x->Commit(seq); }
    } done{this, seq};
    if (e.isAnti || !PatternMatches(o_.pattern, e.name))
        return true;
    if (e.isDir) {
        if (!o_.withFolders || o_.test)
            return true;
        auto rel = arc::SafeRelativePath(e.name);
        if (!rel) {
            report_.Line("refused (unsafe name): " + e.name);
            stats_.refused++;
            Fail(ARC_ERROR_FILE_STYLE);
        } else if (!arc::MakeExtractedDirectory(o_.target, *rel)) {
            report_.Line("error: cannot create folder: " + *rel + " (" + ErrnoText(errno) + ")");
            Fail(ARC_ERROR_MAKEDIRECTORY);
        }
        return true;
    }
    if (IsSpecial(e)) {
        report_.Line("skipped (link or special file): " + e.name);
        stats_.refused++;
        return true;
    }
    auto rel = arc::SafeExtractPath(e.name, o_.withFolders);
    if (!rel) {
        report_.Line("refused (unsafe name): " + e.name);
        stats_.refused++;
        Fail(ARC_ERROR_FILE_STYLE);
        return true;
    }
    if (!progress_.BeginEntry(e.name))
        return false;
    if (!o_.test) {
        arc::ExtractTarget t;
        int ofd = arc::BeginExtractedFile(o_.target, *rel, o_.overwrite, t);
        if (ofd == -2) {
            report_.Line("Skipping existing  " + *rel);
            stats_.skippedExisting++;
            return true;
        }
        if (ofd < 0) {
            report_.Line("error: cannot create file: " + *rel + " (" + ErrnoText(errno) + ")");
            Fail(ARC_ERROR_FILE_OPEN);
            return true;
        }
        progress_.EndEntry();
        if (!arc::FinishExtractedFile(t, MtimeOf(e), PermissionOf(e))) {
            report_.Line("error: cannot write file: " + *rel);
            Fail(ARC_ERROR_CANNOT_WRITE);
            return true;
        }
        report_.Line("Extracting  " + *rel);
    } else {
        progress_.EndEntry();
        report_.Line("Testing  " + e.name);
    }
    stats_.extracted++;
    return true;
}

uint64_t OwnExtraction::Delivered(FolderJob& job, bool& final, sz::Status& status,
                                  int& writeError) {
    uint64_t at = 0;
    final = false;
    status = sz::Status::Ok;
    writeError = 0;
    for (size_t k : job.units) {
        Unit& u = *units_[k];
        const bool done = u.done;
        if (done && u.status == sz::Status::Ok) {
            at = u.range.outStart + u.range.outSize;
            continue;
        }
        at = u.range.outStart + u.delivered.load();
        if (done) {
            final = true;
            status = u.status;
            writeError = u.writeError;
        }
        return at;
    }
    final = true;
    if (job.pieces && !job.checked) {
        // The folder's CRC over the pieces' CRCs, as decoding it whole checks it.
        const sz::Folder& f = ar_.folders[job.folder];
        uint32_t crc = 0;
        for (size_t k : job.units)
            crc = static_cast<uint32_t>(crc32_combine64(
                crc, units_[k]->crc, static_cast<z_off64_t>(units_[k]->range.outSize)));
        job.pieceCrc = f.crcDefined && crc != f.crc ? sz::Status::DataError : sz::Status::Ok;
        job.checked = true;
    }
    status = job.pieceCrc;
    return at;
}

bool OwnExtraction::Folder(FolderJob& job) {
    bool crcFailed = false;
    std::vector<Member>& ms = job.members;
    size_t k = 0;
    bool final = false;
    sz::Status st = sz::Status::Ok;
    int writeError = 0;
    for (; k < ms.size(); k++) {
        Member& m = ms[k];
        const sz::FileEntry& e = ar_.files[m.file];
        bool entered = false;
        if (m.selected) {
            if (IsSpecial(e)) {
                report_.Line("skipped (link or special file): " + e.name);
                stats_.refused++;
            } else if (!m.writes) {
                report_.Line("refused (unsafe name): " + e.name);
                stats_.refused++;
                Fail(ARC_ERROR_FILE_STYLE);
            } else {
                if (!progress_.BeginEntry(e.name))
                    return false;
                entered = true;
            }
        }
        // Wait until the member is whole, or the folder ended before it.
        const uint64_t end = m.start + m.size;
        {
            std::unique_lock<std::mutex> lock(shared_.mutex);
            for (;;) {
                const uint64_t at = Delivered(job, final, st, writeError);
                if (at >= end || final)
                    break;
                // Woken when a few more files are whole, or the unit holding this one ends.
                uint64_t want = ms[std::min(k + kBatch, ms.size() - 1)].start +
                                ms[std::min(k + kBatch, ms.size() - 1)].size;
                for (size_t u : job.units) {
                    const szc::Lzma2Piece& r = units_[u]->range;
                    if (end > r.outStart && end <= r.outStart + r.outSize)
                        want = std::min(want, r.outStart + r.outSize);
                }
                shared_.wantJob = static_cast<size_t>(&job - jobs_.data());
                shared_.wantAt = std::max(want, end);
                shared_.waiting = true;
                if (Delivered(job, final, st, writeError) < end && !final)
                    shared_.changed.wait_for(lock, std::chrono::milliseconds(50));
                shared_.waiting = false;
                lock.unlock();
                const bool go = progress_.Advance(0);
                lock.lock();
                if (!go)
                    return false;
            }
            if (Delivered(job, final, st, writeError) < end)
                break; // the folder ended before this member was whole
        }
        if (progress_.Stopped())
            return false;
        if (entered && m.size == 0) {
            // An empty member is not touched by the workers: its file is made here.
            if (!o_.test) {
                int ofd = arc::BeginExtractedFile(o_.target, m.rel, o_.overwrite, m.target);
                m.err = errno;
                m.state = ofd >= 0 ? MemberState::Writing
                          : ofd == -2 ? MemberState::Existing
                                      : MemberState::CreateFailed;
            } else {
                m.state = MemberState::Writing;
            }
            if (m.state == MemberState::Writing) {
                m.written = 0;
                Settle(m);
            }
        }
        if (entered) {
            switch (m.state) {
            case MemberState::Ready:
                progress_.EndEntry();
                if (o_.test) {
                    report_.Line("Testing  " + e.name);
                    stats_.extracted++;
                } else if (!Rename(m)) {
                    report_.Line("error: cannot write file: " + m.rel);
                    Fail(ARC_ERROR_CANNOT_WRITE);
                } else {
                    report_.Line("Extracting  " + m.rel);
                    stats_.extracted++;
                }
                m.state = MemberState::Idle;
                break;
            case MemberState::CrcBad:
                report_.Line("error: CRC mismatch: " + e.name);
                Fail(ARC_ERROR_FILE_CRC);
                crcFailed = true;
                break;
            case MemberState::Existing:
                report_.Line("Skipping existing  " + m.rel);
                stats_.skippedExisting++;
                break;
            case MemberState::CreateFailed:
                report_.Line("error: cannot create file: " + m.rel + " (" + ErrnoText(m.err) +
                             ")");
                Fail(ARC_ERROR_FILE_OPEN);
                break;
            case MemberState::FinishFailed:
                progress_.EndEntry();
                report_.Line("error: cannot write file: " + m.rel);
                Fail(ARC_ERROR_CANNOT_WRITE);
                break;
            default:
                break;
            }
        }
        Commit(m.seq);
    }
    if (k == ms.size()) {
        // Every file is whole; the folder's own check comes at its end.
        std::unique_lock<std::mutex> lock(shared_.mutex);
        for (;;) {
            Delivered(job, final, st, writeError);
            if (final)
                break;
            shared_.changed.wait_for(lock, std::chrono::milliseconds(50));
            lock.unlock();
            const bool go = progress_.Advance(0);
            lock.lock();
            if (!go)
                return false;
        }
    }
    if (k < ms.size() || st != sz::Status::Ok) {
        if (progress_.Stopped())
            return false;
        const Member& m = ms[std::min(k, ms.size() - 1)];
        const int code = writeError
                             ? (writeError == ENOSPC ? ARC_ERROR_DISK_SPACE
                                                     : ARC_ERROR_CANNOT_WRITE)
                         : st == sz::Status::Unsupported ? ARC_ERROR_METHOD
                         : st == sz::Status::NoMemory    ? ARC_ERROR_ENOUGH_MEMORY
                         : st == sz::Status::DataError   ? ARC_ERROR_FILE_CRC
                                                         : ARC_ERROR_FILE_STYLE;
        report_.Line(std::string(code == ARC_ERROR_FILE_CRC ? "error: CRC mismatch"
                                                            : "error: cannot extract") +
                     ": " + ar_.files[m.file].name);
        Fail(code);
        stopAfter_ = true;
        return true;
    }
    if (crcFailed)
        stopAfter_ = true;
    return true;
}

void OwnExtraction::Cleanup() {
    StopWorkers();
    for (FolderJob& job : jobs_)
        for (Member& m : job.members)
            Discard(m);
}

int OwnExtraction::Run() {
    if (progress_.Active()) {
        uint64_t bytes = 0;
        uint32_t count = 0;
        for (const sz::FileEntry& e : ar_.files) {
            if (e.isAnti || e.isDir || !PatternMatches(o_.pattern, e.name))
                continue;
            bytes += e.size;
            count++;
        }
        progress_.SetTotal(bytes, count);
    }
    Plan();
    FindDependencies();
    if (!StartWorkers()) {
        report_.Line("error: cannot start the decoding threads");
        return ARC_ERROR_ENOUGH_MEMORY;
    }
    for (const Action& a : plan_) {
        const bool go = a.folder ? Folder(jobs_[a.index]) : EntryWithoutData(a.index, a.seq);
        if (!go) {
            Cleanup();
            return arc::kStoppedCode;
        }
        if (stopAfter_) {
            // The rest of a damaged solid block cannot be trusted, nor what follows it.
            Cleanup();
            return result_;
        }
    }
    StopWorkers();
    return result_;
}

} // namespace

int ExtractWithOwnReader(int fd, const sz::Archive& ar, const ExtractOptions& o,
                         arc::Report& report, ExtractStats& stats) {
    OwnExtraction x(fd, ar, o, report, stats);
    return x.Run();
}

} // namespace szlib
