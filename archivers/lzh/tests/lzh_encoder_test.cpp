// The encoder against an independent decoder (liblhasa's -lh5-/-lh6-/-lh7- decoders): every
// match length and distance class, block boundaries, one-symbol trees, incompressible data,
// and the length limit of the Huffman codes.
#include "lzh_encoder.h"
#include "lzh_format.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" {
#include <lhasa.h>
}

using namespace lzhtest;
using lzh::Method;

namespace {

const char* MethodName(Method m) {
    return m == Method::Lh5 ? "-lh5-" : m == Method::Lh6 ? "-lh6-" : "-lh7-";
}

struct Source {
    const std::vector<uint8_t>* data;
    size_t pos;
};

size_t ReadSource(void* buf, size_t len, void* user) {
    Source* s = static_cast<Source*>(user);
    size_t n = std::min(len, s->data->size() - s->pos);
    std::memcpy(buf, s->data->data() + s->pos, n);
    s->pos += n;
    return n;
}

std::string Decode(const std::vector<uint8_t>& stream, Method m, size_t length) {
    char name[8];
    std::strcpy(name, MethodName(m));
    Source src{&stream, 0};
    LHADecoder* dec = lha_decoder_new(lha_decoder_for_name(name), ReadSource, &src, length);
    std::string out;
    char buf[8192];
    size_t n;
    while (out.size() < length && (n = lha_decoder_read(dec, reinterpret_cast<uint8_t*>(buf), sizeof buf)) > 0)
        out.append(buf, n);
    lha_decoder_free(dec);
    return out;
}

std::vector<uint8_t> Encode(const std::string& data, lzh::EncoderOptions o) {
    std::vector<uint8_t> out;
    lzh::Encoder enc(o, [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    // Fed in uneven pieces, so that refills of the window meet matches at odd places.
    size_t pos = 0, piece = 1;
    while (pos < data.size()) {
        size_t n = std::min(piece, data.size() - pos);
        EXPECT_TRUE(enc.Write(reinterpret_cast<const uint8_t*>(data.data()) + pos, n));
        pos += n;
        piece = piece * 3 + 7;
    }
    EXPECT_TRUE(enc.Finish());
    EXPECT_EQ(enc.CompressedSize(), out.size());
    return out;
}

// Random bytes followed by copies of every length from 3 to 256, each from a distance of
// another class (1, 2, 3-4, 5-8, ... up to the largest the window allows).
std::string MatchLadder(Method m) {
    int dicBits = lzh::Encoder::DictionaryBits(m);
    size_t window = size_t(1) << dicBits;
    std::string s = RandomBytes(window, 7);
    std::mt19937 rng(11);
    int cls = 0;
    for (int len = 3; len <= 256; ++len) {
        // Distance in class cls: [2^(cls-1)+1, 2^cls], the largest one kept below the window.
        size_t lo = cls == 0 ? 1 : (size_t(1) << (cls - 1)) + 1;
        size_t hi = std::min(size_t(1) << cls, window - 1);
        size_t dist = lo + rng() % (hi - lo + 1);
        cls = (cls + 1) % (dicBits + 1);
        for (int i = 0; i < len; ++i) s.push_back(s[s.size() - dist]);
        s.push_back(char(rng())); // a byte that usually ends the match
        s.append(RandomBytes(5, uint32_t(len)));
    }
    return s;
}

} // namespace

// ---- Round trips ----------------------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    Method method;
    std::string (*make)(Method);
    double maxRatio; // compressed / original must stay below this
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name << MethodName(c.method); }

class EncoderRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(EncoderRoundTrip, IndependentDecoderGivesTheInputBack) {
    const RoundTripCase& c = GetParam();
    std::string data = c.make(c.method);
    for (bool lazy : {false, true}) {
        lzh::EncoderOptions o;
        o.method = c.method;
        o.lazy = lazy;
        o.chainLimit = lazy ? 64 : 4;
        std::vector<uint8_t> out = Encode(data, o);
        ASSERT_EQ(Decode(out, c.method, data.size()), data) << (lazy ? "lazy" : "greedy");
        EXPECT_LT(double(out.size()), c.maxRatio * double(data.size()) + 16);
    }
}

std::string Ladder(Method m) { return MatchLadder(m); }
std::string Prose(Method) { return Text(300000, 3); }
std::string Records(Method) { return Structured(200000, 4); }
std::string Zeros(Method) { return std::string(100000, '\0'); }
// Several times the input buffer: the window slides while matches reach back across.
std::string Long(Method) { return Text(700000, 8) + Structured(500000, 9) + Text(300000, 8); }
// Two copies of a random block just below the window: only the farthest distances match.
std::string FarRepeat(Method m) {
    std::string block = RandomBytes((size_t(1) << lzh::Encoder::DictionaryBits(m)) - 300, 5);
    return block + block;
}

// The ladder's copies make up a fifth of it at most, so a ratio under 0.97 shows the matches
// of every length and distance class were found and coded.
INSTANTIATE_TEST_SUITE_P(
    Data, EncoderRoundTrip,
    testing::Values(RoundTripCase{"ladder", Method::Lh5, Ladder, 0.97},
                    RoundTripCase{"ladder", Method::Lh6, Ladder, 0.97},
                    RoundTripCase{"ladder", Method::Lh7, Ladder, 0.97},
                    RoundTripCase{"prose", Method::Lh5, Prose, 0.40},
                    RoundTripCase{"prose", Method::Lh7, Prose, 0.40},
                    RoundTripCase{"records", Method::Lh6, Records, 0.60},
                    RoundTripCase{"zeros", Method::Lh5, Zeros, 0.01},
                    RoundTripCase{"long", Method::Lh5, Long, 0.45},
                    RoundTripCase{"long", Method::Lh7, Long, 0.45},
                    RoundTripCase{"far", Method::Lh5, FarRepeat, 0.52},
                    RoundTripCase{"far", Method::Lh6, FarRepeat, 0.52},
                    RoundTripCase{"far", Method::Lh7, FarRepeat, 0.52}));

TEST(Encoder, IncompressibleDataGrowsOnlySlightly) {
    std::string data = RandomBytes(150000, 9); // more than 65535 literals: several full blocks
    for (Method m : {Method::Lh5, Method::Lh7}) {
        lzh::EncoderOptions o;
        o.method = m;
        std::vector<uint8_t> out = Encode(data, o);
        ASSERT_EQ(Decode(out, m, data.size()), data);
        EXPECT_LT(out.size(), data.size() + data.size() / 50);
    }
}

// ---- Block layout ---------------------------------------------------------------------------

class BlockBoundaries : public testing::TestWithParam<uint32_t> {};

TEST_P(BlockBoundaries, EveryBlockSizeDecodes) {
    // Text and runs mixed, so that blocks hold literals, short and long matches.
    std::string data = Text(40000, 21) + std::string(3000, 'x') + Structured(30000, 22);
    lzh::EncoderOptions o;
    o.method = Method::Lh6;
    o.blockSymbols = GetParam();
    o.checkTail = false; // one-symbol blocks up to the very end are part of the test
    std::vector<uint8_t> out = Encode(data, o);
    EXPECT_EQ(Decode(out, o.method, data.size()), data);
}

// 1: every tree of every block has a single symbol; 2047-2049 and 4096 meet the 2048-symbol
// steps in which blocks grow; 65535 is the largest block.
INSTANTIATE_TEST_SUITE_P(Sizes, BlockBoundaries,
                         testing::Values(1u, 2u, 3u, 2047u, 2048u, 2049u, 4096u, 65535u));

TEST(Encoder, SingleSymbolTrees) {
    // One literal then matches of length 256 at distance 1 only: a one-symbol position tree.
    std::string run(256 * 300 + 1, 'a');
    lzh::EncoderOptions o;
    o.method = Method::Lh5;
    std::vector<uint8_t> out = Encode(run, o);
    EXPECT_EQ(Decode(out, o.method, run.size()), run);
    EXPECT_LT(out.size(), 200u);
    // A different byte at the end makes the last symbol a literal after long matches.
    run.back() = 'b';
    out = Encode(run, o);
    EXPECT_EQ(Decode(out, o.method, run.size()), run);
}

TEST(Encoder, TinyInputsAreRefusedRatherThanLeftUnreadable) {
    // A stream of a few bytes cannot end with the bits some decoders peek at; the encoder
    // says so and the caller stores the data instead.
    lzh::EncoderOptions o;
    std::vector<uint8_t> out;
    lzh::Encoder enc(o, [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    ASSERT_TRUE(enc.Write(reinterpret_cast<const uint8_t*>("a"), 1));
    EXPECT_FALSE(enc.Finish());
    EXPECT_TRUE(enc.TailUnreadable());
}

TEST(Encoder, SinkRefusalStopsTheEncoder) {
    std::string data = Text(200000, 1);
    size_t taken = 0;
    lzh::EncoderOptions o;
    lzh::Encoder enc(o, [&](const uint8_t*, size_t n) {
        taken += n;
        return taken < 1000;
    });
    bool ok = enc.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()) && enc.Finish();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(enc.TailUnreadable());
}

// ---- Huffman code lengths -------------------------------------------------------------------

TEST(CodeLengths, LimitedTo16AndComplete) {
    // Fibonacci frequencies give a plain Huffman tree as deep as the number of symbols.
    uint32_t freq[40];
    freq[0] = freq[1] = 1;
    for (int i = 2; i < 40; ++i) freq[i] = freq[i - 1] + freq[i - 2];
    uint8_t len[40];
    lzh::BuildCodeLengths(freq, 40, 16, len);
    double kraft = 0;
    for (int i = 0; i < 40; ++i) {
        ASSERT_GE(len[i], 1);
        ASSERT_LE(len[i], 16);
        kraft += std::ldexp(1.0, -len[i]);
        if (i > 0) {
            EXPECT_LE(len[i], len[i - 1]); // more frequent, never longer
        }
    }
    EXPECT_DOUBLE_EQ(kraft, 1.0);

    uint32_t one[5] = {0, 0, 7, 0, 0};
    lzh::BuildCodeLengths(one, 5, 16, len);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(len[i], 0) << i; // one symbol: no bits at all
}

TEST(Encoder, GivesUpOnDataThatDoesNotShrink) {
    auto run = [](const std::string& data) {
        lzh::EncoderOptions o;
        o.giveUpRatio = 0.995;
        lzh::Encoder enc(o, [](const uint8_t*, size_t) { return true; });
        bool ok = enc.Write(reinterpret_cast<const uint8_t*>(data.data()), data.size()) && enc.Finish();
        return std::make_pair(ok, enc.GaveUp());
    };
    EXPECT_EQ(run(RandomBytes(600000, 31)), std::make_pair(false, true));
    // Compressible data, and incompressible data too short to judge, go through.
    EXPECT_EQ(run(Text(600000, 32)), std::make_pair(true, false));
    EXPECT_EQ(run(RandomBytes(200000, 33)), std::make_pair(true, false));
}
