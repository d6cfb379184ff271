/*
 * Serves the time from an installed function under a mutex, else the system clock with
 * milliseconds dropped. ScopedFixedClock installs a lambda reading its own now_ and uninstalls it
 * on destruction.
 */
#include "Clock.h"

#include <QMutex>

namespace platform {
namespace {
QMutex gMutex;
std::function<QDateTime()> gClock;
} // namespace

QDateTime Now() {
    QMutexLocker lock(&gMutex);
    if (gClock)
        return gClock();
    const QDateTime t = QDateTime::currentDateTime();
    return t.addMSecs(-t.time().msec());
}

void SetClock(std::function<QDateTime()> clock) {
    QMutexLocker lock(&gMutex);
    gClock = std::move(clock);
}

ScopedFixedClock::ScopedFixedClock(const QDateTime& t) : now_(t) {
    SetClock([this] { return now_; });
}

ScopedFixedClock::~ScopedFixedClock() { SetClock({}); }

} // namespace platform
