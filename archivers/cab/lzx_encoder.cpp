// LZX compressor: LZ77 over a window of up to 2 MiB (a bucketed hash table finds matches), the
// three repeated offsets, near-optimal parsing priced with the previous block's code lengths
// (or lazy matching), and Huffman blocks (verbatim, or aligned-offset when the low three
// offset bits are skewed enough to pay for the extra tree).
//
// Stream layout produced (all numbers MSB-first inside 16-bit little-endian words):
//   stream header: 1 bit call-translation flag, then 32 bits translation size when set;
//   block: 3 bits type (1 verbatim, 2 aligned), 24 bits uncompressed size,
//          [aligned: 8 x 3-bit aligned-tree lengths], main tree (elements 0..255 and
//          256..end, each run with its own pre-tree), length tree, then the coded tokens.
// Code lengths are sent as differences against the previous block's lengths. After each
// 32 KiB of uncompressed data the bit stream is padded to a 16-bit boundary; a match never
// crosses such a frame boundary, since decoders check each frame's size on its own.
#include "lzx_encoder.h"

#include <algorithm>
#include <cstring>

namespace cab {
namespace {

constexpr int kNumChars = 256;
constexpr int kNumLengthSyms = 249;
constexpr int kMinMatch = 2;
constexpr int kMaxMatch = 257;
constexpr int kBucketBits = 16;
constexpr int kWays = 16;
constexpr int kMainMaxBits = 16;
constexpr int kPretreeMaxBits = 15;
constexpr int kAlignedMaxBits = 7;

struct SlotTables {
    uint32_t base[51];
    uint8_t extra[51];
    SlotTables() {
        uint32_t b = 0;
        for (int i = 0; i < 51; ++i) {
            extra[i] = static_cast<uint8_t>(i < 4 ? 0 : std::min((i - 2) / 2, 17));
            base[i] = b;
            b += 1u << extra[i];
        }
    }
};
const SlotTables kSlots;

// Slot of a formatted offset (real offset + 2).
inline int SlotOf(uint32_t formatted) {
    if (formatted < 4) return static_cast<int>(formatted);
    if (formatted >= (1u << 18)) return 36 + static_cast<int>((formatted - (1u << 18)) >> 17);
    int n = 31 - __builtin_clz(formatted);
    return 2 * n + static_cast<int>((formatted >> (n - 1)) & 1);
}

// Three-byte matches are only looked for this close: further back their offset costs more
// than the literals they replace.
constexpr uint32_t kMaxShortOffset = 1 << 14;
constexpr int kHash3Bits = 16;

inline uint32_t Hash3(uint32_t fourBytes) {
    return ((fourBytes & 0xFFFFFF) * 506832829u) >> (32 - kHash3Bits);
}

struct Candidate {
    uint32_t length = 0;
    uint32_t offset = 0;
    int repeat = -1; // 0..2 for a repeated offset
    int benefit = 0;
};

} // namespace

std::vector<uint8_t> BuildHuffmanLengths(const std::vector<uint32_t>& freqs, int maxLength) {
    const size_t n = freqs.size();
    std::vector<uint32_t> f(freqs);
    size_t used = 0;
    for (uint32_t v : f) used += v != 0;
    for (size_t i = 0; used < 2 && i < n; ++i) {
        if (f[i] == 0) {
            f[i] = 1;
            ++used;
        }
    }
    std::vector<uint8_t> lengths(n, 0);
    for (;;) {
        // Two-queue Huffman construction over the leaves sorted by weight.
        std::vector<uint32_t> leaves;
        for (size_t i = 0; i < n; ++i)
            if (f[i]) leaves.push_back(static_cast<uint32_t>(i));
        std::stable_sort(leaves.begin(), leaves.end(),
                         [&](uint32_t a, uint32_t b) { return f[a] < f[b]; });
        const size_t m = leaves.size();
        std::vector<uint64_t> weight(2 * m);
        std::vector<uint32_t> parent(2 * m, 0);
        for (size_t i = 0; i < m; ++i) weight[i] = f[leaves[i]];
        size_t leaf = 0, inner = m, innerEnd = m;
        auto takeMin = [&]() -> size_t {
            if (leaf < m && (inner >= innerEnd || weight[leaf] <= weight[inner])) return leaf++;
            return inner++;
        };
        for (size_t k = 0; k + 1 < m; ++k) {
            size_t a = takeMin();
            size_t b = takeMin();
            weight[innerEnd] = weight[a] + weight[b];
            parent[a] = parent[b] = static_cast<uint32_t>(innerEnd);
            ++innerEnd;
        }
        // Depths: the root is the last inner node; parents always come after children.
        std::vector<uint8_t> depth(2 * m, 0);
        int maxDepth = 0;
        for (size_t i = innerEnd - 1; i-- > 0;) {
            depth[i] = static_cast<uint8_t>(depth[parent[i]] + 1);
        }
        for (size_t i = 0; i < m; ++i) maxDepth = std::max<int>(maxDepth, depth[i]);
        if (maxDepth <= maxLength) {
            for (size_t i = 0; i < m; ++i) lengths[leaves[i]] = depth[i];
            return lengths;
        }
        for (auto& v : f)
            if (v) v = (v + 1) / 2;
    }
}

namespace {

std::vector<uint16_t> CanonicalCodes(const uint8_t* lengths, size_t n) {
    uint16_t count[18] = {};
    for (size_t i = 0; i < n; ++i) count[lengths[i]]++;
    count[0] = 0;
    uint16_t next[18] = {};
    uint32_t code = 0;
    for (int bits = 1; bits <= 17; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = static_cast<uint16_t>(code);
    }
    std::vector<uint16_t> codes(n, 0);
    for (size_t i = 0; i < n; ++i)
        if (lengths[i]) codes[i] = next[lengths[i]]++;
    return codes;
}

} // namespace

int LzxEncoder::PositionSlots(int windowBits) {
    switch (windowBits) {
    case 15: return 30;
    case 16: return 32;
    case 17: return 34;
    case 18: return 36;
    case 19: return 38;
    case 20: return 42;
    case 21: return 50;
    default: return 0;
    }
}

LzxEncoder::LzxEncoder(const LzxOptions& options, FrameSink sink)
    : opt_(options), sink_(std::move(sink)) {
    if (PositionSlots(opt_.windowBits) == 0) opt_.windowBits = 21;
    opt_.framesPerBlock = std::clamp(opt_.framesPerBlock, 1, 64);
    window_ = 1u << opt_.windowBits;
    // The format allows offsets up to window - 3, but 7-Zip's decoder copies from the wrong
    // place at exactly that distance; one less is read alike by every decoder.
    maxOffset_ = window_ - 4;
    slots_ = PositionSlots(opt_.windowBits);
    mainSyms_ = kNumChars + slots_ * 8;
    const size_t segment = static_cast<size_t>(opt_.framesPerBlock) * kLzxFrameSize;
    buf_.resize(2 * static_cast<size_t>(window_) + segment + 8);
    head_.assign(size_t(kWays) << kBucketBits, 0);
    tags_.assign(size_t(kWays) << kBucketBits, 0);
    fill_.assign(size_t(1) << kBucketBits, 0);
    head3_.assign(size_t(1) << kHash3Bits, 0);
    SetDefaultCosts();
    tokens_.reserve(segment);
    out_.reserve(kLzxFrameSize + 8192);
}

LzxEncoder::~LzxEncoder() = default;

void LzxEncoder::PutBits(uint32_t value, int count) {
    bitAcc_ = (bitAcc_ << count) | (value & ((1u << count) - 1));
    bitCount_ += count;
    while (bitCount_ >= 16) {
        bitCount_ -= 16;
        uint16_t word = static_cast<uint16_t>(bitAcc_ >> bitCount_);
        out_.push_back(static_cast<uint8_t>(word));
        out_.push_back(static_cast<uint8_t>(word >> 8));
    }
}

void LzxEncoder::AlignWord() {
    if (bitCount_ > 0) PutBits(0, 16 - bitCount_);
    bitAcc_ = 0;
}

bool LzxEncoder::CutFrame(uint32_t uncompressed) {
    if (!failed_ && !sink_(out_.data(), out_.size(), uncompressed)) failed_ = true;
    out_.clear();
    frameStart_ += uncompressed;
    return !failed_;
}

void LzxEncoder::TranslateFrame(uint8_t* d, uint32_t size, uint32_t framePos) {
    if (!opt_.callTranslation || size <= 10 || framePos / kLzxFrameSize >= 32768) return;
    const int64_t fileSize = kLzxTranslationSize;
    for (uint32_t i = 0; i < size - 10;) {
        if (d[i] != 0xE8) {
            ++i;
            continue;
        }
        const int64_t cur = static_cast<int64_t>(framePos) + i;
        uint8_t* p = d + i + 1;
        int32_t rel = static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (uint32_t(p[1]) << 8) |
                                           (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24));
        if (rel >= -cur && rel < fileSize) {
            int64_t abs = rel < fileSize - cur ? rel + cur : rel - fileSize;
            uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(abs));
            p[0] = static_cast<uint8_t>(v);
            p[1] = static_cast<uint8_t>(v >> 8);
            p[2] = static_cast<uint8_t>(v >> 16);
            p[3] = static_cast<uint8_t>(v >> 24);
        }
        i += 5;
    }
}

bool LzxEncoder::Write(const uint8_t* data, size_t size) {
    const uint32_t segment = static_cast<uint32_t>(opt_.framesPerBlock) * kLzxFrameSize;
    while (size > 0 && !failed_) {
        size_t room = buf_.size() - 8 - (filled_ - base_);
        if (room == 0) {
            // Keep the window behind the unprocessed data, drop the rest.
            uint32_t keep = processed_ > window_ ? processed_ - window_ : 0;
            keep = std::max(keep, base_);
            std::memmove(buf_.data(), buf_.data() + (keep - base_), filled_ - keep);
            base_ = keep;
            room = buf_.size() - 8 - (filled_ - base_);
        }
        size_t take = std::min(room, size);
        std::memcpy(buf_.data() + (filled_ - base_), data, take);
        filled_ += static_cast<uint32_t>(take);
        data += take;
        size -= take;
        while (filled_ - translated_ >= kLzxFrameSize) {
            TranslateFrame(buf_.data() + (translated_ - base_), kLzxFrameSize, translated_);
            translated_ += kLzxFrameSize;
        }
        while (filled_ - processed_ >= segment && !failed_)
            ProcessSegment(processed_ + segment, false);
    }
    return !failed_;
}

bool LzxEncoder::Finish() {
    if (failed_) return false;
    if (filled_ > translated_) {
        TranslateFrame(buf_.data() + (translated_ - base_), filled_ - translated_, translated_);
        translated_ = filled_;
    }
    if (filled_ > processed_) ProcessSegment(filled_, true);
    return !failed_;
}

bool LzxEncoder::ProcessSegment(uint32_t end, bool final) {
    const uint32_t start = processed_;
    Tokenize(start, end);
    bool ok = EmitBlock(start, end, final);
    processed_ = end;
    return ok;
}

uint32_t LzxEncoder::MatchLength(const uint8_t* a, const uint8_t* b, uint32_t limit) const {
    uint32_t len = 0;
    while (len + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (x != y) return len + (__builtin_ctzll(x ^ y) >> 3);
        len += 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

// Match finder: each hash bucket remembers the last kWays positions whose next four bytes hash
// to it, with one more byte of the hash as a tag. A search reads one bucket (a cache line) and
// touches the data only for candidates whose tag agrees, which keeps it fast over a 2 MiB
// window where a linked hash chain would miss the cache at every step.
void LzxEncoder::Insert(uint32_t pos) {
    if (pos + 4 > filled_) return;
    uint32_t v;
    std::memcpy(&v, buf_.data() + (pos - base_), 4);
    const uint32_t h = v * 2654435761u;
    const uint32_t bucket = h >> (32 - kBucketBits);
    const uint32_t slot = bucket * kWays + (fill_[bucket]++ & (kWays - 1));
    head_[slot] = pos + 1;
    tags_[slot] = static_cast<uint8_t>(h >> 8);
    head3_[Hash3(v)] = pos + 1;
}

// Starts loading the bucket that a later position will search, hiding the cache miss.
void LzxEncoder::Prefetch(uint32_t pos) const {
    if (pos + 4 > filled_) return;
    uint32_t v;
    std::memcpy(&v, buf_.data() + (pos - base_), 4);
    const uint32_t bucket = (v * 2654435761u) >> (32 - kBucketBits);
    __builtin_prefetch(head_.data() + bucket * kWays);
    __builtin_prefetch(tags_.data() + bucket * kWays);
}

void LzxEncoder::FindMatch(uint32_t pos, uint32_t limit, uint32_t& bestLen, uint32_t& bestOff) {
    bestLen = 0;
    bestOff = 0;
    if (limit < 4 || pos + 4 > filled_) return;
    const uint8_t* cur = buf_.data() + (pos - base_);
    uint32_t v;
    std::memcpy(&v, cur, 4);
    const uint32_t h = v * 2654435761u;
    const uint32_t bucket = h >> (32 - kBucketBits);
    const uint8_t tag = static_cast<uint8_t>(h >> 8);
    const uint32_t* slots = head_.data() + bucket * kWays;
    const uint8_t* tags = tags_.data() + bucket * kWays;
    const uint32_t newest = fill_[bucket];
    int bestBenefit = 0;
    const uint32_t nice = std::min<uint32_t>(limit, static_cast<uint32_t>(opt_.niceLength));
    const int ways = std::min<int>(kWays, opt_.maxChain);
    for (int k = 1; k <= ways; ++k) {
        const uint32_t slot = (newest - k) & (kWays - 1);
        const uint32_t cand = slots[slot];
        if (cand == 0) break;
        if (tags[slot] != tag) continue;
        const uint32_t c = cand - 1;
        if (c >= pos) continue;
        const uint32_t off = pos - c;
        if (off > maxOffset_ || c < base_) break; // older slots are further away still
        const uint8_t* m = buf_.data() + (c - base_);
        if (bestLen && m[bestLen] != cur[bestLen]) continue;
        uint32_t len = MatchLength(cur, m, limit);
        if (len < 4) continue;
        int benefit = Benefit(pos, len, MatchCost(len, off));
        if (benefit > bestBenefit) {
            bestBenefit = benefit;
            bestLen = len;
            bestOff = off;
            if (len >= nice) break;
        }
    }
}

// Match selection weighs bits: a match's benefit is what its bytes would cost as literals less
// what the match costs, both taken from the code lengths of the block before (in eighths of a
// bit), or from fixed guesses for the first block.
void LzxEncoder::SetDefaultCosts() {
    literalCost_ = 8 * 8;
    std::fill(std::begin(byteCost_), std::end(byteCost_), static_cast<uint16_t>(8 * 8));
    std::fill(std::begin(mainCost_), std::end(mainCost_), static_cast<uint16_t>(9 * 8));
    std::fill(std::begin(lengthCost_), std::end(lengthCost_), static_cast<uint16_t>(5 * 8));
}

void LzxEncoder::UpdateCosts(const std::vector<uint8_t>& mainLen, const std::vector<uint8_t>& lenLen,
                             const std::vector<uint32_t>& mainFreq) {
    uint64_t bits = 0, count = 0;
    for (int i = 0; i < kNumChars; ++i) {
        bits += uint64_t(mainFreq[i]) * mainLen[i];
        count += mainFreq[i];
    }
    literalCost_ = count ? static_cast<int>(bits * 8 / count) : 8 * 8;
    for (int i = 0; i < kNumChars; ++i)
        byteCost_[i] = static_cast<uint16_t>((mainLen[i] ? mainLen[i] : 14) * 8);
    for (int i = 0; i < mainSyms_; ++i)
        mainCost_[i] = static_cast<uint16_t>((mainLen[i] ? mainLen[i] : 14) * 8);
    for (int i = 0; i < kNumLengthSyms; ++i)
        lengthCost_[i] = static_cast<uint16_t>((lenLen[i] ? lenLen[i] : 12) * 8);
}

int LzxEncoder::MatchCost(uint32_t length, uint32_t offset) const {
    const int slot = SlotOf(offset + 2);
    const uint32_t header = std::min<uint32_t>(length - kMinMatch, 7);
    int cost = mainCost_[kNumChars + slot * 8 + header] + kSlots.extra[slot] * 8;
    if (header == 7) cost += lengthCost_[length - 9];
    return cost;
}

int LzxEncoder::RepeatCost(int index, uint32_t length) const {
    const uint32_t header = std::min<uint32_t>(length - kMinMatch, 7);
    int cost = mainCost_[kNumChars + index * 8 + header];
    if (header == 7) cost += lengthCost_[length - 9];
    return cost;
}

// All useful matches at pos for the parser: scanning from the nearest candidate outwards, each
// match kept is longer than every nearer one (a longer match further back, or a shorter one
// closer by, which is cheaper for the lengths it covers).
size_t LzxEncoder::FindMatches(uint32_t pos, uint32_t limit, MatchPair* out) {
    size_t count = 0;
    if (limit < 4 || pos + 4 > filled_) return 0;
    const uint8_t* cur = buf_.data() + (pos - base_);
    uint32_t v;
    std::memcpy(&v, cur, 4);
    const uint32_t h = v * 2654435761u;
    const uint32_t bucket = h >> (32 - kBucketBits);
    const uint8_t tag = static_cast<uint8_t>(h >> 8);
    const uint32_t* slots = head_.data() + bucket * kWays;
    const uint8_t* tags = tags_.data() + bucket * kWays;
    const uint32_t newest = fill_[bucket];
    const uint32_t nice = std::min<uint32_t>(limit, static_cast<uint32_t>(opt_.niceLength));
    const int ways = std::min<int>(kWays, opt_.maxChain);
    uint32_t bestLen = 3;
    // The latest position sharing the next three bytes: a short match nearby can pay where
    // four bytes do not repeat.
    if (const uint32_t c3 = head3_[Hash3(v)]; c3 != 0 && c3 - 1 < pos) {
        const uint32_t off = pos - (c3 - 1);
        if (off <= kMaxShortOffset && c3 - 1 >= base_) {
            const uint8_t* m = cur - off;
            if (m[0] == cur[0] && m[1] == cur[1] && m[2] == cur[2]) {
                uint32_t len = MatchLength(cur, m, limit);
                out[count++] = {len, off};
                bestLen = len;
                if (len >= nice) return count;
            }
        }
    }
    for (int k = 1; k <= ways; ++k) {
        const uint32_t slot = (newest - k) & (kWays - 1);
        const uint32_t cand = slots[slot];
        if (cand == 0) break;
        if (tags[slot] != tag) continue;
        const uint32_t c = cand - 1;
        if (c >= pos) continue;
        const uint32_t off = pos - c;
        if (off > maxOffset_ || c < base_) break;
        const uint8_t* m = buf_.data() + (c - base_);
        if (m[bestLen] != cur[bestLen]) continue;
        uint32_t len = MatchLength(cur, m, limit);
        if (len <= bestLen) continue;
        bestLen = len;
        out[count++] = {len, off};
        if (len >= nice || count == kMaxPairs) break;
    }
    return count;
}

void LzxEncoder::AddLiteral(uint8_t byte) {
    tokens_.push_back({byte, 0xFFFF, 0, 0});
    stats_.literals++;
}

void LzxEncoder::AddRepeat(int index, uint32_t length) {
    uint32_t header = std::min<uint32_t>(length - kMinMatch, 7);
    Token t{static_cast<uint16_t>(kNumChars + index * 8 + header), 0xFFFF, 0, 0};
    if (header == 7) t.lenSym = static_cast<uint16_t>(length - 9);
    tokens_.push_back(t);
    if (index == 1) std::swap(r_[0], r_[1]);
    if (index == 2) std::swap(r_[0], r_[2]);
    stats_.repeatMatches++;
}

void LzxEncoder::AddMatch(uint32_t length, uint32_t offset) {
    for (int i = 0; i < 3; ++i) {
        if (r_[i] == offset) {
            AddRepeat(i, length);
            return;
        }
    }
    const uint32_t formatted = offset + 2;
    const int slot = SlotOf(formatted);
    uint32_t header = std::min<uint32_t>(length - kMinMatch, 7);
    Token t{static_cast<uint16_t>(kNumChars + slot * 8 + header), 0xFFFF,
            formatted - kSlots.base[slot], kSlots.extra[slot]};
    if (header == 7) t.lenSym = static_cast<uint16_t>(length - 9);
    tokens_.push_back(t);
    r_[2] = r_[1];
    r_[1] = r_[0];
    r_[0] = offset;
    stats_.matches++;
}

void LzxEncoder::Tokenize(uint32_t start, uint32_t end) {
    tokens_.clear();
    const uint8_t* data = buf_.data();
    if (opt_.optimalParsing) {
        for (uint32_t f = start; f < end;) {
            const uint32_t fe = std::min(end, (f / kLzxFrameSize + 1) * kLzxFrameSize);
            ParseFrame(f, fe);
            f = fe;
        }
        return;
    }

    // What each stretch of the segment would cost as literals, for weighing matches.
    segmentStart_ = start;
    literalPrefix_.resize(end - start + 1);
    literalPrefix_[0] = 0;
    for (uint32_t i = start; i < end; ++i)
        literalPrefix_[i - start + 1] = literalPrefix_[i - start] + byteCost_[data[i - base_]];

    // Best candidate at pos: the repeated offsets first, then the match finder.
    auto search = [&](uint32_t pos, uint32_t limit) {
        Candidate best;
        if (limit < kMinMatch) return best;
        const uint8_t* cur = data + (pos - base_);
        for (int i = 0; i < 3; ++i) {
            const uint32_t off = r_[i];
            if (off > pos || pos - off < base_) continue;
            uint32_t len = MatchLength(cur, cur - off, limit);
            if (len < kMinMatch) continue;
            int benefit = Benefit(pos, len, RepeatCost(i, len));
            if (benefit > best.benefit) best = {len, off, i, benefit};
        }
        if (best.length < static_cast<uint32_t>(opt_.niceLength)) {
            uint32_t len, off;
            FindMatch(pos, limit, len, off);
            if (len) {
                int benefit = Benefit(pos, len, MatchCost(len, off));
                if (benefit > best.benefit) best = {len, off, -1, benefit};
            }
        }
        return best;
    };

    uint32_t pos = start;
    while (pos < end) {
        const uint32_t frameEnd = std::min(end, (pos / kLzxFrameSize + 1) * kLzxFrameSize);
        uint32_t limit = std::min<uint32_t>(kMaxMatch, frameEnd - pos);
        Candidate cur = search(pos, limit);
        if (cur.length == 0) {
            AddLiteral(data[pos - base_]);
            Insert(pos);
            ++pos;
            continue;
        }
        // Lazy evaluation: a better match one byte later wins over this one.
        while (cur.length < 32 && pos + 1 < frameEnd) {
            Insert(pos);
            limit = std::min<uint32_t>(kMaxMatch, frameEnd - pos - 1);
            Candidate next = search(pos + 1, limit);
            if (next.length == 0 || next.benefit <= cur.benefit) break;
            AddLiteral(data[pos - base_]);
            ++pos;
            cur = next;
        }
        Insert(pos);
        if (cur.repeat >= 0)
            AddRepeat(cur.repeat, cur.length);
        else
            AddMatch(cur.length, cur.offset);
        for (uint32_t i = 1; i < cur.length; ++i) Insert(pos + i);
        pos += cur.length;
    }
}

namespace {
inline uint32_t NextLength(uint32_t l, uint32_t longest) {
    return (l < 9 || l == longest) ? l + 1 : longest;
}
} // namespace

// Near-optimal parsing of one frame: a shortest-path search over the frame's positions where
// each step is a literal, a repeated-offset match or the match finder's match, priced with the
// previous block's code lengths. Each position keeps the repeated offsets of its best path, so
// that repeated-offset matches are priced along the path that the decoder will follow.
void LzxEncoder::ParseFrame(uint32_t start, uint32_t end) {
    const uint32_t n = end - start;
    nodes_.resize(n + 1);
    for (uint32_t i = 0; i <= n; ++i) nodes_[i].cost = UINT32_MAX;
    nodes_[0].cost = 0;
    nodes_[0].reps[0] = r_[0];
    nodes_[0].reps[1] = r_[1];
    nodes_[0].reps[2] = r_[2];
    const uint8_t* data = buf_.data();
    const uint32_t nice = static_cast<uint32_t>(opt_.niceLength);

    auto relax = [&](uint32_t from, uint32_t length, uint32_t cost, uint8_t kind, uint32_t offset,
                     const uint32_t* reps) {
        Node& to = nodes_[from + length];
        if (cost >= to.cost) return;
        to.cost = cost;
        to.length = static_cast<uint16_t>(length);
        to.kind = kind;
        to.offset = offset;
        switch (kind) {
        case 0: // literal
            std::memcpy(to.reps, reps, sizeof to.reps);
            break;
        case 1: // repeated offset 0..2 in offset
            std::memcpy(to.reps, reps, sizeof to.reps);
            std::swap(to.reps[0], to.reps[offset]);
            break;
        default: // new offset
            to.reps[2] = reps[1];
            to.reps[1] = reps[0];
            to.reps[0] = offset;
            break;
        }
    };

    uint32_t skipUntil = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t pos = start + i;
        if (i < skipUntil) {
            Insert(pos);
            continue;
        }
        Prefetch(pos + 2);
        const Node node = nodes_[i];
        const uint32_t limit = std::min<uint32_t>(kMaxMatch, n - i);
        const uint8_t* cur = data + (pos - base_);
        relax(i, 1, node.cost + byteCost_[*cur], 0, 0, node.reps);
        uint32_t longest = 0;
        if (limit >= kMinMatch) {
            for (int r = 0; r < 3; ++r) {
                const uint32_t off = node.reps[r];
                if (off > pos || pos - off < base_) continue;
                if (r > 0 && (off == node.reps[0] || (r == 2 && off == node.reps[1]))) continue;
                const uint32_t len = MatchLength(cur, cur - off, limit);
                // Every length up to 9 (each has its own main symbol), then only the longest.
                for (uint32_t l = kMinMatch; l <= len; l = NextLength(l, len))
                    relax(i, l, node.cost + RepeatCost(r, l), 1, static_cast<uint32_t>(r), node.reps);
                longest = std::max(longest, len);
            }
            MatchPair pairs[kMaxPairs];
            const size_t found = longest < nice ? FindMatches(pos, limit, pairs) : 0;
            uint32_t from = 3;
            for (size_t k = 0; k < found; ++k) {
                const uint32_t len = pairs[k].length, off = pairs[k].offset;
                int rep = -1;
                for (int r = 0; r < 3; ++r)
                    if (node.reps[r] == off) rep = r;
                for (uint32_t l = from; l <= len; l = NextLength(l, len)) {
                    if (rep >= 0)
                        relax(i, l, node.cost + RepeatCost(rep, l), 1, static_cast<uint32_t>(rep),
                              node.reps);
                    else
                        relax(i, l, node.cost + MatchCost(l, off), 2, off, node.reps);
                }
                from = len + 1;
                longest = std::max(longest, len);
            }
        }
        Insert(pos);
        // A long match is taken as it is: the positions it covers are not searched.
        if (longest >= nice) skipUntil = i + longest;
    }

    // Walk back from the end and emit the chosen steps in order.
    path_.clear();
    for (uint32_t i = n; i > 0; i -= nodes_[i].length) path_.push_back(i);
    for (size_t k = path_.size(); k-- > 0;) {
        const Node& nd = nodes_[path_[k]];
        const uint32_t at = start + path_[k] - nd.length;
        if (nd.kind == 0)
            AddLiteral(data[at - base_]);
        else if (nd.kind == 1)
            AddRepeat(static_cast<int>(nd.offset), nd.length);
        else
            AddMatch(nd.length, nd.offset);
    }
}

namespace {

struct PreItem {
    uint8_t sym;
    uint8_t extraBits;
    uint8_t extra;
};

// Pre-tree symbols for lengths[first..last) against the previous lengths.
std::vector<PreItem> PretreeItems(const uint8_t* cur, const uint8_t* prev, int first, int last) {
    std::vector<PreItem> items;
    auto delta = [&](int i) { return static_cast<uint8_t>((prev[i] - cur[i] + 17) % 17); };
    int i = first;
    while (i < last) {
        int run = 1;
        while (i + run < last && cur[i + run] == cur[i]) ++run;
        if (cur[i] == 0 && run >= 4) {
            int take = std::min(run, 51);
            if (take >= 20)
                items.push_back({18, 5, static_cast<uint8_t>(take - 20)});
            else
                items.push_back({17, 4, static_cast<uint8_t>(take - 4)});
            i += take;
        } else if (run >= 4) {
            int take = std::min(run, 5);
            items.push_back({19, 1, static_cast<uint8_t>(take - 4)});
            items.push_back({delta(i), 0, 0});
            i += take;
        } else {
            items.push_back({delta(i), 0, 0});
            ++i;
        }
    }
    return items;
}

} // namespace

bool LzxEncoder::EmitBlock(uint32_t start, uint32_t end, bool final) {
    std::vector<uint32_t> mainFreq(mainSyms_, 0), lenFreq(kNumLengthSyms, 0), alignFreq(8, 0);
    for (const Token& t : tokens_) {
        mainFreq[t.mainSym]++;
        if (t.lenSym != 0xFFFF) lenFreq[t.lenSym]++;
        if (t.footerBits >= 3) alignFreq[t.footer & 7]++;
    }
    std::vector<uint8_t> mainLen = BuildHuffmanLengths(mainFreq, kMainMaxBits);
    std::vector<uint8_t> lenLen = BuildHuffmanLengths(lenFreq, kMainMaxBits);
    UpdateCosts(mainLen, lenLen, mainFreq);

    // Aligned-offset block when its tree saves more than it costs.
    bool aligned = false;
    std::vector<uint8_t> alignLen;
    if (opt_.allowAlignedBlocks) {
        uint64_t alignedCount = 0;
        for (uint32_t v : alignFreq) alignedCount += v;
        if (alignedCount > 0) {
            alignLen = BuildHuffmanLengths(alignFreq, kAlignedMaxBits);
            uint64_t alignedBits = 24;
            for (int i = 0; i < 8; ++i) alignedBits += uint64_t(alignFreq[i]) * alignLen[i];
            aligned = alignedBits < alignedCount * 3;
        }
    }

    if (!headerWritten_) {
        PutBits(opt_.callTranslation ? 1 : 0, 1);
        if (opt_.callTranslation) {
            PutBits(kLzxTranslationSize >> 16, 16);
            PutBits(kLzxTranslationSize & 0xFFFF, 16);
        }
        headerWritten_ = true;
    }
    const uint32_t size = end - start;
    PutBits(aligned ? 2 : 1, 3);
    PutBits(size >> 8, 16);
    PutBits(size & 0xFF, 8);
    if (aligned) {
        for (int i = 0; i < 8; ++i) PutBits(alignLen[i], 3);
        stats_.alignedBlocks++;
    } else {
        stats_.verbatimBlocks++;
    }

    auto writeLengths = [&](const uint8_t* cur, uint8_t* prev, int first, int last) {
        std::vector<PreItem> items = PretreeItems(cur, prev, first, last);
        std::vector<uint32_t> preFreq(20, 0);
        for (const PreItem& it : items) preFreq[it.sym]++;
        std::vector<uint8_t> preLen = BuildHuffmanLengths(preFreq, kPretreeMaxBits);
        std::vector<uint16_t> preCode = CanonicalCodes(preLen.data(), 20);
        for (int i = 0; i < 20; ++i) PutBits(preLen[i], 4);
        for (const PreItem& it : items) {
            PutBits(preCode[it.sym], preLen[it.sym]);
            if (it.extraBits) PutBits(it.extra, it.extraBits);
        }
        std::memcpy(prev + first, cur + first, static_cast<size_t>(last - first));
    };
    writeLengths(mainLen.data(), prevMain_, 0, kNumChars);
    writeLengths(mainLen.data(), prevMain_, kNumChars, mainSyms_);
    writeLengths(lenLen.data(), prevLength_, 0, kNumLengthSyms);

    std::vector<uint16_t> mainCode = CanonicalCodes(mainLen.data(), mainLen.size());
    std::vector<uint16_t> lenCode = CanonicalCodes(lenLen.data(), lenLen.size());
    std::vector<uint16_t> alignCode;
    if (aligned) alignCode = CanonicalCodes(alignLen.data(), 8);

    uint32_t pos = start;
    for (const Token& t : tokens_) {
        PutBits(mainCode[t.mainSym], mainLen[t.mainSym]);
        uint32_t length = 1;
        if (t.mainSym >= kNumChars) {
            const uint32_t header = (t.mainSym - kNumChars) & 7;
            length = header + kMinMatch;
            if (t.lenSym != 0xFFFF) {
                PutBits(lenCode[t.lenSym], lenLen[t.lenSym]);
                length += t.lenSym;
            }
            if (t.footerBits) {
                if (aligned && t.footerBits >= 3) {
                    if (t.footerBits > 3) PutBits(t.footer >> 3, t.footerBits - 3);
                    PutBits(alignCode[t.footer & 7], alignLen[t.footer & 7]);
                } else {
                    PutBits(t.footer, t.footerBits);
                }
            }
        }
        pos += length;
        if (pos - frameStart_ == kLzxFrameSize) {
            AlignWord();
            if (!CutFrame(kLzxFrameSize)) return false;
        }
    }
    if (final && pos != frameStart_) {
        // The stream's last, short frame.
        AlignWord();
        if (!CutFrame(pos - frameStart_)) return false;
    }
    return !failed_;
}

} // namespace cab
