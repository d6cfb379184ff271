// The steps of start-up that need no window: counters, paths, preferences, the LZH library's
// modes, the job table and the scheduler flag. The windows, the splash screen and the
// single-instance check are the caller's.
#pragma once

#include <QString>

#include <functional>

// Runs the start-up steps for the given program folder (no trailing separator).
// `afterPreferences`, when given, is called once the preferences are read and before the
// libraries' modes are set and the jobs loaded (the program shows its splash screen there).
void StartCore(const QString& programFolder, const std::function<void()>& afterPreferences = {});

// The six lines a second start shows before it ends.
QString SecondInstanceMessage();

// Why windows cannot be shown in this environment (neither DISPLAY nor WAYLAND_DISPLAY names a
// display, or the local X display named does not answer), as one line pointing to tavro-cli;
// empty when a display may be there. `env` reads an environment variable.
QString MissingDisplayProblem(const std::function<QString(const char*)>& env);
