// Our LZMA2 encoder: a binary-tree match finder over a sliding window, a price-driven parser
// that weighs literals, matches and the four repeated distances over a window of positions,
// and the LZMA2 chunk framing around the LZMA bit stream (raw chunks for data that does not
// shrink, the model going on after them as it was before). Output is a raw LZMA2 stream ending
// with the end byte, as 7z folders (coder id 21) carry it.
#pragma once

#include "ppmd7.h" // ByteSink

#include <cstdint>
#include <memory>

namespace szc {

struct LzmaParams {
    uint32_t dictSize = 1u << 23; // largest distance a match may reach
    uint32_t niceLen = 64;        // a match this long is taken without weighing others
    uint32_t cutValue = 48;       // tree nodes visited per position
    uint32_t lc = 3, lp = 0, pb = 2;
    // Most bits of the 4-byte hash head's slots (0: as the dictionary size asks, up to 25).
    uint32_t hashBits = 0;
    // The parser's prices of lengths and distances are refreshed after this many of each.
    // Stale prices steer the parse: on short records such as encoded tables, refreshing after
    // 64 packs 2 to 5 % larger than after 16, and machine code 0.1 % larger.
    uint32_t priceEvery = 16;
    // Largest unpacked size of one chunk; the format allows 2 MiB. Smaller values make more
    // chunk boundaries (used by the tests).
    uint32_t chunkLimit = 1u << 21;
    // 2: the match finder runs on the calling thread while a second thread parses and codes
    // (the output is the same as with 1).
    uint32_t threads = 1;

    // The settings of a compression level 0..9 for an input of totalSize bytes: the dictionary
    // never exceeds the input (rounded up to a size LZMA2 can state, at least 4 KiB).
    static LzmaParams ForLevel(uint32_t level, uint64_t totalSize);
    // The deepest search: a match is taken without weighing others only at the longest length
    // LZMA codes, and 256 tree nodes are visited a position. Worth it where the trees stay
    // small and time is to spare, as when every file is compressed on its own.
    void Deepen() {
        niceLen = 273;
        cutValue = 256;
    }
};

// Memory the encoder uses for these settings and an input of totalSize bytes.
uint64_t Lzma2EncoderMemory(const LzmaParams& p, uint64_t totalSize);
// Lowers the dictionary (down to 1 MiB at most) until the encoder fits in limit bytes; a
// dictionary over 2 MiB first gives up hash head slots down to 2^20.
void FitLzmaParams(LzmaParams& p, uint64_t totalSize, uint64_t limit);

// The dictionary size byte of an LZMA2 stream: the smallest stated size >= dictSize.
uint8_t Lzma2DictProp(uint32_t dictSize);
// The dictionary size a props byte states (props <= 40).
uint64_t Lzma2DictSize(uint8_t prop);

class Lzma2Encoder {
public:
    Lzma2Encoder(const LzmaParams& params, ByteSink sink);
    ~Lzma2Encoder();
    Lzma2Encoder(const Lzma2Encoder&) = delete;
    Lzma2Encoder& operator=(const Lzma2Encoder&) = delete;

    // Sets up the window and match finder for an input of about totalSize bytes (more may
    // come). False when memory is short (noMemory set).
    bool Init(uint64_t totalSize);
    bool Write(const uint8_t* data, size_t size);
    // Codes what is left and writes the end byte.
    bool Finish();
    // The coder property of the 7z folder: the dictionary size byte.
    uint8_t DictProp() const;
    uint64_t Packed() const;

    bool noMemory = false;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace szc
