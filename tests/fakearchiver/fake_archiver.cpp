// A stand-in archiver library for tests: it records every command line it gets and answers
// with scripted results (and, when FAKE_ARCHIVER_LOG names a file, appends each line to it).
// Exported under all three prefixes; tests copy the file under a real
// library's name into a folder of their own and point the program's loader at that folder.
#include <archiver_api.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

namespace {
std::mutex gMutex;
std::vector<std::string> gCommands;
int gResult = 0;
std::string gReport;
int gModeCalls = 0;
// Progress: each backup command reports this many entries of this many bytes each to the
// callback registered on the calling thread, and stops when it is asked to.
int gProgressEntries = 0;
uint64_t gProgressBytes = 0;
// The result of a test command ("t ..." or "-t ..."), to stand for an archive found damaged.
int gTestResult = 0;
// Milliseconds the stand-in waits after each progress report: a run that lasts (windows).
int gProgressDelayMs = 0;
thread_local ArcProgressCallback tCallback = nullptr;
thread_local void* tUserData = nullptr;

bool IsTestCommand(const char* line) {
    return line && (std::strncmp(line, "t ", 2) == 0 || std::strncmp(line, "-t ", 3) == 0);
}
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
    gProgressEntries = 0;
    gProgressBytes = 0;
    gTestResult = 0;
    gProgressDelayMs = 0;
}

ARC_EXPORT void FakeArchiverSetProgressDelay(int ms) {
    std::lock_guard lock(gMutex);
    gProgressDelayMs = ms;
}

ARC_EXPORT void FakeArchiverSetProgress(int entries, uint64_t bytesPerEntry) {
    std::lock_guard lock(gMutex);
    gProgressEntries = entries;
    gProgressBytes = bytesPerEntry;
}

ARC_EXPORT void FakeArchiverSetTestResult(int result) {
    std::lock_guard lock(gMutex);
    gTestResult = result;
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
    std::unique_lock lock(gMutex);
    gCommands.emplace_back(cmdLine ? cmdLine : "");
    // Other processes (the command-line program) are checked through a file of the lines.
    if (const char* log = std::getenv("FAKE_ARCHIVER_LOG")) {
        if (FILE* f = std::fopen(log, "a")) {
            std::fprintf(f, "%s\n", gCommands.back().c_str());
            std::fclose(f);
        }
    }
    if (IsTestCommand(cmdLine))
        return gTestResult;
    // Other processes (tavro-cli) script the progress through the environment: "ENTRIES,BYTES".
    if (const char* script = std::getenv("FAKE_ARCHIVER_PROGRESS"); script && gProgressEntries == 0) {
        unsigned long long bytes = 0;
        int entries = 0;
        if (std::sscanf(script, "%d,%llu", &entries, &bytes) == 2) {
            gProgressEntries = entries;
            gProgressBytes = bytes;
        }
    }
    if (tCallback && gProgressEntries > 0) {
        const int entries = gProgressEntries;
        const uint64_t each = gProgressBytes;
        const int result = gResult;
        const int delay = gProgressDelayMs;
        lock.unlock();
        for (int i = 0; i < entries; i++) {
            const std::string name = "folder/file" + std::to_string(i + 1) + ".txt";
            // Two reports per entry: at its start and halfway through it.
            for (int half = 0; half < 2; half++) {
                ArcProgress p{name.c_str(), each * uint64_t(i) + each / 2 * uint64_t(half),
                              each * uint64_t(entries), uint32_t(i), uint32_t(entries)};
                if (tCallback(&p, tUserData) != ARC_PROGRESS_CONTINUE)
                    return ARC_ERROR_USER_CANCEL;
                if (delay > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            }
        }
        ArcProgress end{"", each * uint64_t(entries), each * uint64_t(entries),
                        uint32_t(entries), uint32_t(entries)};
        tCallback(&end, tUserData);
        return result;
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

#define FAKE_PROGRESS(P)                                                                           \
    ARC_EXPORT int P##SetProgressCallback(ArcProgressCallback callback, void* userData) {         \
        tCallback = callback;                                                                      \
        tUserData = userData;                                                                      \
        return 0;                                                                                  \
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

FAKE_PROGRESS(Unlha)
FAKE_PROGRESS(Cab)
FAKE_PROGRESS(SevenZip)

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
