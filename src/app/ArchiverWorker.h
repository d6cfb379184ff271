// The one thread that calls the archiver libraries. Backup runs and extractions are queued to
// it and run one at a time, in the order they were submitted, so the GUI thread never waits on
// an archiver and two archiver calls never overlap. Each task's completion is delivered on the
// thread of a context object (normally the GUI thread) through the event loop.
#pragma once

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>

class ArchiverWorker : public QObject {
    Q_OBJECT

public:
    explicit ArchiverWorker(QObject* parent = nullptr);
    // Waits for the task in progress (queued ones are dropped) and ends the thread.
    ~ArchiverWorker() override;

    // Queues `work` to run on the worker thread after every task submitted before it. When it
    // has run, `finished` (if any) is called on the thread of `context`; if `context` is
    // destroyed first, `finished` is not called. `work` must not touch widgets or program-wide
    // state: it gets its inputs by value and hands its results to `finished`.
    void Submit(std::function<void()> work, QObject* context = nullptr,
                std::function<void()> finished = {});

    // True from a Submit until the `finished` of the last queued task has been delivered.
    bool Busy() const { return pending_.load() > 0; }
    int Pending() const { return pending_.load(); }

    // Runs the calling thread's event loop until no task is pending or `timeoutMs` has passed
    // (tests, shutdown). True when the worker is idle.
    bool WaitForIdle(int timeoutMs);

signals:
    // The worker went from idle to busy (true) or back (false). Emitted on the thread that
    // owns the worker object.
    void BusyChanged(bool busy);

private:
    void TaskDone();

    QThread thread_;
    QObject* executor_ = nullptr; // lives on thread_
    std::atomic<int> pending_{0};
};
