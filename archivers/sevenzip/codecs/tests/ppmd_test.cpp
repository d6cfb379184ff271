// PPMd H: round trips through our own decoder over the cases that stress the model, and a
// decoder fed with broken streams.
#include "ppmd7.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using codectest::Bytes;

struct RoundTripCase {
    const char* name;
    Bytes (*make)();
    unsigned order;
    uint32_t memory;
};

Bytes Empty() {
    return {};
}
Bytes OneByte() {
    return {0x41};
}
Bytes ShortText() {
    return codectest::Text(5000);
}
Bytes Text300k() {
    return codectest::Text(300000, 3);
}
Bytes Random100k() {
    return codectest::Random(100000);
}
// One symbol over and over: long binary-context runs and frequency rescaling.
Bytes Run() {
    return Bytes(200000, 'z');
}
// Every byte value, then text, then every value again: escapes down to the order-0 context.
Bytes AllValues() {
    Bytes b;
    for (int r = 0; r < 4; r++) {
        for (int i = 0; i < 256; i++)
            b.push_back(static_cast<uint8_t>(i * 37 + r));
        Bytes t = codectest::Text(3000, r);
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}
// Text and random data interleaved in blocks, so that contexts fill and then change.
Bytes Mixed() {
    Bytes b;
    for (int i = 0; i < 8; i++) {
        Bytes t = i % 2 ? codectest::Random(20000, i) : codectest::Text(40000, i);
        b.insert(b.end(), t.begin(), t.end());
    }
    return b;
}

class PpmdRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PpmdRoundTrip, DecodesToTheSameBytes) {
    const auto& c = GetParam();
    const Bytes data = c.make();
    szc::PpmdProps props{c.order, c.memory};
    Bytes packed = szc::PpmdEncodeBuffer(data.data(), data.size(), props);
    ASSERT_GE(packed.size(), 5u);
    auto p = props.Encode();
    Bytes out;
    ASSERT_EQ(
        szc::PpmdDecodeBuffer(p.data(), p.size(), packed.data(), packed.size(), data.size(), out),
        szc::PpmdStatus::Ok);
    EXPECT_TRUE(out == data);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PpmdRoundTrip,
    ::testing::Values(
        RoundTripCase{"Empty", Empty, 6, 1 << 20}, RoundTripCase{"OneByte", OneByte, 6, 1 << 20},
        RoundTripCase{"TextOrder2", ShortText, 2, 1 << 20},
        RoundTripCase{"TextOrder6", Text300k, 6, 16 << 20},
        RoundTripCase{"TextOrder32", Text300k, 32, 16 << 20},
        RoundTripCase{"TextOrder64", Text300k, 64, 16 << 20},
        RoundTripCase{"Random", Random100k, 6, 16 << 20},
        RoundTripCase{"RandomOrder2", Random100k, 2, 1 << 20},
        RoundTripCase{"RunOfOneSymbol", Run, 16, 1 << 20},
        RoundTripCase{"AllByteValues", AllValues, 4, 1 << 20},
        // Model memory far smaller than the data: the model fills up and restarts many times,
        // through every way of running out (text area, units, merged free blocks).
        RoundTripCase{"RestartsOrder6", Mixed, 6, 1 << 16},
        RoundTripCase{"RestartsOrder32", Mixed, 32, 1 << 16},
        RoundTripCase{"RestartsMinimumMemory", Text300k, 8, szc::kPpmdMinMemory},
        RoundTripCase{"RestartsOddMemorySize", Mixed, 5, (1 << 17) + 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PpmdProps, ParseAcceptsOnlyValidProperties) {
    const szc::PpmdProps good{6, 16u << 20};
    auto p = good.Encode();
    EXPECT_EQ(p[0], 6);
    EXPECT_EQ(p[3], 0x00);
    EXPECT_EQ(p[4], 0x01);
    szc::PpmdProps back;
    ASSERT_TRUE(szc::PpmdProps::Parse(p.data(), p.size(), back));
    EXPECT_EQ(back.order, 6u);
    EXPECT_EQ(back.memory, 16u << 20);

    for (const Bytes& b : {Bytes{6, 0, 0, 0}, Bytes{1, 0, 0, 1, 0}, Bytes{65, 0, 0, 1, 0},
                           Bytes{6, 0xFF, 0x07, 0, 0}, Bytes{6, 0xFF, 0xFF, 0xFF, 0xFF}})
        EXPECT_FALSE(szc::PpmdProps::Parse(b.data(), b.size(), back));
}

TEST(PpmdProps, SmallInputsGetASmallModel) {
    EXPECT_EQ(szc::PpmdProps::ForInput(0).memory, 1u << 16);
    EXPECT_EQ(szc::PpmdProps::ForInput(4096).memory, 1u << 16);
    EXPECT_EQ(szc::PpmdProps::ForInput(4097).memory, 1u << 17);
    EXPECT_EQ(szc::PpmdProps::ForInput(1u << 20).memory, 16u << 20);
    EXPECT_EQ(szc::PpmdProps::ForInput(1ull << 40).memory, 16u << 20);
    EXPECT_EQ(szc::PpmdProps::ForInput(1ull << 40).order, 6u);
}

TEST(PpmdDecode, RefusesMemoryBeyondTheLimit) {
    const szc::PpmdProps big{6, 0xF0000000u};
    auto p = big.Encode();
    Bytes in(16, 0), out;
    EXPECT_EQ(szc::PpmdDecodeBuffer(p.data(), p.size(), in.data(), in.size(), 10, out),
              szc::PpmdStatus::TooMuchMemory);
}

// Broken streams: truncated anywhere, bytes flipped, or a declared size beyond the data. The
// decoder must stop with an error or with exactly the declared size, never crash or run on.
TEST(PpmdDecode, BrokenStreamsGiveAnErrorNeverMoreOutput) {
    const Bytes data = codectest::Text(20000, 11);
    const szc::PpmdProps props{6, 1 << 16};
    const Bytes packed = szc::PpmdEncodeBuffer(data.data(), data.size(), props);
    auto p = props.Encode();
    Bytes out;

    for (size_t cut :
         {size_t(0), size_t(1), size_t(4), size_t(5), packed.size() / 2, packed.size() - 1}) {
        EXPECT_NE(szc::PpmdDecodeBuffer(p.data(), p.size(), packed.data(), cut, data.size(), out),
                  szc::PpmdStatus::Ok)
            << "cut at " << cut;
        EXPECT_LE(out.size(), data.size());
    }
    // A size beyond the stream's content runs past its end.
    EXPECT_NE(szc::PpmdDecodeBuffer(p.data(), p.size(), packed.data(), packed.size(),
                                    data.size() + 1000, out),
              szc::PpmdStatus::Ok);

    std::mt19937 rng(5);
    int detected = 0;
    for (int i = 0; i < 200; i++) {
        Bytes bad = packed;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; f++)
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        auto st =
            szc::PpmdDecodeBuffer(p.data(), p.size(), bad.data(), bad.size(), data.size(), out);
        ASSERT_LE(out.size(), data.size());
        if (st != szc::PpmdStatus::Ok)
            detected++;
        else
            EXPECT_EQ(out.size(), data.size());
    }
    // Flipped bytes nearly always leave the coder in a state a real stream cannot reach.
    EXPECT_GT(detected, 150);

    // Pure noise with a huge declared size ends at the first impossible code, or at the end of
    // the input, whichever comes first.
    Bytes noise = codectest::Random(4096, 9);
    noise[0] = 0;
    EXPECT_NE(
        szc::PpmdDecodeBuffer(p.data(), p.size(), noise.data(), noise.size(), 1ull << 40, out),
        szc::PpmdStatus::Ok);
    EXPECT_LE(out.size(), 1u << 20);
}

TEST(PpmdDecode, SinkCanStopTheDecoder) {
    const Bytes data = codectest::Text(200000, 2);
    const szc::PpmdProps props{6, 1 << 20};
    const Bytes packed = szc::PpmdEncodeBuffer(data.data(), data.size(), props);
    auto p = props.Encode();
    size_t pos = 0;
    szc::ByteSource src = [&](uint8_t* buf, size_t n) -> long {
        n = std::min(n, packed.size() - pos);
        std::memcpy(buf, packed.data() + pos, n);
        pos += n;
        return static_cast<long>(n);
    };
    int calls = 0;
    EXPECT_EQ(szc::PpmdDecode(p.data(), p.size(), data.size(), src,
                              [&](const uint8_t*, size_t) { return ++calls < 2; }),
              szc::PpmdStatus::Aborted);
    EXPECT_EQ(calls, 2);
    pos = 0;
    EXPECT_EQ(szc::PpmdDecode(
                  p.data(), p.size(), data.size(), [](uint8_t*, size_t) -> long { return -1; },
                  [](const uint8_t*, size_t) { return true; }),
              szc::PpmdStatus::ReadError);
}

} // namespace
