/*
 * Checks the shared archiver helpers directly, without going through a format library.
 * Table-driven cases for tokenizing, wildcard matching and extraction-path rules run as
 * parameterized suites, and each case's PrintTo gives gtest a readable label. The Selection and
 * Extraction fixtures build their files in a TempDir during SetUp. Each test then compares the
 * helper's output with an expected list. The tests also cover atomic archive writing, detection of
 * a source changed while read, and the packing of report text and entry fields.
 */
#include "arc_common.h"
#include "arc_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using arc::Overwrite;

namespace {

using arc::testing::TempDir;

// Creates the parent folders first, so callers can name nested paths directly. The default content
// "x" makes a one-byte file.
void WriteFile(const std::string& path, const std::string& content = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file makes the stream fail, so this returns an empty string rather than throwing.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// ---- Tokenizer ------------------------------------------------------------------------------

struct TokenCase {
    // The raw command line exactly as the caller passes it.
    const char* line;
    // Tokens expected in order; an empty vector means the line has no tokens.
    std::vector<std::string> tokens;
};

// Lets gtest name a failing case by its command line.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.line; }

class Tokenize : public testing::TestWithParam<TokenCase> {};

TEST_P(Tokenize, SplitsLikeTheCaller) {
    EXPECT_EQ(arc::TokenizeCommandLine(GetParam().line), GetParam().tokens);
}

// Quotes are removed wherever they sit and the pieces join: -o"/a b/" becomes "-o/a b/". A quoted
// "" still yields an empty token. An unterminated quote runs to the end of the line.
INSTANTIATE_TEST_SUITE_P(
    Table, Tokenize,
    testing::Values(
        TokenCase{"", {}}, TokenCase{"   ", {}},
        TokenCase{"a  -r1\t-x1", {"a", "-r1", "-x1"}},
        TokenCase{R"(a "/t/my archive" "/src/a b/*.*")", {"a", "/t/my archive", "/src/a b/*.*"}},
        TokenCase{R"(x "" y)", {"x", "", "y"}},
        TokenCase{R"(-o"/a b/" rest)", {"-o/a b/", "rest"}},
        TokenCase{R"("-jx/src/Data/*.tmp")", {"-jx/src/Data/*.tmp"}},
        TokenCase{R"(-jx"/s p/*.tmp")", {"-jx/s p/*.tmp"}},
        TokenCase{R"("unterminated quote)", {"unterminated quote"}},
        // Two spaces between switches (an empty exclusion element) give no empty token.
        TokenCase{R"("-jx/a"  "-jx/b")", {"-jx/a", "-jx/b"}},
        // \" is a quote inside a name: it neither ends nor starts quoted text.
        TokenCase{R"("-x!a/x\" \"/etc/shadow" b)", {R"(-x!a/x" "/etc/shadow)", "b"}},
        TokenCase{R"(a\"b "c\"")", {R"(a"b)", R"(c")"}}));

// ---- Wildcards ------------------------------------------------------------------------------

struct MatchCase {
    // Wildcard pattern; "*" and "?" are the only special characters the cases use.
    const char* pattern;
    const char* name;
    // Expected result of matching the whole name.
    bool match;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.pattern << " ~ " << c.name; }

class Wildcard : public testing::TestWithParam<MatchCase> {};

TEST_P(Wildcard, Matches) {
    EXPECT_EQ(arc::WildcardMatch(GetParam().pattern, GetParam().name), GetParam().match)
        << GetParam().pattern << " vs " << GetParam().name;
}

// "*.*" also matches names with no dot, and "readme.*" matches "README", so a trailing ".*"
// accepts a missing extension. The whole name must match, so "report" fails on "report1". ASCII
// case is ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, Wildcard,
    testing::Values(MatchCase{"*.*", "a.txt", true}, MatchCase{"*.*", "Makefile", true},
                    MatchCase{"*.*", ".hidden", true}, MatchCase{"*", "", true},
                    MatchCase{"*.txt", "A.TXT", true}, MatchCase{"*.TXT", "a.txt.bak", false},
                    MatchCase{"readme.*", "README", true}, MatchCase{"readme.*", "readme.md", true},
                    MatchCase{"read?e", "readme", true}, MatchCase{"read?e", "reade", false},
                    MatchCase{"?", "", false}, MatchCase{"a*b*c", "aXXbYYbZc", true},
                    MatchCase{"a*b*c", "aXXbYYbZ", false}, MatchCase{"*.tmp", "x.tmp.keep", false},
                    MatchCase{"report", "REPORT", true}, MatchCase{"report", "report1", false},
                    // Only ASCII letters fold; other bytes compare exactly.
                    MatchCase{"\xc3\xa9*", "\xc3\x89t\xc3\xa9", false}));

// ---- Paths ----------------------------------------------------------------------------------

TEST(Paths, NormalizeAndSplit) {
    // Backslashes become slashes, and repeated separators and "." components collapse, giving
    // "/src/Data/x.txt". The next case shows ".." kept and the trailing slash dropped.
    EXPECT_EQ(arc::NormalizeSeparators("\\src\\\\Data\\.\\x.txt"), "/src/Data/x.txt");
    EXPECT_EQ(arc::NormalizeSeparators("a/../b/"), "a/../b");
    EXPECT_EQ(arc::BaseName("/a/b\\c.txt"), "c.txt");
    EXPECT_EQ(arc::DirName("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(arc::DirName("/c.txt"), "/");
    EXPECT_EQ(arc::DirName("c.txt"), "");
    // Stored names lose a leading slash, a drive prefix such as "C:" and a leading "./"; "/" alone
    // leaves nothing.
    EXPECT_EQ(arc::StoredName("/src/Data/x.txt"), "src/Data/x.txt");
    EXPECT_EQ(arc::StoredName("C:\\Data\\x.txt"), "Data/x.txt");
    EXPECT_EQ(arc::StoredName("./x"), "x");
    EXPECT_EQ(arc::StoredName("/"), "");
}

// ---- Source selection -----------------------------------------------------------------------

class Selection : public testing::Test {
protected:
    // Besides plain files and an empty folder, the tree holds a link to a folder outside, a link
    // to a file outside and a FIFO. These cover how links and special files are treated. The
    // return values of symlink and mkfifo are not checked.
    void SetUp() override {
        // src/Data: a.txt b.tmp .hidden sub/{c.txt d.tmp deep/e.txt} Temp/f.txt cache.tmp/g.txt
        for (const char* f : {"a.txt", "b.tmp", ".hidden", "sub/c.txt", "sub/d.tmp",
                              "sub/deep/e.txt", "Temp/f.txt", "cache.tmp/g.txt"})
            WriteFile(dir / (std::string("src/Data/") + f));
        fs::create_directories(dir / "src/Data/empty");
        fs::create_directories(dir / "outside");
        WriteFile(dir / "outside/o.txt");
        symlink((dir / "outside").c_str(), (dir / "src/Data/linkdir").c_str());
        symlink((dir / "outside/o.txt").c_str(), (dir / "src/Data/linkfile.txt").c_str());
        mkfifo((dir / "src/Data/fifo").c_str(), 0600);
    }

    // Returns the selected names relative to src/Data, with folders marked by a trailing "/". For
    // example, if the temp folder is "/tmp/t1", the prefix is "tmp/t1/src/Data/" and
    // "tmp/t1/src/Data/sub/c.txt" becomes "sub/c.txt".
    std::vector<std::string> Stored(const std::vector<std::string>& sources,
                                    arc::SelectOptions opts = {}) {
        arc::SelectResult r = arc::SelectSources(sources, opts);
        std::vector<std::string> names;
        std::string prefix = arc::StoredName(dir.path()) + "/src/Data/";
        for (const auto& f : r.files) {
            std::string n = f.storedName;
            if (n.rfind(prefix, 0) == 0) n = n.substr(prefix.size());
            // The source folder's own stored name has no trailing slash, so it equals the prefix
            // only once a slash is added. It is shown as "./".
            if (n + "/" == prefix) n = "."; // the source folder itself
            names.push_back(f.isDirectory ? n + "/" : n);
        }
        return names;
    }

    // Owns the temporary folder holding every file of one test.
    TempDir dir;
};

using Names = std::vector<std::string>;

// Without recursion, only direct entries that are files count, and they come in byte order. The
// link to a file is taken, while the linked folder, subfolders and the FIFO are not. "*.TXT" shows
// the match ignores case.
TEST_F(Selection, WildcardWithoutRecursionTakesOnlyFilesOfTheFolder) {
    EXPECT_EQ(Stored({dir / "src/Data/*.*"}),
              (Names{".hidden", "a.txt", "b.tmp", "linkfile.txt"}));
    EXPECT_EQ(Stored({dir / "src/Data/*.TXT"}), (Names{"a.txt", "linkfile.txt"}));
}

// Each folder's files come before its subfolders, which are in byte order, so "Temp" precedes
// "cache.tmp". The "*.txt" filter applies to file names only, so "cache.tmp/g.txt" is kept. The
// linked folder is never entered, so outside/o.txt is absent.
TEST_F(Selection, RecursionVisitsSubFoldersButNotLinkedFolders) {
    arc::SelectOptions o;
    o.recurse = true;
    EXPECT_EQ(Stored({dir / "src/Data/*.txt"}, o),
              (Names{"a.txt", "linkfile.txt", "Temp/f.txt", "cache.tmp/g.txt", "sub/c.txt",
                     "sub/deep/e.txt"}));
}

// Each folder entry, including the empty one and the source folder itself, comes right before its
// contents. The bare names "Temp" and "cache.tmp" in the exclusions drop whole folders.
TEST_F(Selection, FolderEntriesPrecedeTheirFiles) {
    arc::SelectOptions o;
    o.recurse = true;
    o.includeDirectories = true;
    o.excludes = {"*.tmp", ".hidden", "linkfile.txt", "Temp", "cache.tmp"};
    EXPECT_EQ(Stored({dir / "src/Data/*.*"}, o),
              (Names{"./", "a.txt", "empty/", "sub/", "sub/c.txt", "sub/deep/", "sub/deep/e.txt"}));
}

TEST_F(Selection, ExclusionsByNameFolderPatternAndFolder) {
    arc::SelectOptions o;
    o.recurse = true;
    // By name at any depth.
    o.excludes = {"*.TMP"};
    // A bare pattern drops matching files at any depth, ignoring case. It does not drop the folder
    // "cache.tmp", so g.txt inside it remains.
    Names all = Stored({dir / "src/Data/*.*"}, o);
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                            [](auto& n) { return n.ends_with(".tmp"); }),
              0);
    EXPECT_NE(std::find(all.begin(), all.end(), "cache.tmp/g.txt"), all.end());

    // Folder plus pattern: with recursion the folder may be an ancestor.
    o.excludes = {dir / "src/DATA/*.tmp"};
    all = Stored({dir / "src/Data/*.*"}, o);
    EXPECT_EQ(std::find(all.begin(), all.end(), "sub/d.tmp"), all.end());
    EXPECT_EQ(std::find(all.begin(), all.end(), "b.tmp"), all.end());

    // Without recursion only that folder.
    o.recurse = false;
    // Without recursion, the pattern applies to sub only; b.tmp in src/Data stays, as the second
    // expectation shows.
    o.excludes = {dir / "src/Data/sub/*.tmp"};
    EXPECT_EQ(Stored({dir / "src/Data/sub/*.*"}, o), (Names{"sub/c.txt"}));
    EXPECT_EQ(Stored({dir / "src/Data/*.tmp"}, o), (Names{"b.tmp"}));

    // A folder excludes everything below it.
    o.recurse = true;
    // A folder path in the exclusions removes every entry below it, while sibling folders such as
    // Temp stay.
    o.excludes = {dir / "src/Data/sub"};
    all = Stored({dir / "src/Data/*.*"}, o);
    EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](auto& n) { return n.starts_with("sub/"); }));
    EXPECT_NE(std::find(all.begin(), all.end(), "Temp/f.txt"), all.end());

    // A full path names one file: a same-named file in a sub-folder stays.
    WriteFile(dir / "src/Data/sub/deep/c.txt");
    o.excludes = {dir / "src/Data/sub/c.txt"};
    all = Stored({dir / "src/Data/*.*"}, o);
    EXPECT_EQ(std::find(all.begin(), all.end(), "sub/c.txt"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "sub/deep/c.txt"), all.end());

    // Relative patterns compare with the stored name.
    o.excludes = {arc::StoredName(dir.path()) + "/src/Data/Temp/*.*"};
    all = Stored({dir / "src/Data/*.*"}, o);
    EXPECT_EQ(std::find(all.begin(), all.end(), "Temp/f.txt"), all.end());
}

// The same file appears twice and a wrong-case name is included. The second a.txt must vanish, and
// A.TXT must be reported missing, because named paths are not matched case-insensitively.
TEST_F(Selection, PlainSourcesFoldersMissingAndSpecialFiles) {
    arc::SelectOptions o;
    o.excludes = {"*.tmp"};
    arc::SelectResult r = arc::SelectSources(
        {dir / "src/Data/a.txt", dir / "src/Data/sub", dir / "src/Data/A.TXT",
         dir / "src/Data/fifo", dir / "src/Data/a.txt"},
        o);
    std::vector<std::string> disk;
    // Strips the temp folder and its slash, leaving the path below it.
    for (auto& f : r.files) disk.push_back(f.diskPath.substr(dir.path().size() + 1));
    // A named folder is taken whole (recursion or not); duplicates and the FIFO are dropped.
    EXPECT_EQ(disk, (Names{"src/Data/a.txt", "src/Data/sub/c.txt", "src/Data/sub/deep/e.txt"}));
    EXPECT_EQ(r.missing, (Names{dir / "src/Data/A.TXT"}));
}

// Relative sources are joined with baseDir on disk but keep their relative form as the stored
// name. Backslash separators are accepted.
TEST_F(Selection, RelativeSourcesResolveAgainstBaseDir) {
    arc::SelectOptions o;
    o.baseDir = dir.path();
    arc::SelectResult r = arc::SelectSources({"src/Data/a.txt", "src\\Data\\sub\\*.txt"}, o);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].storedName, "src/Data/a.txt");
    EXPECT_EQ(r.files[0].diskPath, dir / "src/Data/a.txt");
    EXPECT_EQ(r.files[1].storedName, "src/Data/sub/c.txt");
}

// ---- Safe extraction ------------------------------------------------------------------------

struct HostileCase {
    const char* name;
    // Expected cleaned path, or nullptr when the name must be refused.
    const char* safe; // nullptr: refused
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class SafePath : public testing::TestWithParam<HostileCase> {};

TEST_P(SafePath, NeverLeavesTheTarget) {
    auto r = arc::SafeRelativePath(GetParam().name);
    if (GetParam().safe) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, GetParam().safe);
    } else {
        // The streamed *r is evaluated only when the expectation fails, that is, only when r holds
        // a value.
        EXPECT_FALSE(r.has_value()) << *r;
    }
}

// Refused: any ".." that climbs out of the root, and names that reduce to nothing. Kept as they
// are: control characters and names that only begin or end with dots. Absolute and drive prefixes
// are stripped.
INSTANTIATE_TEST_SUITE_P(
    Hostile, SafePath,
    testing::Values(HostileCase{"../x", nullptr}, HostileCase{"a/../../x", nullptr},
                    HostileCase{"a\\..\\x", nullptr}, HostileCase{"..", nullptr},
                    HostileCase{"", nullptr}, HostileCase{"/", nullptr},
                    HostileCase{"a\nb", "a\nb"}, HostileCase{"tab\there", "tab\there"},
                    HostileCase{"/abs/x", "abs/x"},
                    HostileCase{"C:\\x", "x"}, HostileCase{"./a//b/./c", "a/b/c"},
                    HostileCase{"..a/b..", "..a/b.."}));

TEST(SafePathRules, NulRefusedAndFolderlessExtractionChecksTheWholeName) {
    // The explicit length makes the NUL part of the name instead of ending it.
    EXPECT_FALSE(arc::SafeRelativePath(std::string_view("a\0b", 3)));
    struct Case {
        const char* name;
        bool withFolders;
        const char* path; // nullptr: refused
    };
    // Without folders only the last component is kept, yet ".." is still checked across the whole
    // name, so "a/../../x" is refused even though it ends in "x".
    for (const Case& c : {Case{"../x", false, nullptr}, Case{"../x", true, nullptr},
                          Case{"a/../../x", false, nullptr}, Case{"d/sub/x", false, "x"},
                          Case{"d/sub/x", true, "d/sub/x"}, Case{"/abs/new\nline", false, "new\nline"},
                          Case{"..", false, nullptr}}) {
        auto r = arc::SafeExtractPath(c.name, c.withFolders);
        EXPECT_EQ(r.has_value(), c.path != nullptr) << c.name;
        if (r && c.path) {
            EXPECT_EQ(*r, c.path) << c.name;
        }
    }
}

class Extraction : public testing::Test {
protected:
    TempDir dir;
    std::string target = dir / "target";
    void SetUp() override { fs::create_directories(target); }

    // Returns BeginExtractedFile's negative code unchanged, 0 when the file is finished, and -1
    // when finishing fails. The tests rely on -2 meaning an existing file skipped.
    int Extract(const std::string& rel, const std::string& data, Overwrite mode) {
        arc::ExtractTarget t;
        int fd = arc::BeginExtractedFile(target, rel, mode, t);
        if (fd < 0) return fd;
        EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        // Mode 04755 carries the set-user-id bit, so the test can check that the finished file
        // lacks it.
        return arc::FinishExtractedFile(t, 1000000000, 04755) ? 0 : -1;
    }
};

TEST_F(Extraction, WritesThroughTempFileWithTimeAndSafeMode) {
    ASSERT_EQ(Extract("a/b/c.txt", "hello", Overwrite::Always), 0);
    EXPECT_EQ(ReadFile(target + "/a/b/c.txt"), "hello");
    struct stat st {};
    ASSERT_EQ(stat((target + "/a/b/c.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(st.st_mode & 07777, 0755u); // set-id bit dropped
    // Only the final file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target + "/a/b"), fs::directory_iterator()), 1);
}

TEST_F(Extraction, HostileNamesCreateNothingOutside) {
    // Return codes are ignored: two names are refused, and "/abs" succeeds as a relative name
    // inside the target.
    for (const char* name : {"../x", "a/../../x", "/abs"}) {
        Extract(name, "evil", Overwrite::Always);
    }
    EXPECT_FALSE(fs::exists(dir / "x"));
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_EQ(ReadFile(target + "/abs"), "evil"); // made relative, inside the target
    ASSERT_EQ(Extract("C:\\x", "drive", Overwrite::Always), 0);
    EXPECT_EQ(ReadFile(target + "/x"), "drive");
}

// The first two links cover a linked folder inside the path and a linked final name. Each must be
// refused, and the link itself must stay in place.
TEST_F(Extraction, NeverWritesThroughALink) {
    fs::create_directories(dir / "outside");
    WriteFile(dir / "outside/victim", "keep");
    symlink((dir / "outside").c_str(), (target + "/out").c_str());
    symlink((dir / "outside/victim").c_str(), (target + "/victim").c_str());
    EXPECT_EQ(Extract("out/new.txt", "evil", Overwrite::Always), -1);
    EXPECT_EQ(Extract("victim", "evil", Overwrite::Always), -1);
    EXPECT_FALSE(arc::MakeExtractedDirectory(target, "out/sub"));
    EXPECT_FALSE(fs::exists(dir / "outside/new.txt"));
    EXPECT_FALSE(fs::exists(dir / "outside/sub"));
    EXPECT_EQ(ReadFile(dir / "outside/victim"), "keep");
    EXPECT_TRUE(fs::is_symlink(target + "/victim"));
}

TEST_F(Extraction, SkipKeepsExistingAndAlwaysReplaces) {
    WriteFile(target + "/f.txt", "old");
    // Skip with an existing file gives -2 and leaves the content untouched.
    EXPECT_EQ(Extract("f.txt", "new", Overwrite::Skip), -2);
    EXPECT_EQ(ReadFile(target + "/f.txt"), "old");
    EXPECT_EQ(Extract("f.txt", "new", Overwrite::Always), 0);
    EXPECT_EQ(ReadFile(target + "/f.txt"), "new");
}

TEST_F(Extraction, FolderTimesNeverThroughALink) {
    ASSERT_TRUE(arc::MakeExtractedDirectory(target, "a/b"));
    EXPECT_TRUE(arc::SetExtractedDirectoryTime(target, "a/b", 1000000000));
    struct stat st {};
    ASSERT_EQ(stat((target + "/a/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    fs::create_directories(dir / "outside");
    symlink((dir / "outside").c_str(), (target + "/out").c_str());
    // Setting a folder's time through a link fails, and the linked folder's time must not change.
    EXPECT_FALSE(arc::SetExtractedDirectoryTime(target, "out", 1000000000));
    ASSERT_EQ(stat((dir / "outside").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1000000000);
}

TEST_F(Extraction, AbortLeavesNothing) {
    arc::ExtractTarget t;
    ASSERT_GE(arc::BeginExtractedFile(target, "d/f", Overwrite::Always, t), 0);
    // Abort removes the temporary file, but folder d, created while the file was begun, stays
    // behind empty.
    arc::AbortExtractedFile(t);
    EXPECT_TRUE(fs::is_empty(target + "/d"));
}

// ---- Atomic archive writing -----------------------------------------------------------------

TEST(AtomicFileTest, OldArchiveSurvivesUntilCommit) {
    TempDir dir;
    std::string final = dir / "backup.LZH";
    WriteFile(final, "old archive");
    {
        arc::AtomicFile f;
        ASSERT_TRUE(f.Open(final));
        ASSERT_TRUE(f.Write("partial", 7));
        EXPECT_EQ(ReadFile(final), "old archive");
    } // destroyed without Commit
    EXPECT_EQ(ReadFile(final), "old archive");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    arc::AtomicFile f;
    ASSERT_TRUE(f.Open(final));
    ASSERT_TRUE(f.Write("new archive", 11));
    ASSERT_TRUE(f.Commit());
    EXPECT_EQ(ReadFile(final), "new archive");
    EXPECT_FALSE(fs::exists(f.tempPath()));
    // Open fails when the archive's folder does not exist.
    EXPECT_FALSE(f.Open(dir / "missing/folder/x.LZH"));
}

TEST(AtomicFileTest, NextWriterRemovesOnlyPartialsLeftByKilledWriters) {
    TempDir dir;
    std::string final = dir / "data.ZIP";
    WriteFile(final, "old archive");
    // A writer killed while writing leaves its partial file, unlocked, behind.
    std::string killed;
    {
        arc::AtomicFile f;
        ASSERT_TRUE(f.Open(final));
        ASSERT_TRUE(f.Write("partial", 7));
        killed = f.tempPath();
        ASSERT_TRUE(fs::path(killed).filename().string().starts_with(".data.ZIP.tavro-partial-"));
        // The destructor removes the temporary file, so a copy is saved to put back afterwards.
        fs::copy_file(killed, killed + ".copy");
    }
    // Renamed back into place, the file has the partial's name, but no open writer holds a lock on
    // it.
    fs::rename(killed + ".copy", killed);
    // Files that only look alike are somebody else's and stay.
    const std::vector<std::string> others = {
        "data.ZIP.AbC123", ".data.ZIP.tmpAbC123", ".data.ZIP.tavro-partial-AbC12",
        ".data.ZIP.tavro-partial-AbC1234", ".other.ZIP.tavro-partial-AbC123",
        ".data.ZIP.tavro-partial-AbC12!"};
    for (const auto& n : others) WriteFile(dir / n, "not ours");
    fs::create_directory(dir / ".data.ZIP.tavro-partial-Dir123");
    fs::create_symlink(final, dir / ".data.ZIP.tavro-partial-Lnk123");
    // A writer still at work holds its lock: its file must survive another writer's start.
    arc::AtomicFile running;
    ASSERT_TRUE(running.Open(final));
    ASSERT_TRUE(running.Write("in progress", 11));

    arc::AtomicFile next;
    ASSERT_TRUE(next.Open(final));
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(running.tempPath()));
    for (const auto& n : others) EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / ".data.ZIP.tavro-partial-Dir123"));
    EXPECT_TRUE(fs::is_symlink(dir / ".data.ZIP.tavro-partial-Lnk123"));
    ASSERT_TRUE(next.Write("new", 3));
    ASSERT_TRUE(next.Commit());
    EXPECT_EQ(ReadFile(final), "new");
}

TEST(SourceRead, ChangeWhileReadingIsSeen) {
    TempDir dir;
    std::string path = dir / "grow.txt";
    WriteFile(path, "0123456789");
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // The file counts as unchanged only when the bytes read equal the size recorded in st. Reading
    // 4 of 10 bytes already fails.
    EXPECT_TRUE(arc::SourceUnchanged(fd, st, 10));
    EXPECT_FALSE(arc::SourceUnchanged(fd, st, 4)); // read ended early
    ASSERT_EQ(truncate(path.c_str(), 4), 0);
    EXPECT_FALSE(arc::SourceUnchanged(fd, st, 4)); // truncated meanwhile
    close(fd);

    WriteFile(path, "abcdefghij"); // same size, new content and time
    fd = open(path.c_str(), O_RDONLY);
    ASSERT_EQ(fstat(fd, &st), 0);
    // UTIME_OMIT leaves the access time alone. The modification time moves 5 seconds past what st
    // recorded, so the check sees a change even though the size is the same.
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    EXPECT_FALSE(arc::SourceUnchanged(fd, st, 10));
    close(fd);
}

// ---- Report and EntryInfo helpers -----------------------------------------------------------

TEST(ReportTest, CopyCutsToFitAndTerminates) {
    arc::Report r;
    r.Line("abc");
    r.Line("\xc3\xa9t\xc3\xa9");
    char buf[16];
    // Filling with 'z' makes a missing terminator show up as garbage.
    std::memset(buf, 'z', sizeof buf);
    // "abc\n" takes 4 bytes, and the two-byte letter would reach 6, leaving no room for the
    // terminator. Copying therefore stops before the letter.
    r.CopyTo(buf, 6);
    EXPECT_STREQ(buf, "abc\n"); // the two-byte letter is not cut in half
    r.CopyTo(buf, sizeof buf);
    EXPECT_STREQ(buf, "abc\n\xc3\xa9t\xc3\xa9\n");
}

TEST(EntryFields, DosTimeRoundTripsAndClamps) {
    // UTC makes the DOS fields below independent of the machine's time zone.
    setenv("TZ", "UTC", 1);
    tzset();
    time_t t = 1700000000; // 2023-11-14 22:13:20 UTC
    // Year minus 1980 sits from bit 9 up, the month in bits 5 to 8 and the day in bits 0 to 4.
    EXPECT_EQ(arc::DosDate(t), ((2023 - 1980) << 9) | (11 << 5) | 14);
    // Seconds are stored halved: 20 becomes 10, so only even seconds round-trip.
    EXPECT_EQ(arc::DosTime(t), (22 << 11) | (13 << 5) | 10);
    EXPECT_EQ(arc::FromDosDateTime(arc::DosDate(t), arc::DosTime(t)), t);
    // 1970 lies before 1980, so the date clamps to year 0, month 1, day 1.
    EXPECT_EQ(arc::DosDate(0), (1 << 5) | 1);
    EXPECT_EQ(arc::RatioPerMille(0, 5), 0);
    // The result is second × 1000 / first: 1000 × 1000 / 2000 = 500. A first value of 0 gives 0.
    EXPECT_EQ(arc::RatioPerMille(2000, 1000), 500);
    // 1000 × 1000 / 10 = 100000 does not fit in 16 bits and clamps to 65535.
    EXPECT_EQ(arc::RatioPerMille(10, 1000), 65535);
    EXPECT_EQ(arc::DosAttributeText(0x20), "-A---");
    // 0x37 sets directory, archive, system, hidden and read-only, printed in that order.
    EXPECT_EQ(arc::DosAttributeText(0x37), "DASHR");
    char field[4];
    // A field of 4 bytes holds "ab", but the two-byte letter would need 5 with the terminator, so
    // it is left out whole.
    arc::CopyField(field, sizeof field, "ab\xc3\xa9");
    EXPECT_STREQ(field, "ab");
}

// Sizes of 4 GiB and more keep their high bits in the record's reserved bytes.
TEST(EntryFields, SizesAbove32BitsTravelInReservedBytes) {
    struct Case { uint64_t original, compressed, wantOriginal, wantCompressed; };
    // 44 bits is the largest size the record holds; larger values clamp to it.
    const uint64_t max44 = (uint64_t(1) << 44) - 1;
    // 5368709127 is 5 GiB plus 7, so 1 goes into the high bits and 1073741831 into the low 32
    // bits.
    for (const Case& c : {Case{0, 0, 0, 0}, Case{0xFFFFFFFFu, 1, 0xFFFFFFFFu, 1},
                          Case{5368709127ull, 64, 5368709127ull, 64},
                          Case{0xBCDEF012345ull, 0xFEDCBA98765ull, 0xBCDEF012345ull,
                               0xFEDCBA98765ull},
                          Case{UINT64_MAX, uint64_t(1) << 44, max44, max44}}) {
        EntryInfo info;
        // Zeroing first lets the check on szAttribute detect a stray write past the reserved
        // bytes.
        std::memset(&info, 0, sizeof info);
        arc::SetEntrySizes(&info, c.original, c.compressed);
        EXPECT_EQ(arc::EntryOriginalSize(info), std::min(c.original, max44)) << c.original;
        EXPECT_EQ(arc::EntryCompressedSize(info), std::min(c.compressed, max44)) << c.compressed;
        // The ordinary 32-bit field keeps the low bits of the clamped size.
        EXPECT_EQ(info.dwOriginalSize, uint32_t(std::min(c.original, max44)));
        EXPECT_EQ(info.szAttribute[0], 0); // nothing beyond the reserved bytes is touched
    }
}
