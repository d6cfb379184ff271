// Following and stopping a command: the progress callback a caller registers on its thread,
// and the account one command keeps of its entries and bytes. Plain C++20; no Qt.
#pragma once

#include <archiver_api.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace arc {

// Stores the callback for commands called later on the calling thread (nullptr removes it).
// Each library's exported SetProgressCallback calls this.
void SetThreadProgressCallback(ArcProgressCallback callback, void* userData);

// The progress of one command. Made on the thread that runs the command, it takes that
// thread's registered callback, and only ever calls it on that thread. Worker threads of the
// command may report entries and bytes too: they update the counts, and the owner thread
// passes them on in its next report (Poll). Without a registered callback every call is a
// cheap no-op that answers "go on".
class Progress {
public:
    Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    bool Active() const { return callback_ != nullptr; }
    // The bytes and entries the command will work on; set before the first report.
    void SetTotal(uint64_t bytes, uint32_t entries);
    void AddTotal(uint64_t bytes, uint32_t entries);
    // The expected effort of the command, in thousandths of the effort of a plain byte, when
    // the bytes are weighed (see Advance and AddWork); without it the effort reported is the
    // bytes.
    void SetWorkTotal(uint64_t thousandths);
    // Effort that comes with no bytes (the fixed cost of an entry), in thousandths.
    void AddWork(uint64_t thousandths) { work_ += thousandths; }

    // An entry starts: reported at once on the owner thread. False once a stop was asked.
    bool BeginEntry(std::string_view name);
    // The entry finished.
    void EndEntry();
    // `bytes` more were read or decoded, each worth `weight` thousandths of a unit of effort:
    // reported on the owner thread when 50 ms have passed since the last report. False once
    // a stop was asked.
    bool Advance(uint64_t bytes, uint32_t weight = kPlainWeight);
    static constexpr uint32_t kPlainWeight = 1000;
    // Reports the current counts now (owner thread; a no-op elsewhere). False once stopped.
    bool Poll();
    // The end of a command that completed: reports once more with the total set to the bytes
    // actually read (a file that changed size meanwhile makes them differ from the first
    // total). The command is complete by then, so callers do not act on the answer.
    bool Finish();

    bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
    uint64_t BytesDone() const { return done_.load(std::memory_order_relaxed); }
    uint64_t BytesTotal() const { return total_.load(std::memory_order_relaxed); }

private:
    bool OnOwner() const { return std::this_thread::get_id() == owner_; }
    bool Report(); // owner thread only

    ArcProgressCallback callback_ = nullptr;
    void* userData_ = nullptr;
    std::thread::id owner_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> total_{0};
    std::atomic<uint64_t> work_{0};      // thousandths
    std::atomic<uint64_t> workTotal_{0}; // thousandths; 0: the effort is the bytes
    std::atomic<uint32_t> entriesDone_{0};
    std::atomic<uint32_t> entriesTotal_{0};
    std::atomic<bool> stopped_{false};
    std::mutex nameMutex_;
    std::string name_;
    int64_t lastReportMs_ = 0;
};

// The stop code and report line every library uses for a command its caller stopped.
constexpr int kStoppedCode = ARC_ERROR_USER_CANCEL;
inline constexpr const char* kStoppedLine =
    "stopped: the caller asked to stop; nothing was changed.";

} // namespace arc
