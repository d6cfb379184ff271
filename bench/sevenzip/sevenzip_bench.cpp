// Runs one lib7-zip32 call for the benchmark script:
//   sevenzip_bench run <folder> <command line>   (the current folder becomes <folder>)
//   sevenzip_bench list <archive>                (open, find first / next, close)
#include <archiver_api.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

// Picks a mode by argument count and verb; any other shape prints the usage and exits 2. In "run",
// the command line goes unchanged to SevenZip, and a nonzero code prints the library's output and
// exits 1. In "list", the archive's entries are walked and only calls returning 0 are counted.
int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "run") == 0) {
        if (chdir(argv[2]) != 0) {
            perror(argv[2]);
            return 2;
        }
        std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE);
        int code = SevenZip(0, argv[3], out.data(), static_cast<uint32_t>(out.size()));
        if (code != 0)
            fprintf(stderr, "result 0x%x\n%s\n", code, out.data());
        return code == 0 ? 0 : 1;
    }
    if (argc == 3 && strcmp(argv[1], "list") == 0) {
        int count = SevenZipGetFileCount(argv[2]);
        HARC h = SevenZipOpenArchive(0, argv[2], ARC_OPEN_MODE);
        if (!h) {
            fprintf(stderr, "cannot open %s\n", argv[2]);
            return 1;
        }
        EntryInfo e;
        int listed = 0;
        if (SevenZipFindFirst(h, "*.*", &e) == 0)
            listed++;
        // The walk is bounded by GetFileCount rather than by an end marker, and a failed FindNext
        // does not stop it. A count of 5 gives four FindNext calls, and a count of 0 or less gives
        // none.
        for (int i = 1; i < count; i++)
            if (SevenZipFindNext(h, &e) == 0)
                listed++;
        SevenZipCloseArchive(h);
        printf("%d entries\n", listed);
        return 0;
    }
    fprintf(stderr, "usage: %s run <folder> <command line> | list <archive>\n", argv[0]);
    return 2;
}
