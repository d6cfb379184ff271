// Shared helpers of the archiver libraries: command line, wildcards, paths, time stamps,
// report buffer and EntryInfo fields. Source selection lives in arc_select.cpp, safe
// extraction and atomic archive writing in arc_files.cpp.
#include "arc_common.h"

#include <algorithm>
#include <cstring>

namespace arc {

// ---- Command line ---------------------------------------------------------------------------

std::vector<std::string> TokenizeCommandLine(std::string_view line) {
    std::vector<std::string> tokens;
    std::string current;
    bool inToken = false; // a token has started (possibly empty, through "")
    bool quoted = false;
    // Splits at unquoted space, tab, CR and LF; quotes toggle quoting and are dropped, so a"b c"d
    // gives one token ab cd, and "" alone still gives an empty token because it sets inToken.
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size() && line[i + 1] == '"') {
            // \" is a double quote that belongs to the text (file names may hold one).
            current.push_back('"');
            inToken = true;
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
            inToken = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            if (inToken) {
                tokens.push_back(std::move(current));
                current.clear();
                inToken = false;
            }
        } else {
            current.push_back(c);
            inToken = true;
        }
    }
    // Keeps a final token that has no whitespace after it; an unclosed quote simply runs to the
    // end of the line.
    if (inToken)
        tokens.push_back(std::move(current));
    return tokens;
}

// ---- Wildcards ------------------------------------------------------------------------------

bool HasWildcard(std::string_view text) {
    return text.find_first_of("*?") != std::string_view::npos;
}

static inline char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Iterative glob that backtracks to the last '*': on a mismatch the star takes one more name byte
// and matching resumes after it. ASCII case is ignored, '?' takes any single byte, and '*' also
// crosses separators.
static bool GlobMatch(std::string_view p, std::string_view n) {
    size_t pi = 0, ni = 0;
    size_t starP = std::string_view::npos, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && p[pi] == '*') {
            starP = pi++;
            starN = ni;
        } else if (pi < p.size() && (p[pi] == '?' || LowerAscii(p[pi]) == LowerAscii(n[ni]))) {
            ++pi;
            ++ni;
        } else if (starP != std::string_view::npos) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    // The name is used up, so the match holds only if the rest of the pattern is stars: "ab*"
    // matches "ab".
    while (pi < p.size() && p[pi] == '*')
        ++pi;
    return pi == p.size();
}

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    if (GlobMatch(pattern, name))
        return true;
    // As on the platform the command lines come from, a trailing ".*" also matches a name
    // without any extension: "*.*" takes every name and "readme.*" takes "readme".
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
        name.find('.') == std::string_view::npos)
        return GlobMatch(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

// ---- Paths ----------------------------------------------------------------------------------

std::string NormalizeSeparators(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    // A leading separator becomes one '/'; repeated separators collapse, backslashes become '/',
    // empty and "." parts drop and ".." stays: "\a\\.\b/" gives "/a/b".
    bool absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
    if (absolute)
        out.push_back('/');
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && (path[i] == '/' || path[i] == '\\'))
            ++i;
        size_t start = i;
        while (i < path.size() && path[i] != '/' && path[i] != '\\')
            ++i;
        std::string_view comp = path.substr(start, i - start);
        if (comp.empty() || comp == ".")
            continue;
        if (!out.empty() && out.back() != '/')
            out.push_back('/');
        out.append(comp);
    }
    return out;
}

std::string_view BaseName(std::string_view path) {
    size_t pos = path.find_last_of("/\\");
    return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

// "/a" gives "/", "a/b" gives "a", and a name without separator gives an empty view.
std::string_view DirName(std::string_view path) {
    size_t pos = path.find_last_of("/\\");
    if (pos == std::string_view::npos)
        return {};
    if (pos == 0)
        return path.substr(0, 1);
    return path.substr(0, pos);
}

static bool HasDrivePrefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Drops a drive letter and any leading slashes after normalizing, so "C:\dir\f.txt" is stored as
// "dir/f.txt".
std::string StoredName(std::string_view path) {
    if (HasDrivePrefix(path))
        path.remove_prefix(2);
    std::string norm = NormalizeSeparators(path);
    size_t start = 0;
    while (start < norm.size() && norm[start] == '/')
        ++start;
    return norm.substr(start);
}

// ---- Report buffer --------------------------------------------------------------------------

void Report::Line(std::string_view text) {
    // A line that starts below keep_ is appended whole, so the text can pass keep_ by at most that
    // one line; later lines are dropped.
    if (text_.size() >= keep_)
        return;
    text_.append(text);
    text_.push_back('\n');
}

void Report::CopyTo(char* output, uint32_t size) const {
    if (!output || size == 0)
        return;
    CopyField(output, size, text_);
}

// ---- EntryInfo helpers ----------------------------------------------------------------------

uint16_t DosDate(time_t t) {
    struct tm tm {};
    // Year since 1980 in bits 9 to 15, month in 5 to 8, day in 0 to 4, from local time; before
    // 1980 or on failure it gives 1980-01-01, after 2107 it gives 2107-12-31.
    if (!localtime_r(&t, &tm) || tm.tm_year < 80)
        return (0 << 9) | (1 << 5) | 1;
    if (tm.tm_year > 207)
        return uint16_t((127 << 9) | (12 << 5) | 31);
    return uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

uint16_t DosTime(time_t t) {
    struct tm tm {};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80)
        return 0;
    if (tm.tm_year > 207)
        return uint16_t((23 << 11) | (59 << 5) | 29);
    // Seconds are stored halved, so 13:45:31 packs as hour 13, minute 45 and 15.
    return uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

time_t FromDosDateTime(uint16_t date, uint16_t time) {
    struct tm tm {};
    tm.tm_year = ((date >> 9) & 0x7f) + 80;
    // Zero month or day from a malformed field is raised to January or the 1st; tm_isdst -1 lets
    // mktime pick daylight saving.
    tm.tm_mon = std::max(((date >> 5) & 0x0f) - 1, 0);
    tm.tm_mday = std::max(date & 0x1f, 1);
    tm.tm_hour = (time >> 11) & 0x1f;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Thousandths of the original: 500 compressed of 2000 gives 250; an empty original gives 0 and
// large results stop at 0xFFFF.
uint16_t RatioPerMille(uint64_t original, uint64_t compressed) {
    if (original == 0)
        return 0;
    // Computed in two steps so that sizes near 2^64 cannot overflow the product.
    uint64_t ratio = compressed <= UINT64_MAX / 1000 ? compressed * 1000 / original
                                                     : compressed / (original / 1000 + 1);
    return uint16_t(std::min<uint64_t>(ratio, 0xFFFF));
}

void SetEntrySizes(EntryInfo* info, uint64_t original, uint64_t compressed) {
    // Sizes are clamped to 44 bits; bits 32 to 39 go to the first two bytes of dummy1, bits 40 to
    // 43 to the low (original) and high (compressed) nibbles of its third byte.
    constexpr uint64_t kMax = (uint64_t(1) << 44) - 1;
    original = std::min(original, kMax);
    compressed = std::min(compressed, kMax);
    info->dwOriginalSize = uint32_t(original);
    info->dwCompressedSize = uint32_t(compressed);
    auto* high = reinterpret_cast<unsigned char*>(info->dummy1);
    high[0] = uint8_t(original >> 32);
    high[1] = uint8_t(compressed >> 32);
    high[2] = uint8_t(((original >> 40) & 0x0F) | (((compressed >> 40) & 0x0F) << 4));
}

// Reverses SetEntrySizes: 0x123456789AB gives dwOriginalSize 0x456789AB, high byte 0x23 and nibble
// 1.
uint64_t EntryOriginalSize(const EntryInfo& info) {
    const auto* high = reinterpret_cast<const unsigned char*>(info.dummy1);
    return uint64_t(info.dwOriginalSize) | (uint64_t(high[0]) << 32) |
           (uint64_t(high[2] & 0x0F) << 40);
}

uint64_t EntryCompressedSize(const EntryInfo& info) {
    const auto* high = reinterpret_cast<const unsigned char*>(info.dummy1);
    return uint64_t(info.dwCompressedSize) | (uint64_t(high[1]) << 32) |
           (uint64_t(high[2] >> 4) << 40);
}

void CopyField(char* field, size_t fieldSize, std::string_view text) {
    if (!field || fieldSize == 0)
        return;
    // One byte is kept for the terminator. With "ab" followed by the two-byte é and fieldSize 4, n
    // starts at 3, text[3] is a continuation byte, so n drops to 2 and "ab" is copied.
    size_t n = std::min(text.size(), fieldSize - 1);
    if (n < text.size()) {
        // Step back over continuation bytes so that no UTF-8 sequence is cut in two.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// Flags D, A, S, H, R in that order with '-' where the bit is clear: 0x21 gives "-A--R".
std::string DosAttributeText(uint32_t dosAttributes) {
    std::string text = "-----";
    if (dosAttributes & 0x10)
        text[0] = 'D';
    if (dosAttributes & 0x20)
        text[1] = 'A';
    if (dosAttributes & 0x04)
        text[2] = 'S';
    if (dosAttributes & 0x02)
        text[3] = 'H';
    if (dosAttributes & 0x01)
        text[4] = 'R';
    return text;
}

// Strict UTF-8: rejects lead bytes C0, C1 and F5 to FF, stray continuation bytes, cut-off
// sequences, overlong forms, surrogates and values above 10FFFF; an empty string is valid.
bool IsUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t more;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07;
        } else {
            return false;
        }
        // At least more bytes must follow the lead byte, or the sequence is cut off.
        if (s.size() - i <= more) return false;
        for (size_t k = 1; k <= more; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

} // namespace arc
