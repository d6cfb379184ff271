// Listing a ZIP archive straight from its central directory: one read of the directory and no
// time-zone work per entry. libzip's reader converts every entry's MS-DOS time to a calendar
// time (a time-zone lookup, and a stat of the zone file, per entry) that the listing only
// turns back into MS-DOS time; here the stored fields are taken as they are. Archives with
// anything this reader does not settle exactly as libzip does (names in a legacy code page or
// with a Unicode path field, unusual extra fields) are left to libzip, so both give the same
// listing.
#include "byte_io.h"
#include "engines.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace szlib {

namespace {

using sz::Le16;
using sz::Le32;
using sz::Le64;

// Valid UTF-8 in libzip's sense (lead byte and the number of continuation bytes it asks for).
// Plain ASCII is valid.
bool IsUtf8(const uint8_t* s, size_t n) {
    for (size_t i = 0; i < n;) {
        uint8_t b = s[i];
        size_t more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 9;
        if (more == 9 || i + more >= n)
            return false;
        for (size_t k = 1; k <= more; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
        i += more + 1;
    }
    return true;
}

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// An MS-DOS date and time that name a real moment of the calendar are passed on as stored.
// Others (month 0, the 31st of a short month, 24:00) are normalised as libzip's calendar
// conversion and the listing's local time did before, so that the listing stays the same.
void SetDosTime(EntryInfo& e, uint16_t date, uint16_t time) {
    int year = 1980 + (date >> 9), month = (date >> 5) & 15, day = date & 31;
    int hour = time >> 11, minute = (time >> 5) & 63, second = (time & 31) * 2;
    if (month >= 1 && month <= 12 && day >= 1 && day <= DaysInMonth(year, month) && hour < 24 &&
        minute < 60 && second < 60) {
        e.wDate = date;
        e.wTime = time;
        return;
    }
    struct tm tm {};
    tm.tm_isdst = -1;
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    time_t t = mktime(&tm);
    e.wDate = arc::DosDate(t);
    e.wTime = arc::DosTime(t);
}

constexpr size_t kCentralHeader = 46;

} // namespace

// Fills entries from the central directory; false when libzip should list the archive
// instead (see above), or when the directory is damaged (libzip then gives the error code).
bool ListZipDirectory(const std::string& archive, std::vector<EntryInfo>& entries) {
    int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    std::optional<ZipLocation> z = LocateZip(fd);
    // A directory beyond a sane size is left to libzip's own checks.
    if (!z || z->cdSize > (uint64_t(1) << 31) || z->entries > z->cdSize / kCentralHeader)
        return false;
    std::vector<uint8_t> cd(static_cast<size_t>(z->cdSize));
    if (!sz::PreadAll(fd, cd.data(), cd.size(), z->cdOffset + z->shift))
        return false;
    std::vector<EntryInfo> out;
    out.reserve(static_cast<size_t>(z->entries));
    size_t pos = 0;
    for (uint64_t i = 0; i < z->entries; ++i) {
        if (cd.size() - pos < kCentralHeader || memcmp(&cd[pos], "PK\1\2", 4) != 0)
            return false;
        const uint8_t* h = &cd[pos];
        const uint32_t madeBy = Le16(h + 4);
        uint32_t method = Le16(h + 10);
        const uint16_t time = uint16_t(Le16(h + 12)), date = uint16_t(Le16(h + 14));
        const uint32_t crc = Le32(h + 16);
        uint64_t comp = Le32(h + 20), size = Le32(h + 24);
        const size_t nameLen = Le16(h + 28), extraLen = Le16(h + 30), commentLen = Le16(h + 32);
        const uint32_t external = Le32(h + 38);
        if (cd.size() - pos - kCentralHeader < nameLen + extraLen + commentLen)
            return false;
        const uint8_t* name = h + kCentralHeader;
        // Names in a legacy code page are converted by libzip; a name marked as UTF-8 that is
        // not is refused by it.
        if (!IsUtf8(name, nameLen) || memchr(name, 0, nameLen))
            return false;
        // Extra fields: ZIP64 sizes, the WinZip AES record naming the real method. A Unicode
        // path field, or an extra area that does not parse, goes to libzip.
        const uint8_t* x = name + nameLen;
        size_t left = extraLen;
        while (left >= 4) {
            uint32_t id = Le16(x), len = Le16(x + 2);
            if (len > left - 4)
                return false;
            const uint8_t* d = x + 4;
            if (id == 0x7075)
                return false;
            if (id == 0x0001) {
                size_t at = 0;
                for (uint64_t* v : {&size, &comp}) {
                    if (*v != 0xFFFFFFFFu)
                        continue;
                    if (at + 8 > len)
                        return false;
                    *v = Le64(d + at);
                    at += 8;
                }
            }
            if (id == 0x9901 && method == 99) {
                if (len < 7)
                    return false;
                method = Le16(d + 5);
            }
            x += 4 + len;
            left -= 4 + len;
        }
        if (left != 0)
            return false;

        EntryInfo e{};
        arc::SetEntrySizes(&e, size, comp);
        e.dwCRC = crc;
        e.wRatio = arc::RatioPerMille(size, comp);
        SetDosTime(e, date, time);
        std::string_view nameText(reinterpret_cast<const char*>(name), nameLen);
        arc::CopyField(e.szFileName, sizeof e.szFileName, nameText);
        const uint32_t opsys = madeBy >> 8;
        e.uOSType = static_cast<uint16_t>(opsys);
        const bool isDir = nameLen > 0 && name[nameLen - 1] == '/';
        uint32_t dos = external & 0xFF;
        if (opsys == ZIP_OPSYS_UNIX && dos == 0) {
            mode_t m = static_cast<mode_t>(external >> 16);
            dos = S_ISDIR(m) ? 0x10 : 0x20;
            if (!(m & S_IWUSR))
                dos |= 0x01;
        }
        if (isDir)
            dos |= 0x10;
        arc::CopyField(e.szAttribute, sizeof e.szAttribute, arc::DosAttributeText(dos));
        arc::CopyField(e.szMode, sizeof e.szMode, isDir ? "" : ZipMethodName(uint16_t(method)));
        out.push_back(e);
        pos += kCentralHeader + nameLen + extraLen + commentLen;
    }
    // libzip refuses a directory with bytes left over after its last entry.
    if (pos != cd.size())
        return false;
    entries = std::move(out);
    return true;
}

} // namespace szlib
