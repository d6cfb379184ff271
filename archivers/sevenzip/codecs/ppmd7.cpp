// PPMd variant H. The model lives in one block of memory addressed by 32-bit offsets: raw
// symbol text grows from the bottom, 12-byte units (contexts and state arrays) are taken from
// the top and from free lists. When the block is full the model starts over. Encoder and decoder
// run the same model, so every decision below (allocation order included, since it decides when
// the memory runs out) must be the same on both sides and the same as in other PPMd H coders.
#include "ppmd7.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <new>

namespace szc {

namespace {

// One allocation unit: a Context fills one, and a state array of n symbols takes (n + 1) / 2
// units, since each State is 6 bytes.
constexpr unsigned kUnitSize = 12;
// Blocks come in 38 size classes with 1, 2, 3, 4, 6, 8, 10, 12, 15, ... 24, 28, ... up to 128
// units. Each class has its own free list.
constexpr unsigned kNumIndexes = 38;
// A state's frequency above this sends its context through Rescale, which keeps every frequency
// inside a byte.
constexpr unsigned kMaxFreq = 124;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
// This is 1 << 14. Binary contexts keep 14-bit probabilities, which the range coders apply as
// (range >> 14) * prob.
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
// Both range coders shift a byte whenever range drops below 2^24, so at least 24 bits of precision
// remain.
constexpr uint32_t kTop = 1u << 24;
constexpr size_t kHugePage = 2u << 20;
// A model block of at least this size is placed on huge-page boundaries and advised for huge
// pages.
constexpr size_t kHugeModel = 4u << 20;

// Indexed by prob >> 10 of a binary context's 14-bit probability after a miss, so 16 slots cover
// 0..16383. The value becomes initEsc_, which UpdateModel adds to the total when a one-symbol
// context grows to two.
constexpr uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
// Restart fills binSumm_ column k, and every eighth column after it, from entry k divided by the
// row number plus 2.
constexpr uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                     0x64A1, 0x5ABC, 0x6632, 0x6051};

// A symbol with its frequency and the context that follows it (or a text position).
struct __attribute__((may_alias)) State {
    uint8_t symbol;
    uint8_t freq;
    // The successor is split into two 16-bit halves so the struct keeps 2-byte alignment and stays
    // 6 bytes. 0 means none yet. A value at or below the current text position is a text offset; a
    // larger one is a context in the unit area.
    uint16_t successorLow;
    uint16_t successorHigh;
};
static_assert(sizeof(State) == 6);

// A context. With one symbol its state sits in place of summFreq and stats (at offset 2).
struct __attribute__((may_alias)) Context {
    uint16_t numStats;
    // The sum of the states' frequencies plus the weight left for an escape.
    uint16_t summFreq;
    uint32_t stats;
    // Offset of the next shorter context; 0 only at the order-0 root.
    uint32_t suffix;
};
static_assert(sizeof(Context) == kUnitSize);

// A free block while free blocks are being merged; stamp 0 marks it free (a context's
// numStats and a state's freq are never 0, so a used block never reads as free).
struct __attribute__((may_alias)) FreeNode {
    uint16_t stamp;
    uint16_t nu;
    uint32_t next;
};

// An adaptive escape estimate for one cell of see_. summ holds the mean scaled by 2^shift.
struct See {
    uint16_t summ;
    uint8_t shift;
    uint8_t count;

    // Returns summ >> shift, at least 1, and takes it out of summ. Escape coding later adds the
    // coded total back, so summ follows a running average. Example: summ 80 with shift 3 returns
    // 10 and leaves 70.
    uint32_t TakeMean() {
        unsigned r = summ >> shift;
        summ = static_cast<uint16_t>(summ - r);
        return r + (r == 0);
    }
    void Update() {
        // Once count runs out while shift is below 7, summ and shift both grow by one bit, so the
        // mean is unchanged. count then restarts at 3 << old shift (shift 3 gives 24), and the
        // estimate adapts ever more slowly.
        if (shift < kPeriodBits && --count == 0) {
            summ = static_cast<uint16_t>(summ << 1);
            count = static_cast<uint8_t>(3u << shift++);
        }
    }
};

inline uint32_t Successor(const State* s) {
    return s->successorLow | (static_cast<uint32_t>(s->successorHigh) << 16);
}
inline void SetSuccessor(State* s, uint32_t v) {
    s->successorLow = static_cast<uint16_t>(v);
    s->successorHigh = static_cast<uint16_t>(v >> 16);
}
inline State* OneState(Context* c) {
    // A one-symbol context keeps its state in place of summFreq (symbol, freq) and stats
    // (successor), so it needs no state array.
    return reinterpret_cast<State*>(reinterpret_cast<uint8_t*>(c) + 2);
}
inline void SwapStates(State* a, State* b) {
    State t = *a;
    *a = *b;
    *b = t;
}

struct Tables {
    uint8_t indx2Units[kNumIndexes];
    uint8_t units2Indx[128];
    uint8_t ns2Indx[256];
    uint8_t ns2BSIndx[256];
    uint8_t hb2Flag[256];

    Tables() {
        unsigned k = 0;
        for (unsigned i = 0; i < kNumIndexes; i++) {
            // The first four classes grow by one unit, the next four by two, the next four by
            // three and the remaining 26 by four: 4 + 8 + 12 + 104 = 128. units2Indx maps each
            // count to the smallest class that holds it, so 5 units map to the 6-unit class.
            unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
            while (step--)
                units2Indx[k++] = static_cast<uint8_t>(i);
            indx2Units[i] = static_cast<uint8_t>(k);
        }
        // Indexed by a suffix context's numStats - 1, this gives BinProb's column offset 0, 2, 4
        // or 6.
        ns2BSIndx[0] = 0;
        ns2BSIndx[1] = 2;
        std::fill(ns2BSIndx + 2, ns2BSIndx + 11, 4);
        std::fill(ns2BSIndx + 11, ns2BSIndx + 256, 6);
        for (unsigned i = 0; i < 3; i++)
            ns2Indx[i] = static_cast<uint8_t>(i);
        // ns2Indx gives 0, 1, 2 for counts 0..2, then runs of length 1, 2, 3, ... for values 3, 4,
        // 5, .... The 253 entries from 3 to 255 are used up exactly by values 3..24, so the
        // largest value is 24, the last row of see_.
        unsigned m = 3, left = 1;
        for (unsigned i = 3; i < 256; i++) {
            ns2Indx[i] = static_cast<uint8_t>(m);
            if (--left == 0)
                left = ++m - 2;
        }
        // The flag is 0 below symbol 0x40 and 8 from 0x40 up. Both BinProb and MakeEscFreq use it
        // as a column offset.
        std::fill(hb2Flag, hb2Flag + 0x40, 0);
        std::fill(hb2Flag + 0x40, hb2Flag + 0x100, 8);
    }
};

const Tables kTables;

} // namespace

// Holds the whole model inside one block. EncodeSymbol and DecodeSymbol each code one symbol and
// then update the model by the same steps. Allocate and then Init must come before any coding.
class PpmdModel {
public:
    ~PpmdModel() { std::free(mem_); }

    bool Allocate(uint32_t size) {
        // Example: size 1000003 gives offset 1, so the unit area's top lands at offset 1000004, a
        // multiple of 4. Every unit carved down from it is then 4-byte aligned.
        alignOffset_ = (4 - size) & 3;
        // One spare unit past the end keeps every read of a unit inside the block.
        const size_t bytes = static_cast<size_t>(alignOffset_) + size + kUnitSize;
        if (bytes >= kHugeModel) {
            // The model is read all over at random: with small pages nearly every step of the
            // coder misses the address cache, so a large model asks for huge pages (where the
            // system offers them on request; elsewhere this changes nothing).
            const size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
            // aligned_alloc needs a size that is a multiple of the alignment, hence the rounding
            // above.
            mem_ = static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded));
            if (mem_)
                madvise(mem_, rounded, MADV_HUGEPAGE);
        } else {
            mem_ = static_cast<uint8_t*>(std::malloc(bytes));
        }
        if (!mem_)
            return false;
        // size_ counts neither the alignment offset nor the spare unit. Restart lays out text and
        // units within exactly size_ bytes.
        size_ = size;
        return true;
    }

    void Init(unsigned order) {
        // Init must follow a successful Allocate, since Restart writes into mem_.
        maxOrder_ = order;
        Restart();
    }

    template <class Enc> void EncodeSymbol(Enc& rc, unsigned symbol);
    template <class Dec> int DecodeSymbol(Dec& rc);

private:
    uint32_t Ref(const void* p) const {
        // Contexts, state arrays and text positions are all stored as 32-bit offsets from mem_.
        return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - mem_);
    }
    Context* Ctx(uint32_t ref) const { return reinterpret_cast<Context*>(mem_ + ref); }
    State* Stats(const Context* c) const { return reinterpret_cast<State*>(mem_ + c->stats); }
    unsigned I2U(unsigned indx) const { return kTables.indx2Units[indx]; }
    // nu must lie in 1..128.
    unsigned U2I(unsigned nu) const { return kTables.units2Indx[nu - 1]; }

    // ---- Memory ----------------------------------------------------------------------------
    void InsertNode(void* node, unsigned indx) {
        *static_cast<uint32_t*>(node) = freeList_[indx];
        // Free lists are last-in first-out. A freed block's first 4 bytes hold the next offset,
        // and 0 ends the list.
        freeList_[indx] = Ref(node);
    }
    void* RemoveNode(unsigned indx) {
        // Callers check first that the list is not empty.
        uint32_t* node = reinterpret_cast<uint32_t*>(mem_ + freeList_[indx]);
        freeList_[indx] = *node;
        return node;
    }
    // Returns the tail of a block of oldIndx units beyond its first newIndx units to the lists.
    void SplitBlock(void* ptr, unsigned oldIndx, unsigned newIndx) {
        // Example: cutting a 12-unit block to 4 units leaves 8, an exact class, as one node. A
        // tail of 5 units, which is no class, goes back as 4 units plus 1.
        unsigned nu = I2U(oldIndx) - I2U(newIndx);
        uint8_t* p = static_cast<uint8_t*>(ptr) + I2U(newIndx) * kUnitSize;
        unsigned i = U2I(nu);
        if (I2U(i) != nu) {
            unsigned k = I2U(--i);
            InsertNode(p + k * kUnitSize, nu - k - 1);
        }
        InsertNode(p, i);
    }
    void GlueFreeBlocks();
    void* AllocUnitsRare(unsigned indx);
    void* AllocUnits(unsigned indx) {
        // Blocks are taken from the class's free list first, then from the bottom of the untouched
        // gap, and only then from AllocUnitsRare.
        if (freeList_[indx] != 0)
            return RemoveNode(indx);
        uint32_t bytes = I2U(indx) * kUnitSize;
        // State arrays grow up from loUnit_, while CreateSuccessors takes contexts down from
        // hiUnit_, so both draw on the same gap.
        if (static_cast<uint32_t>(hiUnit_ - loUnit_) >= bytes) {
            uint8_t* p = loUnit_;
            loUnit_ += bytes;
            return p;
        }
        return AllocUnitsRare(indx);
    }

    // ---- Model -----------------------------------------------------------------------------
    // The context a found symbol leads to is read right after the model's update: asking for
    // it now overlaps the wait for memory with that work.
    void Prefetch(const State* s) const { __builtin_prefetch(mem_ + Successor(s)); }
    void Restart();
    Context* CreateSuccessors();
    void UpdateModel();
    void Rescale();
    void NextContext() {
        // At full order, a successor above text_ is already a real context and becomes current
        // directly. A text offset, or a lower order, needs UpdateModel.
        Context* c = Ctx(Successor(found_));
        if (orderFall_ == 0 && reinterpret_cast<uint8_t*>(c) > text_)
            minContext_ = maxContext_ = c;
        else
            UpdateModel();
    }
    void Update1() {
        State* s = found_;
        unsigned freq = s->freq + 4u;
        minContext_->summFreq = static_cast<uint16_t>(minContext_->summFreq + 4);
        s->freq = static_cast<uint8_t>(freq);
        // Swapping with the previous state keeps frequent symbols near the front, where the search
        // finds them first. found_ follows the moved state.
        if (freq > s[-1].freq) {
            SwapStates(s, s - 1);
            found_ = --s;
            if (freq > kMaxFreq)
                Rescale();
        }
        NextContext();
    }
    void Update1First() {
        State* s = found_;
        Context* mc = minContext_;
        // prevSuccess_ is set when the first symbol held more than half the context's total. It
        // feeds BinProb's column and lengthens the run.
        prevSuccess_ = (2u * s->freq > mc->summFreq) ? 1 : 0;
        runLength_ += static_cast<int32_t>(prevSuccess_);
        mc->summFreq = static_cast<uint16_t>(mc->summFreq + 4);
        unsigned freq = s->freq + 4u;
        s->freq = static_cast<uint8_t>(freq);
        if (freq > kMaxFreq)
            Rescale();
        NextContext();
    }
    void Update2() {
        State* s = found_;
        unsigned freq = s->freq + 4u;
        // After an escape, the run restarts from initRL_. UpdateModel always runs so the symbol is
        // added to the contexts it escaped from.
        runLength_ = initRL_;
        minContext_->summFreq = static_cast<uint16_t>(minContext_->summFreq + 4);
        s->freq = static_cast<uint8_t>(freq);
        if (freq > kMaxFreq)
            Rescale();
        UpdateModel();
    }
    void UpdateBin() {
        State* s = found_;
        // The single state's freq climbs by 1 up to 128, which keeps BinProb's row within 0..127.
        s->freq = static_cast<uint8_t>(s->freq + (s->freq < 128 ? 1 : 0));
        prevSuccess_ = 1;
        runLength_++;
        NextContext();
    }
    uint16_t& BinProb() {
        State* s = OneState(minContext_);
        hiBitsFlag_ = kTables.hb2Flag[found_->symbol];
        // The column sums prevSuccess_ (0 or 1), the suffix size (0..6), the previous symbol's
        // flag (0 or 8), 16 when this state's symbol is 0x40 or above, and 32 while runLength_ is
        // negative (its sign bits survive the shift). The largest sum is 63.
        unsigned col = prevSuccess_ + kTables.ns2BSIndx[Ctx(minContext_->suffix)->numStats - 1] +
                       hiBitsFlag_ + 2u * kTables.hb2Flag[s->symbol] +
                       ((static_cast<uint32_t>(runLength_ >> 26)) & 0x20);
        return binSumm_[s->freq - 1][col];
    }
    See* MakeEscFreq(unsigned numMasked, uint32_t& escFreq) {
        Context* mc = minContext_;
        unsigned numStats = mc->numStats;
        // The full 256-symbol context uses escape weight 1 and dummySee_, whose shift of 7 stops
        // Update from ever changing it.
        if (numStats == 256) {
            escFreq = 1;
            return &dummySee_;
        }
        unsigned nonMasked = numStats - numMasked;
        See* see = &see_[kTables.ns2Indx[nonMasked - 1]][0];
        // Column bits: 1 when fewer symbols are unmasked than the suffix adds beyond this context,
        // 2 when summFreq is under 11 per symbol, 4 when most symbols are masked, plus 8 from
        // hiBitsFlag_. The column stays within 0..15.
        see += (nonMasked < static_cast<unsigned>(Ctx(mc->suffix)->numStats) - numStats) ? 1 : 0;
        see += 2 * (mc->summFreq < 11 * numStats ? 1 : 0);
        see += 4 * (numMasked > nonMasked ? 1 : 0);
        see += hiBitsFlag_;
        escFreq = see->TakeMean();
        return see;
    }

    uint8_t* mem_ = nullptr;
    uint32_t size_ = 0;
    uint32_t alignOffset_ = 0;
    // The next free byte of raw symbol text, growing up toward unitsStart_. Reaching it restarts
    // the model.
    uint8_t* text_ = nullptr;
    // The bottom of the unit area. AllocUnitsRare may lower it into the text area.
    uint8_t* unitsStart_ = nullptr;
    // loUnit_ and hiUnit_ bound the gap no allocation has touched yet.
    uint8_t* loUnit_ = nullptr;
    uint8_t* hiUnit_ = nullptr;
    // At 0, the next rare allocation merges free blocks and sets this to 255. Each later fallback
    // to the text area counts it down.
    uint32_t glueCount_ = 0;
    uint32_t freeList_[kNumIndexes] = {};

    Context* minContext_ = nullptr;
    Context* maxContext_ = nullptr;
    State* found_ = nullptr;
    // How many orders the current context lies below the longest one; 0 means the model is at full
    // order.
    unsigned orderFall_ = 0;
    unsigned initEsc_ = 0;
    unsigned prevSuccess_ = 0;
    unsigned maxOrder_ = 0;
    unsigned hiBitsFlag_ = 0;
    // Starts negative from initRL_ and grows with each first-symbol or binary hit. Its sign
    // selects half of binSumm_'s columns.
    int32_t runLength_ = 0;
    int32_t initRL_ = 0;

    // Binary-context probabilities, one row per state freq minus 1 and 64 columns chosen by
    // BinProb.
    uint16_t binSumm_[128][64];
    // Escape estimates: 25 rows from ns2Indx, 16 columns from MakeEscFreq.
    See see_[25][16];
    See dummySee_;
};

void PpmdModel::Restart() {
    std::memset(freeList_, 0, sizeof(freeList_));
    text_ = mem_ + alignOffset_;
    hiUnit_ = text_ + size_;
    // Units get 7/8 of the block, rounded to whole units. Example: 2^24 bytes gives 2097152 / 12 =
    // 174762, times 7 is 1223334 units (14680008 bytes), and the text keeps the remaining 2097208
    // bytes.
    loUnit_ = unitsStart_ = hiUnit_ - size_ / 8 / kUnitSize * 7 * kUnitSize;
    glueCount_ = 0;

    orderFall_ = maxOrder_;
    // Example: order 6 gives a run start of -7; any order of 12 or more gives -13.
    runLength_ = initRL_ = -static_cast<int32_t>(maxOrder_ < 12 ? maxOrder_ : 12) - 1;
    prevSuccess_ = 0;

    // The order-0 context holds all 256 symbols; it takes the topmost unit.
    hiUnit_ -= kUnitSize;
    Context* root = reinterpret_cast<Context*>(hiUnit_);
    State* s = reinterpret_cast<State*>(loUnit_);
    // The root's 256 states fill 128 units from the bottom of the unit area.
    loUnit_ += kUnitSize * 128;
    minContext_ = maxContext_ = root;
    found_ = s;
    root->numStats = 256;
    root->summFreq = 257;
    root->stats = Ref(s);
    root->suffix = 0;
    for (unsigned i = 0; i < 256; i++) {
        s[i].symbol = static_cast<uint8_t>(i);
        s[i].freq = 1;
        SetSuccessor(&s[i], 0);
    }

    for (unsigned i = 0; i < 128; i++)
        for (unsigned k = 0; k < 8; k++) {
            // Every row divides the same eight entries by a larger number, so higher freq rows
            // start closer to kBinScale.
            uint16_t v = static_cast<uint16_t>(kBinScale - kInitBinEsc[k] / (i + 2));
            for (unsigned m = 0; m < 64; m += 8)
                binSumm_[i][k + m] = v;
        }
    for (unsigned i = 0; i < 25; i++)
        for (unsigned k = 0; k < 16; k++) {
            // Each estimate starts with shift 3 and mean 5 * row + 10, so row 0 gives summ 80.
            see_[i][k].shift = kPeriodBits - 4;
            see_[i][k].summ = static_cast<uint16_t>((5 * i + 10) << see_[i][k].shift);
            see_[i][k].count = 4;
        }
    dummySee_.summ = 0;
    dummySee_.shift = kPeriodBits;
    dummySee_.count = 64;
}

// Merges neighbouring free blocks and refills the free lists. The lists are walked in a fixed
// order (last list first, each list from its last entry) so that the refilled lists come out in
// the order every PPMd H coder produces.
void PpmdModel::GlueFreeBlocks() {
    // Merging is reset here so that AllocUnitsRare calls GlueFreeBlocks again only after 255 more
    // fallbacks to the text area.
    glueCount_ = 255;
    // A used stamp where the free area between the unit heaps begins stops a merge there. The
    // topmost unit is always the root context, so merging never runs off the block.
    if (loUnit_ != hiUnit_)
        reinterpret_cast<FreeNode*>(loUnit_)->stamp = 1;

    // Chain every free block, newest list entry of the last list first.
    uint32_t head = 0;
    for (unsigned i = 0; i < kNumIndexes; i++) {
        uint32_t next = freeList_[i];
        freeList_[i] = 0;
        while (next != 0) {
            FreeNode* node = reinterpret_cast<FreeNode*>(mem_ + next);
            uint32_t cur = next;
            next = *reinterpret_cast<uint32_t*>(node);
            // The list link in the block's first 4 bytes is read into next before stamp and nu
            // overwrite it.
            node->stamp = 0;
            node->nu = static_cast<uint16_t>(I2U(i));
            node->next = head;
            head = cur;
        }
    }

    // Each block swallows the free blocks right after it; swallowed ones get nu 0 and leave
    // the chain when the walk reaches them. (Those swallowed after the walk passed them stay,
    // with nu 0, and are passed over again below before anything is written into them.)
    uint32_t* prev = &head;
    for (uint32_t n = head; n != 0;) {
        FreeNode* node = reinterpret_cast<FreeNode*>(mem_ + n);
        n = node->next;
        uint32_t nu = node->nu;
        // A block swallowed earlier drops out of the chain here, and prev is left pointing at the
        // last kept block.
        if (nu == 0) {
            *prev = n;
            continue;
        }
        prev = &node->next;
        for (;;) {
            FreeNode* after =
                reinterpret_cast<FreeNode*>(reinterpret_cast<uint8_t*>(node) + nu * kUnitSize);
            nu += after->nu;
            // Merging stops at a used block or when the size would overflow nu's 16 bits. nu is
            // only stored back when the merge is taken.
            if (after->stamp != 0 || nu >= 0x10000)
                break;
            node->nu = static_cast<uint16_t>(nu);
            after->nu = 0;
        }
    }

    // Back into the lists, cut into the sizes the lists hold.
    for (uint32_t n = head; n != 0;) {
        uint8_t* node = mem_ + n;
        FreeNode* fn = reinterpret_cast<FreeNode*>(node);
        n = fn->next;
        unsigned nu = fn->nu;
        if (nu == 0)
            continue;
        // Runs longer than 128 units, the largest class, go back as 128-unit pieces.
        for (; nu > 128; nu -= 128, node += 128 * kUnitSize)
            InsertNode(node, kNumIndexes - 1);
        // A remainder of 5 units goes back as a 4-unit block and a 1-unit tail, as in SplitBlock.
        unsigned i = U2I(nu);
        if (I2U(i) != nu) {
            unsigned k = I2U(--i);
            InsertNode(node + k * kUnitSize, nu - k - 1);
        }
        InsertNode(node, i);
    }
}

void* PpmdModel::AllocUnitsRare(unsigned indx) {
    if (glueCount_ == 0) {
        GlueFreeBlocks();
        // Merging may have filled the wanted list. Otherwise the search goes on to larger classes.
        if (freeList_[indx] != 0)
            return RemoveNode(indx);
    }
    unsigned i = indx;
    do {
        // This takes the smallest larger class that has a free block, then returns its surplus to
        // the lists via SplitBlock.
        if (++i == kNumIndexes) {
            // No bigger free block either: take the units from the top of the text area.
            uint32_t bytes = I2U(indx) * kUnitSize;
            glueCount_--;
            // The strict comparison leaves at least one byte between text_ and the unit area. Null
            // makes the caller restart the model.
            if (static_cast<uint32_t>(unitsStart_ - text_) > bytes) {
                unitsStart_ -= bytes;
                return unitsStart_;
            }
            return nullptr;
        }
    } while (freeList_[i] == 0);
    void* block = RemoveNode(i);
    SplitBlock(block, i, indx);
    return block;
}

// Gives the contexts on the path just walked a successor context for the found symbol,
// creating the missing ones. Null when the memory is exhausted.
Context* PpmdModel::CreateSuccessors() {
    Context* c = minContext_;
    // This is a text offset just past where the found symbol occurred before. Every suffix state
    // still pointing at it needs a real context.
    const uint32_t upBranch = Successor(found_);
    State* ps[kPpmdMaxOrder + 1];
    unsigned numPs = 0;
    // Off full order, found_ itself still points into the text and gets a new context too. At full
    // order, the caller sets found_'s successor from the returned context.
    if (orderFall_ != 0)
        ps[numPs++] = found_;

    while (c->suffix) {
        c = Ctx(c->suffix);
        State* s;
        if (c->numStats != 1) {
            const uint8_t sym = found_->symbol;
            for (s = Stats(c); s->symbol != sym; s++) {
            }
        } else {
            s = OneState(c);
        }
        uint32_t succ = Successor(s);
        // The first suffix state with a different successor already leads to a context, which
        // becomes the base that the new chain hangs from.
        if (succ != upBranch) {
            c = Ctx(succ);
            if (numPs == 0)
                return c;
            break;
        }
        ps[numPs++] = s;
    }

    // The new contexts predict the symbol that followed in the text.
    const uint8_t newSym = mem_[upBranch];
    const uint32_t newSucc = upBranch + 1;
    uint8_t newFreq;
    if (c->numStats == 1) {
        newFreq = OneState(c)->freq;
    } else {
        State* s;
        for (s = Stats(c); s->symbol != newSym; s++) {
        }
        // Example: freq 21 in a two-symbol context with summFreq 40 gives cf 20 and s0 18. Since
        // 40 > 18, newFreq is 1 + 93 / 36 = 3. A small cf gives 1 or 2.
        uint32_t cf = s->freq - 1u;
        uint32_t s0 = c->summFreq - c->numStats - cf;
        newFreq = static_cast<uint8_t>(
            1 + ((2 * cf <= s0) ? (5 * cf > s0 ? 1 : 0) : (2 * cf + 3 * s0 - 1) / (2 * s0)));
    }

    do {
        Context* c1;
        // Contexts come from the top of the gap, then the 1-unit free list, then the rare path.
        // This order decides when memory runs out, so the decoder must follow it exactly.
        if (hiUnit_ != loUnit_) {
            hiUnit_ -= kUnitSize;
            c1 = reinterpret_cast<Context*>(hiUnit_);
        } else if (freeList_[0] != 0) {
            c1 = static_cast<Context*>(RemoveNode(0));
        } else {
            c1 = static_cast<Context*>(AllocUnitsRare(0));
            if (!c1)
                return nullptr;
        }
        c1->numStats = 1;
        State* one = OneState(c1);
        one->symbol = newSym;
        one->freq = newFreq;
        SetSuccessor(one, newSucc);
        c1->suffix = Ref(c);
        // States pop shortest context first. Each new context becomes the suffix of the next
        // longer one, and every collected state points at its new context.
        SetSuccessor(ps[--numPs], Ref(c1));
        c = c1;
    } while (numPs != 0);
    return c;
}

// Called after each coded symbol that does not continue at full order. It raises the symbol in the
// next shorter context, picks the next current context, and adds the symbol to every longer
// context that escaped.
void PpmdModel::UpdateModel() {
    const uint8_t fSymbol = found_->symbol;
    // kMaxFreq / 4 is 31: only symbols still rare here get this boost.
    if (found_->freq < kMaxFreq / 4 && minContext_->suffix != 0) {
        // The symbol also gains a little in the next shorter context.
        Context* c = Ctx(minContext_->suffix);
        if (c->numStats == 1) {
            State* s = OneState(c);
            if (s->freq < 32)
                s->freq++;
        } else {
            State* s = Stats(c);
            if (s->symbol != fSymbol) {
                do
                    s++;
                while (s->symbol != fSymbol);
                if (s[0].freq >= s[-1].freq) {
                    SwapStates(s, s - 1);
                    s--;
                }
            }
            // The boost stops below 115, which keeps Rescale's trigger for that context unchanged.
            if (s->freq < kMaxFreq - 9) {
                s->freq = static_cast<uint8_t>(s->freq + 2);
                c->summFreq = static_cast<uint16_t>(c->summFreq + 2);
            }
        }
    }

    if (orderFall_ == 0) {
        minContext_ = maxContext_ = CreateSuccessors();
        if (!minContext_) {
            Restart();
            return;
        }
        SetSuccessor(found_, Ref(minContext_));
        return;
    }

    *text_++ = fSymbol;
    // Text running into the unit area means the block is full, and the model starts over.
    if (text_ >= unitsStart_) {
        Restart();
        return;
    }
    uint32_t maxSuccessor = Ref(text_);
    uint32_t minSuccessor = Successor(found_);
    // A nonzero successor at or below the text position is still a text offset. One above it is
    // already a context.
    if (minSuccessor) {
        if (minSuccessor <= maxSuccessor) {
            // The successor is still a text position: make real contexts of it.
            Context* cs = CreateSuccessors();
            if (!cs) {
                Restart();
                return;
            }
            minSuccessor = Ref(cs);
        }
        if (--orderFall_ == 0) {
            maxSuccessor = minSuccessor;
            // On reaching full order, the longer contexts point at the new context instead of the
            // text. The byte just written is taken back when a longer context will be linked to
            // the new one.
            text_ -= (maxContext_ != minContext_) ? 1 : 0;
        }
    } else {
        // A symbol seen here for the first time points at the text that follows, and the current
        // context stays the same.
        SetSuccessor(found_, maxSuccessor);
        minSuccessor = Ref(minContext_);
    }

    Context* mc = minContext_;
    Context* c = maxContext_;
    minContext_ = maxContext_ = Ctx(minSuccessor);
    if (c == mc)
        return;

    // Add the symbol to every longer context it escaped from.
    const unsigned ns = mc->numStats;
    // s0 is the current context's total minus one per symbol and minus the found symbol's extra
    // weight. It scales the new states' frequencies.
    const unsigned s0 = mc->summFreq - ns - (found_->freq - 1u);
    do {
        unsigned ns1 = c->numStats;
        uint32_t sum;
        if (ns1 != 1) {
            // An even count means the array's last unit is full. Example: 8 states in 4 units move
            // to the 6-unit class, while 10 states in 5 units already sit in a 6-unit block with
            // room.
            if ((ns1 & 1) == 0) {
                // The state array is full: move it to a block one unit larger when its size
                // class changes.
                unsigned oldNU = ns1 >> 1;
                unsigned i = U2I(oldNU);
                if (i != U2I(oldNU + 1)) {
                    void* ptr = AllocUnits(i + 1);
                    if (!ptr) {
                        Restart();
                        return;
                    }
                    void* oldPtr = Stats(c);
                    std::memcpy(ptr, oldPtr, oldNU * kUnitSize);
                    InsertNode(oldPtr, i);
                    c->stats = Ref(ptr);
                }
            }
            sum = c->summFreq;
            // The context gets 1 extra escape weight when it has under half the symbols of the
            // found context. It gets 2 more when it has at most a quarter and its total is at most
            // 8 per symbol.
            sum += (2 * ns1 < ns ? 1u : 0u) +
                   2u * ((4 * ns1 <= ns ? 1u : 0u) & (sum <= 8 * ns1 ? 1u : 0u));
        } else {
            State* s = static_cast<State*>(AllocUnits(0));
            if (!s) {
                Restart();
                return;
            }
            State* one = OneState(c);
            unsigned freq = one->freq;
            s->symbol = one->symbol;
            s->successorLow = one->successorLow;
            s->successorHigh = one->successorHigh;
            c->stats = Ref(s);
            // Turning a one-state context into an array doubles the old freq below 30, else sets
            // it to 120.
            freq = freq < kMaxFreq / 4 - 1 ? freq * 2 : kMaxFreq - 4;
            s->freq = static_cast<uint8_t>(freq);
            sum = freq + initEsc_ + (ns > 3 ? 1 : 0);
        }

        State* s = Stats(c) + ns1;
        // Example: sum 10, found freq 2 and s0 20 give cf 64 and sf 30. 64 is under 180, so the
        // new state gets 1 + 1 + 0 = 2, and the total grows by 3 to 13.
        uint32_t cf = 2 * (sum + 6) * static_cast<uint32_t>(found_->freq);
        uint32_t sf = static_cast<uint32_t>(s0) + sum;
        s->symbol = fSymbol;
        c->numStats = static_cast<uint16_t>(ns1 + 1);
        SetSuccessor(s, maxSuccessor);
        if (cf < 6 * sf) {
            cf = 1 + (cf > sf ? 1 : 0) + (cf >= 4 * sf ? 1 : 0);
            sum += 3;
        } else {
            cf = 4 + (cf >= 9 * sf ? 1 : 0) + (cf >= 12 * sf ? 1 : 0) + (cf >= 15 * sf ? 1 : 0);
            sum += cf;
        }
        c->summFreq = static_cast<uint16_t>(sum);
        s->freq = static_cast<uint8_t>(cf);
        c = Ctx(c->suffix);
    } while (c != mc);
}

// Halves the frequencies of the current context, keeping the states sorted and dropping the
// ones that fall to zero.
void PpmdModel::Rescale() {
    Context* mc = minContext_;
    State* stats = Stats(mc);
    // The found state moves to the front so the halving below starts from it.
    State* s = found_;
    if (s != stats) {
        State tmp = *s;
        do
            s[0] = s[-1];
        while (--s != stats);
        *s = tmp;
    }

    unsigned sumFreq = s->freq;
    unsigned escFreq = mc->summFreq - sumFreq;
    // With the model off full order, halving rounds up and no state drops to 0. At full order,
    // freq 1 halves to 0 and the state is removed.
    const unsigned adder = orderFall_ != 0 ? 1 : 0;
    // The first state gets 4 extra before halving, since it is the one that just overflowed.
    sumFreq = (sumFreq + 4 + adder) >> 1;
    s->freq = static_cast<uint8_t>(sumFreq);
    unsigned i = mc->numStats - 1u;
    do {
        unsigned freq = (++s)->freq;
        escFreq -= freq;
        freq = (freq + adder) >> 1;
        sumFreq += freq;
        s->freq = static_cast<uint8_t>(freq);
        // Halving can break the order, so an insertion step moves the state back past smaller
        // ones.
        if (freq > s[-1].freq) {
            State tmp = *s;
            State* s1 = s;
            do
                s1[0] = s1[-1];
            while (--s1 != stats && freq > s1[-1].freq);
            *s1 = tmp;
        }
    } while (--i);

    if (s->freq == 0) {
        i = 0;
        do
            i++;
        while ((--s)->freq == 0);
        escFreq += i;
        const unsigned numStats = mc->numStats;
        const unsigned numStatsNew = numStats - i;
        mc->numStats = static_cast<uint16_t>(numStatsNew);
        // n0 is the array's old size in units; n1 is the size after the zero states are dropped.
        const unsigned n0 = (numStats + 1) >> 1;
        // With one state left, escFreq is halved until it reaches 1 while freq halves rounding up.
        // The state moves into the context itself and the array is freed.
        if (numStatsNew == 1) {
            unsigned freq = stats->freq;
            do {
                escFreq >>= 1;
                freq = (freq + 1) >> 1;
            } while (escFreq > 1);
            State* one = OneState(mc);
            *one = *stats;
            one->freq = static_cast<uint8_t>(freq);
            found_ = one;
            InsertNode(stats, U2I(n0));
            return;
        }
        const unsigned n1 = (numStatsNew + 1) >> 1;
        // The array moves or shrinks only when its size class changes. A copy to a free block of
        // the new class comes first, else the block is split in place.
        if (n0 != n1) {
            unsigned i0 = U2I(n0), i1 = U2I(n1);
            if (i0 != i1) {
                if (freeList_[i1] != 0) {
                    void* ptr = RemoveNode(i1);
                    mc->stats = Ref(ptr);
                    std::memcpy(ptr, stats, n1 * kUnitSize);
                    InsertNode(stats, i0);
                } else {
                    SplitBlock(stats, i0, i1);
                }
            }
        }
    }
    // Example: frequencies 10, 6, 1 with summFreq 20 at full order halve to 7, 3, 0 with sum 10.
    // The dropped state leaves escFreq 4, so the total becomes 10 + 4 - 2 = 12.
    mc->summFreq = static_cast<uint16_t>(sumFreq + escFreq - (escFreq >> 1));
    found_ = Stats(mc);
}

template <class Enc> void PpmdModel::EncodeSymbol(Enc& rc, unsigned symbol) {
    uint8_t charMask[256];
    if (minContext_->numStats != 1) {
        State* s = Stats(minContext_);
        const unsigned summFreq = minContext_->summFreq;
        // A hit on the first state takes the range from 0. The counts before a state give its
        // start.
        if (s->symbol == symbol) {
            rc.Encode(0, s->freq, summFreq);
            found_ = s;
            Update1First();
            return;
        }
        prevSuccess_ = 0;
        uint32_t sum = s->freq;
        unsigned i = minContext_->numStats - 1u;
        do {
            if ((++s)->symbol == symbol) {
                rc.Encode(sum, s->freq, summFreq);
                found_ = s;
                Update1();
                return;
            }
            sum += s->freq;
        } while (--i);
        // found_ still holds the previously coded symbol, whose high-bit flag joins the escape
        // estimate's column.
        hiBitsFlag_ = kTables.hb2Flag[found_->symbol];
        std::memset(charMask, 0xFF, sizeof(charMask));
        charMask[s->symbol] = 0;
        i = minContext_->numStats - 1u;
        do
            charMask[(--s)->symbol] = 0;
        while (--i);
        // The escape takes what is left of the total above the symbols' frequencies.
        rc.Encode(sum, summFreq - sum, summFreq);
    } else {
        uint16_t& prob = BinProb();
        State* s = OneState(minContext_);
        if (s->symbol == symbol) {
            rc.EncodeBit0(prob);
            // The probability moves toward kBinScale by about 1/128 of the gap. Example: 8192
            // becomes 8192 + 128 - 64 = 8256 on a hit, and 8192 - 64 = 8128 on a miss.
            prob = static_cast<uint16_t>(prob + (1u << kIntBits) - ((prob + 32u) >> 7));
            found_ = s;
            UpdateBin();
            return;
        }
        rc.EncodeBit1(prob);
        prob = static_cast<uint16_t>(prob - ((prob + 32u) >> 7));
        initEsc_ = kExpEscape[prob >> 10];
        std::memset(charMask, 0xFF, sizeof(charMask));
        charMask[s->symbol] = 0;
        prevSuccess_ = 0;
    }

    for (;;) {
        // A suffix holding no more symbols than the context just left has nothing unmasked, so it
        // is passed over without coding.
        const unsigned numMasked = minContext_->numStats;
        do {
            orderFall_++;
            if (!minContext_->suffix)
                return; // escaped from the order-0 context: the end marker
            minContext_ = Ctx(minContext_->suffix);
        } while (minContext_->numStats == numMasked);

        uint32_t escFreq;
        See* see = MakeEscFreq(numMasked, escFreq);
        State* s = Stats(minContext_);
        uint32_t sum = 0;
        unsigned i = minContext_->numStats;
        do {
            const unsigned cur = s->symbol;
            if (cur == symbol) {
                const uint32_t low = sum;
                State* found = s;
                do {
                    // Masked symbols add 0, because charMask is 0x00 or 0xFF and freq fits in a
                    // byte. The rest of the array is summed so the total covers every unmasked
                    // symbol.
                    sum += s->freq & charMask[s->symbol];
                    s++;
                } while (--i);
                rc.Encode(low, found->freq, sum + escFreq);
                see->Update();
                found_ = found;
                Update2();
                return;
            }
            sum += s->freq & charMask[cur];
            charMask[cur] = 0;
            s++;
        } while (--i);
        // The escape is coded after all unmasked symbols. Their total plus the escape weight goes
        // back into the estimate.
        rc.Encode(sum, escFreq, sum + escFreq);
        see->summ = static_cast<uint16_t>(see->summ + sum + escFreq);
    }
}

// Returns the symbol, -1 for the end marker, -2 for a corrupt stream.
template <class Dec> int PpmdModel::DecodeSymbol(Dec& rc) {
    uint8_t charMask[256];
    if (minContext_->numStats != 1) {
        State* s = Stats(minContext_);
        const unsigned summFreq = minContext_->summFreq;
        // Threshold scales range_ by the total. Encode and Decode must then use the same start and
        // size the encoder used.
        const uint32_t count = rc.Threshold(summFreq);
        uint32_t hiCnt = s->freq;
        if (count < hiCnt) {
            Prefetch(s);
            rc.Decode(0, s->freq);
            found_ = s;
            const uint8_t sym = s->symbol;
            Update1First();
            return sym;
        }
        prevSuccess_ = 0;
        unsigned i = minContext_->numStats - 1u;
        do {
            if ((hiCnt += (++s)->freq) > count) {
                Prefetch(s);
                rc.Decode(hiCnt - s->freq, s->freq);
                found_ = s;
                const uint8_t sym = s->symbol;
                Update1();
                return sym;
            }
        } while (--i);
        // A count past the escape's range cannot come from a valid stream.
        if (count >= summFreq)
            return -2;
        hiBitsFlag_ = kTables.hb2Flag[found_->symbol];
        rc.Decode(hiCnt, summFreq - hiCnt);
        std::memset(charMask, 0xFF, sizeof(charMask));
        charMask[s->symbol] = 0;
        i = minContext_->numStats - 1u;
        do
            charMask[(--s)->symbol] = 0;
        while (--i);
    } else {
        uint16_t& prob = BinProb();
        // Both branches move prob exactly as EncodeSymbol does, so the two sides' tables stay
        // equal.
        if (rc.DecodeBit(prob) == 0) {
            Prefetch(OneState(minContext_));
            prob = static_cast<uint16_t>(prob + (1u << kIntBits) - ((prob + 32u) >> 7));
            found_ = OneState(minContext_);
            const uint8_t sym = found_->symbol;
            UpdateBin();
            return sym;
        }
        prob = static_cast<uint16_t>(prob - ((prob + 32u) >> 7));
        initEsc_ = kExpEscape[prob >> 10];
        std::memset(charMask, 0xFF, sizeof(charMask));
        charMask[OneState(minContext_)->symbol] = 0;
        prevSuccess_ = 0;
    }

    for (;;) {
        const unsigned numMasked = minContext_->numStats;
        do {
            orderFall_++;
            if (!minContext_->suffix)
                return -1;
            minContext_ = Ctx(minContext_->suffix);
        } while (minContext_->numStats == numMasked);

        // Holds the context's states; only the first n entries end up unmasked.
        State* ps[256];
        State* s = Stats(minContext_);
        uint32_t hiCnt = 0;
        // Collect the symbols not yet excluded by the longer contexts.
        unsigned n = 0;
        for (unsigned i = minContext_->numStats; i != 0; i--, s++) {
            const uint8_t m = charMask[s->symbol];
            hiCnt += s->freq & m;
            ps[n] = s;
            // ps[n] is overwritten until an unmasked state lands, so the first n entries are the
            // unmasked states in array order.
            n += m & 1;
        }
        // Every symbol here is already excluded: no valid stream escapes into such a context.
        if (n == 0)
            return -2;

        uint32_t freqSum;
        See* see = MakeEscFreq(numMasked, freqSum);
        freqSum += hiCnt;
        const uint32_t count = rc.Threshold(freqSum);
        if (count < hiCnt) {
            State** pps = ps;
            uint32_t acc = 0;
            // A count below hiCnt falls within some unmasked state's range, so this search ends
            // inside the first n entries.
            while ((acc += (*pps)->freq) <= count)
                pps++;
            s = *pps;
            Prefetch(s);
            rc.Decode(acc - s->freq, s->freq);
            see->Update();
            found_ = s;
            const uint8_t sym = s->symbol;
            Update2();
            return sym;
        }
        if (count >= freqSum)
            return -2;
        rc.Decode(hiCnt, freqSum - hiCnt);
        see->summ = static_cast<uint16_t>(see->summ + freqSum);
        // Each symbol escaped past is masked for the shorter contexts, matching the encoder's
        // masking.
        do
            charMask[ps[--n]->symbol] = 0;
        while (n != 0);
    }
}

// ---- Range coders -----------------------------------------------------------------------------

struct PpmdEncoder::RangeEncoder {
    // Kept in 64 bits so a carry from adding to the low 32 bits appears at bit 32 and is added
    // into the held bytes.
    uint64_t low = 0;
    uint32_t range = 0xFFFFFFFF;
    uint8_t cache = 0;
    // The held byte plus the 0xFF bytes after it that a later carry may still change. It starts at
    // 1, so the first output byte is the initial cache.
    uint64_t cacheSize = 1;
    std::vector<uint8_t>* out = nullptr;

    void ShiftLow() {
        // A top byte below 0xFF, or a carry, settles the held bytes. With a carry, the held 0xFF
        // bytes come out as 0x00 and the cache byte gains 1.
        if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32) != 0) {
            uint8_t carry = static_cast<uint8_t>(low >> 32);
            uint8_t b = cache;
            do {
                out->push_back(static_cast<uint8_t>(b + carry));
                b = 0xFF;
            } while (--cacheSize != 0);
            cache = static_cast<uint8_t>(static_cast<uint32_t>(low) >> 24);
        }
        cacheSize++;
        // Only the low 32 bits stay, shifted one byte; the carry was spent above.
        low = static_cast<uint32_t>(static_cast<uint32_t>(low) << 8);
    }
    void Normalize() {
        while (range < kTop) {
            range <<= 8;
            ShiftLow();
        }
    }
    void Encode(uint32_t start, uint32_t size, uint32_t total) {
        range /= total;
        low += static_cast<uint64_t>(start) * range;
        range *= size;
        Normalize();
    }
    void EncodeBit0(uint32_t size0) {
        // Bit 0 keeps the low part of the range, bit 1 the rest. DecodeBit splits the range the
        // same way.
        range = (range >> 14) * size0;
        Normalize();
    }
    void EncodeBit1(uint32_t size0) {
        uint32_t bound = (range >> 14) * size0;
        low += bound;
        range -= bound;
        Normalize();
    }
    void Flush() {
        // Five shifts push out the held bytes and the 4 bytes of low, so the decoder sees the
        // final value in full.
        for (int i = 0; i < 5; i++)
            ShiftLow();
    }
};

class PpmdDecoder::RangeDecoder {
public:
    explicit RangeDecoder(const ByteSource& source) : source_(source) {}

    bool Init() {
        code_ = 0;
        range_ = 0xFFFFFFFF;
        Ensure();
        // The decoder expects a zero leading byte, where the encoder's initial cache comes out;
        // the next four bytes fill code_.
        if (Byte() != 0)
            return false;
        for (int i = 0; i < 4; i++)
            code_ = (code_ << 8) | Byte();
        return code_ < 0xFFFFFFFF;
    }
    // Called before each symbol: afterwards one symbol's worth of bytes can be taken without
    // a check (a symbol normalizes at most twice per context it visits, and the model has at
    // most 65 of them on a chain, far below kSlack).
    void Ensure() {
        if (end_ - pos_ < kSlack)
            Refill();
    }
    // Returns the count that the code falls at within a total. range_ keeps the divided value for
    // the Decode call that must follow.
    uint32_t Threshold(uint32_t total) { return code_ / (range_ /= total); }
    void Decode(uint32_t start, uint32_t size) {
        code_ -= start * range_;
        range_ *= size;
        Normalize();
    }
    unsigned DecodeBit(uint32_t size0) {
        uint32_t bound = (range_ >> 14) * size0;
        unsigned bit;
        if (code_ < bound) {
            range_ = bound;
            bit = 0;
        } else {
            code_ -= bound;
            range_ -= bound;
            bit = 1;
        }
        Normalize();
        return bit;
    }
    // Bytes past the end of the stream were taken (they read as zeros).
    bool Overrun() const { return overrun_ || (eof_ && pos_ > dataEnd_); }
    // The same, where the end came from a failed read.
    bool ReadFailed() const { return readFailed_ && Overrun(); }
    uint32_t Code() const { return code_; }

private:
    static constexpr size_t kFill = 1 << 16;
    static constexpr size_t kSlack = 1024;

    void Normalize() {
        // The shifts happen at most twice: Decode leaves range_ at least as large as the division
        // above left it.
        if (range_ < kTop) {
            code_ = (code_ << 8) | Byte();
            range_ <<= 8;
            if (range_ < kTop) {
                code_ = (code_ << 8) | Byte();
                range_ <<= 8;
            }
        }
    }
    uint8_t Byte() { return buf_[pos_++]; }
    // Moves the unread bytes to the front and fills up behind them; past the end of the
    // stream (or a failed read) the rest is zeros.
    void Refill() {
        // Once the stream has ended, a read position past the real data marks the stream as
        // overrun for good, even after the move.
        if (eof_ && pos_ > dataEnd_)
            overrun_ = true;
        const size_t keep = end_ - pos_;
        // After the end, only the part of the kept bytes that is real data counts as data. The
        // zero padding after it does not.
        const size_t dataKeep = !eof_ ? keep : dataEnd_ > pos_ ? dataEnd_ - pos_ : 0;
        std::memmove(buf_, buf_ + pos_, keep);
        pos_ = 0;
        end_ = keep;
        dataEnd_ = dataKeep;
        while (!eof_ && end_ < kFill) {
            const long n = source_(buf_ + end_, kFill - end_);
            // Zero bytes read counts as the end of the stream; a negative count also records the
            // failure.
            if (n <= 0) {
                eof_ = true;
                readFailed_ = n < 0;
                break;
            }
            end_ += static_cast<size_t>(n);
            dataEnd_ = end_;
        }
        if (eof_) {
            // The rest of the buffer, slack included, becomes zeros, so decoding past the end
            // reads zeros without checks.
            std::memset(buf_ + end_, 0, sizeof(buf_) - end_);
            end_ = sizeof(buf_);
        }
    }

    const ByteSource& source_;
    uint32_t code_ = 0;
    uint32_t range_ = 0;
    uint8_t buf_[kFill + kSlack];
    size_t pos_ = 0;
    size_t end_ = 0;
    size_t dataEnd_ = 0; // the stream's bytes in buf_ end here (once eof_)
    bool eof_ = false;
    bool overrun_ = false;
    bool readFailed_ = false;
};

// ---- Properties -------------------------------------------------------------------------------

std::array<uint8_t, 5> PpmdProps::Encode() const {
    // Five bytes: the order, then the memory size in little-endian order.
    return {static_cast<uint8_t>(order), static_cast<uint8_t>(memory),
            static_cast<uint8_t>(memory >> 8), static_cast<uint8_t>(memory >> 16),
            static_cast<uint8_t>(memory >> 24)};
}

bool PpmdProps::Parse(const uint8_t* data, size_t size, PpmdProps& out) {
    if (size != 5)
        return false;
    out.order = data[0];
    out.memory = data[1] | (static_cast<uint32_t>(data[2]) << 8) |
                 (static_cast<uint32_t>(data[3]) << 16) | (static_cast<uint32_t>(data[4]) << 24);
    // Both fields must lie in the allowed ranges, and the encoder's Init applies the same check.
    return out.order >= kPpmdMinOrder && out.order <= kPpmdMaxOrder &&
           out.memory >= kPpmdMinMemory && out.memory <= kPpmdMaxMemory;
}

PpmdProps PpmdProps::ForInput(uint64_t inputSize) {
    PpmdProps p;
    for (unsigned bits = 16; bits < 24; bits++) {
        uint32_t m = 1u << bits;
        // This picks the first power of two from 2^16 to 2^23 that is at least 16 times the input.
        // Example: 100000 bytes gives 2^21, since 2^20 / 16 = 65536 is too small. An input above
        // 524288 bytes keeps the props' default memory.
        if (inputSize <= m / 16) {
            p.memory = m;
            break;
        }
    }
    return p;
}

// ---- Encoder ----------------------------------------------------------------------------------

PpmdEncoder::PpmdEncoder(ByteSink sink) : sink_(std::move(sink)) {}
PpmdEncoder::~PpmdEncoder() = default;

bool PpmdEncoder::Init(const PpmdProps& props) {
    if (props.order < kPpmdMinOrder || props.order > kPpmdMaxOrder ||
        props.memory < kPpmdMinMemory || props.memory > kPpmdMaxMemory)
        return false;
    model_ = std::make_unique<PpmdModel>();
    // Allocation can fail for a large memory size. Init then returns false and the encoder must
    // not be used.
    if (!model_->Allocate(props.memory))
        return false;
    model_->Init(props.order);
    rc_ = std::make_unique<RangeEncoder>();
    rc_->out = &buffer_;
    buffer_.reserve(1 << 17);
    packed_ = 0;
    failed_ = false;
    return true;
}

bool PpmdEncoder::Drain() {
    if (!buffer_.empty() && !failed_) {
        // A sink failure is sticky: every later Write and Drain returns false. packed_ still
        // counts the bytes of the failed call.
        if (!sink_(buffer_.data(), buffer_.size()))
            failed_ = true;
        packed_ += buffer_.size();
    }
    buffer_.clear();
    return !failed_;
}

bool PpmdEncoder::Write(const uint8_t* data, size_t size) {
    while (size > 0 && !failed_) {
        // Symbols are coded in runs of up to 64 KiB so the buffer is drained about every 64 KiB of
        // output.
        size_t n = std::min<size_t>(size, 1 << 16);
        for (size_t i = 0; i < n; i++)
            model_->EncodeSymbol(*rc_, data[i]);
        data += n;
        size -= n;
        if (buffer_.size() >= (1 << 16))
            Drain();
    }
    return !failed_;
}

bool PpmdEncoder::Finish() {
    // The flush must come after the last Write, and Finish only once, since it pushes out the
    // coder's final bytes.
    rc_->Flush();
    return Drain();
}

std::vector<uint8_t> PpmdEncodeBuffer(const uint8_t* data, size_t size, const PpmdProps& props) {
    std::vector<uint8_t> out;
    PpmdEncoder enc([&](const uint8_t* p, size_t n) {
        out.insert(out.end(), p, p + n);
        return true;
    });
    // A failed Init gives an empty vector, the same as empty output.
    if (!enc.Init(props))
        return {};
    enc.Write(data, size);
    enc.Finish();
    return out;
}

// ---- Decoder ----------------------------------------------------------------------------------

PpmdDecoder::PpmdDecoder() = default;
PpmdDecoder::~PpmdDecoder() = default;

PpmdStatus PpmdDecoder::Init(const uint8_t* propsData, size_t propsSize, uint64_t outSize,
                             ByteSource source, uint32_t memoryLimit) {
    PpmdProps props;
    source_ = std::move(source);
    left_ = 0;
    // left_ is cleared first, so Read returns nothing after any failed Init.
    if (!PpmdProps::Parse(propsData, propsSize, props))
        return status_ = PpmdStatus::BadProps;
    if (props.memory > memoryLimit)
        return status_ = PpmdStatus::TooMuchMemory;
    model_ = std::make_unique<PpmdModel>();
    if (!model_->Allocate(props.memory))
        return status_ = PpmdStatus::NoMemory;
    model_->Init(props.order);
    rc_ = std::make_unique<RangeDecoder>(source_);
    const bool initOk = rc_->Init();
    // A failed read is checked first, so a missing stream reports a read error, not corrupt data.
    if (rc_->ReadFailed())
        return status_ = PpmdStatus::ReadError;
    if (!initOk)
        return status_ = PpmdStatus::DataError;
    left_ = outSize;
    status_ = PpmdStatus::Ok;
    return status_;
}

size_t PpmdDecoder::Read(uint8_t* out, size_t size) {
    if (status_ != PpmdStatus::Ok || left_ == 0)
        return 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, size));
    RangeDecoder& rc = *rc_;
    // Ensure before each symbol gives DecodeSymbol enough buffered bytes without checks of its
    // own.
    for (size_t i = 0; i < n; i++) {
        rc.Ensure();
        const int sym = model_->DecodeSymbol(rc);
        if (sym < 0) {
            status_ = PpmdStatus::DataError;
            return 0;
        }
        out[i] = static_cast<uint8_t>(sym);
    }
    // Symbols decoded from bytes past the end of the stream are not the stream's.
    if (rc_->ReadFailed()) {
        status_ = PpmdStatus::ReadError;
        return 0;
    }
    // The symbols were already stored in out, but the call returns 0, so none of them count.
    if (rc_->Overrun()) {
        status_ = PpmdStatus::DataError;
        return 0;
    }
    left_ -= n;
    // The encoder's flush leaves nothing pending: a complete stream ends with a zero code.
    if (left_ == 0 && rc_->Code() != 0) {
        status_ = PpmdStatus::DataError;
        return 0;
    }
    return n;
}

PpmdStatus PpmdDecode(const uint8_t* propsData, size_t propsSize, uint64_t outSize,
                      const ByteSource& source, const ByteSink& sink, uint32_t memoryLimit) {
    auto dec = std::make_unique<PpmdDecoder>();
    PpmdStatus st = dec->Init(propsData, propsSize, outSize, source, memoryLimit);
    if (st != PpmdStatus::Ok)
        return st;
    std::vector<uint8_t> out(1 << 16);
    uint64_t left = outSize;
    // A Read of 0 means the decoder stopped early, and its status gives the reason.
    while (left > 0) {
        const size_t n = dec->Read(out.data(), out.size());
        if (n == 0)
            return dec->Status();
        // A sink refusal ends decoding with Aborted, whatever the decoder's state.
        if (!sink(out.data(), n))
            return PpmdStatus::Aborted;
        left -= n;
    }
    return PpmdStatus::Ok;
}

PpmdStatus PpmdDecodeBuffer(const uint8_t* props, size_t propsSize, const uint8_t* in,
                            size_t inSize, uint64_t outSize, std::vector<uint8_t>& out,
                            uint32_t memoryLimit) {
    size_t pos = 0;
    ByteSource source = [&](uint8_t* buf, size_t size) -> long {
        // The source hands out what is left of the buffer. Once pos reaches inSize, it returns 0,
        // which the decoder treats as the end of the stream.
        size_t n = std::min(size, inSize - pos);
        std::memcpy(buf, in + pos, n);
        pos += n;
        return static_cast<long>(n);
    };
    out.clear();
    return PpmdDecode(
        props, propsSize, outSize, source,
        [&](const uint8_t* p, size_t n) {
            out.insert(out.end(), p, p + n);
            return true;
        },
        memoryLimit);
}

} // namespace szc
