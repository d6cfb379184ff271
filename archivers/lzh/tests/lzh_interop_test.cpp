// Archives we write, read by the independent tools (lhasa, 7zz, bsdtar, unar/lsar); archives
// jlha writes, read by us.
#include "lzh_fixture.h"

#include <gtest/gtest.h>

using namespace lzhtest;

namespace {

// Describes one external extractor: name labels the test case through PrintTo, tool is the program
// HaveTool must find, and command builds the shell line that extracts an archive.
struct Reader {
    const char* name;
    const char* tool;
    // Extracts archive into the (existing, empty) folder dir.
    std::string (*command)(const std::string& archive, const std::string& dir);
};

// Switches into d first so that the extracted paths land below it.
std::string LhasaCommand(const std::string& a, const std::string& d) {
    return "cd " + Quote(d) + " && lhasa xq " + Quote(a);
}
std::string SevenZipCommand(const std::string& a, const std::string& d) {
    return "7zz x -y -bd -o" + Quote(d) + " " + Quote(a);
}
std::string BsdtarCommand(const std::string& a, const std::string& d) {
    return "bsdtar -xf " + Quote(a) + " -C " + Quote(d);
}
std::string UnarCommand(const std::string& a, const std::string& d) {
    // Archives carry no mark of their name encoding; ours are UTF-8 and unar is told so
    // rather than left to guess.
    return "unar -q -D -e utf-8 -o " + Quote(d) + " " + Quote(a);
}

// AllInteropCases pairs each reader with every level 0 to 4, giving 20 parameterised cases.
const Reader kReaders[] = {{"lhasa", "lhasa", LhasaCommand},
                           {"7zz", "7zz", SevenZipCommand},
                           {"bsdtar", "bsdtar", BsdtarCommand},
                           {"unar", "unar", UnarCommand}};

struct InteropCase {
    int jm;
    const Reader* reader;
};

// Produces readable case names such as "jm2_lhasa" in the test output.
void PrintTo(const InteropCase& c, std::ostream* os) { *os << "jm" << c.jm << "_" << c.reader->name; }

class OursReadByTools : public testing::TestWithParam<InteropCase> {};

TEST_P(OursReadByTools, ExtractToIdenticalBytes) {
    const InteropCase& c = GetParam();
    // A missing tool skips the case instead of failing it, so the suite still runs where only some
    // readers are installed.
    if (!HaveTool(c.reader->tool)) GTEST_SKIP() << c.reader->tool << " is not installed";
    TempDir dir;
    MakeSourceTree(dir.path());
    fs::create_directories(dir / "out");
    // The archive is named without an extension; the library writes it as backup.LZH, which is the
    // path the reader is given.
    CallResult r = Call(BackupLine(dir.path(), dir / "out/backup", c.jm));
    ASSERT_EQ(r.code, 0) << r.report;
    fs::create_directories(dir / "x");
    std::string output;
    // Readers restore the full stored names, which are the source paths without their leading "/",
    // so the tree appears below x/ plus StoredPrefix.
    ASSERT_EQ(RunCommand(c.reader->command(dir / "out/backup.LZH", dir / "x"), &output), 0) << output;
    // ExpectedBackup drops skip.tmp, so this also checks that the -jx exclusion reached the
    // archive.
    EXPECT_EQ(TreeContents(dir / ("x/" + StoredPrefix(dir.path()))), ExpectedBackup(dir.path()));
}

std::vector<InteropCase> AllInteropCases() {
    std::vector<InteropCase> v;
    for (int jm = 0; jm <= 4; ++jm)
        for (const Reader& reader : kReaders) v.push_back({jm, &reader});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Levels, OursReadByTools, testing::ValuesIn(AllInteropCases()));

// The tools' own test commands agree that every entry is intact.
TEST(OursTestedByTools, TestCommandsPass) {
    TempDir dir;
    MakeSourceTree(dir.path());
    fs::create_directories(dir / "out");
    // Only level 2 is checked here; the per-level extraction is covered by OursReadByTools.
    ASSERT_EQ(Call(BackupLine(dir.path(), dir / "out/backup", 2)).code, 0);
    std::string a = Quote(dir / "out/backup.LZH"), output;
    if (HaveTool("lhasa")) {
        EXPECT_EQ(RunCommand("lhasa tq " + a, &output), 0) << output;
    }
    if (HaveTool("7zz")) {
        EXPECT_EQ(RunCommand("7zz t -bd " + a, &output), 0) << output;
    }
    if (HaveTool("lsar")) {
        // lsar's exit code alone is not relied on: its output must also report " 0 failed".
        EXPECT_EQ(RunCommand("lsar -t " + a, &output), 0) << output;
        EXPECT_NE(output.find(" 0 failed"), std::string::npos) << output;
    }
}

class ToolsWrittenReadByUs : public testing::TestWithParam<int> {};

TEST_P(ToolsWrittenReadByUs, JlhaArchivesListAndExtract) {
    if (!HaveTool("jlha")) GTEST_SKIP() << "jlha is not installed";
    TempDir dir;
    MakeSourceTree(dir.path());
    // jlha converts names to a code page of its own: only ASCII names go through it unchanged.
    fs::remove(dir / "src/Data/caf\xc3\xa9 \xe2\x82\xac.txt");
    // The parameter is the jlha method digit, so each case writes its own archive, e.g. jlha6.lzh.
    std::string archive = dir / ("jlha" + std::to_string(GetParam()) + ".lzh");
    std::string output;
    ASSERT_EQ(RunCommand("cd " + Quote(dir / "src") + " && jlha aqo" + std::to_string(GetParam()) + " " +
                      Quote(archive) + " Data",
                  &output),
              0)
        << output;
    // Check mode 2 also verifies entry data, not just headers, so a nonzero result means every CRC
    // matched.
    EXPECT_NE(UnlhaCheckArchive(archive.c_str(), 2), 0);
    HARC h = UnlhaOpenArchive(0, archive.c_str(), ARC_OPEN_MODE);
    ASSERT_NE(h, 0u);
    EntryInfo info;
    int methodEntries = 0, entries = 0;
    std::string method = "-lh" + std::to_string(GetParam()) + "-";
    // FindFirst and FindNext return 0 while entries remain; any other value ends the loop.
    for (int r = UnlhaFindFirst(h, "*.*", &info); r == 0; r = UnlhaFindNext(h, &info)) {
        ++entries;
        // The bool comparison adds 0 or 1. Small or stored files may carry another method, so
        // requiring more than 3 matches shows jlha really used -lhN-.
        methodEntries += method == info.szMode;
    }
    UnlhaCloseArchive(h);
    EXPECT_EQ(entries, UnlhaGetFileCount(archive.c_str()));
    EXPECT_GT(methodEntries, 3);

    fs::create_directories(dir / "x");
    // The line names no target folder, so CallIn runs it inside x; jlha stored names relative to
    // src, so files come out under x/Data.
    CallResult r = CallIn(dir / "x", "x -jf0 -gn2 -gm -y1c1 \"" + archive + "\"  \"*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    auto expected = TreeContents(dir / "src/Data");
    auto got = TreeContents(dir / "x/Data");
    // The size is checked first because operator[] on expected quietly adds an empty entry for a
    // name it lacks.
    EXPECT_EQ(got.size(), expected.size());
    for (auto& [name, content] : got) EXPECT_EQ(content, expected[name]) << name;
}

INSTANTIATE_TEST_SUITE_P(Methods, ToolsWrittenReadByUs, testing::Values(5, 6, 7));

} // namespace

namespace {

// Updating an archive that jlha wrote: its entries are copied as they are, the newer file
// replaces its entry, and lhasa still reads everything.
TEST(ToolsWrittenUpdatedByUs, UpdateKeepsForeignEntries) {
    if (!HaveTool("jlha") || !HaveTool("lhasa")) GTEST_SKIP() << "jlha or lhasa is not installed";
    TempDir dir;
    WriteFile(dir / "src/Data/a.txt", Text(20000, 1));
    WriteFile(dir / "src/Data/b.txt", Text(20000, 2));
    std::string archive = dir / "mixed.lzh", output;
    // jlha stores the names as given: run from "/" so that they match our stored names.
    ASSERT_EQ(RunCommand("cd / && jlha aqo6 " + Quote(archive) + " " +
                             Quote(dir.path().substr(1) + "/src/Data/a.txt") + " " +
                             Quote(dir.path().substr(1) + "/src/Data/b.txt"),
                         &output),
              0)
        << output;
    // The later time stamp makes a.txt newer than the copy jlha archived, so the update must
    // replace it.
    WriteFile(dir / "src/Data/a.txt", "newer\n");
    struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
    utimensat(AT_FDCWD, (dir / "src/Data/a.txt").c_str(), later, 0);

    // The "u" line has no -jx pattern, and only a.txt is newer, so the report must say "1
    // updated".
    CallResult r = Call("u -jm2 -r1 -a1 -z2 -gn2 -x1 -gm -jf0 \"" + archive + "\" \"" + dir / "src/Data/*.*" + "\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_NE(r.report.find("1 updated"), std::string::npos) << r.report;

    fs::create_directories(dir / "x");
    ASSERT_EQ(RunCommand("cd " + Quote(dir / "x") + " && lhasa xq " + Quote(archive), &output), 0) << output;
    std::string prefix = dir / ("x/" + dir.path().substr(1) + "/src/Data/");
    EXPECT_EQ(ReadFile(prefix + "a.txt"), "newer\n");
    // b.txt keeps jlha's bytes, and lhasa still decodes them after the rewrite.
    EXPECT_EQ(ReadFile(prefix + "b.txt"), Text(20000, 2));
}

} // namespace
