// INI files read and written one key at a time.
//
// Rules: section and key names match without regard to ASCII case; a value is the text after
// the key's "=", trimmed of blanks (spaces and tabs) at both ends; a missing file, section or
// key reads as the default; every read is cut to 254 bytes (never inside a UTF-8 sequence) and
// stops at a NUL byte. A write replaces the key's value where it stands, or adds the key after
// the last line of its section, or adds the section at the end of the file, or creates the
// file; it fails in a folder that does not exist. Writes are atomic (temporary file, then
// rename) and leave every line they do not change byte for byte as it was, so malformed files
// (lines without "]" or "=", NUL bytes, CR-only line ends, invalid UTF-8) are never shrunk.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace platform {

// Longest value a read returns, in bytes.
constexpr int kProfileValueMax = 254;

// Largest settings file that is read (a job file with 255 sources and 255 exclusions of
// PATH_MAX bytes each stays well below it).
constexpr qsizetype kSettingsFileMax = 8 * 1024 * 1024;

// Why a settings file cannot be read (not a regular file, too large, no access), or empty when
// it can be read or does not exist.
QString SettingsFileProblem(const QString& file);

// Raw byte access (UTF-8 or any bytes).
QByteArray ReadProfileBytes(const QString& file, const QByteArray& section, const QByteArray& key,
                            const QByteArray& defaultValue = {});
// Returns false when the file cannot be written, or when section, key or value holds a byte
// that would change the file's structure (CR, LF or NUL anywhere; "]" in the section; "=" in
// the key) or when section or key is empty.
bool WriteProfileBytes(const QString& file, const QByteArray& section, const QByteArray& key,
                       const QByteArray& value);

// Text access: UTF-8 on disk.
QString ReadProfileString(const QString& file, const QString& section, const QString& key,
                          const QString& defaultValue = {});
bool WriteProfileString(const QString& file, const QString& section, const QString& key,
                        const QString& value);

// Permissions given to files that a write creates (existing files keep theirs). The default is
// 0644 less the umask; the job store asks for owner-only files because job files hold passwords.
enum class NewFileAccess { Default, OwnerOnly };
bool WriteProfileBytes(const QString& file, const QByteArray& section, const QByteArray& key,
                       const QByteArray& value, NewFileAccess access);

// A whole INI file in memory, for callers that read or write many keys at once (one atomic
// save for all of them). Read and Write follow the same rules as the functions above.
class IniDocument {
public:
    // The file's bytes; an empty document when the file does not exist; nothing when it exists
    // but cannot be read whole.
    static std::optional<IniDocument> Load(const QString& file);
    QByteArray Read(const QByteArray& section, const QByteArray& key,
                    const QByteArray& defaultValue = {}) const;
    // True when the section holds the key (whatever its value).
    bool Contains(const QByteArray& section, const QByteArray& key) const {
        QByteArray value;
        return Lookup(section, key, value);
    }
    // The same, cut to `maxBytes` instead (a value whose meaning a cut would change).
    QByteArray ReadUpTo(const QByteArray& section, const QByteArray& key, int maxBytes) const;
    bool Write(const QByteArray& section, const QByteArray& key, const QByteArray& value);
    bool Save(const QString& file, NewFileAccess access = NewFileAccess::Default) const;
    const QByteArray& Data() const { return data_; }

private:
    bool Lookup(const QByteArray& section, const QByteArray& key, QByteArray& value) const;
    QByteArray data_;
};

// Cuts text to at most maxBytes bytes without splitting a UTF-8 sequence.
QByteArray CutUtf8(const QByteArray& text, int maxBytes);

} // namespace platform
