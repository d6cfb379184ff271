// Our -lh5-, -lh6- and -lh7- encoder: LZSS over the method's window with a hash-chain match
// finder, written as static-Huffman blocks of up to 65535 symbols (the code-length tree T,
// the literal/length tree C and the position tree P, each with its own code-length encoding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace lzh {

enum class Method { Lh5, Lh6, Lh7 };

struct EncoderOptions {
    Method method = Method::Lh5;
    // Search effort: how many earlier positions with the same 3-byte hash are compared, the
    // match length at which the search stops early, and whether a match is held back one byte
    // to see whether the next position starts a longer one.
    int chainLimit = 16;
    int niceLength = 64;
    bool lazy = false;
    // Symbols per Huffman block: at most 65535 (the block header's 16-bit count); smaller only
    // to exercise block boundaries in tests.
    uint32_t blockSymbols = 65535;
    // Check that the end of the data suits every decoder we know of (see TailUnreadable).
    // Only tests that read the stream back with liblhasa alone turn it off, to try layouts
    // such as one-symbol blocks up to the very end.
    bool checkTail = true;
    // When more than 0: after 256 KiB of input, stop (see GaveUp) as soon as the data sent
    // so far is at least this fraction of the input it stands for, so that files which do
    // not shrink (already compressed) are not compressed to the end for nothing.
    double giveUpRatio = 0;
    // Expected input size when known (0: unknown); small inputs then use less memory.
    uint64_t sizeHint = 0;
};

// Sink for compressed bytes; returns false to stop the encoder (write error, size limit).
using ByteSink = std::function<bool(const uint8_t* data, size_t size)>;

class Encoder {
public:
    Encoder(const EncoderOptions& options, ByteSink sink);
    ~Encoder();
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    // Feeds input; false when the sink refused data.
    bool Write(const uint8_t* data, size_t size);
    // Encodes what is left, ends the last block and pads the last byte; false when the sink
    // refused data.
    bool Finish();
    uint64_t CompressedSize() const;
    // After Finish() returned false: the data is too short, or ends too close to its last
    // codes, for every known decoder to read it (see the encoder). The caller stores the
    // input instead; this only happens for inputs of a few bytes of compressed data.
    bool TailUnreadable() const;
    // After Write() or Finish() returned false: the data did not shrink (see giveUpRatio).
    bool GaveUp() const;

    // Number of bits in the window of a method (13, 15, 16).
    static int DictionaryBits(Method m);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Convenience for tests and small inputs: the whole stream at once.
std::vector<uint8_t> EncodeBuffer(const uint8_t* data, size_t size, const EncoderOptions& options);

// Length-limited Huffman code lengths for the given frequencies (0 for unused symbols; a lone
// used symbol gets length 0, as the single-symbol form of a tree needs no bits). Exposed for
// tests.
void BuildCodeLengths(const uint32_t* freq, int count, int maxLength, uint8_t* lengths);

} // namespace lzh
