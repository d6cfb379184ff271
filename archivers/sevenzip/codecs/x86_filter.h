// The x86 BCJ filter (coder id 03 03 01 03) as an encoder over a stream: relative E8/E9
// operands become absolute, so that repeated calls to one target look alike to the coder after
// it. Used in front of PPMd for machine code; liblzma has the filter only inside its own chains.
#pragma once

#include "ppmd7.h" // ByteSink

#include <cstdint>
#include <vector>

namespace szc {

class X86Encoder {
public:
    explicit X86Encoder(ByteSink sink) : sink_(std::move(sink)) {}
    bool Write(const uint8_t* data, size_t size);
    bool Finish();

private:
    // Converts in place what can be decided; returns how many leading bytes are final.
    size_t Convert(uint8_t* data, size_t size);

    ByteSink sink_;
    std::vector<uint8_t> pending_;
    uint32_t ip_ = 0;    // stream offset of pending_[0]
    uint32_t state_ = 0; // which of the last three bytes were E8/E9 candidates left alone
    bool failed_ = false;
};

} // namespace szc
