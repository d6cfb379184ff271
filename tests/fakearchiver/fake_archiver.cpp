// A stand-in archiver library for tests: it records every command line it gets and answers
// with scripted results (and, when FAKE_ARCHIVER_LOG names a file, appends each line to it).
// Exported under all three prefixes; tests copy the file under a real
// library's name into a folder of their own and point the program's loader at that folder.
#include <archiver_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {
std::mutex gMutex;
std::vector<std::string> gCommands;
int gResult = 0;
std::string gReport;
int gModeCalls = 0;
} // namespace

extern "C" {

ARC_EXPORT void FakeArchiverSetResult(int result, const char* report) {
    std::lock_guard lock(gMutex);
    gResult = result;
    gReport = report ? report : "";
}

ARC_EXPORT void FakeArchiverReset(void) {
    std::lock_guard lock(gMutex);
    gCommands.clear();
    gResult = 0;
    gReport.clear();
    gModeCalls = 0;
}

ARC_EXPORT int FakeArchiverCallCount(void) {
    std::lock_guard lock(gMutex);
    return int(gCommands.size());
}

// The i-th command line received (0-based), or an empty text.
ARC_EXPORT const char* FakeArchiverCommand(int i) {
    std::lock_guard lock(gMutex);
    if (i < 0 || i >= int(gCommands.size()))
        return "";
    return gCommands[size_t(i)].c_str();
}

ARC_EXPORT int FakeArchiverModeCalls(void) {
    std::lock_guard lock(gMutex);
    return gModeCalls;
}

static int Command(const char* cmdLine, char* output, uint32_t size) {
    std::lock_guard lock(gMutex);
    gCommands.emplace_back(cmdLine ? cmdLine : "");
    // Other processes (the command-line program) are checked through a file of the lines.
    if (const char* log = std::getenv("FAKE_ARCHIVER_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\n", gCommands.back().c_str());
            std::fclose(f);
        }
    }
    if (output && size > 0) {
        const size_t n = std::min<size_t>(gReport.size(), size - 1);
        std::memcpy(output, gReport.data(), n);
        output[n] = '\0';
    }
    return gResult;
}

#define FAKE_COMMAND(P)                                                                            \
    ARC_EXPORT int P(ARC_HWND, const char* cmdLine, char* output, uint32_t size) {                \
        return Command(cmdLine, output, size);                                                     \
    }

FAKE_COMMAND(Unlha)
FAKE_COMMAND(Cab)
FAKE_COMMAND(SevenZip)

#ifndef FAKE_ARCHIVER_COMMAND_ONLY

static int FillEntry(EntryInfo* info, const char* name) {
    std::memset(info, 0, sizeof *info);
    info->dwOriginalSize = 1000;
    info->dwCompressedSize = 400;
    info->wRatio = 400;
    info->wDate = uint16_t(((2026 - 1980) << 9) | (12 << 5) | 13);
    info->wTime = uint16_t((1 << 11) | (2 << 5) | 3);
    std::strncpy(info->szFileName, name, ARC_FNAME_MAX);
    std::strcpy(info->szAttribute, "-A---");
    std::strcpy(info->szMode, "-fk0-");
    return 0;
}

#define FAKE_REST(P)                                                                               \
    ARC_EXPORT int P##CheckArchive(const char* path, int) { return path && *path ? 1 : 0; }       \
    ARC_EXPORT int P##GetFileCount(const char*) { return 1; }                                      \
    ARC_EXPORT HARC P##OpenArchive(ARC_HWND, const char*, uint32_t) { return 1; }                  \
    ARC_EXPORT int P##FindFirst(HARC h, const char*, EntryInfo* info) {                           \
        return h == 1 ? FillEntry(info, "folder/a.txt") : ARC_ERROR_HARC_ISNOT_OPENED;             \
    }                                                                                              \
    ARC_EXPORT int P##FindNext(HARC, EntryInfo*) { return ARC_END_OF_LIST; }                       \
    ARC_EXPORT int P##CloseArchive(HARC) { return 0; }                                             \
    ARC_EXPORT uint16_t P##GetVersion(void) { return 123; }

FAKE_REST(Unlha)
FAKE_REST(Cab)
FAKE_REST(SevenZip)

ARC_EXPORT int UnlhaSetBackGroundMode(int) {
    std::lock_guard lock(gMutex);
    ++gModeCalls;
    return 1;
}

ARC_EXPORT int UnlhaSetCursorMode(int) {
    std::lock_guard lock(gMutex);
    ++gModeCalls;
    return 1;
}

#endif
}
