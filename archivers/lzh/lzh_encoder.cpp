#include "lzh_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace lzh {

namespace {

constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 256;
constexpr int kNC = 256 + kMaxMatch - kMinMatch + 1; // 510 literal/length symbols
constexpr int kNT = 19;                              // code-length symbols
constexpr int kTBits = 5;
constexpr int kCBits = 9;
constexpr int kMaxCodeLength = 16;
constexpr int kHashBits = 16;
constexpr int kGoodLength = 16;
constexpr uint64_t kGiveUpAfter = 256 * 1024;
constexpr size_t kSlack = 8; // readable bytes after the buffer's end, for 8-byte compares
constexpr size_t kLookaheadChunk = size_t(1) << 18;
// Symbols gathered before deciding whether they continue the open block or start a new one.
constexpr size_t kChunkSymbols = 2048;

// Bits are sent most significant first.
class BitWriter {
public:
    explicit BitWriter(ByteSink& sink) : sink_(sink) { out_.reserve(kFlushAt + 16); }

    void Put(uint32_t value, int bits) {
        if (bits == 0) return;
        acc_ = (acc_ << bits) | (value & ((uint64_t(1) << bits) - 1));
        count_ += bits;
        while (count_ >= 8) {
            count_ -= 8;
            out_.push_back(uint8_t(acc_ >> count_));
        }
    }
    // Passes the whole bytes on when enough have gathered (or always when forced).
    bool Drain(bool force) {
        if (out_.empty() || (!force && out_.size() < kFlushAt)) return ok_;
        if (ok_) ok_ = sink_(out_.data(), out_.size());
        total_ += out_.size();
        out_.clear();
        return ok_;
    }
    bool FinishBytes() {
        if (count_ > 0) Put(0, 8 - count_);
        return Drain(true);
    }
    uint64_t Total() const { return total_ + out_.size(); }
    uint64_t BitCount() const { return (total_ + out_.size()) * 8 + uint64_t(count_); }

private:
    static constexpr size_t kFlushAt = 1 << 16;
    ByteSink& sink_;
    std::vector<uint8_t> out_;
    uint64_t acc_ = 0;
    int count_ = 0;
    uint64_t total_ = 0;
    bool ok_ = true;
};

int BitLength(uint32_t v) {
    int n = 0;
    while (v) {
        ++n;
        v >>= 1;
    }
    return n;
}

// Canonical codes: shorter codes first, symbols in increasing order within a length, as
// the decoders rebuild them from the lengths alone.
void MakeCodes(const uint8_t* lengths, int count, uint16_t* codes) {
    uint32_t blCount[kMaxCodeLength + 2] = {};
    for (int i = 0; i < count; ++i) blCount[lengths[i]]++;
    blCount[0] = 0;
    uint32_t next[kMaxCodeLength + 2] = {};
    uint32_t code = 0;
    for (int len = 1; len <= kMaxCodeLength; ++len) {
        code = (code + blCount[len - 1]) << 1;
        next[len] = code;
    }
    for (int i = 0; i < count; ++i)
        if (lengths[i]) codes[i] = uint16_t(next[lengths[i]]++);
}

} // namespace

void BuildCodeLengths(const uint32_t* freq, int count, int maxLength, uint8_t* lengths) {
    std::fill(lengths, lengths + count, 0);
    std::vector<int> used;
    for (int i = 0; i < count; ++i)
        if (freq[i]) used.push_back(i);
    if (used.size() < 2) return;

    // Plain Huffman tree by the two-queue method: leaves sorted by weight (nodes 0..n-1),
    // merged nodes appended in the order they are made (n..2n-2), whose weights never drop.
    size_t n = used.size();
    std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return freq[a] < freq[b]; });
    std::vector<uint64_t> weight(2 * n);
    std::vector<int> parent(2 * n, -1);
    for (size_t i = 0; i < n; ++i) weight[i] = freq[used[i]];
    size_t leaf = 0, merged = n, next = n;
    auto takeSmallest = [&]() {
        if (leaf < n && (merged >= next || weight[leaf] <= weight[merged])) return int(leaf++);
        return int(merged++);
    };
    while (next < 2 * n - 1) {
        int a = takeSmallest();
        int b = takeSmallest();
        weight[next] = weight[a] + weight[b];
        parent[a] = parent[b] = int(next);
        ++next;
    }
    // Depth of every leaf, then the number of codes of each length.
    std::vector<int> depth(next, 0);
    for (int i = int(next) - 2; i >= 0; --i) depth[i] = depth[parent[i]] + 1;
    std::vector<uint32_t> bits(std::max<size_t>(n + 2, maxLength + 2), 0);
    for (size_t i = 0; i < n; ++i) bits[depth[i]]++;
    // Lengths over the limit: move pairs of the deepest codes up, splitting a shorter code to
    // keep the code complete (the adjustment of the JPEG standard, Annex K.3).
    for (size_t i = bits.size() - 1; i > size_t(maxLength); --i) {
        while (bits[i] > 0) {
            size_t j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // The most frequent symbols (the last leaves) take the shortest lengths.
    size_t k = n;
    for (int len = 1; len <= maxLength; ++len)
        for (uint32_t c = 0; c < bits[len]; ++c) lengths[used[--k]] = uint8_t(len);
}

struct Encoder::Impl {
    EncoderOptions opt;
    ByteSink sink;
    BitWriter bits;
    int dicBits, np, pBits;
    int64_t maxDistance;

    // Input window: buf holds absolute positions [base, base + buf.size()).
    std::vector<uint8_t> buf;
    size_t fullCapacity = 0;
    size_t filled = 0; // bytes valid in buf
    size_t pos = 0;    // next position to encode (index in buf)
    int64_t base = 0;
    // Positions in the chains are indexes into buf (-1: none); sliding the buffer moves them.
    std::vector<int32_t> head;
    // Never read before written: a chain only reaches slots of inserted positions.
    std::unique_ptr<int32_t[]> prev;
    int hashShift = 32 - kHashBits;
    int64_t windowMask;
    int64_t inserted = 0; // absolute positions below this are in the hash chains

    // Pending lazy match.
    bool havePrev = false;
    int prevLen = 0;
    uint32_t prevDist = 0;

    // Symbols waiting to be sent: the open block (first blockCount symbols) and the chunk
    // gathered after it. Each symbol is a literal/length code in the low 9 bits and, for a
    // length, its offset (distance - 1) above them.
    std::vector<uint32_t> syms;
    size_t blockCount = 0;
    uint32_t blockC[kNC] = {};
    uint32_t blockP[32] = {};
    uint32_t chunkC[kNC] = {};
    uint32_t chunkP[32] = {};
    size_t chunkSize = 0;
    bool tailUnreadable = false;
    bool gaveUp = false;
    uint64_t inputSent = 0; // input bytes that the blocks sent so far stand for

    Impl(const EncoderOptions& o, ByteSink s) : opt(o), sink(std::move(s)), bits(sink) {
        dicBits = DictionaryBits(opt.method);
        np = dicBits + 1;
        pBits = opt.method == Method::Lh5 ? 4 : 5;
        // One less than the window: every decoder accepts it, whatever its buffer layout.
        maxDistance = (int64_t(1) << dicBits) - 1;
        windowMask = (int64_t(1) << dicBits) - 1;
        fullCapacity = (size_t(1) << dicBits) + kLookaheadChunk + kMaxMatch;
        // Small inputs get a buffer and hash table to their size, which saves clearing
        // memory that would never be used; the buffer grows if more input comes.
        int hashBits = kHashBits;
        if (opt.sizeHint > 0 && opt.sizeHint + kMaxMatch < fullCapacity) {
            buf.resize(size_t(opt.sizeHint) + kMaxMatch + kSlack);
            hashBits = std::clamp(BitLength(uint32_t(opt.sizeHint)) - 1, 10, kHashBits);
        } else {
            buf.resize(fullCapacity + kSlack);
        }
        hashShift = 32 - hashBits;
        head.assign(size_t(1) << hashBits, -1);
        prev.reset(new int32_t[size_t(1) << dicBits]);
        opt.blockSymbols = std::clamp<uint32_t>(opt.blockSymbols, 1, 65535);
        opt.chainLimit = std::max(opt.chainLimit, 1);
        opt.niceLength = std::clamp(opt.niceLength, kMinMatch, kMaxMatch);
        chunkSize = std::min<size_t>(kChunkSymbols, opt.blockSymbols);
        syms.reserve(opt.blockSymbols + chunkSize);
    }

    uint32_t Hash(size_t i) const {
        uint32_t v = uint32_t(buf[i]) | uint32_t(buf[i + 1]) << 8 | uint32_t(buf[i + 2]) << 16;
        return (v * 2654435761u) >> hashShift;
    }

    void Insert(size_t i) {
        int64_t abs = base + int64_t(i);
        if (abs < inserted) return;
        uint32_t h = Hash(i);
        prev[i & size_t(windowMask)] = head[h];
        head[h] = int32_t(i);
        inserted = abs + 1;
    }

    // Number of equal bytes at a and b, up to maxLen; reads up to 7 bytes beyond maxLen,
    // which the buffer's slack provides.
    static int MatchLength(const uint8_t* a, const uint8_t* b, int maxLen) {
        int len = 0;
        if constexpr (std::endian::native == std::endian::little) {
            while (len < maxLen) {
                uint64_t x, y;
                std::memcpy(&x, a + len, 8);
                std::memcpy(&y, b + len, 8);
                if (uint64_t d = x ^ y) return std::min(maxLen, len + (__builtin_ctzll(d) >> 3));
                len += 8;
            }
            return maxLen;
        }
        while (len < maxLen && a[len] == b[len]) ++len;
        return len;
    }

    // Longest earlier match for position i with avail bytes ahead, looking at up to `chain`
    // earlier positions.
    int FindMatch(size_t i, size_t avail, uint32_t& distance, int chain) {
        if (avail < size_t(kMinMatch)) return 0;
        int maxLen = int(std::min<size_t>(avail, kMaxMatch));
        int32_t at = int32_t(i);
        int32_t cand = head[Hash(i)];
        int best = kMinMatch - 1;
        const uint8_t* cur = &buf[i];
        while (cand >= 0 && cand < at && at - cand <= maxDistance && chain-- > 0) {
            const uint8_t* m = &buf[size_t(cand)];
            if (m[best] == cur[best] && m[0] == cur[0] && m[1] == cur[1]) {
                int len = MatchLength(m, cur, maxLen);
                if (len > best) {
                    best = len;
                    distance = uint32_t(at - cand);
                    if (len >= opt.niceLength || len == maxLen) break;
                }
            }
            int32_t next = prev[size_t(cand) & size_t(windowMask)];
            if (next >= cand) break;
            cand = next;
        }
        if (best < kMinMatch) return 0;
        // A three-byte match far away costs more than three literals.
        if (best == kMinMatch && distance > 4096) return 0;
        return best;
    }

    bool EmitLiteral(uint8_t c) {
        syms.push_back(c);
        chunkC[c]++;
        return syms.size() - blockCount < chunkSize || CloseChunk();
    }

    bool EmitMatch(int len, uint32_t distance) {
        uint32_t c = uint32_t(256 + len - kMinMatch);
        uint32_t offset = distance - 1;
        syms.push_back(c | offset << 9);
        chunkC[c]++;
        chunkP[BitLength(offset)]++;
        return syms.size() - blockCount < chunkSize || CloseChunk();
    }

    // Estimated bits of a block with these frequencies: the entropy of its symbols and a rough
    // price for its trees (distance extra bits are left out: they do not depend on blocks).
    double BlockCost(const uint32_t* c, const uint32_t* p) const {
        double bitsTotal = 16;
        auto part = [&](const uint32_t* f, int n, double perSymbol) {
            uint64_t total = 0;
            int used = 0;
            for (int i = 0; i < n; ++i) {
                total += f[i];
                used += f[i] != 0;
            }
            if (total == 0) return 2.0 * 5;
            double sum = 0, lt = std::log2(double(total));
            for (int i = 0; i < n; ++i)
                if (f[i]) sum += f[i] * (lt - std::log2(double(f[i])));
            return sum + used * perSymbol + 20;
        };
        bitsTotal += part(c, kNC, 4.5);
        bitsTotal += part(p, np, 3.5);
        return bitsTotal;
    }

    // The chunk is full (or the input ended): it either joins the open block or, when a block
    // of its own is estimated to be cheaper, the open block is sent and the chunk opens the
    // next one.
    bool CloseChunk() {
        size_t chunkCount = syms.size() - blockCount;
        if (chunkCount == 0) return true;
        bool split = false;
        if (blockCount > 0) {
            if (blockCount + chunkCount > opt.blockSymbols) {
                split = true;
            } else {
                uint32_t mergedC[kNC], mergedP[32];
                for (int i = 0; i < kNC; ++i) mergedC[i] = blockC[i] + chunkC[i];
                for (int i = 0; i < 32; ++i) mergedP[i] = blockP[i] + chunkP[i];
                split = BlockCost(blockC, blockP) + BlockCost(chunkC, chunkP) <
                        BlockCost(mergedC, mergedP);
            }
        }
        if (split) {
            if (!SendBlock(blockCount, blockC, blockP)) return false;
            if (opt.giveUpRatio > 0 && inputSent >= kGiveUpAfter &&
                double(bits.BitCount()) >= opt.giveUpRatio * 8.0 * double(inputSent)) {
                gaveUp = true;
                return false;
            }
            syms.erase(syms.begin(), syms.begin() + ptrdiff_t(blockCount));
            blockCount = 0;
            std::memset(blockC, 0, sizeof blockC);
            std::memset(blockP, 0, sizeof blockP);
        }
        for (int i = 0; i < kNC; ++i) blockC[i] += chunkC[i];
        for (int i = 0; i < 32; ++i) blockP[i] += chunkP[i];
        std::memset(chunkC, 0, sizeof chunkC);
        std::memset(chunkP, 0, sizeof chunkP);
        blockCount = syms.size();
        return true;
    }

    bool Flush() {
        if (!CloseChunk()) return false;
        if (blockCount == 0) return true;
        if (!SendBlock(blockCount, blockC, blockP, true)) return false;
        syms.clear();
        blockCount = 0;
        return true;
    }

    // Makes the symbol's code at least `need` bits long, if it is shorter, by swapping lengths
    // with the used symbol that costs the fewest extra bits; the code stays complete.
    static void LengthenTo(uint8_t* lengths, const uint32_t* freq, int count, int symbol, int need) {
        if (lengths[symbol] >= need) return;
        int best = -1;
        uint64_t bestCost = UINT64_MAX;
        for (int j = 0; j < count; ++j) {
            if (!freq[j] || lengths[j] < need) continue;
            uint64_t grow = uint64_t(lengths[j] - lengths[symbol]);
            uint64_t cost = freq[symbol] > freq[j] ? (freq[symbol] - freq[j]) * grow : 0;
            if (cost < bestCost) {
                bestCost = cost;
                best = j;
            }
        }
        if (best >= 0) std::swap(lengths[symbol], lengths[best]);
    }

    // How the end of the data must look for every decoder we know of to read it: table-driven
    // decoders peek min(longest code, 10) bits at each code and fail if those bits lie past
    // the end of the data; one decoder needs at least 64 bits from the start of the last
    // block to the end; others insist that nothing but padding follows the last code, so
    // adding bytes cannot help. Checked on the exact bit positions of the last block.
    bool TailReadable(size_t count, uint64_t blockStart, uint64_t dataStart, const uint8_t* cLen,
                      int cPeek, const uint8_t* pLen, int pPeek) const {
        uint64_t dataBits = 0;
        for (size_t i = 0; i < count; ++i) {
            uint32_t c = syms[i] & 0x1FF;
            dataBits += cLen[c];
            if (c >= 256) {
                int p = BitLength(syms[i] >> 9);
                dataBits += pLen[p] + (p > 1 ? p - 1 : 0);
            }
        }
        uint64_t end = (dataStart + dataBits + 7) / 8 * 8;
        if (end - blockStart < 64) return false;
        // Walk back over the last codes until they lie far enough from the end.
        uint64_t pos = dataStart + dataBits;
        for (size_t i = count; i-- > 0 && end - pos < 16;) {
            uint32_t c = syms[i] & 0x1FF;
            if (c >= 256) {
                int p = BitLength(syms[i] >> 9);
                pos -= (p > 1 ? p - 1 : 0) + pLen[p];
                if (end - pos < uint64_t(pPeek)) return false;
            }
            pos -= cLen[c];
            if (end - pos < uint64_t(cPeek)) return false;
        }
        return true;
    }

    // Writes the lengths of the T or P tree: 3 bits each, 7 and above as 7 followed by a
    // unary run; for T, after the third length a 2-bit count of following zero lengths.
    void WritePtLengths(const uint8_t* len, int count, int nBits, int special) {
        int n = count;
        while (n > 0 && len[n - 1] == 0) --n;
        bits.Put(uint32_t(n), nBits);
        int i = 0;
        while (i < n) {
            int k = len[i++];
            if (k <= 6) {
                bits.Put(uint32_t(k), 3);
            } else {
                bits.Put(7, 3);
                bits.Put((1u << (k - 6)) - 2, k - 6);
            }
            if (i == special) {
                int zeros = 0;
                while (i < 6 && i < n && len[i] == 0) {
                    ++i;
                    ++zeros;
                }
                bits.Put(uint32_t(zeros), 2);
            }
        }
    }

    // Writes one tree that has a single used symbol: count 0, then the symbol.
    void WriteSingle(int symbol, int nBits) {
        bits.Put(0, nBits);
        bits.Put(uint32_t(symbol), nBits);
    }

    // Sends the first `count` pending symbols as one block with the given frequencies.
    // Sends the first `count` pending symbols as one block with the given frequencies. The
    // last block gives its last symbol the longest codes, so that decoders peeking ahead find
    // enough bits after it (see TailReadable).
    bool SendBlock(size_t count, const uint32_t* cFreq, const uint32_t* pFreq, bool last = false) {
        if (count == 0) return true;
        uint64_t blockStart = bits.BitCount();
        uint32_t lastSym = syms[count - 1];
        uint8_t cLen[kNC];
        uint16_t cCode[kNC] = {};
        BuildCodeLengths(cFreq, kNC, kMaxCodeLength, cLen);
        int cUsed = 0, cOnly = 0;
        for (int i = 0; i < kNC; ++i)
            if (cFreq[i]) {
                ++cUsed;
                cOnly = i;
            }
        // The last block: the codes of its last symbol must leave, up to the end of the data,
        // as many bits as table-driven decoders peek (see TailReadable). Padding may add none,
        // so the code lengths themselves must provide them.
        uint8_t pLen[32];
        uint16_t pCode[32] = {};
        BuildCodeLengths(pFreq, np, kMaxCodeLength, pLen);
        if (last) {
            uint32_t c = lastSym & 0x1FF;
            int after = 0;
            if (c >= 256) {
                int p = BitLength(lastSym >> 9);
                int extra = p > 1 ? p - 1 : 0;
                int pMax = *std::max_element(pLen, pLen + np);
                LengthenTo(pLen, pFreq, np, p, std::min(pMax, 10) - extra);
                after = pLen[p] + extra;
            }
            int cMax = *std::max_element(cLen, cLen + kNC);
            LengthenTo(cLen, cFreq, kNC, int(c), std::min(cMax, 10) - after);
        }
        MakeCodes(cLen, kNC, cCode);

        bits.Put(uint32_t(count), 16);
        if (cUsed >= 2) {
            // Frequencies of the code-length symbols that describe the C lengths.
            int n = kNC;
            while (n > 0 && cLen[n - 1] == 0) --n;
            uint32_t tFreq[kNT] = {};
            for (int i = 0; i < n;) {
                int k = cLen[i++];
                if (k == 0) {
                    int run = 1;
                    while (i < n && cLen[i] == 0) {
                        ++i;
                        ++run;
                    }
                    if (run <= 2) tFreq[0] += uint32_t(run);
                    else if (run <= 18) tFreq[1]++;
                    else if (run == 19) {
                        tFreq[0]++;
                        tFreq[1]++;
                    } else tFreq[2]++;
                } else {
                    tFreq[k + 2]++;
                }
            }
            uint8_t tLen[kNT];
            uint16_t tCode[kNT] = {};
            BuildCodeLengths(tFreq, kNT, kMaxCodeLength, tLen);
            int tUsed = 0, tOnly = 0;
            for (int i = 0; i < kNT; ++i)
                if (tFreq[i]) {
                    ++tUsed;
                    tOnly = i;
                }
            MakeCodes(tLen, kNT, tCode);
            if (tUsed >= 2) WritePtLengths(tLen, kNT, kTBits, 3);
            else WriteSingle(tOnly, kTBits);

            auto putT = [&](int s) { bits.Put(tCode[s], tLen[s]); };
            bits.Put(uint32_t(n), kCBits);
            for (int i = 0; i < n;) {
                int k = cLen[i++];
                if (k == 0) {
                    int run = 1;
                    while (i < n && cLen[i] == 0) {
                        ++i;
                        ++run;
                    }
                    if (run <= 2) {
                        for (int r = 0; r < run; ++r) putT(0);
                    } else if (run <= 18) {
                        putT(1);
                        bits.Put(uint32_t(run - 3), 4);
                    } else if (run == 19) {
                        putT(0);
                        putT(1);
                        bits.Put(15, 4);
                    } else {
                        putT(2);
                        bits.Put(uint32_t(run - 20), kCBits);
                    }
                } else {
                    putT(k + 2);
                }
            }
        } else {
            WriteSingle(0, kTBits);
            WriteSingle(cOnly, kCBits);
        }

        int pUsed = 0, pOnly = 0;
        for (int i = 0; i < np; ++i)
            if (pFreq[i]) {
                ++pUsed;
                pOnly = i;
            }
        MakeCodes(pLen, np, pCode);
        if (pUsed >= 2) WritePtLengths(pLen, np, pBits, -1);
        else WriteSingle(pOnly, pBits);

        if (last && opt.checkTail) {
            int cMax = 0, pMax = 0;
            for (int i = 0; i < kNC; ++i) cMax = std::max<int>(cMax, cLen[i]);
            for (int i = 0; i < np; ++i) pMax = std::max<int>(pMax, pLen[i]);
            if (!TailReadable(count, blockStart, bits.BitCount(), cLen, std::min(cMax, 10), pLen,
                              std::min(pMax, 10))) {
                tailUnreadable = true;
                return false;
            }
        }

        for (size_t i = 0; i < count; ++i) {
            uint32_t sym = syms[i];
            uint32_t c = sym & 0x1FF;
            inputSent += c < 256 ? 1 : c - 256 + kMinMatch;
            bits.Put(cCode[c], cLen[c]);
            if (c >= 256) {
                uint32_t offset = sym >> 9;
                int p = BitLength(offset);
                bits.Put(pCode[p], pLen[p]);
                if (p > 1) bits.Put(offset - (1u << (p - 1)), p - 1);
            }
            if ((i & 4095) == 4095 && !bits.Drain(false)) return false;
        }
        return bits.Drain(false);
    }

    // Encodes buffered input up to `limit` (positions from which a full match could still
    // grow are kept for later unless finishing).
    bool Encode(bool finishing) {
        size_t stop = finishing ? filled : (filled > size_t(kMaxMatch) ? filled - kMaxMatch : 0);
        while (pos < stop) {
            size_t avail = filled - pos;
            uint32_t dist = 0;
            // With a good match pending, a shorter search for a better one will do.
            int chain = havePrev && prevLen >= kGoodLength ? std::max(opt.chainLimit / 4, 1) : opt.chainLimit;
            int len = FindMatch(pos, avail, dist, chain);
            if (avail >= size_t(kMinMatch)) Insert(pos);
            if (opt.lazy) {
                if (havePrev) {
                    if (len > prevLen) {
                        // The match one byte later is longer: the byte before goes out as a
                        // literal and the new match waits in turn.
                        if (!EmitLiteral(buf[pos - 1])) return false;
                        prevLen = len;
                        prevDist = dist;
                        ++pos;
                        continue;
                    }
                    if (!EmitMatch(prevLen, prevDist)) return false;
                    // The pending match started at pos - 1; skip the rest of it.
                    size_t end = pos - 1 + size_t(prevLen);
                    for (++pos; pos < end; ++pos)
                        if (filled - pos >= size_t(kMinMatch)) Insert(pos);
                    havePrev = false;
                    continue;
                }
                if (len >= kMinMatch && len < opt.niceLength) {
                    havePrev = true;
                    prevLen = len;
                    prevDist = dist;
                    ++pos;
                    continue;
                }
            }
            if (len >= kMinMatch) {
                if (!EmitMatch(len, dist)) return false;
                size_t end = pos + size_t(len);
                for (++pos; pos < end; ++pos)
                    if (filled - pos >= size_t(kMinMatch)) Insert(pos);
            } else {
                if (!EmitLiteral(buf[pos])) return false;
                ++pos;
            }
        }
        if (finishing && havePrev) {
            // Input ended while a match was pending: its bytes are all in the buffer.
            if (!EmitMatch(prevLen, prevDist)) return false;
            pos = pos - 1 + size_t(prevLen);
            havePrev = false;
        }
        return true;
    }

    // Keeps one window of history before pos and moves it to the front of the buffer.
    void Slide() {
        // Moves by whole windows, so that a position keeps its slot in prev.
        size_t window = size_t(1) << dicBits;
        size_t keepFrom = pos > window + 1 ? (pos - window - 1) / window * window : 0;
        if (keepFrom == 0) return;
        auto move = [&](int32_t& v) { v = v >= int32_t(keepFrom) ? v - int32_t(keepFrom) : -1; };
        for (int32_t& v : head) move(v);
        for (size_t k = 0; k < window; ++k) move(prev[k]);
        std::memmove(buf.data(), buf.data() + keepFrom, filled - keepFrom);
        filled -= keepFrom;
        pos -= keepFrom;
        base += int64_t(keepFrom);
    }
};

int Encoder::DictionaryBits(Method m) {
    switch (m) {
    case Method::Lh5: return 13;
    case Method::Lh6: return 15;
    case Method::Lh7: return 16;
    }
    return 13;
}

Encoder::Encoder(const EncoderOptions& options, ByteSink sink)
    : impl_(std::make_unique<Impl>(options, std::move(sink))) {}

Encoder::~Encoder() = default;

bool Encoder::Write(const uint8_t* data, size_t size) {
    Impl& s = *impl_;
    while (size > 0) {
        if (s.filled == s.buf.size() - kSlack) {
            if (!s.Encode(false)) return false;
            s.Slide();
            if (s.filled == s.buf.size() - kSlack) s.buf.resize(s.fullCapacity + kSlack);
        }
        size_t n = std::min(size, s.buf.size() - kSlack - s.filled);
        std::memcpy(s.buf.data() + s.filled, data, n);
        s.filled += n;
        data += n;
        size -= n;
    }
    return true;
}

bool Encoder::Finish() {
    Impl& s = *impl_;
    if (!s.Encode(true)) return false;
    if (!s.Flush()) return false;
    return s.bits.FinishBytes();
}

uint64_t Encoder::CompressedSize() const { return impl_->bits.Total(); }

bool Encoder::TailUnreadable() const { return impl_->tailUnreadable; }

bool Encoder::GaveUp() const { return impl_->gaveUp; }

std::vector<uint8_t> EncodeBuffer(const uint8_t* data, size_t size, const EncoderOptions& options) {
    std::vector<uint8_t> out;
    Encoder enc(options, [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    enc.Write(data, size);
    enc.Finish();
    return out;
}

} // namespace lzh
