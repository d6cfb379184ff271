// The preferences file "tavro.ini" (section "Config") as the program reads it at start.
#pragma once

#include <QString>
#include <QStringList>

// The preferences file's path: the program folder followed by "/tavro.ini".
QString PreferencesFilePath();

// Reads "Dblclick", "Startup", "Minimize", "Splash", "Runwindows" and "DelRecycle" into the
// program state. Without the file nothing is touched (the five values stay unset, DelRecycle
// stays 0). With the file: an empty or missing key leaves its value unset, and "DelRecycle"
// becomes 1 when empty. Text that is not a whole number (or, for DelRecycle, not 0 to 255) is
// taken as if the key were empty, so a damaged value never turns recycling into deleting.
// Also reads "Notices" (desktop notices, off only with "0") and "StaleDays" (a threshold for
// every job, 1 to 3650 days; anything else keeps the per-job default).
// "Verify" is read too: 0 turns off the check of every archive after it is written; anything
// else, or no value, keeps it on.
void ReadPreferences();

// The Preferences dialog's choices: for each option group the index of the selected button
// (0 or 1) or -1 when neither is selected, and the two check boxes.
struct PreferenceSelections {
    int dblclick = -1;   // 0 "Run Backup", 1 "Configure"
    int startup = -1;    // 0 "Open main window", 1 "System tray"
    int minimize = -1;   // 0 "Task bar", 1 "System tray"
    int delRecycle = -1; // 0 "Send to recycle bin", 1 "Delete file"
    bool splash = false;
    bool runwindows = false;
    bool notices = true; // desktop notices of failed runs and stale jobs
    bool verify = true; // "Verify archives after backup"
    bool operator==(const PreferenceSelections&) const = default;
};

// The selections that show the preference values in memory: 1 selects the first button, 2
// the second, anything else (or unset) neither.
PreferenceSelections SelectionsFromState();

// Ok of the Preferences dialog: takes the selections into memory (a group without a selection
// becomes 1), creates or removes the autostart entry for `executable` (on every Ok), and
// writes "Startup", "Dblclick", "Minimize", "Splash", "Runwindows", "DelRecycle",
// "Notices" and "Verify" to the preferences file in that order. Returns what could not be done (one line each; empty when
// everything was written); the values in memory are taken either way.
QStringList ApplyPreferenceSelections(const PreferenceSelections& choice,
                                      const QString& executable);
