// LZX encoder: every stream is decoded again by libmspack (through our reader) and must give
// back the input; size checks show that the encoder really used what a case is about.
#include "cab_reader.h"
#include "cab_writer.h"
#include "lzx_encoder.h"
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace cabtest;

namespace {

struct Encoded {
    std::vector<uint8_t> decoded;
    uint64_t cabinetSize = 0;
    cab::LzxEncoder::Stats stats;
    int readResult = -1;
};

// Writes data as the single file of an LZX cabinet and reads it back through libmspack.
Encoded RoundTrip(const std::vector<uint8_t>& data, cab::LzxOptions options,
                  const std::string& cabPath) {
    Encoded r;
    std::vector<cab::CabEntry> entries(1);
    entries[0].name = "data.bin";
    entries[0].size = data.size();
    entries[0].method = cab::Method::Lzx;
    entries[0].windowBits = options.windowBits;
    entries[0].x86Code = options.callTranslation; // the folder's translation follows the entry
    std::vector<cab::PlannedFolder> folders;
    EXPECT_EQ(cab::PlanFolders(entries, {}, folders), cab::CabError::None);
    int fd = open(cabPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    cab::CabWriter writer(fd, entries, folders);
    writer.SetLzxOptions(options);
    EXPECT_TRUE(writer.Start());
    writer.BeginFolder(0);
    writer.BeginFile(0);
    // Fed in uneven pieces, so that frame and block cuts fall inside the writes.
    size_t off = 0, piece = 1;
    while (off < data.size()) {
        size_t n = std::min(piece, data.size() - off);
        EXPECT_TRUE(writer.Data(data.data() + off, n));
        off += n;
        piece = piece * 3 + 7;
    }
    writer.EndFile();
    EXPECT_TRUE(writer.EndFolder());
    EXPECT_TRUE(writer.Finish());
    close(fd);
    r.cabinetSize = writer.cabinetSize();
    r.stats = writer.lzxStats();

    cab::CabReader reader;
    r.readResult = reader.Open(cabPath);
    if (r.readResult != ARC_OK || reader.entries().size() != 1) return r;
    std::string outPath = cabPath + ".out";
    int out = open(outPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    r.readResult = reader.Extract(reader.entries()[0], out);
    close(out);
    r.decoded = ReadFile(outPath);
    return r;
}

void Append(std::vector<uint8_t>& v, const std::vector<uint8_t>& w) {
    v.insert(v.end(), w.begin(), w.end());
}

// A random block followed by copies of its prefix of the given lengths, each after a random
// gap, so that every copy must be coded as one match of that length (or split at 257).
std::vector<uint8_t> MatchLengthData(const std::vector<uint32_t>& lengths) {
    std::vector<uint8_t> base = RandomBytes(1024, 7);
    std::vector<uint8_t> v = base;
    uint32_t seed = 100;
    for (uint32_t len : lengths) {
        Append(v, RandomBytes(37, seed++));
        v.insert(v.end(), base.begin(), base.begin() + len);
    }
    return v;
}

struct LzxCase {
    const char* name;
    std::vector<uint8_t> data;
    int windowBits = 21;
    int framesPerBlock = 2;
    bool translate = true;
    bool optimal = true;
};

std::vector<LzxCase> Cases() {
    std::vector<LzxCase> c;
    c.push_back({"empty", {}});
    c.push_back({"one_byte", {0x41}});
    c.push_back({"all_match_lengths",
                 MatchLengthData({2, 3, 4, 5, 8, 9, 10, 16, 100, 255, 256, 257, 258, 300, 1000})});
    {
        // Frame sizes around 32 KiB and a run of zeros across every frame boundary.
        std::vector<uint8_t> v(5 * 32768 + 3, 0);
        c.push_back({"zero_run_across_frames", v, 21, 1});
    }
    for (size_t n : {32767u, 32768u, 32769u, 65536u + 11}) {
        LzxCase t{"frame_edge_text", TextBytes(n, static_cast<uint32_t>(n)), 16, 3};
        c.push_back(t);
    }
    {
        // A copy at offset 32764, the largest used with a 2^15 window.
        std::vector<uint8_t> head = RandomBytes(3000, 9);
        std::vector<uint8_t> v = head;
        Append(v, RandomBytes(32764 - 3000, 10));
        Append(v, head);
        c.push_back({"offset_at_window_15", v, 15});
    }
    {
        std::vector<uint8_t> head = RandomBytes(3000, 11);
        std::vector<uint8_t> v = head;
        Append(v, RandomBytes((1u << 21) - 4 - 3000, 12));
        Append(v, head);
        c.push_back({"offset_at_window_21", v, 21});
    }
    {
        // Interleaved records: three sources reused in turn make the repeated offsets pay.
        std::vector<uint8_t> a = RandomBytes(64, 1), b = RandomBytes(64, 2), d = RandomBytes(64, 3);
        std::vector<uint8_t> v;
        for (int i = 0; i < 400; ++i) {
            const std::vector<uint8_t>& s = (i % 3 == 0) ? a : (i % 3 == 1) ? b : d;
            v.insert(v.end(), s.begin(), s.begin() + 20 + (i % 7));
            v.push_back(static_cast<uint8_t>(i));
        }
        c.push_back({"repeated_offsets", v});
    }
    {
        // E8 bytes at every position near frame ends, with operands across the translation
        // range (negative, zero, inside, at and beyond the 12000000 limit).
        std::vector<uint8_t> v = TextBytes(3 * 32768 + 100, 5);
        const int32_t operands[] = {-5, 0, 7, 40000, 11999999, 12000000, 0x7FFFFFFF, -70000};
        int k = 0;
        for (uint32_t frame = 0; frame < 3; ++frame) {
            for (int back = 16; back >= 1; --back) {
                uint32_t p = frame * 32768 + 32768 - back;
                v[p] = 0xE8;
                int32_t op = operands[k++ % 8];
                for (int i = 1; i <= 4 && p + i < v.size(); ++i)
                    v[p + i] = static_cast<uint8_t>(static_cast<uint32_t>(op) >> (8 * (i - 1)));
            }
            v[frame * 32768] = 0xE8;
        }
        v[v.size() - 1] = 0xE8;
        v[v.size() - 3] = 0xE8;
        c.push_back({"e8_at_frame_edges", v, 21, 1});
    }
    c.push_back({"incompressible", RandomBytes(300000, 77)});
    // The lazy matcher (the faster parse) on the cases that stress lengths, frames and E8.
    for (size_t i = 0, n = c.size(); i < n; ++i) {
        const std::string name = c[i].name;
        if (name == "all_match_lengths" || name == "zero_run_across_frames" ||
            name == "e8_at_frame_edges" || name == "repeated_offsets") {
            LzxCase lazy = c[i];
            lazy.name = "lazy";
            lazy.optimal = false;
            c.push_back(lazy);
        }
    }
    return c;
}

class LzxRoundTrip : public ::testing::TestWithParam<size_t> {};

TEST_P(LzxRoundTrip, DecodesToInput) {
    const LzxCase tc = Cases()[GetParam()];
    TempDir dir;
    cab::LzxOptions o;
    o.windowBits = tc.windowBits;
    o.framesPerBlock = tc.framesPerBlock;
    o.callTranslation = tc.translate;
    o.optimalParsing = tc.optimal;
    Encoded e = RoundTrip(tc.data, o, dir / "t.cab");
    ASSERT_EQ(e.readResult, ARC_OK) << tc.name;
    ASSERT_EQ(e.decoded.size(), tc.data.size()) << tc.name;
    EXPECT_TRUE(e.decoded == tc.data) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LzxRoundTrip, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::string(Cases()[info.param].name) + "_" +
                                    std::to_string(info.param);
                         });

TEST(LzxEncoder, UsesOffsetsUpToTheWindowLimitOnly) {
    // The largest offset used is window - 4: 7-Zip misreads window - 3, which the format
    // allows. Each cabinet is also extracted by 7zz, which must give the same bytes.
    TempDir dir;
    std::vector<uint8_t> head = RandomBytes(4000, 21);
    for (uint32_t offset : {32764u, 32765u}) {
        std::vector<uint8_t> v = head;
        Append(v, RandomBytes(offset - 4000, 22));
        Append(v, head);
        cab::LzxOptions o;
        o.windowBits = 15;
        Encoded e = RoundTrip(v, o, dir / "w.cab");
        ASSERT_TRUE(e.decoded == v);
        if (offset == 32764u)
            EXPECT_LT(e.cabinetSize, v.size() - 3500); // the copy is found
        else
            EXPECT_GT(e.cabinetSize, v.size() - 100); // out of reach
        ToolResult r = RunTool("7zz x -y -o" + Quote(dir / "x") + " " + Quote(dir / "w.cab"));
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(ReadFile(dir / "x/data.bin") == v) << "7zz reads offset " << offset;
        fs::remove_all(dir / "x");
    }
}

TEST(LzxEncoder, RepeatedOffsetsAreUsed) {
    TempDir dir;
    LzxCase tc = Cases()[0];
    for (const LzxCase& c : Cases())
        if (std::string(c.name) == "repeated_offsets") tc = c;
    Encoded e = RoundTrip(tc.data, {}, dir / "r.cab");
    ASSERT_TRUE(e.decoded == tc.data);
    EXPECT_GT(e.stats.repeatMatches, 100u);
}

TEST(LzxEncoder, AlignedOffsetBlocksWhenLowBitsAreSkewed) {
    // 16-byte records copied from earlier records: every match offset is a multiple of 16.
    std::vector<uint8_t> v;
    std::vector<uint8_t> pool = RandomBytes(16 * 4096, 31);
    std::mt19937 rng(5);
    Append(v, pool);
    for (int i = 0; i < 20000; ++i) {
        size_t rec = rng() % 4096;
        v.insert(v.end(), pool.begin() + rec * 16, pool.begin() + rec * 16 + 16);
    }
    TempDir dir;
    Encoded e = RoundTrip(v, {}, dir / "a.cab");
    ASSERT_TRUE(e.decoded == v);
    EXPECT_GT(e.stats.alignedBlocks, 0u);
}

TEST(LzxEncoder, CallTranslationHelpsCallHeavyCode) {
    // Calls to a few targets from many places: translated to absolute addresses, the operands
    // repeat and compress; untranslated they differ at every call site.
    std::vector<uint8_t> code;
    std::mt19937 rng(3);
    const uint32_t targets[] = {0x1000, 0x2400, 0x5000, 0x9000};
    while (code.size() < 200000) {
        for (int i = 0; i < 3; ++i) code.push_back(static_cast<uint8_t>(0x40 + rng() % 8));
        int32_t rel = static_cast<int32_t>(targets[rng() % 4]) - static_cast<int32_t>(code.size() + 5);
        code.push_back(0xE8);
        for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(uint32_t(rel) >> (8 * i)));
    }
    TempDir dir;
    cab::LzxOptions on, off;
    off.callTranslation = false;
    Encoded a = RoundTrip(code, on, dir / "on.cab");
    Encoded b = RoundTrip(code, off, dir / "off.cab");
    ASSERT_TRUE(a.decoded == code);
    ASSERT_TRUE(b.decoded == code);
    EXPECT_LT(a.cabinetSize * 10, b.cabinetSize * 8);
}

TEST(LzxEncoder, IncompressibleDataBarelyGrows) {
    TempDir dir;
    std::vector<uint8_t> v = RandomBytes(1 << 20, 99);
    Encoded e = RoundTrip(v, {}, dir / "i.cab");
    ASSERT_TRUE(e.decoded == v);
    EXPECT_LT(e.cabinetSize, v.size() + v.size() / 50);
}

TEST(LzxEncoder, FindsCopiesFarBackInTheWindow) {
    // The same 600 KiB of text twice: the second copy lies 600 KiB back, far beyond a
    // 32 KiB window, and must cost next to nothing.
    std::vector<uint8_t> t = RandomBytes(600 * 1024, 4);
    std::vector<uint8_t> v = t;
    Append(v, t);
    TempDir dir;
    Encoded e = RoundTrip(v, {}, dir / "x.cab");
    ASSERT_TRUE(e.decoded == v);
    EXPECT_LT(e.cabinetSize, t.size() + t.size() / 20);
}

TEST(HuffmanLengths, LimitedAndComplete) {
    // Fibonacci weights give the deepest trees; the limit must hold and the code stay complete
    // (Kraft sum exactly one), as decoders refuse incomplete trees.
    std::vector<uint32_t> fib(40);
    fib[0] = fib[1] = 1;
    for (size_t i = 2; i < fib.size(); ++i) fib[i] = fib[i - 1] + fib[i - 2];
    struct Case {
        std::vector<uint32_t> freqs;
        int maxLength;
    };
    std::vector<Case> cases = {{fib, 16}, {fib, 7}, {std::vector<uint32_t>(8, 0), 7},
                               {{0, 0, 5, 0}, 16}, {std::vector<uint32_t>(656, 1), 16}};
    for (const Case& c : cases) {
        std::vector<uint8_t> len = cab::BuildHuffmanLengths(c.freqs, c.maxLength);
        double kraft = 0;
        int used = 0;
        for (uint8_t l : len) {
            EXPECT_LE(l, c.maxLength);
            if (l) {
                kraft += std::ldexp(1.0, -l);
                ++used;
            }
        }
        EXPECT_GE(used, 2);
        EXPECT_DOUBLE_EQ(kraft, 1.0);
        for (size_t i = 0; i < c.freqs.size(); ++i) {
            if (c.freqs[i]) {
                EXPECT_GT(len[i], 0);
            }
        }
    }
}

} // namespace
