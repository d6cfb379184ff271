// Our -lh5-/-lh6-/-lh7- decoder: streams of our encoder at every level of the library give the
// input back, and liblhasa (the independent reader) agrees with every byte; streams that are
// cut, changed or made up end in a failure, never in a crash or in more data than declared.
#include "lzh_decoder.h"
#include "lzh_encoder.h"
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

std::vector<uint8_t> LhasaDecode(const std::vector<uint8_t>& stream, Method m, size_t length) {
    char name[8];
    std::strcpy(name, MethodName(m));
    Source src{&stream, 0};
    LHADecoder* dec = lha_decoder_new(lha_decoder_for_name(name), ReadSource, &src, length);
    std::vector<uint8_t> out(length);
    size_t got = 0, n;
    while (got < length && (n = lha_decoder_read(dec, out.data() + got, length - got)) > 0) got += n;
    lha_decoder_free(dec);
    out.resize(got);
    return out;
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Decodes through a source that hands out the stream in uneven pieces and into reads of
// uneven sizes, so that refills meet codes and matches at odd places.
bool DecodeInPieces(const std::vector<uint8_t>& stream, Method m, uint64_t length,
                    std::vector<uint8_t>& out) {
    size_t pos = 0, piece = 1;
    lzh::Decoder dec(m, [&](uint8_t* buf, size_t want) {
        size_t n = std::min({want, piece, stream.size() - pos});
        std::memcpy(buf, stream.data() + pos, n);
        pos += n;
        piece = piece * 2 + 3;
        return n;
    }, length);
    out.clear();
    std::vector<uint8_t> buf(70000);
    size_t ask = 1;
    while (size_t n = dec.Read(buf.data(), ask)) {
        out.insert(out.end(), buf.data(), buf.data() + n);
        ask = ask * 3 % 69997 + 1;
    }
    return !dec.Failed() && out.size() == length;
}

// The library's levels (-jm1 .. -jm4) and a tiny block size, for block boundaries everywhere.
struct Level {
    const char* name;
    lzh::EncoderOptions options;
};
const Level kLevels[] = {
    {"jm1", {Method::Lh5, 32, 64, true, 65535}},
    {"jm2", {Method::Lh6, 48, 96, true, 65535}},
    {"jm3", {Method::Lh7, 64, 128, true, 65535}},
    {"jm4", {Method::Lh7, 256, 256, true, 65535}},
    {"lh5-blocks", {Method::Lh5, 8, 32, false, 37}},
    {"lh7-blocks", {Method::Lh7, 8, 32, false, 301}},
};

std::string FarRepeat(Method m) {
    std::string block = RandomBytes((size_t(1) << lzh::Encoder::DictionaryBits(m)) - 300, 5);
    return block + block;
}

} // namespace

class DecoderRoundTrip : public testing::TestWithParam<Level> {};

TEST_P(DecoderRoundTrip, OurStreamsDecodeAsLiblhasaDecodesThem) {
    const lzh::EncoderOptions& o = GetParam().options;
    const std::pair<const char*, std::string> inputs[] = {
        {"prose", Text(300000, 3)},
        {"records", Structured(200000, 4)},
        {"zeros", std::string(100000, '\0')},
        {"mixed", Text(90000, 8) + RandomBytes(20000, 9) + Text(90000, 8)},
        {"far", FarRepeat(o.method)},
        {"short", "abcabcabcabcabcabcabcabcabcabcxyz"},
    };
    for (const auto& [name, data] : inputs) {
        std::vector<uint8_t> stream = lzh::EncodeBuffer(
            reinterpret_cast<const uint8_t*>(data.data()), data.size(), o);
        ASSERT_FALSE(stream.empty()) << name;
        std::vector<uint8_t> ours;
        ASSERT_TRUE(DecodeInPieces(stream, o.method, data.size(), ours)) << name;
        EXPECT_EQ(ours, Bytes(data)) << name;
        EXPECT_EQ(LhasaDecode(stream, o.method, data.size()), ours) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Levels, DecoderRoundTrip, testing::ValuesIn(kLevels),
                         [](const testing::TestParamInfo<Level>& i) {
                             std::string n = i.param.name;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

// Cut streams, changed bits and made-up bytes: the decoder fails or gives data of the
// declared size at most (whose CRC the caller checks), and never reads past its buffers.
TEST(DecoderHostile, BrokenStreamsFailWithoutCrashing) {
    std::string data = Text(60000, 21) + Structured(30000, 22);
    for (Method m : {Method::Lh5, Method::Lh6, Method::Lh7}) {
        lzh::EncoderOptions o;
        o.method = m;
        std::vector<uint8_t> good =
            lzh::EncodeBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), o);
        std::vector<uint8_t> out;
        for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(20), good.size() / 2, good.size() - 12}) {
            std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
            EXPECT_FALSE(lzh::DecodeBuffer(part.data(), part.size(), m, data.size(), out))
                << MethodName(m) << " cut at " << cut;
            EXPECT_LE(out.size(), data.size());
        }
        std::mt19937 rng(uint32_t(m) + 40);
        for (int k = 0; k < 300; ++k) {
            std::vector<uint8_t> bad = good;
            size_t at = k < 100 ? size_t(k) : rng() % bad.size(); // the trees first
            bad[at] ^= uint8_t(1u << (rng() % 8));
            bool ok = lzh::DecodeBuffer(bad.data(), bad.size(), m, data.size(), out);
            EXPECT_LE(out.size(), data.size());
            if (ok) EXPECT_EQ(out.size(), data.size());
        }
        for (uint32_t seed = 0; seed < 200; ++seed) {
            std::string noise = RandomBytes(1 + seed * 7, seed);
            lzh::DecodeBuffer(reinterpret_cast<const uint8_t*>(noise.data()), noise.size(), m,
                              1 << 20, out);
            EXPECT_LE(out.size(), size_t(1) << 20);
        }
    }
}

namespace {

// Writes bits most significant first, as the format sends them.
struct BitWriter {
    std::vector<uint8_t> bytes;
    int used = 8;
    void Put(uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            if (value >> i & 1) bytes.back() |= uint8_t(0x80 >> used);
            ++used;
        }
    }
};

} // namespace

// Hand-made block headers: each breaks one rule of the trees. The declared size is large, so
// a decoder that went on would give far more than the few bytes sent.
TEST(DecoderHostile, MalformedTreesAreRefused) {
    struct Case {
        const char* name;
        void (*write)(BitWriter&);
    };
    const Case cases[] = {
        {"T count above 19", [](BitWriter& w) { w.Put(100, 16), w.Put(20, 5); }},
        {"single T symbol above 18", [](BitWriter& w) { w.Put(100, 16), w.Put(0, 5), w.Put(25, 5); }},
        {"T length above 16",
         [](BitWriter& w) {
             w.Put(100, 16), w.Put(3, 5), w.Put(7, 3);
             w.Put(0xFFFF, 16); // 7 and sixteen more steps
         }},
        {"T lengths over-subscribed",
         [](BitWriter& w) {
             w.Put(100, 16), w.Put(3, 5);
             w.Put(1, 3), w.Put(1, 3), w.Put(1, 3), w.Put(0, 2); // three codes of one bit
         }},
        {"C count above 510",
         [](BitWriter& w) {
             w.Put(100, 16), w.Put(0, 5), w.Put(4, 5); // T: only symbol 4 (length 2)
             w.Put(511, 9);
         }},
        {"single C symbol above 509",
         [](BitWriter& w) { w.Put(100, 16), w.Put(0, 5), w.Put(4, 5), w.Put(0, 9), w.Put(510, 9); }},
        {"C zero run past the count",
         [](BitWriter& w) {
             w.Put(100, 16), w.Put(0, 5), w.Put(2, 5); // T: only the long zero run
             w.Put(30, 9), w.Put(200, 9);              // 30 lengths, a run of 220
         }},
        {"C without any code",
         [](BitWriter& w) {
             w.Put(100, 16), w.Put(0, 5), w.Put(0, 5); // T: only "one zero length"
             w.Put(5, 9);                              // five zero lengths
         }},
        {"P count above the window's classes",
         [](BitWriter& w) {
             w.Put(100, 16), w.Put(0, 5), w.Put(0, 5), w.Put(0, 9), w.Put(300, 9); // C: one match length
             w.Put(15, 4);
         }},
        {"single P symbol above the classes",
         [](BitWriter& w) {
             w.Put(100, 16), w.Put(0, 5), w.Put(0, 5), w.Put(0, 9), w.Put(300, 9);
             w.Put(0, 4), w.Put(14, 4);
         }},
    };
    // The same writer makes a valid block: one-symbol trees, a hundred 'A's.
    BitWriter valid;
    valid.Put(100, 16), valid.Put(0, 5), valid.Put(0, 5), valid.Put(0, 9), valid.Put('A', 9);
    valid.Put(0, 4), valid.Put(0, 4), valid.Put(0, 32);
    std::vector<uint8_t> as;
    ASSERT_TRUE(lzh::DecodeBuffer(valid.bytes.data(), valid.bytes.size(), Method::Lh5, 100, as));
    EXPECT_EQ(std::string(as.begin(), as.end()), std::string(100, 'A'));

    for (const Case& c : cases) {
        BitWriter w;
        c.write(w);
        w.Put(0, 32);
        std::vector<uint8_t> out;
        EXPECT_FALSE(lzh::DecodeBuffer(w.bytes.data(), w.bytes.size(), Method::Lh5, 1u << 30, out))
            << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

// A size far beyond the data: the decoder stops at the stream's end instead of making up
// more blocks from nothing.
TEST(DecoderHostile, DataEndingEarlyFailsQuickly) {
    std::string data = Text(5000, 31);
    lzh::EncoderOptions o;
    o.method = Method::Lh6;
    std::vector<uint8_t> stream =
        lzh::EncodeBuffer(reinterpret_cast<const uint8_t*>(data.data()), data.size(), o);
    std::vector<uint8_t> out;
    EXPECT_FALSE(lzh::DecodeBuffer(stream.data(), stream.size(), Method::Lh6, uint64_t(1) << 32, out));
    EXPECT_LE(out.size(), data.size());
}
