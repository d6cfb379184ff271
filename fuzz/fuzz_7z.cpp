// 7z archives through lib7-zip32's API: check, count, listing and extraction, with and without
// folders. No password is given: 7z key derivation takes 2^19 hashes by design, which would
// only slow the search down.
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Library lib{
        SevenZip,          SevenZipCheckArchive, SevenZipGetFileCount, SevenZipOpenArchive,
        SevenZipFindFirst, SevenZipFindNext,     SevenZipCloseArchive};
    static const char* const commands[] = {"x -aoa \"@A\" -o\"@T/\" *.*",
                                           "e -aoa \"@A\" -o\"@T/\" *.*", nullptr};
    fuzz::RunLibrary(lib, "in.7z", data, size, commands);
    return 0;
}
