// The preferences file "tavro.ini" (section "Config") as the program reads it at start.
#pragma once

#include <QString>

// The preferences file's path: the program folder followed by "/tavro.ini".
QString PreferencesFilePath();

// Reads "Dblclick", "Startup", "Minimize", "Splash", "Runwindows" and "DelRecycle" into the
// program state. Without the file nothing is touched (the five values stay unset, DelRecycle
// stays 0). With the file: an empty or missing key leaves its value unset, and "DelRecycle"
// becomes 1 when empty. Text that is not a whole number (or, for DelRecycle, not 0 to 255) is
// taken as if the key were empty, so a damaged value never turns recycling into deleting.
// Also reads "Notices" (desktop notices, off only with "0") and "StaleDays" (a threshold for
// every job, 1 to 3650 days; anything else keeps the per-job default).
void ReadPreferences();
