#include "RunController.h"

#include "ArchiverWorker.h"
#include "ProgramState.h"
#include "backup/BackupRun.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "scheduler/Scheduler.h"

#include <algorithm>
#include <memory>

namespace {

// The slot that holds the job a run was started for: the same slot when it still holds that
// job's file name, else the slot that does (the table was reloaded); 0 when the job is gone.
int FindJob(int index, const QString& jobFileName) {
    const ProgramState& s = State();
    if (s.JobTable.IsValid(index) && s.JobTable.At(index).JobFileName() == jobFileName)
        return index;
    for (int i = 1; i <= s.JobCount(); ++i)
        if (s.JobTable.At(i).JobFileName() == jobFileName)
            return i;
    return 0;
}

} // namespace

RunController::RunController(ArchiverWorker* worker, QObject* parent)
    : QObject(parent), worker_(worker), relay_(std::make_shared<Relay>()) {
    relay_->target = this;
    timer_.setInterval(kTickMs);
    connect(&timer_, &QTimer::timeout, this, [this] { Tick(); });
}

RunController::~RunController() {
    std::lock_guard<std::mutex> lock(relay_->mutex);
    relay_->target = nullptr;
    if (monitor_)
        monitor_->RequestStop();
}

bool RunController::StopRun() {
    if (!running_ || !monitor_)
        return false;
    queue_.clear();
    monitor_->RequestStop();
    return true;
}

void RunController::StartTimer() {
    timer_.start();
}

bool RunController::Tick() {
    if (!State().TimerActive)
        return true;
    if (Busy())
        return false;
    tickActive_ = true;
    nextSlot_ = 1;
    tickCount_ = State().JobCount();
    ContinueTick();
    return true;
}

void RunController::ContinueTick() {
    ProgramState& s = State();
    int i = 0;
    if (nextSlot_ <= tickCount_)
        i = NextDueJob(nextSlot_, platform::Now());
    if (i == 0 || i > tickCount_) {
        tickActive_ = false;
        StartNext(); // a "Backup now" that waited for the tick
        return;
    }
    nextSlot_ = i + 1;
    StampJob(uint8_t(i));
    // Saved at once too, so that a run cut short by the end of the program is not repeated.
    SaveJob(uint8_t(i));
    const BackupJob& job = s.JobTable.At(i);
    Start(Request{i, job.JobFileName(), true, job.LastRun(), job.LastRunText()});
}

bool RunController::BackupNow(QList<int> rows) {
    if (rows.isEmpty())
        return false;
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    const ProgramState& s = State();
    for (const int row : rows)
        if (s.JobTable.IsValid(row))
            queue_.push_back(Request{row, s.JobTable.At(row).JobFileName(), false, {}, {}});
    StartNext();
    return true;
}

void RunController::StartNext() {
    if (running_ || tickActive_)
        return;
    while (!queue_.empty()) {
        Request request = queue_.front();
        queue_.pop_front();
        request.index = FindJob(request.index, request.jobFileName);
        if (request.index == 0)
            continue;
        Start(request);
        return;
    }
    emit Idle();
}

void RunController::Start(const Request& request) {
    running_ = true;
    Observer().RunStarted(request.index);
    // The run works on its own copy of the record, so an edit or a reload meanwhile cannot
    // change it under the archiver, nor the run the user's record.
    auto job = std::make_shared<const BackupJob>(State().JobTable.At(request.index));
    auto outcome = std::make_shared<RunOutcome>();
    const RunEnvironment env = CurrentRunEnvironment();
    progress_ = RunProgress{};
    progress_.jobIndex = request.index;
    progress_.jobName = job->JobName();
    monitor_ = std::make_shared<RunMonitor>();
    // Reports cross to this object's thread through its event loop.
    monitor_->onProgress = [relay = relay_, index = request.index](const RunProgress& p) {
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (!relay->target)
            return;
        RunProgress copy = p;
        copy.jobIndex = index;
        RunController* target = relay->target;
        QMetaObject::invokeMethod(
            target, [target, copy] { target->OnProgress(copy); }, Qt::QueuedConnection);
    };
    worker_->Submit([job, outcome, env, monitor = monitor_] {
        *outcome = PerformBackup(*job, env, monitor.get());
    }, this, [this, request, outcome] { Finished(request, *outcome); });
}

void RunController::OnProgress(const RunProgress& progress) {
    if (!running_ || progress.jobIndex != progress_.jobIndex)
        return; // a late report of a run that has ended
    progress_ = progress;
    emit ProgressChanged(progress_);
}

void RunController::Finished(const Request& request, const RunOutcome& outcome) {
    monitor_.reset();
    progress_ = RunProgress{};
    const int index = FindJob(request.index, request.jobFileName);
    // A job deleted meanwhile still counts its run, but nothing is saved for it.
    ApplyRunOutcome(index, outcome);
    if (index != 0) {
        if (request.scheduled) {
            // A reload during the run read the job from its file; the stamp stays.
            BackupJob& job = State().JobTable.At(index);
            job.SetLastRun(request.lastRun);
            job.SetLastRunText(request.lastRunText);
        } else {
            StampJob(uint8_t(index));
        }
        SaveJob(uint8_t(index));
        Observer().JobChanged(index);
    }
    Observer().RunFinished(index);
    running_ = false;
    emit RunCompleted(index);
    if (tickActive_)
        ContinueTick();
    else
        StartNext();
}
