// Decoding of 7z folders as a graph of coders: LZMA, LZMA2, PPMd, BZip2, Deflate and Copy, with
// the filters x86 BCJ, BCJ2, PowerPC, IA64, ARM, ARM Thumb, ARM64, RISC-V, SPARC and Delta
// after any of them and in any order the folder's bindings give. liblzma, zlib and libbz2 do
// the coders they have; PPMd, BCJ2 and RISC-V are our own. Every stream is bounded by the size
// the folder declares.
#pragma once

#include "sz_format.h"

#include <cstdint>
#include <functional>

namespace szc {

// True when every coder and binding of the folder is one we decode.
bool OwnDecodes(const sz::Folder& folder);

// Decodes folder folderIndex of ar, read from fd, handing its output to sink in pieces: exactly
// the folder's unpack size, checked against the folder's CRC when it has one.
sz::Status DecodeOwnFolder(int fd, const sz::Archive& ar, size_t folderIndex,
                           const std::function<bool(const uint8_t*, size_t)>& sink);

} // namespace szc
