// The three runners: each makes the one library call of a backup and turns its outcome into a
// log entry, a history entry for a made archive, and one more success or error.
#pragma once

#include <QString>

// The message for an archiver result code.
QString ArchiverErrorText(int code);

// The name of the file that a CAB report says could not be opened: the text between the last
// "(lzx)" before the first "error: cannot open file." and the following "error:", less its
// last three characters. Empty when the report names none.
QString FindLockedFileName(const QString& report);

int CompressLzh(const QString& archivePath, const QString& fileList, const QString& switches,
                const QString& excludes);
int CompressCab(const QString& archivePath, const QString& fileList, const QString& switches,
                const QString& excludes);
int CompressSevenZip(const QString& archivePath, const QString& fileList, const QString& switches,
                     const QString& excludes);

// Counts a success or an error and tells the window the new count.
void CountSuccess();
void CountError();
