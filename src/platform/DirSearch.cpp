/*
 * Lists the entries of one folder whose names match a wildcard pattern. FindFiles splits the path
 * at its last separator, reads the folder with opendir/readdir, and filters each name through
 * WildcardMatch, which hands off to MatchFrom. It fills in the entry kind from the directory entry
 * type or from lstat/stat, depending on `details`. The list is sorted before it is returned, so
 * callers get the same order on every run.
 */
#include "DirSearch.h"
#include "Text.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace platform {
namespace {

QChar FoldAscii(QChar c) {
    const char16_t u = c.unicode();
    if (u >= 'A' && u <= 'Z')
        return QChar(char16_t(u + ('a' - 'A')));
    return c;
}

// Compares with ASCII-only case folding, so non-ASCII letters must match exactly. On a mismatch
// after a '*', the star absorbs one more name character and matching restarts just after it.
// Example: pattern "a*c" against "abxc" has the star take "b", fail at 'x', then take "bx" and
// match 'c'. Trailing stars match the empty rest.
bool MatchFrom(QStringView p, QStringView n) {
    // Iterative matcher with single backtracking point for '*': linear in practice and never
    // exponential, whatever the pattern.
    qsizetype pi = 0, ni = 0, starP = -1, starN = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || FoldAscii(p[pi]) == FoldAscii(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            starP = pi++;
            starN = ni;
        } else if (starP >= 0) {
            pi = starP + 1;
            ni = ++starN;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*')
        ++pi;
    return pi == p.size();
}

} // namespace

bool HasWildcardChars(QStringView text) {
    return text.contains(u'*') || text.contains(u'?');
}

bool WildcardMatch(QStringView pattern, QStringView name) {
    // "*.*" is special-cased because the plain matcher would demand a dot and miss names such as
    // "README".
    if (pattern == u"*.*")
        return true;
    return MatchFrom(pattern, name);
}

std::vector<DirEntry> FindFiles(const QString& pathPattern, bool details, int* error) {
    std::vector<DirEntry> result;
    if (error)
        *error = 0;
    const qsizetype sep = LastSeparator(pathPattern);
    QString folder = sep < 0 ? QStringLiteral(".") : pathPattern.left(sep);
    // A pattern such as "/x*" has its separator at 0; without this check the folder would be the
    // empty string instead of the root.
    if (sep == 0)
        folder = QStringLiteral("/");
    const QString pattern = sep < 0 ? pathPattern : pathPattern.mid(sep + 1);
    if (pattern.isEmpty())
        return result;

    const QByteArray folderBytes = QFile::encodeName(folder);
    DIR* dir = ::opendir(folderBytes.constData());
    if (!dir) {
        if (error)
            *error = errno;
        return result;
    }
    while (dirent* d = ::readdir(dir)) {
        const QString name = QFile::decodeName(d->d_name);
        if (!WildcardMatch(pattern, name))
            continue;
        DirEntry e;
        e.name = name;
        // Known kinds are taken from d_type without a stat call. DT_LNK and DT_UNKNOWN (some file
        // systems report only this) always fall through to lstat, so links are followed and
        // unknown kinds are resolved.
        if (!details && (d->d_type == DT_REG || d->d_type == DT_DIR || d->d_type == DT_FIFO ||
                         d->d_type == DT_SOCK || d->d_type == DT_CHR || d->d_type == DT_BLK)) {
            e.isDirectory = d->d_type == DT_DIR;
            e.isRegularFile = d->d_type == DT_REG;
            result.push_back(std::move(e));
            continue;
        }
        const QByteArray full = folderBytes + '/' + d->d_name;
        struct stat lst {};
        if (::lstat(full.constData(), &lst) != 0)
            continue; // vanished between readdir and lstat
        struct stat st = lst;
        if (S_ISLNK(lst.st_mode)) {
            e.isSymLink = true;
            if (::stat(full.constData(), &st) != 0)
                st = lst; // dangling link: reported as neither file nor folder
        }
        e.isDirectory = S_ISDIR(st.st_mode);
        e.isRegularFile = S_ISREG(st.st_mode);
        e.size = e.isRegularFile ? qint64(st.st_size) : 0;
        e.modified = QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec);
        result.push_back(std::move(e));
    }
    ::closedir(dir);
    // The case-sensitive tie-break gives "A.TXT" and "a.txt" a fixed order even though they
    // compare equal without case.
    std::sort(result.begin(), result.end(), [](const DirEntry& a, const DirEntry& b) {
        const int c = a.name.compare(b.name, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.name < b.name;
    });
    return result;
}

} // namespace platform
