// A source tree with the kinds of data a backup meets, and calls of the library's command
// function, shared by the API and interop tests.
#pragma once

#include "test_util.h"

#include <archiver_api.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

namespace lzhtest {

// Under root/src/Data: text, structured binary, incompressible data, an empty file, a file
// several windows long, a long name, nested folders, a hidden file, a UTF-8 name, and a
// *.tmp file that the backups leave out.
inline void MakeSourceTree(const std::string& root) {
    std::string d = root + "/src/Data/";
    WriteFile(d + "text.txt", Text(120000, 1));
    WriteFile(d + "records.bin", Structured(90000, 2));
    WriteFile(d + "random.bin", RandomBytes(40000, 3));
    WriteFile(d + "empty.txt", "");
    // Longer than the largest window, with repeats farther apart than the smaller ones.
    std::string chunk = Text(70000, 4);
    WriteFile(d + "big.log", chunk + RandomBytes(3000, 5) + chunk);
    WriteFile(d + std::string(180, 'n') + ".txt", "long name\n");
    WriteFile(d + "nested/one/two/deep.txt", Text(5000, 6));
    WriteFile(d + "nested/one/Mixed Case.TXT", "Mixed\n");
    WriteFile(d + ".hidden", "dot file\n");
    WriteFile(d + "caf\xc3\xa9 \xe2\x82\xac.txt", "utf-8 name\n");
    WriteFile(d + "skip.tmp", "left out\n");
    // Small files of many sizes: the ends of short compressed streams.
    for (int i = 1; i <= 12; ++i) WriteFile(d + "small/s" + std::to_string(i) + ".txt", Text(size_t(i * i * 37), uint32_t(i)));
    // A fixed, even time stamp so that listings can be compared.
    struct timespec t[2] = {{1600000000, 0}, {1600000000, 0}};
    for (auto& e : fs::recursive_directory_iterator(root + "/src"))
        if (e.is_regular_file()) utimensat(AT_FDCWD, e.path().c_str(), t, 0);
    struct timespec folderTime[2] = {{1500000000, 0}, {1500000000, 0}};
    utimensat(AT_FDCWD, (d + "nested/one").c_str(), folderTime, 0);
}

// The files a backup of src/Data/*.* with -r1 and "-jx...*.tmp" should hold, by their path
// below src/Data.
inline std::map<std::string, std::string> ExpectedBackup(const std::string& root) {
    auto all = TreeContents(root + "/src/Data");
    all.erase("skip.tmp");
    return all;
}

struct CallResult {
    int code;
    std::string report;
};

inline CallResult Call(const std::string& line) {
    std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE, '\x7f');
    int r = Unlha(0, line.c_str(), out.data(), ARC_OUTPUT_BUFFER_SIZE);
    return {r, std::string(out.data())};
}

// Runs a command with the process's current folder set to dir (extraction lines name no
// target folder).
inline CallResult CallIn(const std::string& dir, const std::string& line) {
    char old[4096];
    if (!getcwd(old, sizeof old)) old[0] = '\0';
    if (chdir(dir.c_str()) != 0) return {-1, "chdir failed"};
    CallResult r = Call(line);
    if (chdir(old) != 0) ADD_FAILURE() << "cannot return to " << old;
    return r;
}

// The backup line the program builds for a level (-jm0 .. -jm4) with recursion.
inline std::string BackupLine(const std::string& root, const std::string& archive, int jm,
                              char verb = 'a') {
    return std::string(1, verb) + " -jm" + std::to_string(jm) +
           " -r1 -a1 -z2 -gn2 -x1 -gm -jf0 \"" + archive + "\" \"" + root + "/src/Data/*.*\" \"-jx" +
           root + "/src/Data/*.tmp\"";
}

// Stored names are the source paths without the leading "/".
inline std::string StoredPrefix(const std::string& root) { return root.substr(1) + "/src/Data/"; }

} // namespace lzhtest
