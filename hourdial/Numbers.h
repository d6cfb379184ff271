// How the control turns the text of its boxes and the values it is given into numbers and back.
#pragma once

#include <hourdial/ControlInterface.h>

#include <QString>
#include <QVariant>

namespace hourdial {

// The leading numeric part of `text` ("7", "-5", ".5", "12abc" read as 7, -5, 0.5, 12); an empty
// or non-numeric text reads as 0. Leading blanks are skipped.
double LeadingNumber(const QString& text);

// A number rounded to a whole one (halves away from zero) in at least two digits: "05", "12",
// "-05", "255".
QString TwoDigits(double value);
// A value in two digits when it is a number or a text that is a number as a whole; any other
// text as it is.
QString TwoDigits(const QVariant& value);

// A number rounded to the nearest whole one, halves to the even neighbour, as the spin button's
// value.
int WholeNumber(double value);

// A value as an unsigned 8-bit number: numbers and numeric texts, rounded (halves to even).
// TypeMismatch for anything else, Overflow outside 0 to 255.
controls::DispatchResult ToByte(const QVariant& value, quint8& out);

// A value as text: texts and numbers. False for anything else.
bool ToText(const QVariant& value, QString& out);

} // namespace hourdial
