// The steps of start-up that need no window: counters, paths, preferences, the LZH library's
// modes, the job table and the scheduler flag. The windows, the splash screen and the
// single-instance check are the caller's.
#pragma once

#include <QString>

// Runs the start-up steps for the given program folder (no trailing separator).
void StartCore(const QString& programFolder);
