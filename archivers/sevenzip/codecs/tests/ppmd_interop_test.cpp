// PPMd H against 7zz both ways: archives 7zz writes are read with the library's 7z header
// reader and every PPMd folder decoded with ours; our streams, put in a 7z container, must test
// clean in 7zz and lsar.
#include "ppmd7.h"
#include "sz_format.h"
#include "test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

namespace {

using codectest::Bytes;

// The files both directions work on: text, incompressible data, a binary with structure,
// machine code, an empty file and a single byte.
std::vector<std::pair<std::string, Bytes>> Corpus() {
    // Six files go in: 150000 bytes of text, up to 128 KiB of the test binary, 70000 random bytes,
    // this 60000-byte table, an empty file and one byte. In the table every index divisible by 7
    // holds 0, and the other bytes are the low byte of the index times a constant, shifted right
    // by i % 13: structured, with few long repeats.
    Bytes bin;
    for (uint32_t i = 0; i < 60000; i++) {
        uint32_t v = i * 2654435761u >> (i % 13);
        bin.push_back(static_cast<uint8_t>(i % 7 ? v : 0));
    }
    // Capped at 128 KiB so the machine-code file stays the same size however large the test binary
    // is.
    Bytes exe = codectest::ReadAll("/proc/self/exe");
    exe.resize(std::min<size_t>(exe.size(), 128u << 10));
    return {{"text.txt", codectest::Text(150000, 4)},
            {"prog", exe},
            {"noise.bin", codectest::Random(70000, 3)},
            {"table.bin", bin},
            {"empty.txt", {}},
            {"one.txt", {'x'}}};
}

struct PeerCase {
    const char* name;
    const char* switches;
};

class PpmdFrom7zz : public ::testing::TestWithParam<PeerCase> {};

// The corpus is written under in/ and 7zz is run from inside it, so names in the archive are
// relative; results are keyed by base name, which needs the six names to be distinct.
TEST_P(PpmdFrom7zz, EveryFolderDecodesToTheFiles) {
    codectest::TempDir dir;
    std::map<std::string, Bytes> expect;
    std::filesystem::create_directory(dir / "in");
    for (const auto& [name, data] : Corpus()) {
        codectest::WriteAll(dir / ("in/" + name), data);
        expect[name] = data;
    }
    const std::string arch = dir / "peer.7z";
    ASSERT_EQ(codectest::Sh("cd " + dir.path() + "/in && 7zz a -t7z " + GetParam().switches +
                            " " + arch + " ."),
              0);

    int fd = open(arch.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    sz::Archive ar;
    ASSERT_EQ(sz::ReadArchive(fd, ar), sz::Status::Ok);
    size_t checked = 0;
    for (size_t f = 0; f < ar.folders.size(); f++) {
        const sz::Folder& folder = ar.folders[f];
        // Each folder must hold exactly one coder, PPMd, with no filter before it.
        ASSERT_EQ(folder.coders.size(), 1u);
        ASSERT_EQ(folder.coders[0].id, sz::kIdPpmd);
        // The folder's packed bytes start at the offset of its first pack stream and span
        // FolderPackSize.
        uint64_t off = ar.packStreamOffsets[ar.folderFirstPackStream[f]];
        const uint64_t end = off + ar.FolderPackSize(f);
        // Reads are clipped to the folder's end, so the decoder sees end of input rather than the
        // next folder's bytes. pread leaves the descriptor's position alone; off moves only on a
        // positive count, and a 0 or -1 goes straight back to the decoder.
        szc::ByteSource src = [&](uint8_t* buf, size_t n) -> long {
            n = static_cast<size_t>(std::min<uint64_t>(n, end - off));
            ssize_t got = pread(fd, buf, n, static_cast<off_t>(off));
            if (got > 0)
                off += static_cast<uint64_t>(got);
            return static_cast<long>(got);
        };
        Bytes out;
        const auto& props = folder.coders[0].props;
        ASSERT_EQ(szc::PpmdDecode(props.data(), props.size(), folder.UnpackSize(), src,
                                  [&](const uint8_t* p, size_t n) {
                                      out.insert(out.end(), p, p + n);
                                      return true;
                                  }),
                  szc::PpmdStatus::Ok)
            << "folder " << f;
        // The folder holds its files one after another.
        size_t pos = 0;
        for (size_t i = 0; i < ar.files.size(); i++) {
            if (ar.fileFolder[i] != static_cast<int64_t>(f))
                continue;
            // With no '/' in the name, rfind gives npos, and npos + 1 wraps to 0, so the whole
            // name is kept.
            const std::string name = ar.files[i].name.substr(ar.files[i].name.rfind('/') + 1);
            ASSERT_TRUE(expect.count(name)) << name;
            ASSERT_LE(pos + expect[name].size(), out.size());
            EXPECT_TRUE(std::equal(expect[name].begin(), expect[name].end(), out.begin() + pos))
                << name;
            pos += expect[name].size();
            checked++;
        }
        // Nothing may be left over after the folder's last file.
        EXPECT_EQ(pos, out.size());
    }
    close(fd);
    EXPECT_EQ(checked, 5u); // every file but the empty one has data
}

// mem=64k with order 6 makes the model fill and restart; -ms=off gives each file a folder of its
// own.
INSTANTIATE_TEST_SUITE_P(Peer, PpmdFrom7zz,
                         ::testing::Values(PeerCase{"Solid", "-m0=PPMd"},
                                           PeerCase{"NonSolid", "-m0=PPMd -ms=off"},
                                           // A model far smaller than the data restarts many times.
                                           PeerCase{"SmallModelRestarts", "-m0=PPMd:mem=64k:o=6"},
                                           PeerCase{"Order2", "-m0=PPMd:o=2:mem=1m -ms=off"},
                                           PeerCase{"Order32", "-m0=PPMd:o=32:mem=256k"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct OwnCase {
    const char* name;
    bool solid;
    unsigned order;
    // Sizes the model from the input, as the writer does: a few KiB of input gets 64 KiB of model
    // memory, 1 MiB or more gets 16 MiB.
    uint32_t memory; // 0: chosen from the input size as the writer does
};

class PpmdTo7zz : public ::testing::TestWithParam<OwnCase> {};

TEST_P(PpmdTo7zz, PeersTestOurArchivesClean) {
    const auto& c = GetParam();
    auto files = Corpus();
    std::vector<codectest::MiniFolder> folders;
    // Concatenates a group of files into one folder: a single PPMd coder with one input and one
    // output stream, reading pack stream 0, with the group's total length as its unpacked size.
    // The order always comes from the case; the memory comes from the case only when it is
    // nonzero.
    auto pack = [&](std::vector<std::pair<std::string, Bytes>> group) {
        Bytes all;
        for (const auto& [n, d] : group)
            all.insert(all.end(), d.begin(), d.end());
        szc::PpmdProps props = szc::PpmdProps::ForInput(all.size());
        props.order = c.order;
        if (c.memory)
            props.memory = c.memory;
        codectest::MiniFolder mf;
        auto pb = props.Encode();
        mf.folder.coders.push_back(sz::Coder{sz::kIdPpmd, 1, 1, Bytes(pb.begin(), pb.end())});
        mf.folder.packedStreams = {0};
        mf.folder.unpackSizes = {all.size()};
        mf.packed.push_back(szc::PpmdEncodeBuffer(all.data(), all.size(), props));
        mf.files = std::move(group);
        folders.push_back(std::move(mf));
    };
    if (c.solid) {
        pack(files);
    } else {
        // Non-solid packs one folder per file, the empty file included, so a zero-length PPMd
        // stream goes through 7zz too.
        for (auto& f : files)
            pack({f});
    }
    codectest::TempDir dir;
    const std::string arch = dir / "ours.7z";
    codectest::WriteMini7z(arch, folders);
    // 7zz and lsar must both test the archive clean; the files 7zz then extracts must match the
    // corpus byte for byte.
    EXPECT_EQ(codectest::Sh("7zz t " + arch), 0);
    EXPECT_EQ(codectest::Sh("lsar -t " + arch), 0);
    ASSERT_EQ(codectest::Sh("7zz x -o" + (dir / "x") + " " + arch), 0);
    for (const auto& [name, data] : files)
        EXPECT_TRUE(codectest::ReadAll(dir / ("x/" + name)) == data) << name;
}

INSTANTIATE_TEST_SUITE_P(Own, PpmdTo7zz,
                         ::testing::Values(OwnCase{"Solid", true, 6, 0},
                                           OwnCase{"NonSolid", false, 6, 0},
                                           OwnCase{"SmallModelRestarts", true, 6, 1 << 16},
                                           OwnCase{"Order2", false, 2, 1 << 20},
                                           OwnCase{"Order32", true, 32, 1 << 18}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
