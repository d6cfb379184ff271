// Whole folders through our own decoding: PPMd (alone and with the x86 filter 7zz adds for
// executables) and BCJ2 in the layouts 7zz writes, checked against every file's CRC; broken
// archives and folders with bad declarations give an error.
#include "folder_decode.h"
#include "ppmd7.h"
#include "test_util.h"
#include "x86_filter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <unistd.h>

namespace {

using codectest::Bytes;

using codectest::CheckAllFolders;
using codectest::CheckResult;
using codectest::Head;

struct PeerCase {
    const char* name;
    const char* switches;
};

class OwnFolderFrom7zz : public ::testing::TestWithParam<PeerCase> {};

TEST_P(OwnFolderFrom7zz, EveryFileMatchesItsCrc) {
    codectest::TempDir dir;
    std::filesystem::create_directory(dir / "in");
    codectest::WriteAll(dir / "in/prog", Head("/proc/self/exe", 200000));
    codectest::WriteAll(dir / "in/libc.so.6", Head("/lib/x86_64-linux-gnu/libc.so.6", 200000));
    codectest::WriteAll(dir / "in/notes.txt", codectest::Text(60000, 6));
    codectest::WriteAll(dir / "in/noise.bin", codectest::Random(50000, 6));
    codectest::WriteAll(dir / "in/one", {'1'});
    const std::string arch = dir / "peer.7z";
    ASSERT_EQ(codectest::Sh("cd " + (dir / "in") + " && 7zz a -t7z " + GetParam().switches + " " +
                            arch + " ."),
              0);
    const CheckResult r = CheckAllFolders(arch);
    EXPECT_EQ(r.status, sz::Status::Ok);
    EXPECT_TRUE(r.allOwn);
    EXPECT_EQ(r.files, 5);
    EXPECT_EQ(r.crcMismatches, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, OwnFolderFrom7zz,
    ::testing::Values(PeerCase{"PpmdSolid", "-m0=PPMd"},
                      PeerCase{"PpmdNonSolid", "-m0=PPMd -ms=off"},
                      PeerCase{"PpmdWithoutFilter", "-m0=PPMd -mf=off -ms=off"},
                      PeerCase{"Bcj2Default", "-mf=BCJ2 -m0=LZMA2"},
                      PeerCase{"Bcj2NonSolid", "-mf=BCJ2 -m0=LZMA -ms=off"},
                      // BCJ2 with its call, jump and flag streams stored as they are.
                      PeerCase{"Bcj2StoredSides", "-m0=BCJ2 -m1=LZMA -ms=off"},
                      PeerCase{"Bcj2WithPpmdMain", "-m0=BCJ2 -m1=PPMd -m2=LZMA -m3=LZMA "
                                                   "-mb0s0:1 -mb0s1:2 -mb0s2:3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Our x86 filter in front of our PPMd, as the writer does for machine code: liblzma's x86 decoder
// (inside our folder decoding) and 7zz must both get the files back.
TEST(OwnFolderX86, FilteredPpmdFolderDecodesInOursAnd7zz) {
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"prog", Head("/proc/self/exe", 700000)},
        {"libc.so.6", Head("/lib/x86_64-linux-gnu/libc.so.6", 500000)},
        {"tail", {0xE8, 0x01, 0x00, 0x00}}};
    Bytes all, filtered;
    szc::X86Encoder x86([&](const uint8_t* p, size_t n) {
        filtered.insert(filtered.end(), p, p + n);
        return true;
    });
    for (const auto& [name, data] : files) {
        all.insert(all.end(), data.begin(), data.end());
        // Odd pieces, so that branches straddle the writes.
        for (size_t i = 0; i < data.size(); i += 4093)
            ASSERT_TRUE(x86.Write(data.data() + i, std::min<size_t>(4093, data.size() - i)));
    }
    ASSERT_TRUE(x86.Finish());
    ASSERT_EQ(filtered.size(), all.size());
    EXPECT_FALSE(filtered == all);

    const szc::PpmdProps props = szc::PpmdProps::ForInput(all.size());
    codectest::MiniFolder mf;
    auto pb = props.Encode();
    mf.folder.coders = {sz::Coder{sz::kIdPpmd, 1, 1, Bytes(pb.begin(), pb.end())},
                        sz::Coder{sz::kIdBcjX86, 1, 1, {}}};
    mf.folder.bindPairs = {sz::BindPair{1, 0}};
    mf.folder.packedStreams = {0};
    mf.folder.unpackSizes = {all.size(), all.size()};
    mf.packed = {szc::PpmdEncodeBuffer(filtered.data(), filtered.size(), props)};
    mf.files = files;
    codectest::TempDir dir;
    codectest::WriteMini7z(dir / "x86.7z", {mf});
    const CheckResult r = CheckAllFolders(dir / "x86.7z");
    EXPECT_EQ(r.status, sz::Status::Ok);
    EXPECT_EQ(r.files, 3);
    EXPECT_EQ(r.crcMismatches, 0);
    EXPECT_EQ(codectest::Sh("7zz t " + (dir / "x86.7z")), 0);
}

// Broken archives: packed data cut short or changed. Decoding stops with an error (the file
// CRCs catch what the coders cannot), never runs past the declared sizes.
TEST(OwnFolderBroken, DamagedPackedDataGivesAnError) {
    codectest::TempDir dir;
    std::filesystem::create_directory(dir / "in");
    codectest::WriteAll(dir / "in/prog", Head("/proc/self/exe", 150000));
    codectest::WriteAll(dir / "in/notes.txt", codectest::Text(50000, 8));
    for (const char* sw : {"-m0=PPMd", "-mf=BCJ2 -m0=LZMA2"}) {
        const std::string arch = dir / "peer.7z";
        std::filesystem::remove(arch);
        ASSERT_EQ(codectest::Sh("cd " + (dir / "in") + " && 7zz a -t7z -mhc=off " +
                                std::string(sw) + " " + arch + " ."),
                  0);
        const Bytes good = codectest::ReadAll(arch);
        const CheckResult ok = CheckAllFolders(arch);
        ASSERT_TRUE(ok.status == sz::Status::Ok && ok.files == 2 && ok.crcMismatches == 0) << sw;
        std::mt19937 rng(4);
        for (int i = 0; i < 12; i++) {
            Bytes bad = good;
            // Somewhere in the packed data, which starts after the 32-byte signature header.
            const size_t at = 32 + rng() % (good.size() / 2);
            bad[at] ^= static_cast<uint8_t>(1 + rng() % 255);
            codectest::WriteAll(dir / "bad.7z", bad);
            const CheckResult r = CheckAllFolders(dir / "bad.7z");
            EXPECT_TRUE(r.status != sz::Status::Ok || r.crcMismatches > 0)
                << sw << ": damage at " << at << " went unnoticed";
        }
    }
}

// Hand-built folders with the filters and coders other tools add: whatever a header declares,
// decoding ends in an error code (never more output than declared, never a loop) when the
// filter's input is shorter than its declared size, when the coder's data is garbage, or when
// the properties are not valid.
TEST(OwnFolderBroken, FiltersAndCodersWithBadDeclarations) {
    const Bytes data = codectest::Random(1000, 9);
    auto chain = [&](std::vector<uint8_t> filterId, Bytes filterProps, std::vector<uint8_t> coder,
                     Bytes packed, uint64_t coderSize, uint64_t filterSize) {
        codectest::MiniFolder mf;
        mf.folder.coders = {sz::Coder{filterId, 1, 1, filterProps}, sz::Coder{coder, 1, 1, {}}};
        mf.folder.bindPairs = {sz::BindPair{0, 1}};
        mf.folder.packedStreams = {1};
        mf.folder.unpackSizes = {filterSize, coderSize};
        mf.packed = {packed};
        mf.files = {{"f", Bytes(filterSize, 'x')}};
        return mf;
    };
    struct Case {
        const char* what;
        codectest::MiniFolder mf;
        sz::Status want;
    } cases[] = {
        {"RISC-V longer than its input", chain(sz::kIdRiscv, {}, sz::kIdCopy, data, 1000, 1500),
         sz::Status::DataError},
        {"PowerPC longer than its input", chain(sz::kIdPpc, {}, sz::kIdCopy, data, 1000, 1500),
         sz::Status::DataError},
        {"Delta longer than its input", chain(sz::kIdDelta, {3}, sz::kIdCopy, data, 1000, 1001),
         sz::Status::DataError},
        {"ARM64 over garbage Deflate", chain(sz::kIdArm64, {}, sz::kIdDeflate, data, 5000, 5000),
         sz::Status::DataError},
        {"SPARC over garbage BZip2", chain(sz::kIdSparc, {}, sz::kIdBzip2, data, 5000, 5000),
         sz::Status::DataError},
        {"RISC-V with an odd start offset",
         chain(sz::kIdRiscv, {1, 0, 0, 0}, sz::kIdCopy, data, 1000, 1000), sz::Status::Unsupported},
        {"Delta with two property bytes",
         chain(sz::kIdDelta, {1, 2}, sz::kIdCopy, data, 1000, 1000), sz::Status::Unsupported},
        {"an unknown filter", chain({0x03, 0x03, 0x09, 0x09}, {}, sz::kIdCopy, data, 1000, 1000),
         sz::Status::Unsupported},
    };
    codectest::TempDir dir;
    for (const Case& c : cases) {
        codectest::WriteMini7z(dir / "h.7z", {c.mf});
        int fd = open((dir / "h.7z").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        sz::Archive ar;
        ASSERT_EQ(sz::ReadArchive(fd, ar), sz::Status::Ok) << c.what;
        uint64_t out = 0;
        sz::Status st = sz::DecodeFolder(fd, ar, 0, [&](const uint8_t*, size_t n) {
            out += n;
            return true;
        });
        close(fd);
        EXPECT_EQ(st, c.want) << c.what;
        EXPECT_LE(out, ar.folders[0].UnpackSize()) << c.what;
    }
}

// A dictionary size in the coder's properties larger than the coder's output is cut to the
// output: 3 GiB declared for a few bytes neither allocates that nor fails the folder.
TEST(OwnFolderBroken, OversizedDictionaryIsCutToTheOutput) {
    const std::string text = "a folder whose LZMA2 properties declare a 3 GiB dictionary";
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 0);
    opt.dict_size = LZMA_DICT_SIZE_MIN;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes packed(1024);
    size_t packedSize = 0;
    ASSERT_EQ(lzma_raw_buffer_encode(filters, nullptr,
                                     reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                     packed.data(), &packedSize, packed.size()),
              LZMA_OK);
    packed.resize(packedSize);
    codectest::MiniFolder mf;
    mf.folder.coders = {sz::Coder{sz::kIdLzma2, 1, 1, {39}}}; // 39: 3 GiB
    mf.folder.packedStreams = {0};
    mf.folder.unpackSizes = {text.size()};
    mf.packed = {packed};
    mf.files = {{"f", Bytes(text.begin(), text.end())}};
    codectest::TempDir dir;
    codectest::WriteMini7z(dir / "big-dict.7z", {mf});
    int fd = open((dir / "big-dict.7z").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    sz::Archive ar;
    ASSERT_EQ(sz::ReadArchive(fd, ar), sz::Status::Ok);
    for (bool own : {false, true}) {
        std::string out;
        auto sink = [&](const uint8_t* p, size_t n) {
            out.append(reinterpret_cast<const char*>(p), n);
            return true;
        };
        const sz::Status st = own ? szc::DecodeOwnFolder(fd, ar, 0, sink)
                                  : sz::DecodeFolder(fd, ar, 0, sink);
        EXPECT_EQ(st, sz::Status::Ok) << (own ? "own" : "container");
        EXPECT_EQ(out, text) << (own ? "own" : "container");
    }
    close(fd);
}

} // namespace
