// Rules every archiver library keeps in the same way, checked through the C API of all three:
// names come back byte for byte, a file changed while it is read is never stored half, and a
// partial archive left by a killed run is removed by the next run of the same archive.
#include "arc_testing.h"

#include <archiver_api.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using arc::testing::TempDir;

namespace {

struct Format {
    const char* name;
    ArcCommandFn command;
    const char* ext;
    // Backs up every file below {src} into {arc} (without extension), with recursion.
    const char* add;
    // Extracts {arc} with folders into {dst}/.
    const char* extract;
    // The files come back below their full path (without its leading '/').
    bool fullPaths;
    // Names are stored as bytes; otherwise (7z: UTF-16) a name that is not UTF-8 is refused.
    bool byteNames;
    // A backup slow enough (MiB of source, method) that a file can be cut while it is read.
    int slowMiB;
    const char* slowAdd;
    // Updates the archive from {src} (nullptr: the format has no update).
    const char* update;
};

const Format kFormats[] = {
    {"LZH", Unlha, ".LZH", "a -jm0 -r1 \"{arc}\" \"{src}/*.*\"",
     "x -jf0 -gm -y1c1 \"{arc}\" \"{dst}/\"", true, true, 96, nullptr,
     "u -jm0 -r1 \"{arc}\" \"{src}/*.*\""},
    {"CAB", Cab, ".CAB", "-a -ms -r \"{arc}\" \"{src}/*.*\"", "-x -o \"{arc}\"  {dst}/ *.*", false,
     true, 96, nullptr, nullptr},
    {"ZIP", SevenZip, ".ZIP", "a -tzip -m0 -r \"{arc}\" -w{src} \"*.*\"",
     "x -aoa \"{arc}\" -o{dst}/ \"*.*\"", false, true, 96, nullptr,
     "u -tzip -m0 -r \"{arc}\" -w{src} \"*.*\""},
    {"7Z", SevenZip, ".7Z", "a -m0=COPY -r \"{arc}\" -w{src} \"*.*\"",
     "x -aoa \"{arc}\" -o{dst}/ \"*.*\"", false, false, 16,
     "a -m0=BZip2 -mmt=1 -r \"{arc}\" -w{src} \"*.*\"", "u -m0=COPY -r \"{arc}\" -w{src} \"*.*\""},
};

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [key, value] : values)
        for (size_t p; (p = text.find("{" + key + "}")) != std::string::npos;)
            text.replace(p, key.size() + 2, value);
    return text;
}

struct Call {
    int code;
    std::string report;
};

Call RunCommand(const Format& f, const std::string& line) {
    std::string out(ARC_OUTPUT_BUFFER_SIZE, '\0');
    int code = f.command(0, line.c_str(), out.data(), ARC_OUTPUT_BUFFER_SIZE);
    out.resize(strlen(out.c_str()));
    return {code, out};
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every regular file below root: relative path (bytes) to content.
std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            files[fs::relative(e.path(), root).native()] = ReadFile(e.path().native());
    return files;
}

class LibraryRules : public ::testing::TestWithParam<Format> {
protected:
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    std::string arcBase = dir / "out/backup";
    void SetUp() override {
        fs::create_directories(src);
        fs::create_directories(dst);
        fs::create_directories(dir / "out");
    }
    Call Add(const char* line = nullptr) {
        return RunCommand(GetParam(),
                          Fill(line ? line : GetParam().add, {{"arc", arcBase}, {"src", src}}));
    }
    // Where the extracted copy of src lies.
    std::string Restored() const { return GetParam().fullPaths ? dst + src : dst; }
    Call Extract() {
        return RunCommand(GetParam(), Fill(GetParam().extract,
                                           {{"arc", arcBase + GetParam().ext}, {"dst", dst}}));
    }
};

TEST_P(LibraryRules, StrangeNamesComeBackByteForByte) {
    // A Linux name is bytes: a newline, a tab, a double quote in a folder, a name in Latin-1.
    fs::create_directories(src + "/quo\"ted dir");
    WriteFile(src + "/new\nline.txt", "newline");
    WriteFile(src + "/tab\there.txt", "tab");
    WriteFile(src + "/quo\"ted dir/in.txt", "quoted");
    WriteFile(src + "/caf\xe9.txt", "latin-1");
    WriteFile(src + "/plain.txt", "plain");
    auto expected = Tree(src);
    Call add = Add();
    if (GetParam().byteNames) {
        ASSERT_EQ(add.code, 0) << add.report;
    } else {
        // Left out, named in the report, and the call fails; the other files are stored.
        EXPECT_EQ(add.code, ARC_ERROR_CANNOT_READ) << add.report;
        EXPECT_NE(add.report.find("not stored: " + src + "/caf\xe9.txt"), std::string::npos)
            << add.report;
        expected.erase("caf\xe9.txt");
    }
    Call x = Extract();
    ASSERT_EQ(x.code, 0) << x.report;
    EXPECT_EQ(Tree(Restored()), expected) << add.report << "\n" << x.report;
}

TEST_P(LibraryRules, FileTruncatedWhileReadIsNeverStoredHalf) {
    // A file large enough that it is still being read when the watcher below, woken by the
    // library's first read of it, cuts it to a tenth.
    const std::string big = src + "/big.bin";
    {
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = char((i * 2654435761u) >> 13);
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < GetParam().slowMiB; ++i)
            out << block;
    }
    const uintmax_t fullSize = fs::file_size(big);
    int in = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, big.c_str(), IN_ACCESS), 0);
    // Cut only once the library has opened the file and read from it (its file position has
    // moved): a cut before that is a file that was simply smaller, and is stored as such.
    auto readerStarted = [&] {
        for (auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (fs::read_symlink(e.path(), ec) != fs::path(big))
                continue;
            std::ifstream info("/proc/self/fdinfo/" + e.path().filename().native());
            std::string key;
            long long pos = 0;
            if (info >> key >> pos && key == "pos:" && pos > 0)
                return true;
        }
        return false;
    };
    std::atomic<bool> cut{false};
    std::thread watcher([&] {
        char events[4096];
        pollfd p{in, POLLIN, 0};
        for (int waited = 0; waited < 600 && !cut; ++waited) {
            if (poll(&p, 1, 100) == 1 && read(in, events, sizeof events) < 0)
                break;
            if (readerStarted())
                cut = truncate(big.c_str(), off_t(fullSize / 10)) == 0;
        }
    });
    Call add = Add(GetParam().slowAdd);
    watcher.join();
    close(in);
    ASSERT_TRUE(cut.load());
    // The run reports the file; whatever archive exists holds no entry with a part of it.
    EXPECT_NE(add.code, 0) << add.report;
    EXPECT_NE(add.report.find("big.bin"), std::string::npos) << add.report;
    if (fs::exists(arcBase + GetParam().ext)) {
        Call x = Extract();
        auto files =
            fs::exists(Restored()) ? Tree(Restored()) : std::map<std::string, std::string>{};
        auto it = files.find("big.bin");
        EXPECT_TRUE(it == files.end() || it->second.size() == fullSize ||
                    it->second.size() == fullSize / 10)
            << x.report;
    }
}

TEST_P(LibraryRules, PartialArchiveOfAKilledRunIsRemovedByTheNext) {
    WriteFile(src + "/a.txt", "a");
    const std::string final = arcBase + GetParam().ext;
    const std::string stem = "." + fs::path(final).filename().native() + ".tavro-partial-";
    const std::string leftover = dir / ("out/" + stem + "Kil1ed");
    const std::string foreign = final + ".Ab12Cd"; // a name some other tool might use
    WriteFile(leftover, "partial archive of a killed run");
    WriteFile(foreign, "somebody else's");
    Call add = Add();
    ASSERT_EQ(add.code, 0) << add.report;
    EXPECT_FALSE(fs::exists(leftover));
    // A run that finds nothing to change cleans up as well.
    WriteFile(leftover, "partial archive of a killed run");
    if (GetParam().update) {
        add = Add(GetParam().update);
        ASSERT_EQ(add.code, 0) << add.report;
    } else {
        add = Add();
    }
    EXPECT_FALSE(fs::exists(leftover)) << add.report;
    EXPECT_EQ(ReadFile(foreign), "somebody else's");
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir / "out"))
        files += e.is_regular_file();
    EXPECT_EQ(files, 2u) << "only the archive and the foreign file";
}

INSTANTIATE_TEST_SUITE_P(Formats, LibraryRules, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
