// The folder encoders the 7z writer uses: PPMd (with and without the x86 filter) and BCJ2, each
// solid and one folder per file, over text, machine code, noise, empty and tiny files. Our own
// decoding and the peers must give every file back.
#include "folder_encode.h"
#include "test_util.h"

#include <gtest/gtest.h>

namespace {

using codectest::Bytes;

enum class Kind { Ppmd, PpmdX86, Bcj2, Bcj2OwnTwoThreads };

struct EncodeCase {
    const char* name;
    Kind kind;
    bool solid;
};

std::vector<std::pair<std::string, Bytes>> Files() {
    return {{"prog", codectest::Head("/proc/self/exe", 400000)},
            {"libc.so.6", codectest::Head("/lib/x86_64-linux-gnu/libc.so.6", 300000)},
            {"notes.txt", codectest::Text(120000, 9)},
            {"noise.bin", codectest::Random(40000, 9)},
            {"empty", {}},
            {"one", {'1'}},
            {"opcode", {0xE8}}};
}

codectest::MiniFolder Encode(Kind kind, std::vector<std::pair<std::string, Bytes>> files) {
    Bytes packed;
    auto sink = [&](const uint8_t* p, size_t n) {
        packed.insert(packed.end(), p, p + n);
        return true;
    };
    auto enc = kind == Kind::Bcj2                ? szc::MakeBcj2FolderEncoder(sink, 5)
               : kind == Kind::Bcj2OwnTwoThreads ? szc::MakeBcj2FolderEncoder(sink, 5, true, 2)
                                                 : szc::MakePpmdFolderEncoder(sink, kind == Kind::PpmdX86);
    uint64_t total = 0;
    for (const auto& f : files)
        total += f.second.size();
    EXPECT_TRUE(enc->Init(total));
    for (const auto& [name, data] : files) {
        enc->BeginFile(data.size());
        for (size_t i = 0; i < data.size(); i += 100000)
            EXPECT_TRUE(enc->Write(data.data() + i, std::min<size_t>(100000, data.size() - i)));
    }
    EXPECT_TRUE(enc->Finish());
    codectest::MiniFolder mf;
    mf.folder = enc->Describe(total);
    size_t pos = 0;
    for (uint64_t s : enc->PackSizes()) {
        mf.packed.emplace_back(packed.begin() + pos, packed.begin() + pos + s);
        pos += s;
    }
    EXPECT_EQ(pos, packed.size());
    mf.files = std::move(files);
    return mf;
}

class FolderEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FolderEncode, OursAndThePeersGetEveryFileBack) {
    const auto& c = GetParam();
    auto files = Files();
    std::vector<codectest::MiniFolder> folders;
    if (c.solid) {
        folders.push_back(Encode(c.kind, files));
    } else {
        for (auto& f : files)
            if (!f.second.empty())
                folders.push_back(Encode(c.kind, {f}));
    }
    codectest::TempDir dir;
    const std::string arch = dir / "ours.7z";
    codectest::WriteMini7z(arch, folders);
    const codectest::CheckResult r = codectest::CheckAllFolders(arch);
    EXPECT_EQ(r.status, sz::Status::Ok);
    EXPECT_EQ(r.files, 6);
    EXPECT_EQ(r.crcMismatches, 0);
    EXPECT_EQ(codectest::Sh("7zz t " + arch), 0);
    EXPECT_EQ(codectest::Sh("lsar -t " + arch), 0);
    if (c.kind == Kind::Bcj2) {
        // bsdtar misreads some valid PPMd streams; it is a fair judge of BCJ2.
        std::filesystem::create_directory(dir / "b");
        ASSERT_EQ(codectest::Sh("bsdtar -xf " + arch + " -C " + (dir / "b")), 0);
        for (const auto& [name, data] : files)
            EXPECT_TRUE(codectest::ReadAll(dir / ("b/" + name)) == data) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, FolderEncode,
                         ::testing::Values(EncodeCase{"PpmdSolid", Kind::Ppmd, true},
                                           EncodeCase{"PpmdNonSolid", Kind::Ppmd, false},
                                           EncodeCase{"PpmdX86Solid", Kind::PpmdX86, true},
                                           EncodeCase{"Bcj2Solid", Kind::Bcj2, true},
                                           EncodeCase{"Bcj2NonSolid", Kind::Bcj2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A block of machine code large enough that its call and jump streams (over 256 KiB each)
// are packed on two threads at once: each lands in its own place.
TEST(FolderEncodeLarge, Bcj2SideStreamsPackedSideBySide) {
    std::vector<std::pair<std::string, Bytes>> files;
    const Bytes bash = codectest::Head("/bin/bash", 4u << 20);
    const Bytes libc = codectest::Head("/lib/x86_64-linux-gnu/libc.so.6", 4u << 20);
    for (int i = 0; i < 4; i++)
        files.push_back({"bash" + std::to_string(i), bash});
    for (int i = 0; i < 2; i++)
        files.push_back({"libc" + std::to_string(i), libc});
    codectest::MiniFolder mf = Encode(Kind::Bcj2OwnTwoThreads, files);
    // The coders' outputs: jump, call, main, the folder's.
    ASSERT_EQ(mf.folder.unpackSizes.size(), 4u);
    EXPECT_GE(mf.folder.unpackSizes[0], 256u << 10);
    EXPECT_GE(mf.folder.unpackSizes[1], 256u << 10);
    codectest::TempDir dir;
    const std::string arch = dir / "ours.7z";
    codectest::WriteMini7z(arch, {mf});
    const codectest::CheckResult r = codectest::CheckAllFolders(arch);
    EXPECT_EQ(r.status, sz::Status::Ok);
    EXPECT_EQ(r.files, 6);
    EXPECT_EQ(r.crcMismatches, 0);
    EXPECT_EQ(codectest::Sh("7zz t " + arch), 0);
}

} // namespace
