// LZH archives through libunlha32's API: check, count, listing, test and extraction.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Library lib{
        Unlha,          UnlhaCheckArchive, UnlhaGetFileCount, UnlhaOpenArchive,
        UnlhaFindFirst, UnlhaFindNext,     UnlhaCloseArchive};
    static const char* const commands[] = {"t \"@A\"", "x -jf0 -gm -y1c1 \"@A\" \"@T/\"",
                                           "e -gm -y1c1 \"@A\" \"@T/\"", nullptr};
    fuzz::RunLibrary(lib, "in.lzh", data, size, commands);
    return 0;
}
