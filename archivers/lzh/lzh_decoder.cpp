#include "lzh_decoder.h"

#include <algorithm>
#include <cstring>

namespace lzh {

namespace {

constexpr int kMaxCodeLength = 16;
constexpr int kNumT = 19;   // code-length symbols: 0..2 run codes, 3..18 lengths 1..16
constexpr int kNumC = 510;  // 256 literals and match lengths 3..256
constexpr int kTBits = 5;   // width of the T tree's symbol count
constexpr int kCBits = 9;   // width of the C tree's symbol count
constexpr int kMaxP = 17;   // position classes of -lh7-
constexpr int kMinMatch = 3;
// Input is read in pieces of this size (less for a small entry).
constexpr size_t kInputChunk = 1 << 17;
// Bits that may be taken past the end of the compressed data before the stream counts as
// truncated: a decoder peeks ahead, and an encoder may end on a short last byte.
constexpr uint64_t kOverrunBits = 64;

// A canonical Huffman code (shorter codes first, equal lengths in symbol order) with a
// lookup table for codes of up to fastBits bits and a search by length for the longer ones.
class HuffmanTable {
public:
    // Builds the table from code lengths; false for an over-subscribed set or one without any
    // code. An incomplete set is accepted: a bit pattern it does not hold fails when decoded.
    bool Build(const uint8_t* lengths, int count, int fastBits) {
        single_ = -1;
        fastBits_ = fastBits;
        uint16_t perLength[kMaxCodeLength + 1] = {};
        for (int i = 0; i < count; ++i) ++perLength[lengths[i]];
        perLength[0] = 0;
        int left = 1;
        bool any = false;
        for (int len = 1; len <= kMaxCodeLength; ++len) {
            left = left * 2 - perLength[len];
            if (left < 0) return false;
            any = any || perLength[len] != 0;
        }
        if (!any) return false;
        uint32_t code = 0;
        uint16_t index = 0;
        for (int len = 1; len <= kMaxCodeLength; ++len) {
            first_[len] = code;
            offset_[len] = index;
            count_[len] = perLength[len];
            code = (code + perLength[len]) << 1;
            index = uint16_t(index + perLength[len]);
        }
        uint16_t next[kMaxCodeLength + 1];
        std::memcpy(next, offset_, sizeof next);
        for (int s = 0; s < count; ++s)
            if (lengths[s]) sorted_[next[lengths[s]]++] = uint16_t(s);
        fast_.assign(size_t(1) << fastBits, 0);
        for (int len = 1; len <= std::min(fastBits, kMaxCodeLength); ++len) {
            for (uint16_t k = 0; k < count_[len]; ++k) {
                uint32_t c = first_[len] + k;
                uint16_t sym = sorted_[offset_[len] + k];
                size_t from = size_t(c) << (fastBits - len);
                size_t span = size_t(1) << (fastBits - len);
                uint16_t entry = uint16_t(sym << 5 | len);
                std::fill(fast_.begin() + long(from), fast_.begin() + long(from + span), entry);
            }
        }
        return true;
    }
    // A tree of one symbol, sent without bits.
    void SetSingle(int symbol) { single_ = symbol; }

    // Decodes one symbol from the top 16 bits of peek; sets used to the code's length.
    // Returns -1 for a pattern the code does not hold.
    int Decode(uint32_t peek16, int& used) const {
        if (single_ >= 0) {
            used = 0;
            return single_;
        }
        uint16_t e = fast_[peek16 >> (16 - fastBits_)];
        if (e & 31) {
            used = e & 31;
            return e >> 5;
        }
        for (int len = fastBits_ + 1; len <= kMaxCodeLength; ++len) {
            uint32_t c = peek16 >> (16 - len);
            if (c - first_[len] < count_[len]) {
                used = len;
                return sorted_[offset_[len] + (c - first_[len])];
            }
        }
        return -1;
    }

private:
    int single_ = -1;
    int fastBits_ = 8;
    std::vector<uint16_t> fast_;
    uint32_t first_[kMaxCodeLength + 1] = {};
    uint16_t offset_[kMaxCodeLength + 1] = {};
    uint16_t count_[kMaxCodeLength + 1] = {};
    uint16_t sorted_[kNumC] = {};
};

} // namespace

struct Decoder::Impl {
    ByteSource source;
    uint64_t originalSize = 0;
    uint64_t produced = 0;
    int positionCount = 0; // classes of the P tree: dictionary bits + 1
    int positionBits = 0;  // width of the P tree's symbol count
    // Decoded bytes in one straight buffer: the window's worth of history before `pos`, the
    // bytes not yet given to the caller from `outPos` to `pos`. When it is full, the history
    // moves to its start. Matches copy within it without wrapping around.
    std::unique_ptr<uint8_t[]> buf;
    size_t bufSize = 0;
    size_t history = 0; // the window's size
    size_t pos = 0, outPos = 0;
    bool failed = false;

    std::vector<uint8_t> in;
    size_t inPos = 0, inEnd = 0;
    bool sourceDone = false;
    uint64_t padBytes = 0; // zero bytes given after the end of the data
    uint64_t bits = 0;     // the next bits, most significant first
    int bitCount = 0;

    uint32_t blockLeft = 0;
    HuffmanTable t, c, p;

    void Refill() {
        // Whole bytes at once while eight are at hand.
        if (inEnd - inPos >= 8 && bitCount <= 56) {
            const uint8_t* q = in.data() + inPos;
            uint64_t v = 0;
            for (int k = 0; k < 8; ++k) v = v << 8 | q[k];
            const int take = (64 - bitCount) >> 3;
            if (take == 8) {
                bits = v;
            } else {
                v &= ~uint64_t(0) << (64 - 8 * take);
                bits |= v >> bitCount;
            }
            inPos += size_t(take);
            bitCount += 8 * take;
            return;
        }
        while (bitCount <= 56) {
            if (inPos == inEnd && !sourceDone) {
                inEnd = source(in.data(), in.size());
                inPos = 0;
                if (inEnd == 0) sourceDone = true;
            }
            uint64_t byte = 0;
            if (inPos < inEnd) {
                byte = in[inPos++];
            } else {
                ++padBytes;
            }
            bits |= byte << (56 - bitCount);
            bitCount += 8;
        }
        // More than a few bytes taken beyond the end: the stream is truncated.
        if (padBytes * 8 > uint64_t(bitCount) + kOverrunBits) failed = true;
    }
    uint32_t Peek16() const { return uint32_t(bits >> 48); }
    void Skip(int n) {
        bits <<= n;
        bitCount -= n;
    }
    uint32_t GetBits(int n) {
        if (n == 0) return 0;
        if (bitCount < n) Refill();
        uint32_t v = uint32_t(bits >> (64 - n));
        Skip(n);
        return v;
    }

    // The T and P trees: a count, then each length in 3 bits, 7 followed by one 1-bit per
    // further step; in the T tree a 2-bit run of zero lengths follows the third length.
    bool ReadPtLengths(HuffmanTable& table, int maxSymbols, int countBits, int special) {
        Refill();
        int n = int(GetBits(countBits));
        if (n == 0) {
            int s = int(GetBits(countBits));
            if (s >= maxSymbols) return false;
            table.SetSingle(s);
            return true;
        }
        if (n > maxSymbols) return false;
        uint8_t lengths[kNumT > kMaxP ? kNumT : kMaxP] = {};
        int i = 0;
        while (i < n) {
            Refill();
            int len = int(GetBits(3));
            if (len == 7) {
                while (bits >> 63) {
                    Skip(1);
                    if (++len > kMaxCodeLength) return false;
                }
                Skip(1);
            }
            lengths[i++] = uint8_t(len);
            if (i == special) {
                int zeros = int(GetBits(2));
                while (zeros-- > 0 && i < maxSymbols) lengths[i++] = 0;
            }
        }
        return !failed && table.Build(lengths, maxSymbols, 8);
    }

    // The C tree: a count, then lengths coded with the T tree, with runs of zero lengths.
    bool ReadCLengths() {
        Refill();
        int n = int(GetBits(kCBits));
        if (n == 0) {
            int s = int(GetBits(kCBits));
            if (s >= kNumC) return false;
            c.SetSingle(s);
            return true;
        }
        if (n > kNumC) return false;
        uint8_t lengths[kNumC] = {};
        int i = 0;
        while (i < n) {
            Refill();
            int used = 0;
            int sym = t.Decode(Peek16(), used);
            if (sym < 0) return false;
            Skip(used);
            if (sym <= 2) {
                int run = sym == 0 ? 1 : sym == 1 ? int(GetBits(4)) + 3 : int(GetBits(kCBits)) + 20;
                if (i + run > n) return false;
                i += run; // already zero
            } else {
                lengths[i++] = uint8_t(sym - 2);
            }
        }
        return !failed && c.Build(lengths, kNumC, 12);
    }

    bool StartBlock() {
        Refill();
        // A block header is real data: one that would start in the zeros given after the end
        // of the stream means the stream is truncated.
        if (padBytes * 8 + 16 > uint64_t(bitCount)) return false;
        // A count of 0 stands for 65536 symbols, as the original decoder counts down from it.
        blockLeft = GetBits(16);
        if (blockLeft == 0) blockLeft = 65536;
        return ReadPtLengths(t, kNumT, kTBits, 3) && ReadCLengths() &&
               ReadPtLengths(p, positionCount, positionBits, -1);
    }

    // The longest match, and room for its copy in pieces of eight bytes.
    static constexpr size_t kMatchRoom = 256 + 16;

    // Decodes symbols into buf from pos until it is nearly full or the entry is complete.
    void Decode() {
        if (pos + kMatchRoom >= bufSize) {
            // Everything before pos was given out: keep the window's worth of history.
            std::memmove(buf.get(), buf.get() + pos - history, history);
            pos = history;
            outPos = pos;
        }
        uint8_t* b = buf.get();
        const size_t end = bufSize - kMatchRoom;
        // The bit reader's state in locals, written back around the calls that use it.
        uint64_t bb = bits;
        int bc = bitCount;
        size_t ip = inPos;
        auto save = [&] {
            bits = bb;
            bitCount = bc;
            inPos = ip;
        };
        auto load = [&] {
            bb = bits;
            bc = bitCount;
            ip = inPos;
        };
        while (pos < end && produced < originalSize) {
            if (blockLeft == 0) {
                save();
                const bool ok = StartBlock();
                load();
                if (!ok) {
                    failed = true;
                    break;
                }
            }
            // 48 bits cover one symbol: a C code and a P code of up to 16 bits each and up to
            // 15 extra bits of the distance.
            if (bc < 48) {
                if (inEnd - ip >= 8) {
                    const uint8_t* q = in.data() + ip;
                    uint64_t v = 0;
                    for (int k = 0; k < 8; ++k) v = v << 8 | q[k];
                    const int take = (64 - bc) >> 3;
                    v &= ~uint64_t(0) << (64 - 8 * take);
                    bb |= v >> bc;
                    ip += size_t(take);
                    bc += 8 * take;
                } else {
                    save();
                    Refill();
                    load();
                    if (failed) break;
                }
            }
            --blockLeft;
            int used = 0;
            int sym = c.Decode(uint32_t(bb >> 48), used);
            if (sym < 0) {
                failed = true;
                break;
            }
            bb <<= used;
            bc -= used;
            if (sym < 256) {
                b[pos++] = uint8_t(sym);
                ++produced;
                continue;
            }
            int pc = p.Decode(uint32_t(bb >> 48), used);
            if (pc < 0) {
                failed = true;
                break;
            }
            bb <<= used;
            bc -= used;
            size_t distance = size_t(pc);
            if (pc > 1) {
                const int extra = pc - 1;
                distance = (size_t(1) << extra) + size_t(bb >> (64 - extra));
                bb <<= extra;
                bc -= extra;
            }
            const size_t back = distance + 1;
            // A match never runs past the entry's size.
            const size_t n = size_t(std::min<uint64_t>(uint64_t(sym - 256 + kMinMatch),
                                                       originalSize - produced));
            if (back > produced) {
                // A reference before the first byte reads the blanks the window starts with
                // in the original decoder.
                for (size_t k = 0; k < n; ++k)
                    b[pos + k] = back > produced + k ? uint8_t(' ') : b[pos + k - back];
            } else if (back >= 8) {
                // Pieces of eight never overlap their own source; the last piece may write a
                // few bytes past the match, which the next symbols overwrite.
                const uint8_t* from = b + pos - back;
                for (size_t k = 0; k < n; k += 8) std::memcpy(b + pos + k, from + k, 8);
            } else {
                for (size_t k = 0; k < n; ++k) b[pos + k] = b[pos + k - back];
            }
            pos += n;
            produced += n;
        }
        save();
        if (padBytes * 8 > uint64_t(bitCount) + kOverrunBits) failed = true;
    }

    size_t Read(uint8_t* out, size_t size) {
        size_t done = 0;
        while (done < size && !failed) {
            if (outPos < pos) {
                const size_t n = std::min(pos - outPos, size - done);
                std::memcpy(out + done, buf.get() + outPos, n);
                outPos += n;
                done += n;
                continue;
            }
            if (produced >= originalSize) break;
            Decode();
        }
        return done;
    }
};

Decoder::Decoder(Method method, ByteSource source, uint64_t originalSize) : impl_(new Impl) {
    Impl& d = *impl_;
    int dicBits = Encoder::DictionaryBits(method);
    d.source = std::move(source);
    d.originalSize = originalSize;
    d.positionCount = dicBits + 1;
    d.positionBits = method == Method::Lh5 ? 4 : 5;
    d.history = size_t(1) << dicBits;
    // A small entry fits whole and never moves its history.
    constexpr size_t kSpan = size_t(1) << 17;
    d.bufSize = size_t(std::min<uint64_t>(d.history + kSpan, originalSize + Impl::kMatchRoom + 8));
    d.buf.reset(new uint8_t[d.bufSize]);
    d.in.resize(size_t(std::clamp<uint64_t>(originalSize / 2 + 64, 256, kInputChunk)));
}

Decoder::~Decoder() = default;

size_t Decoder::Read(uint8_t* out, size_t size) {
    size_t n = impl_->Read(out, size);
    return impl_->failed ? 0 : n;
}

bool Decoder::Failed() const { return impl_->failed; }

bool MethodFromName(const char* name, Method& method) {
    if (std::strcmp(name, "-lh5-") == 0) method = Method::Lh5;
    else if (std::strcmp(name, "-lh6-") == 0) method = Method::Lh6;
    else if (std::strcmp(name, "-lh7-") == 0) method = Method::Lh7;
    else return false;
    return true;
}

bool DecodeBuffer(const uint8_t* data, size_t size, Method method, uint64_t originalSize,
                  std::vector<uint8_t>& out) {
    size_t pos = 0;
    Decoder dec(method, [&](uint8_t* buf, size_t want) {
        size_t n = std::min(want, size - pos);
        std::memcpy(buf, data + pos, n);
        pos += n;
        return n;
    }, originalSize);
    out.clear();
    uint8_t buf[1 << 14];
    while (size_t n = dec.Read(buf, sizeof buf)) out.insert(out.end(), buf, buf + n);
    return !dec.Failed() && out.size() == originalSize;
}

} // namespace lzh
