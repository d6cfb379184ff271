// Safe extraction below a target folder and atomic writing of archives.
#include "arc_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace arc {

// ---- Safe extraction ------------------------------------------------------------------------

std::optional<std::string> SafeRelativePath(std::string_view entryName) {
    if (entryName.size() >= 2 && entryName[1] == ':' &&
        ((entryName[0] >= 'A' && entryName[0] <= 'Z') || (entryName[0] >= 'a' && entryName[0] <= 'z')))
        entryName.remove_prefix(2);
    std::string out;
    size_t i = 0;
    while (i < entryName.size()) {
        while (i < entryName.size() && (entryName[i] == '/' || entryName[i] == '\\')) ++i;
        size_t start = i;
        while (i < entryName.size() && entryName[i] != '/' && entryName[i] != '\\') ++i;
        std::string_view comp = entryName.substr(start, i - start);
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") return std::nullopt;
        // A Linux name may hold any byte but '/' and NUL: a name with a newline or a tab is
        // restored as it was backed up. A NUL would cut the name short, so it is refused.
        if (comp.find('\0') != std::string_view::npos) return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out.append(comp);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<std::string> SafeExtractPath(std::string_view entryName, bool withFolders) {
    std::optional<std::string> rel = SafeRelativePath(entryName);
    if (rel && !withFolders) rel = std::string(BaseName(*rel));
    return rel;
}

namespace {

// Opens (creating when asked) each folder of relDir below the already open folder dirFd,
// never following a link. Returns the descriptor of the last folder or -1 with errno set.
// Takes ownership of dirFd.
int WalkFolders(int dirFd, std::string_view relDir, bool create) {
    size_t i = 0;
    while (i < relDir.size()) {
        while (i < relDir.size() && relDir[i] == '/') ++i;
        size_t start = i;
        while (i < relDir.size() && relDir[i] != '/') ++i;
        if (i == start) break;
        std::string comp(relDir.substr(start, i - start));
        if (comp == "." || comp == "..") {
            close(dirFd);
            errno = EINVAL;
            return -1;
        }
        int next = openat(dirFd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(dirFd, comp.c_str(), 0777) != 0 && errno != EEXIST) {
                int e = errno;
                close(dirFd);
                errno = e;
                return -1;
            }
            next = openat(dirFd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int e = errno;
        close(dirFd);
        if (next < 0) {
            // O_NOFOLLOW on a link gives ELOOP; a link to a folder with O_DIRECTORY may give
            // ENOTDIR. Either way nothing is created through it.
            errno = e;
            return -1;
        }
        dirFd = next;
    }
    return dirFd;
}

int OpenTarget(const std::string& targetDir) {
    return open(targetDir.empty() ? "." : targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::string JoinPath(const std::string& dir, std::string_view rel) {
    std::string out = dir.empty() ? std::string(".") : dir;
    if (out.back() != '/') out.push_back('/');
    out.append(rel);
    return out;
}

} // namespace

namespace {

// Creates the temporary file of relPath's last part `name` in the open folder dirFd (whose
// ownership passes to `out` when `ownsDir`). The descriptor, -2 for an existing file with
// Overwrite::Skip, or -1 with errno set.
int BeginInFolder(int dirFd, bool ownsDir, const std::string& targetDir,
                  const std::string& dirPart, const std::string& name, const std::string& rel,
                  Overwrite mode, ExtractTarget& out) {
    auto fail = [&](int e) {
        if (ownsDir)
            close(dirFd);
        errno = e;
        return -1;
    };
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (mode == Overwrite::Skip) {
            if (ownsDir)
                close(dirFd);
            return -2;
        }
        // A link, folder or special file in the way is never replaced or written through.
        if (!S_ISREG(st.st_mode))
            return fail(S_ISDIR(st.st_mode) ? EISDIR : EEXIST);
    }

    // A hidden temporary beside the final name, so that the rename stays on one file system.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%06x", unsigned(random() & 0xffffff));
        std::string temp = "." + name.substr(0, 200) + ".part" + suffix;
        int fd = openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0600);
        if (fd >= 0) {
            out.fd = fd;
            out.dirFd = dirFd;
            out.ownsDir = ownsDir;
            out.tempName = temp;
            out.finalName = name;
            out.tempPath = JoinPath(targetDir, dirPart.empty() ? temp : dirPart + "/" + temp);
            out.finalPath = JoinPath(targetDir, rel);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    return fail(errno);
}

} // namespace

namespace {

// An entry's path checked and split into its folder and its name.
struct EntryPath {
    std::string rel, dirPart, name;
};

// Nothing (errno EINVAL) for a path that would leave the target.
std::optional<EntryPath> SplitEntryPath(const std::string& relPath) {
    std::optional<std::string> safe = SafeRelativePath(relPath);
    if (!safe) {
        errno = EINVAL;
        return std::nullopt;
    }
    return EntryPath{*safe, std::string(DirName(*safe)), std::string(BaseName(*safe))};
}

} // namespace

int BeginExtractedFile(const std::string& targetDir, const std::string& relPath, Overwrite mode,
                       ExtractTarget& out) {
    out = ExtractTarget{};
    std::optional<EntryPath> e = SplitEntryPath(relPath);
    if (!e) return -1;
    int root = OpenTarget(targetDir);
    if (root < 0) return -1;
    int dirFd = WalkFolders(root, e->dirPart, true);
    if (dirFd < 0) return -1;
    return BeginInFolder(dirFd, true, targetDir, e->dirPart, e->name, e->rel, mode, out);
}

int BeginExtractedFile(const std::string& targetDir, const std::string& relPath, Overwrite mode,
                       ExtractTarget& out, FolderCache& folders) {
    out = ExtractTarget{};
    std::optional<EntryPath> e = SplitEntryPath(relPath);
    if (!e) return -1;
    int dirFd = folders.Open(targetDir, e->dirPart);
    if (dirFd < 0) return -1;
    return BeginInFolder(dirFd, false, targetDir, e->dirPart, e->name, e->rel, mode, out);
}

FolderCache::~FolderCache() { Clear(); }

void FolderCache::CloseFolders() {
    for (auto& [path, fd] : open_) close(fd);
    open_.clear();
    if (deep_ >= 0) close(deep_);
    deep_ = -1;
}

void FolderCache::Clear() {
    CloseFolders();
    if (root_ >= 0) close(root_);
    root_ = -1;
    target_.clear();
}

int FolderCache::Open(const std::string& targetDir, std::string_view relDir) {
    constexpr size_t kMaxOpen = 128;
    constexpr size_t kMaxDepth = 64;
    if (root_ < 0 || target_ != targetDir) {
        Clear();
        root_ = OpenTarget(targetDir);
        if (root_ < 0) return -1;
        target_ = targetDir;
    }
    if (deep_ >= 0) close(deep_);
    deep_ = -1;
    if (relDir.empty()) return root_;
    // The most recently used folders are at the end.
    auto find = [&](std::string_view path) -> int {
        for (size_t k = open_.size(); k-- > 0;)
            if (open_[k].first == path) {
                if (k + 1 != open_.size()) std::swap(open_[k], open_.back());
                return open_.back().second;
            }
        return -1;
    };
    if (int fd = find(relDir); fd >= 0) return fd;
    std::vector<size_t> ends; // where each component of relDir ends
    for (size_t i = 0; i <= relDir.size(); ++i)
        if (i == relDir.size() || relDir[i] == '/') ends.push_back(i);
    if (ends.size() > kMaxDepth) {
        int from = dup(root_);
        if (from < 0) return -1;
        deep_ = WalkFolders(from, relDir, true);
        return deep_;
    }
    if (open_.size() + ends.size() > kMaxOpen) CloseFolders();
    // From the deepest folder on the way that is open already.
    int parent = root_;
    size_t k = 0;
    for (size_t j = ends.size() - 1; j-- > 0;)
        if (int fd = find(relDir.substr(0, ends[j])); fd >= 0) {
            parent = fd;
            k = j + 1;
            break;
        }
    for (; k < ends.size(); ++k) {
        const size_t start = k == 0 ? 0 : ends[k - 1] + 1;
        int from = dup(parent);
        if (from < 0) return -1;
        int fd = WalkFolders(from, relDir.substr(start, ends[k] - start), true);
        if (fd < 0) return -1;
        open_.emplace_back(std::string(relDir.substr(0, ends[k])), fd);
        parent = fd;
    }
    return parent;
}

bool FinishExtractedFile(ExtractTarget& target, time_t mtime, mode_t mode) {
    if (target.fd < 0 || target.dirFd < 0) return false;
    bool ok = fchmod(target.fd, mode & 0777) == 0;
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    ok = futimens(target.fd, times) == 0 && ok;
    ok = close(target.fd) == 0 && ok;
    target.fd = -1;
    if (ok) ok = renameat(target.dirFd, target.tempName.c_str(), target.dirFd,
                          target.finalName.c_str()) == 0;
    if (!ok) unlinkat(target.dirFd, target.tempName.c_str(), 0);
    if (target.ownsDir) close(target.dirFd);
    target.dirFd = -1;
    return ok;
}

void AbortExtractedFile(ExtractTarget& target) {
    if (target.fd >= 0) close(target.fd);
    target.fd = -1;
    if (target.dirFd >= 0) {
        unlinkat(target.dirFd, target.tempName.c_str(), 0);
        if (target.ownsDir) close(target.dirFd);
    }
    target.dirFd = -1;
}

int WriteExtractedData(int fd, const void* data, size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return errno == ENOSPC ? ARC_ERROR_DISK_SPACE : ARC_ERROR_CANNOT_WRITE;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return ARC_OK;
}

int OpenExtractedFolder(const std::string& targetDir, const std::string& relDir) {
    int root = OpenTarget(targetDir);
    if (root < 0) return -1;
    return WalkFolders(root, relDir, false);
}

bool MakeExtractedDirectory(const std::string& targetDir, const std::string& relPath) {
    std::optional<std::string> safe = SafeRelativePath(relPath);
    if (!safe) return false;
    int root = OpenTarget(targetDir);
    if (root < 0) return false;
    int fd = WalkFolders(root, *safe, true);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool SetExtractedDirectoryTime(const std::string& targetDir, const std::string& relPath,
                               time_t mtime) {
    std::optional<std::string> safe = SafeRelativePath(relPath);
    if (!safe) return false;
    int root = OpenTarget(targetDir);
    if (root < 0) return false;
    int fd = WalkFolders(root, *safe, false);
    if (fd < 0) return false;
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    bool ok = futimens(fd, times) == 0;
    close(fd);
    return ok;
}

// ---- Writing an archive ---------------------------------------------------------------------

namespace {

// The process's file-creation mask, read without changing it: setting it to read it back
// would leave a moment in which files made by other threads get no mask at all.
mode_t CurrentUmask() {
    FILE* f = fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (!f) return mask;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        unsigned value;
        if (sscanf(line, "Umask: %o", &value) == 1) {
            mask = mode_t(value & 0777);
            break;
        }
    }
    fclose(f);
    return mask;
}

} // namespace

namespace {

constexpr std::string_view kTempMarker = ".tavro-partial-";
constexpr size_t kTempRandom = 6; // the XXXXXX that mkostemp fills

// The folder part of a path as a prefix ("" or ending in '/').
std::string FolderPrefix(const std::string& path) {
    std::string dir(DirName(path));
    if (dir.empty()) return {};
    return dir == "/" ? dir : dir + "/";
}

// The name of a partial archive of `base` without its random part: ".<base>.tavro-partial-".
std::string TempStem(std::string_view base) {
    return "." + std::string(base.substr(0, 200)) + std::string(kTempMarker);
}

bool IsTempName(std::string_view name, std::string_view stem) {
    if (name.size() != stem.size() + kTempRandom || name.substr(0, stem.size()) != stem)
        return false;
    for (char c : name.substr(stem.size()))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

} // namespace

size_t RemoveStalePartials(const std::string& finalPath) {
    std::string prefix = FolderPrefix(finalPath);
    std::string stem = TempStem(BaseName(finalPath));
    DIR* d = opendir(prefix.empty() ? "." : prefix.c_str());
    if (!d) return 0;
    size_t removed = 0;
    const uid_t me = geteuid();
    while (struct dirent* e = readdir(d)) {
        if (!IsTempName(e->d_name, stem)) continue;
        // Only a regular file of ours that no running writer holds: a writer keeps an
        // exclusive lock on its partial file until it is renamed or removed, and the lock
        // goes with the process, however it ends.
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {}, now {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirfd(d), e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_ino == st.st_ino && now.st_dev == st.st_dev &&
            unlinkat(dirfd(d), e->d_name, 0) == 0)
            ++removed;
        close(fd);
    }
    closedir(d);
    return removed;
}

bool SourceUnchanged(int fd, const struct stat& atOpen, uint64_t bytesRead) {
    struct stat now {};
    if (fstat(fd, &now) != 0) return false;
    return now.st_size == atOpen.st_size && bytesRead == uint64_t(atOpen.st_size) &&
           now.st_mtim.tv_sec == atOpen.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == atOpen.st_mtim.tv_nsec;
}

AtomicFile::~AtomicFile() { Abort(); }

bool AtomicFile::Open(const std::string& finalPath) {
    Abort();
    finalPath_ = finalPath;
    RemoveStalePartials(finalPath);
    std::string tmpl = FolderPrefix(finalPath) + TempStem(BaseName(finalPath)) +
                       std::string(kTempRandom, 'X');
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = mkostemp(buf.data(), O_CLOEXEC);
        if (fd < 0) return false;
        // Held until the file is renamed or removed: it tells a later run that this partial
        // archive is still being written. Another run may have removed the file between its
        // creation and the lock; then the name no longer leads to it and a new one is made.
        struct stat mine {}, named {};
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &mine) == 0 &&
            lstat(buf.data(), &named) == 0 && mine.st_ino == named.st_ino &&
            mine.st_dev == named.st_dev) {
            fd_ = fd;
            tempPath_ = buf.data();
            return true;
        }
        close(fd);
    }
    errno = EEXIST;
    return false;
}

bool AtomicFile::Write(const void* data, size_t size) {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        p += n;
        size -= size_t(n);
        written_ += uint64_t(n);
    }
    Written(written_);
    return true;
}

void AtomicFile::Written(uint64_t end) {
    constexpr uint64_t kStep = 8ull << 20;
    if (fd_ < 0 || end < handedOver_ + kStep) return;
    const uint64_t upTo = end - end % kStep;
    // Starts the writing out only; a failure here shows up again at the flush in Commit.
    sync_file_range(fd_, off64_t(handedOver_), off64_t(upTo - handedOver_), SYNC_FILE_RANGE_WRITE);
    handedOver_ = upTo;
}

bool AtomicFile::Commit() {
    if (fd_ < 0) return false;
    // The archive gets the mode of the one it replaces, or the usual mode for a new file.
    struct stat old {};
    mode_t mode;
    if (stat(finalPath_.c_str(), &old) == 0) {
        mode = old.st_mode & 0777;
    } else {
        mode = 0666 & ~CurrentUmask();
    }
    bool ok = fchmod(fd_, mode) == 0;
    ok = fsync(fd_) == 0 && ok;
    ok = close(fd_) == 0 && ok;
    fd_ = -1;
    written_ = handedOver_ = 0;
    if (ok) ok = rename(tempPath_.c_str(), finalPath_.c_str()) == 0;
    if (!ok) {
        int e = errno;
        unlink(tempPath_.c_str());
        errno = e;
    }
    tempPath_.clear();
    return ok;
}

void AtomicFile::Abort() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    written_ = handedOver_ = 0;
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    tempPath_.clear();
}

} // namespace arc
