// The library's -mx (our own LZMA2 encoder), -m2=PPMd and -m2=BCJ2 end to end: archives
// written with a and u, solid and one folder per file, test clean in 7zz and lsar and extract
// through ours (our own decoders for PPMd) and the peers to the same bytes; 7zz's PPMd archives
// extract through ours.
#include "ppmd7.h"
#include "test_util.h"

#include <archiver_api.h>

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using codectest::Bytes;

struct Result {
    int code;
    std::string report;
};

Result Cmd(const std::string& cmd) {
    std::vector<char> buf(ARC_OUTPUT_BUFFER_SIZE, 'x');
    int code = SevenZip(0, cmd.c_str(), buf.data(), static_cast<uint32_t>(buf.size()));
    return {code, std::string(buf.data())};
}

// Relative path -> content of every file below root.
std::map<std::string, Bytes> Tree(const fs::path& root) {
    std::map<std::string, Bytes> out;
    if (!fs::exists(root))
        return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = codectest::ReadAll(e.path());
    return out;
}

std::vector<std::string> Modes(const std::string& arch) {
    std::vector<std::string> out;
    HARC h = SevenZipOpenArchive(0, arch.c_str(), ARC_OPEN_MODE);
    if (!h)
        return out;
    EntryInfo e;
    for (int r = SevenZipFindFirst(h, "*.*", &e); r == 0; r = SevenZipFindNext(h, &e))
        if (e.dwOriginalSize > 0)
            out.push_back(e.szMode);
    SevenZipCloseArchive(h);
    return out;
}

class InDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(old_); }
    void Source() {
        fs::create_directories("d/sub");
        codectest::WriteAll("d/notes.txt", codectest::Text(150000, 21));
        codectest::WriteAll("d/sub/prog", codectest::Head("/proc/self/exe", 900000));
        codectest::WriteAll("d/sub/libc.so.6",
                            codectest::Head("/lib/x86_64-linux-gnu/libc.so.6", 600000));
        codectest::WriteAll("d/packed.bin", codectest::Random(60000, 21));
        codectest::WriteAll("d/empty", {});
        codectest::WriteAll("d/one", {'1'});
    }
    codectest::TempDir dir_;
    fs::path old_;
};

struct MethodCase {
    const char* name;
    const char* switches;
    const char* mode;               // the listing's method text
    const char* codeMode = nullptr; // the one of machine code, when it differs
};

class LibraryMethod : public InDir, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(LibraryMethod, AddAndUpdateTestCleanAndExtractToTheSameBytes) {
    const auto& c = GetParam();
    Source();
    Result r = Cmd(std::string("a  -r ") + c.switches + " \"arc\" \"d/*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    int code = 0;
    for (const auto& m : Modes("arc.7Z")) {
        code += c.codeMode && m == c.codeMode;
        EXPECT_TRUE(m == c.mode || (c.codeMode && m == c.codeMode)) << m;
    }
    // The program and the library, the two machine-code files.
    if (c.codeMode) {
        EXPECT_EQ(code, 2);
    }
    EXPECT_EQ(codectest::Sh("7zz t arc.7Z"), 0);
    EXPECT_EQ(codectest::Sh("lsar -t arc.7Z"), 0);

    // u: one file changed (newer), one added; the rest kept.
    codectest::WriteAll("d/notes.txt", codectest::Text(90000, 22));
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 100, 0}};
    utimensat(AT_FDCWD, "d/notes.txt", later, 0);
    codectest::WriteAll("d/sub/new.txt", codectest::Text(5000, 23));
    r = Cmd(std::string("u  -r ") + c.switches + " \"arc\" \"d/*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_EQ(codectest::Sh("7zz t arc.7Z"), 0);
    EXPECT_EQ(codectest::Sh("lsar -t arc.7Z"), 0);

    const auto want = Tree("d");
    r = Cmd("x -aoa \"arc.7Z\"  ours/ \"*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_TRUE(Tree("ours/d") == want);
    ASSERT_EQ(codectest::Sh("7zz x -opeer arc.7Z"), 0);
    EXPECT_TRUE(Tree("peer/d") == want);
}

INSTANTIATE_TEST_SUITE_P(
    Methods, LibraryMethod,
    ::testing::Values(MethodCase{"LzmaMaxSolid", " -mx ", "LZMA2", "BCJ2"},
                      MethodCase{"LzmaMaxNonSolid", " -mx  -ms=off ", "LZMA2", "BCJ2"},
                      MethodCase{"PpmdSolid", " -m2=PPMd ", "PPMd"},
                      MethodCase{"PpmdNonSolid", " -m2=PPMd  -ms=off ", "PPMd"},
                      MethodCase{"Bcj2Solid", " -m2=BCJ2 ", "BCJ2"},
                      MethodCase{"Bcj2NonSolid", " -m2=BCJ2  -ms=off ", "BCJ2"}),
    [](const auto& info) { return std::string(info.param.name); });

// 7zz's PPMd archives (with the x86 filter in front for machine code) extract through our
// decoder, the whole archive and one file by name.
TEST_F(InDir, PeerPpmdArchivesExtractThroughOurs) {
    Source();
    for (const char* sw : {"-m0=PPMd", "-m0=PPMd -ms=off"}) {
        fs::remove("peer.7z");
        fs::remove_all("x");
        ASSERT_EQ(codectest::Sh(std::string("7zz a -t7z ") + sw + " peer.7z d"), 0);
        Result r = Cmd("x -aoa \"peer.7z\"  x/ \"*.*\"");
        ASSERT_EQ(r.code, 0) << r.report;
        EXPECT_TRUE(Tree("x/d") == Tree("d")) << sw;
        r = Cmd("e -aoa \"peer.7z\"  e/ \"libc.so.6\"");
        ASSERT_EQ(r.code, 0) << r.report;
        EXPECT_TRUE(codectest::ReadAll("e/libc.so.6") == codectest::ReadAll("d/sub/libc.so.6"));
    }
}

// Our extraction path keeps to the same rules as the other: a PPMd archive naming "..",
// absolute paths and a link gets nothing written outside the target, and the safe entry out.
TEST_F(InDir, HostilePpmdArchiveWritesNothingOutsideTheTarget) {
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"../evil.txt", {'e', 'v', 'i', 'l'}},
        {"/tmp/abs-evil.txt", {'a', 'b', 's'}},
        {"link", {'/', 'e', 't', 'c'}},
        {"safe.txt", codectest::Text(3000, 30)}};
    Bytes all;
    for (const auto& f : files)
        all.insert(all.end(), f.second.begin(), f.second.end());
    const szc::PpmdProps props{6, 1 << 16};
    codectest::MiniFolder mf;
    auto pb = props.Encode();
    mf.folder.coders = {sz::Coder{sz::kIdPpmd, 1, 1, Bytes(pb.begin(), pb.end())}};
    mf.folder.packedStreams = {0};
    mf.folder.unpackSizes = {all.size()};
    mf.packed = {szc::PpmdEncodeBuffer(all.data(), all.size(), props)};
    mf.files = files;
    // The "link" entry carries a POSIX symbolic-link mode.
    codectest::WriteMini7z("h.7z", {mf}, [](sz::FileEntry& e) {
        if (e.name == "link") {
            e.attribDefined = true;
            e.attrib = sz::kAttrUnixExtension | (static_cast<uint32_t>(S_IFLNK | 0777) << 16);
        }
    });
    fs::create_directory("t");
    Result r = Cmd("x -aoa \"h.7z\"  t/ \"*.*\"");
    EXPECT_NE(r.code, 0);
    EXPECT_FALSE(fs::exists("evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/abs-evil.txt"));
    EXPECT_FALSE(fs::exists("t/link") || fs::is_symlink("t/link"));
    EXPECT_TRUE(codectest::ReadAll("t/safe.txt") == files[3].second);
}

} // namespace
