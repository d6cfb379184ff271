// Job files: one INI file per job in the Jobs folder ("<JobFileName>.tvj"), read into and
// written from the job table.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

// Rebuilds the job table from every "*.tvj" file of the Jobs folder (any letter case, folders
// skipped, names in sorted order, at most 255 jobs). Returns the number of jobs loaded.
int LoadJobs();

// Fills slot `index` of the job table from the job file at `path`. A missing file leaves the
// slot's record as it is.
void LoadJobFile(uint8_t index, const QString& path);

// Writes slot `index` to its job file, creating the Jobs folder (owner-only) and the file
// (owner-only: it may hold a password) when missing. Returns false when nothing could be
// written, or when the job's file name is not a plain file name.
bool SaveJob(uint8_t index);

// The path of a job's file: JobsFolder + name + ".tvj".
QString JobFilePath(const QString& jobFileName);

// True when the name can be used as a job file name: not empty, no separator, not "." or "..",
// no control character.
bool IsSafeJobFileName(const QString& name);

// RC4 over the UTF-8 bytes of `data` with the UTF-8 bytes of `key` (at most 256 bytes of it).
// Empty when either is empty. Applying it twice with the same key gives the data back.
QByteArray RC4Crypt(const QByteArray& data, const QByteArray& key);

// The key that enciphers passwords in job files (a build setting, seven upper-case letters).
QByteArray PasswordKey();

// The stored form of a password: the raw enciphered bytes when they survive an INI line
// (no NUL, CR or LF, no blank at either end, not looking like the escaped form), otherwise
// "~RC4:" followed by the bytes in hexadecimal.
QByteArray EncodePasswordField(const QString& password);
QString DecodePasswordField(const QByteArray& stored);
