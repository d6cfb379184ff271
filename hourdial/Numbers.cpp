/*
 * Converts between the control's values and numbers. IsNumber and NumberOf decide what counts as a
 * number: a numeric variant, or a text that parses as a whole once trimmed, and in both cases only
 * a finite result. TwoDigits, ToByte and ToText build on them. LeadingNumber instead scans a text
 * by hand for its numeric prefix, and WholeNumber clamps a rounded double into the int range.
 */
#include "Numbers.h"

#include <cmath>
#include <limits>

namespace hourdial {

namespace {

bool IsDigit(QChar c) {
    return c >= u'0' && c <= u'9';
}

// Only the listed numeric type ids count, so a bool, a date or a string is not a number here; a
// numeric text has to go through the string branch of NumberOf.
bool IsNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::SChar:
    case QMetaType::Char:
    case QMetaType::Long:
    case QMetaType::ULong:
        return true;
    default:
        return false;
    }
}

// The number a variant holds, either as a number or as a text that is a number as a whole.
bool NumberOf(const QVariant& value, double& out) {
    if (IsNumber(value)) {
        out = value.toDouble();
        // NaN and infinities are rejected here, so no caller ever rounds or casts them.
        return std::isfinite(out);
    }
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        // The whole trimmed text must parse: " 7 " gives 7, while "7x" fails.
        out = value.toString().trimmed().toDouble(&ok);
        return ok && std::isfinite(out);
    }
    return false;
}

} // namespace

double LeadingNumber(const QString& text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    // `start` is taken after the blanks but before the sign, so the sign becomes part of the slice
    // that is parsed.
    const qsizetype start = i;
    if (i < n && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    bool digits = false;
    while (i < n && IsDigit(text[i])) {
        ++i;
        digits = true;
    }
    if (i < n && text[i] == u'.') {
        ++i;
        while (i < n && IsDigit(text[i])) {
            ++i;
            digits = true;
        }
    }
    // Texts such as "+", "-", "." or "abc" have no digits and read as 0 without being parsed.
    if (!digits)
        return 0;
    qsizetype end = i;
    // An exponent counts only when at least one digit follows it.
    if (i < n && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype j = i + 1;
        if (j < n && (text[j] == u'+' || text[j] == u'-'))
            ++j;
        // With "3e" or "3e+" no digit follows, so `end` stays after "3" and the text reads as 3;
        // "2e3x" reads as 2000.
        if (j < n && IsDigit(text[j])) {
            while (j < n && IsDigit(text[j]))
                ++j;
            end = j;
        }
    }
    // Only the scanned characters are parsed, so "12abc" is parsed as "12".
    const double value = text.mid(start, end - start).toDouble();
    // An exponent too large, as in "1e999", overflows to infinity and reads as 0.
    return std::isfinite(value) ? value : 0;
}

QString TwoDigits(double value) {
    const double whole = std::round(value);
    // Past 1e15 the value is formatted directly instead of going through the long long cast; no
    // padding is needed at that size.
    if (std::fabs(whole) > 1e15)
        return QString::number(whole, 'f', 0);
    const long long n = static_cast<long long>(whole);
    // The magnitude is padded before the sign is added, so -5 gives "-05"; padding "-5" would
    // leave it as it is, since it is already two characters long.
    const QString digits = QString::number(n < 0 ? -n : n).rightJustified(2, u'0');
    return n < 0 ? u'-' + digits : digits;
}

QString TwoDigits(const QVariant& value) {
    double number = 0;
    if (NumberOf(value, number))
        return TwoDigits(number);
    // Anything that is not a number falls back to the variant's own text conversion.
    return value.toString();
}

int WholeNumber(double value) {
    // Both bounds are compared before the cast, so 3e9 becomes the largest int instead of being
    // cast out of range.
    const double whole = std::nearbyint(value);
    if (whole >= std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (whole <= std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return static_cast<int>(whole);
}

controls::DispatchResult ToByte(const QVariant& value, quint8& out) {
    double number = 0;
    if (!NumberOf(value, number))
        return controls::DispatchResult::TypeMismatch;
    // 255.4 rounds to 255 (Ok) and 255.6 to 256 (Overflow); -0.4 rounds to -0, which is not below
    // 0, so it gives 0.
    const double whole = std::nearbyint(number);
    if (whole < 0 || whole > 255)
        return controls::DispatchResult::Overflow;
    // `out` is written only on Ok; on TypeMismatch or Overflow the caller's value is left as it
    // was.
    out = static_cast<quint8>(whole);
    return controls::DispatchResult::Ok;
}

bool ToText(const QVariant& value, QString& out) {
    // A number becomes its text form. A bool, an invalid variant or any other type returns false
    // and leaves `out` untouched.
    if (value.typeId() == QMetaType::QString || IsNumber(value)) {
        out = value.toString();
        return true;
    }
    return false;
}

} // namespace hourdial
