// One library call of a backup and what follows from its outcome: the log entry, a history
// entry for a made archive, and whether the run counts as a success or an error. The three
// formats differ only in the rules of a small table (which library, which extension is
// recorded, how a failure is worded, whether a success with no files is an error).
#pragma once

#include "ArchiverLibrary.h"
#include "CommandLine.h"
#include "FileCollection.h"
#include "RunProgress.h"

#include <QString>

class BackupJob;

// Where a run writes besides the archive: the program folder (the log) and the Jobs folder
// (the history files), and how old archives are removed.
struct RunEnvironment {
    QString programFolder;  // without trailing separator
    QString jobsFolder;     // ending with a separator
    uint8_t delRecycle = 0; // 1: old archives go to the trash
    bool verify = true;     // test a made or updated archive before it is recorded
};

// What one run produced.
struct RunOutcome {
    bool ran = false;       // false when there was no job to run
    bool counted = false;   // the run counts as a success or an error (an unknown type does not)
    bool success = false;   // counted as a success (else as an error)
    bool stopped = false;   // the caller stopped the run: nothing counted, nothing recorded
    bool verified = false;  // the archive passed the library's test after it was written
    int archiverResult = 0; // the library's result (0 when no call was made)
    bool calledLibrary = false;
    int fileCount = 0; // the files the scan counted (the job's nDummy)
    QStringList skipped{QString()};
    QString message;  // a failure's reason, as the log says it
    QString archive;  // the archive made or updated, with its extension (success)
    QString logError; // why the log entry could not be written (empty when it was)
};

// The message for an archiver result code.
QString ArchiverErrorText(int code);

// The name of the file that a CAB report says could not be opened: the text between the last
// "(lzx)" before the first "error: cannot open file." and the following "error:", less its
// last three characters. Empty when the report names none.
QString FindLockedFileName(const QString& report);

// The failure message of an archive that did not pass its test after it was written.
QString VerifyFailureText(const QString& archive, int code);

// Makes the library call for the job's format with `line`, tests the archive it made (when
// env.verify), and writes the log entry and the history. `scan` is the scan the line was built
// from. A failed test is a failed run: logged, counted as an error, nothing recorded in the
// history, so no older copy is removed. With a monitor the run reports its progress and stops
// when asked: a stopped run logs that the user stopped it, counts nothing and records nothing.
// Touches no program-wide state.
RunOutcome Compress(const BackupJob& job, const CommandLine& line, const ScanResult& scan,
                    const RunEnvironment& env, RunMonitor* monitor = nullptr);
