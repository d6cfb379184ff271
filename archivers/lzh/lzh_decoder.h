// Our -lh5-, -lh6- and -lh7- decoder: static-Huffman blocks (the code-length tree T, the
// literal/length tree C and the position tree P) over an LZSS window of the method's size.
// It reads the compressed bytes through a caller's source in large pieces and stops at the
// entry's original size. Damaged or hostile streams end in Failed(), never in a crash, a hang
// or unbounded memory.
#pragma once

#include "lzh_encoder.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace lzh {

// Source of compressed bytes: fills up to size bytes, returns how many (0 at the end of the
// entry's data).
using ByteSource = std::function<size_t(uint8_t* data, size_t size)>;

class Decoder {
public:
    Decoder(Method method, ByteSource source, uint64_t originalSize);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes up to size bytes into out; returns how many. 0 once originalSize bytes were
    // given, or when the stream is broken (see Failed).
    size_t Read(uint8_t* out, size_t size);
    // True when the stream was found broken: a bad tree, a code no tree holds, data that ends
    // before the original size was reached.
    bool Failed() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The method of a method name ("-lh5-", "-lh6-", "-lh7-"); false for any other name.
bool MethodFromName(const char* name, Method& method);

// Convenience for tests: decodes a whole stream. False when it is broken or shorter than
// originalSize.
bool DecodeBuffer(const uint8_t* data, size_t size, Method method, uint64_t originalSize,
                  std::vector<uint8_t>& out);

} // namespace lzh
