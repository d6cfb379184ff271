// What the restore window shows of an archive: which library reads it, its entries as the
// libraries list them, the texts of the list's columns and the keys its header clicks sort by.
// Everything here runs without a window; the listing and the type check call the archiver
// libraries and so belong on the archiver worker thread.
#pragma once

#include "backup/ArchiverLibrary.h"

#include <QLocale>
#include <QString>

#include <vector>

namespace restore {

enum class ArchiveType { None, Lzh, Cab, Zip, SevenZ };

// "LZH", "CAB", "ZIP", "7Z"; empty for None.
QString TypeName(ArchiveType type);
ArchiverKind LibraryOf(ArchiveType type);
// ZIP archives may hold encrypted entries; the window then offers the password prompt.
inline bool TakesPassword(ArchiveType type) {
    return type == ArchiveType::Zip;
}

// The list's columns, in order. The last one holds the sort key and is never shown.
enum Column {
    kColName,
    kColSize,
    kColPacked,
    kColRatio,
    kColDate,
    kColAttributes,
    kColMode,
    kColFolder,
    kColSortKey,
    kColumnCount
};
QString ColumnTitle(int column);

// One file entry of an archive, as the listing record gives it.
struct ArchiveEntry {
    QString name; // the stored name with its folders, exactly as the archive holds it
    quint64 size = 0;
    quint64 packed = 0;
    quint16 ratio = 0;  // tenths of a percent
    quint16 date = 0;   // MS-DOS date
    quint16 time = 0;   // MS-DOS time
    QString attributes; // the first 4 characters of the record's attribute text
    QString mode;

    // The part after the last "\" or "/"; the folder part before it (empty without one).
    QString FileName() const;
    QString Folder() const;
};

// Column texts.
QString SizeText(quint64 size, const QLocale& locale);      // grouped digits; empty for 0
QString RatioText(quint16 perMille, const QLocale& locale); // "45.3%"
QString DosDateText(quint16 date, quint16 time);            // "03/07/2003  14:05:32"
QString ColumnText(const ArchiveEntry& entry, int column, ArchiveType type, const QLocale& locale);
// The key a click on the header of `column` sorts the rows by (compared as text, without
// regard to case). Sizes and dates sort in their true order: sizes as 20-digit numbers, dates
// as year, month, day and time.
QString SortKey(const ArchiveEntry& entry, int column, ArchiveType type);

// Which library takes the archive. The library of the file's extension is asked first; when
// the extension is none of the four, or its library refuses the file, the three libraries are
// asked in the order LZH, CAB, 7-Zip, so that an archive under another extension opens as
// what it is. A file the 7-Zip library accepts is a 7Z archive when it carries the 7z
// signature, else ZIP.
struct TypeCheck {
    ArchiveType type = ArchiveType::None;
    int lastResult = 0;           // the result of the last check made
    bool extensionMatches = true; // false when the type is not the one the extension names
};
TypeCheck CheckArchiveType(const QString& path);

struct Listing {
    bool opened = false;
    QString message;                   // why the archive could not be listed (empty when it was)
    std::vector<ArchiveEntry> entries; // file entries only: folder entries are left out
};
// Lists every entry through the type's library (count, open, first, next, close).
Listing ListArchive(const QString& path, ArchiveType type);

} // namespace restore
