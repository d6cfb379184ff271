// Helpers shared by the CAB library tests: temporary folders, files, running tools.
#pragma once

#include <archiver_api.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "arc_testing.h"
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace cabtest {

namespace fs = std::filesystem;

using arc::testing::TempDir;

// Missing parent folders are created first, and an existing file is truncated; an empty vector
// leaves a zero-length file.
inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
    WriteFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A missing or unreadable path gives an empty vector, not an error; the extra parentheses keep the
// first argument from being parsed as a declaration.
inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Deterministic: the same n and seed always give the same bytes, each the low 8 bits of one
// Mersenne Twister output.
inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Text made of a small vocabulary: compressible, with matches of many lengths and offsets.
inline std::vector<uint8_t> TextBytes(size_t n, uint32_t seed) {
    static const char* words[] = {"backup", "archive", "folder", "the", "a", "schedule", "cabinet",
                                  "compression", "of", "file", "window", "and", "restore", "job",
                                  "\n", "to", "list", "extract", "time", "data"};
    std::mt19937 rng(seed);
    std::vector<uint8_t> v;
    v.reserve(n + 16);
    // Words and a space are appended until at least n bytes exist, then the vector is cut to
    // exactly n, so the last word may be cut; the longest word plus its space is 12 bytes, within
    // the reserved 16 extra.
    while (v.size() < n) {
        const char* w = words[rng() % 20];
        v.insert(v.end(), w, w + std::char_traits<char>::length(w));
        v.push_back(' ');
    }
    v.resize(n);
    return v;
}

// Every regular file below root: relative path -> contents.
inline std::map<std::string, std::vector<uint8_t>> ReadTree(const std::string& root) {
    std::map<std::string, std::vector<uint8_t>> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadFile(e.path());
    return out;
}

struct ToolResult {
    int status = -1;
    std::string output;
};

inline ToolResult RunTool(const std::string& command) {
    ToolResult r;
    // stderr is merged into stdout so that failure messages carry both.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    int st = pclose(p);
    // The exit code of the shell; a process ended by a signal gives -1, as does a failed popen
    // through the default status.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

struct CabCall {
    int rc;
    std::string report;
};

inline CabCall CallCab(const std::string& line) {
    // The report is read up to the first NUL in the buffer, so Cab must end its text with one.
    std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE, 'x');
    int rc = Cab(0, line.c_str(), out.data(), static_cast<uint32_t>(out.size()));
    return {rc, std::string(out.data())};
}

} // namespace cabtest
