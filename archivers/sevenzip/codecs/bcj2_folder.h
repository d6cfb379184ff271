// A BCJ2 folder as 7z lays it out: the main stream packed by the caller's coder, the call and
// jump streams packed with LZMA (lc0 lp2 pb2, as 7z packs them), the flags stored as they are.
#pragma once

#include "sz_format.h"

#include <cstdint>
#include <vector>

namespace szc {

struct PackedSideStream {
    std::vector<uint8_t> packed;
    std::vector<uint8_t> props; // the LZMA coder properties (5 bytes)
    uint64_t size = 0;          // unpacked size
};

// Packs a call or jump stream with LZMA, without an end marker (the folder gives its size).
// False when the encoder cannot be set up.
bool LzmaPackSideStream(const std::vector<uint8_t>& in, PackedSideStream& out);

// The folder: coder 0 (LZMA) unpacks the jump stream, coder 1 (LZMA) the call stream, coder 2
// (mainCoder) the main stream, coder 3 (BCJ2) joins them with the flags. Its packed streams
// come in this order: main, flags, call, jump.
sz::Folder Bcj2Folder(const sz::Coder& mainCoder, uint64_t mainSize, const PackedSideStream& call,
                      const PackedSideStream& jump, uint64_t totalSize);

} // namespace szc
