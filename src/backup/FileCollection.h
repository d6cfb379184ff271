// The scan before a backup: counts the files a job's sources concern and finds those that
// cannot be opened now (typically held by another program). Those are then left out of the
// command line and listed in the log.
#pragma once

#include <QString>
#include <QStringList>

class BackupJob;

// True when the text holds a '*' or a '?'.
bool HasWildcard(const QString& text);

// The text before the first NUL character.
QString TrimAtNul(const QString& text);

// The files a scan could not open. The list is never empty: while it holds nothing it is one
// empty text, and the first path takes that element's place.
void AddSkippedFile(QStringList& skipped, const QString& path);
bool HasSkippedFiles(const QStringList& skipped);

struct ScanResult {
    int fileCount = 0;
    QStringList skipped{QString()};
};

// Counts the files in `folder` (ending with a separator) whose names match `pattern`, and with
// `recurse` in every folder below it (links to folders are not followed, so a link loop cannot
// trap the scan). Files that fail the open test are added to `skipped`, and so are folders
// that exist but cannot be read; files whose extension is EXE (any case) are counted without a
// test.
int CountMatchingFiles(const QString& folder, const QString& pattern, bool recurse,
                       QStringList& skipped);

// Scans the sources of a job: how many files they concern and which cannot be opened.
ScanResult ScanJobFiles(const BackupJob& job);
