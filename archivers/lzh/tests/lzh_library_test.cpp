// The library through its exported functions: backups at every level, listing records,
// extraction and its options, update, and hostile or broken archives.
#include "lzh_fixture.h"
#include "lzh_format.h"

#include <arc_common.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace lzhtest;

namespace {

std::vector<EntryInfo> List(const std::string& archive, const char* pattern = "*.*") {
    std::vector<EntryInfo> out;
    HARC h = UnlhaOpenArchive(0, archive.c_str(), ARC_OPEN_MODE);
    if (!h) return out;
    EntryInfo info;
    for (int r = UnlhaFindFirst(h, pattern, &info); r == 0; r = UnlhaFindNext(h, &info))
        out.push_back(info);
    UnlhaCloseArchive(h);
    return out;
}

const EntryInfo* Find(const std::vector<EntryInfo>& list, const std::string& name) {
    for (const EntryInfo& e : list)
        if (name == e.szFileName) return &e;
    return nullptr;
}

size_t CountFiles(const std::string& dir) {
    return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Writes an archive entry by entry from raw headers and data, for hostile archives.
struct RawEntry {
    lzh::HeaderFields header;
    std::string data;
};
void WriteRawArchive(const std::string& path, const std::vector<RawEntry>& entries) {
    std::string out;
    for (const RawEntry& e : entries) {
        lzh::HeaderFields h = e.header;
        h.packedSize = h.originalSize = uint32_t(e.data.size());
        h.crc = lzh::Crc16(0, reinterpret_cast<const uint8_t*>(e.data.data()), e.data.size());
        std::vector<uint8_t> bytes = lzh::BuildLevel2Header(h);
        out.append(bytes.begin(), bytes.end());
        out += e.data;
    }
    out.push_back('\0');
    WriteFile(path, out);
}

RawEntry StoredEntry(const std::string& folder, const std::string& name, const std::string& data) {
    RawEntry e;
    e.header.folder = folder;
    e.header.name = name;
    e.header.mtime = 1600000000;
    e.data = data;
    return e;
}

class LzhLibrary : public testing::Test {
protected:
    void SetUp() override {
        MakeSourceTree(dir.path());
        fs::create_directories(dir / "out");
    }
    std::string Backup(int jm = 2) {
        CallResult r = Call(BackupLine(dir.path(), dir / "out/backup", jm));
        EXPECT_EQ(r.code, 0) << r.report;
        return dir / "out/backup.LZH";
    }
    TempDir dir;
};

} // namespace

// ---- Backups at every level -----------------------------------------------------------------

class LzhLevels : public LzhLibrary, public testing::WithParamInterface<int> {};

TEST_P(LzhLevels, BackupListsAndExtractsToIdenticalFiles) {
    const int jm = GetParam();
    std::string archive = Backup(jm);
    // The extension is added in upper case; nothing but the archive is left behind.
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(CountFiles(dir / "out"), 1u);
    EXPECT_NE(UnlhaCheckArchive(archive.c_str(), ARC_CHECK_MODE), 0);
    EXPECT_NE(UnlhaCheckArchive(archive.c_str(), 2), 0);

    std::vector<EntryInfo> list = List(archive);
    EXPECT_EQ(int(list.size()), UnlhaGetFileCount(archive.c_str()));
    std::string prefix = StoredPrefix(dir.path());
    const char* method[] = {"-lh0-", "-lh5-", "-lh6-", "-lh7-", "-lh7-"};

    const EntryInfo* text = Find(list, prefix + "text.txt");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->dwOriginalSize, 120000u);
    EXPECT_STREQ(text->szMode, method[jm]);
    EXPECT_STREQ(text->szAttribute, "-A---");
    EXPECT_EQ(text->wRatio, arc::RatioPerMille(text->dwOriginalSize, text->dwCompressedSize));
    EXPECT_EQ(text->wDate, arc::DosDate(1600000000));
    EXPECT_EQ(text->wTime, arc::DosTime(1600000000));
    if (jm > 0) {
        EXPECT_LT(text->dwCompressedSize, 120000u / 3);
    }
    // Incompressible and empty files are stored.
    EXPECT_STREQ(Find(list, prefix + "random.bin")->szMode, "-lh0-");
    EXPECT_STREQ(Find(list, prefix + "empty.txt")->szMode, "-lh0-");
    // Folders are entries of their own, named with a trailing '/'.
    const EntryInfo* folder = Find(list, prefix + "nested/one/");
    ASSERT_NE(folder, nullptr);
    EXPECT_STREQ(folder->szMode, "-lhd-");
    EXPECT_EQ(folder->szAttribute[0], 'D');
    EXPECT_EQ(Find(list, prefix + "skip.tmp"), nullptr);
    EXPECT_NE(Find(list, prefix + ".hidden"), nullptr);

    fs::create_directories(dir / "restore");
    CallResult r = CallIn(dir / "restore", "x -jf0 -gn2 -gm -y1c1 \"" + archive + "\"  \"*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_EQ(TreeContents(dir / ("restore/" + prefix)), ExpectedBackup(dir.path()));
    struct stat st {};
    ASSERT_EQ(stat((dir / ("restore/" + prefix + "text.txt")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    // Folders get their times back after their files are written.
    ASSERT_EQ(stat((dir / ("restore/" + prefix + "nested/one")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
}

INSTANTIATE_TEST_SUITE_P(Jm, LzhLevels, testing::Values(0, 1, 2, 3, 4));

// ---- Extraction -----------------------------------------------------------------------------

struct ExtractCase {
    const char* options;  // option text of the extraction line
    const char* pattern;
    bool folders;         // files land in their folders
    bool overwrite;       // an existing file is replaced
    std::vector<std::string> expect; // file names expected (below the stored prefix, or flat)
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << c.options << c.pattern; }

class LzhExtract : public LzhLibrary, public testing::WithParamInterface<ExtractCase> {};

TEST_P(LzhExtract, OptionsAndPatterns) {
    const ExtractCase& c = GetParam();
    std::string archive = Backup();
    std::string target = dir / "restore";
    std::string prefix = c.folders ? StoredPrefix(dir.path()) : "";
    // An existing file in the way of one that is extracted.
    WriteFile(target + "/" + prefix + "nested/one/two/deep.txt", "existing");
    WriteFile(target + "/deep.txt", "existing");

    CallResult r = CallIn(target, std::string(c.options) + "\"" + archive + "\"  \"" + c.pattern + "\"");
    ASSERT_EQ(r.code, 0) << r.report;
    auto got = TreeContents(target);
    auto source = ExpectedBackup(dir.path());
    std::set<std::string> paths = {prefix + "nested/one/two/deep.txt", "deep.txt"};
    for (const std::string& name : c.expect) {
        std::string path = c.folders ? prefix + name : std::string(arc::BaseName(name));
        paths.insert(path);
        ASSERT_TRUE(got.count(path)) << path;
        bool inTheWay = name == "nested/one/two/deep.txt";
        EXPECT_EQ(got[path], inTheWay && !c.overwrite ? "existing" : source[name]) << path;
    }
    // Nothing else was extracted.
    std::set<std::string> gotPaths;
    for (auto& [path, content] : got) gotPaths.insert(path);
    EXPECT_EQ(gotPaths, paths) << r.report;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LzhExtract,
    testing::Values(
        ExtractCase{"x -jf0 -gn2 -gm -y1c1 ", "deep.txt", true, true, {"nested/one/two/deep.txt"}},
        ExtractCase{"x -jf0 -gn2 -gm -c1 ", "deep.txt", true, false, {"nested/one/two/deep.txt"}},
        ExtractCase{"e -gm -y1c1 ", "deep.txt", false, true, {"nested/one/two/deep.txt"}},
        ExtractCase{"e -gm -jy ", "deep.txt", false, false, {"nested/one/two/deep.txt"}},
        // The program passes the name in lower case; it matches without regard to case.
        ExtractCase{"x -jf0 -gn2 -gm -y1c1 ", "mixed case.txt", true, true, {"nested/one/Mixed Case.TXT"}}));

TEST_F(LzhLibrary, ExtractAllWithoutFoldersAndKeepingExisting) {
    std::string archive = Backup();
    std::string target = dir / "flat";
    WriteFile(target + "/text.txt", "mine");
    CallResult r = CallIn(target, "e -gm -jy \"" + archive + "\"  \"*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_EQ(ReadFile(target + "/text.txt"), "mine");
    EXPECT_EQ(ReadFile(target + "/deep.txt"), ReadFile(dir / "src/Data/nested/one/two/deep.txt"));
    EXPECT_FALSE(fs::exists(target + "/nested"));
    EXPECT_EQ(CallIn(target, "e -gm -jy \"" + archive + "\"  \"nothing.here\"").code,
              ARC_ERROR_NOT_FIND_FILE);
}

// A leading "/" anchors the pattern at the top of the archive: "/" + a stored name picks that
// entry only, never a same-named entry in another folder.
TEST_F(LzhLibrary, LeadingSlashPicksTheWholeNameOnly) {
    std::string archive = Backup();
    std::string prefix = StoredPrefix(dir.path());
    auto source = ExpectedBackup(dir.path());
    std::string target = dir / "anchored";
    fs::create_directories(target);
    CallResult r = CallIn(target, "x -jf0 -gn2 -gm -y1c1 \"" + archive + "\"  \"/" + prefix +
                                      "nested/one/two/deep.txt\"");
    ASSERT_EQ(r.code, 0) << r.report;
    auto got = TreeContents(target);
    ASSERT_EQ(got.size(), 1u) << r.report;
    EXPECT_EQ(got[prefix + "nested/one/two/deep.txt"], source["nested/one/two/deep.txt"]);
    // Without its folders the name is at no top level: nothing matches.
    EXPECT_EQ(CallIn(target, "x -gm \"" + archive + "\"  \"/deep.txt\"").code,
              ARC_ERROR_NOT_FIND_FILE);
}

// ---- Update ---------------------------------------------------------------------------------

TEST_F(LzhLibrary, UpdateReplacesOnlyOlderEntriesAndAddsNewFiles) {
    std::string archive = Backup(1);
    std::string prefix = StoredPrefix(dir.path());
    std::vector<EntryInfo> before = List(archive);

    // text.txt changes and is newer; records.bin changes but keeps an older time; a new file.
    WriteFile(dir / "src/Data/text.txt", "changed text\n");
    struct timespec newer[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, (dir / "src/Data/text.txt").c_str(), newer, 0);
    WriteFile(dir / "src/Data/records.bin", "changed but old\n");
    struct timespec older[2] = {{1500000000, 0}, {1500000000, 0}};
    utimensat(AT_FDCWD, (dir / "src/Data/records.bin").c_str(), older, 0);
    WriteFile(dir / "src/Data/new.txt", "new file\n");

    CallResult r = Call(BackupLine(dir.path(), dir / "out/backup", 3, 'u'));
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_EQ(CountFiles(dir / "out"), 1u);
    std::vector<EntryInfo> after = List(archive);
    ASSERT_EQ(after.size(), before.size() + 1);
    for (const EntryInfo& b : before) {
        const EntryInfo* a = Find(after, b.szFileName);
        ASSERT_NE(a, nullptr) << b.szFileName;
        if (std::string(b.szFileName) == prefix + "text.txt") {
            EXPECT_EQ(a->dwOriginalSize, 13u);
        } else {
            // Kept as it was, with its original method and bytes.
            EXPECT_EQ(std::memcmp(&b, a, sizeof b), 0) << b.szFileName;
        }
    }
    EXPECT_NE(Find(after, prefix + "new.txt"), nullptr);

    fs::create_directories(dir / "restore");
    ASSERT_EQ(CallIn(dir / "restore", "x -jf0 -gn2 -gm -y1c1 \"" + archive + "\"  \"*.*\"").code, 0);
    EXPECT_EQ(ReadFile(dir / ("restore/" + prefix + "text.txt")), "changed text\n");
    EXPECT_EQ(ReadFile(dir / ("restore/" + prefix + "records.bin")), Structured(90000, 2));

    // Nothing newer: the archive is left as it is.
    auto stamp = fs::last_write_time(archive);
    EXPECT_EQ(Call(BackupLine(dir.path(), dir / "out/backup", 3, 'u')).code, 0);
    EXPECT_EQ(fs::last_write_time(archive), stamp);
}

TEST_F(LzhLibrary, AddReplacesSameNamesAndKeepsOtherEntries) {
    std::string archive = Backup(1);
    size_t count = List(archive).size();
    // A second add of one file: the entry is replaced, the others stay.
    WriteFile(dir / "src/Data/text.txt", "again\n");
    CallResult r = Call("a -jm3 -x1 \"" + dir / "out/backup" + "\" \"" + dir / "src/Data/text.txt" + "\"");
    ASSERT_EQ(r.code, 0) << r.report;
    std::vector<EntryInfo> after = List(archive);
    EXPECT_EQ(after.size(), count);
    EXPECT_EQ(Find(after, StoredPrefix(dir.path()) + "text.txt")->dwOriginalSize, 6u);
}

// ---- Hostile and broken archives ------------------------------------------------------------

TEST_F(LzhLibrary, HostileNamesNeverLeaveTheTarget) {
    std::string archive = dir / "evil.lzh";
    RawEntry link = StoredEntry("", "link|/etc", "");
    std::memcpy(link.header.method, "-lhd-", 6);
    link.header.mode = 0120777;
    WriteRawArchive(archive, {StoredEntry("..", "up.txt", "evil"),
                              StoredEntry("a/../..", "up2.txt", "evil"),
                              StoredEntry("/tmp", "abs.txt", "inside"),
                              StoredEntry("out", "through.txt", "evil"), link,
                              StoredEntry("ok", "fine.txt", "fine")});
    std::string target = dir / "target";
    fs::create_directories(dir / "outside");
    fs::create_directories(target);
    symlink((dir / "outside").c_str(), (target + "/out").c_str());

    CallResult r = CallIn(target, "x -jf0 -gn2 -gm -y1c1 \"" + archive + "\"  \"*.*\"");
    EXPECT_NE(r.code, 0) << r.report;
    EXPECT_FALSE(fs::exists(dir / "up.txt"));
    EXPECT_FALSE(fs::exists(dir / "up2.txt"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(fs::is_symlink(target + "/link"));
    EXPECT_EQ(ReadFile(target + "/tmp/abs.txt"), "inside");
    EXPECT_EQ(ReadFile(target + "/ok/fine.txt"), "fine");

    // Without folders an entry with ".." is refused too, not written under its last part.
    std::string flat = dir / "flat";
    fs::create_directories(flat);
    r = CallIn(flat, "e -gm -y1c1 \"" + archive + "\"  \"*.*\"");
    EXPECT_EQ(r.code, ARC_ERROR_FILE_STYLE) << r.report;
    EXPECT_FALSE(fs::exists(flat + "/up.txt"));
    EXPECT_FALSE(fs::exists(flat + "/up2.txt"));
    EXPECT_EQ(ReadFile(flat + "/fine.txt"), "fine");
}

TEST_F(LzhLibrary, BrokenArchivesGiveErrorCodes) {
    std::string good = ReadFile(Backup(2));
    std::string path = dir / "broken.lzh";
    // Cut at several places, from inside the first header to inside the last entry's data.
    for (size_t cut : {size_t(1), size_t(10), size_t(40), good.size() / 3, good.size() / 2,
                       good.size() - 2}) {
        WriteFile(path, good.substr(0, cut));
        EXPECT_EQ(UnlhaCheckArchive(path.c_str(), ARC_CHECK_MODE), 0) << cut;
        EXPECT_EQ(UnlhaOpenArchive(0, path.c_str(), ARC_OPEN_MODE), 0u) << cut;
        EXPECT_NE(CallIn(dir / "out", "x -y1c1 \"" + path + "\"").code, 0) << cut;
    }
    // Without the end mark the archive is still whole.
    WriteFile(path, good.substr(0, good.size() - 1));
    EXPECT_NE(UnlhaCheckArchive(path.c_str(), ARC_CHECK_MODE), 0);

    // A changed byte in a stored name fails the header CRC; one in the data, the data CRC.
    std::string bad = good;
    size_t name = bad.find("Data");
    ASSERT_NE(name, std::string::npos);
    bad[name] = 'd';
    WriteFile(path, bad);
    EXPECT_EQ(UnlhaCheckArchive(path.c_str(), ARC_CHECK_MODE), 0);
    EXPECT_EQ(CallIn(dir / "out", "x -y1c1 \"" + path + "\"").code, ARC_ERROR_HEADER_CRC);

    bad = good;
    size_t header = bad.find("-lh6-") - 2; // the first compressed entry
    size_t headerSize = uint8_t(bad[header]) | uint8_t(bad[header + 1]) << 8;
    size_t at = header + headerSize + 20;
    bad[at] = char(bad[at] ^ 0xFF);
    WriteFile(path, bad);
    EXPECT_NE(UnlhaCheckArchive(path.c_str(), ARC_CHECK_MODE), 0); // the headers are intact
    EXPECT_EQ(UnlhaCheckArchive(path.c_str(), 2), 0);
    fs::create_directories(dir / "x");
    EXPECT_EQ(CallIn(dir / "x", "x -y1c1 \"" + path + "\"").code, ARC_ERROR_FILE_CRC);

    // Not an archive at all.
    WriteFile(path, "PK\3\4 this is something else entirely");
    EXPECT_EQ(UnlhaCheckArchive(path.c_str(), ARC_CHECK_MODE), 0);
    EXPECT_EQ(UnlhaGetFileCount(path.c_str()), -1);
    WriteFile(path, std::string(1, '\0'));
    EXPECT_EQ(UnlhaCheckArchive(path.c_str(), ARC_CHECK_MODE), 0);
}

// ---- Header level 3 ---------------------------------------------------------------------------

namespace {

// Rewrites an archive of level-2 headers with level-3 headers (a word size of 4, a 4-byte
// header size, extended headers with 4-byte sizes and the header CRC over the new bytes); the
// data stays as it is. headerSizeDelta and extensionSizeDelta damage the first header.
std::string ToLevel3(const std::string& in, int64_t headerSizeDelta = 0,
                     int64_t extensionSizeDelta = 0) {
    auto u8 = [&](size_t i) { return uint8_t(in[i]); };
    auto put16 = [](std::string& s, uint32_t v) {
        s += char(v & 0xFF);
        s += char(v >> 8 & 0xFF);
    };
    auto put32 = [&](std::string& s, uint32_t v) {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    };
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos < in.size() && in[pos] != '\0') {
        EXPECT_EQ(u8(pos + 20), 2);
        const size_t size = u8(pos) | u8(pos + 1) << 8;
        const uint32_t packed =
            u8(pos + 7) | u8(pos + 8) << 8 | u8(pos + 9) << 16 | uint32_t(u8(pos + 10)) << 24;
        std::string h;
        put16(h, 4);
        h += in.substr(pos + 2, 19); // method, sizes, time, attribute
        h[20] = 3;                   // level
        h += in.substr(pos + 21, 3); // data CRC, OS
        h += std::string(4, '\0');   // header size, set below
        // Extended headers: type, data, then the size of the next one.
        std::vector<std::string> exts;
        size_t at = pos + 24;
        size_t next = u8(at) | u8(at + 1) << 8;
        at += 2;
        while (next != 0) {
            exts.push_back(in.substr(at, next - 2));
            at += next - 2;
            next = u8(at) | u8(at + 1) << 8;
            at += 2;
        }
        size_t crcAt = 0;
        for (size_t k = 0; k < exts.size(); k++) {
            int64_t extra = first && k == 0 ? extensionSizeDelta : 0;
            put32(h, uint32_t(int64_t(exts[k].size() + 4) + extra));
            if (exts[k][0] == '\0') {
                crcAt = h.size() + 1;
                exts[k][1] = exts[k][2] = '\0';
            }
            h += exts[k];
        }
        put32(h, 0);
        const uint32_t total = uint32_t(int64_t(h.size()) + (first ? headerSizeDelta : 0));
        h[24] = char(total & 0xFF);
        h[25] = char(total >> 8 & 0xFF);
        h[26] = char(total >> 16 & 0xFF);
        h[27] = char(total >> 24 & 0xFF);
        if (crcAt) {
            uint16_t crc = lzh::Crc16(0, reinterpret_cast<const uint8_t*>(h.data()), h.size());
            h[crcAt] = char(crc & 0xFF);
            h[crcAt + 1] = char(crc >> 8);
        }
        out += h;
        out += in.substr(pos + size, packed);
        pos += size + packed;
        first = false;
    }
    out += '\0';
    return out;
}

} // namespace

// Level-3 headers (written by hand: no tool here writes them) list and extract as the level-2
// archive they were made from, and lhasa agrees that they are valid.
TEST_F(LzhLibrary, ReadsHeaderLevel3) {
    const std::string level2 = Backup(2);
    const std::string level3 = dir / "out/level3.lzh";
    WriteFile(level3, ToLevel3(ReadFile(level2)));
    EXPECT_EQ(std::system(("lha t \"" + level3 + "\" >/dev/null 2>&1").c_str()), 0);

    EXPECT_NE(UnlhaCheckArchive(level3.c_str(), ARC_CHECK_MODE), 0);
    std::vector<EntryInfo> a = List(level2), b = List(level3);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        EXPECT_STREQ(a[i].szFileName, b[i].szFileName);
        EXPECT_EQ(a[i].dwOriginalSize, b[i].dwOriginalSize);
        EXPECT_EQ(a[i].dwCRC, b[i].dwCRC);
        EXPECT_STREQ(a[i].szMode, b[i].szMode);
        EXPECT_STREQ(a[i].szAttribute, b[i].szAttribute);
        EXPECT_EQ(a[i].wDate, b[i].wDate);
        EXPECT_EQ(a[i].wTime, b[i].wTime);
    }
    fs::create_directories(dir / "restore");
    CallResult r = CallIn(dir / "restore", "x -jf0 -gn2 -gm -y1c1 \"" + level3 + "\"  \"*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_EQ(TreeContents(dir / ("restore/" + StoredPrefix(dir.path()))),
              ExpectedBackup(dir.path()));
}

// Damaged level-3 headers end in an error code: sizes that leave the header or the file, a
// changed byte (header CRC), a cut archive.
TEST_F(LzhLibrary, RefusesDamagedHeaderLevel3) {
    const std::string level2 = ReadFile(Backup(2));
    const std::string good = ToLevel3(level2);
    const std::string path = dir / "out/bad.lzh";
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::string flipped = good;
    flipped[good.find("Data")] ^= 0x20;
    std::string wordSize = good;
    wordSize[0] = 2;
    std::vector<Case> cases = {
        {"header size beyond the file", ToLevel3(level2, int64_t(1) << 31)},
        {"header size too small", ToLevel3(level2, -int64_t(good.size()))},
        {"extended header past the header", ToLevel3(level2, 0, 1 << 20)},
        {"extended header size 0xFFFFFFFF", ToLevel3(level2, 0, 0xFFFFFFFFll - 11)},
        {"extended header shorter than its fields", ToLevel3(level2, 0, -7)},
        {"changed name byte", flipped},
        {"word size 2", wordSize},
        {"cut in the first header", good.substr(0, 30)},
        {"cut in the data", good.substr(0, good.size() / 2)},
    };
    for (const Case& c : cases) {
        WriteFile(path, c.bytes);
        EXPECT_EQ(UnlhaCheckArchive(path.c_str(), ARC_CHECK_MODE), 0) << c.what;
        fs::create_directories(dir / "x");
        CallResult r = CallIn(dir / "x", "x -y1c1 \"" + path + "\"");
        EXPECT_NE(r.code, 0) << c.what;
        EXPECT_NE(r.code, ARC_ERROR_NOT_ARC_FILE) << c.what; // recognised, then refused
    }
}

// ---- Command errors and the listing protocol ------------------------------------------------

TEST_F(LzhLibrary, CommandErrors) {
    EXPECT_EQ(Call("a -zz \"" + dir / "out/x" + "\" \"" + dir / "src/Data/*.*" + "\"").code,
              ARC_ERROR_COMMAND_NAME);
    EXPECT_EQ(Call("q \"" + dir / "out/x" + "\"").code, ARC_ERROR_COMMAND_NAME);
    EXPECT_EQ(Call("").code, ARC_ERROR_COMMAND_NAME);
    // No source matches: an error, and no archive.
    CallResult r = Call("a -jm2 \"" + dir / "out/none" + "\" \"" + dir / "src/Data/*.nothing" + "\"");
    EXPECT_EQ(r.code, ARC_ERROR_NOT_FIND_FILE);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
    EXPECT_EQ(CallIn(dir / "out", "x -y1c1 \"" + dir / "out/missing.lzh" + "\"").code,
              ARC_ERROR_NOT_FIND_ARC_FILE);
    // A target folder that does not exist.
    EXPECT_EQ(Call("a \"" + dir / "nofolder/x" + "\" \"" + dir / "src/Data/*.*" + "\"").code,
              ARC_ERROR_TMP_OPEN);
    // The report names the failure and fits any buffer, NUL-terminated.
    char small[8];
    std::memset(small, 'z', sizeof small);
    Unlha(0, "bogus", small, sizeof small);
    EXPECT_EQ(small[7], '\0');
}

TEST_F(LzhLibrary, ListingProtocol) {
    std::string archive = Backup();
    EntryInfo info;
    EXPECT_EQ(UnlhaFindFirst(12345, "*.*", &info), ARC_ERROR_HARC_ISNOT_OPENED);
    HARC h = UnlhaOpenArchive(0, archive.c_str(), ARC_OPEN_MODE);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(UnlhaFindNext(h, &info), ARC_ERROR_NOT_SEARCH_MODE);
    // A name pattern finds the entry in its folder.
    ASSERT_EQ(UnlhaFindFirst(h, "deep.txt", &info), 0);
    EXPECT_EQ(std::string(info.szFileName), StoredPrefix(dir.path()) + "nested/one/two/deep.txt");
    EXPECT_EQ(UnlhaFindNext(h, &info), ARC_END_OF_LIST);
    EXPECT_EQ(UnlhaCloseArchive(h), 0);
    EXPECT_EQ(UnlhaCloseArchive(h), ARC_ERROR_HARC_ISNOT_OPENED);
    EXPECT_EQ(UnlhaOpenArchive(0, (dir / "none.lzh").c_str(), ARC_OPEN_MODE), 0u);
    EXPECT_EQ(UnlhaGetVersion(), 100);
    EXPECT_NE(UnlhaSetBackGroundMode(-1), 0);
    EXPECT_NE(UnlhaSetCursorMode(-1), 0);
}
