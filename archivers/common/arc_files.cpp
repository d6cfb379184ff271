// Safe extraction below a target folder and atomic writing of archives.
#include "arc_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
        for (char c : comp)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
        if (!out.empty()) out.push_back('/');
        out.append(comp);
    }
    if (out.empty()) return std::nullopt;
    return out;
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

int BeginExtractedFile(const std::string& targetDir, const std::string& relPath, Overwrite mode,
                       ExtractTarget& out) {
    out = ExtractTarget{};
    std::optional<std::string> safe = SafeRelativePath(relPath);
    if (!safe) {
        errno = EINVAL;
        return -1;
    }
    std::string rel = *safe;
    std::string dirPart(DirName(rel));
    std::string name(BaseName(rel));

    int root = OpenTarget(targetDir);
    if (root < 0) return -1;
    int dirFd = WalkFolders(root, dirPart, true);
    if (dirFd < 0) return -1;

    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (mode == Overwrite::Skip) {
            close(dirFd);
            return -2;
        }
        if (!S_ISREG(st.st_mode)) {
            // A link, folder or special file in the way is never replaced or written through.
            close(dirFd);
            errno = S_ISDIR(st.st_mode) ? EISDIR : EEXIST;
            return -1;
        }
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
            out.tempName = temp;
            out.finalName = name;
            out.tempPath = JoinPath(targetDir, dirPart.empty() ? temp : dirPart + "/" + temp);
            out.finalPath = JoinPath(targetDir, rel);
            return fd;
        }
        if (errno != EEXIST) break;
    }
    int e = errno;
    close(dirFd);
    errno = e;
    return -1;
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
    close(target.dirFd);
    target.dirFd = -1;
    return ok;
}

void AbortExtractedFile(ExtractTarget& target) {
    if (target.fd >= 0) close(target.fd);
    target.fd = -1;
    if (target.dirFd >= 0) {
        unlinkat(target.dirFd, target.tempName.c_str(), 0);
        close(target.dirFd);
    }
    target.dirFd = -1;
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

AtomicFile::~AtomicFile() { Abort(); }

bool AtomicFile::Open(const std::string& finalPath) {
    Abort();
    finalPath_ = finalPath;
    std::string dir(DirName(finalPath));
    std::string base(BaseName(finalPath));
    std::string tmpl = (dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/")) + "." +
                       base.substr(0, 200) + ".tmpXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = fd;
    tempPath_ = buf.data();
    return true;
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
    }
    return true;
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
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
    tempPath_.clear();
}

} // namespace arc
