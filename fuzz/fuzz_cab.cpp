// Cabinets through libcab32's API: check, count, listing, test and extraction.
#include "fuzz_util.h"

// Each input is written to in.cab and run through check, count, listing and every command below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzz::Library lib{Cab,          CabCheckArchive, CabGetFileCount, CabOpenArchive,
                                   CabFindFirst, CabFindNext,     CabCloseArchive};
    // RunLibrary replaces @A with the archive path and @T with a fresh extraction folder; the null
    // pointer ends the list.
    static const char* const commands[] = {"-t \"@A\"", "-x -o \"@A\"  @T/ *.*",
                                           "-x -j -o \"@A\"  @T/ *.*", nullptr};
    fuzz::RunLibrary(lib, "in.cab", data, size, commands);
    return 0;
}
