// Following a run while it is in progress: the progress value carried from the run's thread to
// the windows, the estimate of the time left, and the monitor through which a caller follows a
// run and asks it to stop.
#pragma once

#include <QMetaType>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

// Where a run is, as the windows and tavro-cli show it.
struct RunProgress {
    enum class Phase { Compressing, Verifying };

    int jobIndex = 0;
    QString jobName;
    Phase phase = Phase::Compressing;
    QString entry;           // the file being worked on, as the archive names it
    quint64 bytesDone = 0;   // of this phase
    quint64 bytesTotal = 0;  // of this phase
    double bytesPerSecond = 0; // 0 while not known
    qint64 secondsLeft = -1;   // -1 while not known

    // 0 to 100 (100 only when every byte is done); 0 when the total is not known.
    int Percent() const;
    // One line: "Daily docs: 42 % - home/u/a.txt - 3.1 MB/s - 1 min 20 s left", with
    // "verifying" after the job name while the archive is checked, and the parts that are not
    // known yet left out.
    QString Summary() const;
};
Q_DECLARE_METATYPE(RunProgress)

// "512 B/s", "3.1 KB/s", "12.0 MB/s" (units of 1000).
QString FormatRate(double bytesPerSecond);
// "45 s", "3 min 05 s", "2 h 07 min".
QString FormatDuration(qint64 seconds);

// Estimates the time a phase still needs from how far it got and how long that took. The
// estimate is the effort left at the average pace since the phase began: the pace of the last
// moments swings with the kind of file being compressed (text, pictures, programs), while the
// average settles as the run goes on. The effort is what the library reports (its bytes
// weighed by what each kind of data costs it, or the bytes themselves). The rate shown is the
// bytes per second over the last few seconds.
class EtaEstimator {
public:
    // The phase begins at `nowMs` (any monotonic clock in milliseconds).
    void Start(qint64 nowMs);
    void Update(qint64 nowMs, quint64 done, quint64 total) { Update(nowMs, done, total, done, total); }
    void Update(qint64 nowMs, quint64 done, quint64 total, quint64 workDone, quint64 workTotal);

    // The recent rate in bytes per second; 0 while not known.
    double BytesPerSecond() const { return recentRate_; }
    // Seconds left, to the nearest second and at least 1 until the phase is done; -1 until a
    // second has passed and some bytes are done.
    qint64 SecondsLeft() const;
    // The same estimate unrounded.
    double ExactSecondsLeft() const;

private:
    qint64 startMs_ = 0;
    qint64 lastMs_ = 0;
    quint64 lastDone_ = 0;
    qint64 nowMs_ = 0;
    quint64 done_ = 0;
    quint64 total_ = 0;
    quint64 workDone_ = 0;
    quint64 workTotal_ = 0;
    double recentRate_ = 0;
};

// What a caller hands a run to follow it and to stop it. The progress function is called on the
// run's thread (at most every 100 ms, and whenever the phase changes); RequestStop may be called
// from any thread, also before the run begins.
class RunMonitor {
public:
    std::function<void(const RunProgress&)> onProgress;
    // The clock the estimate uses, in milliseconds (tests install their own); empty: a
    // monotonic clock.
    std::function<qint64()> clockMs;

    void RequestStop() { stop_ = true; }
    bool StopRequested() const { return stop_.load(); }

private:
    std::atomic<bool> stop_{false};
};
