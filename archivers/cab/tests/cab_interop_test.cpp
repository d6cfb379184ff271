// Interoperability: cabinets we write are tested and extracted by cabextract, 7zz, bsdtar and
// gcab to the same bytes; cabinets gcab writes are listed and extracted by us.
#include "test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

using namespace cabtest;

namespace {

// The backup source: text, an x86-64 executable, already-compressed data, an empty file, one
// file over 2 MiB, many small files and nested folders.
class Fixture {
public:
    // Built on the first call as a function-local static and then shared by every test of both
    // suites; the files are written once, tests only read them, and the folder lives until the
    // program exits.
    static const Fixture& Get() {
        static Fixture f;
        return f;
    }
    std::string src;
    // Expected result: relative path to contents of every regular file under src, compared whole
    // against what each tool or the library extracts.
    std::map<std::string, std::vector<uint8_t>> tree;

private:
    Fixture() {
        src = dir_.path() + "/src";
        WriteFile(src + "/text/readme.txt", TextBytes(200000, 1));
        // Copies the host's /bin/bash as the executable, so the test needs that file; if it cannot
        // be read, ReadFile gives an empty vector.
        WriteFile(src + "/bin/bash", ReadFile("/bin/bash"));
        std::vector<uint8_t> text = TextBytes(300000, 2);
        std::vector<uint8_t> packed(compressBound(text.size()));
        uLongf n = packed.size();
        // n enters as the capacity of packed and comes back as the compressed length, which the
        // resize then keeps.
        compress2(packed.data(), &n, text.data(), text.size(), 9);
        packed.resize(n);
        WriteFile(src + "/packed/text.z", packed);
        WriteFile(src + "/packed/random.bin", RandomBytes(150000, 3));
        WriteFile(src + "/empty.txt", {});
        std::vector<uint8_t> big = TextBytes(1500000, 4);
        std::vector<uint8_t> bin = RandomBytes(1200000, 5);
        // 1500000 text bytes plus 1200000 random bytes make 2700000, above the 2097152 of 2 MiB.
        big.insert(big.end(), bin.begin(), bin.end());
        WriteFile(src + "/big/large.dat", big);
        for (int i = 0; i < 150; ++i)
            WriteText(src + "/many/f" + std::to_string(i) + ".txt",
                      "small file number " + std::to_string(i) + "\n");
        WriteText(src + "/nested/a/b/c/deep.txt", "deep inside\n");
        // Read back only after every write, so the map holds exactly what is on disk, including
        // the zero-length empty.txt.
        tree = ReadTree(src);
    }
    // Members are all constructed before the constructor body runs, so dir_.path() is usable at
    // its start although dir_ is declared last.
    TempDir dir_;
};

struct Peer {
    const char* name;
    const char* extract; // %A archive, %O output folder
    // False for a peer that cannot read LZX folders; the test skips it for the "-ml" methods.
    bool readsLzx;
};

const Peer kPeers[] = {
    {"cabextract", "cabextract -q -d %O %A", true},
    {"7zz", "7zz x -y -o%O %A", true},
    {"bsdtar", "mkdir -p %O && bsdtar -xf %A -C %O", true},
    // gcab 1.5 reads only STORE and MSZIP cabinets ("Operation not supported" for LZX).
    {"gcab", "mkdir -p %O && gcab -x -C %O %A", false},
};

// Replaces every %A and %O with the quoted path; the 2 is the length of both keys. For example
// "7zz x -y -o%O %A" with archive /t/b.CAB and out /t/o becomes "7zz x -y -o'/t/o' '/t/b.CAB'".
std::string Expand(std::string pattern, const std::string& archive, const std::string& out) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"%A", Quote(archive)},
                              {"%O", Quote(out)}}) {
        size_t p;
        while ((p = pattern.find(key)) != std::string::npos) pattern.replace(p, 2, value);
    }
    return pattern;
}

class OursToPeers : public ::testing::TestWithParam<const char*> {};

TEST_P(OursToPeers, PeersTestAndExtractIdenticalBytes) {
    const Fixture& fx = Fixture::Get();
    TempDir dir;
    const std::string method = GetParam();
    const std::string base = dir / "backup";
    CabCall c = CallCab("-a -o " + method + "  -r -zs*.cab;*.zip;*.lzh \"" + base + "\" \"" +
                        fx.src + "/*.*\" \"-ze\"");
    ASSERT_EQ(c.rc, 0) << c.report;
    // The cabinet is expected at the base name with ".CAB" appended.
    const std::string archive = base + ".CAB";

    ToolResult t = RunTool("cabextract -t " + Quote(archive));
    EXPECT_EQ(t.status, 0) << t.output;
    // Besides exiting with 0, cabextract's test mode must print its success line.
    EXPECT_NE(t.output.find("All done, no errors."), std::string::npos) << t.output;
    ToolResult t7 = RunTool("7zz t " + Quote(archive));
    EXPECT_EQ(t7.status, 0) << t7.output;

    // rfind at position 0 is a prefix test: true for "-ml:21" and "-ml:15", so gcab reads only the
    // "-ms" and "-mz" cabinets.
    const bool lzx = method.rfind("-ml", 0) == 0;
    for (const Peer& p : kPeers) {
        if (lzx && !p.readsLzx) continue;
        const std::string out = dir / (std::string("out-") + p.name);
        ToolResult r = RunTool(Expand(p.extract, archive, out));
        EXPECT_EQ(r.status, 0) << p.name << ": " << r.output;
        auto got = ReadTree(out);
        // The count is checked apart from the map so that a failure shows whether files are
        // missing or extra.
        EXPECT_EQ(got.size(), fx.tree.size()) << p.name;
        EXPECT_TRUE(got == fx.tree) << p.name << " extracted different bytes";
    }
}

// The name generator drops the leading '-' and turns ':' into '_', since test names take only
// letters, digits and '_': "-ml:21" becomes "ml_21".
INSTANTIATE_TEST_SUITE_P(Methods, OursToPeers,
                         ::testing::Values("-ms", "-mz", "-ml:21", "-ml:15"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string s = info.param + 1;
                             for (char& ch : s)
                                 if (ch == ':') ch = '_';
                             return s;
                         });

class PeersToOurs : public ::testing::TestWithParam<const char*> {};

TEST_P(PeersToOurs, GcabCabinetsListAndExtract) {
    const Fixture& fx = Fixture::Get();
    TempDir dir;
    const std::string archive = dir / "peer.cab";
    std::string files;
    // The fixture's relative paths, given while gcab runs inside src, so the cabinet stores the
    // same relative names.
    for (const auto& [rel, data] : fx.tree) files += " " + Quote(rel);
    ToolResult r = RunTool("cd " + Quote(fx.src) + " && gcab -c " + GetParam() + " " + Quote(archive) + files);
    ASSERT_EQ(r.status, 0) << r.output;

    EXPECT_NE(CabCheckArchive(archive.c_str(), ARC_CHECK_MODE), 0);
    EXPECT_EQ(CabGetFileCount(archive.c_str()), static_cast<int>(fx.tree.size()));
    HARC h = CabOpenArchive(0, archive.c_str(), ARC_OPEN_MODE);
    ASSERT_NE(h, 0u);
    std::map<std::string, uint32_t> listed;
    EntryInfo info;
    // The listing stops at the first nonzero result of CabFindFirst or CabFindNext.
    for (int rc = CabFindFirst(h, "*.*", &info); rc == 0; rc = CabFindNext(h, &info)) {
        std::string name = info.szFileName;
        // Names may come back with backslash separators; they are turned into '/' so that they
        // match the fixture's keys.
        for (char& ch : name)
            if (ch == '\\') ch = '/';
        listed[name] = info.dwOriginalSize;
        // The empty parameter is gcab's default, which must be reported as STORE; "-z" must be
        // reported as MSZIP.
        EXPECT_STREQ(info.szMode, std::string(GetParam()) == "-z" ? "MSZIP" : "STORE");
    }
    CabCloseArchive(h);
    ASSERT_EQ(listed.size(), fx.tree.size());
    // The sizes already agree in count, so each fixture path must be listed with the same original
    // size.
    for (const auto& [rel, data] : fx.tree) EXPECT_EQ(listed[rel], data.size()) << rel;

    const std::string out = dir / "out";
    fs::create_directories(out);
    CabCall c = CallCab("-x -o \"" + archive + "\"  " + out + "\\ *.*");
    ASSERT_EQ(c.rc, 0) << c.report;
    EXPECT_TRUE(ReadTree(out) == fx.tree);
}

// "" gives the case name "store" and "-z" gives "mszip".
INSTANTIATE_TEST_SUITE_P(Methods, PeersToOurs, ::testing::Values("", "-z"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(*info.param ? "mszip" : "store");
                         });

} // namespace
