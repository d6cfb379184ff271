// Decoding of the 7z folders that need our own coders: PPMd (alone, or followed by the x86 BCJ
// filter as 7z writes it for executables) and BCJ2 (its main, call and jump streams packed with
// LZMA, LZMA2, PPMd or stored). Every stream is bounded by the size the folder declares.
#pragma once

#include "sz_format.h"

#include <cstdint>
#include <functional>

namespace szc {

// True when the folder uses PPMd or BCJ2 and every coder and binding of it is one we decode.
bool OwnDecodes(const sz::Folder& folder);

// Decodes folder folderIndex of ar, read from fd, handing its output to sink in pieces: exactly
// the folder's unpack size, checked against the folder's CRC when it has one.
sz::Status DecodeOwnFolder(int fd, const sz::Archive& ar, size_t folderIndex,
                           const std::function<bool(const uint8_t*, size_t)>& sink);

} // namespace szc
