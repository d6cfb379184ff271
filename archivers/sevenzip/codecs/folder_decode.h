// Decoding of 7z folders as a graph of coders: LZMA, LZMA2, PPMd, BZip2, Deflate and Copy, with
// the filters x86 BCJ, BCJ2, PowerPC, IA64, ARM, ARM Thumb, ARM64, RISC-V, SPARC and Delta
// after any of them and in any order the folder's bindings give. liblzma, zlib and libbz2 do
// the coders they have; PPMd, BCJ2 and RISC-V are our own. Every stream is bounded by the size
// the folder declares.
#pragma once

#include "sz_format.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace szc {

// True when every coder and binding of the folder is one we decode.
bool OwnDecodes(const sz::Folder& folder);

// Decodes folder folderIndex of ar, read from fd, handing its output to sink in pieces: exactly
// the folder's unpack size, checked against the folder's CRC when it has one.
sz::Status DecodeOwnFolder(int fd, const sz::Archive& ar, size_t folderIndex,
                           const std::function<bool(const uint8_t*, size_t)>& sink);

// A stretch of an LZMA2 stream that starts with a dictionary reset: it decodes on its own,
// without the bytes before it. Offsets of the packed bytes are in the file; those of the
// output count from the start of the folder's output.
struct Lzma2Piece {
    uint64_t packOffset = 0;
    uint64_t packSize = 0;
    uint64_t outStart = 0;
    uint64_t outSize = 0;
};

// Cuts a folder that is one LZMA2 coder over one packed stream at the chunks that reset the
// dictionary, found from the chunk headers alone (nothing is decoded). Neighbouring pieces are
// joined until each gives at least minOut bytes. Returns fewer than two pieces when the folder
// is of another kind, has no such point inside, or its chunk headers do not add up to the
// sizes the folder declares (the folder is then decoded whole, which reports the damage).
std::vector<Lzma2Piece> FindLzma2Pieces(int fd, const sz::Archive& ar, size_t folderIndex,
                                        uint64_t minOut);

// Decodes one piece of folder folderIndex: exactly piece.outSize bytes handed to sink, and
// the CRC-32 of them in crc when the folder has a CRC to check (0 otherwise).
sz::Status DecodeLzma2Piece(int fd, const sz::Archive& ar, size_t folderIndex,
                            const Lzma2Piece& piece,
                            const std::function<bool(const uint8_t*, size_t)>& sink,
                            uint32_t& crc);

} // namespace szc
