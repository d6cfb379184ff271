/*
 * Describes an archive's contents for the restore list. CheckArchiveType decides which archiver
 * library reads a file. ListArchive walks the entries through that library's first/next calls and
 * turns each record into an ArchiveEntry, rebuilding sizes above 32 bits from reserved bytes and
 * skipping folder entries. ColumnText and SortKey turn an entry into display text and text keys
 * that sort in true order. CAB and 7Z show "?" for compressed size and ratio.
 */
#include "ArchiveListing.h"

#include "app/Helpers.h"

#include <QFile>

#include <cstring>

namespace restore {

namespace {

// Group separators are switched on whatever the caller's locale options are, so 1234567 in the C
// locale gives "1,234,567".
QLocale Grouped(const QLocale& locale) {
    QLocale l = locale;
    l.setNumberOptions(l.numberOptions() & ~QLocale::OmitGroupSeparator);
    return l;
}

// Text of a fixed field up to its first NUL.
QString FieldText(const char* field, size_t width) {
    // Without a NUL the whole width is taken, so the field is never read past its end.
    const void* nul = std::memchr(field, 0, width);
    const size_t n = nul ? size_t(static_cast<const char*>(nul) - field) : width;
    return QString::fromUtf8(field, qsizetype(n));
}

// The record's sizes: the 32-bit fields with the bits above 32 from the reserved bytes.
quint64 FullSize(uint32_t low, int highByte, int nibble) {
    // Example: low 0x10, highByte 1 and nibble 0 give 0x100000010 = 4294967312; the caller masks
    // `nibble` to 4 bits.
    return quint64(low) | (quint64(highByte) << 32) | (quint64(nibble) << 40);
}

// Compares the file's first six bytes with the signature; a file that cannot be opened, or is
// shorter than six bytes, gives false.
bool HasSevenZipSignature(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    static const char kSignature[] = {'7', 'z', '\xBC', '\xAF', '\x27', '\x1C'};
    return f.read(6) == QByteArray(kSignature, 6);
}

} // namespace

QString TypeName(ArchiveType type) {
    switch (type) {
    case ArchiveType::Lzh:
        return QStringLiteral("LZH");
    case ArchiveType::Cab:
        return QStringLiteral("CAB");
    case ArchiveType::Zip:
        return QStringLiteral("ZIP");
    case ArchiveType::SevenZ:
        return QStringLiteral("7Z");
    case ArchiveType::None:
        break;
    }
    return {};
}

// ZIP, 7Z and None all map to the 7-Zip library.
ArchiverKind LibraryOf(ArchiveType type) {
    switch (type) {
    case ArchiveType::Lzh:
        return ArchiverKind::Lzh;
    case ArchiveType::Cab:
        return ArchiverKind::Cab;
    default:
        return ArchiverKind::SevenZip;
    }
}

QString ColumnTitle(int column) {
    static const char* const kTitles[kColumnCount] = {"Filename", "Original size", "Compressed",
                                                      "Ratio",    "Date",          "Attributes",
                                                      "Mode",     "Folder",        "Dummy"};
    // Out-of-range columns give an empty title; the sort-key column has a title too.
    return column >= 0 && column < kColumnCount ? QString::fromLatin1(kTitles[column]) : QString();
}

QString ArchiveEntry::FileName() const {
    return SplitPath(name, 1);
}

QString ArchiveEntry::Folder() const {
    const QString folder = SplitPath(name, 0);
    // A folder part equal to the file name is reported as empty.
    return folder == FileName() ? QString() : folder;
}

QString SizeText(quint64 size, const QLocale& locale) {
    // A size of zero shows as a blank cell, not "0".
    return size == 0 ? QString() : Grouped(locale).toString(size);
}

QString RatioText(quint16 perMille, const QLocale& locale) {
    QLocale l = locale;
    l.setNumberOptions(QLocale::OmitGroupSeparator);
    // Example: 453 becomes "45.3%"; grouping is off, so 12345 becomes "1234.5%".
    return l.toString(perMille / 10.0, 'f', 1) + u'%';
}

QString DosDateText(quint16 date, quint16 time) {
    // Day in bits 0-4, month in bits 5-8, year since 1980 in bits 9-15. Example: date 0x2E67 is
    // day 7, month 3, year 2003.
    const int day = date & 0x1F, month = (date >> 5) & 0x0F, year = 1980 + (date >> 9);
    // Seconds are stored halved. Example: time 0x70B0 gives 14:05:32.
    const int second = 2 * (time & 0x1F), minute = (time >> 5) & 0x3F, hour = time >> 11;
    // Month comes before day, so a zeroed record shows "00/00/1980  00:00:00".
    return QString::asprintf("%02d/%02d/%04d  %02d:%02d:%02d", month, day, year, hour, minute,
                             second);
}

QString ColumnText(const ArchiveEntry& e, int column, ArchiveType type, const QLocale& locale) {
    // A cabinet compresses folders, not files, and 7z compresses blocks of files: neither has
    // a compressed size of its own per entry.
    const bool perEntry = type == ArchiveType::Lzh || type == ArchiveType::Zip;
    switch (column) {
    case kColName:
        return e.FileName();
    case kColSize:
        return SizeText(e.size, locale);
    case kColPacked:
        // CAB and 7Z get "?" instead of a size.
        return perEntry ? SizeText(e.packed, locale) : QStringLiteral("?");
    case kColRatio:
        return perEntry ? RatioText(e.ratio, locale) : QStringLiteral("?");
    case kColDate:
        return DosDateText(e.date, e.time);
    case kColAttributes:
        return e.attributes;
    case kColMode:
        return e.mode;
    case kColFolder:
        return e.Folder();
    default:
        return {};
    }
}

QString SortKey(const ArchiveEntry& e, int column, ArchiveType type) {
    const bool perEntry = type == ArchiveType::Lzh || type == ArchiveType::Zip;
    // Padding to 20 digits (the length of the largest quint64) makes text order equal numeric
    // order: 42 becomes "00000000000000000042".
    auto number = [](quint64 v) { return QStringLiteral("%1").arg(v, 20, 10, QLatin1Char('0')); };
    switch (column) {
    case kColSize:
        return number(e.size);
    case kColPacked:
        return perEntry ? number(e.packed) : QString();
    // Example: ratio 453 gives the key "0000045.30".
    case kColRatio:
        // Without a ratio ("?") the key is empty and sorts before every ratio.
        return perEntry ? QString::asprintf("%07d.%02d", e.ratio / 10, (e.ratio % 10) * 10)
                        : QString();
    case kColDate: {
        const int day = e.date & 0x1F, month = (e.date >> 5) & 0x0F, year = 1980 + (e.date >> 9);
        // Example: date 0x2E67 and time 0x70B0 (28848) give "2003030728848"; the raw time orders
        // correctly because the hour sits in its highest bits.
        return QString::asprintf("%04d%02d%02d%05d", year, month, day, int(e.time));
    }
    default:
        // Other columns sort by their text in the C locale, so keys do not depend on the user's
        // locale.
        return ColumnText(e, column, type, QLocale::c());
    }
}

TypeCheck CheckArchiveType(const QString& path) {
    TypeCheck result;
    const QString ext = GetExtension(path).toUpper();
    ArchiveType named = ArchiveType::None;
    if (ext == QLatin1String("LZH"))
        named = ArchiveType::Lzh;
    else if (ext == QLatin1String("CAB"))
        named = ArchiveType::Cab;
    else if (ext == QLatin1String("ZIP"))
        named = ArchiveType::Zip;
    else if (ext == QLatin1String("7Z"))
        named = ArchiveType::SevenZ;

    auto accepts = [&](ArchiverKind kind) {
        // lastResult keeps the answer of each library asked, so it ends up holding the last one;
        // any nonzero answer counts as acceptance.
        result.lastResult = ArchiverLibrary::For(kind).CheckArchive(path, ARC_CHECK_MODE);
        return result.lastResult != 0;
    };
    auto sevenZipType = [&] {
        return HasSevenZipSignature(path) ? ArchiveType::SevenZ : ArchiveType::Zip;
    };
    if (named != ArchiveType::None && accepts(LibraryOf(named))) {
        result.type =
            named == ArchiveType::Lzh || named == ArchiveType::Cab ? named : sevenZipType();
        result.extensionMatches = result.type == named;
        return result;
    }
    const ArchiverKind order[] = {ArchiverKind::Lzh, ArchiverKind::Cab, ArchiverKind::SevenZip};
    for (ArchiverKind kind : order) {
        // The extension's library has already refused the file.
        if (named != ArchiveType::None && kind == LibraryOf(named))
            continue; // already asked
        if (accepts(kind)) {
            result.type = kind == ArchiverKind::Lzh   ? ArchiveType::Lzh
                          : kind == ArchiverKind::Cab ? ArchiveType::Cab
                                                      : sevenZipType();
            // Example: a .cab file that only the LZH library takes gives Lzh with extensionMatches
            // false.
            result.extensionMatches = named == ArchiveType::None || result.type == named;
            return result;
        }
    }
    // When no library takes the file, the type stays None and extensionMatches stays true.
    return result;
}

Listing ListArchive(const QString& path, ArchiveType type) {
    Listing listing;
    if (type == ArchiveType::None) {
        listing.message = QStringLiteral("File type is not valid.");
        return listing;
    }
    ArchiverLibrary& lib = ArchiverLibrary::For(LibraryOf(type));
    // The count is asked before opening and serves only to reserve space and to bound the walk
    // below.
    const int count = lib.GetFileCount(path);
    const HARC harc = lib.OpenArchive(0, path, ARC_OPEN_MODE);
    if (harc == 0) {
        listing.message = QStringLiteral("File type is not valid.");
        return listing;
    }
    listing.opened = true;
    // A count of zero or less reserves nothing, and the loop below does not run.
    if (count > 0)
        listing.entries.reserve(size_t(count));

    EntryInfo info;
    auto take = [&] {
        ArchiveEntry e;
        e.name = FieldText(info.szFileName, sizeof info.szFileName);
        if (SplitPath(e.name, 1).isEmpty())
            return; // a folder entry
        // Reserved bytes: the first holds bits 32-39 of the original size, the second those of the
        // compressed size, and the third holds bits 40-43 of the original size in its low nibble
        // and of the compressed size in its high nibble.
        const auto* high = reinterpret_cast<const unsigned char*>(info.dummy1);
        e.size = FullSize(info.dwOriginalSize, high[0], high[2] & 0x0F);
        e.packed = FullSize(info.dwCompressedSize, high[1], high[2] >> 4);
        e.ratio = info.wRatio;
        e.date = info.wDate;
        e.time = info.wTime;
        e.attributes = FieldText(info.szAttribute, sizeof info.szAttribute).left(4);
        e.mode = FieldText(info.szMode, sizeof info.szMode);
        listing.entries.push_back(std::move(e));
    };
    // The record is zeroed before each call so that no text left from the previous entry shows up
    // in a shorter field.
    std::memset(&info, 0, sizeof info);
    // A failing first call takes no entry, but the walk still goes on.
    if (lib.FindFirst(harc, QByteArrayLiteral("*.*"), &info) == 0)
        take();
    // At most count - 1 further entries; a failing call is passed over, the end of the list
    // stops the walk.
    for (int i = 1; i < count; ++i) {
        std::memset(&info, 0, sizeof info);
        const int r = lib.FindNext(harc, &info);
        if (r == ARC_END_OF_LIST)
            break;
        if (r == 0)
            take();
    }
    // Reached on every path after a successful open, so the handle is always closed.
    lib.CloseArchive(harc);
    return listing;
}

} // namespace restore
