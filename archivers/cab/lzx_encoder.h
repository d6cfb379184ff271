// LZX compressor for cabinet folders.
//
// One encoder compresses one folder: the folder's bytes (the files one after another) form a
// single LZX stream that starts from a reset state. The stream is cut into frames of 32 KiB of
// uncompressed data; each frame's compressed bits end on a 16-bit boundary and are handed out
// as one data block, which is exactly what a cabinet's data blocks hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace cab {

constexpr uint32_t kLzxFrameSize = 32768;
// The file size written into the stream header for call translation, as cabinets use it.
constexpr uint32_t kLzxTranslationSize = 12000000;

struct LzxOptions {
    int windowBits = 21;          // 15..21
    bool callTranslation = true;  // x86 E8 call translation
    int framesPerBlock = 2;       // uncompressed frames per Huffman block
    int maxChain = 16;            // candidates tried per position (at most 16)
    int niceLength = 96;          // a match this long ends the search and is taken
    bool allowAlignedBlocks = true;
    bool optimalParsing = true;   // shortest-path parsing; lazy matching when false
};

class LzxEncoder {
public:
    // Receives each frame's compressed bytes and its uncompressed size.
    using FrameSink = std::function<bool(const uint8_t* data, size_t size, uint32_t uncompressed)>;

    LzxEncoder(const LzxOptions& options, FrameSink sink);
    ~LzxEncoder();
    LzxEncoder(const LzxEncoder&) = delete;
    LzxEncoder& operator=(const LzxEncoder&) = delete;

    // Appends data to the stream. Returns false when the sink refused a frame.
    bool Write(const uint8_t* data, size_t size);
    // Compresses what is left and hands out the last (possibly short) frame.
    bool Finish();

    // Number of position slots for a window size (2^bits), 0 for an invalid size.
    static int PositionSlots(int windowBits);

    struct Stats {
        uint64_t verbatimBlocks = 0;
        uint64_t alignedBlocks = 0;
        uint64_t matches = 0;
        uint64_t repeatMatches = 0;
        uint64_t literals = 0;
    };
    const Stats& stats() const { return stats_; }

private:
    struct Token {
        uint16_t mainSym;
        uint16_t lenSym;    // 0xFFFF when the length needs no length-tree symbol
        uint32_t footer;    // offset footer bits (value)
        uint8_t footerBits; // number of footer bits; 0 for literals and repeated offsets
    };

    bool ProcessSegment(uint32_t end, bool final);
    void TranslateFrame(uint8_t* frame, uint32_t size, uint32_t framePos);
    void Tokenize(uint32_t start, uint32_t end);
    void ParseFrame(uint32_t start, uint32_t end);
    bool EmitBlock(uint32_t start, uint32_t end, bool final);
    uint32_t MatchLength(const uint8_t* a, const uint8_t* b, uint32_t limit) const;
    void Insert(uint32_t pos);
    void Prefetch(uint32_t pos) const;
    void FindMatch(uint32_t pos, uint32_t limit, uint32_t& bestLen, uint32_t& bestOff);
    struct MatchPair {
        uint32_t length, offset;
    };
    static constexpr size_t kMaxPairs = 16;
    size_t FindMatches(uint32_t pos, uint32_t limit, MatchPair* out);
    void AddMatch(uint32_t length, uint32_t offset);
    void AddRepeat(int index, uint32_t length);
    void AddLiteral(uint8_t byte);
    void SetDefaultCosts();
    void UpdateCosts(const std::vector<uint8_t>& mainLen, const std::vector<uint8_t>& lenLen,
                     const std::vector<uint32_t>& mainFreq);
    int MatchCost(uint32_t length, uint32_t offset) const;
    int RepeatCost(int index, uint32_t length) const;
    int Benefit(uint32_t pos, uint32_t length, int cost) const {
        const uint32_t i = pos - segmentStart_;
        return static_cast<int>(literalPrefix_[i + length] - literalPrefix_[i]) - cost;
    }

    // Bit output.
    void PutBits(uint32_t value, int count);
    void AlignWord();
    bool CutFrame(uint32_t uncompressed);

    LzxOptions opt_;
    FrameSink sink_;
    uint32_t window_ = 0;
    uint32_t maxOffset_ = 0;
    int slots_ = 0;
    int mainSyms_ = 0;

    // Input: buf_[0] holds stream position base_.
    std::vector<uint8_t> buf_;
    uint32_t base_ = 0;
    uint32_t filled_ = 0;     // stream position just past the data held
    uint32_t processed_ = 0;  // stream position up to which blocks were written
    uint32_t translated_ = 0; // stream position up to which call translation was done
    std::vector<uint32_t> head_; // bucket slots: stream position + 1, 0 when empty
    std::vector<uint8_t> tags_;
    std::vector<uint8_t> fill_;  // per bucket: count of insertions (the next slot)
    std::vector<uint32_t> head3_; // latest position per three-byte hash, + 1
    int literalCost_ = 64;
    uint16_t byteCost_[256] = {};
    uint32_t segmentStart_ = 0;
    std::vector<uint32_t> literalPrefix_;
    uint16_t mainCost_[256 + 50 * 8] = {};
    uint16_t lengthCost_[249] = {};
    uint32_t r_[3] = {1, 1, 1};

    std::vector<Token> tokens_;
    struct Node {
        uint32_t cost;
        uint32_t offset;  // real offset (new match) or repeated-offset index
        uint32_t reps[3]; // repeated offsets after the best path to this position
        uint16_t length;  // length of the step that ends here
        uint8_t kind;     // 0 literal, 1 repeated offset, 2 new offset
    };
    std::vector<Node> nodes_;
    std::vector<uint32_t> path_;
    uint8_t prevMain_[256 + 50 * 8] = {};
    uint8_t prevLength_[249] = {};

    std::vector<uint8_t> out_;
    uint64_t bitAcc_ = 0;
    int bitCount_ = 0;
    bool headerWritten_ = false;
    uint32_t frameStart_ = 0; // stream position of the frame being written
    bool failed_ = false;
    Stats stats_;
};

// Builds length-limited Huffman code lengths for the frequencies (at least two symbols get a
// code so that every decoder accepts the tree). Exposed for tests.
std::vector<uint8_t> BuildHuffmanLengths(const std::vector<uint32_t>& freqs, int maxLength);

} // namespace cab
