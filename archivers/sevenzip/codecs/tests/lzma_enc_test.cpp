// Our LZMA2 encoder against liblzma's raw LZMA2 decoder: every length and distance class,
// repeats at the edge of the dictionary, incompressible data, tiny inputs, and the chunk kinds
// (stored chunks, the chunks after them, new properties) that mixed data and small chunks
// produce; a quality check against liblzma on short records.
// The output must not depend on how the input is cut into writes.
#include "lzma_enc.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using codectest::Bytes;

Bytes Encode(const Bytes& in, const szc::LzmaParams& p, size_t piece = 1u << 20,
             uint8_t* dictProp = nullptr) {
    Bytes out;
    szc::Lzma2Encoder enc(p, [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    EXPECT_TRUE(enc.Init(in.size()));
    for (size_t i = 0; i < in.size(); i += piece)
        EXPECT_TRUE(enc.Write(in.data() + i, std::min(piece, in.size() - i)));
    EXPECT_TRUE(enc.Finish());
    EXPECT_EQ(enc.Packed(), out.size());
    if (dictProp)
        *dictProp = enc.DictProp();
    return out;
}

// Decodes with liblzma, the dictionary exactly as stated: false on any decoder complaint.
bool Decode(const Bytes& packed, uint8_t dictProp, Bytes& out, size_t expect) {
    lzma_options_lzma o{};
    o.dict_size = static_cast<uint32_t>(szc::Lzma2DictSize(dictProp));
    lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&s, f) != LZMA_OK)
        return false;
    out.assign(expect + 64, 0);
    s.next_in = packed.data();
    s.avail_in = packed.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r = lzma_code(&s, LZMA_FINISH);
    out.resize(s.total_out);
    bool ended = r == LZMA_STREAM_END && s.avail_in == 0;
    lzma_end(&s);
    return ended;
}

// The control bytes of the stream's chunks (walking the LZMA2 framing).
std::vector<uint8_t> Controls(const Bytes& s) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < s.size()) {
        uint8_t c = s[i];
        out.push_back(c);
        if (c == 0)
            break;
        if (c == 1 || c == 2) {
            i += 3 + ((s[i + 1] << 8) | s[i + 2]) + 1;
        } else {
            size_t packed = ((s[i + 3] << 8) | s[i + 4]) + 1;
            i += 5 + (c >= 0xC0 ? 1 : 0) + packed;
        }
    }
    return out;
}

// Random filler with copies of every length class (2-9, 10-17, 18-273) at distances from
// every slot class, each copy from a distance that no other copy repeats.
Bytes LengthsAndDistances() {
    Bytes b = codectest::Random(300000, 11);
    std::mt19937 rng(5);
    const uint32_t lens[] = {2, 3, 4, 5, 8, 9, 10, 16, 17, 18, 31, 64, 65, 200, 272, 273};
    std::vector<uint32_t> dists;
    for (uint32_t d = 1; d < 200000; d = d < 8 ? d + 1 : d * 3 / 2)
        dists.push_back(d);
    size_t at = 1000;
    for (uint32_t d : dists)
        for (uint32_t len : lens) {
            at += 40 + rng() % 50;
            if (at < d || at + len >= b.size())
                continue;
            for (uint32_t k = 0; k < len; k++)
                b[at + k] = b[at - d + k];
            at += len;
        }
    return b;
}

Bytes Mixed() {
    // Text, then noise longer than a chunk, then text again: LZMA, stored, LZMA with a reset.
    Bytes b = codectest::Text(200000, 3);
    Bytes r = codectest::Random(150000, 4);
    b.insert(b.end(), r.begin(), r.end());
    Bytes t = codectest::Text(120000, 3);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Short records padded with runs of zeros (and of 0xFF) of every length, up to past the longest
// run the match finder tells apart, as object files and tables have; it ends in a run.
Bytes ZeroRuns() {
    std::mt19937 rng(7);
    Bytes b;
    while (b.size() < 400000) {
        const size_t run = rng() % 90;
        b.insert(b.end(), run, rng() % 8 == 0 ? 0xFF : 0);
        for (uint32_t k = 3 + rng() % 40; k > 0; k--)
            b.push_back(rng() % 4 == 0 ? 0 : static_cast<uint8_t>('a' + rng() % 8));
    }
    b.insert(b.end(), 70, 0);
    return b;
}

struct RoundTripCase {
    const char* name;
    std::function<Bytes()> data;
    uint32_t level;
    uint32_t chunkLimit;
    uint32_t lc = 3;       // literal context bits
    bool deep = false;     // the deepest search (LzmaParams::Deepen)
    uint32_t hashBits = 0; // most bits of the 4-byte hash slots
};

class Lzma2RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Lzma2RoundTrip, LiblzmaDecodesTheInput) {
    const auto& c = GetParam();
    Bytes in = c.data();
    szc::LzmaParams p = szc::LzmaParams::ForLevel(c.level, in.size());
    p.chunkLimit = c.chunkLimit;
    p.lc = c.lc;
    if (c.deep)
        p.Deepen();
    p.hashBits = c.hashBits;
    uint8_t prop = 0;
    Bytes packed = Encode(in, p, 1u << 20, &prop);
    Bytes back;
    ASSERT_TRUE(Decode(packed, prop, back, in.size()));
    EXPECT_TRUE(back == in);
    // Stored data may grow by the chunk headers only.
    EXPECT_LE(packed.size(), in.size() + 3 * (in.size() / 65536 + 1) + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Lzma2RoundTrip,
    ::testing::Values(
        RoundTripCase{"Empty", [] { return Bytes{}; }, 9, 1u << 21},
        RoundTripCase{"OneByte", [] { return Bytes{'x'}; }, 9, 1u << 21},
        RoundTripCase{"TwoBytes",
                      [] {
                          return Bytes{0, 0};
                      },
                      9, 1u << 21},
        RoundTripCase{"Noise", [] { return codectest::Random(300000, 2); }, 9, 1u << 21},
        RoundTripCase{"Zeros", [] { return Bytes(3u << 20, 0); }, 9, 1u << 21},
        RoundTripCase{"ZeroRuns", ZeroRuns, 9, 1u << 21},
        RoundTripCase{"Text", [] { return codectest::Text(400000, 8); }, 9, 1u << 21},
        RoundTripCase{"TextLevel5", [] { return codectest::Text(400000, 8); }, 5, 1u << 21},
        RoundTripCase{"Program", [] { return codectest::Head("/proc/self/exe", 1500000); }, 9,
                      1u << 21},
        RoundTripCase{"LengthsAndDistances", LengthsAndDistances, 9, 1u << 21},
        RoundTripCase{"LengthsAndDistancesSmallChunks", LengthsAndDistances, 9, 5000},
        RoundTripCase{"MixedSmallChunks", Mixed, 9, 4096},
        RoundTripCase{"Mixed", Mixed, 9, 1u << 21},
        // Four literal context bits, as solid blocks of text use: every chunk states them.
        RoundTripCase{"TextFourContextBits", [] { return codectest::Text(400000, 8); }, 9, 1u << 21,
                      4},
        RoundTripCase{"MixedSmallChunksFourContextBits", Mixed, 9, 4096, 4},
        // Matches taken at 273 bytes only, 256 nodes a position.
        RoundTripCase{"LengthsAndDistancesDeep", LengthsAndDistances, 9, 1u << 21, 3, true},
        RoundTripCase{"ZeroRunsDeep", ZeroRuns, 9, 1u << 21, 3, true},
        // A head table far smaller than the dictionary: many positions share a slot.
        RoundTripCase{"TextFewHashSlots", [] { return codectest::Text(400000, 8); }, 9, 1u << 21, 3,
                      false, 10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lzma2Encoder, ChunksAfterStoredDataGoOnFromTheModelBeforeThem) {
    // Stored first chunk: the next LZMA chunk must bring its properties (0xC0..0xDF). Stored
    // chunks in the middle: the next LZMA chunk goes on from the model as it was before them
    // (0x80, no reset), so the encoder must forget what coding the stored data taught it.
    Bytes in = codectest::Random(100000, 9);
    Bytes t = Mixed();
    in.insert(in.end(), t.begin(), t.end());
    szc::LzmaParams p = szc::LzmaParams::ForLevel(9, in.size());
    p.chunkLimit = 8192;
    uint8_t prop = 0;
    Bytes packed = Encode(in, p, 1u << 20, &prop);
    std::vector<uint8_t> c = Controls(packed);
    ASSERT_GE(c.size(), 3u);
    EXPECT_EQ(c.front(), 1);
    EXPECT_EQ(c.back(), 0);
    bool sawLzma = false, sawPlainAfterStored = false;
    for (size_t i = 1; i + 1 < c.size(); i++) {
        if (c[i] < 0x80)
            continue;
        if (!sawLzma)
            EXPECT_TRUE(c[i] >= 0xC0 && c[i] < 0xE0) << "first LZMA chunk " << i;
        sawPlainAfterStored |= sawLzma && c[i - 1] == 2 && c[i] < 0xA0;
        sawLzma = true;
    }
    EXPECT_TRUE(sawLzma);
    EXPECT_TRUE(sawPlainAfterStored);
    Bytes back;
    ASSERT_TRUE(Decode(packed, prop, back, in.size()));
    EXPECT_TRUE(back == in);
}

// liblzma's raw LZMA2 stream of `in` at our maximum level's search settings.
Bytes LiblzmaEncode(const Bytes& in, const szc::LzmaParams& p) {
    lzma_options_lzma o{};
    lzma_lzma_preset(&o, 9);
    o.dict_size = p.dictSize;
    o.lc = p.lc;
    o.lp = p.lp;
    o.pb = p.pb;
    o.mode = LZMA_MODE_NORMAL;
    o.mf = LZMA_MF_BT4;
    o.nice_len = p.niceLen;
    o.depth = p.cutValue;
    lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &o}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out = codectest::LiblzmaRawEncode(f, in);
    EXPECT_FALSE(out.empty());
    return out;
}

TEST(Lzma2Encoder, ShortRecordsPackNoLargerThanLiblzma) {
    // Four-byte records of two random characters, a hex digit and one of four letters, as in
    // encoded tables: short matches everywhere, few worth their distance. Prices that lag the
    // probabilities steer the parse into literals (2 % larger than liblzma's stream at the
    // same settings when refreshed after 64 matches instead of 16; 2 % smaller now).
    std::mt19937 rng(3);
    Bytes in;
    while (in.size() < 400000) {
        in.push_back(static_cast<uint8_t>(33 + rng() % 94));
        in.push_back(static_cast<uint8_t>(33 + rng() % 94));
        in.push_back(static_cast<uint8_t>("0123456789ABCDEF"[rng() % 16]));
        in.push_back(static_cast<uint8_t>("RQPO"[rng() % 4]));
    }
    szc::LzmaParams p = szc::LzmaParams::ForLevel(9, in.size());
    uint8_t prop = 0;
    Bytes ours = Encode(in, p, 1u << 20, &prop);
    Bytes theirs = LiblzmaEncode(in, p);
    EXPECT_LE(ours.size(), theirs.size());
    Bytes back;
    ASSERT_TRUE(Decode(ours, prop, back, in.size()));
    EXPECT_TRUE(back == in);
}

TEST(Lzma2Encoder, RepeatsAtTheDictionaryEdge) {
    // A block repeated exactly one dictionary back may be matched; a byte or more further it
    // must not be (the decoder, given exactly the stated dictionary, would refuse the stream).
    const uint32_t dict = 1u << 16;
    for (uint32_t gap : {0u, 1u, 7u}) {
        Bytes block = codectest::Random(dict, 30 + gap);
        Bytes in = block;
        in.insert(in.end(), gap, 0x55);
        in.insert(in.end(), block.begin(), block.end());
        in.insert(in.end(), block.begin(), block.end());
        szc::LzmaParams p = szc::LzmaParams::ForLevel(9, 1u << 30);
        p.dictSize = dict;
        uint8_t prop = 0;
        Bytes packed = Encode(in, p, 1u << 20, &prop);
        EXPECT_EQ(szc::Lzma2DictSize(prop), dict);
        Bytes back;
        ASSERT_TRUE(Decode(packed, prop, back, in.size())) << gap;
        EXPECT_TRUE(back == in) << gap;
        // The second copy is one dictionary back (gap 0) or out of reach; the third one is
        // always in reach of the second.
        size_t expect = gap == 0 ? dict + 2000 : 2 * dict + 2000;
        EXPECT_LT(packed.size(), expect) << gap;
    }
}

TEST(Lzma2Encoder, WindowSlidesOverInputsLargerThanTheDictionary) {
    // 6 MiB through a 64 KiB dictionary: the window slides many times, while text repeats
    // from near and far.
    Bytes in;
    for (uint32_t i = 0; i < 12; i++) {
        Bytes t = codectest::Text(500000, 100 + i % 3);
        in.insert(in.end(), t.begin(), t.end());
    }
    szc::LzmaParams p = szc::LzmaParams::ForLevel(9, in.size());
    p.dictSize = 1u << 16;
    uint8_t prop = 0;
    Bytes packed = Encode(in, p, 300000, &prop);
    Bytes back;
    ASSERT_TRUE(Decode(packed, prop, back, in.size()));
    EXPECT_TRUE(back == in);
}

TEST(Lzma2Encoder, OutputDoesNotDependOnTheWriteSizes) {
    // (Runs of zeros are hashed by their length, which a write may cut.)
    Bytes mixed = Mixed();
    mixed.resize(260000);
    for (const Bytes& in : {mixed, ZeroRuns()}) {
        szc::LzmaParams p = szc::LzmaParams::ForLevel(9, in.size());
        Bytes whole = Encode(in, p, in.size());
        for (size_t piece : {1u, 777u, 65536u})
            EXPECT_TRUE(Encode(in, p, piece) == whole) << piece;
    }
}

TEST(Lzma2Encoder, TwoThreadsGiveTheSameStream) {
    // The match finder on the calling thread, parsing and coding on a second one: the same
    // bytes as one thread, also while the window slides under a small dictionary, and with
    // runs of zeros cut by many small writes (the coder thread looks positions up ahead).
    struct Case {
        const char* name;
        Bytes data;
        uint32_t dict;
        size_t piece = 100000;
    };
    Bytes big;
    for (uint32_t i = 0; i < 6; i++) {
        Bytes t = codectest::Text(700000, 200 + i % 2);
        big.insert(big.end(), t.begin(), t.end());
    }
    const Case cases[] = {
        {"mixed", Mixed(), 0}, {"slides", big, 1u << 18}, {"zero runs", ZeroRuns(), 0, 4099}};
    for (const auto& c : cases) {
        szc::LzmaParams p = szc::LzmaParams::ForLevel(9, c.data.size());
        if (c.dict)
            p.dictSize = c.dict;
        uint8_t prop = 0;
        Bytes one = Encode(c.data, p, c.piece, &prop);
        p.threads = 2;
        Bytes two = Encode(c.data, p, c.piece);
        EXPECT_TRUE(one == two) << c.name;
        Bytes back;
        ASSERT_TRUE(Decode(two, prop, back, c.data.size())) << c.name;
        EXPECT_TRUE(back == c.data) << c.name;
    }
}

TEST(Lzma2Encoder, TwoThreadsStopCleanly) {
    Bytes in = codectest::Text(3u << 20, 5);
    szc::LzmaParams p = szc::LzmaParams::ForLevel(9, in.size());
    p.threads = 2;
    {
        // Dropped half way, as when the user stops the archiving.
        szc::Lzma2Encoder enc(p, [](const uint8_t*, size_t) { return true; });
        ASSERT_TRUE(enc.Init(in.size()));
        ASSERT_TRUE(enc.Write(in.data(), in.size() / 2));
    }
    // A sink that refuses: the failure comes back through Write or Finish.
    size_t calls = 0;
    szc::Lzma2Encoder enc(p, [&](const uint8_t*, size_t) { return ++calls < 3; });
    ASSERT_TRUE(enc.Init(in.size()));
    bool ok = true;
    for (size_t i = 0; i < in.size() && ok; i += 65536)
        ok = enc.Write(in.data() + i, std::min<size_t>(65536, in.size() - i));
    EXPECT_FALSE(ok && enc.Finish());
}

TEST(Lzma2Encoder, MoreInputThanAnnouncedIsTaken) {
    // Init is told 1000 bytes; 2 MiB come. The window grows instead of refusing.
    Bytes in = codectest::Text(2u << 20, 12);
    szc::LzmaParams p = szc::LzmaParams::ForLevel(9, 1000);
    p.dictSize = 1u << 20;
    Bytes out;
    szc::Lzma2Encoder enc(p, [&](const uint8_t* d, size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    ASSERT_TRUE(enc.Init(1000));
    ASSERT_TRUE(enc.Write(in.data(), in.size()));
    ASSERT_TRUE(enc.Finish());
    Bytes back;
    ASSERT_TRUE(Decode(out, enc.DictProp(), back, in.size()));
    EXPECT_TRUE(back == in);
}

TEST(Lzma2Encoder, RefusingSinkStopsTheEncoder) {
    Bytes in = codectest::Random(500000, 1);
    szc::LzmaParams p = szc::LzmaParams::ForLevel(9, in.size());
    size_t calls = 0;
    szc::Lzma2Encoder enc(p, [&](const uint8_t*, size_t) { return ++calls < 2; });
    ASSERT_TRUE(enc.Init(in.size()));
    bool ok = enc.Write(in.data(), in.size()) && enc.Finish();
    EXPECT_FALSE(ok);
}

TEST(Lzma2Encoder, FittingToMemoryLowersTheDictionaryOnlyAsFarAsNeeded) {
    struct Case {
        uint64_t size, limit;
    };
    for (const Case c : {Case{13u << 20, 32u << 20}, Case{13u << 20, 1u << 30},
                         Case{200u << 20, 100u << 20}, Case{100000, 4u << 20}}) {
        szc::LzmaParams full = szc::LzmaParams::ForLevel(9, c.size);
        szc::LzmaParams p = full;
        szc::FitLzmaParams(p, c.size, c.limit);
        EXPECT_LE(szc::Lzma2EncoderMemory(p, c.size), c.limit) << c.size << " " << c.limit;
        EXPECT_LE(p.dictSize, full.dictSize);
        if (p.dictSize < full.dictSize) {
            // The next larger stated size would not have fitted.
            szc::LzmaParams up = p;
            up.dictSize = static_cast<uint32_t>(
                szc::Lzma2DictSize(static_cast<uint8_t>(szc::Lzma2DictProp(p.dictSize) + 1)));
            EXPECT_GT(szc::Lzma2EncoderMemory(up, c.size), c.limit);
        }
    }
    // Above 2 MiB fewer head slots (down to 2^20) go before a smaller dictionary.
    szc::LzmaParams p = szc::LzmaParams::ForLevel(9, 13u << 20);
    p.dictSize = 3u << 20;
    const uint64_t natural = szc::Lzma2EncoderMemory(p, 13u << 20);
    szc::FitLzmaParams(p, 13u << 20, natural - (2u << 20));
    EXPECT_EQ(p.dictSize, 3u << 20);
    EXPECT_EQ(p.hashBits, 20u);
    EXPECT_LE(szc::Lzma2EncoderMemory(p, 13u << 20), natural - (2u << 20));
}

TEST(Lzma2Encoder, DictionaryBytesStateSizesAtLeastAsLargeAsAsked) {
    for (uint32_t d : {4096u, 4097u, 6144u, 6145u, 1u << 20, (3u << 20) + 1, 1u << 26})
        EXPECT_GE(szc::Lzma2DictSize(szc::Lzma2DictProp(d)), d) << d;
    EXPECT_EQ(szc::Lzma2DictSize(szc::Lzma2DictProp(6144)), 6144u);
    EXPECT_EQ(szc::Lzma2DictSize(szc::Lzma2DictProp(6145)), 8192u);
    // Levels size the dictionary to the input, never below 4 KiB.
    EXPECT_EQ(szc::LzmaParams::ForLevel(9, 10).dictSize, 4096u);
    EXPECT_EQ(szc::LzmaParams::ForLevel(9, 5u << 20).dictSize, 6u << 20);
    EXPECT_EQ(szc::LzmaParams::ForLevel(9, 1ull << 34).dictSize, 64u << 20);
}

} // namespace
