// ZIP archives through lib7-zip32's API: check, count, listing and extraction (with and without
// a password, with and without folders).
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Library lib{
        SevenZip,          SevenZipCheckArchive, SevenZipGetFileCount, SevenZipOpenArchive,
        SevenZipFindFirst, SevenZipFindNext,     SevenZipCloseArchive};
    static const char* const commands[] = {"x -aoa \"@A\" -o\"@T/\" *.*",
                                           "e -aoa -psecret \"@A\" -o\"@T/\" *.*", nullptr};
    fuzz::RunLibrary(lib, "in.zip", data, size, commands);
    return 0;
}
