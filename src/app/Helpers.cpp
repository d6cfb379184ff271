#include "Helpers.h"

#include "platform/DirSearch.h"

bool FileExists(const QString& path) {
    if (path.isEmpty() || platform::HasWildcardChars(path))
        return false;
    const qsizetype sep = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    const QString name = path.mid(sep + 1);
    if (name.isEmpty())
        return false;
    for (const platform::DirEntry& e : platform::FindFiles(path)) {
        if (!e.isDirectory && e.name.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QString GetExtension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? name : name.mid(dot + 1);
}

QString SplitPath(const QString& path, int part) {
    const qsizetype sep = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    if (sep < 0)
        return path;
    return part == 1 ? path.mid(sep + 1) : path.left(sep);
}
