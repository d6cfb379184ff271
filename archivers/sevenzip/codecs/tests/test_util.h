// Helpers shared by the codec tests: test data, temporary folders, running the peer tools,
// and a minimal 7z container around one folder (written with the library's header code).
#pragma once

#include "folder_decode.h"
#include "sz_format.h"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "arc_testing.h"
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace codectest {

using Bytes = std::vector<uint8_t>;

// English-like text: words of a fixed vocabulary in a skewed, repetitive order.
inline Bytes Text(size_t size, uint32_t seed = 1) {
    static const char* words[] = {
        "the",   "backup",  "of",    "archive", "a",       "scheduler", "runs",       "every",
        "night", "and",     "keeps", "files",   "in",      "folders",   "compressed", "with",
        "model", "context", "order", "memory",  "restart", "symbol",    "escape",     "frequency",
        "table", "to",      "from",  "is",      "on",      "for"};
    std::mt19937 rng(seed);
    std::geometric_distribution<int> pick(0.12);
    Bytes out;
    out.reserve(size + 16);
    while (out.size() < size) {
        const char* w = words[pick(rng) % 30];
        out.insert(out.end(), w, w + std::char_traits<char>::length(w));
        out.push_back(rng() % 11 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

inline Bytes Random(size_t size, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out)
        b = static_cast<uint8_t>(rng());
    return out;
}

// liblzma's raw stream of `in` through the filter chain f; empty when liblzma refuses.
inline Bytes LiblzmaRawEncode(const lzma_filter* f, const Bytes& in) {
    Bytes out(in.size() + in.size() / 8 + 4096);
    size_t outPos = 0;
    const lzma_ret r =
        lzma_raw_buffer_encode(f, nullptr, in.data(), in.size(), out.data(), &outPos, out.size());
    if (r != LZMA_OK)
        return {};
    out.resize(outPos);
    return out;
}

inline Bytes ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The first n bytes of a file.
inline Bytes Head(const std::string& path, size_t n) {
    Bytes b = ReadAll(path);
    b.resize(std::min(b.size(), n));
    return b;
}

inline void WriteAll(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline int Sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

using arc::testing::TempDir;

// One folder of the container: the coders with their bindings, its packed streams and the
// files (name, content) it unpacks to, in order.
struct MiniFolder {
    sz::Folder folder;
    std::vector<Bytes> packed;
    std::vector<std::pair<std::string, Bytes>> files;
};

// Writes a 7z archive holding the given folders, with an uncompressed header.
// fix, when given, may change each file entry before the header is written.
inline void WriteMini7z(const std::string& path, const std::vector<MiniFolder>& folders,
                        const std::function<void(sz::FileEntry&)>& fix = {}) {
    sz::Archive ar;
    Bytes body;
    for (const auto& mf : folders) {
        Bytes all;
        size_t streams = 0;
        for (const auto& [name, data] : mf.files) {
            all.insert(all.end(), data.begin(), data.end());
            streams += data.empty() ? 0 : 1;
        }
        if (streams > 0) {
            for (const auto& p : mf.packed) {
                ar.packSizes.push_back(p.size());
                body.insert(body.end(), p.begin(), p.end());
            }
            sz::Folder f = mf.folder;
            f.crcDefined = true;
            f.crc = sz::Crc32(all.data(), all.size());
            ar.folders.push_back(f);
            ar.numUnpackStreams.push_back(streams);
        }
        // Empty files carry no stream.
        for (const auto& [name, data] : mf.files) {
            sz::FileEntry e;
            e.name = name;
            e.hasStream = !data.empty();
            e.size = data.size();
            e.crcDefined = true;
            e.crc = sz::Crc32(data.data(), data.size());
            e.mtimeDefined = true;
            e.mtime = sz::FileTimeFromUnix(1700000000, 0);
            if (fix)
                fix(e);
            ar.files.push_back(e);
        }
    }
    Bytes header = sz::BuildHeader(ar);
    uint8_t sig[sz::kSignatureHeaderSize];
    sz::BuildSignatureHeader(body.size(), header.size(), sz::Crc32(header.data(), header.size()),
                             sig);
    Bytes out(sig, sig + sizeof(sig));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), header.begin(), header.end());
    WriteAll(path, out);
}

struct CheckResult {
    sz::Status status = sz::Status::Ok; // the first folder that failed, if any
    int files = 0;                      // files whose data came out
    int crcMismatches = 0;
    bool allOwn = true; // every folder is one for our decoder
};

// Decodes every folder of the archive with ours and checks each file's CRC.
inline CheckResult CheckAllFolders(const std::string& arch) {
    CheckResult r;
    int fd = open(arch.c_str(), O_RDONLY);
    sz::Archive ar;
    if (fd < 0 || sz::ReadArchive(fd, ar) != sz::Status::Ok) {
        r.status = sz::Status::Broken;
        if (fd >= 0)
            close(fd);
        return r;
    }
    for (size_t f = 0; f < ar.folders.size(); f++) {
        r.allOwn = r.allOwn && szc::OwnDecodes(ar.folders[f]);
        Bytes out;
        sz::Status st = szc::DecodeOwnFolder(fd, ar, f, [&](const uint8_t* p, size_t n) {
            out.insert(out.end(), p, p + n);
            return true;
        });
        if (st != sz::Status::Ok) {
            r.status = st;
            break;
        }
        size_t pos = 0;
        for (size_t i = 0; i < ar.files.size(); i++) {
            const auto& e = ar.files[i];
            if (ar.fileFolder[i] != static_cast<int64_t>(f) || pos + e.size > out.size())
                continue;
            if (lzma_crc32(out.data() + pos, e.size, 0) != e.crc)
                r.crcMismatches++;
            pos += e.size;
            r.files++;
        }
        if (pos != out.size())
            r.crcMismatches++;
    }
    close(fd);
    return r;
}

} // namespace codectest
