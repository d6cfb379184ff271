// Extraction on two threads (ZIP, LZH) and a CAB folder decoded on a thread of its own: the
// same tree as one thread would make, same-named entries settled in archive order, an entry
// that fails leaves nothing half-written, and a stop leaves only whole files.
#include "arc_common.h"
#include "arc_parallel.h"
#include "arc_testing.h"

#include <archiver_api.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- Order of the work --------------------------------------------------------------------

struct UnitsCase {
    const char* label;
    std::vector<std::string> paths;
    std::vector<std::vector<size_t>> units;
};

class EntryUnits : public ::testing::TestWithParam<UnitsCase> {};

TEST_P(EntryUnits, KeepArchiveOrderWhereEntriesMeet) {
    EXPECT_EQ(arc::PlanEntryUnits(GetParam().paths), GetParam().units);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryUnits,
    ::testing::Values(
        UnitsCase{"Independent", {"a/x", "a/y", "b/x", "", ""}, {{0}, {1}, {2}, {3}, {4}}},
        // The later of two same-named entries overwrites or skips the earlier one.
        UnitsCase{"SamePath", {"x", "y", "x", "z", "x"}, {{0, 2, 4}, {1}, {3}}},
        // A folder entry makes folders only: files below it do not depend on it, a file of
        // its name does.
        UnitsCase{"FolderEntry", {"d/", "d/x", "e/", "e"}, {{0}, {1}, {2, 3}}},
        // A file where another entry needs a folder: which comes first decides what fails.
        UnitsCase{"FileOnAFolderPath", {"a", "b", "a/x"}, {{0, 1, 2}}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The folder cache ---------------------------------------------------------------------

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WriteThrough(const std::string& target, const std::string& rel, arc::FolderCache& cache,
                  const std::string& text) {
    arc::ExtractTarget t;
    int fd = arc::BeginExtractedFile(target, rel, arc::Overwrite::Always, t, cache);
    if (fd < 0)
        return false;
    if (write(fd, text.data(), text.size()) != ssize_t(text.size())) {
        arc::AbortExtractedFile(t);
        return false;
    }
    return arc::FinishExtractedFile(t, 1600000000, 0644);
}

TEST(FolderCache, FilesLandInTheirFoldersAsTheFolderChanges) {
    arc::testing::TempDir dir;
    const std::string target = dir / "t";
    fs::create_directories(target);
    arc::FolderCache cache;
    const std::vector<std::pair<std::string, std::string>> files = {{"a/b/1", "one"},
                                                                    {"a/c/2", "two"},
                                                                    {"a/b/3", "three"},
                                                                    {"4", "four"},
                                                                    {"a/b/c/d/5", "five"}};
    for (const auto& [rel, text] : files)
        ASSERT_TRUE(WriteThrough(target, rel, cache, text)) << rel;
    for (const auto& [rel, text] : files)
        EXPECT_EQ(ReadAll(target + "/" + rel), text) << rel;
}

TEST(FolderCache, NeverWritesThroughALinkPutInTheWay) {
    arc::testing::TempDir dir;
    const std::string target = dir / "t";
    fs::create_directories(target + "/a");
    fs::create_directories(dir / "outside");
    arc::FolderCache cache;
    ASSERT_TRUE(WriteThrough(target, "a/1", cache, "one"));
    // A link where a folder is expected, below a folder the cache holds open.
    fs::create_directory_symlink(dir / "outside", target + "/a/link");
    EXPECT_FALSE(WriteThrough(target, "a/link/2", cache, "two"));
    fs::create_directory_symlink(dir / "outside", target + "/top");
    EXPECT_FALSE(WriteThrough(target, "top/3", cache, "three"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// ---- Through the libraries ----------------------------------------------------------------

struct Format {
    const char* label;
    ArcCommandFn command;
    ArcSetProgressCallbackFn setCallback;
    const char* create; // switches before the archive's base name
    const char* ext;
    // Extraction lines as the restore window builds them; %A is the archive, %T the target.
    const char* extract;       // with folders, overwriting
    const char* flatOverwrite; // without folders, overwriting
    const char* flatSkip;      // without folders, keeping existing files
};

const Format kFormats[] = {
    {"ZIP", SevenZip, SevenZipSetProgressCallback, "a -tzip -r", ".ZIP", "x -aoa \"%A\"  *.*",
     "e -aoa \"%A\"  %T\\ *.*", "e -aos \"%A\"  -o%T\\ \"*.*\""},
    {"LZH", Unlha, UnlhaSetProgressCallback, "a -jm2 -r1 -a1 -z2 -gn2 -x1 -gm -jf0", ".LZH",
     "x -jf0 -gn2 -gm -y1c1 \"%A\"  \"*.*\"", "e -gm -y1c1 \"%A\"  \"*.*\"",
     "e -gm -jy \"%A\"  \"*.*\""},
    {"CAB", Cab, CabSetProgressCallback, "-a -o -mz -r", ".CAB", "-x -o \"%A\"  *.*",
     "-x -j -o \"%A\"  %T\\ *.*", "-x -j -i -n \"%A\"  %T\\ \"*.*\""},
};

constexpr int kFolders = 6;
constexpr int kFiles = 8;

// Varied, compressible text; one file of 2.5 MB, one empty file per folder.
std::string Content(int folder, int file) {
    size_t size = file == 0                    ? 0
                  : (folder == 2 && file == 3) ? 2500000
                                               : 700 + (file * 7919 * (folder + 1)) % 40000;
    std::string s;
    s.reserve(size);
    unsigned x = unsigned(folder * 131 + file * 17 + 1);
    while (s.size() < size) {
        x = x * 1103515245u + 12345u;
        s += "folder " + std::to_string(folder) + " file " + std::to_string(file) + " value " +
             std::to_string((x >> 8) % 1000) + "\n";
    }
    s.resize(size);
    return s;
}

std::string Rel(int folder, int file) {
    return "d" + std::to_string(folder) + "/f" + std::to_string(file) + ".txt";
}

using Tree = std::map<std::string, std::string>;

Tree ReadTree(const std::string& root) {
    Tree t;
    if (!fs::exists(root))
        return t;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            t[fs::relative(e.path(), root).string()] = ReadAll(e.path().string());
    return t;
}

bool HasPartFiles(const std::string& root) {
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().find(".part") != std::string::npos)
            return true;
    return false;
}

std::string Replace(std::string s, const std::string& what, const std::string& with) {
    for (size_t at; (at = s.find(what)) != std::string::npos;)
        s.replace(at, what.size(), with);
    return s;
}

class ParallelExtraction : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        for (int d = 0; d < kFolders; ++d)
            for (int f = 0; f < kFiles; ++f) {
                const std::string path = dir_ / ("src/" + Rel(d, f));
                fs::create_directories(fs::path(path).parent_path());
                std::ofstream(path, std::ios::binary) << Content(d, f);
                // Even seconds: ZIP and CAB keep MS-DOS times.
                const time_t t = 1600000000 + d * 100 + f * 2;
                struct timespec times[2] = {{t, 0}, {t, 0}};
                utimensat(AT_FDCWD, path.c_str(), times, 0);
            }
        archive_ = dir_ / ("out/backup" + std::string(GetParam().ext));
        fs::create_directories(dir_ / "out");
        auto r = Run(dir_.path(), std::string(GetParam().create) + " \"" + (dir_ / "out/backup") +
                                      "\" \"" + (dir_ / "src/*.*") + "\"");
        ASSERT_EQ(r.first, ARC_OK) << r.second;
        // Where the sources land below a target: found by a first extraction.
        ASSERT_EQ(Extract(GetParam().extract, dir_ / "probe").first, ARC_OK);
        bool found = false;
        for (const auto& [rel, text] : ReadTree(dir_ / "probe"))
            if (rel.size() >= 9 && rel.compare(rel.size() - 9, 9, "d0/f1.txt") == 0) {
                prefix_ = rel.substr(0, rel.size() - 9);
                found = true;
            }
        ASSERT_TRUE(found);
    }
    void TearDown() override { GetParam().setCallback(nullptr, nullptr); }

    // Calls the library in `cwd`, as the program does with the target folder.
    std::pair<int, std::string> Run(const std::string& cwd, const std::string& line) {
        char old[4096];
        if (!getcwd(old, sizeof old))
            old[0] = '\0';
        if (chdir(cwd.c_str()) != 0)
            return {-1, "chdir failed"};
        std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE);
        int r = GetParam().command(0, line.c_str(), out.data(), uint32_t(out.size()));
        if (chdir(old) != 0)
            ADD_FAILURE() << "cannot return to " << old;
        return {r, out.data()};
    }
    std::pair<int, std::string> Extract(const char* pattern, const std::string& target) {
        fs::create_directories(target);
        return Run(target, Replace(Replace(pattern, "%A", archive_), "%T", target));
    }
    // The sources as they land below a target, with folders.
    Tree Sources() const {
        Tree t;
        for (int d = 0; d < kFolders; ++d)
            for (int f = 0; f < kFiles; ++f)
                t[prefix_ + Rel(d, f)] = Content(d, f);
        return t;
    }

    arc::testing::TempDir dir_;
    std::string archive_;
    std::string prefix_;
};

TEST_P(ParallelExtraction, GivesTheSourcesBackWithTheirTimes) {
    const std::string target = dir_ / "t";
    auto r = Extract(GetParam().extract, target);
    ASSERT_EQ(r.first, ARC_OK) << r.second;
    EXPECT_EQ(ReadTree(target), Sources());
    for (int d = 0; d < kFolders; ++d)
        for (int f = 0; f < kFiles; f += 3) {
            struct stat st {};
            ASSERT_EQ(stat((target + "/" + prefix_ + Rel(d, f)).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1600000000 + d * 100 + f * 2) << Rel(d, f);
        }
}

// Without folders every folder's files share their names: the last in the archive (d5)
// overwrites the others, or the first (d0) stays when existing files are kept.
TEST_P(ParallelExtraction, SameNamedEntriesAreSettledInArchiveOrder) {
    for (bool overwrite : {true, false}) {
        const std::string target = dir_ / (overwrite ? "over" : "keep");
        auto r = Extract(overwrite ? GetParam().flatOverwrite : GetParam().flatSkip, target);
        ASSERT_EQ(r.first, ARC_OK) << r.second;
        Tree expected;
        for (int f = 0; f < kFiles; ++f)
            expected["f" + std::to_string(f) + ".txt"] = Content(overwrite ? kFolders - 1 : 0, f);
        EXPECT_EQ(ReadTree(target), expected) << (overwrite ? "overwrite" : "keep");
    }
}

// A file that cannot be made (a folder stands in its place) fails the call with the code of a
// file that cannot be created, reported in its place among the other entries' lines; every
// other file is whole and no temporary file is left.
TEST_P(ParallelExtraction, AnEntryThatFailsLeavesTheOthersWhole) {
    const std::string target = dir_ / "t";
    const std::string blocked = prefix_ + Rel(3, 4);
    fs::create_directories(target + "/" + blocked);
    auto r = Extract(GetParam().extract, target);
    EXPECT_EQ(r.first, ARC_ERROR_FILE_OPEN) << r.second;
    Tree expected = Sources();
    expected.erase(blocked);
    EXPECT_EQ(ReadTree(target), expected);
    EXPECT_FALSE(HasPartFiles(target));
    // A cabinet's names separate folders with a backslash.
    auto line = [&](int file) {
        size_t at = r.second.find(Rel(3, file));
        return at != std::string::npos ? at : r.second.find(Replace(Rel(3, file), "/", "\\"));
    };
    const size_t before = line(3), failed = line(4), after = line(5);
    ASSERT_NE(failed, std::string::npos) << r.second;
    EXPECT_LT(before, failed) << r.second;
    EXPECT_LT(failed, after) << r.second;
}

// Stopped at the sixth entry named, or once five are done: the stop code, only whole files,
// no temporary file. The calling thread names only the entries of its own share; on a busy
// machine the other thread may do every entry before the calling thread reports at all, and
// then no stop is asked before the end and the extraction completes whole.
TEST_P(ParallelExtraction, AStopLeavesOnlyWholeFiles) {
    struct Stopper {
        std::string last;
        int entries = 0;
        bool asked = false; // a stop answered before the last entry was done
    } stopper;
    GetParam().setCallback(
        [](const ArcProgress* p, void* user) {
            auto& s = *static_cast<Stopper*>(user);
            if (*p->entryName && s.last != p->entryName) {
                s.last = p->entryName;
                ++s.entries;
            }
            const bool stop = s.entries >= 6 || p->entriesDone >= 5;
            if (stop && p->entriesDone < p->entriesTotal)
                s.asked = true;
            return stop ? ARC_PROGRESS_STOP : ARC_PROGRESS_CONTINUE;
        },
        &stopper);
    const std::string target = dir_ / "t";
    auto r = Extract(GetParam().extract, target);
    const Tree got = ReadTree(target), sources = Sources();
    if (stopper.asked) {
        EXPECT_EQ(r.first, ARC_ERROR_USER_CANCEL) << r.second;
        EXPECT_NE(r.second.find("stopped"), std::string::npos) << r.second;
        EXPECT_LT(got.size(), sources.size());
    } else {
        EXPECT_EQ(r.first, 0) << r.second;
        EXPECT_EQ(got.size(), sources.size());
    }
    for (const auto& [rel, text] : got) {
        ASSERT_TRUE(sources.count(rel)) << rel;
        EXPECT_TRUE(sources.at(rel) == text) << rel;
    }
    EXPECT_FALSE(HasPartFiles(target));
}

INSTANTIATE_TEST_SUITE_P(Formats, ParallelExtraction, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Damaged data -------------------------------------------------------------------------

class DamagedData : public ParallelExtraction {};

// A byte changed in the data of one ZIP entry fails that entry only; in the one stream of a
// CAB folder it fails the entries from the damaged block on, with the checksum's code.
TEST_P(DamagedData, FailsOnlyTheEntriesItReaches) {
    std::string bytes = ReadAll(archive_);
    const bool cab = std::string(GetParam().label) == "CAB";
    size_t at = cab ? bytes.size() * 3 / 5 : bytes.find(Rel(3, 5)) + Rel(3, 5).size() + 300;
    ASSERT_LT(at, bytes.size());
    bytes[at] = char(bytes[at] ^ 0x5A);
    std::ofstream(archive_, std::ios::binary | std::ios::trunc) << bytes;

    const std::string target = dir_ / "t";
    auto r = Extract(GetParam().extract, target);
    if (cab)
        EXPECT_EQ(r.first, ARC_ERROR_FILE_CRC) << r.second;
    else
        EXPECT_TRUE(r.first == ARC_ERROR_FILE_CRC || r.first == ARC_ERROR_FILE_STYLE) << r.first;
    const Tree got = ReadTree(target), sources = Sources();
    for (const auto& [rel, text] : got) {
        ASSERT_TRUE(sources.count(rel)) << rel;
        EXPECT_TRUE(sources.at(rel) == text) << rel;
    }
    if (!cab) {
        EXPECT_EQ(got.size(), sources.size() - 1);
        EXPECT_EQ(got.count(prefix_ + Rel(3, 5)), 0u);
    } else {
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), sources.size());
    }
    EXPECT_FALSE(HasPartFiles(target));
}

INSTANTIATE_TEST_SUITE_P(Formats, DamagedData, ::testing::Values(kFormats[0], kFormats[2]),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
