// The scan before a backup: counts the files a job's sources concern and finds those that
// cannot be opened now (typically held by another program). Those go into SkippedFiles, which
// the command line then excludes and the log lists.
#pragma once

#include <QString>

#include <cstdint>

// True when the text holds a '*' or a '?'.
bool HasWildcard(const QString& text);

// The text before the first NUL character.
QString TrimAtNul(const QString& text);

// Adds a path to SkippedFiles (the first element is used while the list holds nothing).
void AddSkippedFile(const QString& path);

// True when SkippedFiles holds at least one path.
bool HasSkippedFiles();

// Counts the files in `folder` (ending with a separator) whose names match `pattern`, and with
// `recurse` in every folder below it (links to folders are not followed, so a link loop cannot
// trap the scan). Files that fail the open test are added to SkippedFiles; files whose
// extension is EXE (any case) are counted without a test.
int CountMatchingFiles(const QString& folder, const QString& pattern, bool recurse);

// Scans the sources of job `index`: resets SkippedFiles, counts, and sets the job's nDummy.
void ScanJobFiles(uint8_t index);
