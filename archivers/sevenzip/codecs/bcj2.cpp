/*
 * Splits x86 code into the four BCJ2 streams and rebuilds it from them. Bcj2Encoder::Write gathers
 * input in pending_ and Process scans it, writing one range-coded flag per branch opcode. For a
 * converted branch the absolute target goes to call_ or jump_, and the other bytes go to the sink
 * in 64 KiB batches. Finish must follow the last Write to convert held-back bytes and flush the
 * coder. Bcj2Decode replays the same model, so both sides must see branch opcodes in the same
 * order with the same previous byte.
 */
#include "bcj2.h"

#include <algorithm>

namespace szc {

namespace {

// The range is renormalized whenever it drops below 2^24, which keeps at least 24 bits of
// precision.
constexpr uint32_t kTop = 1u << 24;
// Probabilities are 11-bit values starting at 1024 (one half), and each update moves them 1/32 of
// the way toward the coded bit.
constexpr unsigned kProbBits = 11;
constexpr unsigned kMoveBits = 5;

// E8 (call), E9 (jump) and 0F 80..8F (conditional jump) take a 32-bit relative operand.
inline bool IsBranch(uint8_t prev, uint8_t b) {
    // Masking with 0xFE matches both E8 and E9.
    return (b & 0xFE) == 0xE8 || (prev == 0x0F && (b & 0xF0) == 0x80);
}

// The flag of an E8 is modelled per preceding byte; all E9 share one model, all Jcc another.
inline unsigned FlagIndex(uint8_t prev, uint8_t b) {
    // Indices 0..255 serve E8, 256 serves E9 and 257 serves Jcc, hence 258 probabilities.
    return b == 0xE8 ? prev : (b == 0xE9 ? 256u : 257u);
}

} // namespace

Bcj2Encoder::Bcj2Encoder(ByteSink mainSink) : sink_(std::move(mainSink)) {
    std::fill(std::begin(probs_), std::end(probs_), static_cast<uint16_t>(1u << (kProbBits - 1)));
}

Bcj2Encoder::~Bcj2Encoder() = default;

void Bcj2Encoder::BeginFile(uint64_t size) {
    haveFile_ = true;
    // Bytes still in pending_ are not yet counted in pos_, so this is the folder offset of the
    // next byte written.
    fileStart_ = pos_ + pending_.size();
    fileEnd_ = fileStart_ + size;
}

void Bcj2Encoder::ShiftLow() {
    // A top byte of 0xFF without a carry is held back (cacheSize_ counts it), because a later
    // carry would turn it into 00. For example, with cache_ 0x12, two held 0xFF and a carry of 1,
    // the output is 13 00 00.
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t b = cache_;
        do {
            rc_.push_back(static_cast<uint8_t>(b + carry));
            b = 0xFF;
        } while (--cacheSize_ != 0);
        cache_ = static_cast<uint8_t>(static_cast<uint32_t>(low_) >> 24);
    }
    cacheSize_++;
    // Drops the byte just handled and the carry bit, keeping the low 24 bits shifted up.
    low_ = static_cast<uint32_t>(static_cast<uint32_t>(low_) << 8);
}

void Bcj2Encoder::EncodeFlag(unsigned index, unsigned bit) {
    uint16_t& p = probs_[index];
    // Bit 0 takes the lower share of the range, in proportion to p.
    const uint32_t bound = (range_ >> kProbBits) * p;
    if (bit == 0) {
        range_ = bound;
        p = static_cast<uint16_t>(p + (((1u << kProbBits) - p) >> kMoveBits));
    } else {
        low_ += bound;
        range_ -= bound;
        p = static_cast<uint16_t>(p - (p >> kMoveBits));
    }
    while (range_ < kTop) {
        range_ <<= 8;
        ShiftLow();
    }
}

bool Bcj2Encoder::EmitMain(const uint8_t* p, size_t n) {
    if (n == 0)
        return true;
    mainSize_ += n;
    mainOut_.insert(mainOut_.end(), p, p + n);
    if (mainOut_.size() >= (1u << 16) && !failed_) {
        failed_ = !sink_(mainOut_.data(), mainOut_.size());
        mainOut_.clear();
    }
    return !failed_;
}

// Converts what pending_ holds. Unless this is the end of the data, a branch opcode stays
// pending until its four operand bytes have arrived.
void Bcj2Encoder::Process(bool last) {
    const uint8_t* d = pending_.data();
    const size_t n = pending_.size();
    size_t i = 0, copyFrom = 0;
    while (i < n) {
        const uint8_t b = d[i];
        if (!IsBranch(prevByte_, b)) {
            prevByte_ = b;
            i++;
            continue;
        }
        // Five bytes are needed, the opcode and its operand; otherwise the branch waits for the
        // next Write.
        if (!last && n - i < 5)
            break;
        i++; // the opcode itself stays in the main stream
        const unsigned index = FlagIndex(prevByte_, b);
        if (i == n) {
            // The last byte of the data: the other decoders still read a flag after it, and
            // take whatever the range coder's tail gives if none was written.
            EncodeFlag(index, 0);
            prevByte_ = b;
            break;
        }
        // At the end of the data an operand shorter than four bytes cannot be converted, so its
        // flag is 0.
        if (n - i >= 4) {
            const uint32_t rel = d[i] | (static_cast<uint32_t>(d[i + 1]) << 8) |
                                 (static_cast<uint32_t>(d[i + 2]) << 16) |
                                 (static_cast<uint32_t>(d[i + 3]) << 24);
            const uint64_t next = pos_ + i + 4; // offset of the instruction after the branch
            bool convert;
            if (haveFile_) {
                // Signed arithmetic keeps a backward target before fileStart_ negative rather than
                // wrapping.
                const int64_t target = static_cast<int64_t>(next) + static_cast<int32_t>(rel);
                convert = target >= static_cast<int64_t>(fileStart_) &&
                          target < static_cast<int64_t>(fileEnd_);
            } else {
                // This accepts rel in [-0x01000000, 0x00FFFFFF]; rel 0xFFFFFF00 (-256) gives
                // 0x00FFFF00, which masks to 0.
                convert = ((rel + 0x01000000u) & 0xFE000000u) == 0; // within 16 MiB
            }
            if (convert) {
                EncodeFlag(index, 1);
                EmitMain(d + copyFrom, i - copyFrom);
                // For next 0x1000 and rel 0x20, abs is 0x1020, stored big-endian as 00 00 10 20.
                const uint32_t abs = rel + static_cast<uint32_t>(next);
                auto& side = b == 0xE8 ? call_ : jump_;
                side.push_back(static_cast<uint8_t>(abs >> 24));
                side.push_back(static_cast<uint8_t>(abs >> 16));
                side.push_back(static_cast<uint8_t>(abs >> 8));
                side.push_back(static_cast<uint8_t>(abs));
                // Matches the decoder, which sets prev to the top byte of the restored operand.
                prevByte_ = d[i + 3];
                i += 4;
                copyFrom = i;
                continue;
            }
        }
        // The operand bytes of an unconverted branch are scanned next as ordinary bytes and may
        // themselves look like branches.
        EncodeFlag(index, 0);
        prevByte_ = b;
    }
    EmitMain(d + copyFrom, i - copyFrom);
    // A held-back branch stays in pending_ for the next call.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(i));
    pos_ += i;
}

bool Bcj2Encoder::Write(const uint8_t* data, size_t size) {
    while (size > 0 && !failed_) {
        const size_t n = std::min<size_t>(size, 1u << 16);
        pending_.insert(pending_.end(), data, data + n);
        data += n;
        size -= n;
        Process(false);
    }
    return !failed_;
}

bool Bcj2Encoder::Finish() {
    Process(true);
    // Five shifts flush low_ and the cached byte; the decoder starts by reading five bytes.
    for (int i = 0; i < 5; i++)
        ShiftLow();
    if (!mainOut_.empty() && !failed_)
        failed_ = !sink_(mainOut_.data(), mainOut_.size());
    mainOut_.clear();
    return !failed_;
}

bool Bcj2Decode(const std::vector<uint8_t>& main, const std::vector<uint8_t>& call,
                const std::vector<uint8_t>& jump, const std::vector<uint8_t>& rc, uint64_t outSize,
                std::vector<uint8_t>& out) {
    out.clear();
    if (rc.size() < 5)
        return false;
    uint16_t probs[258];
    std::fill(std::begin(probs), std::end(probs), static_cast<uint16_t>(1u << (kProbBits - 1)));
    size_t rcPos = 0, mainPos = 0, callPos = 0, jumpPos = 0;
    uint32_t code = 0, range = 0xFFFFFFFF;
    for (int i = 0; i < 5; i++)
        code = (code << 8) | rc[rcPos++];
    uint8_t prev = 0;
    while (out.size() < outSize) {
        if (mainPos >= main.size())
            return false;
        const uint8_t b = main[mainPos++];
        out.push_back(b);
        if (!IsBranch(prev, b)) {
            prev = b;
            continue;
        }
        // The flag the encoder wrote for a final opcode is never read.
        if (out.size() == outSize)
            break;
        uint16_t& p = probs[FlagIndex(prev, b)];
        const uint32_t bound = (range >> kProbBits) * p;
        unsigned bit;
        if (code < bound) {
            range = bound;
            p = static_cast<uint16_t>(p + (((1u << kProbBits) - p) >> kMoveBits));
            bit = 0;
        } else {
            code -= bound;
            range -= bound;
            p = static_cast<uint16_t>(p - (p >> kMoveBits));
            bit = 1;
        }
        // One byte is enough: p stays within 31..2017, so neither share of a range of at least
        // 2^24 falls below 2^16.
        if (range < kTop) {
            if (rcPos >= rc.size())
                return false;
            range <<= 8;
            code = (code << 8) | rc[rcPos++];
        }
        if (bit == 0) {
            prev = b;
            continue;
        }
        const auto& side = b == 0xE8 ? call : jump;
        size_t& sp = b == 0xE8 ? callPos : jumpPos;
        if (side.size() - sp < 4)
            return false;
        const uint32_t abs = (static_cast<uint32_t>(side[sp]) << 24) |
                             (static_cast<uint32_t>(side[sp + 1]) << 16) |
                             (static_cast<uint32_t>(side[sp + 2]) << 8) | side[sp + 3];
        sp += 4;
        // out.size() is the operand's offset, and adding 4 gives the next instruction, mirroring
        // next in the encoder.
        const uint32_t rel = abs - static_cast<uint32_t>(out.size() + 4);
        for (int k = 0; k < 4 && out.size() < outSize; k++)
            out.push_back(static_cast<uint8_t>(rel >> (8 * k)));
        prev = static_cast<uint8_t>(rel >> 24);
    }
    // Any main bytes left over also mark inconsistent streams.
    return out.size() == outSize && mainPos == main.size();
}

} // namespace szc
