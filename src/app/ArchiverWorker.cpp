/*
 * Runs queued tasks on one private thread. The constructor starts the thread with an executor
 * object living on it. Submit posts each task to that executor as a queued call, so tasks run in
 * the order they were posted. Each task then posts its completion to the context, or to the
 * worker, where TaskDone lowers the shared pending_ counter. BusyChanged is emitted only when that
 * counter moves between zero and one.
 */
#include "ArchiverWorker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>

ArchiverWorker::ArchiverWorker(QObject* parent) : QObject(parent) {
    thread_.setObjectName(QStringLiteral("archiver"));
    executor_ = new QObject;
    executor_->moveToThread(&thread_);
    // The executor is deleted on its own thread once the thread's event loop ends, which the
    // destructor's quit brings about.
    connect(&thread_, &QThread::finished, executor_, &QObject::deleteLater);
    thread_.start();
}

ArchiverWorker::~ArchiverWorker() {
    // Tasks still queued see the interruption request and skip their work; their completions are
    // still posted.
    thread_.requestInterruption();
    thread_.quit();
    thread_.wait();
}

void ArchiverWorker::Submit(std::function<void()> work, QObject* context,
                            std::function<void()> finished) {
    // fetch_add returns the previous count, so only the first of a run of tasks emits true.
    if (pending_.fetch_add(1) == 0)
        emit BusyChanged(true);
    QPointer<QObject> target = context;
    QPointer<ArchiverWorker> self = this;
    const bool hasContext = context != nullptr;
    QMetaObject::invokeMethod(
        executor_,
        [work = std::move(work), finished = std::move(finished), target, hasContext, self]() {
            if (work && !QThread::currentThread()->isInterruptionRequested())
                work();
            // The completion goes back through the event loop of the context's thread (or of
            // the worker object's when there is none); a vanished context only drops `finished`.
            QObject* receiver = hasContext ? target.data() : self.data();
            // When the context is gone, TaskDone is still posted so that pending_ can return to
            // zero.
            if (!receiver) {
                if (self)
                    QMetaObject::invokeMethod(
                        self.data(), [self] { self->TaskDone(); }, Qt::QueuedConnection);
                return;
            }
            QMetaObject::invokeMethod(
                receiver,
                [finished, self]() {
                    if (finished)
                        finished();
                    if (self)
                        self->TaskDone();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void ArchiverWorker::TaskDone() {
    // A previous value of 1 means the count is now zero.
    if (pending_.fetch_sub(1) == 1)
        emit BusyChanged(false);
}

bool ArchiverWorker::WaitForIdle(int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (Busy() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    return !Busy();
}
