/*
 * Keeps one command's progress counts and passes them to the callback registered on the thread
 * that made the Progress. The counts are atomics that any worker may raise, but only the owner
 * thread calls Report. Report snapshots the counts and the current entry name, then calls the
 * callback. Any answer other than continue sets a stop flag that every thread then reads through
 * Stopped.
 */
#include "arc_progress.h"

#include <algorithm>
#include <ctime>

namespace arc {

namespace {

struct Registration {
    ArcProgressCallback callback = nullptr;
    void* userData = nullptr;
};
// Each thread keeps its own registration, so a Progress picks up only the callback set on the
// thread that constructs it.
thread_local Registration tRegistration;

int64_t NowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int64_t kReportIntervalMs = 50;

} // namespace

void SetThreadProgressCallback(ArcProgressCallback callback, void* userData) {
    tRegistration.callback = callback;
    // userData is cleared together with the callback, so no stale pointer is handed on later.
    tRegistration.userData = callback ? userData : nullptr;
}

Progress::Progress()
    : callback_(tRegistration.callback), userData_(tRegistration.userData),
      owner_(std::this_thread::get_id()) {}

void Progress::SetTotal(uint64_t bytes, uint32_t entries) {
    total_ = bytes;
    entriesTotal_ = entries;
}

void Progress::AddTotal(uint64_t bytes, uint32_t entries) {
    total_ += bytes;
    entriesTotal_ += entries;
}

void Progress::SetWorkTotal(uint64_t thousandths) { workTotal_ = thousandths; }

bool Progress::BeginEntry(std::string_view name) {
    if (!callback_)
        return true;
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        // Taken under the lock because Report on the owner thread may copy the name while a worker
        // sets it.
        name_.assign(name);
    }
    if (OnOwner())
        return Report();
    return !Stopped();
}

void Progress::EndEntry() {
    if (callback_)
        ++entriesDone_;
}

bool Progress::Advance(uint64_t bytes, uint32_t weight) {
    if (!callback_)
        return true;
    done_ += bytes;
    work_ += bytes * weight;
    if (!OnOwner())
        return !Stopped();
    // Reports from Advance are spaced at least 50 ms apart, while BeginEntry and Poll report at
    // once.
    if (NowMs() - lastReportMs_ < kReportIntervalMs)
        return !Stopped();
    return Report();
}

bool Progress::Poll() {
    if (!callback_)
        return true;
    if (!OnOwner())
        return !Stopped();
    return Report();
}

bool Progress::Finish() {
    if (!callback_)
        return true;
    // The total becomes the bytes done, so the last report shows the command as complete.
    total_ = done_.load();
    if (workTotal_)
        workTotal_ = work_.load();
    entriesDone_ = entriesTotal_.load();
    return Report();
}

bool Progress::Report() {
    if (Stopped())
        return false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        name = name_;
    }
    ArcProgress p{};
    p.entryName = name.c_str();
    p.bytesDone = done_.load();
    // The total is never shown below what was done.
    p.bytesTotal = std::max(total_.load(), p.bytesDone);
    p.entriesDone = entriesDone_.load();
    p.entriesTotal = entriesTotal_.load();
    if (const uint64_t workTotal = workTotal_.load()) {
        // Effort is kept in thousandths: 2000 bytes at weight 500 add 1,000,000, which is reported
        // as 1000.
        p.workDone = work_.load() / kPlainWeight;
        p.workTotal = std::max(workTotal / kPlainWeight, p.workDone);
    } else {
        p.workDone = p.bytesDone;
        p.workTotal = p.bytesTotal;
    }
    lastReportMs_ = NowMs();
    if (callback_(&p, userData_) != ARC_PROGRESS_CONTINUE)
        stopped_ = true;
    return !Stopped();
}

} // namespace arc
