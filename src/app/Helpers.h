// Small path helpers used throughout the program.
#pragma once

#include <QString>

// True when a directory search for `path` finds a normal file (not a folder) whose name equals,
// without regard to case, the part of `path` after its last '/' or '\'. False on any error.
bool FileExists(const QString& path);

// The text after the last "." of `name`; the whole of `name` when it holds no ".".
// Separators are not considered.
QString GetExtension(const QString& name);

// Finds the last '\' or '/' of `path`. With part 1 returns the text after it, otherwise the
// text before it (without the separator). With no separator, returns `path` whole.
QString SplitPath(const QString& path, int part);
