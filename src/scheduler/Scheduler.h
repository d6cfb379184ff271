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

// The first slot from `fromSlot` on whose job is due at `now`; 0 when none is, or while
// TimerActive is false. A tick that runs its jobs off the GUI thread walks the table with it,
// reading the clock afresh after each run.
int NextDueJob(int fromSlot, const QDateTime& now);

// One tick: returns the number of jobs it ran. Does nothing while TimerActive is false, and
// never runs inside another tick.
int ScheduleTick();
