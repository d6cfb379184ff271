// BCJ2: the four streams round trip through our decoder whatever the write pieces; folders
// with them (main in LZMA2, call and jump in LZMA) test clean in 7zz, lsar and bsdtar.
#include "bcj2.h"
#include "bcj2_folder.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <lzma.h>

namespace {

using codectest::Bytes;

// The first MiB of each: the code comes first, and the tests stay fast.
Bytes FirstMiB(Bytes b) {
    // Inputs of at most 1 MiB (1u << 20 = 1048576 bytes) come back unchanged; longer ones keep
    // only their first 1048576 bytes.
    if (b.size() > (1u << 20))
        b.resize(1u << 20);
    return b;
}
// /proc/self/exe is the running test binary itself, so this case needs Linux and reads real x86-64
// machine code.
Bytes ThisExecutable() {
    return FirstMiB(codectest::ReadAll("/proc/self/exe"));
}
Bytes SharedLibrary() {
    // The path is fixed, so the test needs libc at this multiarch location.
    return FirstMiB(codectest::ReadAll("/lib/x86_64-linux-gnu/libc.so.6"));
}

// Many branch opcodes with near and far operands, 0F 8x pairs, and branches cut off at the end.
Bytes BranchDense() {
    // The fixed seed 3 makes the data the same on every run. Each round picks one of six cases:
    // E8, E9, a 0F 80..8F pair, or (three cases in six) a random byte.
    std::mt19937 rng(3);
    Bytes b;
    while (b.size() < 50000) {
        switch (rng() % 6) {
        case 0:
            b.push_back(0xE8);
            break;
        case 1:
            b.push_back(0xE9);
            break;
        case 2:
            b.push_back(0x0F);
            b.push_back(static_cast<uint8_t>(0x80 + rng() % 16));
            break;
        default:
            b.push_back(static_cast<uint8_t>(rng()));
        }
        if (rng() % 2) {
            // rng() % 40000 spans 0..39999, so rel spans -20000..19999; rel = -1, for example, is
            // stored little-endian as FF FF FF FF.
            int32_t rel = static_cast<int32_t>(rng() % 40000) - 20000;
            for (int k = 0; k < 4; k++)
                b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(rel) >> (8 * k)));
        }
    }
    // The tail E8 10 0F E8 leaves the first E8 with only three following bytes and ends on a bare
    // E8, so neither can be converted.
    b.push_back(0xE8);
    b.push_back(0x10);
    b.push_back(0x0F);
    b.push_back(0xE8); // the very last byte is an opcode
    return b;
}
Bytes EndsWithJcc() {
    // A 0F 85 pair with only two operand bytes after it.
    return {'a', 0x0F, 0x85, 1, 2};
}
Bytes OnlyOpcode() {
    return {0xE8};
}
Bytes Empty() {
    return {};
}

struct Streams {
    Bytes main, call, jump, rc;
};

// Call order matters: BeginFile with the total size first, then the Write calls, then Finish
// before Call, Jump and Rc are read; main arrives through the callback while writing.
Streams Encode(const Bytes& data, size_t piece) {
    Streams s;
    szc::Bcj2Encoder enc([&](const uint8_t* p, size_t n) {
        s.main.insert(s.main.end(), p, p + n);
        return true;
    });
    enc.BeginFile(data.size());
    for (size_t i = 0; i < data.size(); i += piece)
        enc.Write(data.data() + i, std::min(piece, data.size() - i));
    // EXPECT inside a helper records a failure but still returns the streams.
    EXPECT_TRUE(enc.Finish());
    EXPECT_EQ(enc.MainSize(), s.main.size());
    s.call = enc.Call();
    s.jump = enc.Jump();
    s.rc = enc.Rc();
    return s;
}

struct RoundTripCase {
    const char* name;
    Bytes (*make)();
    bool converts; // the data holds branches worth converting
};

class Bcj2RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(Bcj2RoundTrip, StreamsRebuildTheDataWhateverThePieces) {
    const Bytes data = GetParam().make();
    // A piece of 1 << 20 is at least every input's size, so the whole input goes in one Write.
    const Streams whole = Encode(data, 1 << 20);
    Bytes out;
    ASSERT_TRUE(szc::Bcj2Decode(whole.main, whole.call, whole.jump, whole.rc, data.size(), out));
    EXPECT_TRUE(out == data);
    // Each converted branch moves its four operand bytes out of main into call or jump, so these
    // three sizes add up to the input size; rc is not part of that sum.
    if (GetParam().converts) {
        EXPECT_GT(whole.call.size(), 0u);
        EXPECT_EQ(whole.main.size() + whole.call.size() + whole.jump.size(), data.size());
    }
    // A branch split between two writes is converted exactly as in one piece.
    for (size_t piece : {size_t(1), size_t(3), size_t(4097)}) {
        const Streams s = Encode(data, piece);
        EXPECT_TRUE(s.main == whole.main && s.call == whole.call && s.jump == whole.jump &&
                    s.rc == whole.rc)
            << "pieces of " << piece;
    }
    // A stream cut short is refused.
    if (!whole.call.empty()) {
        Bytes shortCall(whole.call.begin(), whole.call.end() - 1);
        EXPECT_FALSE(
            szc::Bcj2Decode(whole.main, shortCall, whole.jump, whole.rc, data.size(), out));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Bcj2RoundTrip,
    ::testing::Values(RoundTripCase{"Executable", ThisExecutable, true},
                      RoundTripCase{"SharedLibrary", SharedLibrary, true},
                      RoundTripCase{"BranchDense", BranchDense, true},
                      RoundTripCase{"Text", [] { return codectest::Text(30000); }, false},
                      RoundTripCase{"EndsWithJcc", EndsWithJcc, false},
                      RoundTripCase{"OnlyOpcode", OnlyOpcode, false},
                      RoundTripCase{"Empty", Empty, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- In 7z archives ---------------------------------------------------------------------------

Bytes Lzma2(const Bytes& in, uint8_t& prop) {
    // Preset level 2 is set in opts before it is handed to the filter chain.
    lzma_options_lzma opts{};
    lzma_lzma_preset(&opts, 2);
    lzma_filter f[2] = {{LZMA_FILTER_LZMA2, &opts}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out = codectest::LiblzmaRawEncode(f, in);
    EXPECT_FALSE(out.empty());
    // Writes LZMA2's property byte into prop; the folder's main coder needs it.
    lzma_properties_encode(f, &prop);
    return out;
}

// One BCJ2 folder holding the files one after another.
codectest::MiniFolder Bcj2Folder(std::vector<std::pair<std::string, Bytes>> files) {
    codectest::MiniFolder mf;
    Bytes main;
    szc::Bcj2Encoder enc([&](const uint8_t* p, size_t n) {
        main.insert(main.end(), p, p + n);
        return true;
    });
    uint64_t total = 0;
    for (const auto& [name, data] : files) {
        // Every file goes through the same encoder, so the branch state runs across file
        // boundaries, as in a solid folder.
        enc.BeginFile(data.size());
        enc.Write(data.data(), data.size());
        total += data.size();
    }
    enc.Finish();
    uint8_t prop = 0;
    Bytes mainPacked = Lzma2(main, prop);
    szc::PackedSideStream call, jump;
    EXPECT_TRUE(szc::LzmaPackSideStream(enc.Call(), call));
    EXPECT_TRUE(szc::LzmaPackSideStream(enc.Jump(), jump));
    // LZMA2 codes the main stream; main.size() is its unpacked size and total is the folder's
    // output size.
    mf.folder =
        szc::Bcj2Folder(sz::Coder{sz::kIdLzma2, 1, 1, {prop}}, main.size(), call, jump, total);
    // Packed streams in order: main, the range-coder stream as it is, then call and jump.
    mf.packed = {mainPacked, enc.Rc(), call.packed, jump.packed};
    mf.files = std::move(files);
    return mf;
}

std::vector<std::pair<std::string, Bytes>> Files() {
    return {{"prog", ThisExecutable()},
            {"libc.so.6", SharedLibrary()},
            {"dense.bin", BranchDense()},
            {"readme.txt", codectest::Text(20000)},
            {"noise.bin", codectest::Random(30000)},
            {"empty", {}},
            {"opcode", OnlyOpcode()}};
}

class Bcj2Archive : public ::testing::TestWithParam<bool> {};

TEST_P(Bcj2Archive, PeersTestAndExtractIt) {
    // true puts all files in one folder; false gives each file its own folder, the empty one
    // included.
    const bool solid = GetParam();
    auto files = Files();
    std::vector<codectest::MiniFolder> folders;
    if (solid) {
        folders.push_back(Bcj2Folder(files));
    } else {
        for (auto& f : files)
            folders.push_back(Bcj2Folder({f}));
    }
    codectest::TempDir dir;
    const std::string arch = dir / "ours.7z";
    codectest::WriteMini7z(arch, folders);
    // Sh gives the command's exit status; 0 means the peer reported no errors.
    EXPECT_EQ(codectest::Sh("7zz t " + arch), 0);
    EXPECT_EQ(codectest::Sh("lsar -t " + arch), 0);
    // bsdtar -C needs an existing directory, while 7zz -o takes a path.
    std::filesystem::create_directory(dir / "b");
    ASSERT_EQ(codectest::Sh("bsdtar -xf " + arch + " -C " + (dir / "b")), 0);
    ASSERT_EQ(codectest::Sh("7zz x -o" + (dir / "z") + " " + arch), 0);
    for (const auto& [name, data] : files) {
        EXPECT_TRUE(codectest::ReadAll(dir / ("b/" + name)) == data) << "bsdtar " << name;
        EXPECT_TRUE(codectest::ReadAll(dir / ("z/" + name)) == data) << "7zz " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Layout, Bcj2Archive, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Solid" : "NonSolid"; });

// The point of the filter: machine code packs clearly smaller than without it.
TEST(Bcj2Archive, MachineCodePacksSmallerThanWithoutTheFilter) {
    const Bytes lib = SharedLibrary();
    uint8_t prop;
    const size_t plain = Lzma2(lib, prop).size();
    auto mf = Bcj2Folder({{"libc.so.6", lib}});
    size_t packed = 0;
    for (const auto& p : mf.packed)
        packed += p.size();
    // packed counts all four streams, rc included; with plain = 400000, it must stay under 380000.
    EXPECT_LT(packed, plain * 95 / 100) << packed << " against " << plain;
}

} // namespace
