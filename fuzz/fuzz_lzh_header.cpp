// Our LZH header reader (levels 0 to 3, extended headers) and the entry reader behind the
// listing and extraction: every entry's data is read to the end.
#include "fuzz_util.h"

#include <lzh_format.h>

namespace {
int ReadAll(void*, const lzh::EntryMeta&, lzh::EntryReader& reader) {
    static uint8_t buf[1 << 16];
    uint64_t total = 0;
    while (size_t n = reader.Read(buf, sizeof buf)) {
        total += n;
        if (total > (64u << 20))
            break;
    }
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = fuzz::WriteInput("in.lzh", data, size);
    lzh::ArchiveIndex index;
    lzh::ReadArchiveIndex(path, index);
    lzh::VisitEntries(path, nullptr, ReadAll);
    unlink(path.c_str());
    return 0;
}
