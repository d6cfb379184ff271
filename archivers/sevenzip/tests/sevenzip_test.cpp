// Tests of lib7-zip32: archives we write against the independent tools, archives the tools
// write against us, update rules, extraction options, passwords and hostile archives.
#include "engines.h"
#include "folder_decode.h"
#include "sz_format.h"
#include "sz_writer.h"
#include "work_split.h"

#include <archiver_api.h>

#include <gtest/gtest.h>
#include <zip.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Result {
    int code;
    std::string report;
};

Result Cmd(const std::string& cmd) {
    std::vector<char> buf(ARC_OUTPUT_BUFFER_SIZE, 'x');
    int code = SevenZip(0, cmd.c_str(), buf.data(), static_cast<uint32_t>(buf.size()));
    return {code, std::string(buf.data())};
}

// Exit status of a shell command, its output thrown away.
int Sh(const std::string& cmd) {
    int r = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteAll(const fs::path& p, const std::string& data) {
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

void SetMtime(const fs::path& p, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    utimes(p.c_str(), tv);
}

// Relative path -> content of every regular file below root ("/" suffix marks folders).
std::map<std::string, std::string> Tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root))
        return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_symlink())
            out[rel] = "<link>";
        else if (e.is_directory())
            out[rel + "/"] = "";
        else if (e.is_regular_file())
            out[rel] = ReadAll(e.path());
    }
    return out;
}

std::string Pseudo(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(g());
    return s;
}

std::string Text(size_t lines) {
    std::string s;
    for (size_t i = 0; i < lines; i++)
        s += "line " + std::to_string(i) + " of a text that repeats itself now and then\n";
    return s;
}

std::vector<EntryInfo> List(const std::string& path) {
    std::vector<EntryInfo> out;
    HARC h = SevenZipOpenArchive(0, path.c_str(), ARC_OPEN_MODE);
    if (!h)
        return out;
    EntryInfo e;
    for (int r = SevenZipFindFirst(h, "*.*", &e); r == 0; r = SevenZipFindNext(h, &e))
        out.push_back(e);
    SevenZipCloseArchive(h);
    return out;
}

// Entries that are files (folders end in '/').
size_t FileCount(const std::vector<EntryInfo>& entries) {
    size_t n = 0;
    for (auto& e : entries)
        n += std::string(e.szFileName).back() != '/';
    return n;
}

std::set<std::string> Names(const std::vector<EntryInfo>& entries) {
    std::set<std::string> s;
    for (auto& e : entries)
        s.insert(e.szFileName);
    return s;
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sevenzip_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        old_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(old_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A small tree of the kinds of files a backup meets.
    void MakeData() {
        WriteAll("data/readme.txt", Text(400));
        WriteAll("data/random.bin", Pseudo(300000, 1));
        WriteAll("data/empty.dat", "");
        WriteAll("data/sub/deep/notes.md", Text(30));
        WriteAll("data/\xC3\x9Cn\xC3\xAF code.txt", "unicode name\n");
        WriteAll("data/skip.tmp", "left out\n");
        fs::create_directories("data/sub/emptydir");
        fs::create_directories("data/bin");
        fs::copy_file("/bin/bash", "data/bin/prog");
        fs::permissions("data/bin/prog", fs::perms(0755));
    }
    std::map<std::string, std::string> Expected() {
        auto t = Tree("data");
        t.erase("skip.tmp");
        return t;
    }
    fs::path root_, old_;
};

// ---- The exported functions ------------------------------------------------------------------

TEST(SevenZipLibrary, ExportsTheFunctionSetAndNothingOfItsInnards) {
    void* lib = dlopen(SEVENZIP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    for (const char* name :
         {"SevenZip", "SevenZipCheckArchive", "SevenZipGetFileCount", "SevenZipOpenArchive",
          "SevenZipFindFirst", "SevenZipFindNext", "SevenZipCloseArchive", "SevenZipGetVersion"})
        EXPECT_NE(dlsym(lib, name), nullptr) << name;
    EXPECT_EQ(dlsym(lib, "_ZN2sz12ReadArchiveEiRNS_7ArchiveE"), nullptr);
    EXPECT_EQ(dlsym(lib, "_ZN3arc19TokenizeCommandLineESt17basic_string_viewIcSt11char_traitsIcEE"),
              nullptr);
    auto version = reinterpret_cast<ArcGetVersionFn>(dlsym(lib, "SevenZipGetVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_GE(version(), 100);
    dlclose(lib);
}

// ---- Sharing solid folders between threads ----------------------------------------------------

TEST(WorkSplit, TakesAboutHalfOfWhatIsNotStartedAtAFileBoundary) {
    constexpr uint64_t M = 1u << 20;
    sz::WorkSplit split;
    int a = 0, b = 0;
    auto* small = split.Begin(&a, {3 * M, 3 * M});
    auto* big = split.Begin(&b, {M, M, M, M, 4 * M, 4 * M});
    size_t i = 99;
    ASSERT_TRUE(split.NextFile(*big, i));
    EXPECT_EQ(i, 0u);
    // 11 MiB not started in the big folder: its last file (4 MiB) is nearer half than its
    // last two (8 MiB).
    auto t = split.Take(4 * M);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tag, &b);
    EXPECT_EQ(t->begin, 5u);
    EXPECT_EQ(t->end, 6u);
    EXPECT_EQ(t->bytes, 4 * M);
    std::vector<size_t> rest;
    while (split.NextFile(*big, i))
        rest.push_back(i);
    EXPECT_EQ(rest, (std::vector<size_t>{1, 2, 3, 4}));
    // The small folder: 6 MiB in two files, one taken; then its last file is its own.
    t = split.Take(4 * M);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->tag, &a);
    EXPECT_EQ(t->begin, 1u);
    EXPECT_FALSE(split.Take(1));
    split.End(small);
    split.End(big);
    EXPECT_FALSE(split.Take(0));
}

TEST(WorkSplit, NothingWorthTakingLeavesTheFolderWhole) {
    constexpr uint64_t M = 1u << 20;
    sz::WorkSplit split;
    int a = 0;
    auto* r = split.Begin(&a, {M, M, M});
    EXPECT_FALSE(split.Take(4 * M)); // too little left
    auto* one = split.Begin(&a, {64 * M});
    EXPECT_FALSE(split.Take(4 * M)); // one big file cannot be split
    size_t i = 0, n = 0;
    while (split.NextFile(*r, i))
        n++;
    EXPECT_EQ(n, 3u);
    split.End(one);
    split.End(r);
}

TEST(WorkSplit, EveryFileIsDoneOnceWhileOtherThreadsTakeParts) {
    sz::WorkSplit split;
    const std::vector<uint64_t> sizes(20000, 1000);
    std::vector<std::atomic<int>> done(sizes.size());
    // Each folder's tag is the index in the whole of its first file, so that the parts taken
    // from it (ranges of that folder) can be placed.
    std::list<size_t> firsts;
    std::mutex firstsMu;
    auto run = [&](size_t begin, size_t end) {
        const size_t* tag;
        {
            std::lock_guard<std::mutex> lock(firstsMu);
            tag = &firsts.emplace_back(begin);
        }
        auto* r = split.Begin(tag, std::vector<uint64_t>(sizes.begin() + std::ptrdiff_t(begin),
                                                         sizes.begin() + std::ptrdiff_t(end)));
        size_t i;
        while (split.NextFile(*r, i))
            done[begin + i]++;
        split.End(r);
    };
    std::atomic<bool> started{false};
    std::vector<std::thread> pool;
    pool.emplace_back([&] {
        started = true;
        run(0, sizes.size());
    });
    for (int k = 0; k < 3; k++)
        pool.emplace_back([&] {
            while (!started)
                std::this_thread::yield();
            for (int idle = 0; idle < 1000;) {
                auto t = split.Take(10000);
                if (!t) {
                    idle++;
                    std::this_thread::yield();
                    continue;
                }
                const size_t first = *static_cast<const size_t*>(t->tag);
                run(first + t->begin, first + t->end);
            }
        });
    for (auto& th : pool)
        th.join();
    for (size_t i = 0; i < done.size(); i++)
        ASSERT_EQ(done[i].load(), 1) << "file " << i;
}

// ---- Ours -> independent tools ---------------------------------------------------------------

struct WriteCase {
    const char* name;
    const char* switches;
    bool zip;
    bool aes;
    const char* method; // expected mode text of readme.txt
};

class OursToTools : public TempDirTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(OursToTools, ListsTestsAndExtractsIdentically) {
    const WriteCase& c = GetParam();
    MakeData();
    fs::create_directories("out");
    std::string arch = std::string("out/arch.") + (c.zip ? "ZIP" : "7Z");
    Result r = Cmd(std::string(c.switches) + " \"out/arch\" \"data/*.*\" \"-x!data/*.tmp\"");
    ASSERT_EQ(r.code, 0) << r.report;
    ASSERT_TRUE(fs::exists(arch));
    EXPECT_EQ(r.report.find("secret"), std::string::npos);
    auto expected = Expected();

    std::string pw = c.aes ? " -psecret" : "";
    EXPECT_EQ(Sh("7zz t" + pw + " " + arch), 0);
    EXPECT_EQ(Sh("bsdtar -xf " + arch + (c.aes ? " --passphrase secret" : "") + " -C " +
                 (fs::create_directories("bsd"), "bsd")),
              0);
    EXPECT_EQ(Tree("bsd/data"), expected);
    if (!c.aes) { // lsar of this system cannot decrypt AES at all
        EXPECT_EQ(Sh("lsar -t " + arch), 0);
    }
    if (c.zip && !c.aes) {
        EXPECT_EQ(Sh("unzip -tqq " + arch), 0);
    }
    ASSERT_EQ(Sh("7zz x -y" + pw + " -o7x " + arch), 0);
    EXPECT_EQ(Tree("7x/data"), expected);

    Result x = Cmd("x -aoa " + pw + " \"" + arch + "\"  ours/ \"*.*\"");
    EXPECT_EQ(x.code, 0) << x.report;
    EXPECT_EQ(Tree("ours/data"), expected);
    EXPECT_EQ(fs::status("ours/data/bin/prog").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);

    // The listing names the method and gives every entry with its folders.
    auto entries = List(arch);
    EXPECT_EQ(static_cast<int>(entries.size()), SevenZipGetFileCount(arch.c_str()));
    bool found = false;
    for (auto& e : entries) {
        if (std::string(e.szFileName) == "data/readme.txt") {
            found = true;
            EXPECT_STREQ(e.szMode, c.method);
            EXPECT_EQ(e.dwOriginalSize, expected["readme.txt"].size());
            struct stat st;
            stat("data/readme.txt", &st);
            EXPECT_EQ(e.wDate, arc::DosDate(st.st_mtime));
            EXPECT_EQ(e.wTime, arc::DosTime(st.st_mtime));
            EXPECT_EQ(std::string(e.szAttribute).substr(0, 2), "-A");
            EXPECT_EQ(e.wRatio, arc::RatioPerMille(e.dwOriginalSize, e.dwCompressedSize));
        }
        EXPECT_NE(e.szFileName[0], '/');
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(Names(entries).count("data/sub/emptydir/"));

    // Machine code goes through the x86 filter ahead of LZMA2; at the maximum level through
    // BCJ2 with its main stream in LZMA2.
    if (std::string(c.method) == "LZMA2") {
        const bool max = std::string(c.switches).find("-mx") != std::string::npos;
        int fd = open(arch.c_str(), O_RDONLY);
        sz::Archive ar;
        ASSERT_EQ(sz::ReadArchive(fd, ar), sz::Status::Ok);
        close(fd);
        for (size_t i = 0; i < ar.files.size(); i++) {
            if (ar.files[i].name != "data/bin/prog")
                continue;
            const sz::Folder& f = ar.folders[static_cast<size_t>(ar.fileFolder[i])];
            if (max) {
                ASSERT_EQ(f.coders.size(), 4u);
                EXPECT_EQ(f.coders[2].id, sz::kIdLzma2);
                EXPECT_EQ(f.coders[3].id, sz::kIdBcj2);
                continue;
            }
            ASSERT_EQ(f.coders.size(), 2u);
            EXPECT_EQ(f.coders[1].id, sz::kIdBcjX86);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, OursToTools,
    ::testing::Values(
        WriteCase{"ZipStore", "a -tzip -m0 -r", true, false, "Store"},
        WriteCase{"ZipNormal", "a -tzip -m1 -r", true, false, "Deflate"},
        WriteCase{"ZipMaximum", "a -tzip -mx -r", true, false, "Deflate"},
        WriteCase{"ZipAes", "a -tzip -m1 -r -psecret", true, true, "Deflate"},
        WriteCase{"SevenZipDefault", "a  -r ", false, false, "LZMA2"},
        WriteCase{"SevenZipLzmaSolid", "a  -r  -mx ", false, false, "LZMA2"},
        WriteCase{"SevenZipLzmaNonSolid", "a  -r  -mx  -ms=off", false, false, "LZMA2"},
        WriteCase{"SevenZipBzip2", "a  -r  -m2=BZip2 ", false, false, "BZip2"},
        WriteCase{"SevenZipBzip2NonSolid", "a  -r  -m2=BZip2  -ms=off", false, false, "BZip2"},
        WriteCase{"SevenZipCopy", "a  -r  -m2=COPY ", false, false, "Copy"},
        WriteCase{"SevenZipPlainHeader", "a  -r  -mhc=off", false, false, "LZMA2"}),
    [](const auto& info) { return std::string(info.param.name); });

// What libzip writes for the entries of a stored archive, taken from disk in its order.
std::string LibzipStoredCopy(const std::string& archive, const std::string& copy) {
    int err = 0;
    zip_t* ours = zip_open(archive.c_str(), ZIP_RDONLY, &err);
    zip_t* lib = zip_open(copy.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
    if (!ours || !lib)
        return "cannot open";
    const zip_int64_t n = zip_get_num_entries(ours, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        std::string name = zip_get_name(ours, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        const bool dir = name.back() == '/';
        const std::string path = dir ? name.substr(0, name.size() - 1) : name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return "missing " + path;
        const zip_flags_t enc = arc::IsUtf8(name) ? ZIP_FL_ENC_UTF_8 : ZIP_FL_ENC_RAW;
        zip_int64_t idx;
        if (dir) {
            idx = zip_dir_add(lib, path.c_str(), enc);
        } else {
            zip_source_t* src = zip_source_file(lib, path.c_str(), 0, -1);
            idx = src ? zip_file_add(lib, name.c_str(), src, enc) : -1;
            if (idx >= 0)
                zip_set_file_compression(lib, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
        }
        if (idx < 0)
            return "cannot add " + name;
        const auto u = static_cast<zip_uint64_t>(idx);
        zip_file_set_mtime(lib, u, st.st_mtime, 0);
        const zip_uint32_t attr = (static_cast<zip_uint32_t>(st.st_mode & 0xFFFF) << 16) |
                                  (dir ? 0x10 : 0x20) | ((st.st_mode & S_IWUSR) ? 0 : 0x01);
        zip_file_set_external_attributes(lib, u, 0, ZIP_OPSYS_UNIX, attr);
    }
    zip_discard(ours);
    if (zip_close(lib) != 0)
        return "cannot write";
    return ReadAll(copy);
}

// Where two byte strings first differ (npos when equal), for a message that says where.
size_t FirstDifference(const std::string& a, const std::string& b) {
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end() ? std::string::npos
                                                     : static_cast<size_t>(m.first - a.begin());
}

// A new stored archive is written without libzip: it must hold the very bytes libzip writes
// for the same entries (headers, flags, times, attributes, central directory), also for a
// name that is not UTF-8, a read-only file, an empty file, a file larger than the buffer and
// more entries than the end record can count (ZIP64 end records).
TEST_F(TempDirTest, NewStoredZipHasTheBytesLibzipWrites) {
    MakeData();
    WriteAll("data/caf\xE9.txt", "latin-1 name\n");
    WriteAll("data/big.bin", Pseudo(3 * 1024 * 1024 + 17, 7));
    fs::permissions("data/readme.txt", fs::perms(0444));
    SetMtime("data/random.bin", 1000000000);
    ASSERT_EQ(Cmd("a -tzip -m0 -r \"ours\" \"data/*.*\"").code, 0);
    const std::string mine = ReadAll("ours.ZIP");
    EXPECT_GT(mine.size(), 3u * 1024 * 1024);
    EXPECT_EQ(FirstDifference(mine, LibzipStoredCopy("ours.ZIP", "libzip.zip")), std::string::npos);
    EXPECT_EQ(Sh("unzip -tq ours.ZIP"), 0);

    fs::create_directories("many");
    for (int i = 0; i < 0x10002; ++i)
        std::ofstream("many/" + std::to_string(i));
    ASSERT_EQ(Cmd("a -tzip -m0 \"many\" \"many/*\"").code, 0);
    const std::string many = ReadAll("many.ZIP");
    EXPECT_EQ(FirstDifference(many, LibzipStoredCopy("many.ZIP", "many-libzip.zip")), std::string::npos)
        << "of " << many.size();
    std::vector<EntryInfo> entries;
    ASSERT_TRUE(szlib::ListZipDirectory("many.ZIP", entries));
    EXPECT_EQ(entries.size(), 0x10003u); // the folder too
    EXPECT_EQ(Sh("unzip -tq many.ZIP"), 0);
}

// The CRC of a local header is filled in after the file's data; when the output buffer was
// written out in the middle of that field, part of it is in the file and part still in the
// buffer. Here the second entry's CRC field straddles the first 1 MiB the writer sends out.
TEST_F(TempDirTest, NewStoredZipCrcAcrossABufferBoundary) {
    WriteAll("s/a.bin", Pseudo(1000, 5));
    WriteAll("s/b.txt", Text(300));
    ASSERT_EQ(Cmd("a -tzip -m0 \"probe\" \"s/*\"").code, 0);
    const size_t at = ReadAll("probe.ZIP").find("s/b.txt");
    ASSERT_NE(at, std::string::npos);
    // Move b.txt's local header so that its CRC (14 bytes in) starts 2 bytes before 1 MiB.
    const size_t want = (1u << 20) - 2 - 14, header = at - 30;
    ASSERT_LT(header, want);
    WriteAll("s/a.bin", Pseudo(1000 + (want - header), 5));
    ASSERT_EQ(Cmd("a -tzip -m0 \"z\" \"s/*\"").code, 0);
    ASSERT_EQ(ReadAll("z.ZIP").find("s/b.txt"), want + 30);
    EXPECT_EQ(Sh("unzip -tq z.ZIP"), 0);
    EXPECT_NE(SevenZipCheckArchive("z.ZIP", ARC_CHECK_MODE), 0);
}

// A write that fails part way (here the file size limit, as a full disk would) fails the
// command with a clear line and leaves neither the archive nor a partial file behind.
TEST_F(TempDirTest, NewStoredZipThatCannotBeWrittenLeavesNothing) {
    WriteAll("data/big.bin", Pseudo(3 * 1024 * 1024, 3));
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit low = old;
    low.rlim_cur = 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    Result r = Cmd("a -tzip -m0 -r \"out\" \"data/*.*\"");
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r.code, ARC_ERROR_CANNOT_WRITE) << r.report;
    EXPECT_NE(r.report.find("error: cannot write the archive: Write error: File too large"),
              std::string::npos)
        << r.report;
    for (auto& e : fs::directory_iterator("."))
        EXPECT_TRUE(e.is_directory()) << e.path();
}

// One folder per file on two threads, where files of 256 KiB and more run one at a time and a
// thread that finds only those left stops: every file arrives whole, in 7zz, bsdtar and ours.
// Every folder states the same dictionary (the largest any file needs), which readers that
// size their window by it (liblzma in bsdtar) must still read.
TEST_F(TempDirTest, NonSolidMaximumWithSeveralLargeFilesKeepsEveryFile) {
    for (int i = 0; i < 4; ++i)
        WriteAll("d/large" + std::to_string(i) + ".bin",
                 Pseudo(1100000 + 300000 * static_cast<size_t>(i), 20 + i) + Text(2000));
    for (int i = 0; i < 6; ++i)
        WriteAll("d/small" + std::to_string(i) + ".txt", Text(50 + 40 * static_cast<size_t>(i)));
    ASSERT_EQ(Cmd("a -mx -ms=off -mmt=2 -r \"n\" \"d/*.*\"").code, 0);
    EXPECT_EQ(Sh("7zz t n.7Z"), 0);
    EXPECT_EQ(Sh("test \"$(7zz l -slt n.7Z | grep -o 'LZMA2:[^ ]*' | sort -u | wc -l)\" = 1"), 0);
    EXPECT_EQ(Sh("mkdir b && bsdtar -xf n.7Z -C b && diff -r b/d d"), 0);
    Result x = Cmd("x -aoa \"n.7Z\"  out/ \"*.*\"");
    ASSERT_EQ(x.code, 0) << x.report;
    EXPECT_EQ(Tree("out/d"), Tree("d"));
}

// ---- Independent tools -> ours ---------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* command; // makes peer.7z or peer.zip from data/
    const char* archive;
    const char* password;
};

class ToolsToOurs : public TempDirTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ToolsToOurs, ListsAndExtractsIdentically) {
    const ReadCase& c = GetParam();
    MakeData();
    fs::remove("data/skip.tmp");
    ASSERT_EQ(Sh(c.command), 0) << c.command;
    EXPECT_NE(SevenZipCheckArchive(c.archive, ARC_CHECK_MODE), 0);
    auto names = Names(List(c.archive));
    EXPECT_TRUE(names.count("data/readme.txt"));
    EXPECT_TRUE(names.count("data/sub/deep/notes.md"));
    std::string pw = c.password[0] ? std::string(" -p") + c.password + " " : std::string();
    Result x = Cmd("x -aoa " + pw + "\"" + c.archive + "\"  target/ \"*.*\"");
    EXPECT_EQ(x.code, 0) << x.report;
    auto want = Tree("data");
    auto got = Tree("target/data");
    // Some tools leave out empty folders; the files must all be there, byte for byte.
    for (auto& [k, v] : want) {
        if (k.back() != '/') {
            EXPECT_EQ(got[k], v) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ToolsToOurs,
    ::testing::Values(
        ReadCase{"SevenZipDefault", "7zz a peer.7z data", "peer.7z", ""},
        ReadCase{"SevenZipMaximum", "7zz a -mx9 peer.7z data", "peer.7z", ""},
        ReadCase{"SevenZipLzma", "7zz a -m0=LZMA -ms=off peer.7z data", "peer.7z", ""},
        ReadCase{"SevenZipBzip2", "7zz a -m0=BZip2 peer.7z data", "peer.7z", ""},
        ReadCase{"SevenZipCopy", "7zz a -m0=Copy peer.7z data", "peer.7z", ""},
        ReadCase{"ZipDeflate", "7zz a -tzip peer.zip data", "peer.zip", ""},
        ReadCase{"ZipAes", "7zz a -tzip -mem=AES256 -pPass1 peer.zip data", "peer.zip", "Pass1"},
        ReadCase{"InfoZip", "zip -qr peer.zip data", "peer.zip", ""},
        ReadCase{"InfoZipCrypto", "zip -qr -P Pass2 peer.zip data", "peer.zip", "Pass2"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Archives of other tools: filters, stubs, odd headers -------------------------------------

// 32-bit words that look like RISC-V code to the branch filter: calls through ra and t0, AUIPC
// pairs (and words that only resemble them), compressed instructions and noise.
std::string RiscvLikeCode(size_t words, unsigned seed) {
    std::mt19937 g(seed);
    std::string s;
    auto put32 = [&](uint32_t v) {
        for (int k = 0; k < 4; k++)
            s += static_cast<char>(v >> (8 * k));
    };
    for (size_t i = 0; i < words; i++) {
        const unsigned kind = g() % 10;
        const uint32_t r = static_cast<uint32_t>(g());
        if (kind < 2) {
            const uint32_t rd = std::array<uint32_t, 4>{1, 5, 0, 3}[g() % 4];
            put32(0x6F | rd << 7 | (r & 0xFFFFF000));
        } else if (kind < 5) {
            const uint32_t rd = std::array<uint32_t, 6>{1, 6, 10, 2, 0, 15}[g() % 6];
            put32(0x17 | rd << 7 | (r & 0xFFFFF000));
            const uint32_t rs1 = g() % 5 ? rd : g() % 32;
            const uint32_t op = std::array<uint32_t, 5>{0x67, 0x13, 0x03, 0x23, 0x12}[g() % 5];
            put32(op | (g() % 32) << 7 | (g() % 8) << 12 | rs1 << 15 | (g() % 4096) << 20);
        } else if (kind < 6) {
            put32(0x17 | 2u << 7 | 3u << 12 | (r & 0xFFFFC000));
            put32(static_cast<uint32_t>(g()));
        } else if (kind < 7) {
            s += static_cast<char>(r);
            s += static_cast<char>(r >> 8);
        } else {
            put32(r);
        }
    }
    return s;
}

// Files for the filter tests: machine code of the kinds the filters convert, text, an empty
// file and a folder.
void MakeFilterData() {
    WriteAll("f/code.bin", Pseudo(60000, 11)); // random words: branches of every processor
    WriteAll("f/rv.bin", RiscvLikeCode(12000, 12));
    WriteAll("f/text.txt", Text(300));
    WriteAll("f/empty.dat", "");
    fs::create_directories("f/sub");
    fs::copy_file("/bin/true", "f/sub/true");
}

// What 7zz extracts from an archive, as a tree below ref/. The type is named after the
// extension: without it 7zz does not look for a 7z archive after padding.
std::map<std::string, std::string> PeerTree(const std::string& archive, const char* pw = "") {
    fs::remove_all("ref");
    std::string p = pw[0] ? std::string(" -p") + pw : std::string();
    std::string type =
        archive.size() > 3 && archive.substr(archive.size() - 3) == ".7z" ? " -t7z" : " -tzip";
    EXPECT_EQ(Sh("7zz x -y -oref" + type + p + " \"" + archive + "\""), 0) << archive;
    return Tree("ref");
}

// Our listing's names against 7zz's extraction (folders end in '/' in both).
void ExpectOursListsAndExtractsAsPeer(const std::string& archive, const char* pw = "") {
    auto want = PeerTree(archive, pw);
    ASSERT_FALSE(want.empty()) << archive;
    std::set<std::string> wantNames;
    for (auto& [k, v] : want)
        wantNames.insert(k);
    EXPECT_EQ(Names(List(archive)), wantNames) << archive;
    EXPECT_NE(SevenZipCheckArchive(archive.c_str(), ARC_CHECK_MODE), 0) << archive;
    fs::remove_all("ours");
    std::string p = pw[0] ? std::string(" -p") + pw + " " : std::string();
    Result x = Cmd("x -aoa " + p + "\"" + archive + "\"  ours/ \"*.*\"");
    EXPECT_EQ(x.code, 0) << archive << "\n" << x.report;
    EXPECT_EQ(Tree("ours"), want) << archive;
}

// Every filter 7zz writes after every coder we read.
class SevenZipFilters : public TempDirTest,
                        public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
};

TEST_P(SevenZipFilters, ListAndExtractAsThePeer) {
    const auto [coder, filter] = GetParam();
    MakeFilterData();
    std::string methods =
        std::string(filter) == "BCJ2"
            ? std::string("-m0=BCJ2 -m1=") + coder + " -m2=LZMA -m3=LZMA -mb0s0:1 -mb0s1:2 -mb0s2:3"
            : std::string("-m0=") + coder + " -mf=" + filter;
    ASSERT_EQ(Sh("7zz a -t7z " + methods + " peer.7z f"), 0) << methods;
    ExpectOursListsAndExtractsAsPeer("peer.7z");
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SevenZipFilters,
    ::testing::Combine(::testing::Values("LZMA", "LZMA2", "PPMd", "BZip2", "Deflate", "Copy"),
                       ::testing::Values("BCJ", "BCJ2", "PPC", "IA64", "ARM", "ARMT", "ARM64",
                                         "RISCV", "SPARC", "Delta:4")),
    [](const auto& info) {
        std::string f = std::get<1>(info.param);
        return std::string(std::get<0>(info.param)) + "_" + f.substr(0, f.find(':'));
    });

// Filters chained in the orders a header can bind them, and other archives of other tools:
// stubs and padding before the archive, the archive-properties block, WinZip AES with every
// method, the Info-ZIP Unicode Path field.
struct PeerCase {
    const char* name;
    const char* command; // makes peer.7z or peer.zip from f/ (the shell runs it)
    const char* archive;
    const char* password;
};

class PeerArchives : public TempDirTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerArchives, ListAndExtractAsThePeer) {
    const PeerCase& c = GetParam();
    MakeFilterData();
    // A fake Windows program for stubs: "MZ", a PE header offset, filler.
    WriteAll("pe.stub", std::string("MZ\x90\0", 4) + Pseudo(5000, 21));
    // In a subshell: Sh's own redirection must not take the place of the command's.
    ASSERT_EQ(Sh(std::string("(") + c.command + ")"), 0) << c.command;
    ExpectOursListsAndExtractsAsPeer(c.archive, c.password);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PeerArchives,
    ::testing::Values(
        PeerCase{"ChainDeltaArm64Bzip2", "7zz a -m0=Delta:2 -m1=ARM64 -m2=BZip2 peer.7z f",
                 "peer.7z", ""},
        PeerCase{"ChainRiscvDeltaDeflate", "7zz a -m0=RISCV -m1=Delta:4 -m2=Deflate peer.7z f",
                 "peer.7z", ""},
        PeerCase{"ChainBcjPpcLzma", "7zz a -m0=BCJ -m1=PPC -m2=LZMA peer.7z f", "peer.7z", ""},
        PeerCase{"ChainArmtBcj2Ppmd",
                 "7zz a -m0=ARMT -m1=BCJ2 -m2=PPMd -m3=LZMA -m4=LZMA -mb0s0:1 -mb1s0:2 "
                 "-mb1s1:3 -mb1s2:4 peer.7z f",
                 "peer.7z", ""},
        PeerCase{"SevenZipAfterElfStub", "7zz a x.7z f && cat /bin/true x.7z > peer.7z", "peer.7z",
                 ""},
        PeerCase{"SevenZipAfterPeStub", "7zz a x.7z f && cat pe.stub x.7z > peer.7z", "peer.7z",
                 ""},
        PeerCase{"SevenZipAfterPadding",
                 "7zz a x.7z f && head -c 4099 /dev/zero | cat - x.7z > peer.7z", "peer.7z", ""},
        PeerCase{"ZipAfterElfStub", "zip -qr x.zip f && cat /bin/true x.zip > peer.zip", "peer.zip",
                 ""},
        PeerCase{"ZipAfterElfStubAdjusted",
                 "zip -qr x.zip f && cat /bin/true x.zip > peer.zip && zip -qA peer.zip",
                 "peer.zip", ""},
        PeerCase{"ZipAfterPeStubAdjusted",
                 "zip -qr x.zip f && cat pe.stub x.zip > peer.zip && zip -qA peer.zip", "peer.zip",
                 ""},
        PeerCase{"ZipAfterPadding",
                 "zip -qr x.zip f && head -c 777 /dev/zero | cat - x.zip > peer.zip", "peer.zip",
                 ""},
        PeerCase{"ZipAesLzma", "7zz a -tzip -mem=AES256 -mm=LZMA -pPw1 peer.zip f", "peer.zip",
                 "Pw1"},
        PeerCase{"ZipAesBzip2", "7zz a -tzip -mem=AES256 -mm=BZip2 -pPw1 peer.zip f", "peer.zip",
                 "Pw1"},
        PeerCase{"ZipAesXz", "7zz a -tzip -mem=AES256 -mm=XZ -pPw1 peer.zip f", "peer.zip", "Pw1"},
        PeerCase{"ZipAesPpmd", "7zz a -tzip -mem=AES256 -mm=PPMd -pPw1 peer.zip f", "peer.zip",
                 "Pw1"},
        PeerCase{"ZipAesDeflate", "7zz a -tzip -mem=AES128 -mm=Deflate -pPw1 peer.zip f",
                 "peer.zip", "Pw1"},
        PeerCase{"ZipPpmd", "7zz a -tzip -mm=PPMd peer.zip f", "peer.zip", ""}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

uint32_t Crc(const std::string& s) {
    return sz::Crc32(s.data(), s.size());
}

void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// A ZIP made by hand: each entry with its own local and central names and extra fields, data
// stored, or given packed with a method.
struct HandEntry {
    std::string localName, centralName, localExtra, centralExtra, data;
    uint16_t method = 0;
    std::string packed;        // the data as stored (the data itself when empty)
    uint64_t declared = ~0ull; // the declared size (the data's when ~0)
    uint32_t crc = 0;          // the declared CRC (the data's when 0)
    uint16_t dosDate = 0x21, dosTime = 0;
};

std::string HandZip(const std::vector<HandEntry>& entries) {
    std::string out, cd;
    for (const HandEntry& e : entries) {
        const std::string& packed = e.packed.empty() ? e.data : e.packed;
        const uint64_t size = e.declared == ~0ull ? e.data.size() : e.declared;
        const bool z64 = size >= 0xFFFFFFFFull;
        std::string z64Extra;
        if (z64) {
            Put16(z64Extra, 1);
            Put16(z64Extra, 16);
            Put32(z64Extra, static_cast<uint32_t>(size));
            Put32(z64Extra, static_cast<uint32_t>(size >> 32));
            Put32(z64Extra, static_cast<uint32_t>(packed.size()));
            Put32(z64Extra, 0);
        }
        const uint32_t crc = e.crc ? e.crc : Crc(e.data);
        const uint32_t offset = static_cast<uint32_t>(out.size());
        auto common = [&](std::string& h) {
            Put16(h, 0); // flags
            Put16(h, e.method);
            Put16(h, e.dosTime);
            Put16(h, e.dosDate);
            Put32(h, crc);
            Put32(h, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(packed.size()));
            Put32(h, z64 ? 0xFFFFFFFF : static_cast<uint32_t>(size));
        };
        Put32(out, 0x04034b50);
        Put16(out, 45);
        common(out);
        Put16(out, static_cast<uint32_t>(e.localName.size()));
        Put16(out, static_cast<uint32_t>(e.localExtra.size() + z64Extra.size()));
        out += e.localName + e.localExtra + z64Extra + packed;
        Put32(cd, 0x02014b50);
        Put16(cd, 0x0314); // made by Unix
        Put16(cd, 45);
        common(cd);
        Put16(cd, static_cast<uint32_t>(e.centralName.size()));
        Put16(cd, static_cast<uint32_t>(e.centralExtra.size() + z64Extra.size()));
        Put16(cd, 0);
        Put16(cd, 0);
        Put16(cd, 0);
        Put32(cd, 0100644u << 16);
        Put32(cd, offset);
        cd += e.centralName + e.centralExtra + z64Extra;
    }
    const uint32_t cdOffset = static_cast<uint32_t>(out.size());
    out += cd;
    Put32(out, 0x06054b50);
    Put32(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(cd.size()));
    Put32(out, cdOffset);
    Put16(out, 0);
    return out;
}

// An Info-ZIP Unicode Path field: version 1, the CRC of the header name it stands for, the name.
std::string UnicodePath(const std::string& forName, const std::string& name, bool goodCrc) {
    std::string f;
    Put16(f, 0x7075);
    Put16(f, static_cast<uint32_t>(5 + name.size()));
    f += '\x01';
    Put32(f, Crc(forName) ^ (goodCrc ? 0 : 1));
    return f + name;
}

} // namespace

// One name rule for the listing and extraction: the central directory's, with its Unicode Path
// field only when the field's CRC matches the central name, as 7zz reads it. The local header
// (which extraction followed before) does not count.
TEST_F(TempDirTest, ZipUnicodePathFieldGivesOneNameToListingAndExtraction) {
    const std::string u = "\xC3\xBCnicode.txt";
    struct Case {
        const char* what;
        HandEntry e;
    } cases[] = {
        {"field valid in both",
         {"plain.txt", "plain.txt", UnicodePath("plain.txt", u, true),
          UnicodePath("plain.txt", u, true), "one\n"}},
        {"field CRC wrong in both",
         {"plain.txt", "plain.txt", UnicodePath("plain.txt", u, false),
          UnicodePath("plain.txt", u, false), "two\n"}},
        {"local name differs",
         {"other.txt", "plain.txt", UnicodePath("plain.txt", u, true),
          UnicodePath("plain.txt", u, true), "three\n"}},
        {"field only in the local header",
         {"plain.txt", "plain.txt", UnicodePath("plain.txt", u, true), "", "four\n"}},
        {"field only in the central header",
         {"plain.txt", "plain.txt", "", UnicodePath("plain.txt", u, true), "five\n"}},
    };
    for (const Case& c : cases) {
        WriteAll("u.zip", HandZip({c.e}));
        ExpectOursListsAndExtractsAsPeer("u.zip");
        EXPECT_EQ(Names(List("u.zip")).size(), 1u) << c.what;
    }
}

// The listing read straight from the central directory gives every record field exactly as
// libzip's listing does, for the archives of every tool here and for odd stored times; names
// in a legacy code page are left to libzip.
TEST_F(TempDirTest, ZipDirectoryListingEqualsLibzipListing) {
    MakeData();
    struct Made {
        const char* command;
        const char* archive;
    } made[] = {
        {"7zz a -tzip tz.zip data", "tz.zip"},
        {"7zz a -tzip -mem=AES256 -pPw tza.zip data", "tza.zip"},
        {"zip -qr iz.zip data", "iz.zip"},
        {"zip -qr -0 -P Pw izc.zip data", "izc.zip"},
    };
    std::vector<std::string> archives;
    for (const Made& m : made) {
        ASSERT_EQ(Sh(m.command), 0) << m.command;
        archives.push_back(m.archive);
    }
    for (const char* level : {"-m0", "-m1"}) {
        std::string name = std::string("ours") + level;
        ASSERT_EQ(Cmd(std::string("a -tzip ") + level + " -r \"" + name + "\" \"data/*.*\"").code, 0);
        archives.push_back(name + ".ZIP");
    }
    // Times that name no moment (month 0, the 30th of February, 24:00, second 62), the last
    // second of the MS-DOS range, a ZIP64 size and a stub before the archive.
    std::vector<HandEntry> odd;
    const std::pair<uint16_t, uint16_t> times[] = {
        {0x0000, 0x0000}, {uint16_t(44 << 9 | 2 << 5 | 30), 0}, {0x5A21, uint16_t(24 << 11)},
        {0x5A21, 0x001F}, {0xFF9F, 0xBF7D}, {uint16_t(45 << 9 | 3 << 5 | 31), uint16_t(2 << 11 | 30 << 5)}};
    for (size_t i = 0; i < std::size(times); ++i) {
        HandEntry e{"t" + std::to_string(i), "t" + std::to_string(i), "", "", "x"};
        e.dosDate = times[i].first;
        e.dosTime = times[i].second;
        odd.push_back(e);
    }
    HandEntry big{"big", "big", "", "", "short"};
    big.declared = 0x100000005ull;
    odd.push_back(big);
    WriteAll("odd.zip", HandZip(odd));
    WriteAll("stub.zip", "#!/bin/sh\nexit 0\n" + HandZip(odd));
    archives.push_back("odd.zip");
    archives.push_back("stub.zip");
    for (const std::string& a : archives) {
        std::vector<EntryInfo> fast, slow;
        ASSERT_TRUE(szlib::ListZipDirectory(a, fast)) << a;
        ASSERT_EQ(szlib::ZipListThroughLibzip(a, slow), ARC_OK) << a;
        ASSERT_EQ(fast.size(), slow.size()) << a;
        for (size_t i = 0; i < fast.size(); ++i)
            EXPECT_EQ(memcmp(&fast[i], &slow[i], sizeof(EntryInfo)), 0) << a << ": " << slow[i].szFileName;
    }
    // A name that is not UTF-8 is left to the libzip path; made on Unix, it comes back as the
    // bytes that were stored.
    WriteAll("cp.zip", HandZip({{"caf\x82.txt", "caf\x82.txt", "", "", "x"}}));
    std::vector<EntryInfo> cp;
    EXPECT_FALSE(szlib::ListZipDirectory("cp.zip", cp));
    auto names = Names(List("cp.zip"));
    EXPECT_TRUE(names.count("caf\x82.txt"));
}

// A ZIP entry whose data ends before its declared size (a ZIP64 size of 4 GiB + 5 over 5 bytes,
// stored or deflated), or whose CRC is wrong, is an error for that entry and nothing is left
// of it; the other entries are extracted.
TEST_F(TempDirTest, ZipEntryShorterThanDeclaredOrWithWrongCrcFails) {
    const std::string five = "hello";
    std::string deflated;
    {
        // "hello" deflated (raw deflate, fixed Huffman codes).
        const unsigned char raw[] = {0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0x07, 0x00};
        deflated.assign(reinterpret_cast<const char*>(raw), sizeof raw);
    }
    HandEntry good{"good.txt", "good.txt", "", "", "fine\n"};
    struct Case {
        const char* what;
        HandEntry bad;
        int code;
    } cases[] = {
        {"stored, ZIP64 size 4 GiB + 5",
         {"big.bin", "big.bin", "", "", five, 0, "", (1ull << 32) + 5},
         ARC_ERROR_FILE_STYLE},
        {"deflated, ZIP64 size 4 GiB + 5",
         {"big.bin", "big.bin", "", "", five, 8, deflated, (1ull << 32) + 5},
         ARC_ERROR_FILE_STYLE},
        {"deflated, size 6 over 5 bytes",
         {"big.bin", "big.bin", "", "", five, 8, deflated, 6},
         ARC_ERROR_FILE_STYLE},
        {"stored, CRC wrong",
         {"big.bin", "big.bin", "", "", five, 0, "", ~0ull, 0x12345678},
         ARC_ERROR_FILE_CRC},
        {"deflated, CRC wrong",
         {"big.bin", "big.bin", "", "", five, 8, deflated, ~0ull, 0x12345678},
         ARC_ERROR_FILE_CRC},
    };
    for (const Case& c : cases) {
        WriteAll("s.zip", HandZip({c.bad, good}));
        EXPECT_NE(Sh("7zz t s.zip"), 0) << c.what; // the peer finds the fault too
        fs::remove_all("t");
        Result r = Cmd("x -aoa \"s.zip\"  t/ \"*.*\"");
        EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.report;
        EXPECT_FALSE(fs::exists("t/big.bin")) << c.what;
        EXPECT_EQ(ReadAll("t/good.txt"), "fine\n") << c.what;
    }
}

// WinZip AES over Zstandard: 7zz cannot write it, so a stored AES entry holding a Zstandard
// frame gets its method and size patched (the AES field carries the real method).
TEST_F(TempDirTest, ZipAesWithZstandard) {
    const std::string text = Text(500);
    WriteAll("plain/doc.txt", text);
    fs::create_directories("z");
    ASSERT_EQ(Sh("zstd -q -f plain/doc.txt -o z/doc.txt"), 0);
    ASSERT_EQ(Sh("cd z && 7zz a -tzip -mem=AES256 -mm=Copy -pPw3 ../zstd.zip doc.txt"), 0);
    std::string zip = ReadAll("zstd.zip");
    int patched = 0;
    for (size_t at = zip.find("\x01\x99\x07\x00", 0, 4); at != std::string::npos;
         at = zip.find("\x01\x99\x07\x00", at + 4, 4)) {
        zip[at + 9] = 93; // Zstandard
        zip[at + 10] = 0;
        patched++;
    }
    ASSERT_EQ(patched, 2);
    auto patchSize = [&](const char* sig, size_t sizeAt) {
        size_t at = zip.find(sig, 0, 4);
        ASSERT_NE(at, std::string::npos);
        std::string s;
        Put32(s, static_cast<uint32_t>(text.size()));
        zip.replace(at + sizeAt, 4, s);
    };
    patchSize("PK\x03\x04", 22);
    patchSize("PK\x01\x02", 24);
    WriteAll("zstd.zip", zip);
    ExpectOursListsAndExtractsAsPeer("zstd.zip", "Pw3");
    EXPECT_EQ(ReadAll("ours/doc.txt"), text);
    Result wrong = Cmd("x -aoa -pnope \"zstd.zip\"  w/ \"*.*\"");
    EXPECT_EQ(wrong.code, ARC_ERROR_PASSWORD_FILE);
    EXPECT_FALSE(fs::exists("w/doc.txt"));
}

// The optional archive-properties block before the streams information, put into an
// uncompressed header of 7zz's by hand (with the CRCs made right again).
TEST_F(TempDirTest, SevenZipHeaderWithArchiveProperties) {
    MakeFilterData();
    ASSERT_EQ(Sh("7zz a -mhc=off plain.7z f"), 0);
    std::string a = ReadAll("plain.7z");
    auto le64 = [&](size_t at) {
        uint64_t v = 0;
        for (int k = 7; k >= 0; k--)
            v = v << 8 | static_cast<uint8_t>(a[at + k]);
        return v;
    };
    const uint64_t nhOff = le64(12), nhSize = le64(20);
    std::string header = a.substr(32 + nhOff, nhSize);
    ASSERT_EQ(header[0], sz::kHeader);
    // Two properties (types 0x19 and 0x05, 3 and 1 bytes), then the end of the block.
    header.insert(1, std::string("\x02\x19\x03\xAA\xBB\xCC\x05\x01\x7F\x00", 10));
    a.resize(32 + nhOff);
    a += header;
    std::string start;
    Put32(start, static_cast<uint32_t>(nhOff));
    Put32(start, static_cast<uint32_t>(nhOff >> 32));
    Put32(start, static_cast<uint32_t>(header.size()));
    Put32(start, 0);
    Put32(start, Crc(header));
    a.replace(12, 20, start);
    std::string crc;
    Put32(crc, Crc(a.substr(12, 20)));
    a.replace(8, 4, crc);
    WriteAll("props.7z", a);
    ExpectOursListsAndExtractsAsPeer("props.7z");
}

// ---- Update ------------------------------------------------------------------------------------

class Update : public TempDirTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Update, AddReplacesSameNamesAndUpdateOnlyOlderEntries) {
    std::string sw = GetParam();
    bool zip = sw.find("-tzip") != std::string::npos;
    std::string arch = zip ? "out/u.ZIP" : "out/u.7Z";
    fs::create_directories("out");
    const time_t t0 = 1700000000;
    WriteAll("d/a.txt", "old a " + Text(50));
    WriteAll("d/b.txt", "old b " + Text(60));
    WriteAll("d/c.txt", "old c " + Text(70));
    for (auto n : {"d/a.txt", "d/b.txt", "d/c.txt"})
        SetMtime(n, t0);
    ASSERT_EQ(Cmd("a " + sw + " \"out/u\" \"d/*.*\"").code, 0);

    WriteAll("d/a.txt", "new a"); // newer than its entry: replaced by u
    SetMtime("d/a.txt", t0 + 100);
    WriteAll("d/b.txt", "older b"); // older than its entry: kept by u
    SetMtime("d/b.txt", t0 - 100);
    WriteAll("d/n.txt", "brand new"); // not in the archive: added
    Result r = Cmd("u " + sw + " \"out/u\" \"d/*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_NE(r.report.find("1 added, 1 replaced"), std::string::npos) << r.report;
    EXPECT_EQ(Sh("7zz t " + arch), 0);
    ASSERT_EQ(Cmd("x -aoa \"" + arch + "\"  x1/ \"*.*\"").code, 0);
    EXPECT_EQ(ReadAll("x1/d/a.txt"), "new a");
    EXPECT_EQ(ReadAll("x1/d/b.txt"), "old b " + Text(60));
    EXPECT_EQ(ReadAll("x1/d/c.txt"), "old c " + Text(70));
    EXPECT_EQ(ReadAll("x1/d/n.txt"), "brand new");
    EXPECT_EQ(FileCount(List(arch)), 4u);

    // a replaces every entry of the same name, older or not, and keeps the others.
    Result a = Cmd("a " + sw + " \"out/u\" \"d/b.txt\"");
    ASSERT_EQ(a.code, 0) << a.report;
    ASSERT_EQ(Cmd("x -aoa \"" + arch + "\"  x2/ \"*.*\"").code, 0);
    EXPECT_EQ(ReadAll("x2/d/b.txt"), "older b");
    EXPECT_EQ(ReadAll("x2/d/c.txt"), "old c " + Text(70));
    EXPECT_EQ(FileCount(List(arch)), 4u);
    EXPECT_EQ(Sh("7zz t " + arch), 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, Update,
                         ::testing::Values("-tzip -m1", " -mx ", " -mx  -ms=off", " -m2=BZip2 "),
                         [](const auto& info) {
                             std::string s = info.param;
                             return s.find("zip") != std::string::npos ? std::string("Zip")
                                    : s.find("off") != std::string::npos
                                        ? std::string("SevenZipNonSolid")
                                    : s.find("BZip2") != std::string::npos
                                        ? std::string("SevenZipBzip2")
                                        : std::string("SevenZipSolid");
                         });

// ZIP archives are written through a buffer that completes each local header in memory when
// it can: entries smaller and larger than the buffer (whose headers are completed in the file),
// stored and deflated, an update that copies the old entries, an unchanged mode and no work
// file left behind; unzip tests every entry.
TEST_F(TempDirTest, ZipWrittenThroughTheBufferIsWhole) {
    WriteAll("d/small.txt", Text(50));
    WriteAll("d/big.bin", Pseudo(3 << 20, 7));
    WriteAll("d/mid.txt", Text(30000));
    WriteAll("d/empty", "");
    for (const char* level : {"-m0", "-m1"}) {
        std::string arch = std::string("w") + level;
        ASSERT_EQ(Cmd(std::string("a -tzip ") + level + " \"" + arch + "\" \"d/*.*\"").code, 0);
        EXPECT_EQ(Sh("unzip -tq " + arch + ".ZIP >/dev/null"), 0) << level;
        fs::permissions(arch + ".ZIP", fs::perms(0640));
        WriteAll("d/later.txt", Text(20));
        ASSERT_EQ(Cmd(std::string("a -tzip ") + level + " \"" + arch + "\" d/later.txt").code, 0);
        EXPECT_EQ(Sh("unzip -tq " + arch + ".ZIP >/dev/null"), 0) << level;
        EXPECT_EQ(FileCount(List(arch + ".ZIP")), 5u) << level;
        EXPECT_EQ(fs::status(arch + ".ZIP").permissions(), fs::perms(0640)) << level;
        fs::remove("d/later.txt");
        ASSERT_EQ(Cmd("x -aoa \"" + arch + ".ZIP\"  out" + level + "/ *.*").code, 0);
        EXPECT_EQ(ReadAll("out" + std::string(level) + "/d/big.bin"), ReadAll("d/big.bin"));
    }
    for (auto& e : fs::directory_iterator("."))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Updating a solid archive of another tool decodes its LZMA or PPMd (and x86 filter) folders
// and compresses the kept files again; a folder we cannot decode is refused with the old
// archive kept as it was.
TEST_F(TempDirTest, UpdatesArchivesOfOtherTools) {
    const time_t t0 = 1700000000;
    WriteAll("d/a.txt", "old a " + Text(80));
    WriteAll("d/b.txt", "old b " + Text(90));
    fs::copy_file("/bin/ls", "d/ls");
    for (auto n : {"d/a.txt", "d/b.txt", "d/ls"})
        SetMtime(n, t0);
    ASSERT_EQ(Sh("7zz a -t7z -m0=LZMA -ms=on peer.7Z d"), 0);
    ASSERT_EQ(Sh("7zz a -t7z -m0=PPMd -ms=on ppmd.7Z d"), 0);
    ASSERT_EQ(Sh("7zz a -t7z -m0=Deflate -mf=ARM64 -ms=on deflate.7Z d"), 0);
    ASSERT_EQ(Sh("7zz a -t7z -m0=Deflate64 -ms=on deflate64.7Z d"), 0);
    WriteAll("d/a.txt", "new a");
    SetMtime("d/a.txt", t0 + 100);

    Result r = Cmd("u  -r \"peer\" \"d/*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_EQ(Sh("7zz t peer.7Z"), 0);
    ASSERT_EQ(Cmd("x -aoa \"peer.7Z\"  t/ \"*.*\"").code, 0);
    EXPECT_EQ(ReadAll("t/d/a.txt"), "new a");
    EXPECT_EQ(ReadAll("t/d/b.txt"), "old b " + Text(90));
    EXPECT_EQ(ReadAll("t/d/ls"), ReadAll("/bin/ls"));

    for (std::string name : {"ppmd", "deflate"}) {
        Result p = Cmd("u  -r \"" + name + "\" \"d/*.*\"");
        ASSERT_EQ(p.code, 0) << name << p.report;
        EXPECT_EQ(Sh("7zz t " + name + ".7Z"), 0);
        ASSERT_EQ(Cmd("x -aoa \"" + name + ".7Z\"  " + name + "/ \"*.*\"").code, 0);
        EXPECT_EQ(ReadAll(name + "/d/a.txt"), "new a");
        EXPECT_EQ(ReadAll(name + "/d/b.txt"), "old b " + Text(90));
        EXPECT_EQ(ReadAll(name + "/d/ls"), ReadAll("/bin/ls"));
    }

    std::string before = ReadAll("deflate64.7Z");
    Result q = Cmd("u  -r \"deflate64\" \"d/*.*\"");
    EXPECT_EQ(q.code, ARC_ERROR_METHOD) << q.report;
    EXPECT_EQ(ReadAll("deflate64.7Z"), before);
}

// A source that cannot be read fails the call, names the file and keeps the old archive.
TEST_F(TempDirTest, UnreadableSourceKeepsTheOldArchive) {
    WriteAll("d/a.txt", Text(20));
    for (bool zip : {false, true}) {
        std::string arch = zip ? "u.ZIP" : "u.7Z";
        ASSERT_EQ(Cmd(std::string(zip ? "a -tzip " : "a ") + "\"u\" \"d/*.*\"").code, 0);
        std::string before = ReadAll(arch);
        arc::SourceFile gone;
        gone.diskPath = "d/vanished.txt";
        gone.storedName = "d/vanished.txt";
        gone.st.st_mode = S_IFREG | 0644;
        gone.st.st_size = 10;
        arc::Report report;
        szlib::AddOptions o;
        szlib::AddStats stats;
        int code = zip ? szlib::ZipAdd(arch, {gone}, o, report, stats)
                       : szlib::SevenZipAdd(arch, {gone}, o, report, stats);
        EXPECT_EQ(code, ARC_ERROR_SHARING) << report.Text();
        EXPECT_NE(report.Text().find("d/vanished.txt"), std::string::npos);
        EXPECT_EQ(ReadAll(arch), before);
    }
    // No work file is left behind.
    for (auto& e : fs::directory_iterator("."))
        EXPECT_TRUE(e.path().filename() == "d" || e.path().filename() == "u.ZIP" ||
                    e.path().filename() == "u.7Z")
            << e.path();
}

// ---- Extraction options --------------------------------------------------------------------

struct ExtractCase {
    const char* name;
    const char* line; // {A} = archive, {T} = target
    bool folders;
    bool overwrite;
};

class ExtractOptions : public TempDirTest, public ::testing::WithParamInterface<ExtractCase> {};

TEST_P(ExtractOptions, FoldersAndOverwrite) {
    const ExtractCase& c = GetParam();
    WriteAll("d/top.txt", "top from archive");
    WriteAll("d/sub/inner.txt", "inner from archive");
    for (const char* sw : {"a ", "a -tzip "}) {
        std::string arch = std::string(sw) == "a " ? "arc.7Z" : "arc.ZIP";
        ASSERT_EQ(Cmd(std::string(sw) + "\"arc\" \"d/*.*\" -r").code, 0);
        fs::remove_all("t");
        fs::create_directories("t/my folder");
        std::string target = root_ / "t/my folder";
        // One file already there, in the place the extraction will write it.
        std::string existing = c.folders ? "t/my folder/d/top.txt" : "t/my folder/top.txt";
        WriteAll(existing, "already here");
        std::string line = c.line;
        line.replace(line.find("{A}"), 3, (root_ / arch).string());
        if (line.find("{T}") != std::string::npos)
            line.replace(line.find("{T}"), 3, target);
        else
            fs::current_path(target);
        Result r = Cmd(line);
        fs::current_path(root_);
        EXPECT_EQ(r.code, 0) << line << "\n" << r.report;
        std::string inner = c.folders ? "t/my folder/d/sub/inner.txt" : "t/my folder/inner.txt";
        EXPECT_EQ(ReadAll(inner), "inner from archive") << line;
        EXPECT_EQ(ReadAll(existing), c.overwrite ? "top from archive" : "already here") << line;
        if (!c.folders) {
            EXPECT_FALSE(fs::exists("t/my folder/d")) << line;
        }
    }
}

// The four lines the restore window builds (the target is not quoted and has a blank in it).
INSTANTIATE_TEST_SUITE_P(
    Lines, ExtractOptions,
    ::testing::Values(ExtractCase{"FoldersOverwrite", "x -aoa \"{A}\"  *.*", true, true},
                      ExtractCase{"FoldersKeep", "x -aos \"{A}\"  {T}/ \"*.*\"", true, false},
                      ExtractCase{"FlatOverwrite", "e -aoa \"{A}\"  {T}/ *.*", false, true},
                      ExtractCase{"FlatKeep", "e -aos \"{A}\"  -o{T}/ \"*.*\"", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The restore window asks for one entry by its file name in lower case.
TEST_F(TempDirTest, LowerCaseFileNamePicksThatNameInAnyFolder) {
    WriteAll("d/Docs/ReadMe.TXT", "one");
    WriteAll("d/Other/README.txt", "two");
    WriteAll("d/Other/readme.txt.bak", "not me");
    WriteAll("d/\xC3\x84rger.txt", "umlaut");
    for (const char* sw : {"a ", "a -tzip "}) {
        std::string arch = std::string(sw) == "a " ? "p.7Z" : "p.ZIP";
        ASSERT_EQ(Cmd(std::string(sw) + "\"p\" \"d/*.*\" -r").code, 0);
        fs::remove_all("t");
        Result r = Cmd("x -aoa \"" + arch + "\"  t/ \"readme.txt\"");
        EXPECT_EQ(r.code, 0) << r.report;
        auto got = Tree("t");
        EXPECT_EQ(got["d/Docs/ReadMe.TXT"], "one");
        EXPECT_EQ(got["d/Other/README.txt"], "two");
        EXPECT_FALSE(got.count("d/Other/readme.txt.bak"));
        fs::remove_all("t");
        r = Cmd("e -aoa \"" + arch + "\"  t/ \xC3\xA4rger.txt");
        EXPECT_EQ(r.code, 0) << r.report;
        EXPECT_EQ(Tree("t"), (std::map<std::string, std::string>{{"\xC3\x84rger.txt", "umlaut"}}));
    }
}

// A leading "/" anchors the pattern at the top: one entry by its whole name, never a
// same-named entry in another folder.
TEST_F(TempDirTest, LeadingSlashPicksTheWholeNameOnly) {
    WriteAll("a.txt", "top");
    WriteAll("docs/a.txt", "docs");
    WriteAll("a/b.txt", "b");
    WriteAll("x/a/b.txt", "xb");
    for (const char* sw : {"a ", "a -tzip "}) {
        std::string arch = std::string(sw) == "a " ? "q.7Z" : "q.ZIP";
        ASSERT_EQ(Cmd(std::string(sw) + "\"q\" a.txt docs a x -r").code, 0);
        for (const auto& [pattern, want] :
             std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
                 {"/a.txt", {{"a.txt", "top"}}},
                 {"/A/B.TXT", {{"a/", ""}, {"a/b.txt", "b"}}},
                 {"/x/a/b.txt", {{"x/", ""}, {"x/a/", ""}, {"x/a/b.txt", "xb"}}}}) {
            fs::remove_all("t");
            Result r = Cmd("x -aoa \"" + arch + "\"  t/ \"" + pattern + "\"");
            EXPECT_EQ(r.code, 0) << r.report;
            EXPECT_EQ(Tree("t"), want) << arch << " " << pattern;
        }
        fs::remove_all("t");
        Cmd("x -aoa \"" + arch + "\"  t/ \"/b.txt\""); // b.txt stands in folders only
        EXPECT_TRUE(Tree("t").empty());
    }
}

// ---- Password ----------------------------------------------------------------------------

TEST_F(TempDirTest, PasswordProtectsZipAndNeverShows) {
    WriteAll("d/secret.txt", Text(100));
    Result c = Cmd("a -tzip -m1 -pS3cr.t! \"p\" \"d/*.*\"");
    ASSERT_EQ(c.code, 0) << c.report;
    EXPECT_EQ(c.report.find("S3cr.t!"), std::string::npos);
    ASSERT_EQ(FileCount(List("p.ZIP")), 1u);
    // AES-256 (WinZip): a tool told the wrong password refuses.
    EXPECT_NE(Sh("7zz t -pwrong p.ZIP"), 0);
    EXPECT_EQ(Sh("7zz t -pS3cr.t! p.ZIP"), 0);
    for (const char* pw : {"", " -pZq9xBad "}) {
        Result r = Cmd(std::string("x -aoa ") + pw + "\"p.ZIP\"  t/ \"*.*\"");
        EXPECT_EQ(r.code, ARC_ERROR_PASSWORD_FILE) << pw;
        EXPECT_FALSE(fs::exists("t/d/secret.txt"));
        EXPECT_EQ(r.report.find("Zq9xBad"), std::string::npos);
        if (fs::exists("t/d")) {
            EXPECT_TRUE(fs::is_empty("t/d")) << "no partial file is left";
        }
    }
    Result ok = Cmd("x -aoa  -pS3cr.t! \"p.ZIP\"  t/ \"*.*\"");
    EXPECT_EQ(ok.code, 0) << ok.report;
    EXPECT_EQ(ReadAll("t/d/secret.txt"), Text(100));
    EXPECT_EQ(ok.report.find("S3cr.t!"), std::string::npos);
}

// ---- Command line ------------------------------------------------------------------------

TEST_F(TempDirTest, CommandLineRules) {
    WriteAll("d/a.txt", "a");
    // The archive's folder must exist; the extension is added in upper case; names are
    // stored relative.
    std::string line = "a  -r  -mx  -ms=off \"" + (root_ / "out/b").string() + "\" \"" +
                       (root_ / "d/*.*").string() + "\"";
    EXPECT_EQ(Cmd(line).code, ARC_ERROR_TMP_OPEN);
    fs::create_directories("out");
    Result r = Cmd("a  -r  -mx  -ms=off \"" + (root_ / "out/b").string() + "\" \"" +
                   (root_ / "d/*.*").string() + "\"");
    ASSERT_EQ(r.code, 0) << r.report;
    ASSERT_TRUE(fs::exists("out/b.7Z"));
    for (auto& e : List("out/b.7Z"))
        EXPECT_NE(e.szFileName[0], '/');
    // An unknown method fails clearly and writes nothing.
    Result p = Cmd("a  -r  -m2=Zstd \"pp\" \"d/*.*\"");
    EXPECT_EQ(p.code, ARC_ERROR_METHOD);
    EXPECT_NE(p.report.find("unknown method"), std::string::npos);
    EXPECT_FALSE(fs::exists("pp.7Z"));
    EXPECT_EQ(Cmd("a -zz \"q\" \"d/*.*\"").code, ARC_ERROR_COMMAND_NAME);
    EXPECT_EQ(Cmd("k \"q\" \"d/*.*\"").code, ARC_ERROR_COMMAND_NAME);
    EXPECT_EQ(Cmd("a -tzip \"q\" \"nothing/*.*\"").code, ARC_ERROR_NOT_FIND_FILE);
    EXPECT_FALSE(fs::exists("q.ZIP"));
    EXPECT_EQ(Cmd("x -aoa \"missing.7z\"  *.*").code, ARC_ERROR_NOT_FIND_ARC_FILE);
    // The report is cut to the buffer and always terminated.
    char small[8];
    memset(small, 'x', sizeof small);
    SevenZip(0, "a \"q2\" \"d/*.*\"", small, sizeof small);
    EXPECT_EQ(small[7], '\0');
}

TEST_F(TempDirTest, ListingFunctionsAndCheck) {
    WriteAll("d/a.txt", Text(10));
    WriteAll("d/sub/b.txt", Text(20));
    ASSERT_EQ(Cmd("a  -r \"l\" \"d/*.*\"").code, 0);
    ASSERT_EQ(Cmd("a -tzip -r \"l\" \"d/*.*\"").code, 0);
    WriteAll("garbage.7z", "7z\xBC\xAF\x27\x1C but nothing more of an archive");
    WriteAll("text.zip", "PK\x03\x04 not really");
    for (const char* p : {"l.7Z", "l.ZIP"}) {
        EXPECT_NE(SevenZipCheckArchive(p, ARC_CHECK_MODE), 0) << p;
        EXPECT_EQ(SevenZipGetFileCount(p), 4) << p; // d/, d/a.txt, d/sub/, d/sub/b.txt
        HARC h = SevenZipOpenArchive(0, p, ARC_OPEN_MODE);
        ASSERT_NE(h, 0u);
        EntryInfo e;
        EXPECT_EQ(SevenZipFindNext(h, &e), ARC_ERROR_NOT_SEARCH_MODE);
        std::set<std::string> names;
        int r = SevenZipFindFirst(h, "*.*", &e);
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(r, 0);
            names.insert(e.szFileName);
            r = SevenZipFindNext(h, &e);
        }
        EXPECT_EQ(r, ARC_END_OF_LIST);
        EXPECT_EQ(names, (std::set<std::string>{"d/", "d/a.txt", "d/sub/", "d/sub/b.txt"}));
        EXPECT_EQ(SevenZipCloseArchive(h), 0);
        EXPECT_EQ(SevenZipFindFirst(h, "*.*", &e), ARC_ERROR_HARC_ISNOT_OPENED);
    }
    for (const char* p : {"garbage.7z", "text.zip", "missing.zip", "d/a.txt"}) {
        EXPECT_EQ(SevenZipCheckArchive(p, ARC_CHECK_MODE), 0) << p;
        EXPECT_EQ(SevenZipOpenArchive(0, p, ARC_OPEN_MODE), 0u) << p;
    }
}

// ---- Hostile archives ------------------------------------------------------------------------

// A ZIP with the given entries (name, data, POSIX mode) written by libzip as it is told.
void MakeZip(const std::string& path,
             const std::vector<std::tuple<std::string, std::string, mode_t>>& entries) {
    int err;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (auto& [name, data, mode] : entries) {
        auto* copy = static_cast<char*>(malloc(data.size() + 1));
        memcpy(copy, data.data(), data.size());
        zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
        zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_RAW);
        ASSERT_GE(i, 0) << name;
        zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                         uint32_t(mode) << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// A 7z with the given entries, written by our writer without any name checks.
void Make7z(const std::string& path,
            const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<sz::WriteItem> items;
    int n = 0;
    for (auto& [name, data] : entries) {
        std::string src = "src" + std::to_string(n++);
        WriteAll(src, data);
        sz::WriteItem it;
        it.name = name;
        it.diskPath = src;
        it.size = data.size();
        it.attrib = sz::kAttrArchive;
        items.push_back(it);
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    sz::WriteOptions o;
    sz::WriteResult r;
    ASSERT_TRUE(sz::WriteArchive(fd, items, nullptr, -1, o, r));
    close(fd);
}

struct HostileCase {
    const char* name;
    int kind;
};

class Hostile : public TempDirTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, NothingIsWrittenOutsideTheTarget) {
    fs::create_directories("outside");
    fs::create_directories("t");
    std::string abs = (root_ / "outside/abs.txt").string();
    std::string arch;
    bool mustFail = true;
    switch (GetParam().kind) {
    case 0:
        arch = "h.zip";
        MakeZip(arch, {{"ok.txt", "fine", S_IFREG | 0644},
                       {"../outside/evil.txt", "evil", S_IFREG | 0644}});
        break;
    case 1:
        arch = "h.zip";
        MakeZip(arch, {{abs, "evil", S_IFREG | 0644}});
        mustFail = false; // stored as a name below the target
        break;
    case 2:
        arch = "h.zip";
        MakeZip(arch, {{"link", "../outside", S_IFLNK | 0777},
                       {"link/evil.txt", "evil", S_IFREG | 0644}});
        mustFail = false;
        break;
    case 3: // a link already in the target
        arch = "h.zip";
        MakeZip(arch, {{"sub/evil.txt", "evil", S_IFREG | 0644}});
        fs::create_directory_symlink(root_ / "outside", "t/sub");
        break;
    case 4: // set-id bits are never made
        arch = "h.zip";
        MakeZip(arch, {{"suid", "x", S_IFREG | 06755}});
        mustFail = false;
        break;
    case 5: {
        arch = "h.zip";
        MakeZip(arch, {{"big.txt", Text(2000), S_IFREG | 0644}});
        std::string data = ReadAll(arch);
        WriteAll(arch, data.substr(0, data.size() / 2));
        break;
    }
    case 6:
        arch = "h.7z";
        Make7z(arch, {{"ok.txt", "fine"}, {"../outside/evil.txt", "evil"}});
        break;
    case 7:
        arch = "h.7z";
        Make7z(arch, {{abs, "evil"}});
        mustFail = false;
        break;
    case 8:
        arch = "h.7z";
        fs::create_directory_symlink("../outside", "lnk");
        ASSERT_EQ(Sh("7zz a -snl h.7z lnk"), 0);
        mustFail = false;
        break;
    case 9: {
        arch = "h.7z";
        WriteAll("big.txt", Text(5000));
        ASSERT_EQ(Sh("7zz a -mx1 h.7z big.txt"), 0);
        std::string data = ReadAll(arch);
        WriteAll(arch, data.substr(0, data.size() / 2));
        break;
    }
    }
    for (const char* verb : {"x", "e"}) {
        Result r = Cmd(std::string(verb) + " -aoa \"" + arch + "\"  t/ \"*.*\"");
        // An entry with ".." is refused by both verbs, never written under its last part; a
        // link in the target (case 3) is in the way of x only.
        if (mustFail && (std::string(verb) == "x" || GetParam().kind != 3)) {
            EXPECT_NE(r.code, 0) << verb << "\n" << r.report;
        }
        if (GetParam().kind == 0 || GetParam().kind == 6) {
            EXPECT_FALSE(fs::exists("t/evil.txt")) << verb << "\n" << r.report;
        }
        EXPECT_TRUE(fs::is_empty("outside")) << verb << "\n" << r.report;
        for (auto& e : fs::recursive_directory_iterator("t")) {
            if (e.path() == "t/sub" && GetParam().kind == 3)
                continue;
            EXPECT_FALSE(e.is_symlink()) << e.path();
            struct stat st;
            lstat(e.path().c_str(), &st);
            EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u) << e.path();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Hostile,
    ::testing::Values(HostileCase{"ZipDotDot", 0}, HostileCase{"ZipAbsolute", 1},
                      HostileCase{"ZipLinkOut", 2}, HostileCase{"ZipThroughLinkInTarget", 3},
                      HostileCase{"ZipSetId", 4}, HostileCase{"ZipTruncated", 5},
                      HostileCase{"SevenZipDotDot", 6}, HostileCase{"SevenZipAbsolute", 7},
                      HostileCase{"SevenZipLinkOut", 8}, HostileCase{"SevenZipTruncated", 9}),
    [](const auto& info) { return std::string(info.param.name); });

// Cut and damaged archives give codes, never a crash or a hang.
// The new reading paths under damage: cut archives fail, and whatever a damaged archive lets
// through is the true data (changed bytes anywhere: packed data, filters' input, headers,
// the stub's end).
TEST_F(TempDirTest, DamagedPeerArchivesGiveCodes) {
    MakeFilterData();
    struct Case {
        const char* command;
        const char* archive;
        const char* password;
    } cases[] = {
        {"7zz a -m0=Deflate -mf=ARM64 -mhc=off a.7z f", "a.7z", ""},
        {"7zz a -m0=PPMd -mf=RISCV b.7z f", "b.7z", ""},
        {"7zz a -m0=Delta:2 -m1=SPARC -m2=BZip2 -ms=off c.7z f", "c.7z", ""},
        {"(7zz a x.7z f && cat /bin/true x.7z > d.7z)", "d.7z", ""},
        {"(zip -qr x.zip f && cat /bin/true x.zip > e.zip)", "e.zip", ""},
        {"7zz a -tzip -mem=AES256 -mm=PPMd -pPw4 g.zip f", "g.zip", "Pw4"},
    };
    std::mt19937 rng(7);
    for (const Case& c : cases) {
        ASSERT_EQ(Sh(c.command), 0) << c.command;
        const std::string good = ReadAll(c.archive);
        const std::string pw = c.password[0] ? std::string(" -p") + c.password : std::string();
        for (int i = 0; i < 24; i++) {
            std::string bad = good;
            if (i < 12) {
                bad.resize(good.size() * static_cast<size_t>(i + 1) / 13);
            } else {
                for (int k = 0; k < 3; k++)
                    bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
            }
            const std::string path = std::string("bad_") + c.archive;
            WriteAll(path, bad);
            SevenZipCheckArchive(path.c_str(), ARC_CHECK_MODE);
            List(path);
            fs::remove_all("t");
            Result r = Cmd("x -aoa" + pw + " \"" + path + "\"  t/ \"*.*\"");
            if (i < 12) {
                EXPECT_NE(r.code, 0) << c.archive << " cut to " << bad.size();
            }
            for (auto& [k, v] : Tree("t/f")) {
                if (k.back() != '/') {
                    EXPECT_EQ(v, ReadAll("f/" + k)) << c.archive << " " << i << " " << k;
                }
            }
        }
    }
}

TEST_F(TempDirTest, DamagedArchivesGiveCodes) {
    WriteAll("d/a.txt", Text(3000));
    WriteAll("d/b.bin", Pseudo(20000, 7));
    ASSERT_EQ(Cmd("a  -r \"g\" \"d/*.*\"").code, 0);
    ASSERT_EQ(Cmd("a  -r -mhc=off -ms=off \"p\" \"d/*.*\"").code, 0);
    ASSERT_EQ(Cmd("a -tzip -r \"g\" \"d/*.*\"").code, 0);
    std::mt19937 rng(42);
    for (const char* name : {"g.7Z", "p.7Z", "g.ZIP"}) {
        const std::string good = ReadAll(name);
        for (int i = 0; i < 40; i++) {
            std::string bad = good;
            if (i < 20) {
                bad.resize(good.size() * static_cast<size_t>(i) / 20);
            } else {
                // Damage the end, where the headers live.
                size_t span = std::min<size_t>(bad.size(), 400);
                for (int k = 0; k < 4; k++)
                    bad[bad.size() - 1 - rng() % span] ^= static_cast<char>(1 + rng() % 255);
            }
            std::string path = std::string("bad_") + name;
            WriteAll(path, bad);
            SevenZipCheckArchive(path.c_str(), ARC_CHECK_MODE);
            List(path);
            fs::remove_all("t");
            Result r = Cmd("x -aoa \"" + path + "\"  t/ \"*.*\"");
            if (i < 20) {
                EXPECT_NE(r.code, 0) << name << " cut to " << bad.size();
            }
            if (r.code != 0)
                continue;
            // Whatever was accepted must be the true data (a ZIP's names carry no CRC).
            for (auto& [k, v] : Tree("t/d")) {
                if (k.back() != '/' && fs::exists("d/" + k)) {
                    EXPECT_EQ(v, ReadAll("d/" + k)) << name << " " << i;
                }
            }
        }
    }
}

// ---- Extraction with folders decoded side by side ---------------------------------------------

// Files of several folders, or of one LZMA2 stream that resets its dictionary every MiB: the
// decoding overlaps, so a file of a later folder is ready before the earlier ones.
struct SideBySideCase {
    const char* label;
    const char* command;
    const char* archive;
    bool pieces; // one folder, cut at its dictionary resets
    bool solid;  // one folder (written behind the decoder when it is not cut)
};

const SideBySideCase kSideBySide[] = {
    {"ours, a folder per file", "SEVENZIP a -ms=off -r \"m\" \"d/*.*\"", "m.7Z", false, false},
    {"ours, one solid folder", "SEVENZIP a -r \"s\" \"d/*.*\"", "s.7Z", false, true},
    {"7zz LZMA2 in 1 MiB blocks", "7zz a -m0=LZMA2:d=1m:c=1m -mmt=2 p.7z d", "p.7z", true, true},
    {"7zz PPMd, a folder per file", "7zz a -m0=PPMd:mem=1m -ms=off q.7z d", "q.7z", false, false},
};

class SideBySide : public TempDirTest, public ::testing::WithParamInterface<SideBySideCase> {
protected:
    // Twelve files, text and noise in turn: 17 MiB in all for an LZMA2 stream to be cut in
    // pieces of 4 MiB, a few hundred KiB otherwise.
    void MakeFiles() {
        const size_t scale = GetParam().pieces ? 10 : 1;
        for (int i = 0; i < 12; i++) {
            std::string name = "d/f" + std::to_string(10 + i) + (i % 2 ? ".bin" : ".txt");
            WriteAll(name, i % 2 ? Pseudo(140000 * scale, static_cast<unsigned>(i))
                                 : Text((2500 + 100 * static_cast<size_t>(i)) * scale));
        }
    }
    void MakeArchive() {
        MakeFiles();
        std::string cmd = GetParam().command;
        if (cmd.rfind("SEVENZIP ", 0) == 0)
            ASSERT_EQ(Cmd(cmd.substr(9)).code, 0);
        else
            ASSERT_EQ(Sh(cmd), 0) << cmd;
        if (GetParam().pieces) {
            int fd = open(GetParam().archive, O_RDONLY);
            sz::Archive ar;
            ASSERT_EQ(sz::ReadArchive(fd, ar), sz::Status::Ok);
            ASSERT_EQ(ar.folders.size(), 1u);
            EXPECT_GE(szc::FindLzma2Pieces(fd, ar, 0, 4 << 20).size(), 3u);
            close(fd);
        }
    }
    // The files in archive order.
    std::vector<std::string> Order() {
        std::vector<std::string> out;
        for (const EntryInfo& e : List(GetParam().archive))
            if (std::string(e.szFileName).back() != '/')
                out.push_back(e.szFileName);
        return out;
    }
    // Temporary files left anywhere below the target.
    static size_t Leftovers() {
        size_t n = 0;
        for (auto& e : fs::recursive_directory_iterator("t"))
            n += e.path().filename().string().find(".part") != std::string::npos;
        return n;
    }
};

TEST_P(SideBySide, GivesTheFilesAndTheReportInArchiveOrder) {
    MakeArchive();
    Result r = Cmd(std::string("x -aoa \"") + GetParam().archive + "\"  t/ \"*.*\"");
    ASSERT_EQ(r.code, 0) << r.report;
    EXPECT_EQ(Tree("t/d"), Tree("d"));
    std::vector<std::string> reported;
    std::istringstream lines(r.report);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Extracting  ", 0) == 0)
            reported.push_back(line.substr(12));
    EXPECT_EQ(reported, Order());
    // Testing decodes the same way and writes nothing.
    fs::remove_all("t");
    r = Cmd(std::string("t \"") + GetParam().archive + "\"");
    EXPECT_EQ(r.code, 0) << r.report;
    EXPECT_FALSE(fs::exists("t"));
}

// Damage in the second folder (or piece, or a third into a single folder): the files before
// it are extracted, the one it hits and the later folders are not, though they were decoded
// meanwhile; no temporary file stays behind.
TEST_P(SideBySide, DamageInALaterFolderEndsTheExtractionThere) {
    MakeArchive();
    std::string data = ReadAll(GetParam().archive);
    {
        int fd = open(GetParam().archive, O_RDONLY);
        sz::Archive ar;
        ASSERT_EQ(sz::ReadArchive(fd, ar), sz::Status::Ok);
        uint64_t at = 0, size = 0;
        if (GetParam().pieces) {
            auto pieces = szc::FindLzma2Pieces(fd, ar, 0, 4 << 20);
            ASSERT_GE(pieces.size(), 2u);
            at = pieces[1].packOffset;
            size = pieces[1].packSize;
        } else if (GetParam().solid) {
            ASSERT_EQ(ar.folders.size(), 1u);
            at = ar.packStreamOffsets[0];
            size = ar.FolderPackSize(0);
        } else {
            ASSERT_GE(ar.folders.size(), 4u);
            at = ar.packStreamOffsets[ar.folderFirstPackStream[1]];
            size = ar.FolderPackSize(1);
        }
        close(fd);
        for (uint64_t k = at + size / 3; k < at + size / 3 + 64; k++)
            data[k] = static_cast<char>(data[k] ^ 0x5A);
    }
    WriteAll("bad.7z", data);
    Result r = Cmd("x -aoa \"bad.7z\"  t/ \"*.*\"");
    EXPECT_TRUE(r.code == ARC_ERROR_FILE_CRC || r.code == ARC_ERROR_FILE_STYLE) << r.code;
    const std::vector<std::string> order = Order();
    // The file the error line names.
    size_t hit = order.size();
    std::istringstream lines(r.report);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("error: ", 0) == 0)
            for (size_t i = 0; i < order.size(); i++)
                if (line.size() > order[i].size() + 2 &&
                    line.compare(line.size() - order[i].size() - 2, std::string::npos,
                                 ": " + order[i]) == 0)
                    hit = std::min(hit, i);
    ASSERT_LT(hit, order.size()) << r.report;
    ASSERT_GT(hit, 0u) << r.report;
    for (size_t i = 0; i < order.size(); i++) {
        const fs::path out = fs::path("t") / order[i];
        if (i < hit) {
            EXPECT_EQ(ReadAll(out), ReadAll(order[i])) << order[i];
        } else if (i == hit || !GetParam().solid) {
            EXPECT_FALSE(fs::exists(out)) << order[i];
        } else if (fs::exists(out)) {
            // A file whose CRC failed leaves the rest of its own folder readable.
            EXPECT_EQ(ReadAll(out), ReadAll(order[i])) << order[i];
        }
    }
    EXPECT_EQ(Leftovers(), 0u);
}

struct StopRecorder {
    std::string last;
    size_t entries = 0;
    size_t stopAt = 0;
};

int StopAtEntry(const ArcProgress* p, void* user) {
    auto& r = *static_cast<StopRecorder*>(user);
    if (*p->entryName && r.last != p->entryName) {
        r.last = p->entryName;
        r.entries++;
    }
    return r.entries >= r.stopAt ? ARC_PROGRESS_STOP : ARC_PROGRESS_CONTINUE;
}

// A stop when the fifth file starts: the four before it are whole, nothing else is left.
TEST_P(SideBySide, StopLeavesTheWholeFilesBeforeItOnly) {
    MakeArchive();
    StopRecorder rec;
    rec.stopAt = 5;
    SevenZipSetProgressCallback(StopAtEntry, &rec);
    Result r = Cmd(std::string("x -aoa \"") + GetParam().archive + "\"  t/ \"*.*\"");
    SevenZipSetProgressCallback(nullptr, nullptr);
    EXPECT_EQ(r.code, ARC_ERROR_USER_CANCEL);
    const std::vector<std::string> order = Order();
    for (size_t i = 0; i < order.size(); i++) {
        const fs::path out = fs::path("t") / order[i];
        if (i < 4) {
            EXPECT_EQ(ReadAll(out), ReadAll(order[i])) << order[i];
        } else {
            EXPECT_FALSE(fs::exists(out)) << order[i];
        }
    }
    EXPECT_EQ(Leftovers(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Archives, SideBySide, ::testing::ValuesIn(kSideBySide),
                         [](const auto& info) {
                             std::string n;
                             for (const char* c = info.param.label; *c; c++)
                                 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return n;
                         });

} // namespace
