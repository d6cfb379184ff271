// Our BCJ2 decoder. Input: the output size and the sizes of the call, jump and range-coder
// streams as 16-bit little-endian numbers, then those three streams, then the main stream.
#include <bcj2.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    auto u16 = [&](size_t at) { return size_t(data[at] | (data[at + 1] << 8)); };
    const uint64_t outSize = u16(0) * 4; // up to 256 KiB
    size_t sizes[3] = {u16(2), u16(4), u16(6)};
    const uint8_t* p = data + 8;
    size_t left = size - 8;
    std::vector<uint8_t> streams[3];
    for (int i = 0; i < 3; ++i) {
        size_t n = sizes[i] < left ? sizes[i] : left;
        streams[i].assign(p, p + n);
        p += n;
        left -= n;
    }
    std::vector<uint8_t> mainStream(p, p + left);
    std::vector<uint8_t> out;
    szc::Bcj2Decode(mainStream, streams[0], streams[1], streams[2], outSize, out);
    return 0;
}
