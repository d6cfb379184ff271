/* Drives libcab32.so from the command line for the benchmark, loading it as the program does.
 *
 *   cabtool LIB cmd  'COMMAND LINE'   one Cab() call; exit status 0 on success
 *   cabtool LIB list ARCHIVE          lists through Open/FindFirst/FindNext; prints the count
 */
#include <archiver_api.h>

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: cabtool LIB cmd|list ARG\n");
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    if (strcmp(argv[2], "cmd") == 0) {
        static char out[ARC_OUTPUT_BUFFER_SIZE];
        ArcCommandFn cab = (ArcCommandFn)dlsym(lib, "Cab");
        int rc = cab(0, argv[3], out, sizeof out);
        if (rc) fprintf(stderr, "result 0x%x\n%s", rc, out);
        return rc ? 1 : 0;
    }
    ArcOpenArchiveFn open = (ArcOpenArchiveFn)dlsym(lib, "CabOpenArchive");
    ArcFindFirstFn first = (ArcFindFirstFn)dlsym(lib, "CabFindFirst");
    ArcFindNextFn next = (ArcFindNextFn)dlsym(lib, "CabFindNext");
    ArcCloseArchiveFn close = (ArcCloseArchiveFn)dlsym(lib, "CabCloseArchive");
    HARC h = open(0, argv[3], ARC_OPEN_MODE);
    if (!h) return 1;
    EntryInfo info;
    long n = 0;
    for (int rc = first(h, "*.*", &info); rc == 0; rc = next(h, &info)) ++n;
    close(h);
    printf("%ld\n", n);
    return 0;
}
