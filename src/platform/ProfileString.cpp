/*
 * Reads and edits INI text as raw bytes, byte-exact except for the line it changes. SplitLines
 * records each line's offsets without copying, ParseLine classifies a line as section header, key
 * or other, and Find walks those lines to locate a key and the end of its section. IniDocument
 * holds the whole file, and Write rebuilds it around one spliced line. Save then replaces the file
 * atomically. The free functions do Load, Read or Write, and Save for a single key.
 */
#include "ProfileString.h"

#include "AtomicWrite.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

namespace platform {
namespace {

struct Line {
    qsizetype start = 0; // first byte of the content
    qsizetype end = 0;   // one past the content (terminator excluded)
    qsizetype next = 0;  // one past the terminator
};

// Splits into lines at LF, CR LF and lone CR, keeping offsets into the original bytes.
std::vector<Line> SplitLines(const QByteArray& data) {
    // Example: "a\r\nb\rc" gives {0,1,3}, {3,4,5} and {5,6,6}; the last line has no terminator, so
    // its next equals its end.
    std::vector<Line> lines;
    const qsizetype n = data.size();
    qsizetype start = 0;
    qsizetype i = 0;
    while (i < n) {
        const char c = data[i];
        if (c == '\n' || c == '\r') {
            qsizetype next = i + 1;
            if (c == '\r' && next < n && data[next] == '\n')
                ++next;
            lines.push_back({start, i, next});
            start = i = next;
        } else {
            ++i;
        }
    }
    if (start < n)
        lines.push_back({start, n, n});
    // A UTF-8 byte-order mark is not part of the first line (editors add it).
    if (!lines.empty() && data.startsWith("\xEF\xBB\xBF") && lines[0].end >= 3)
        lines[0].start = 3;
    return lines;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

QByteArray Trimmed(QByteArrayView v) {
    qsizetype b = 0, e = v.size();
    while (b < e && IsBlank(v[b]))
        ++b;
    while (e > b && IsBlank(v[e - 1]))
        --e;
    return v.sliced(b, e - b).toByteArray();
}

bool SameName(const QByteArray& a, const QByteArray& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// What one line of an INI file is.
struct Parsed {
    enum Kind { Other, Section, Key } kind = Other;
    QByteArray name;       // section or key name, trimmed
    qsizetype equals = -1; // offset of '=' within the line content (keys)
};

// Leading blanks before '[' still make a header. Any line with '=' is a key, even one whose name
// trims to empty; lines with neither are kept but ignored.
Parsed ParseLine(QByteArrayView content) {
    Parsed p;
    qsizetype b = 0;
    while (b < content.size() && IsBlank(content[b]))
        ++b;
    if (b < content.size() && content[b] == '[') {
        // A header without "]" names the rest of the line, so that a damaged header still
        // groups its keys rather than merging them into the section before it.
        qsizetype close = content.indexOf(']', b + 1);
        if (close < 0)
            close = content.size();
        p.kind = Parsed::Section;
        p.name = Trimmed(content.sliced(b + 1, close - b - 1));
        return p;
    }
    const qsizetype eq = content.indexOf('=');
    if (eq < 0)
        return p;
    p.kind = Parsed::Key;
    p.name = Trimmed(content.first(eq));
    p.equals = eq;
    return p;
}

struct Location {
    bool sectionFound = false;
    qsizetype keyLine = -1;         // index of the key's line
    qsizetype lastSectionLine = -1; // last non-blank line of the first matching section
};

// Section names may repeat: a key is looked up in every section of that name, and the first hit
// wins. Only the first such section feeds lastSectionLine, which marks where Write inserts a new
// key. Blank lines after that section's last key are skipped, so a new key goes before them.
Location Find(const QByteArray& data, const std::vector<Line>& lines, const QByteArray& section,
              const QByteArray& key) {
    Location loc;
    bool inSection = false;
    bool firstSectionOpen = false; // still inside the first matching section
    for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
        const QByteArrayView content(data.constData() + lines[i].start,
                                     lines[i].end - lines[i].start);
        const Parsed p = ParseLine(content);
        if (p.kind == Parsed::Section) {
            inSection = SameName(p.name, section);
            if (firstSectionOpen)
                firstSectionOpen = false;
            if (inSection && !loc.sectionFound) {
                loc.sectionFound = true;
                firstSectionOpen = true;
                loc.lastSectionLine = i;
            }
            continue;
        }
        if (firstSectionOpen && !Trimmed(content).isEmpty())
            loc.lastSectionLine = i;
        if (inSection && p.kind == Parsed::Key && SameName(p.name, key)) {
            loc.keyLine = i;
            return loc;
        }
    }
    return loc;
}

// Reads a settings file whole. Only a regular file (or a link to one) of at most
// kSettingsFileMax bytes is read: a FIFO would block every caller for ever and a link to a
// device could fill the memory. A missing file reads as empty.
QByteArray ReadAll(const QString& file, bool* ok) {
    *ok = false;
    const QByteArray path = QFile::encodeName(file);
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *ok = errno == ENOENT;
        return {};
    }
    QByteArray data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kSettingsFileMax) {
        data.resize(qsizetype(st.st_size) + 1);
        qsizetype got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                *ok = n == 0;
                break;
            }
            got += n;
            if (got == data.size()) {
                if (got > kSettingsFileMax)
                    break; // grew past the limit while being read
                data.resize(std::min<qsizetype>(data.size() * 2, kSettingsFileMax + 1));
            }
        }
        data.resize(got);
    }
    ::close(fd);
    if (!*ok)
        data.clear();
    return data;
}

// New lines copy the first terminator found in the file, so CR LF or CR-only files stay
// consistent; a file with no terminator gets "\n".
QByteArray LineEnding(const QByteArray& data, const std::vector<Line>& lines) {
    for (const Line& l : lines) {
        if (l.next > l.end)
            return data.mid(l.end, l.next - l.end);
    }
    return "\n";
}

} // namespace

// Uses the same tests as ReadAll (regular file, size limit), plus an access check, so it can name
// the reason a Load returns nothing.
QString SettingsFileProblem(const QString& file) {
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) != 0)
        return errno == ENOENT ? QString() : QString::fromLocal8Bit(std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("not a regular file");
    if (st.st_size > kSettingsFileMax)
        return QStringLiteral("larger than %1 bytes").arg(kSettingsFileMax);
    if (::access(QFile::encodeName(file).constData(), R_OK) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

// Example: "aé" is 61 C3 A9; with maxBytes 2, byte 2 (A9) is a continuation, so lead steps back to
// 1 (C3, length 2). Because 1 + 2 > 2, the cut moves to 1 and "a" is returned. A cut that lands on
// a lead byte is kept as is.
QByteArray CutUtf8(const QByteArray& text, int maxBytes) {
    if (text.size() <= maxBytes)
        return text;
    qsizetype cut = maxBytes;
    // Step back over continuation bytes to the lead byte of the sequence that the cut splits.
    qsizetype lead = cut;
    int steps = 0;
    while (lead > 0 && steps < 4 && (uchar(text[lead]) & 0xC0) == 0x80) {
        --lead;
        ++steps;
    }
    if (steps > 0 && steps < 4) {
        const uchar c = uchar(text[lead]);
        int len = 1;
        if ((c & 0xE0) == 0xC0)
            len = 2;
        else if ((c & 0xF0) == 0xE0)
            len = 3;
        else if ((c & 0xF8) == 0xF0)
            len = 4;
        if (len > 1 && lead + len > cut)
            cut = lead; // the sequence would be split: leave it out whole
    }
    return text.left(cut);
}

std::optional<IniDocument> IniDocument::Load(const QString& file) {
    bool ok = false;
    QByteArray data = ReadAll(file, &ok);
    if (!ok)
        return std::nullopt;
    IniDocument doc;
    doc.data_ = std::move(data);
    return doc;
}

// The file is split again on every call, so each Lookup costs a pass over the whole document.
bool IniDocument::Lookup(const QByteArray& section, const QByteArray& key,
                         QByteArray& value) const {
    if (data_.isEmpty())
        return false;
    const std::vector<Line> lines = SplitLines(data_);
    const Location loc = Find(data_, lines, section, key);
    if (loc.keyLine < 0)
        return false;
    const Line& l = lines[size_t(loc.keyLine)];
    const QByteArrayView content(data_.constData() + l.start, l.end - l.start);
    const Parsed p = ParseLine(content);
    // The value runs from just after the first '=' of the line, so further '=' characters belong
    // to the value.
    value = Trimmed(content.sliced(p.equals + 1));
    const qsizetype nul = value.indexOf('\0');
    if (nul >= 0)
        value.truncate(nul);
    return true;
}

QByteArray IniDocument::Read(const QByteArray& section, const QByteArray& key,
                             const QByteArray& defaultValue) const {
    QByteArray value;
    if (!Lookup(section, key, value))
        value = defaultValue;
    return CutUtf8(value, kProfileValueMax);
}

QByteArray IniDocument::ReadUpTo(const QByteArray& section, const QByteArray& key,
                                 int maxBytes) const {
    QByteArray value;
    Lookup(section, key, value);
    return CutUtf8(value, maxBytes);
}

// Each rejected byte could turn the written line into a different header, key or line split, so
// that a later read would not find the same key and value.
bool IniDocument::Write(const QByteArray& section, const QByteArray& key, const QByteArray& value) {
    auto breaksStructure = [](const QByteArray& t) {
        return t.contains('\n') || t.contains('\r') || t.contains('\0');
    };
    if (section.trimmed().isEmpty() || key.trimmed().isEmpty() || breaksStructure(section) ||
        breaksStructure(key) || breaksStructure(value) || section.contains(']') ||
        key.contains('=') || key.trimmed().startsWith('['))
        return false;

    const QByteArray& data = data_;
    const std::vector<Line> lines = SplitLines(data);
    const QByteArray eol = LineEnding(data, lines);
    const Location loc = Find(data, lines, section, key);

    QByteArray out;
    out.reserve(data.size() + key.size() + value.size() + section.size() + 8);
    if (loc.keyLine >= 0) {
        const Line& l = lines[size_t(loc.keyLine)];
        const QByteArrayView content(data.constData() + l.start, l.end - l.start);
        const Parsed p = ParseLine(content);
        // The original text before '=' is kept, so the key's case and blanks stay as they were,
        // and so does the line terminator after the value.
        out.append(data.constData(), l.start);
        out.append(content.first(p.equals));
        out.append('=');
        out.append(value);
        out.append(data.constData() + l.end, data.size() - l.end);
    } else if (loc.sectionFound) {
        const Line& l = lines[size_t(loc.lastSectionLine)];
        out.append(data.constData(), l.next);
        // If the section's last line is the file's last line and has no terminator, the new key
        // would otherwise be glued onto it.
        if (l.next == l.end)
            out.append(eol); // the section's last line ended the file without a terminator
        out.append(key + '=' + value + eol);
        out.append(data.constData() + l.next, data.size() - l.next);
    } else {
        out = data;
        // A file ending without a terminator is given one, so the new header starts on a line of
        // its own.
        if (!out.isEmpty() && !out.endsWith('\n') && !out.endsWith('\r'))
            out.append(eol);
        out.append('[' + section + ']' + eol + key + '=' + value + eol);
    }
    data_ = std::move(out);
    return true;
}

bool IniDocument::Save(const QString& file, NewFileAccess access) const {
    // The mode is only used when the file is created.
    return WriteFileAtomically(file, data_, access == NewFileAccess::OwnerOnly ? 0600 : 0644);
}

QByteArray ReadProfileBytes(const QString& file, const QByteArray& section, const QByteArray& key,
                            const QByteArray& defaultValue) {
    std::optional<IniDocument> doc = IniDocument::Load(file);
    // A missing or unreadable file reads as empty, so every key gives the default.
    if (!doc)
        doc = IniDocument();
    return doc->Read(section, key, defaultValue);
}

bool WriteProfileBytes(const QString& file, const QByteArray& section, const QByteArray& key,
                       const QByteArray& value, NewFileAccess access) {
    std::optional<IniDocument> doc = IniDocument::Load(file);
    // Load returns nothing for a file that exists but can't be read whole; a missing file loads as
    // empty and is created by Save.
    if (!doc)
        return false; // never replace a file we could not read whole
    return doc->Write(section, key, value) && doc->Save(file, access);
}

bool WriteProfileBytes(const QString& file, const QByteArray& section, const QByteArray& key,
                       const QByteArray& value) {
    return WriteProfileBytes(file, section, key, value, NewFileAccess::Default);
}

QString ReadProfileString(const QString& file, const QString& section, const QString& key,
                          const QString& defaultValue) {
    return QString::fromUtf8(
        ReadProfileBytes(file, section.toUtf8(), key.toUtf8(), defaultValue.toUtf8()));
}

bool WriteProfileString(const QString& file, const QString& section, const QString& key,
                        const QString& value) {
    return WriteProfileBytes(file, section.toUtf8(), key.toUtf8(), value.toUtf8());
}

} // namespace platform
