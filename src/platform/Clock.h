// The one place that reads the time. Tests set a clock of their own and move it.
#pragma once

#include <QDateTime>

#include <functional>

namespace platform {

// The current local date and time (whole seconds), from the installed clock.
QDateTime Now();

// Installs a clock; an empty function puts the system clock back.
void SetClock(std::function<QDateTime()> clock);

// Installs a fixed time for as long as it lives (tests), and can move it.
class ScopedFixedClock {
public:
    explicit ScopedFixedClock(const QDateTime& t);
    ~ScopedFixedClock();
    void Set(const QDateTime& t) { now_ = t; }
    void AddSecs(qint64 s) { now_ = now_.addSecs(s); }

private:
    QDateTime now_;
};

} // namespace platform
