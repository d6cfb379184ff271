// Directory search with wildcards, as backups and the job store use it.
//
// A search takes a folder followed by a name pattern ("/home/u/Data/*.doc"). '*' matches any
// run of characters (none included) and '?' exactly one; ASCII letters match without regard to
// case, so "*.TVJ" finds "a.tvj". "*" and "*.*" match every name, names without a dot included.
// A pattern without wildcards finds the one name that equals it without regard to case (so a
// folder holding both "a.txt" and "A.TXT" reports both). Hidden (dot) files are found; "." and
// ".." are reported when the pattern matches them, as "*" and "*.*" do. Entries come sorted by
// name without regard to case, then with it, so the order is the same on every run.
#pragma once

#include <QDateTime>
#include <QString>

#include <vector>

namespace platform {

struct DirEntry {
    QString name; // the name only, without folder
    bool isDirectory = false;
    bool isSymLink = false;     // the entry itself is a symbolic link (isDirectory says what it
                                // points to)
    bool isRegularFile = false; // a regular file, or a link to one
    qint64 size = 0;
    QDateTime modified;
};

// Matches one name against a pattern with '*' and '?' (ASCII case-insensitive).
bool WildcardMatch(QStringView pattern, QStringView name);

// True when the text holds a '*' or a '?'.
bool HasWildcardChars(QStringView text);

// Searches folder + pattern; `pathPattern` is split at its last '/' or '\'. A pattern with no
// separator searches the current folder. A missing or unreadable folder gives an empty list.
// With `details` false, size and time are left empty and the kind of an entry comes from the
// directory itself where the file system says it (a quicker search for scans).
// When `error` is given it receives the errno of a folder that could not be opened (ENOENT for
// a missing one), 0 otherwise.
std::vector<DirEntry> FindFiles(const QString& pathPattern, bool details = true,
                                int* error = nullptr);

} // namespace platform
