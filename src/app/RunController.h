// Drives backup runs without blocking the GUI thread: the five-second schedule tick and
// "Backup now". Each run's archiver work (PerformBackup) goes to the ArchiverWorker on a copy
// of the job record; its outcome is applied, and the job stamped, saved and refreshed, back on
// this object's thread. The order stays as a single-threaded program would have it: one run
// at a time, the due jobs of a tick one after another in slot order with the clock read afresh
// before each, and no tick while a run (or a tick's walk) is still going on.
#pragma once

#include "backup/RunProgress.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <memory>
#include <mutex>

struct RunOutcome;

class ArchiverWorker;

class RunController : public QObject {
    Q_OBJECT

public:
    static constexpr int kTickMs = 5000;

    explicit RunController(ArchiverWorker* worker, QObject* parent = nullptr);
    // A run still in progress is asked to stop; its reports no longer reach this object.
    ~RunController() override;

    // Starts the five-second timer (the first tick comes after one interval).
    void StartTimer();
    QTimer& Timer() { return timer_; }

    // One schedule tick. Returns false when it did nothing because runs are still going on
    // (the tick is not re-entered; the next one looks at the clock afresh).
    bool Tick();

    // "Backup now" for the selected rows: queued in ascending order after any run in
    // progress; each is stamped, saved and refreshed after its own run. False (nothing queued)
    // when no row is given.
    bool BackupNow(QList<int> rows);

    // True while a run is in progress or waiting, or a tick is walking the table.
    bool Busy() const { return running_ || tickActive_ || !queue_.empty(); }

    // True while a run is in progress.
    bool Running() const { return running_; }
    // "Stop backup": asks the run in progress to stop (it ends as a stopped run: logged, not
    // counted, nothing recorded) and drops the "Backup now" requests waiting behind it. A
    // scheduled tick goes on with the next due job. False when no run is in progress.
    bool StopRun();
    // True once "Stop backup" was given for the run in progress.
    bool StopRequested() const { return monitor_ && monitor_->StopRequested(); }
    // Where the run in progress is (an empty job name before its first report).
    const RunProgress& CurrentProgress() const { return progress_; }

signals:
    // The run in progress has gone further (delivered on this object's thread).
    void ProgressChanged(const RunProgress& progress);
    // Job `index` has run and its outcome has been applied (its row should be refreshed).
    void RunCompleted(int index);
    // Nothing is running or waiting any more.
    void Idle();

private:
    struct Request {
        int index = 0;
        QString jobFileName; // finds the job again if the table was reloaded meanwhile
        bool scheduled = false;
        QString lastRun, lastRunText; // a scheduled run's stamp, taken before the run
    };
    void ContinueTick();
    void StartNext();
    void Start(const Request& request);
    void Finished(const Request& request, const RunOutcome& outcome);
    void OnProgress(const RunProgress& progress);

    // The link from the run's thread to this object, cut when this object goes.
    struct Relay {
        std::mutex mutex;
        RunController* target = nullptr;
    };

    ArchiverWorker* worker_;
    std::shared_ptr<Relay> relay_;
    std::shared_ptr<RunMonitor> monitor_; // of the run in progress
    RunProgress progress_;
    QTimer timer_;
    std::deque<Request> queue_;
    bool running_ = false;
    bool tickActive_ = false;
    int nextSlot_ = 1;
    int tickCount_ = 0;
};
