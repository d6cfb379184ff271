/*
 * Keeps input in pending_ and rewrites branch operands in place before the bytes go to the sink.
 * Write appends at most 64 KiB at a time. Convert makes the operand of each accepted E8/E9
 * candidate absolute and returns how many leading bytes are settled; only those go to the sink and
 * are dropped. ip_ is the stream offset of pending_[0] and state_ carries recent candidates
 * between calls, so rewritten values depend on stream positions, not chunk positions. Finish must
 * follow the last Write.
 */
#include "x86_filter.h"

#include <algorithm>

namespace szc {

namespace {

// An operand's top byte that is 00 or FF: a near target, worth converting.
inline bool NearByte(uint8_t b) {
    // Example: 0xFF + 1 = 0x100 and 0x00 + 1 = 0x01 both clear under 0xFE; 0x01 gives 0x02 and
    // fails.
    return ((b + 1) & 0xFE) == 0;
}

} // namespace

size_t X86Encoder::Convert(uint8_t* data, size_t size) {
    if (size < 5)
        return 0;
    // A candidate at p needs its operand bytes p+1..p+4 in the buffer, so scanning stops four
    // bytes before the end and those bytes wait for more input.
    const size_t limit = size - 4;
    const uint32_t ip = ip_ + 5;
    uint32_t mask = state_ & 7;
    size_t pos = 0;
    for (;;) {
        size_t p = pos;
        while (p < limit && (data[p] & 0xFE) != 0xE8)
            p++;
        const size_t gap = p - pos;
        pos = p;
        if (p >= limit) {
            state_ = gap > 2 ? 0 : mask >> gap;
            return pos;
        }
        if (gap > 2) {
            mask = 0;
        } else {
            mask >>= gap;
            // An opcode among the operand bytes of a recent candidate is left alone.
            if (mask != 0 && (mask > 4 || mask == 3 || NearByte(data[p + (mask >> 1) + 1]))) {
                mask = (mask >> 1) | 4;
                pos++;
                continue;
            }
        }
        if (NearByte(data[p + 4])) {
            uint32_t v = data[p + 1] | (static_cast<uint32_t>(data[p + 2]) << 8) |
                         (static_cast<uint32_t>(data[p + 3]) << 16) |
                         (static_cast<uint32_t>(data[p + 4]) << 24);
            // The operand counts from the end of the five-byte instruction; adding that stream
            // offset makes it absolute.
            const uint32_t cur = ip + static_cast<uint32_t>(pos);
            pos += 5;
            v += cur;
            if (mask != 0) {
                const unsigned sh = (mask & 6) << 2;
                if (NearByte(static_cast<uint8_t>(v >> sh))) {
                    v ^= (static_cast<uint32_t>(0x100) << sh) - 1;
                    v += cur;
                }
                mask = 0;
            }
            data[p + 1] = static_cast<uint8_t>(v);
            data[p + 2] = static_cast<uint8_t>(v >> 8);
            data[p + 3] = static_cast<uint8_t>(v >> 16);
            // The top byte becomes 00 or FF, taken from bit 24 of the result.
            data[p + 4] = static_cast<uint8_t>(0 - ((v >> 24) & 1));
        } else {
            mask = (mask >> 1) | 4;
            pos++;
        }
    }
}

bool X86Encoder::Write(const uint8_t* data, size_t size) {
    while (size > 0 && !failed_) {
        const size_t n = std::min<size_t>(size, 1u << 16);
        pending_.insert(pending_.end(), data, data + n);
        data += n;
        size -= n;
        const size_t done = Convert(pending_.data(), pending_.size());
        if (done > 0 && !sink_(pending_.data(), done))
            failed_ = true;
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(done));
        ip_ += static_cast<uint32_t>(done);
    }
    return !failed_;
}

bool X86Encoder::Finish() {
    // The last four bytes cannot hold a whole branch: they pass unchanged.
    if (!failed_ && !pending_.empty() && !sink_(pending_.data(), pending_.size()))
        failed_ = true;
    pending_.clear();
    return !failed_;
}

} // namespace szc
