// Drives libunlha32.so the way the program does, for run.sh to time beside the other tools:
//   lzh_cli "<command line>"   one call of Unlha; prints the result and the end of the report
//   lzh_cli list <archive>     the listing calls (count, open, FindFirst / FindNext, close)
#include <archiver_api.h>

#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "list") == 0) {
        int count = UnlhaGetFileCount(argv[2]);
        HARC h = UnlhaOpenArchive(0, argv[2], ARC_OPEN_MODE);
        if (!h) return 1;
        EntryInfo info;
        unsigned long long total = 0;
        int listed = 0;
        for (int r = UnlhaFindFirst(h, "*.*", &info); r == 0; r = UnlhaFindNext(h, &info)) {
            ++listed;
            total += info.dwOriginalSize;
        }
        UnlhaCloseArchive(h);
        std::printf("%d entries (count %d), %llu bytes\n", listed, count, total);
        return listed == count ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: lzh_cli \"<command line>\" | lzh_cli list <archive>\n");
        return 2;
    }
    std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE);
    int r = Unlha(0, argv[1], out.data(), uint32_t(out.size()));
    const char* text = out.data();
    size_t len = std::strlen(text);
    size_t start = len > 300 ? len - 300 : 0; // the summary or the error
    std::printf("result 0x%04X\n%s", unsigned(r), text + start);
    return r == 0 ? 0 : 1;
}
