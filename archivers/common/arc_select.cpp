// Selection of the source files of a backup command: wildcards, recursion, exclusions.
#include "arc_common.h"

#include <algorithm>
#include <dirent.h>
#include <set>
#include <unistd.h>

namespace arc {

namespace {

std::vector<std::string_view> SplitComponents(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') ++i;
        size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        if (i > start) parts.push_back(path.substr(start, i - start));
    }
    return parts;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The folder part of a pattern matches the folder of a path: equal, or (with recurse) one of
// its ancestors.
bool FolderMatches(const std::vector<std::string_view>& patternDir,
                   const std::vector<std::string_view>& path, size_t pathDirLen, bool recurse) {
    if (patternDir.size() > pathDirLen) return false;
    if (!recurse && patternDir.size() != pathDirLen) return false;
    for (size_t i = 0; i < patternDir.size(); ++i)
        if (!EqualNoCase(patternDir[i], path[i])) return false;
    return true;
}

// Whether one exclusion pattern excludes the path. The last component is matched as a file
// name (wildcards) unless isDirectory; a pattern naming a folder without wildcard also
// excludes everything below that folder. Wildcard patterns never exclude a folder's contents,
// so "*.tmp" does not empty a folder that happens to be called "cache.tmp".
bool PatternExcludes(std::string_view rawPattern, bool recurse, std::string_view diskPath,
                     std::string_view storedName, bool isDirectory) {
    std::string pattern = NormalizeSeparators(rawPattern);
    if (pattern.empty()) return false;
    std::string_view name = BaseName(pattern);
    if (name.empty()) return false;
    bool wild = HasWildcard(name);
    bool hasSeparator = pattern.find('/') != std::string::npos;
    bool absolute = pattern[0] == '/';

    std::string normDisk = NormalizeSeparators(diskPath);
    std::string normStored = NormalizeSeparators(storedName);
    std::vector<std::string_view> path =
        SplitComponents(hasSeparator && absolute ? std::string_view(normDisk) : normStored);
    if (path.empty()) return false;

    std::vector<std::string_view> patternDir;
    if (hasSeparator) patternDir = SplitComponents(DirName(pattern));

    for (size_t i = 0; i < path.size(); ++i) {
        bool last = i + 1 == path.size();
        bool nameMatches = (last && !isDirectory) ? WildcardMatch(name, path[i])
                                                  : (!wild && EqualNoCase(name, path[i]));
        if (!nameMatches) continue;
        if (!hasSeparator) return true; // a bare name matches at any depth
        // A wildcard names files of the folder and, with recurse, of the folders below it; a
        // full path names that one file or folder only.
        if (FolderMatches(patternDir, path, i, recurse && wild)) return true;
    }
    return false;
}

bool Excluded(const SelectOptions& options, std::string_view diskPath, std::string_view storedName,
              bool isDirectory) {
    for (const std::string& p : options.excludes)
        if (PatternExcludes(p, options.recurse, diskPath, storedName, isDirectory)) return true;
    return false;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) return std::string(name);
    std::string out(dir);
    if (out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

struct Selector {
    const SelectOptions& options;
    SelectResult& result;
    std::set<std::string> seen;

    void Add(const std::string& diskPath, const std::string& storedName, const struct stat& st,
             bool isDirectory) {
        if (!seen.insert(diskPath).second) return;
        SourceFile f;
        f.diskPath = diskPath;
        f.storedName = storedName;
        f.st = st;
        f.isDirectory = isDirectory;
        result.files.push_back(std::move(f));
    }

    // Type of a folder entry: regular file (links to files are followed), folder (never
    // through a link), or something that is never selected.
    enum class Kind { File, Folder, Other };
    static Kind Classify(const std::string& path, struct stat& st) {
        if (lstat(path.c_str(), &st) != 0) return Kind::Other;
        if (S_ISREG(st.st_mode)) return Kind::File;
        if (S_ISDIR(st.st_mode)) return Kind::Folder;
        if (S_ISLNK(st.st_mode)) {
            struct stat target {};
            if (stat(path.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
                st = target;
                return Kind::File;
            }
        }
        return Kind::Other;
    }

    // Walks one folder. pattern empty = take everything (a folder named as a source).
    // reportSelf: report the folder itself even when none of its files is selected.
    void Walk(const std::string& dir, const std::string& stored, std::string_view pattern,
              bool recurse, bool reportSelf, const struct stat& dirStat) {
        DIR* d = opendir(dir.empty() ? "." : dir.c_str());
        if (!d) {
            result.unreadable.push_back(dir);
            return;
        }
        std::vector<std::string> names;
        while (struct dirent* e = readdir(d)) {
            std::string_view n = e->d_name;
            if (n == "." || n == "..") continue;
            names.emplace_back(n);
        }
        closedir(d);
        std::sort(names.begin(), names.end());

        struct Item {
            std::string disk, stored;
            struct stat st;
        };
        std::vector<Item> files, folders;
        for (const std::string& n : names) {
            Item it{JoinPath(dir, n), JoinPath(stored, n), {}};
            Kind k = Classify(it.disk, it.st);
            if (k == Kind::File) {
                if (!pattern.empty() && !WildcardMatch(pattern, n)) continue;
                if (Excluded(options, it.disk, it.stored, false)) continue;
                files.push_back(std::move(it));
            } else if (k == Kind::Folder && recurse) {
                if (Excluded(options, it.disk, it.stored, true)) continue;
                folders.push_back(std::move(it));
            }
        }
        if (options.includeDirectories && !stored.empty() && (reportSelf || !files.empty()))
            Add(dir, stored, dirStat, true);
        for (const Item& f : files) Add(f.disk, f.stored, f.st, false);
        for (const Item& f : folders) {
            bool matched = pattern.empty() || WildcardMatch(pattern, BaseName(f.disk));
            Walk(f.disk, f.stored, pattern, recurse, matched, f.st);
        }
    }

    void Source(const std::string& source) {
        std::string norm = NormalizeSeparators(source);
        if (norm.empty()) return;
        bool absolute = norm[0] == '/';
        std::string base = options.baseDir;
        if (!absolute && base.empty()) {
            char buf[4096];
            if (getcwd(buf, sizeof buf)) base = buf;
        }
        std::string disk = absolute ? norm : NormalizeSeparators(JoinPath(base, norm));
        std::string stored = StoredName(norm);

        std::string_view last = BaseName(norm);
        if (HasWildcard(last)) {
            std::string dir(DirName(disk));
            std::string storedDir(DirName(stored));
            struct stat st {};
            if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                // A wildcard that finds nothing is not a missing source, but an absent
                // folder is worth reporting.
                result.unreadable.push_back(dir);
                return;
            }
            Walk(dir, storedDir, last, options.recurse, false, st);
            return;
        }

        struct stat st {};
        Kind k = Classify(disk, st);
        if (k == Kind::Other) {
            if (lstat(disk.c_str(), &st) != 0) result.missing.push_back(source);
            return; // special files and dangling links are never selected
        }
        if (k == Kind::File) {
            if (!Excluded(options, disk, stored, false)) Add(disk, stored, st, false);
            return;
        }
        if (Excluded(options, disk, stored, true)) return;
        Walk(disk, stored, {}, true, true, st);
    }
};

} // namespace

bool IsExcluded(const SelectOptions& options, std::string_view diskPath,
                std::string_view storedName) {
    return Excluded(options, diskPath, storedName, false);
}

SelectResult SelectSources(const std::vector<std::string>& sources, const SelectOptions& options) {
    SelectResult result;
    Selector s{options, result, {}};
    for (const std::string& src : sources) s.Source(src);
    return result;
}

} // namespace arc
