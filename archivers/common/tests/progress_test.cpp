// The progress callback of the three libraries: what it is told, and what a stop leaves behind.
#include "arc_testing.h"

#include <archiver_api.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Call {
    std::string entry;
    uint64_t done;
    uint64_t total;
    uint32_t entriesDone;
    uint32_t entriesTotal;
    uint64_t workDone;
    uint64_t workTotal;
};

// What the callback saw, and when it answers "stop": once the entry with this number (1 for
// the first) has started.
struct Recorder {
    std::vector<Call> calls;
    std::set<std::string> entries;
    size_t stopAtEntry = 0;
    // A stop was answered while entries were still to be done. When several threads share the
    // work, the calling thread names only some entries (one every 50 ms) and counts the
    // others as they finish; a small command can then be done before a stop is ever asked.
    bool asked = false;
};

int Record(const ArcProgress* p, void* user) {
    auto& r = *static_cast<Recorder*>(user);
    r.calls.push_back({p->entryName, p->bytesDone, p->bytesTotal, p->entriesDone, p->entriesTotal,
                       p->workDone, p->workTotal});
    if (*p->entryName)
        r.entries.insert(p->entryName);
    // Stop once the entry numbered stopAtEntry has started: named, or its predecessors done.
    const bool stop = r.stopAtEntry != 0 && (r.entries.size() >= r.stopAtEntry ||
                                             p->entriesDone + 1 >= r.stopAtEntry);
    if (stop && p->entriesDone < p->entriesTotal)
        r.asked = true;
    return stop ? ARC_PROGRESS_STOP : ARC_PROGRESS_CONTINUE;
}

struct Format {
    const char* label;
    ArcCommandFn command;
    ArcSetProgressCallbackFn setCallback;
    const char* ext;
    const char* add;    // switches before the archive for a new archive
    const char* update; // the same for an update of an existing one
    const char* test;   // switches before the archive to test it
    bool everyEntry = true; // every entry is named in a call (not so when threads share the work)
};

const Format kFormats[] = {
    {"LZH", Unlha, UnlhaSetProgressCallback, ".LZH", "a -jm1", "u -jm1", "t"},
    {"CAB_MSZIP", Cab, CabSetProgressCallback, ".CAB", "-a -o -mz", "-a -o -mz", "-t"},
    {"CAB_LZX", Cab, CabSetProgressCallback, ".CAB", "-a -o -ml:21", "-a -o -ml:21", "-t"},
    {"ZIP", SevenZip, SevenZipSetProgressCallback, ".ZIP", "a -tzip", "u -tzip", "t"},
    {"ZIP_STORE", SevenZip, SevenZipSetProgressCallback, ".ZIP", "a -tzip -m0", "u -tzip -m0", "t"},
    {"ZIP_MAX", SevenZip, SevenZipSetProgressCallback, ".ZIP", "a -tzip -mx", "u -tzip -mx", "t"},
    {"7Z", SevenZip, SevenZipSetProgressCallback, ".7Z", "a -t7z -mmt=1", "u -t7z -mmt=1", "t"},
    // Several threads: the workers count, the calling thread reports.
    {"7Z_THREADS", SevenZip, SevenZipSetProgressCallback, ".7Z", "a -t7z -ms=off -mmt=2",
     "u -t7z -ms=off -mmt=2", "t", false},
};

class ProgressTest : public ::testing::TestWithParam<Format> {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "src");
        fs::create_directories(dir_ / "out");
        WriteSources(0);
    }
    void TearDown() override { GetParam().setCallback(nullptr, nullptr); }

    // Six files of varied, compressible text; `generation` changes their content.
    void WriteSources(int generation) {
        sizes_.clear();
        for (int i = 0; i < 6; i++) {
            std::ostringstream text;
            unsigned x = 12345u + unsigned(i) * 7919u + unsigned(generation) * 104729u;
            for (int line = 0; line < 3000 + i * 900; line++) {
                x = x * 1103515245u + 12345u;
                text << "line " << line << " of file " << i << " value " << (x >> 8) % 100000
                     << " gen " << generation << "\n";
            }
            std::string path = dir_ / ("src/file" + std::to_string(i) + ".txt");
            std::ofstream(path, std::ios::binary) << text.str();
            sizes_.push_back(text.str().size());
            // Newer than any archive made before, so that an update replaces every file.
            struct timespec times[2] = {{time(nullptr) + 10 * generation, 0},
                                        {time(nullptr) + 10 * generation, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
        }
    }
    uint64_t SourceBytes() const {
        uint64_t n = 0;
        for (uint64_t s : sizes_)
            n += s;
        return n;
    }
    std::string Base() const { return dir_ / "out/backup"; }
    std::string Archive() const { return Base() + GetParam().ext; }
    int Run(const std::string& switches, const std::string& rest) {
        std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE);
        std::string line = switches + " \"" + rest;
        int r = GetParam().command(0, line.c_str(), out.data(), uint32_t(out.size()));
        report_ = out.data();
        return r;
    }
    int Add(const char* switches) { return Run(switches, Base() + "\" \"" + (dir_ / "src/*.*") + "\""); }
    int Test() { return Run(GetParam().test, Archive() + "\""); }
    std::vector<std::string> OutFiles() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "out"))
            names.push_back(e.path().filename().string());
        return names;
    }
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    arc::testing::TempDir dir_;
    std::vector<uint64_t> sizes_;
    std::string report_;
};

// Every call's counts are consistent, and the last one says that every byte was read.
// weighed: the effort is the bytes weighed by kind of data, and every file adds some (7Z's
// LZMA2); otherwise it is the bytes.
void ExpectConsistent(const Recorder& rec, uint64_t bytes, size_t files, bool everyEntry,
                      bool weighed = false) {
    ASSERT_FALSE(rec.calls.empty());
    uint64_t last = 0, lastWork = 0;
    for (const Call& c : rec.calls) {
        EXPECT_GE(c.done, last);
        EXPECT_LE(c.done, c.total);
        EXPECT_LE(c.entriesDone, c.entriesTotal);
        EXPECT_GE(c.workDone, lastWork);
        EXPECT_LE(c.workDone, c.workTotal);
        last = c.done;
        lastWork = c.workDone;
    }
    EXPECT_EQ(rec.calls.back().done, bytes);
    EXPECT_EQ(rec.calls.back().total, bytes);
    EXPECT_EQ(rec.calls.back().workDone, rec.calls.back().workTotal);
    EXPECT_EQ(rec.calls.front().workTotal, rec.calls.back().workTotal);
    if (weighed)
        EXPECT_GT(rec.calls.back().workTotal, bytes);
    else
        EXPECT_EQ(rec.calls.back().workTotal, bytes);
    EXPECT_EQ(rec.calls.back().entriesDone, rec.calls.back().entriesTotal);
    // Every file is named (folder entries of the formats that store them come on top).
    size_t named = 0;
    for (const std::string& e : rec.entries)
        named += e.size() > 4 && e.compare(e.size() - 4, 4, ".txt") == 0;
    if (everyEntry)
        EXPECT_EQ(named, files);
    else
        EXPECT_GE(named, 1u);
    // The total was known from the first call on (no file changed meanwhile).
    EXPECT_EQ(rec.calls.front().total, bytes);
}

TEST_P(ProgressTest, TotalsEqualTheBytesReadForAddUpdateAndTest) {
    Recorder add;
    GetParam().setCallback(Record, &add);
    // 7Z's LZMA2 weighs its sources.
    const bool weighed = std::string(GetParam().label).rfind("7Z", 0) == 0;
    ASSERT_EQ(Add(GetParam().add), ARC_OK) << report_;
    ExpectConsistent(add, SourceBytes(), sizes_.size(), GetParam().everyEntry, weighed);

    WriteSources(1);
    Recorder update;
    GetParam().setCallback(Record, &update);
    ASSERT_EQ(Add(GetParam().update), ARC_OK) << report_;
    ExpectConsistent(update, SourceBytes(), sizes_.size(), GetParam().everyEntry, weighed);

    Recorder test;
    GetParam().setCallback(Record, &test);
    ASSERT_EQ(Test(), ARC_OK) << report_;
    ExpectConsistent(test, SourceBytes(), sizes_.size(), true);
}

TEST_P(ProgressTest, StopOnANewArchiveLeavesNothing) {
    Recorder rec;
    rec.stopAtEntry = 3;
    GetParam().setCallback(Record, &rec);
    const int code = Add(GetParam().add);
    if (!rec.asked) { // done before the stop came (see Recorder)
        EXPECT_EQ(code, ARC_OK) << report_;
        return;
    }
    EXPECT_EQ(code, ARC_ERROR_USER_CANCEL) << report_;
    EXPECT_EQ(OutFiles(), std::vector<std::string>{}) << report_;
    EXPECT_NE(report_.find("stopped"), std::string::npos) << report_;
}

TEST_P(ProgressTest, StopDuringAnUpdateKeepsTheOldArchiveByteForByte) {
    ASSERT_EQ(Add(GetParam().add), ARC_OK) << report_;
    const std::string before = ReadAll(Archive());
    WriteSources(1);
    Recorder rec;
    rec.stopAtEntry = 2;
    GetParam().setCallback(Record, &rec);
    const int code = Add(GetParam().update);
    EXPECT_EQ(OutFiles(), std::vector<std::string>{fs::path(Archive()).filename().string()});
    if (rec.asked) {
        EXPECT_EQ(code, ARC_ERROR_USER_CANCEL) << report_;
        EXPECT_TRUE(ReadAll(Archive()) == before);
    } else { // done before the stop came (see Recorder)
        EXPECT_EQ(code, ARC_OK) << report_;
    }
    // A test stopped on its way reports the stop, not a damaged archive.
    Recorder test;
    test.stopAtEntry = 2;
    GetParam().setCallback(Record, &test);
    const int tested = Test();
    EXPECT_EQ(tested, test.asked ? ARC_ERROR_USER_CANCEL : ARC_OK) << report_;
    GetParam().setCallback(nullptr, nullptr);
    EXPECT_EQ(Test(), ARC_OK) << report_;
}

// The test command is what a caller verifies a fresh archive with: a byte changed in the
// middle of the data must fail it.
TEST_P(ProgressTest, TestFailsOnADamagedArchive) {
    ASSERT_EQ(Add(GetParam().add), ARC_OK) << report_;
    ASSERT_EQ(Test(), ARC_OK) << report_;
    {
        std::fstream f(Archive(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(0, std::ios::end);
        const std::streamoff middle = f.tellg() / 2;
        f.seekg(middle);
        char c = 0;
        f.get(c);
        f.seekp(middle);
        f.put(char(c ^ 0x55));
    }
    EXPECT_NE(Test(), ARC_OK) << report_;
}

TEST_P(ProgressTest, ARegistrationBelongsToItsThread) {
    Recorder other;
    other.stopAtEntry = 1;
    std::thread([&] { GetParam().setCallback(Record, &other); }).join();
    EXPECT_EQ(Add(GetParam().add), ARC_OK) << report_;
    EXPECT_TRUE(other.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, ProgressTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
