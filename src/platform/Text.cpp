/*
 * Small parsing and conversion helpers: path separators, leading numbers, stamps, the XDG data
 * folder, and a lossless byte-to-text mapping that round-trips through TextFromBytes and
 * BytesFromText.
 */
#include "Text.h"

#include <QDir>

namespace platform {

qsizetype LastSeparator(QStringView path) {
    return std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
}

double LeadingNumber(QByteArrayView text, bool fraction) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const qsizetype start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (fraction && i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
    }
    bool ok = false;
    const double v = text.sliced(start, i - start).toByteArray().toDouble(&ok);
    return ok ? v : 0.0;
}

QString StampText(const QDateTime& t) {
    return t.toString(QStringLiteral("yyyyMMddhhmm"));
}

QString DataHome() {
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty() || !QDir::isAbsolutePath(dataHome))
        dataHome = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(dataHome);
}

// Lead bytes C0, C1 and F5 to FF, truncated sequences, overlong forms, encoded surrogates and
// values above U+10FFFF all go byte by byte. Each byte b of such a sequence becomes U+DC00 + b.
// Only bytes of 0x80 and up ever fail, so the results lie in DC80 to DCFF. Example: a lone 0xE9
// gives U+DCE9.
QString TextFromBytes(QByteArrayView bytes) {
    QString out;
    out.reserve(bytes.size());
    qsizetype i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        int more = -1;
        char32_t cp = 0;
        if (c < 0x80)
            more = 0, cp = c;
        else if (c >= 0xC2 && c <= 0xDF)
            more = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3, cp = c & 0x07;
        bool ok = more >= 0 && i + more < bytes.size();
        for (int k = 1; ok && k <= more; ++k) {
            const auto d = static_cast<unsigned char>(bytes[i + k]);
            ok = (d & 0xC0) == 0x80;
            cp = (cp << 6) | (d & 0x3F);
        }
        ok = ok && !(more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
             !(more == 3 && (cp < 0x10000 || cp > 0x10FFFF));
        if (!ok) {
            out += QChar(char16_t(0xDC00 + c));
            ++i;
            continue;
        }
        // Example: U+1F600 less 0x10000 is 0xF600, which gives the UTF-16 pair D83D DE00.
        if (cp >= 0x10000) {
            out += QChar(char16_t(0xD800 + ((cp - 0x10000) >> 10)));
            out += QChar(char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out += QChar(char16_t(cp));
        }
        i += more + 1;
    }
    return out;
}

QByteArray BytesFromText(QStringView text) {
    QByteArray out;
    out.reserve(text.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        const bool pairedLow = i > 0 && text[i - 1].isHighSurrogate();
        // Only U+DC80 to U+DCFF, the range TextFromBytes produces, is turned back into a raw byte.
        // A low surrogate right after a high one is part of a real pair and goes through toUtf8.
        if (u >= 0xDC80 && u <= 0xDCFF && !pairedLow) {
            out += text.mid(start, i - start).toUtf8();
            out += char(u - 0xDC00);
            start = i + 1;
        }
    }
    out += text.mid(start).toUtf8();
    return out;
}

} // namespace platform
