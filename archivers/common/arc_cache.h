// What was read of the archive read last, kept while its file is unchanged: a caller checks an
// archive, counts its entries and opens it to list them, and the archive is then read once for
// the three calls.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace arc {

// Same file, size, modification and change time.
inline bool SameFileState(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

template <typename T> class LastArchiveCache {
public:
    // Gives in out what load(path, value) made of path and returns its code; from the cache when
    // path is the archive read last and its file is unchanged. Time stamps advance in coarse
    // steps, so a file changed moments before it was read could change again without its times
    // changing: such a file is not kept, nor one replaced while it was read.
    template <typename Load> int Get(const char* path, std::shared_ptr<const T>& out, Load load) {
        struct stat st {};
        const bool statted = stat(path, &st) == 0 && S_ISREG(st.st_mode);
        if (statted) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (value_ && path_ == path && SameFileState(st_, st)) {
                out = value_;
                return code_;
            }
        }
        auto value = std::make_shared<T>();
        const int code = load(path, *value);
        out = value;
        const time_t now = time(nullptr);
        if (!statted || now < st.st_mtim.tv_sec + 2 || now < st.st_ctim.tv_sec + 2)
            return code;
        struct stat after {};
        if (stat(path, &after) != 0 || !SameFileState(st, after))
            return code;
        std::lock_guard<std::mutex> lock(mutex_);
        path_ = path;
        st_ = st;
        value_ = std::move(value);
        code_ = code;
        return code;
    }

private:
    std::mutex mutex_;
    std::string path_;
    struct stat st_ {};
    std::shared_ptr<const T> value_;
    int code_ = 0;
};

} // namespace arc
