// Our PPMd (variant H) decoder. Input: 5 property bytes, 3 bytes of output size (little
// endian, so at most 16 MiB), then the range-coded stream.
#include <ppmd7.h>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    uint64_t outSize = data[5] | (data[6] << 8) | (uint32_t(data[7]) << 16);
    std::vector<uint8_t> out;
    // The model's memory is the one size the stream cannot bound; a smaller ceiling keeps the
    // fuzzer fast and exercises the refusal of larger models.
    szc::PpmdDecodeBuffer(data, 5, data + 8, size - 8, outSize, out, 64u << 20);
    return 0;
}
