// The five-second schedule tick: runs every enabled job that is due, in slot order, stamping
// each before its run and saving it after.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

class BackupJob;

// The stamp ("yyyymmddhhmm") that many minutes after `stamp`.
QString AddMinutesToStamp(const QString& stamp, int16_t minutes);

// True when the tick at `now` would run the job.
bool IsJobDue(const BackupJob& job, const QDateTime& now);

// One tick: returns the number of jobs it ran. Does nothing while TimerActive is false, and
// never runs inside another tick.
int ScheduleTick();
