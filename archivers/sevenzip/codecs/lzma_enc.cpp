// LZMA2 encoder. The pieces, bottom up:
//  - RangeEncoder: the binary arithmetic coder with 11-bit adaptive probabilities;
//  - MatchFinder: the window, three hash heads (2, 3 and 4 bytes) and a binary tree of the
//    positions within the dictionary, sorted by the bytes that follow them;
//  - Model: the LZMA probabilities, state, the four repeated distances, symbol coding and the
//    price tables the parser reads;
//  - Parser: the cheapest way through a window of positions, priced with the model;
//  - the chunk writer in Lzma2Encoder::Impl.
#include "lzma_enc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <sched.h>
#include <shared_mutex>
#include <sys/mman.h>
#include <thread>
#include <vector>

namespace szc {

namespace {

constexpr uint32_t kMinMatch = 2;
constexpr uint32_t kMaxMatch = 273;
constexpr uint32_t kNumStates = 12;
constexpr uint32_t kProbBits = 11;
constexpr uint32_t kProbInit = 1u << (kProbBits - 1);
constexpr uint32_t kMoveBits = 5;
constexpr uint32_t kPosStatesMax = 16;
constexpr uint32_t kLenToPosStates = 4;
constexpr uint32_t kAlignBits = 4;
constexpr uint32_t kStartPosModel = 4;
constexpr uint32_t kEndPosModel = 14;
constexpr uint32_t kFullDistances = 1u << (kEndPosModel >> 1); // 128
constexpr uint32_t kDistSlots = 64;
constexpr uint32_t kInfinity = 1u << 30;
constexpr uint32_t kLitMark = 0xFFFFFFFFu;

// The parser's window of positions.
constexpr uint32_t kNumOpts = 1u << 12;
// Bytes of look-ahead the parser needs past its window: a match at the window's end, then a
// literal and a second match.
constexpr uint32_t kNeedAhead = kNumOpts + 2 * kMaxMatch + 8;

// Prices are in 1/64 bit, from a table of the probabilities in steps of 4. The parser's choices
// between near-equal paths follow these small differences: coarser tables (1/16 bit, steps of
// 32) cost 0.04 to 0.13 % of the packed size.
constexpr uint32_t kPriceShift = 6;
constexpr uint32_t kPriceStepBits = 2;

struct PriceTable {
    uint32_t v[((1u << kProbBits) >> kPriceStepBits) + 1];
    PriceTable() {
        // The price of a bit whose probability is p/2048, sampled at the middle of each step.
        constexpr double step = 1u << kPriceStepBits;
        for (uint32_t i = 0; i < std::size(v); i++) {
            double p = std::min((i * step + step / 2) / 2048.0, 1.0);
            v[i] = static_cast<uint32_t>(std::lround(-std::log2(p) * (1 << kPriceShift)));
        }
    }
};
const PriceTable kPrices;

using Prob = uint16_t;

inline uint32_t Price0(Prob p) {
    return kPrices.v[p >> kPriceStepBits];
}
inline uint32_t Price1(Prob p) {
    return kPrices.v[((1u << kProbBits) - p) >> kPriceStepBits];
}
inline uint32_t PriceBit(Prob p, uint32_t bit) {
    return bit ? Price1(p) : Price0(p);
}

// The prices of all 2^bits (at most 256) symbols of a bit tree (the bits of a symbol from the
// highest, each coded with the probability of the node its higher bits lead to), each node's
// share worked out once.
void TreePrices(const Prob* probs, uint32_t bits, uint32_t* out) {
    uint32_t upTo[512];
    const uint32_t n = 1u << bits;
    upTo[1] = 0;
    for (uint32_t m = 1; m < n; m++) {
        upTo[2 * m] = upTo[m] + Price0(probs[m]);
        upTo[2 * m + 1] = upTo[m] + Price1(probs[m]);
    }
    std::memcpy(out, upTo + n, sizeof(uint32_t) * n);
}

uint32_t ReverseTreePrice(const Prob* probs, uint32_t bits, uint32_t sym) {
    uint32_t price = 0, m = 1;
    for (uint32_t i = 0; i < bits; i++) {
        uint32_t b = sym & 1;
        sym >>= 1;
        price += PriceBit(probs[m], b);
        m = (m << 1) | b;
    }
    return price;
}

inline uint32_t DistSlot(uint32_t dist) {
    if (dist < 4)
        return dist;
    uint32_t top = 31 - static_cast<uint32_t>(__builtin_clz(dist));
    return (top << 1) | ((dist >> (top - 1)) & 1);
}

// ---------------------------------------------------------------------------------------------

class RangeEncoder {
public:
    void Reset() {
        low_ = 0;
        range_ = 0xFFFFFFFFu;
        cache_ = 0;
        cacheSize_ = 1;
        out_.clear();
    }
    void Bit(Prob& p, uint32_t bit) {
        uint32_t bound = (range_ >> kProbBits) * p;
        if (bit == 0) {
            range_ = bound;
            p = static_cast<Prob>(p + (((1u << kProbBits) - p) >> kMoveBits));
        } else {
            low_ += bound;
            range_ -= bound;
            p = static_cast<Prob>(p - (p >> kMoveBits));
        }
        while (range_ < (1u << 24)) {
            range_ <<= 8;
            ShiftLow();
        }
    }
    void Direct(uint32_t value, uint32_t bits) {
        while (bits-- > 0) {
            range_ >>= 1;
            if ((value >> bits) & 1)
                low_ += range_;
            while (range_ < (1u << 24)) {
                range_ <<= 8;
                ShiftLow();
            }
        }
    }
    void Tree(Prob* probs, uint32_t bits, uint32_t sym) {
        uint32_t m = 1;
        for (uint32_t i = bits; i-- > 0;) {
            uint32_t b = (sym >> i) & 1;
            Bit(probs[m], b);
            m = (m << 1) | b;
        }
    }
    void ReverseTree(Prob* probs, uint32_t bits, uint32_t sym) {
        uint32_t m = 1;
        for (uint32_t i = 0; i < bits; i++) {
            uint32_t b = sym & 1;
            sym >>= 1;
            Bit(probs[m], b);
            m = (m << 1) | b;
        }
    }
    void Flush() {
        for (int i = 0; i < 5; i++)
            ShiftLow();
    }
    // Bytes the stream would have if it were flushed now.
    size_t Pending() const { return out_.size() + cacheSize_ + 4; }
    const std::vector<uint8_t>& Out() const { return out_; }

private:
    void ShiftLow() {
        // A byte goes out once no carry can reach it any more; 0xFF bytes wait in the cache
        // until the carry question is settled.
        if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
            uint8_t carry = static_cast<uint8_t>(low_ >> 32);
            uint8_t b = cache_;
            do {
                out_.push_back(static_cast<uint8_t>(b + carry));
                b = 0xFF;
            } while (--cacheSize_ != 0);
            cache_ = static_cast<uint8_t>(low_ >> 24);
        }
        cacheSize_++;
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cacheSize_ = 1;
    std::vector<uint8_t> out_;
};

// ---------------------------------------------------------------------------------------------

// A large zero-filled array in its own mapping. Pages are only backed once touched, so the
// window can be mapped at its full size from the start, and the tables ask for huge pages:
// the match finder reads them at random, and with small pages most reads would also miss the
// address translation cache.
template <typename T> class BigArray {
public:
    BigArray() = default;
    BigArray(const BigArray&) = delete;
    BigArray& operator=(const BigArray&) = delete;
    ~BigArray() { Free(); }
    // Zero-filled.
    bool Allocate(size_t n) {
        Free();
        size_t bytes = std::max<size_t>(n * sizeof(T), 1);
        if (bytes < kMapFrom) {
            // Small arrays (one file of many) come from the heap: mapping and unmapping each
            // would cost more than the work on them.
            p_ = static_cast<T*>(std::calloc(bytes, 1));
            n_ = p_ ? n : 0;
            bytes_ = p_ ? bytes : 0;
            return p_ != nullptr;
        }
        void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED)
            return false;
        if (bytes >= (4u << 20))
            madvise(m, bytes, MADV_HUGEPAGE);
        p_ = static_cast<T*>(m);
        n_ = n;
        bytes_ = bytes;
        return true;
    }
    T* data() { return p_; }
    const T* data() const { return p_; }
    size_t size() const { return n_; }
    T& operator[](size_t i) { return p_[i]; }
    const T& operator[](size_t i) const { return p_[i]; }
    void Swap(BigArray& o) {
        std::swap(p_, o.p_);
        std::swap(n_, o.n_);
        std::swap(bytes_, o.bytes_);
    }
    T* begin() { return p_; }
    T* end() { return p_ + n_; }
    // Backs elements [from, to) with memory now, without changing what they hold (so another
    // thread may be writing there), to take the page faults off the thread that will use them.
    void Prefault(size_t from, size_t to) {
        if (bytes_ < kMapFrom)
            return;
        const uintptr_t page = 4096;
        uintptr_t a = reinterpret_cast<uintptr_t>(p_ + std::min(from, n_)) & ~(page - 1);
        uintptr_t b = reinterpret_cast<uintptr_t>(p_ + std::min(to, n_));
#ifdef MADV_POPULATE_WRITE
        // Kernels before 5.14 refuse it; the pages are then faulted in where they are used.
        if (b > a)
            madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
#else
        (void)a;
        (void)b;
#endif
    }

private:
    static constexpr size_t kMapFrom = 4u << 20;
    void Free() {
        if (p_ && bytes_ < kMapFrom)
            std::free(p_);
        else if (p_)
            munmap(p_, bytes_);
        p_ = nullptr;
        n_ = bytes_ = 0;
    }
    T* p_ = nullptr;
    size_t n_ = 0, bytes_ = 0;
};

struct Match {
    uint32_t len;
    uint32_t dist; // distance - 1, as coded
};

class MatchFinder {
public:
    bool Init(const LzmaParams& p, uint64_t totalSize) {
        dictSize_ = p.dictSize;
        niceLen_ = std::min(p.niceLen, kMaxMatch);
        cut_ = std::max<uint32_t>(p.cutValue, 1);
        cyclic_ = dictSize_ + 1;
        // Behind the coding position the window keeps the dictionary and a whole chunk (which
        // is stored raw when it does not shrink).
        keepBehind_ = KeepBehind(dictSize_);
        fullCap_ = WindowSize(dictSize_);
        hash4Bits_ = HashBits(dictSize_, p.hashBits);
        smallBits_ = SmallHashBits(dictSize_);
        // A small input gets a window of its size; it grows if more comes than announced.
        uint64_t cap = std::min<uint64_t>(fullCap_, std::max<uint64_t>(totalSize + 16, 1u << 16));
        if (!buf_.Allocate(static_cast<size_t>(cap)) ||
            !son_.Allocate(static_cast<size_t>(cyclic_) * 2) ||
            !hash2_.Allocate(1u << smallBits_) || !hash3_.Allocate(1u << smallBits_) ||
            !hash4_.Allocate(1u << hash4Bits_))
            return false;
        // Positions are stored offset by the cyclic size, so that an empty slot (0) is always
        // out of reach.
        posBase_ = cyclic_;
        cur_ = end_ = 0;
        cycPos_ = 0;
        bufStream_ = 0;
        prefaultedTables_ = false;
        prefaultedSon_ = 0;
        finalEnd_.store(UINT64_MAX, std::memory_order_relaxed);
        return true;
    }

    // For whichever thread has time to spare: backs the hash heads, and the tree nodes a
    // little ahead of stream position `at`, with memory before the match finder reaches them
    // (zeroing fresh pages is otherwise a good part of its time). False when there was nothing
    // to do or another thread is at it.
    bool TryPrefault(uint64_t at) {
        std::unique_lock<std::mutex> l(prefaultMu_, std::try_to_lock);
        if (!l.owns_lock())
            return false;
        if (!prefaultedTables_) {
            prefaultedTables_ = true;
            hash2_.Prefault(0, hash2_.size());
            hash3_.Prefault(0, hash3_.size());
            hash4_.Prefault(0, hash4_.size());
            return true;
        }
        uint64_t want = std::min<uint64_t>(cyclic_, at + kPrefaultAhead);
        if (want >= prefaultedSon_ + kPrefaultAhead / 4 ||
            (want == cyclic_ && prefaultedSon_ < cyclic_)) {
            son_.Prefault(2 * prefaultedSon_, 2 * want);
            prefaultedSon_ = want;
            return true;
        }
        return false;
    }
    static uint64_t KeepBehind(uint32_t dictSize) {
        return std::max<uint64_t>(dictSize, (1u << 21) + kNeedAhead) + kNeedAhead;
    }
    // The window is mapped at this size; only the part the input reaches is ever touched.
    static uint64_t WindowSize(uint32_t dictSize) {
        uint64_t keep = KeepBehind(dictSize);
        return keep + std::max<uint64_t>(keep / 4, 1u << 20) + kNeedAhead;
    }
    // The 2- and 3-byte heads: 2^16 slots (the 2-byte one then exact), fewer for a small
    // dictionary.
    static uint32_t SmallHashBits(uint32_t dictSize) {
        uint32_t bits = 10;
        while (bits < 16 && (1ull << bits) < dictSize)
            bits++;
        return bits;
    }
    // The 4-byte head: about one slot for every two positions of the dictionary, up to 2^25
    // (a 128 MiB table for the largest dictionaries): fewer slots make deeper trees, and on
    // the corpus' solid block the match finder spends 5 % more time with 2^24.
    static uint32_t HashBits(uint32_t dictSize, uint32_t most = 0) {
        uint32_t bits = 10;
        while (bits < 25 && (1ull << (bits + 1)) < dictSize)
            bits++;
        return most ? std::clamp<uint32_t>(most, 10, bits) : bits;
    }
    static uint64_t Memory(uint32_t dictSize, uint64_t totalSize, uint32_t hashBits = 0) {
        return std::min(WindowSize(dictSize), totalSize + 16) +
               8 * std::min<uint64_t>(dictSize + 1ull, totalSize + 1) +
               (4ull << HashBits(dictSize, hashBits)) + (8u << SmallHashBits(dictSize));
    }

    // Makes room for more input when the window is full: grows it up to its full size, then
    // slides it, keeping everything from buffer index keepFrom on and the dictionary behind the
    // match finder's position. False when nothing can be dropped yet, or memory is short
    // (GrowFailed).
    bool MakeRoom(size_t keepFrom) {
        if (end_ < buf_.size())
            return true;
        if (buf_.size() < fullCap_) {
            BigArray<uint8_t> bigger;
            if (!bigger.Allocate(
                    static_cast<size_t>(std::min<uint64_t>(fullCap_, buf_.size() * 2ull)))) {
                growFailed_ = true;
                return false;
            }
            std::memcpy(bigger.data(), buf_.data(), end_);
            buf_.Swap(bigger);
            return true;
        }
        size_t drop = std::min(keepFrom, cur_ > keepBehind_ ? cur_ - keepBehind_ : 0);
        if (drop == 0)
            return false;
        std::memmove(buf_.data(), buf_.data() + drop, end_ - drop);
        cur_ -= drop;
        end_ -= drop;
        bufStream_ += drop;
        posBase_ += static_cast<uint32_t>(drop);
        if (posBase_ > 0xC0000000u)
            Normalize();
        return true;
    }
    bool GrowFailed() const { return growFailed_; }
    // No more input comes: the positions near the end may be hashed.
    void InputDone() { finalEnd_.store(bufStream_ + end_, std::memory_order_release); }
    // Copies as much of the input as fits after the data.
    size_t Copy(const uint8_t* p, size_t n) {
        size_t take = std::min(n, buf_.size() - end_);
        std::memcpy(buf_.data() + end_, p, take);
        end_ += take;
        return take;
    }

    uint64_t StreamPos() const { return bufStream_ + cur_; }
    uint64_t BufStream() const { return bufStream_; }
    size_t Index() const { return cur_; }
    size_t Avail() const { return end_ - cur_; }
    size_t End() const { return end_; }
    const uint8_t* Data() const { return buf_.data(); }

    // Finds the matches at the current position (each longer than the one before, the
    // longest extended up to kMaxMatch) and moves on by one. With `cands` given, the 2- and
    // 3-byte candidates are not checked but their distances stored there (see Candidates), and
    // only the tree's matches returned: another thread completes them with WithCandidates.
    uint32_t GetMatches(Match* out, uint32_t* cands = nullptr) {
        Walk w;
        if (!Begin(w, out, cands))
            return 0;
        while (Step(w)) {
        }
        return End(w);
    }

    // The same for the next two positions, whose tree walks run side by side: each waits on
    // the memory most of the time, so two at once take little longer than one. outB must not
    // be part of the room for outA's matches.
    void GetMatches2(Match* outA, uint32_t& nA, Match* outB, uint32_t& nB,
                     uint32_t* candsA = nullptr, uint32_t* candsB = nullptr) {
        Walk a, b;
        bool haveA = Begin(a, outA, candsA), haveB = Begin(b, outB, candsB);
        RunTwo(a, haveA, b, haveB);
        nA = haveA ? End(a) : 0;
        nB = haveB ? End(b) : 0;
    }

    void Skip(uint32_t count) {
        for (; count >= 2; count -= 2) {
            Walk a, b;
            bool haveA = Begin(a, nullptr, nullptr), haveB = Begin(b, nullptr, nullptr);
            RunTwo(a, haveA, b, haveB);
        }
        if (count > 0) {
            Walk w;
            if (Begin(w, nullptr, nullptr))
                while (Step(w)) {
                }
        }
    }

    static uint32_t MatchLen(const uint8_t* a, const uint8_t* b, uint32_t len, uint32_t limit) {
        while (len + 8 <= limit) {
            uint64_t x, y;
            std::memcpy(&x, a + len, 8);
            std::memcpy(&y, b + len, 8);
            if (x != y)
                return len + static_cast<uint32_t>(__builtin_ctzll(x ^ y) >> 3);
            len += 8;
        }
        while (len < limit && a[len] == b[len])
            len++;
        return len;
    }

    // The matches of the 2- and 3-byte candidates at distances d2 and d3 (0: none) of the
    // position at cur, with lenLimit bytes to compare, into out; best is the longest. The
    // heads may collide: the candidates are checked. Two bytes from further back than kFar2
    // are not offered: such a match is seldom worth its distance, yet its price, weighed one
    // position at a time, often looks a little lower than two literals', and taking it spoils
    // the statistics of what follows (machine code packs 0.3 % larger with them, other data
    // 0.1 %).
    static uint32_t Candidates(const uint8_t* cur, uint32_t lenLimit, uint32_t d2, uint32_t d3,
                               Match* out, uint32_t& best) {
        uint32_t n = 0;
        best = 1;
        if (d2 != 0) {
            uint32_t len = MatchLen(cur, cur - d2, 0, lenLimit);
            if (len >= 3 || (len == 2 && d2 <= kFar2)) {
                out[n++] = {len, d2 - 1};
                best = len;
            }
        }
        if (d3 != 0 && cur[-static_cast<ptrdiff_t>(d3)] == cur[0]) {
            uint32_t len = MatchLen(cur, cur - d3, 0, lenLimit);
            if (len > best) {
                out[n++] = {len, d3 - 1};
                best = len;
            }
        }
        return n;
    }

    // The whole match list of a position whose candidates were left to this thread: the
    // candidates' matches, then those of the tree (n of them, found from a best of 1) that are
    // longer. The same list the match finder gives when it checks the candidates itself.
    // avail: the bytes from cur to the end of the data.
    uint32_t WithCandidates(const uint8_t* cur, size_t avail, const uint32_t* cands,
                            const Match* tree, uint32_t n, Match* out) const {
        const uint32_t lenLimit = static_cast<uint32_t>(std::min<size_t>(niceLen_, avail));
        if (lenLimit < 4)
            return 0;
        uint32_t best = 1;
        uint32_t k = Candidates(cur, lenLimit, cands[0], cands[1], out, best);
        if (best >= lenLimit) {
            // The tree's matches would not have been recorded: a candidate as long as they can
            // be. It is made longer as the tree's longest would be.
            Match& m = out[k - 1];
            if (m.len == niceLen_)
                m.len = MatchLen(cur, cur - m.dist - 1, m.len,
                                 static_cast<uint32_t>(std::min<size_t>(kMaxMatch, avail)));
            return k;
        }
        uint32_t i = 0;
        while (i < n && tree[i].len <= best)
            i++;
        std::copy(tree + i, tree + n, out + k);
        return k + (n - i);
    }

private:
    // The hash heads of a position a little ahead are almost always cache misses; asking for
    // them early hides most of the wait.
    // The same goes for the first tree node of a position: once the head of a nearer
    // position is in the cache, its node and window bytes are asked for too. (Forced inline:
    // a function that only prefetches counts as free of effects, and its calls get dropped.)
    [[gnu::always_inline]] void PrefetchAhead() {
        if (cur_ + kPrefetch + 4 <= end_)
            __builtin_prefetch(
                &hash4_[Hash4(buf_.data() + cur_ + kPrefetch, end_ - cur_ - kPrefetch)], 1);
        if (cur_ + kPrefetchNode + 4 <= end_) {
            const uint8_t* p = buf_.data() + cur_ + kPrefetchNode;
            uint32_t delta = posBase_ + static_cast<uint32_t>(cur_ + kPrefetchNode) -
                             hash4_[Hash4(p, end_ - cur_ - kPrefetchNode)];
            if (delta < cyclic_) {
                __builtin_prefetch(NodeAt(delta, kPrefetchNode));
                __builtin_prefetch(p - delta);
            }
        }
    }
    // The slots of a position's first 2, 3 and 4 bytes in the three hash heads.
    struct Slots {
        uint32_t h2, h3, h4;
    };
    // Two-byte matches from further back than this are not offered (see Candidates).
    static constexpr uint32_t kFar2 = 512;
    // The 4-byte slot. Runs of zeros or of 0xFF bytes would put most positions of some files
    // in one tree, with long walks that find little: a position starting with four of them is
    // hashed by the byte, the length of its run (up to kRun) and the two bytes after it, when
    // that much data follows (avail bytes from cur). (Runs of spaces and the like in text do
    // better left together: their matches with other continuations are worth finding.) A
    // position is always hashed with the same answer: ahead of the match finder only where
    // that much data follows, near the end only once the input is complete.
    static constexpr uint32_t kRun = 64;
    static constexpr uint32_t kHashReach = kRun + 2;
    uint32_t Hash4(const uint8_t* cur, size_t avail) const {
        uint32_t v4;
        std::memcpy(&v4, cur, 4);
        if ((v4 == 0 || v4 == 0xFFFFFFFFu) && avail >= kHashReach) {
            const uint8_t c = static_cast<uint8_t>(v4);
            const uint64_t eight = c * 0x0101010101010101ull;
            uint32_t k = 4;
            for (; k + 8 <= kRun; k += 8) {
                uint64_t x;
                std::memcpy(&x, cur + k, 8);
                if (x != eight)
                    break;
            }
            while (k < kRun && cur[k] == c)
                k++;
            const uint32_t after = cur[k] | (static_cast<uint32_t>(cur[k + 1]) << 8);
            v4 = ((after << 8) | k) ^ (0x9E3779B9u + c * 0x01000193u);
        }
        return (v4 * 2654435761u) >> (32 - hash4Bits_);
    }
    Slots SlotsAt(const uint8_t* cur, size_t avail) const {
        const uint32_t v2 = cur[0] | (static_cast<uint32_t>(cur[1]) << 8);
        const uint32_t v3 = v2 | (static_cast<uint32_t>(cur[2]) << 16);
        return {smallBits_ == 16 ? v2 : (v2 * 2654435761u) >> (32 - smallBits_),
                (v3 * 2654435761u) >> (32 - smallBits_), Hash4(cur, avail)};
    }
    static constexpr size_t kPrefetch = 6;
    static constexpr size_t kPrefetchNode = 2;
    void Advance() {
        cur_++;
        if (++cycPos_ == cyclic_)
            cycPos_ = 0;
    }

public:
    // --- hash heads looked up ahead (two threads) ---------------------------------------------
    // The hash-head lookups of the positions ahead may be done by either thread, in order and
    // one batch at a time (hashMu_): the coder thread does them while it waits for matches,
    // the match finder thread when it finds none ready. They go into a ring the match finder
    // reads from; stream positions index it.
    struct Heads {
        uint32_t h2, h3, h4; // what the 2-, 3- and 4-byte heads held before the position
    };
    bool EnableAhead() {
        if (!ring_.Allocate(kRing))
            return false;
        ahead_ = true;
        hashPos_ = 0;
        hashDone_.store(0, std::memory_order_relaxed);
        walkPos_ = 0;
        readable_ = 0;
        taken_.store(0, std::memory_order_relaxed);
        return true;
    }
    static constexpr uint64_t AheadMemory() { return uint64_t{kRing} * sizeof(Heads); }

    // For either thread (the coder holding the window lock shared): looks up a batch of
    // positions ahead, if there is room and no other thread is at it. False when nothing was
    // done.
    bool TryHashAhead(uint64_t dataEnd) {
        std::unique_lock<std::mutex> l(hashMu_, std::try_to_lock);
        return l.owns_lock() && HashAhead(hashPos_ + kHashBatch, dataEnd) > 0;
    }

    // For the coder thread, holding the window lock shared, when it has nothing else to do:
    // walks the trees of a batch of positions a little ahead of the match finder without
    // changing them. Such a walk reads mostly the nodes and window bytes the match finder's
    // own walk there will read, which then come from the cache instead of memory (the match
    // finder's walks spend most of their time waiting on memory). The trees change under it
    // meanwhile, which at worst leads it elsewhere. False when it is far enough ahead.
    bool TryWalkAhead(uint64_t dataEnd) {
        const uint64_t near = taken_.load(std::memory_order_relaxed) + kWalkGap;
        const uint64_t from = std::max(walkPos_, near);
        const uint64_t to = std::min<uint64_t>({from + kWalkBatch, near + kWalkSpan,
                                                hashDone_.load(std::memory_order_acquire),
                                                dataEnd > niceLen_ ? dataEnd - niceLen_ : 0});
        if (to < from + kWalkBatch)
            return false;
        const uint8_t* base = buf_.data() - bufStream_;
        const uint32_t posAt = posBase_ - static_cast<uint32_t>(bufStream_);
        for (uint64_t q = from; q < to; q++) {
            const uint8_t* cur = base + q;
            const uint32_t pos = posAt + static_cast<uint32_t>(q);
            const uint32_t cyc = static_cast<uint32_t>(q % cyclic_);
            // (The window holds more than a dictionary behind the match finder; this only
            // makes sure no stray node leads outside it.)
            const uint32_t reach =
                static_cast<uint32_t>(std::min<uint64_t>(dictSize_, q - bufStream_));
            uint32_t match = Load(&ring_[q & (kRing - 1)].h4);
            uint32_t lenLeft = 0, lenRight = 0;
            for (uint32_t count = cut_; count > 0; count--) {
                const uint32_t delta = pos - match;
                if (delta == 0 || delta > reach)
                    break;
                const uint32_t slot = cyc >= delta ? cyc - delta : cyc - delta + cyclic_;
                const uint32_t* pair = &son_[static_cast<size_t>(slot) * 2];
                const uint8_t* pb = cur - delta;
                const uint32_t len = MatchLen(cur, pb, std::min(lenLeft, lenRight), niceLen_);
                if (len >= niceLen_)
                    break;
                if (pb[len] < cur[len]) {
                    match = Load(pair + 1);
                    lenLeft = len;
                } else {
                    match = Load(pair);
                    lenRight = len;
                }
            }
        }
        walkPos_ = to;
        return true;
    }

private:
    static constexpr uint32_t kRing = 1u << 16;
    static constexpr uint32_t kHashBatch = 1u << 12;
    // Walks ahead start this far beyond the match finder's position as last published (which
    // it is at most kHashBatch ahead of) and go no further than kWalkSpan from there.
    static constexpr uint64_t kWalkGap = kHashBatch, kWalkSpan = 1u << 15, kWalkBatch = 256;

    // Tree nodes and the ring's 4-byte heads are read by a walk ahead on the other thread
    // while the match finder writes them.
    static uint32_t Load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
    static void Store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

    // Looks up and updates the heads of the positions from hashPos_ on, up to stream position
    // `to`, as far as the data (ending at dataEnd) and the room in the ring allow.
    uint32_t HashAhead(uint64_t to, uint64_t dataEnd) {
        uint64_t limit = std::min<uint64_t>(to, taken_.load(std::memory_order_acquire) + kRing);
        // Until the input is complete, only positions with kHashReach bytes after them.
        const uint64_t finalEnd = finalEnd_.load(std::memory_order_acquire);
        if (finalEnd != UINT64_MAX)
            dataEnd = finalEnd;
        const uint64_t reach = finalEnd != UINT64_MAX ? 3 : kHashReach - 1;
        limit = std::min<uint64_t>(limit, dataEnd >= reach ? dataEnd - reach : 0);
        uint64_t q = hashPos_;
        if (q >= limit)
            return 0;
        const uint8_t* base = buf_.data() - bufStream_;
        const uint32_t posAt = posBase_ - static_cast<uint32_t>(bufStream_);
        for (; q < limit; q++) {
            const uint8_t* p = base + q;
            if (q + kPrefetch + 4 <= dataEnd)
                __builtin_prefetch(&hash4_[Hash4(p + kPrefetch, dataEnd - q - kPrefetch)]);
            const Slots h = SlotsAt(p, dataEnd - q);
            const uint32_t pos = posAt + static_cast<uint32_t>(q);
            Heads& r = ring_[q & (kRing - 1)];
            r.h2 = hash2_[h.h2];
            r.h3 = hash3_[h.h3];
            Store(&r.h4, hash4_[h.h4]);
            hash2_[h.h2] = hash3_[h.h3] = hash4_[h.h4] = pos;
        }
        uint32_t done = static_cast<uint32_t>(q - hashPos_);
        hashPos_ = q;
        hashDone_.store(q, std::memory_order_release);
        return done;
    }

    // The heads of the current position, looked up here if no thread did so yet. Also asks
    // for the first tree node of a position a little ahead.
    Heads TakeHeads() {
        const uint64_t at = bufStream_ + cur_;
        if (at >= readable_) {
            readable_ = hashDone_.load(std::memory_order_acquire);
            if (at >= readable_) {
                std::lock_guard<std::mutex> l(hashMu_);
                HashAhead(at + kHashBatch, bufStream_ + end_);
                readable_ = hashDone_.load(std::memory_order_acquire);
            }
        }
        if ((at & (kHashBatch - 1)) == 0)
            taken_.store(at, std::memory_order_release);
        if (at + kPrefetchNode < readable_) {
            uint32_t delta = posBase_ + static_cast<uint32_t>(cur_ + kPrefetchNode) -
                             ring_[(at + kPrefetchNode) & (kRing - 1)].h4;
            if (delta < cyclic_) {
                __builtin_prefetch(NodeAt(delta, kPrefetchNode));
                __builtin_prefetch(buf_.data() + cur_ + kPrefetchNode - delta);
            }
        }
        return ring_[at & (kRing - 1)];
    }

    // One position's walk down the binary tree of its 4-byte hash, from the newest position
    // there: the tree is re-rooted at the walking position, every node visited going to its
    // left (smaller) or right (larger) side, and each match longer than the best so far is
    // recorded. The trees of different hashes share no nodes, so two walks in different trees
    // may take turns, with one exception: the node a whole dictionary back from the first of
    // two neighbouring positions sits in the slot the second one is taking over. The first
    // walk ends at that node and leaves its links alone (they could only lead further out of
    // reach), which is what the walks in order would leave behind.
    struct Walk {
        const uint8_t* cur;
        uint32_t pos, match, lenLimit, best, count, cyc;
        uint32_t *left, *right;
        uint32_t lenLeft, lenRight;
        Match* out;
        uint32_t n;
        bool record;  // false: only put the position in the tree
        bool edge;    // the slot a dictionary back is the next position's
        size_t avail; // bytes from cur to the end of the data
    };

    // Looks the current position up in the hash heads (and updates them), checks the 2- and
    // 3-byte candidates (when out is given: matches wanted; or stores their distances in
    // cands) and sets up its tree walk; moves on by one. False when the position is too near
    // the end to be looked up.
    bool Begin(Walk& w, Match* out, uint32_t* cands) {
        const size_t avail = Avail();
        const uint32_t lenLimit = static_cast<uint32_t>(std::min<size_t>(niceLen_, avail));
        if (lenLimit < 4) {
            if (cands)
                cands[0] = cands[1] = 0;
            Advance();
            return false;
        }
        const uint8_t* cur = buf_.data() + cur_;
        const uint32_t pos = posBase_ + static_cast<uint32_t>(cur_);
        Heads e;
        if (ahead_) {
            e = TakeHeads();
        } else {
            PrefetchAhead();
            const Slots h = SlotsAt(cur, avail);
            e = {hash2_[h.h2], hash3_[h.h3], hash4_[h.h4]};
            hash2_[h.h2] = hash3_[h.h3] = hash4_[h.h4] = pos;
        }
        const uint32_t d2 = pos - e.h2, d3 = pos - e.h3;
        const uint32_t head = e.h4;

        uint32_t n = 0, best = 1;
        if (out) {
            const uint32_t c2 = d2 < cyclic_ && d2 <= dictSize_ ? d2 : 0;
            const uint32_t c3 = d3 != d2 && d3 < cyclic_ && d3 <= dictSize_ ? d3 : 0;
            if (cands) {
                cands[0] = c2;
                cands[1] = c3;
            } else {
                n = Candidates(cur, lenLimit, c2, c3, out, best);
            }
        }
        uint32_t* node = &son_[static_cast<size_t>(cycPos_) * 2];
        w.cur = cur;
        w.pos = pos;
        w.match = head;
        w.lenLimit = lenLimit;
        w.best = best;
        w.count = cut_;
        w.cyc = cycPos_;
        w.left = node;
        w.right = node + 1;
        w.lenLeft = w.lenRight = 0;
        w.out = out;
        w.n = n;
        // A candidate long enough already: the position only goes into the tree.
        w.record = out != nullptr && best < lenLimit;
        w.edge = false;
        w.avail = avail;
        Advance();
        return true;
    }

    // One node of the walk; false once the walk is over.
    [[gnu::always_inline]] bool Step(Walk& w) {
        const uint32_t delta = w.pos - w.match;
        if (w.count == 0 || delta >= cyclic_ || delta > dictSize_) {
            Store(w.left, 0);
            Store(w.right, 0);
            return false;
        }
        w.count--;
        const uint32_t slot = w.cyc >= delta ? w.cyc - delta : w.cyc - delta + cyclic_;
        uint32_t* pair = &son_[static_cast<size_t>(slot) * 2];
        const uint8_t* pb = w.cur - delta;
        const bool edge = w.edge && delta == cyclic_ - 1;
        uint32_t len = std::min(w.lenLeft, w.lenRight);
        if (pb[len] == w.cur[len]) {
            len = MatchLen(w.cur, pb, len + 1, w.lenLimit);
            if (w.record && len > w.best) {
                w.best = len;
                w.out[w.n++] = {len, delta - 1};
            }
            if (len >= w.lenLimit) {
                // Same bytes as far as we look: the old node is replaced by the new one.
                Store(w.left, edge ? 0 : pair[0]);
                Store(w.right, edge ? 0 : pair[1]);
                return false;
            }
        }
        if (pb[len] < w.cur[len]) {
            Store(w.left, w.match);
            if (edge) {
                Store(w.right, 0);
                return false;
            }
            w.left = pair + 1;
            w.match = *w.left;
            w.lenLeft = len;
        } else {
            Store(w.right, w.match);
            if (edge) {
                Store(w.left, 0);
                return false;
            }
            w.right = pair;
            w.match = *w.right;
            w.lenRight = len;
        }
        return true;
    }

    // Runs the walks of two neighbouring positions (a before b), side by side unless they
    // share a tree.
    void RunTwo(Walk& a, bool haveA, Walk& b, bool haveB) {
        if (!haveB) {
            if (haveA)
                while (Step(a)) {
                }
            return;
        }
        // The second position's head is the first one when both have the same 4-byte hash.
        if (b.match == a.pos) {
            while (Step(a)) {
            }
            while (Step(b)) {
            }
            return;
        }
        a.edge = true;
        bool goA = true, goB = true;
        while (goA && goB) {
            goA = Step(a);
            goB = Step(b);
        }
        while (goA && Step(a)) {
        }
        while (goB && Step(b)) {
        }
    }

    // The node of the position delta before the one `ahead` positions on.
    const uint32_t* NodeAt(uint32_t delta, uint32_t ahead) const {
        uint32_t at = cycPos_ + ahead;
        at = at >= cyclic_ ? at - cyclic_ : at;
        uint32_t slot = at >= delta ? at - delta : at - delta + cyclic_;
        return &son_[static_cast<size_t>(slot) * 2];
    }

    // The longest match reached the search limit: try to make it longer.
    uint32_t End(Walk& w) {
        if (!w.out || w.n == 0)
            return w.n;
        Match& m = w.out[w.n - 1];
        if (m.len == niceLen_) {
            uint32_t limit = static_cast<uint32_t>(std::min<size_t>(kMaxMatch, w.avail));
            m.len = MatchLen(w.cur, w.cur - m.dist - 1, m.len, limit);
        }
        return w.n;
    }

    // Keeps stored positions far from wrapping: everything moves down so that the oldest
    // position still in reach becomes 1; positions out of reach become empty.
    void Normalize() {
        uint32_t pos = posBase_ + static_cast<uint32_t>(cur_);
        uint32_t sub = pos - cyclic_;
        auto fix = [sub](BigArray<uint32_t>& v) {
            for (uint32_t& x : v)
                x = x > sub ? x - sub : 0;
        };
        fix(son_);
        fix(hash2_);
        fix(hash3_);
        fix(hash4_);
        for (Heads& e : ring_)
            e = {e.h2 > sub ? e.h2 - sub : 0, e.h3 > sub ? e.h3 - sub : 0,
                 e.h4 > sub ? e.h4 - sub : 0};
        posBase_ -= sub;
    }

    // With two threads the coder reads the window (buf_, bufStream_) all the time while the
    // match finder moves its position: the members each thread writes often sit on cache
    // lines of their own, so that neither waits on the other's writes.
    uint32_t dictSize_ = 0, niceLen_ = 0, cut_ = 0, cyclic_ = 0, hash4Bits_ = 16, smallBits_ = 16;
    uint64_t keepBehind_ = 0, fullCap_ = 0;
    bool growFailed_ = false;
    BigArray<uint8_t> buf_;
    BigArray<uint32_t> son_, hash2_, hash3_, hash4_;
    uint64_t bufStream_ = 0;
    uint32_t posBase_ = 0;
    bool ahead_ = false;
    BigArray<Heads> ring_;
    alignas(64) size_t cur_ = 0;
    size_t end_ = 0;
    uint32_t cycPos_ = 0;
    uint64_t readable_ = 0;          // positions below this are in the ring (a copy of hashDone_)
    std::atomic<uint64_t> taken_{0}; // the match finder's position, now and then

    alignas(64) std::mutex hashMu_;
    uint64_t hashPos_ = 0; // next position to look up (hashMu_)
    std::atomic<uint64_t> hashDone_{0};
    std::atomic<uint64_t> finalEnd_{UINT64_MAX};
    uint64_t walkPos_ = 0; // where the next walk ahead begins (the coder thread's)

    static constexpr uint64_t kPrefaultAhead = 1u << 20;
    alignas(64) std::mutex prefaultMu_;
    bool prefaultedTables_ = false; // (prefaultMu_)
    uint64_t prefaultedSon_ = 0;    // tree nodes backed so far, first pass only (prefaultMu_)
};

// ---------------------------------------------------------------------------------------------

struct LenCoder {
    Prob choice, choice2;
    Prob low[kPosStatesMax][8], mid[kPosStatesMax][8], high[256];
    uint32_t prices[kPosStatesMax][kMaxMatch - kMinMatch + 1];

    void Reset() {
        choice = choice2 = kProbInit;
        for (auto& a : low)
            std::fill(std::begin(a), std::end(a), kProbInit);
        for (auto& a : mid)
            std::fill(std::begin(a), std::end(a), kProbInit);
        std::fill(std::begin(high), std::end(high), kProbInit);
    }
    void Encode(RangeEncoder& rc, uint32_t len, uint32_t posState) {
        len -= kMinMatch;
        if (len < 8) {
            rc.Bit(choice, 0);
            rc.Tree(low[posState], 3, len);
        } else if (len < 16) {
            rc.Bit(choice, 1);
            rc.Bit(choice2, 0);
            rc.Tree(mid[posState], 3, len - 8);
        } else {
            rc.Bit(choice, 1);
            rc.Bit(choice2, 1);
            rc.Tree(high, 8, len - 16);
        }
    }
    void UpdatePrices(uint32_t numPosStates) {
        uint32_t highPrices[256], lowPrices[8], midPrices[8];
        uint32_t c0 = Price0(choice), c1 = Price1(choice);
        uint32_t m0 = c1 + Price0(choice2), h0 = c1 + Price1(choice2);
        TreePrices(high, 8, highPrices);
        for (uint32_t& v : highPrices)
            v += h0;
        for (uint32_t ps = 0; ps < numPosStates; ps++) {
            uint32_t* p = prices[ps];
            TreePrices(low[ps], 3, lowPrices);
            TreePrices(mid[ps], 3, midPrices);
            for (uint32_t i = 0; i < 8; i++) {
                p[i] = c0 + lowPrices[i];
                p[i + 8] = m0 + midPrices[i];
            }
            std::memcpy(p + 16, highPrices, sizeof(uint32_t) * (kMaxMatch - kMinMatch + 1 - 16));
        }
    }
    uint32_t Price(uint32_t len, uint32_t posState) const {
        return prices[posState][len - kMinMatch];
    }
};

inline uint32_t StateAfterLit(uint32_t s) {
    return s < 4 ? 0 : (s < 10 ? s - 3 : s - 6);
}
inline uint32_t StateAfterMatch(uint32_t s) {
    return s < 7 ? 7 : 10;
}
inline uint32_t StateAfterRep(uint32_t s) {
    return s < 7 ? 8 : 11;
}
inline uint32_t StateAfterShortRep(uint32_t s) {
    return s < 7 ? 9 : 11;
}

class Model {
public:
    void Configure(const LzmaParams& p) {
        lc_ = p.lc;
        lp_ = p.lp;
        pb_ = p.pb;
        priceEvery_ = std::max<uint32_t>(p.priceEvery, 1);
        lit_.assign(0x300u << (lc_ + lp_), kProbInit);
    }
    void Reset() {
        auto fill = [](auto& arr) {
            for (auto& row : arr)
                std::fill(std::begin(row), std::end(row), kProbInit);
        };
        fill(isMatch_);
        fill(isRep0Long_);
        fill(distSlot_);
        std::fill(std::begin(isRep_), std::end(isRep_), kProbInit);
        std::fill(std::begin(isRepG0_), std::end(isRepG0_), kProbInit);
        std::fill(std::begin(isRepG1_), std::end(isRepG1_), kProbInit);
        std::fill(std::begin(isRepG2_), std::end(isRepG2_), kProbInit);
        std::fill(std::begin(distSpecial_), std::end(distSpecial_), kProbInit);
        std::fill(std::begin(align_), std::end(align_), kProbInit);
        std::fill(lit_.begin(), lit_.end(), kProbInit);
        matchLen_.Reset();
        repLen_.Reset();
        state = 0;
        reps[0] = reps[1] = reps[2] = reps[3] = 0;
        UpdateAllPrices();
    }
    void UpdateAllPrices() {
        UpdateDistPrices();
        matchLen_.UpdatePrices(1u << pb_);
        repLen_.UpdatePrices(1u << pb_);
        lensSinceUpdate_ = 0;
    }
    // Price tables drift from the probabilities as coding goes on; refresh them now and then.
    void MaybeUpdatePrices() {
        if (matchesSinceUpdate_ >= priceEvery_)
            UpdateDistPrices();
        if (lensSinceUpdate_ >= priceEvery_) {
            matchLen_.UpdatePrices(1u << pb_);
            repLen_.UpdatePrices(1u << pb_);
            lensSinceUpdate_ = 0;
        }
    }

    uint32_t PosState(uint64_t pos) const { return static_cast<uint32_t>(pos) & ((1u << pb_) - 1); }
    const Prob* LitProbs(uint64_t pos, uint8_t prev) const {
        uint32_t ctx =
            ((static_cast<uint32_t>(pos) & ((1u << lp_) - 1)) << lc_) + (prev >> (8 - lc_));
        return &lit_[0x300u * ctx];
    }

    // --- coding -----------------------------------------------------------------------------
    void EncodeLiteral(RangeEncoder& rc, uint64_t pos, uint8_t prev, uint8_t byte,
                       uint8_t matchByte) {
        uint32_t ps = PosState(pos);
        rc.Bit(isMatch_[state][ps], 0);
        Prob* probs = const_cast<Prob*>(LitProbs(pos, prev));
        uint32_t sym = byte | 0x100u;
        if (state >= 7) {
            uint32_t offs = 0x100, mb = matchByte;
            do {
                mb <<= 1;
                rc.Bit(probs[offs + (mb & offs) + (sym >> 8)], (sym >> 7) & 1);
                sym <<= 1;
                offs &= ~(mb ^ sym);
            } while (sym < 0x10000);
        } else {
            do {
                rc.Bit(probs[sym >> 8], (sym >> 7) & 1);
                sym <<= 1;
            } while (sym < 0x10000);
        }
        state = StateAfterLit(state);
    }
    void EncodeShortRep(RangeEncoder& rc, uint64_t pos) {
        uint32_t ps = PosState(pos);
        rc.Bit(isMatch_[state][ps], 1);
        rc.Bit(isRep_[state], 1);
        rc.Bit(isRepG0_[state], 0);
        rc.Bit(isRep0Long_[state][ps], 0);
        state = StateAfterShortRep(state);
    }
    void EncodeRep(RangeEncoder& rc, uint64_t pos, uint32_t idx, uint32_t len) {
        uint32_t ps = PosState(pos);
        rc.Bit(isMatch_[state][ps], 1);
        rc.Bit(isRep_[state], 1);
        if (idx == 0) {
            rc.Bit(isRepG0_[state], 0);
            rc.Bit(isRep0Long_[state][ps], 1);
        } else {
            rc.Bit(isRepG0_[state], 1);
            if (idx == 1) {
                rc.Bit(isRepG1_[state], 0);
            } else {
                rc.Bit(isRepG1_[state], 1);
                rc.Bit(isRepG2_[state], idx - 2);
            }
            uint32_t d = reps[idx];
            for (uint32_t i = idx; i > 0; i--)
                reps[i] = reps[i - 1];
            reps[0] = d;
        }
        repLen_.Encode(rc, len, ps);
        lensSinceUpdate_++;
        state = StateAfterRep(state);
    }
    void EncodeMatch(RangeEncoder& rc, uint64_t pos, uint32_t dist, uint32_t len) {
        uint32_t ps = PosState(pos);
        rc.Bit(isMatch_[state][ps], 1);
        rc.Bit(isRep_[state], 0);
        matchLen_.Encode(rc, len, ps);
        lensSinceUpdate_++;
        uint32_t lenState = std::min(len - kMinMatch, kLenToPosStates - 1);
        uint32_t slot = DistSlot(dist);
        rc.Tree(distSlot_[lenState], 6, slot);
        if (slot >= kStartPosModel) {
            uint32_t footer = (slot >> 1) - 1;
            uint32_t base = (2 | (slot & 1)) << footer;
            uint32_t rest = dist - base;
            if (slot < kEndPosModel) {
                rc.ReverseTree(distSpecial_ + base - slot, footer, rest);
            } else {
                rc.Direct(rest >> kAlignBits, footer - kAlignBits);
                rc.ReverseTree(align_, kAlignBits, rest & ((1u << kAlignBits) - 1));
            }
        }
        reps[3] = reps[2];
        reps[2] = reps[1];
        reps[1] = reps[0];
        reps[0] = dist;
        matchesSinceUpdate_++;
        state = StateAfterMatch(state);
    }

    // --- prices -----------------------------------------------------------------------------
    uint32_t IsMatchPrice(uint32_t st, uint32_t ps, uint32_t bit) const {
        return PriceBit(isMatch_[st][ps], bit);
    }
    uint32_t LiteralPrice(uint64_t pos, uint8_t prev, uint32_t st, uint8_t byte,
                          uint8_t matchByte) const {
        const Prob* probs = LitProbs(pos, prev);
        uint32_t sym = byte | 0x100u, price = 0;
        if (st >= 7) {
            uint32_t offs = 0x100, mb = matchByte;
            do {
                mb <<= 1;
                price += PriceBit(probs[offs + (mb & offs) + (sym >> 8)], (sym >> 7) & 1);
                sym <<= 1;
                offs &= ~(mb ^ sym);
            } while (sym < 0x10000);
        } else {
            do {
                price += PriceBit(probs[sym >> 8], (sym >> 7) & 1);
                sym <<= 1;
            } while (sym < 0x10000);
        }
        return price;
    }
    uint32_t ShortRepPrice(uint32_t st, uint32_t ps) const {
        return Price1(isMatch_[st][ps]) + Price1(isRep_[st]) + Price0(isRepG0_[st]) +
               Price0(isRep0Long_[st][ps]);
    }
    // Everything of a long rep but its length.
    uint32_t RepPrice(uint32_t idx, uint32_t st, uint32_t ps) const {
        uint32_t p = Price1(isMatch_[st][ps]) + Price1(isRep_[st]);
        if (idx == 0)
            return p + Price0(isRepG0_[st]) + Price1(isRep0Long_[st][ps]);
        p += Price1(isRepG0_[st]);
        if (idx == 1)
            return p + Price0(isRepG1_[st]);
        return p + Price1(isRepG1_[st]) + PriceBit(isRepG2_[st], idx - 2);
    }
    uint32_t RepLenPrice(uint32_t len, uint32_t ps) const { return repLen_.Price(len, ps); }
    uint32_t MatchPrefixPrice(uint32_t st, uint32_t ps) const {
        return Price1(isMatch_[st][ps]) + Price0(isRep_[st]);
    }
    uint32_t MatchPrice(uint32_t dist, uint32_t len, uint32_t ps) const {
        uint32_t lenState = std::min(len - kMinMatch, kLenToPosStates - 1);
        uint32_t p = matchLen_.Price(len, ps);
        if (dist < kFullDistances)
            return p + fullDistPrices_[lenState][dist];
        return p + slotPrices_[lenState][DistSlot(dist)] + alignPrices_[dist & 15];
    }

    uint32_t state = 0;
    uint32_t reps[4] = {0, 0, 0, 0};

private:
    void UpdateDistPrices() {
        // The footer bits of the short distances do not depend on the length: priced once.
        uint32_t footerPrices[kFullDistances];
        for (uint32_t d = 0; d < kFullDistances; d++) {
            const uint32_t slot = DistSlot(d);
            footerPrices[d] = 0;
            if (slot >= kStartPosModel) {
                uint32_t footer = (slot >> 1) - 1;
                uint32_t base = (2 | (slot & 1)) << footer;
                footerPrices[d] = ReverseTreePrice(distSpecial_ + base - slot, footer, d - base);
            }
        }
        for (uint32_t ls = 0; ls < kLenToPosStates; ls++) {
            static_assert(kDistSlots == 64);
            TreePrices(distSlot_[ls], 6, slotPrices_[ls]);
            for (uint32_t slot = kEndPosModel; slot < kDistSlots; slot++)
                slotPrices_[ls][slot] += ((slot >> 1) - 1 - kAlignBits) << kPriceShift;
            for (uint32_t d = 0; d < kFullDistances; d++)
                fullDistPrices_[ls][d] = slotPrices_[ls][DistSlot(d)] + footerPrices[d];
        }
        for (uint32_t i = 0; i < 16; i++)
            alignPrices_[i] = ReverseTreePrice(align_, kAlignBits, i);
        matchesSinceUpdate_ = 0;
    }

    uint32_t lc_ = 3, lp_ = 0, pb_ = 2;
    Prob isMatch_[kNumStates][kPosStatesMax];
    Prob isRep_[kNumStates], isRepG0_[kNumStates], isRepG1_[kNumStates], isRepG2_[kNumStates];
    Prob isRep0Long_[kNumStates][kPosStatesMax];
    Prob distSlot_[kLenToPosStates][kDistSlots];
    Prob distSpecial_[kFullDistances - kEndPosModel + 1];
    Prob align_[1u << kAlignBits];
    std::vector<Prob> lit_;
    LenCoder matchLen_, repLen_;
    uint32_t slotPrices_[kLenToPosStates][kDistSlots];
    uint32_t fullDistPrices_[kLenToPosStates][kFullDistances];
    uint32_t alignPrices_[16];
    uint32_t matchesSinceUpdate_ = 0, lensSinceUpdate_ = 0, priceEvery_ = 16;
};

// ---------------------------------------------------------------------------------------------

// One coding decision. A literal has dist kLitMark; everything else is a copy of len bytes from
// dist + 1 back (len 1 only as a short rep of the last distance).
struct Step {
    uint32_t len;
    uint32_t dist;
};

struct Opt {
    uint32_t price;
    uint32_t from;
    uint32_t nSteps;
    Step steps[3];
    uint32_t state;
    uint32_t reps[4];
};

inline void ApplyStep(const Step& s, uint32_t& state, uint32_t* reps) {
    if (s.dist == kLitMark) {
        state = StateAfterLit(state);
        return;
    }
    if (s.len == 1 && s.dist == reps[0]) {
        state = StateAfterShortRep(state);
        return;
    }
    for (uint32_t i = 0; i < 4; i++) {
        if (reps[i] == s.dist) {
            for (uint32_t k = i; k > 0; k--)
                reps[k] = reps[k - 1];
            reps[0] = s.dist;
            state = StateAfterRep(state);
            return;
        }
    }
    reps[3] = reps[2];
    reps[2] = reps[1];
    reps[1] = reps[0];
    reps[0] = s.dist;
    state = StateAfterMatch(state);
}

// Where the parser gets the matches of each position, in order: straight from the match
// finder, or from the queue another thread fills. Next returns the position's matches (count
// in n), valid until the next call.
class MatchSource {
public:
    virtual ~MatchSource() = default;
    virtual const Match* Next(uint32_t& n) = 0;
    virtual void Skip(uint32_t count) = 0;
};

// The parser asks for the positions one by one, so the matches of two are found at once (their
// tree walks side by side) and the second pair kept for the next call.
class DirectSource : public MatchSource {
public:
    explicit DirectSource(MatchFinder& mf) : mf_(mf) {}
    const Match* Next(uint32_t& n) override {
        if (haveNext_) {
            haveNext_ = false;
            n = nNext_;
            return next_;
        }
        if (mf_.Avail() >= 2) {
            mf_.GetMatches2(buf_, n, next_, nNext_);
            haveNext_ = true;
        } else {
            n = mf_.GetMatches(buf_);
        }
        return buf_;
    }
    void Skip(uint32_t count) override {
        if (count > 0 && haveNext_) {
            haveNext_ = false;
            count--;
        }
        mf_.Skip(count);
    }

private:
    MatchFinder& mf_;
    Match buf_[kMaxMatch + 1];
    Match next_[kMaxMatch + 1];
    uint32_t nNext_ = 0;
    bool haveNext_ = false;
};

class Parser {
public:
    Parser(Model& model, uint32_t niceLen)
        : model_(model), niceLen_(std::min(niceLen, kMaxMatch)),
          opts_(kNumOpts + 2 * kMaxMatch + 4) {}

    // Decides how to code the bytes from pos0 on and appends the steps. data holds the
    // window, whose first byte is stream position bufStream; the input ends at dataEnd (or
    // goes on far enough past the parser's reach). The source's next matches are those of
    // pos0, unless this position's matches were left pending by the call before.
    void Parse(std::vector<Step>& steps, MatchSource& src, const uint8_t* data, uint64_t bufStream,
               uint64_t pos0, uint64_t dataEnd) {
        model_.MaybeUpdatePrices();
        const size_t idx0 = static_cast<size_t>(pos0 - bufStream);
        const size_t end = static_cast<size_t>(dataEnd - bufStream);

        uint32_t nMatches = 0;
        if (havePending_) {
            nMatches = pendingCount_;
            matches_ = pending_;
        } else {
            matches_ = src.Next(nMatches);
        }
        havePending_ = false;

        const uint8_t* cur0 = data + idx0;
        uint32_t avail0 = static_cast<uint32_t>(std::min<size_t>(end - idx0, kMaxMatch));
        // A long repeat or match is taken at once.
        {
            uint32_t bestRep = 0, bestRepLen = 0;
            if (avail0 >= 2) {
                for (uint32_t i = 0; i < 4; i++) {
                    uint32_t d = model_.reps[i] + 1;
                    if (d > pos0)
                        continue;
                    uint32_t len = MatchFinder::MatchLen(cur0, cur0 - d, 0, avail0);
                    if (len > bestRepLen) {
                        bestRepLen = len;
                        bestRep = i;
                    }
                }
            }
            if (bestRepLen >= niceLen_) {
                steps.push_back({bestRepLen, model_.reps[bestRep]});
                src.Skip(bestRepLen - 1);
                return;
            }
            if (nMatches > 0 && matches_[nMatches - 1].len >= niceLen_) {
                steps.push_back({matches_[nMatches - 1].len, matches_[nMatches - 1].dist});
                src.Skip(matches_[nMatches - 1].len - 1);
                return;
            }
            // Nothing to weigh: a literal, unless the byte repeats the last distance's (a short
            // repeat may be cheaper).
            const bool shortRep = model_.reps[0] + 1 <= pos0 &&
                                  cur0[0] == cur0[-static_cast<ptrdiff_t>(model_.reps[0]) - 1];
            if ((avail0 < 2 || (nMatches == 0 && bestRepLen < 2)) && !shortRep) {
                steps.push_back({1, kLitMark});
                return;
            }
        }

        Opt& o0 = opts_[0];
        o0.price = 0;
        o0.from = 0;
        o0.nSteps = 0;
        o0.state = model_.state;
        std::copy(model_.reps, model_.reps + 4, o0.reps);
        uint32_t last = 0; // furthest position with a price
        auto reach = [&](uint32_t to) {
            while (last < to)
                opts_[++last].price = kInfinity;
        };

        uint32_t cur = 0;
        for (;; cur++) {
            if (cur > 0) {
                if (cur >= last)
                    break;
                Opt& o = opts_[cur];
                const Opt& f = opts_[o.from];
                o.state = f.state;
                std::copy(f.reps, f.reps + 4, o.reps);
                for (uint32_t s = 0; s < o.nSteps; s++)
                    ApplyStep(o.steps[s], o.state, o.reps);
                matches_ = src.Next(nMatches);
                if ((nMatches > 0 && matches_[nMatches - 1].len >= niceLen_) ||
                    cur >= kNumOpts - 1) {
                    // Leave this position to the next call.
                    std::copy(matches_, matches_ + nMatches, pending_);
                    pendingCount_ = nMatches;
                    havePending_ = true;
                    break;
                }
            }
            Expand(cur, data + idx0 + cur, pos0 + cur, static_cast<uint32_t>(end - idx0 - cur),
                   nMatches, reach);
        }

        // Back from the end to the start, then out in order.
        size_t first = steps.size();
        for (uint32_t at = cur; at > 0;) {
            const Opt& o = opts_[at];
            for (uint32_t s = o.nSteps; s-- > 0;)
                steps.push_back(o.steps[s]);
            at = o.from;
        }
        std::reverse(steps.begin() + static_cast<ptrdiff_t>(first), steps.end());
    }

    void DropPending() { havePending_ = false; }

private:
    // After a match or repeat of len bytes at distance d from pos, which leaves state s1: the
    // price of the literal that follows it and of a repeat of len2 bytes at that distance again.
    uint32_t LiteralThenRep0Price(uint32_t s1, uint64_t pos, const uint8_t* p, uint32_t len,
                                  uint32_t d, uint32_t len2) const {
        const uint64_t pl = pos + len;
        const uint32_t s2 = StateAfterLit(s1);
        const uint32_t ps2 = model_.PosState(pl + 1);
        return model_.IsMatchPrice(s1, model_.PosState(pl), 0) +
               model_.LiteralPrice(pl, p[len - 1], s1, p[len],
                                   p[static_cast<ptrdiff_t>(len) - static_cast<ptrdiff_t>(d)]) +
               model_.RepPrice(0, s2, ps2) + model_.RepLenPrice(len2, ps2);
    }

    template <typename Reach>
    void Expand(uint32_t cur, const uint8_t* p, uint64_t pos, uint32_t availAll, uint32_t nMatches,
                Reach& reach) {
        const Opt& o = opts_[cur];
        const uint32_t st = o.state;
        const uint32_t* reps = o.reps;
        const uint32_t base = o.price;
        const uint32_t ps = model_.PosState(pos);
        const uint32_t avail = std::min(availAll, kMaxMatch);
        const uint8_t prev = pos > 0 ? p[-1] : 0;
        const uint8_t byte = p[0];
        const uint8_t matchByte = reps[0] + 1 <= pos ? p[-static_cast<ptrdiff_t>(reps[0]) - 1] : 0;

        auto relax = [&](uint32_t to, uint32_t price, std::initializer_list<Step> s) {
            reach(cur + to);
            Opt& t = opts_[cur + to];
            if (price < t.price) {
                t.price = price;
                t.from = cur;
                t.nSteps = static_cast<uint32_t>(s.size());
                std::copy(s.begin(), s.end(), t.steps);
            }
        };

        // Literal, and a literal followed by a repeat of the last distance.
        uint32_t litPrice = base + model_.IsMatchPrice(st, ps, 0) +
                            model_.LiteralPrice(pos, prev, st, byte, matchByte);
        relax(1, litPrice, {{1, kLitMark}});
        if (byte == matchByte && reps[0] + 1 <= pos)
            relax(1, base + model_.ShortRepPrice(st, ps), {{1, reps[0]}});
        if (avail < 2)
            return;

        const uint32_t limit2 = std::min(niceLen_, avail);
        if (byte != matchByte && reps[0] + 1 <= pos && avail >= 3) {
            uint32_t len2 = MatchFinder::MatchLen(p + 1, p - reps[0], 0, limit2 - 1);
            if (len2 >= 2) {
                uint32_t st2 = StateAfterLit(st);
                uint32_t ps2 = model_.PosState(pos + 1);
                relax(1 + len2,
                      litPrice + model_.RepPrice(0, st2, ps2) + model_.RepLenPrice(len2, ps2),
                      {{1, kLitMark}, {len2, reps[0]}});
            }
        }

        // Repeats of the four last distances.
        uint32_t startLen = 2;
        for (uint32_t i = 0; i < 4; i++) {
            uint32_t d = reps[i] + 1;
            if (d > pos || p[0] != p[-static_cast<ptrdiff_t>(d)] ||
                p[1] != p[1 - static_cast<ptrdiff_t>(d)])
                continue;
            uint32_t len = MatchFinder::MatchLen(p, p - d, 2, avail);
            uint32_t rp = base + model_.RepPrice(i, st, ps);
            for (uint32_t l = 2; l <= len; l++)
                relax(l, rp + model_.RepLenPrice(l, ps), {{l, reps[i]}});
            if (i == 0)
                startLen = len + 1;
            // The repeat, a literal, then the same distance again.
            if (len + 3 <= avail) {
                uint32_t len2 = MatchFinder::MatchLen(p + len + 1, p + len + 1 - d, 0,
                                                      std::min(niceLen_, avail - len - 1));
                if (len2 >= 2) {
                    uint32_t price = rp + model_.RepLenPrice(len, ps) +
                                     LiteralThenRep0Price(StateAfterRep(st), pos, p, len, d, len2);
                    relax(len + 1 + len2, price, {{len, reps[i]}, {1, kLitMark}, {len2, reps[i]}});
                }
            }
        }

        // Matches: each length priced with the nearest distance that reaches it.
        if (nMatches == 0)
            return;
        uint32_t mp = base + model_.MatchPrefixPrice(st, ps);
        // Lengths the last distance covers are cheaper as a repeat.
        uint32_t l = startLen;
        for (uint32_t m = 0; m < nMatches; m++) {
            uint32_t mlen = std::min(matches_[m].len, avail);
            uint32_t dist = matches_[m].dist;
            for (; l <= mlen; l++)
                relax(l, mp + model_.MatchPrice(dist, l, ps), {{l, dist}});
            // The match, a literal, then its distance again.
            if (mlen + 3 <= avail) {
                uint32_t d = dist + 1;
                uint32_t len2 = MatchFinder::MatchLen(p + mlen + 1, p + mlen + 1 - d, 0,
                                                      std::min(niceLen_, avail - mlen - 1));
                if (len2 >= 2) {
                    uint32_t price =
                        mp + model_.MatchPrice(dist, mlen, ps) +
                        LiteralThenRep0Price(StateAfterMatch(st), pos, p, mlen, d, len2);
                    relax(mlen + 1 + len2, price, {{mlen, dist}, {1, kLitMark}, {len2, dist}});
                }
            }
        }
    }

    Model& model_;
    uint32_t niceLen_;
    std::vector<Opt> opts_;
    const Match* matches_ = nullptr; // the matches of the position being expanded
    Match pending_[kMaxMatch + 1];
    uint32_t pendingCount_ = 0;
    bool havePending_ = false;
};

} // namespace

// ---------------------------------------------------------------------------------------------

uint8_t Lzma2DictProp(uint32_t dictSize) {
    for (uint8_t p = 0; p < 40; p++)
        if (Lzma2DictSize(p) >= dictSize)
            return p;
    return 40;
}

uint64_t Lzma2DictSize(uint8_t prop) {
    if (prop >= 40)
        return 0xFFFFFFFFull;
    return static_cast<uint64_t>(2 | (prop & 1)) << (prop / 2 + 11);
}

LzmaParams LzmaParams::ForLevel(uint32_t level, uint64_t totalSize) {
    static const uint32_t dictLog[10] = {18, 20, 21, 22, 22, 23, 23, 24, 25, 26};
    LzmaParams p;
    level = std::min<uint32_t>(level, 9);
    p.dictSize = 1u << dictLog[level];
    p.niceLen = level >= 7 ? 64 : (level >= 5 ? 32 : 16);
    p.cutValue = level >= 5 ? 16 + p.niceLen / 2 : 8;
    uint64_t want = std::max<uint64_t>(totalSize, 4096);
    if (want < p.dictSize)
        p.dictSize =
            static_cast<uint32_t>(Lzma2DictSize(Lzma2DictProp(static_cast<uint32_t>(want))));
    return p;
}

// Matches of consecutive positions, as the match-finder thread hands them to the coder.
// The match finder writes straight into the block; a block is handed on when the matches of
// two more positions might not fit. The 2- and 3-byte candidates of a block may be left to the
// coder, when it has time to spare (see Publish).
struct MatchBlock {
    static constexpr uint32_t kPositions = 1u << 14;
    static constexpr uint32_t kMatches = kPositions * 4;
    uint32_t count = 0;            // positions held
    uint32_t used = 0;             // matches held
    bool candsLeft = false;        // the candidates are still to be checked
    uint32_t ends[kPositions];     // per position: end of its matches in `matches`
    uint32_t cands[kPositions][2]; // candidates left: per position their distances
    Match matches[kMatches];       // the tree's
    // No room for two more positions.
    bool Full() const { return count + 2 > kPositions || used + 2 * (kMaxMatch + 1) > kMatches; }
    void Clear() { count = used = 0; }
};

uint64_t Lzma2EncoderMemory(const LzmaParams& p, uint64_t totalSize) {
    uint64_t blocks = p.threads > 1 ? 8ull * sizeof(MatchBlock) + MatchFinder::AheadMemory() : 0;
    return MatchFinder::Memory(p.dictSize, totalSize, p.hashBits) + blocks +
           (0x300ull << (p.lc + p.lp)) * 2 + sizeof(Opt) * (kNumOpts + 2 * kMaxMatch + 4) +
           (1u << 17);
}

void FitLzmaParams(LzmaParams& p, uint64_t totalSize, uint64_t limit) {
    while (p.dictSize > (1u << 20) && Lzma2EncoderMemory(p, totalSize) > limit) {
        // 2^20 head slots still serve a few MiB of dictionary well: fewer slots before a
        // smaller dictionary.
        const uint32_t bits = MatchFinder::HashBits(p.dictSize, p.hashBits);
        if (p.dictSize > (2u << 20) && bits > 20) {
            p.hashBits = bits - 1;
            continue;
        }
        uint8_t prop = Lzma2DictProp(p.dictSize);
        p.dictSize = static_cast<uint32_t>(Lzma2DictSize(static_cast<uint8_t>(prop - 1)));
    }
}

struct Lzma2Encoder::Impl : MatchSource {
    Impl(const LzmaParams& params, ByteSink s)
        : p(params), sink(std::move(s)), parser(model, params.niceLen), direct(mf) {}

    ~Impl() override { StopThread(); }

    bool Init(uint64_t totalSize) {
        p.lc = std::min<uint32_t>(p.lc, 4);
        p.lp = std::min<uint32_t>(p.lp, 4 - p.lc);
        p.pb = std::min<uint32_t>(p.pb, 4);
        p.chunkLimit = std::clamp<uint32_t>(p.chunkLimit, 4096, 1u << 21);
        p.dictSize = std::max<uint32_t>(p.dictSize, 4096);
        p.dictSize = std::min<uint32_t>(p.dictSize, 1u << 30);
        if (!mf.Init(p, totalSize))
            return false;
        model.Configure(p);
        model.Reset();
        steps.reserve(kNumOpts + 8);
        // A second thread only pays off when there is enough to share.
        threaded = p.threads > 1 && totalSize > kNeedAhead * 4;
        if (threaded) {
            try {
                for (int i = 0; i < kBlocks; i++) {
                    auto b = std::make_unique<MatchBlock>();
                    freeBlocks.push_back(b.get());
                    blocks.push_back(std::move(b));
                }
                filling = freeBlocks.back();
                freeBlocks.pop_back();
                if (!mf.EnableAhead())
                    return false;
                walkAhead = TwoCores();
                coder = std::thread([this] { CoderThread(); });
            } catch (...) {
                return false;
            }
        }
        return true;
    }

    // Buffer index from which the coder still needs the window: the open chunk (stored raw
    // if it does not shrink) and a dictionary behind the coding position.
    size_t KeepFrom() const {
        uint64_t keep = encPos - std::min<uint64_t>(encPos, p.dictSize + 16ull);
        if (chunkOpen)
            keep = std::min(keep, chunkStart);
        return static_cast<size_t>(keep - std::min(keep, mf.BufStream()));
    }

    bool Write(const uint8_t* d, size_t n) {
        while (n > 0) {
            if (!threaded) {
                if (!mf.MakeRoom(KeepFrom())) {
                    noMemory = true;
                    return false;
                }
            } else if (!RoomThreaded()) {
                return false;
            }
            size_t took = mf.Copy(d, n);
            d += took;
            n -= took;
            if (threaded) {
                dataEnd.store(mf.BufStream() + mf.End(), std::memory_order_release);
                if (!FindMatches(false))
                    return false;
            } else if (!Code(false)) {
                return false;
            }
        }
        return true;
    }

    bool Finish() {
        mf.InputDone();
        if (threaded) {
            if (!FindMatches(true))
                return false;
            coder.join();
            if (failed)
                return false;
        } else {
            if (!Code(true))
                return false;
            if (chunkOpen && !EndChunk())
                return false;
        }
        uint8_t zero = 0;
        return Emit(&zero, 1);
    }

    // --- one thread -------------------------------------------------------------------------

    // Parses and codes while enough look-ahead is there (or everything, at the end).
    bool Code(bool last) {
        for (;;) {
            uint64_t end = mf.BufStream() + mf.End();
            if (encPos >= end)
                return true;
            if (!last && end - encPos < kNeedAhead + 1)
                return true;
            if (!ParseAndCode(direct, end))
                return false;
        }
    }

    bool ParseAndCode(MatchSource& src, uint64_t end) {
        steps.clear();
        parser.Parse(steps, src, mf.Data(), mf.BufStream(), encPos, end);
        for (const Step& s : steps)
            if (!CodeStep(s))
                return false;
        return true;
    }

    // --- two threads ------------------------------------------------------------------------
    // This thread (the caller's) copies input into the window and runs the match finder,
    // handing the matches of each position on in blocks; the coder thread parses and codes.
    // The window only moves while the coder is between two parses (the coder holds winMu
    // shared while it reads the window).

    bool RoomThreaded() {
        for (;;) {
            if (failed)
                return false;
            {
                std::unique_lock<std::shared_mutex> w(winMu);
                if (mf.MakeRoom(KeepFrom()))
                    return true;
                if (mf.GrowFailed()) {
                    noMemory = true;
                    return false;
                }
            }
            // The coder has to move on before anything can be dropped: hand it what there is.
            if (filling->count > 0 && !Publish())
                return false;
            std::unique_lock<std::mutex> l(qMu);
            qCv.wait_for(l, std::chrono::milliseconds(20));
        }
    }

    // Finds the matches of every position that has enough look-ahead (all, at the end).
    bool FindMatches(bool last) {
        const uint64_t end = mf.BufStream() + mf.End();
        Match second[kMaxMatch + 1];
        // (A copy of `filling`: that member shares a cache line with what the coder writes.)
        MatchBlock* fill = filling;
        auto wanted = [&](uint64_t at) { return at < end && (last || end - at > kNeedAhead); };
        while (wanted(mf.StreamPos())) {
            MatchBlock& b = *fill;
            if (wanted(mf.StreamPos() + 1)) {
                uint32_t nA = 0, nB = 0;
                mf.GetMatches2(b.matches + b.used, nA, second, nB,
                               b.candsLeft ? b.cands[b.count] : nullptr,
                               b.candsLeft ? b.cands[b.count + 1] : nullptr);
                b.used += nA;
                b.ends[b.count++] = b.used;
                std::copy(second, second + nB, b.matches + b.used);
                b.used += nB;
            } else {
                b.used +=
                    mf.GetMatches(b.matches + b.used, b.candsLeft ? b.cands[b.count] : nullptr);
            }
            b.ends[b.count++] = b.used;
            if (b.Full()) {
                if (!Publish())
                    return false;
                fill = filling;
            }
        }
        if (last) {
            if (filling->count > 0 && !Publish())
                return false;
            std::lock_guard<std::mutex> l(qMu);
            producerDone = true;
            qCv.notify_all();
        }
        return !failed;
    }

    bool Publish() {
        std::unique_lock<std::mutex> l(qMu);
        full.push_back(filling);
        produced += filling->count;
        qCv.notify_all();
        // While the coder catches up, this thread does the work either of them may do.
        auto go = [&] { return !freeBlocks.empty() || failed || stopping; };
        while (!go()) {
            l.unlock();
            bool did = mf.TryPrefault(mf.StreamPos()) || mf.TryHashAhead(mf.BufStream() + mf.End());
            l.lock();
            if (!did && !go())
                qCv.wait(l);
        }
        if (failed || stopping)
            return false;
        filling = freeBlocks.back();
        freeBlocks.pop_back();
        filling->Clear();
        // While the coder keeps up, the next block's candidates are left to it.
        filling->candsLeft = CoderKeepsUp();
        return true;
    }

    // Few blocks wait to be parsed: the match finder is the slower thread, the one the whole
    // encoder waits on, and the coder has time to spare. (qMu held.)
    bool CoderKeepsUp() const { return full.size() <= kBlocks / 2; }

    void CoderThread() {
        bool ok = true;
        for (;;) {
            uint64_t end, done;
            bool spare = false;
            {
                // Enough positions for a whole parse, or everything there will be. Until then
                // this thread looks up hash heads and walks trees ahead of the match finder.
                std::unique_lock<std::mutex> l(qMu);
                auto ready = [&] {
                    return stopping || producerDone ||
                           produced >= encPos + kNumOpts + kMaxMatch + 2;
                };
                while (!ready()) {
                    l.unlock();
                    bool did = false;
                    {
                        std::shared_lock<std::shared_mutex> w(winMu);
                        const uint64_t e = dataEnd.load(std::memory_order_acquire);
                        did = mf.TryHashAhead(e) || (walkAhead && mf.TryWalkAhead(e));
                    }
                    l.lock();
                    if (!did && !ready())
                        qCv.wait(l);
                }
                if (stopping) {
                    ok = false;
                    break;
                }
                end = dataEnd.load(std::memory_order_acquire);
                if (producerDone && encPos >= end)
                    break;
                done = produced;
                // While this thread keeps up, it takes on the work either of them may do.
                // (Otherwise the match finder does that work while it waits for blocks.)
                spare = CoderKeepsUp();
            }
            if (spare)
                mf.TryPrefault(done);
            std::shared_lock<std::shared_mutex> w(winMu);
            parseEnd = end;
            if (!ParseAndCode(*this, end)) {
                ok = false;
                break;
            }
            if (spare)
                mf.TryHashAhead(dataEnd.load(std::memory_order_acquire));
        }
        if (ok && chunkOpen)
            ok = EndChunk();
        if (!ok) {
            std::lock_guard<std::mutex> l(qMu);
            failed = true;
            qCv.notify_all();
        }
    }

    // MatchSource for the coder thread: reads the published blocks, and checks the
    // candidates there (with the window's bytes at the farther one asked for a few positions
    // ahead: it is seldom in the cache).
    const Match* Next(uint32_t& n) override {
        if (!reading || readAt == reading->count)
            NextBlock();
        const uint32_t from = readAt ? reading->ends[readAt - 1] : 0;
        const Match* tree = reading->matches + from;
        n = reading->ends[readAt] - from;
        if (reading->candsLeft) {
            const uint8_t* cur = mf.Data() + (readPos - mf.BufStream());
            if (readAt + kCandAhead < reading->count)
                __builtin_prefetch(cur + kCandAhead - reading->cands[readAt + kCandAhead][1]);
            n = mf.WithCandidates(cur, parseEnd - readPos, reading->cands[readAt], tree, n,
                                  withCands);
            tree = withCands;
        }
        readAt++;
        readPos++;
        return tree;
    }
    void Skip(uint32_t count) override {
        readPos += count;
        while (count > 0) {
            if (!reading || readAt == reading->count)
                NextBlock();
            uint32_t k = std::min(count, reading->count - readAt);
            readAt += k;
            count -= k;
        }
    }
    void NextBlock() {
        std::lock_guard<std::mutex> l(qMu);
        if (reading)
            freeBlocks.push_back(reading);
        // The coder waits for enough published positions before it parses, so the block is
        // there.
        reading = full.front();
        full.pop_front();
        readAt = 0;
        qCv.notify_all();
    }

    void StopThread() {
        if (!coder.joinable())
            return;
        {
            std::lock_guard<std::mutex> l(qMu);
            stopping = true;
            qCv.notify_all();
        }
        coder.join();
    }

    // --- coding and chunks --------------------------------------------------------------------

    bool CodeStep(const Step& s) {
        uint32_t len = s.dist == kLitMark ? 1 : s.len;
        if (chunkOpen && (chunkUnpacked + len > p.chunkLimit || rc.Pending() > (1u << 16) - 64))
            if (!EndChunk())
                return false;
        if (!chunkOpen)
            StartChunk();
        const uint8_t* base = mf.Data() - mf.BufStream();
        const uint8_t* at = base + encPos;
        uint8_t prev = encPos > 0 ? at[-1] : 0;
        if (s.dist == kLitMark || (s.len == 1 && s.dist != model.reps[0])) {
            uint8_t mb =
                model.reps[0] + 1 <= encPos ? at[-static_cast<ptrdiff_t>(model.reps[0]) - 1] : 0;
            model.EncodeLiteral(rc, encPos, prev, at[0], mb);
        } else if (s.len == 1) {
            model.EncodeShortRep(rc, encPos);
        } else {
            uint32_t idx = 4;
            for (uint32_t i = 0; i < 4; i++)
                if (model.reps[i] == s.dist) {
                    idx = i;
                    break;
                }
            if (idx < 4)
                model.EncodeRep(rc, encPos, idx, s.len);
            else
                model.EncodeMatch(rc, encPos, s.dist, s.len);
        }
        encPos += len;
        chunkUnpacked += len;
        return true;
    }

    void StartChunk() {
        if (!dictDone)
            resetKind = 3;
        else if (needProps)
            resetKind = 2;
        else
            resetKind = 0;
        if (resetKind > 0) {
            model.Reset();
        } else {
            // What the decoder's model will be if this chunk ends up stored. (A chunk that
            // resets is followed by another reset when stored: one file's single chunk needs
            // no copy.)
            if (!chunkModel)
                chunkModel = std::make_unique<Model>();
            *chunkModel = model;
        }
        rc.Reset();
        chunkOpen = true;
        chunkStart = encPos;
        chunkUnpacked = 0;
    }

    bool EndChunk() {
        chunkOpen = false;
        rc.Flush();
        const std::vector<uint8_t>& packed = rc.Out();
        uint32_t u = chunkUnpacked;
        uint32_t rawCost = u + 3 * ((u + 0xFFFF) >> 16);
        uint32_t lzmaCost = static_cast<uint32_t>(packed.size()) + (resetKind >= 2 ? 6 : 5);
        const uint8_t* raw = mf.Data() + (chunkStart - mf.BufStream());
        if (u == 0)
            return true;
        if (lzmaCost >= rawCost || packed.size() > (1u << 16)) {
            // Stored as it is. The decoder's model did not see this data: ours goes back to
            // where it was at the chunk's start, and the next LZMA chunk goes on from there
            // (starting afresh would cost the model's learning at every stored stretch).
            for (uint32_t off = 0; off < u; off += 1u << 16) {
                uint32_t n = std::min<uint32_t>(u - off, 1u << 16);
                uint8_t h[3] = {static_cast<uint8_t>(dictDone ? 2 : 1),
                                static_cast<uint8_t>((n - 1) >> 8), static_cast<uint8_t>(n - 1)};
                dictDone = true;
                if (!Emit(h, 3) || !Emit(raw + off, n))
                    return false;
            }
            if (resetKind == 0)
                model = *chunkModel;
            return true;
        }
        uint32_t pk = static_cast<uint32_t>(packed.size()) - 1;
        uint8_t h[6] = {static_cast<uint8_t>(0x80 | (resetKind << 5) | ((u - 1) >> 16)),
                        static_cast<uint8_t>((u - 1) >> 8),
                        static_cast<uint8_t>(u - 1),
                        static_cast<uint8_t>(pk >> 8),
                        static_cast<uint8_t>(pk),
                        static_cast<uint8_t>((p.pb * 5 + p.lp) * 9 + p.lc)};
        if (!Emit(h, resetKind >= 2 ? 6 : 5) || !Emit(packed.data(), packed.size()))
            return false;
        dictDone = true;
        needProps = false;
        return true;
    }

    bool Emit(const uint8_t* d, size_t n) {
        packedTotal += n;
        return sink(d, n);
    }

    LzmaParams p;
    ByteSink sink;
    MatchFinder mf;
    Model model;
    std::unique_ptr<Model> chunkModel; // the model as the open chunk began
    Parser parser;
    DirectSource direct;
    RangeEncoder rc;
    std::vector<Step> steps;
    uint64_t encPos = 0;
    uint64_t chunkStart = 0;
    uint32_t chunkUnpacked = 0;
    uint32_t resetKind = 3;
    bool chunkOpen = false;
    bool dictDone = false;
    bool needProps = true;
    uint64_t packedTotal = 0;
    bool noMemory = false;

    // Two threads.
    static constexpr int kBlocks = 8;
    bool threaded = false;
    // Walks ahead only help when the threads run on cores of their own: sharing one, they
    // would take the match finder's time (a fifth longer on machine code).
    bool walkAhead = false;
    static bool TwoCores() {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof(set), &set) == 0)
            return CPU_COUNT(&set) >= 2;
        return std::thread::hardware_concurrency() >= 2;
    }
    std::thread coder;
    std::shared_mutex winMu;
    std::mutex qMu;
    std::condition_variable qCv;
    std::vector<std::unique_ptr<MatchBlock>> blocks;
    std::vector<MatchBlock*> freeBlocks;
    std::deque<MatchBlock*> full;
    MatchBlock* filling = nullptr;
    MatchBlock* reading = nullptr;
    uint32_t readAt = 0;
    uint64_t readPos = 0;  // stream position of the next match list read
    uint64_t parseEnd = 0; // where the data ends for the parse under way
    static constexpr uint32_t kCandAhead = 8;
    Match withCands[kMaxMatch + 3];
    uint64_t produced = 0;     // positions published (qMu)
    bool producerDone = false; // (qMu)
    bool stopping = false;     // (qMu)
    std::atomic<bool> failed{false};
    std::atomic<uint64_t> dataEnd{0};
};

Lzma2Encoder::Lzma2Encoder(const LzmaParams& params, ByteSink sink)
    : impl_(std::make_unique<Impl>(params, std::move(sink))) {}

Lzma2Encoder::~Lzma2Encoder() = default;

bool Lzma2Encoder::Init(uint64_t totalSize) {
    if (!impl_->Init(totalSize)) {
        noMemory = true;
        return false;
    }
    return true;
}

bool Lzma2Encoder::Write(const uint8_t* data, size_t size) {
    bool ok = impl_->Write(data, size);
    noMemory = impl_->noMemory;
    return ok;
}

bool Lzma2Encoder::Finish() {
    return impl_->Finish();
}

uint8_t Lzma2Encoder::DictProp() const {
    return Lzma2DictProp(impl_->p.dictSize);
}

uint64_t Lzma2Encoder::Packed() const {
    return impl_->packedTotal;
}

} // namespace szc
