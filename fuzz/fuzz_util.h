// Helpers shared by the fuzz targets: the library API takes archive paths, so each input is
// written to a file in a private scratch folder first (on tmpfs when /dev/shm exists).
#pragma once

#include <archiver_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

namespace fuzz {

// The scratch folder of this process, made at the first call.
inline const std::string& ScratchDir() {
    static const std::string dir = [] {
        std::string tmpl = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        tmpl += "/tavro-fuzz-XXXXXX";
        char* made = mkdtemp(tmpl.data());
        if (!made)
            abort();
        std::string d = made;
        static std::string forExit = d;
        atexit([] {
            nftw(
                forExit.c_str(),
                [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
                FTW_DEPTH | FTW_PHYS);
        });
        return d;
    }();
    return dir;
}

// Writes the input to ScratchDir()/name and returns the path.
inline std::string WriteInput(const std::string& name, const uint8_t* data, size_t size) {
    std::string path = ScratchDir() + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size && fwrite(data, 1, size, f) != size)
        abort();
    fclose(f);
    return path;
}

// Removes a folder tree (the extraction target of one input).
inline void RemoveTree(const std::string& dir) {
    nftw(
        dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

// One library's functions, as the program calls them.
struct Library {
    ArcCommandFn command;
    ArcCheckArchiveFn check;
    ArcGetFileCountFn count;
    ArcOpenArchiveFn open;
    ArcFindFirstFn findFirst;
    ArcFindNextFn findNext;
    ArcCloseArchiveFn close;
};

// Lists, counts, checks, tests and extracts one archive through the C API, as the restore
// window does; whatever the input, every call must return (an error code is fine).
inline void RunLibrary(const Library& lib, const std::string& fileName, const uint8_t* data,
                       size_t size, const char* const* commands) {
    std::string path = WriteInput(fileName, data, size);
    lib.check(path.c_str(), ARC_CHECK_MODE);
    lib.count(path.c_str());
    if (HARC h = lib.open(0, path.c_str(), ARC_OPEN_MODE)) {
        EntryInfo info;
        int n = 0;
        for (int r = lib.findFirst(h, "*.*", &info); r == 0 && n < 100000;
             r = lib.findNext(h, &info))
            ++n;
        lib.close(h);
    }
    std::string target = ScratchDir() + "/out";
    static char output[ARC_OUTPUT_BUFFER_SIZE];
    for (const char* const* c = commands; *c; ++c) {
        std::string line = *c;
        for (size_t p; (p = line.find("@A")) != std::string::npos;)
            line.replace(p, 2, path);
        for (size_t p; (p = line.find("@T")) != std::string::npos;)
            line.replace(p, 2, target);
        mkdir(target.c_str(), 0755);
        lib.command(0, line.c_str(), output, sizeof output);
        RemoveTree(target);
    }
    unlink(path.c_str());
}

} // namespace fuzz
