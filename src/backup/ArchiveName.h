// The archive name template of a job: "%y" year, "%m" month, "%d" day, "%h" hour, "%n" minute,
// "%s" second (two digits each, four for the year), "%j" the name of the current job. Any other
// "%" is dropped and the character after it read as ordinary text. No extension is added and
// no character is replaced.
#pragma once

#include <QString>

QString ExpandArchiveName(const QString& nameTemplate);
