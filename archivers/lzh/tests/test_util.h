// Helpers shared by the LZH library's tests: temporary folders, files, running tools.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "arc_testing.h"
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lzhtest {

namespace fs = std::filesystem;

using arc::testing::TempDir;

inline void WriteFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = char(rng() & 0xFF);
    return s;
}

// Text with the repetition of real prose: words drawn from a small vocabulary.
inline std::string Text(size_t n, uint32_t seed) {
    static const char* const kWords[] = {"backup", "archive", "the", "of", "folder", "schedule",
                                         "file", "and", "restore", "daily", "job", "to", "copy",
                                         "weekly", "data", "in", "a", "time", "window", "log"};
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        s += kWords[rng() % 20];
        s += (rng() % 12 == 0) ? ".\n" : " ";
    }
    s.resize(n);
    return s;
}

// Binary with structure: records with counters, repeated fields and some noise.
inline std::string Structured(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    uint32_t counter = 0;
    while (s.size() < n) {
        char rec[32];
        uint32_t v = counter++;
        std::memcpy(rec, &v, 4);
        std::memcpy(rec + 4, "RECORD--", 8);
        for (int i = 12; i < 32; ++i) rec[i] = (rng() % 4 == 0) ? char(rng()) : char(i);
        s.append(rec, 32);
    }
    s.resize(n);
    return s;
}

// Runs a shell command, returns its exit status and (optionally) its output.
inline int RunCommand(const std::string& command, std::string* output = nullptr) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (output) *output = out;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HaveTool(const std::string& name) {
    return RunCommand("command -v " + name + " >/dev/null") == 0;
}

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Every regular file below root, by relative path, with its content.
inline std::map<std::string, std::string> TreeContents(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[fs::relative(e.path(), root).string()] = ReadFile(e.path().string());
    return out;
}

} // namespace lzhtest
