// Job files: one INI file per job in the Jobs folder ("<JobFileName>.tvj"), read into and
// written from the job table.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

// Rebuilds the job table from every "*.tvj" file of the Jobs folder (any letter case, folders
// skipped, names in sorted order, at most 255 jobs). Returns the number of jobs loaded.
int LoadJobs();

// Fills slot `index` of the job table from the job file at `path`. A missing file leaves the
// slot's record as it is.
void LoadJobFile(uint8_t index, const QString& path);

// Writes slot `index` to its job file, creating the Jobs folder (owner-only) and the file
// (owner-only: it may hold a password) when missing. Returns false, with the reason in
// `error` when given, when nothing could be written: the job's file name is not a plain file
// name, the file cannot be written, or a value cannot be stored so that it reads back the same
// (the file is then left as it was).
bool SaveJob(uint8_t index, QString* error = nullptr);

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
// "~RC4:" followed by the bytes in hexadecimal. The field is read whole up to
// kPasswordFieldMax bytes (other values are cut to 254); a password whose stored form would be
// longer is refused (nothing), since it could not be read back as written.
constexpr int kPasswordFieldMax = 1024;
std::optional<QByteArray> EncodePasswordField(const QString& password);
// The password of a stored field; nothing when the field is damaged (a cut or broken
// "~RC4:" form, or longer than the field can be).
std::optional<QString> DecodePasswordField(const QByteArray& stored);
