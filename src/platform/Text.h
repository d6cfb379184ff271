// Small text helpers shared by every layer: paths, numbers at the start of a text, time stamps
// and the user's data folder.
#pragma once

#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QStringView>

namespace platform {

// The position of the last '/' or '\' of `path`, -1 when it has none.
qsizetype LastSeparator(QStringView path);

// The number a text starts with, as settings files hold numbers: blanks skipped, an optional
// sign, digits and (when `fraction`) a decimal part; 0 when the text starts with none.
double LeadingNumber(QByteArrayView text, bool fraction = false);

// The twelve-digit stamp "yyyymmddhhmm" of a time (the date part is its first eight digits,
// the time of day its last four).
QString StampText(const QDateTime& t);

// $XDG_DATA_HOME, or ~/.local/share when it is unset or not absolute.
QString DataHome();

// Bytes to text without loss, for values that are bytes rather than UTF-8 text (a password
// written in an old code page): well-formed UTF-8 becomes its characters, and every other byte
// b becomes the lone surrogate U+DC00 + b, which well-formed text never holds.
// BytesFromText gives the same bytes back; for text without lone surrogates it is toUtf8().
QString TextFromBytes(QByteArrayView bytes);
QByteArray BytesFromText(QStringView text);

} // namespace platform
