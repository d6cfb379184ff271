// Calls one archiver library the way the restore window does, loading it by its path as the
// program does, so that run.sh can time it against the other tools.
//
//   restore_tool LIB PREFIX list ARCHIVE      check (mode 1), count, open, first, next n-1
//                                             times, close; prints the number of rows
//   restore_tool LIB PREFIX cmd DIR 'LINE'    one command call with DIR as the current folder
//                                             (the extraction lines name no target folder)
// PREFIX is Unlha, Cab or SevenZip. The exit status is 0 on success.
#include <archiver_api.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

namespace {

void* Need(void* lib, const std::string& name) {
    void* f = dlsym(lib, name.c_str());
    if (!f) {
        fprintf(stderr, "missing %s\n", name.c_str());
        _exit(2);
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s LIB PREFIX list ARCHIVE | LIB PREFIX cmd DIR LINE\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    std::string prefix = argv[2];
    if (std::strcmp(argv[3], "list") == 0) {
        auto check = reinterpret_cast<ArcCheckArchiveFn>(Need(lib, prefix + "CheckArchive"));
        auto count = reinterpret_cast<ArcGetFileCountFn>(Need(lib, prefix + "GetFileCount"));
        auto open = reinterpret_cast<ArcOpenArchiveFn>(Need(lib, prefix + "OpenArchive"));
        auto first = reinterpret_cast<ArcFindFirstFn>(Need(lib, prefix + "FindFirst"));
        auto next = reinterpret_cast<ArcFindNextFn>(Need(lib, prefix + "FindNext"));
        auto close = reinterpret_cast<ArcCloseArchiveFn>(Need(lib, prefix + "CloseArchive"));
        const char* path = argv[4];
        if (!check(path, ARC_CHECK_MODE)) {
            fprintf(stderr, "not a valid archive: %s\n", path);
            return 1;
        }
        int n = count(path);
        HARC h = open(0, path, ARC_OPEN_MODE);
        if (!h) {
            fprintf(stderr, "cannot open %s\n", path);
            return 1;
        }
        EntryInfo info;
        int rows = 0;
        if (first(h, "*.*", &info) == 0) ++rows;
        for (int i = 1; i < n; ++i) {
            info.szFileName[0] = '\0';
            if (next(h, &info) == 0) ++rows;
        }
        close(h);
        printf("%d\n", rows);
        return 0;
    }
    if (std::strcmp(argv[3], "cmd") == 0 && argc == 6) {
        if (chdir(argv[4]) != 0) {
            perror(argv[4]);
            return 2;
        }
        auto command = reinterpret_cast<ArcCommandFn>(Need(lib, prefix));
        static char out[ARC_OUTPUT_BUFFER_SIZE];
        int r = command(0, argv[5], out, sizeof out);
        if (r != 0) fprintf(stderr, "result 0x%x\n%s\n", unsigned(r), out);
        return r == 0 ? 0 : 1;
    }
    fprintf(stderr, "unknown verb %s\n", argv[3]);
    return 2;
}
