// The archiver thread: tasks run off the calling thread, one at a time in submission order,
// and their completions come back on the context's thread; a vanished context drops only its
// completion.
#include "app/ArchiverWorker.h"

#include <QAtomicInt>
#include <QMutex>
#include <QSignalSpy>
#include <QTest>

#include <memory>

class TestArchiverWorker : public QObject {
    Q_OBJECT

private slots:
    void tasksRunInOrderOneAtATimeOffTheCallingThread() {
        ArchiverWorker worker;
        QSignalSpy busy(&worker, &ArchiverWorker::BusyChanged);
        QMutex mutex;
        QList<int> order;
        QList<int> completions;
        // running counts tasks inside their body, so a nonzero value on entry means two tasks
        // overlapped, which overlap then records.
        QAtomicInt running = 0;
        QAtomicInt overlap = 0;
        bool sawOwnThread = false;
        QObject context;
        for (int i = 0; i < 20; ++i) {
            worker.Submit(
                [&, i] {
                    if (running.fetchAndAddOrdered(1) != 0)
                        overlap = 1;
                    {
                        QMutexLocker lock(&mutex);
                        order.append(i);
                        // A task on the application thread would mean Submit ran it in place
                        // instead of on the worker.
                        if (QThread::currentThread() == QCoreApplication::instance()->thread())
                            sawOwnThread = true;
                    }
                    // The sleep widens each task's window, so any overlap between tasks would be
                    // caught.
                    QThread::usleep(200);
                    running.fetchAndSubOrdered(1);
                },
                &context,
                [&, i] {
                    QCOMPARE(QThread::currentThread(), QCoreApplication::instance()->thread());
                    completions.append(i);
                });
        }
        // The worker reports busy as soon as work is queued, before WaitForIdle is reached.
        QVERIFY(worker.Busy());
        QVERIFY(worker.WaitForIdle(10000));
        QList<int> expected;
        for (int i = 0; i < 20; ++i)
            expected.append(i);
        QCOMPARE(order, expected);
        QCOMPARE(completions, expected);
        QCOMPARE(int(overlap), 0);
        QVERIFY(!sawOwnThread);
        // Twenty tasks yield just two BusyChanged signals, true then false, so the worker stays
        // busy across the whole queue instead of toggling per task.
        QCOMPARE(busy.count(), 2);
        QCOMPARE(busy.at(0).at(0).toBool(), true);
        QCOMPARE(busy.at(1).at(0).toBool(), false);
    }

    void vanishedContextDropsOnlyItsCompletion() {
        ArchiverWorker worker;
        auto context = std::make_unique<QObject>();
        bool workRan = false;
        bool finishedRan = false;
        worker.Submit([&] { workRan = true; }, context.get(), [&] { finishedRan = true; });
        // The context is destroyed before WaitForIdle: the task itself still runs, but its
        // completion has no receiver and is dropped.
        context.reset();
        QVERIFY(worker.WaitForIdle(10000));
        QVERIFY(workRan);
        QVERIFY(!finishedRan);
    }
};

QTEST_GUILESS_MAIN(TestArchiverWorker)
#include "tst_archiverworker.moc"
