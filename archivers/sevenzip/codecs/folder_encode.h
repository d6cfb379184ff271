// Encoders of whole 7z folders with our coders, for the 7z writer. Each takes the folder's
// bytes file by file and hands its packed streams to the sink one after another; PackSizes and
// Describe then give the sizes of those streams and the folder record that goes with them.
#pragma once

#include "lzma_enc.h"
#include "ppmd7.h"
#include "sz_format.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace szc {

class FolderEncoder {
public:
    virtual ~FolderEncoder() = default;
    // totalSize: the folder's size as planned (the model and dictionary are sized to it).
    virtual bool Init(uint64_t totalSize) = 0;
    // The next Write calls carry a file of this size.
    virtual void BeginFile(uint64_t size) { (void)size; }
    virtual bool Write(const uint8_t* data, size_t size) = 0;
    virtual bool Finish() = 0;
    virtual std::vector<uint64_t> PackSizes() const = 0;
    virtual sz::Folder Describe(uint64_t unpackSize) const = 0;
    bool noMemory = false; // set when Init or Write failed for want of memory
};

// PPMd (order 6, model memory for the folder's size up to 16 MiB); with x86, machine code goes
// through the x86 BCJ filter first.
std::unique_ptr<FolderEncoder> MakePpmdFolderEncoder(ByteSink sink, bool x86);

// LZMA2 with our own encoder at the given level (0..9), the dictionary sized to the folder
// (and lowered to fit memoryLimit bytes, when that is not 0), lc literal context bits; with
// x86, machine code goes through the x86 BCJ filter first. threads 2 runs the match finder and
// the coder on two threads. deep: the deepest match search (LzmaParams::Deepen).
std::unique_ptr<FolderEncoder> MakeLzma2FolderEncoder(ByteSink sink, uint32_t level, bool x86,
                                                      uint32_t threads, uint64_t memoryLimit = 0,
                                                      uint32_t lc = 3, bool deep = false);
// LZMA2 with our own encoder at the settings `params` gives for the folder's size.
std::unique_ptr<FolderEncoder> MakeLzma2FolderEncoder(
    ByteSink sink, std::function<LzmaParams(uint64_t totalSize)> params);

// BCJ2: the main stream in LZMA2 at the given preset (0..9), the call and jump streams in LZMA.
// ownLzma: the main stream through our own LZMA2 encoder (threads and memoryLimit as above,
// lc its literal context bits, deep as above) instead of liblzma.
std::unique_ptr<FolderEncoder> MakeBcj2FolderEncoder(ByteSink sink, uint32_t level,
                                                     bool ownLzma = false, uint32_t threads = 1,
                                                     uint64_t memoryLimit = 0, uint32_t lc = 3,
                                                     bool deep = false);

} // namespace szc
