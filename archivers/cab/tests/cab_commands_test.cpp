// The command lines the program builds (backup and the four extraction forms), listing,
// the locked-file report, the format's limits and hostile cabinets.
#include "cab_commands.h"
#include "cab_writer.h"
#include "test_util.h"

#include <arc_common.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <utime.h>

using namespace cabtest;

namespace {

// Returns the sorted names of every entry in the archive, or an empty list when the archive cannot
// be opened. Sorting makes the comparison independent of the order in which the cabinet stores its
// entries.
std::vector<std::string> ListNames(const std::string& archive) {
    std::vector<std::string> names;
    HARC h = CabOpenArchive(0, archive.c_str(), ARC_OPEN_MODE);
    if (!h) return names;
    EntryInfo info;
    // CabFindFirst and CabFindNext return 0 while an entry was found, so the loop ends on the
    // first nonzero code, whether that is the end of the list or an error.
    for (int rc = CabFindFirst(h, "*.*", &info); rc == 0; rc = CabFindNext(h, &info))
        names.push_back(info.szFileName);
    CabCloseArchive(h);
    std::sort(names.begin(), names.end());
    return names;
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The program's way of finding the locked file's name in a report.
std::string FindLockedFileName(const std::string& report) {
    // Matching is done on a lowercased copy, but the name is cut from the original report. This
    // works because tolower changes one char for one char, so positions stay the same in both
    // strings.
    auto lower = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string r = lower(report);
    size_t p = r.find("error: cannot open file.");
    if (p == std::string::npos) return "";
    // Searches backwards from the error text, so it picks the "(lzx)" line that carries the error
    // and not an earlier one.
    size_t q = r.rfind("(lzx)", p);
    if (q == std::string::npos) return "";
    size_t e = r.find("error:", q);
    // A gap of fewer than 8 chars would make e - q - 8 wrap around as a size_t, so such a report
    // yields an empty name.
    if (e == std::string::npos || e < q + 8) return "";
    // The substring starts just after "(lzx)" and drops the three blanks before "error:". For
    // "(lzx) /a   error:", q = 0 and e = 11, so substr(5, 3) gives " /a", keeping the leading
    // space.
    return report.substr(q + 5, e - q - 8);
}

// Each case backs up the same tree with different switches and checks the exact set of stored
// names. Folder names inside the archive use a backslash.
TEST(CabBackup, ProgramLineWithRecursionStoredPatternsAndExclusions) {
    TempDir dir;
    const std::string src = dir / "Data";
    WriteText(src + "/a.txt", "alpha\n");
    WriteText(src + "/skip.txt", "skipped by the scan\n");
    WriteText(src + "/old.tmp", "temporary\n");
    WriteText(src + "/pack.ZIP", "PK already compressed");
    WriteText(src + "/sub/b.txt", "beta\n");
    WriteText(src + "/sub/c.tmp", "temporary\n");
    struct Case {
        std::string switches, exclude;
        std::vector<std::string> names;
    };
    // Case 1 recurses and excludes *.tmp and skip.txt. Case 2 does not recurse and has an empty
    // exclusion, so only top-level files appear. Case 3 excludes only c.tmp, because the empty
    // first element matches nothing.
    const std::vector<Case> cases = {
        // Two exclusions: the builder closes the quote twice.
        {"-a -o -ml:21  -r -zs*.cab;*.zip;*.lzh ", "\"-ze*.tmp;skip.txt\"\"",
         {"a.txt", "pack.ZIP", "sub\\b.txt"}},
        {"-a -o -mz  -zs*.cab;*.zip;*.lzh ", "\"-ze\"",
         {"a.txt", "old.tmp", "pack.ZIP", "skip.txt"}},
        // A skipped file after an empty element, as the scan's list may hold.
        {"-a -o -ms  -r -zs*.cab;*.zip;*.lzh ", "\"-ze;c.tmp\"",
         {"a.txt", "old.tmp", "pack.ZIP", "skip.txt", "sub\\b.txt"}},
    };
    for (const Case& c : cases) {
        // Every case writes the same base name, so -o is needed to replace the previous case's
        // archive.
        const std::string base = dir / "out/data_20030307";
        fs::create_directories(dir / "out");
        // The command is the switches, then the quoted archive base, then the quoted source
        // pattern, then the raw exclusion argument.
        CabCall r = CallCab(c.switches + "\"" + base + "\" \"" + src + "/*.*\" " + c.exclude);
        ASSERT_EQ(r.rc, 0) << c.switches << r.report;
        EXPECT_EQ(ListNames(base + ".CAB"), c.names) << c.switches;
        // Files matching -zs are stored; the rest use the chosen method.
        HARC h = CabOpenArchive(0, (base + ".CAB").c_str(), ARC_OPEN_MODE);
        EntryInfo info;
        for (int rc = CabFindFirst(h, "*.zip", &info); rc == 0; rc = CabFindNext(h, &info))
            EXPECT_STREQ(info.szMode, "STORE");
        CabCloseArchive(h);
    }
}

TEST(CabBackup, ExistingArchiveNeedsOverwriteAndFailuresKeepTheOldOne) {
    TempDir dir;
    WriteText(dir / "src/one.txt", "one");
    const std::string base = dir / "arc";
    // The first backup creates the archive. Its bytes are saved so the test can check that the
    // later failed runs leave it unchanged.
    ASSERT_EQ(CallCab("-a -o -mz \"" + base + "\" \"" + (dir / "src/one.txt") + "\"").rc, 0);
    const std::vector<uint8_t> before = ReadFile(base + ".CAB");
    // Without -o an existing archive is refused.
    EXPECT_EQ(CallCab("-a -mz \"" + base + "\" \"" + (dir / "src/one.txt") + "\"").rc,
              ARC_ERROR_ALREADY_EXIST);
    // With -o but no matching source, the run fails before the old archive is replaced.
    EXPECT_EQ(CallCab("-a -o -mz \"" + base + "\" \"" + (dir / "src/none*.txt") + "\" \"-ze\"").rc,
              ARC_ERROR_NOT_FIND_FILE);
    EXPECT_TRUE(ReadFile(base + ".CAB") == before);
    // An unknown switch and an LZX window size of 22 both fail as command errors.
    EXPECT_EQ(CallCab("-a -o -bogus \"" + base + "\" x").rc, ARC_ERROR_COMMAND_NAME);
    EXPECT_EQ(CallCab("-a -o -ml:22 \"" + base + "\" x").rc, ARC_ERROR_COMMAND_NAME);
}

TEST(CabBackup, LockedSourceFailsWithTheReportLineTheProgramReads) {
    // A source locked by someone else (flock, as a program holding the file would) cannot be
    // opened for the backup. Root ignores permission bits, so chmod 000 would not do here;
    // the lock is held through a second open file description, which conflicts like a lock
    // held by another process.
    TempDir dir;
    WriteText(dir / "src/free.txt", "free");
    WriteText(dir / "src/locked file.doc", "busy");
    const std::string locked = dir / "src/locked file.doc";
    // The lock is taken through a second open file description, as the comment above explains.
    int holder = open(locked.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const std::string base = dir / "out/backup";
    fs::create_directories(dir / "out");
    CabCall r = CallCab("-a -o -ml:21  -r -zs*.cab;*.zip;*.lzh \"" + base + "\" \"" +
                        (dir / "src/*.*") + "\" \"-ze\"");
    // Closing right after the call releases the lock before any expectation runs, so a failing
    // check cannot leave the file locked.
    close(holder);
    EXPECT_EQ(r.rc, ARC_ERROR_SHARING);
    // The report line is "(lzx) ", the full path, three blanks, then the error text.
    // FindLockedFileName depends on this exact layout.
    EXPECT_NE(r.report.find("(lzx) " + locked + "   error: cannot open file."), std::string::npos)
        << r.report;
    // The parsed name keeps the blank that follows "(lzx)".
    EXPECT_EQ(FindLockedFileName(r.report), " " + locked);
    // Nothing is left behind: no archive, no temporary file.
    EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST(CabBackup, ReportKeepsTheErrorLineWhenCut) {
    std::string report;
    // About 3000 ordinary lines come before the one error line, so the copied report has to be
    // cut.
    for (int i = 0; i < 3000; ++i) report += "(lzx) /home/user/Data/file" + std::to_string(i) + ".txt\n";
    report += "(lzx) /home/user/Data/locked.doc   error: cannot open file.\n";
    std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE);
    cab::CopyReport(report, out.data(), static_cast<uint32_t>(out.size()));
    std::string got(out.data());
    EXPECT_LT(got.size(), out.size());
    // The error line is 60 bytes including its newline. Finding it at size - 60 shows it ends the
    // cut report.
    EXPECT_EQ(got.rfind("(lzx) /home/user/Data/locked.doc   error: cannot open file.\n"),
              got.size() - 60);
    // The first 30 bytes still match, so the start of the report is kept along with its last line.
    EXPECT_EQ(got.compare(0, 30, report, 0, 30), 0);
}

class CabExtractForms : public ::testing::Test {
protected:
    void SetUp() override {
        WriteText(dir_ / "src/top.txt", "top");
        WriteText(dir_ / "src/docs/a.txt", "new a");
        WriteText(dir_ / "src/docs/sub/b.txt", "b");
        archive_ = dir_ / "arc";
        // The archive is named without an extension; the ".CAB" added next is the name the tests
        // open.
        ASSERT_EQ(CallCab("-a -o -ml:21  -r \"" + archive_ + "\" \"" + (dir_ / "src/*.*") + "\" \"-ze\"").rc, 0);
        archive_ += ".CAB";
    }
    TempDir dir_;
    std::string archive_;
};

TEST_F(CabExtractForms, EveryFormTheRestoreWindowBuilds) {
    struct Case {
        const char* line; // %A archive, %T target folder (holds a blank, never quoted)
        std::map<std::string, std::string> before, after;
        int rc = 0;
    };
    // -o overwrites and -n keeps existing files. -j drops folder parts. Patterns match in any case
    // and with either separator. The first case has no target folder, so it extracts into the
    // current directory.
    const std::vector<Case> cases = {
        {"-x -o \"%A\"  *.*", {{"docs/a.txt", "old"}},
         {{"top.txt", "top"}, {"docs/a.txt", "new a"}, {"docs/sub/b.txt", "b"}}},
        {"-x -n \"%A\"  %T\\ \"*.*\"", {{"docs/a.txt", "old"}},
         {{"top.txt", "top"}, {"docs/a.txt", "old"}, {"docs/sub/b.txt", "b"}}},
        {"-x -n \"%A\"  %T\\ \"DOCS\\SUB\\B.TXT\"", {}, {{"docs/sub/b.txt", "b"}}},
        {"-x -j -o \"%A\"  %T\\ *.*", {{"a.txt", "old"}},
         {{"top.txt", "top"}, {"a.txt", "new a"}, {"b.txt", "b"}}},
        {"-x -j -i -n \"%A\"  %T\\ \"docs\\a.txt\"", {{"a.txt", "old"}}, {{"a.txt", "old"}}},
        {"-x -j -o \"%A\"  %T\\ docs/sub/b.txt", {}, {{"b.txt", "b"}}},
        {"-x -j -o \"%A\"  %T\\ top.txt", {}, {{"top.txt", "top"}}},
        {"-x -o \"%A\"  %T\\ \"nothing.txt\"", {}, {}, ARC_ERROR_NOT_FIND_FILE},
    };
    const std::string cwd = fs::current_path();
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a fresh folder whose name holds a blank, so leftovers from one case
        // cannot satisfy another.
        const std::string target = dir_ / ("restore here " + std::to_string(n++));
        fs::create_directories(target);
        for (const auto& [rel, text] : c.before) WriteText(target + "/" + rel, text);
        std::string line = c.line;
        line.replace(line.find("%A"), 2, archive_);
        // Only lines that name a target folder contain %T.
        if (line.find("%T") != std::string::npos) line.replace(line.find("%T"), 2, target);
        // Changing into the target folder makes the form without %T extract there as well. The old
        // folder is restored right after the call.
        fs::current_path(target);
        CabCall r = CallCab(line);
        fs::current_path(cwd);
        EXPECT_EQ(r.rc, c.rc) << line << "\n" << r.report;
        std::map<std::string, std::string> got;
        for (const auto& [rel, data] : ReadTree(target)) got[rel] = Text(data);
        EXPECT_EQ(got, c.after) << line;
    }
}

TEST_F(CabExtractForms, TestVerbAndFullCheckReadEverything) {
    CabCall r = CallCab("-t \"" + archive_ + "\"");
    EXPECT_EQ(r.rc, 0) << r.report;
    // A nonzero result from the mode-2 check means the archive passed. The damaged-cabinet test
    // expects 0 for a bad one.
    EXPECT_NE(CabCheckArchive(archive_.c_str(), 2), 0);
}

TEST(CabListing, EntryInfoFields) {
    TempDir dir;
    WriteText(dir / "src/Sub/Read.TXT", std::string(5000, 'r'));
    WriteText(dir / "src/ro.txt", "read only");
    WriteText(dir / "src/pack.zip", "stored as is");
    // Making the file read-only is what sets the R flag in "-A--R".
    chmod((dir / "src/ro.txt").c_str(), 0444);
    const time_t stamp = 1046523932; // 2003-03-01, local time applies
    // The same stamp is used for access and modification time. The expected DOS date and time come
    // from the same helpers, so the test does not depend on the time zone.
    struct utimbuf ut {stamp, stamp};
    utime((dir / "src/Sub/Read.TXT").c_str(), &ut);
    const std::string base = dir / "arc";
    ASSERT_EQ(CallCab("-a -o -ml:21  -r -zs*.zip \"" + base + "\" \"" + (dir / "src/*.*") + "\" \"-ze\"").rc, 0);
    const std::string archive = base + ".CAB";

    EXPECT_NE(CabCheckArchive(archive.c_str(), ARC_CHECK_MODE), 0);
    EXPECT_EQ(CabGetFileCount(archive.c_str()), 3);
    HARC h = CabOpenArchive(0, archive.c_str(), ARC_OPEN_MODE);
    ASSERT_NE(h, 0u);
    EntryInfo info;
    // FindNext before any FindFirst is refused, because no search is active yet.
    EXPECT_EQ(CabFindNext(h, &info), ARC_ERROR_NOT_SEARCH_MODE);
    std::map<std::string, EntryInfo> byName;
    for (int rc = CabFindFirst(h, "*.*", &info); rc == 0; rc = CabFindNext(h, &info))
        byName[info.szFileName] = info;
    EXPECT_EQ(CabFindNext(h, &info), ARC_END_OF_LIST);
    ASSERT_EQ(byName.size(), 3u);
    const EntryInfo& read = byName["Sub\\Read.TXT"];
    EXPECT_EQ(read.dwOriginalSize, 5000u);
    EXPECT_EQ(read.wDate, arc::DosDate(stamp));
    EXPECT_EQ(read.wTime, arc::DosTime(stamp));
    EXPECT_STREQ(read.szAttribute, "-A---");
    EXPECT_STREQ(read.szMode, "LZX:21");
    EXPECT_STREQ(byName["ro.txt"].szAttribute, "-A--R");
    EXPECT_STREQ(byName["pack.zip"].szMode, "STORE");
    // A stored entry reports a ratio of 1000.
    EXPECT_EQ(byName["pack.zip"].wRatio, 1000);
    // A pattern with a folder picks one entry, either separator, any case.
    EXPECT_EQ(CabFindFirst(h, "sub/read.txt", &info), 0);
    EXPECT_STREQ(info.szFileName, "Sub\\Read.TXT");
    EXPECT_EQ(CabFindNext(h, &info), ARC_END_OF_LIST);
    EXPECT_EQ(CabCloseArchive(h), 0);
    // A second close fails, and the handle cannot be used for searching afterwards.
    EXPECT_EQ(CabCloseArchive(h), ARC_ERROR_HARC_ISNOT_OPENED);
    EXPECT_EQ(CabFindFirst(h, "*.*", &info), ARC_ERROR_HARC_ISNOT_OPENED);

    // A file that starts with the signature text but has no valid header is refused by both the
    // check and open.
    WriteText(dir / "not.cab", "MSCF but not really a cabinet");
    EXPECT_EQ(CabCheckArchive((dir / "not.cab").c_str(), ARC_CHECK_MODE), 0);
    EXPECT_EQ(CabOpenArchive(0, (dir / "not.cab").c_str(), ARC_OPEN_MODE), 0u);
    EXPECT_EQ(CabGetFileCount((dir / "missing.cab").c_str()), -1);
    EXPECT_EQ(CabGetVersion(), 100);
}

TEST(CabLimits, NewFolderWhenFullAndClearErrorsAtTheLimits) {
    TempDir dir;
    // Five files of 40000 bytes each, two per folder, give three folders.
    for (int i = 0; i < 5; ++i) WriteFile(dir / ("src/f" + std::to_string(i)), TextBytes(40000, i));
    cab::CabLimits limits;
    limits.maxBlocksPerFolder = 3; // 96 KiB: two files per folder
    cab::Command cmd;
    std::string error, report;
    ASSERT_EQ(cab::ParseCommand("-a -o -ml:21 \"" + (dir / "split") + "\" \"" + (dir / "src/*") + "\"",
                                cmd, error),
              0);
    ASSERT_EQ(cab::RunCommand(cmd, report, limits), 0) << report;
    const std::string archive = dir / "split.CAB";
    const std::vector<uint8_t> cabData = ReadFile(archive);
    EXPECT_EQ(cabData[26], 3); // three folders
    ToolResult t = RunTool("cabextract -t " + Quote(archive));
    EXPECT_EQ(t.status, 0) << t.output;
    ToolResult x = RunTool("cabextract -q -d " + Quote(dir / "out") + " " + Quote(archive));
    EXPECT_TRUE(ReadTree(dir / "out") == ReadTree(dir / "src"));

    // Readers take names of at most 255 bytes.
    const std::string deep = "src/" + std::string(120, 'd') + "/" + std::string(140, 'n');
    WriteText(dir / deep, "x");
    report.clear();
    // Without -r the deep file is not selected, so the limit is not reached.
    EXPECT_EQ(cab::RunCommand(cmd, report, limits), 0) << report; // not selected without -r
    cab::Command recursive = cmd;
    recursive.recurse = true;
    report.clear();
    EXPECT_EQ(cab::RunCommand(recursive, report, limits), ARC_ERROR_LONG_FILE_NAME) << report;
    fs::remove_all(dir / ("src/" + std::string(120, 'd')));

    // 100000 bytes needs four 32768-byte blocks, one more than the three a folder may hold here.
    // The run is expected to fail with NOT_SUPPORT.
    WriteFile(dir / "src/huge", TextBytes(100000, 9));
    report.clear();
    EXPECT_EQ(cab::RunCommand(cmd, report, limits), ARC_ERROR_NOT_SUPPORT);
    limits.maxBlocksPerFolder = 65535;
    // Six files are now selected, the five small ones and huge, which is more than the four
    // allowed.
    limits.maxFiles = 4;
    report.clear();
    EXPECT_EQ(cab::RunCommand(cmd, report, limits), ARC_ERROR_TOO_MANY_FILES);
    EXPECT_NE(report.find("too many files"), std::string::npos);
}

TEST(CabBackup, X86ProgramsGetAnLzxFolderWithCallTranslation) {
    TempDir dir;
    WriteFile(dir / "src/bash", ReadFile("/bin/bash"));
    WriteFile(dir / "src/readme.txt", TextBytes(50000, 3));
    ASSERT_EQ(CallCab("-a -o -ml:21 \"" + (dir / "arc") + "\" \"" + (dir / "src/*.*") + "\"").rc, 0);
    const std::vector<uint8_t> cab = ReadFile(dir / "arc.CAB");
    ASSERT_EQ(cab[26], 2); // two folders
    // The first bit of a folder's LZX stream is its call-translation flag.
    auto translated = [&](int folder) {
        // Each 8-byte folder entry follows the fixed 36-byte cabinet header, and its first four
        // bytes are the little-endian offset of the folder's first data block.
        const uint8_t* f = cab.data() + 36 + 8 * folder;
        const uint32_t data = f[0] | (f[1] << 8) | (f[2] << 16) | (uint32_t(f[3]) << 24);
        // The 8-byte data-block header is skipped. LZX reads 16-bit little-endian words, so the
        // stream's first bit is the top bit of the block's second byte.
        return (cab[data + 8 + 1] & 0x80) != 0;
    };
    EXPECT_TRUE(translated(0));  // bash (no extension sorts first)
    EXPECT_FALSE(translated(1)); // text
    ToolResult t = RunTool("cabextract -q -d " + Quote(dir / "out") + " " + Quote(dir / "arc.CAB"));
    EXPECT_EQ(t.status, 0) << t.output;
    EXPECT_TRUE(ReadTree(dir / "out") == ReadTree(dir / "src"));
}

// A cabinet with the given raw entry names, written with our writer.
void WriteRawCab(const std::string& path, const std::vector<std::string>& names) {
    // Each entry declares 4 bytes, matching the four bytes of "evil" written for it below.
    std::vector<cab::CabEntry> entries;
    for (const std::string& n : names) {
        cab::CabEntry e;
        e.name = n;
        e.size = 4;
        e.method = cab::Method::Mszip;
        entries.push_back(e);
    }
    std::vector<cab::PlannedFolder> folders;
    // All entries are planned with default limits, and the loop below fills only folder 0 with
    // them.
    cab::PlanFolders(entries, {}, folders);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    // The writer is driven in order: Start, then BeginFolder, then BeginFile, Data and EndFile for
    // each entry, then EndFolder and Finish.
    cab::CabWriter w(fd, entries, folders);
    w.Start();
    w.BeginFolder(0);
    for (size_t i = 0; i < entries.size(); ++i) {
        w.BeginFile(i);
        w.Data(reinterpret_cast<const uint8_t*>("evil"), 4);
        w.EndFile();
    }
    w.EndFolder();
    w.Finish();
    close(fd);
}

TEST(CabHostile, NamesLeavingTheTargetAreRefused) {
    TempDir dir;
    const std::string archive = dir / "hostile.cab";
    // The names climb out with "..", use an absolute path, or hide ".." after a folder. Only
    // "fine.txt" stays inside the target.
    WriteRawCab(archive, {"..\\up.txt", "/abs.txt", "ok\\..\\..\\deep.txt", "fine.txt", "..",
                          "dir/../../x.txt"});
    const std::string target = dir / "t/inner";
    fs::create_directories(target);
    CabCall r = CallCab("-x -o \"" + archive + "\"  " + target + "\\ *.*");
    EXPECT_EQ(r.rc, ARC_ERROR_HEADER_BROKEN) << r.report;
    // The whole temporary folder is read, so a file written one or two levels above t/inner would
    // show up in the list.
    auto got = ReadTree(dir.path());
    std::vector<std::string> files;
    for (const auto& [rel, data] : got) files.push_back(rel);
    // Only the archive, the safe file and the absolute name made relative exist.
    EXPECT_EQ(files, (std::vector<std::string>{"hostile.cab", "t/inner/abs.txt", "t/inner/fine.txt"}));

    // Without folders the same entries are refused, not written under their last part.
    const std::string flat = dir / "flat";
    fs::create_directories(flat);
    // With -j only the last name part would be kept, so the test checks that escaping entries are
    // refused rather than flattened into the target.
    r = CallCab("-x -j -o \"" + archive + "\"  " + flat + "\\ *.*");
    EXPECT_EQ(r.rc, ARC_ERROR_HEADER_BROKEN) << r.report;
    EXPECT_FALSE(fs::exists(flat + "/up.txt"));
    EXPECT_FALSE(fs::exists(flat + "/deep.txt"));
    EXPECT_FALSE(fs::exists(flat + "/x.txt"));
}

TEST(CabHostile, TruncatedAndDamagedCabinetsGiveErrors) {
    TempDir dir;
    WriteFile(dir / "src/a.txt", TextBytes(200000, 1));
    WriteFile(dir / "src/b.bin", RandomBytes(50000, 2));
    for (const char* method : {"-mz", "-ml:21", "-ms"}) {
        ASSERT_EQ(CallCab(std::string("-a -o ") + method + " \"" + (dir / "good") + "\" \"" +
                          (dir / "src/*.*") + "\"").rc, 0);
        const std::vector<uint8_t> good = ReadFile(dir / "good.CAB");
        // The cut points are: an empty file, inside the header, just after it, a little further,
        // half the archive, and all but the last byte. Each must fail the test verb.
        for (size_t cut : {size_t(0), size_t(10), size_t(36), size_t(60), good.size() / 2, good.size() - 1}) {
            const std::string bad = dir / "bad.cab";
            WriteFile(bad, std::vector<uint8_t>(good.begin(), good.begin() + cut));
            CabCall r = CallCab("-t \"" + bad + "\"");
            EXPECT_NE(r.rc, 0) << method << " cut at " << cut;
        }
        // One flipped byte in the data: the block checksum catches it.
        std::vector<uint8_t> flipped = good;
        // A byte 1000 from the end lies inside compressed data. The random 50000-byte file keeps
        // the archive well over that size.
        flipped[good.size() - 1000] ^= 0x40;
        WriteFile(dir / "flip.cab", flipped);
        EXPECT_EQ(CallCab("-t \"" + (dir / "flip.cab") + "\"").rc, ARC_ERROR_FILE_CRC) << method;
        EXPECT_EQ(CabCheckArchive((dir / "flip.cab").c_str(), 2), 0);
        fs::remove(dir / "good.CAB");
    }
}

} // namespace
