/*
 * Computes what a running backup shows. RunProgress turns its byte counts, phase and estimates
 * into a percentage and a one-line summary, and FormatRate and FormatDuration give the rate and
 * the time left as text. EtaEstimator is reset by Start and then fed snapshots through Update. It
 * keeps its counters from moving backwards, smooths the transfer rate, and derives the time left
 * from the average work pace since Start.
 */
#include "RunProgress.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

int RunProgress::Percent() const {
    // No known total gives 0, and only a finished count gives 100. Anything short of that is
    // floored and capped at 99, so 999 of 1000 bytes shows 99.
    if (bytesTotal == 0)
        return 0;
    if (bytesDone >= bytesTotal)
        return 100;
    return int(std::min<quint64>(99, bytesDone * 100 / bytesTotal));
}

QString RunProgress::Summary() const {
    QString head = jobName;
    if (phase == Phase::Verifying)
        head += QStringLiteral(" (verifying)");
    QStringList parts;
    parts << head + QStringLiteral(": ") + QString::number(Percent()) + QStringLiteral(" %");
    if (!entry.isEmpty())
        parts << entry;
    if (bytesPerSecond > 0)
        parts << FormatRate(bytesPerSecond);
    if (secondsLeft >= 0)
        parts << FormatDuration(secondsLeft) + QStringLiteral(" left");
    // Parts are joined by " - ", e.g. "Job (verifying): 42 % - 1.5 MB/s - 2 min 05 s left". An
    // empty entry, a zero rate and a negative time left are each left out.
    return parts.join(QStringLiteral(" - "));
}

QString FormatRate(double bytesPerSecond) {
    static const char* const kUnits[] = {"KB/s", "MB/s", "GB/s"};
    if (bytesPerSecond < 1000)
        return QString::number(qint64(std::llround(bytesPerSecond))) + QStringLiteral(" B/s");
    // Units are decimal: 1,500,000 B/s gives 1500 here and then 1.5, shown as "1.5 MB/s". Above
    // that the unit stays GB/s, so the number may exceed 1000.
    double v = bytesPerSecond / 1000;
    int unit = 0;
    while (v >= 1000 && unit < 2) {
        v /= 1000;
        ++unit;
    }
    return QString::number(v, 'f', 1) + u' ' + QLatin1String(kUnits[unit]);
}

QString FormatDuration(qint64 seconds) {
    seconds = std::max<qint64>(0, seconds);
    auto two = [](qint64 v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (seconds < 60)
        return QString::number(seconds) + QStringLiteral(" s");
    // 125 gives "2 min 05 s". From an hour on, seconds are dropped, so 3725 gives "1 h 02 min".
    if (seconds < 3600)
        return QString::number(seconds / 60) + QStringLiteral(" min ") + two(seconds % 60) +
               QStringLiteral(" s");
    return QString::number(seconds / 3600) + QStringLiteral(" h ") + two(seconds % 3600 / 60) +
           QStringLiteral(" min");
}

void EtaEstimator::Start(qint64 nowMs) {
    *this = EtaEstimator{};
    startMs_ = lastMs_ = nowMs_ = nowMs;
}

void EtaEstimator::Update(qint64 nowMs, quint64 done, quint64 total, quint64 workDone,
                          quint64 workTotal) {
    // Each value only grows, and each total is at least its done count, so a late or smaller
    // report cannot move progress backwards.
    nowMs_ = std::max(nowMs, nowMs_);
    done_ = std::max(done, done_);
    total_ = std::max(total, done_);
    workDone_ = std::max(workDone, workDone_);
    workTotal_ = std::max(workTotal, workDone_);
    // The shown rate: an average that forgets with a time constant of about three seconds,
    // fed only by spans long enough to measure.
    const qint64 span = nowMs_ - lastMs_;
    if (span >= 200) {
        const double rate = double(done_ - lastDone_) * 1000.0 / double(span);
        // A 3000 ms span weighs the new rate by about 0.63 and a 200 ms span by about 0.06. The
        // first measured rate is taken whole.
        const double weight = 1.0 - std::exp(-double(span) / 3000.0);
        recentRate_ = recentRate_ == 0 ? rate : recentRate_ + weight * (rate - recentRate_);
        lastMs_ = nowMs_;
        lastDone_ = done_;
    }
}

double EtaEstimator::ExactSecondsLeft() const {
    const qint64 elapsed = nowMs_ - startMs_;
    // -1 means unknown: less than a second since Start, or nothing done yet.
    if (elapsed < 1000 || done_ == 0 || workDone_ == 0)
        return -1;
    if (done_ >= total_ || workDone_ >= workTotal_)
        return 0;
    // The pace is the average since Start, not the smoothed rate. 100 of 500 work units after 4000
    // ms gives 25 per second and 16 s left.
    const double pace = double(workDone_) * 1000.0 / double(elapsed);
    return double(workTotal_ - workDone_) / pace;
}

qint64 EtaEstimator::SecondsLeft() const {
    const double left = ExactSecondsLeft();
    // Unknown (-1) and finished (0) pass through unchanged; 0.4 s gives 1 and 2.5 s gives 3.
    if (left <= 0)
        return qint64(left);
    // Nearest whole second, not the next one up: near the end, rounding up would make the
    // last seconds look up to twice as long as they are. Never 0 while work remains.
    return std::max<qint64>(1, std::llround(left));
}
