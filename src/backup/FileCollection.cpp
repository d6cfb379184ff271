#include "FileCollection.h"

#include "app/Helpers.h"
#include "jobs/BackupJob.h"
#include "platform/DirSearch.h"
#include "platform/FileAccess.h"

#include <cerrno>

namespace {

void OpenTest(const QString& path, QStringList& skipped) {
    if (!platform::CanOpenForReading(path))
        AddSkippedFile(skipped, path);
}

} // namespace

bool HasWildcard(const QString& text) {
    return platform::HasWildcardChars(text);
}

QString TrimAtNul(const QString& text) {
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    return nul < 0 ? text : text.left(nul);
}

void AddSkippedFile(QStringList& skipped, const QString& path) {
    if (skipped.size() > 1 || !skipped.first().isEmpty())
        skipped.append(path);
    else
        skipped.first() = path;
}

bool HasSkippedFiles(const QStringList& skipped) {
    return skipped.size() > 1 || !skipped.first().isEmpty();
}

int CountMatchingFiles(const QString& folder, const QString& pattern, bool recurse,
                       QStringList& skipped) {
    // One read of the folder serves both searches (its sub-folders and its matching files);
    // the entries come in the same sorted order either way.
    int error = 0;
    const std::vector<platform::DirEntry> entries =
        platform::FindFiles(folder + QStringLiteral("*"), false, &error);
    // A folder that exists but cannot be read is named like a file that cannot be opened: the
    // user must not believe its files were saved. A missing folder adds nothing.
    if (error != 0 && error != ENOENT && error != ENOTDIR) {
        QString path = folder;
        if (path.size() > 1 && path.endsWith(u'/'))
            path.chop(1);
        AddSkippedFile(skipped, path);
        return 0;
    }
    QStringList subfolders;
    int count = 0;
    for (const platform::DirEntry& e : entries) {
        const QString name = TrimAtNul(e.name);
        if (e.isDirectory) {
            if (recurse && !e.isSymLink && name != u"." && name != u"..")
                subfolders.append(folder + name + u'/');
            continue;
        }
        if (!platform::WildcardMatch(pattern, name))
            continue;
        const QString path = folder + name;
        if (GetExtension(path).toUpper() != u"EXE")
            OpenTest(path, skipped);
        ++count;
    }
    for (const QString& sub : subfolders)
        count += CountMatchingFiles(sub, pattern, true, skipped);
    return count;
}

ScanResult ScanJobFiles(const BackupJob& job) {
    ScanResult result;
    for (int i = 1; i <= job.FileCount(); ++i) {
        const QString entry = job.GetFileList(uint8_t(i));
        if (HasWildcard(entry)) {
            const QString folder = SplitPath(entry, 2) + u'/';
            result.fileCount += CountMatchingFiles(folder, SplitPath(entry, 1), job.IncludeSubdir(),
                                                   result.skipped);
        } else {
            OpenTest(entry, result.skipped);
            ++result.fileCount;
        }
    }
    return result;
}
