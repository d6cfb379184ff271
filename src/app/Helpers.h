// Small path and text helpers used throughout the program.
#pragma once

#include <QString>
#include <QStringView>

// True when `path` names a regular file: the path as written, or else a file in the same folder
// whose name equals the last part of `path` without regard to case (compared as text: '*' and
// '?' are ordinary characters). False on any error.
bool FileExists(const QString& path);

// True when `path` names a folder (links followed), exactly as written: on this system "OUT"
// and "out" are different folders.
bool FolderExists(const QString& path);

// The text after the last "." of `name`; the whole of `name` when it holds no ".".
// Separators are not considered.
QString GetExtension(const QString& name);

// Finds the last '\' or '/' of `path`. With part 1 returns the text after it, otherwise the
// text before it (without the separator). With no separator, returns `path` whole.
QString SplitPath(const QString& path, int part);
