// The exported functions of libcab32.so.
#include "cab_commands.h"
#include <arc_progress.h>
#include "cab_reader.h"
#include "cab_writer.h"

#include <arc_cache.h>
#include <arc_common.h>
#include <archiver_api.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sys/stat.h>

namespace {

constexpr uint16_t kVersion = 100; // 1.00

// One handle's state: a reader shared with the cache, and the search pattern and position.
// CabFindFirst resets the pattern and `next`; CabFindNext carries on from `next`.
struct OpenArchive {
    std::shared_ptr<const cab::CabReader> reader;
    std::string pattern = "*.*";
    size_t next = 0;
    bool searching = false;
};

// Guards gHandles. Lookup and CabCloseArchive take it only around the set operation itself.
std::mutex gHandlesMutex;
// Holds every pointer CabOpenArchive has handed out and CabCloseArchive has not yet removed. A
// HARC not found here gives ARC_ERROR_HARC_ISNOT_OPENED instead of being used.
std::set<OpenArchive*> gHandles;

// The cabinet read last, kept while its file is unchanged: checking, counting and opening it
// read its headers once.
arc::LastArchiveCache<cab::CabReader> gCache;

// The lambda is how the cache opens a cabinet when it has to read one. `out` gets shared
// ownership, so a handle's reader outlives later cache use.
int LoadReader(const char* path, std::shared_ptr<const cab::CabReader>& out) {
    return gCache.Get(path, out,
                      [](const char* p, cab::CabReader& reader) { return reader.Open(p); });
}

OpenArchive* Lookup(HARC harc) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    auto it = gHandles.find(reinterpret_cast<OpenArchive*>(harc));
    return it == gHandles.end() ? nullptr : *it;
}

// Zeroes every field first, so fields with no cabinet counterpart read as zero. For example, a
// stored 500-byte entry gets compressed size 500 and wRatio 1000. An MSZIP entry of 500 bytes gets
// 0 for both.
void Fill(const cab::ReadEntry& e, EntryInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->dwOriginalSize = e.size;
    // Cabinets compress folders, not files: only a stored entry has a size of its own.
    const bool stored = (e.typeCompress & 0x0F) == 0;
    info->dwCompressedSize = stored ? e.size : 0;
    info->wRatio = stored && e.size ? 1000 : 0;
    info->wDate = e.dosDate;
    info->wTime = e.dosTime;
    arc::CopyField(info->szFileName, sizeof info->szFileName, e.name);
    arc::CopyField(info->szAttribute, sizeof info->szAttribute,
                   arc::DosAttributeText(e.attribs & 0x37));
    arc::CopyField(info->szMode, sizeof info->szMode, cab::MethodText(e.typeCompress));
}

// Moves `next` past every entry it looks at, matched or not, so the next call resumes after the
// entry just returned. `info` may be null, which only advances the search.
int FindFrom(OpenArchive* a, EntryInfo* info) {
    const auto& entries = a->reader->entries();
    while (a->next < entries.size()) {
        const cab::ReadEntry& e = entries[a->next++];
        if (cab::EntryMatches(a->pattern, e.name)) {
            if (info) Fill(e, info);
            return ARC_OK;
        }
    }
    return ARC_END_OF_LIST;
}

} // namespace

extern "C" {

// Returns nothing by exception. Parse errors, out of memory and any other throw all become a
// return code plus a report line, and the report is then fitted into `output` by CopyReport.
ARC_EXPORT int Cab(ARC_HWND, const char* cmdLine, char* output, uint32_t outputSize) {
    std::string report;
    int rc;
    try {
        cab::Command command;
        std::string error;
        rc = cab::ParseCommand(cmdLine ? cmdLine : "", command, error);
        if (rc != ARC_OK)
            report = "error: " + error + "\n";
        else
            rc = cab::RunCommand(command, report);
    } catch (const std::bad_alloc&) {
        report += "error: out of memory.\n";
        rc = ARC_ERROR_ENOUGH_MEMORY;
    } catch (...) {
        report += "error: internal failure.\n";
        rc = ARC_ERROR_NOT_SUPPORT;
    }
    cab::CopyReport(report, output, outputSize);
    return rc;
}

// Returns 1 for a usable cabinet and 0 for anything else, including a null path and any exception.
ARC_EXPORT int CabCheckArchive(const char* archivePath, int mode) {
    if (!archivePath) return 0;
    try {
        // Bit 1 of the mode asks for a full test: every entry is decompressed and checked.
        if (!(mode & 2)) {
            std::shared_ptr<const cab::CabReader> cached;
            return LoadReader(archivePath, cached) == ARC_OK ? 1 : 0;
        }
        // The full test opens its own reader instead of the cached one. Extract with fd -1 is the
        // same per-entry check the test command uses.
        cab::CabReader reader;
        if (reader.Open(archivePath) != ARC_OK) return 0;
        {
            for (const cab::ReadEntry& e : reader.entries())
                if (reader.Extract(e, -1) != ARC_OK) return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}

// Counts every entry, with no pattern applied. Returns -1 on a null path, a cabinet that fails to
// load, or an exception.
ARC_EXPORT int CabGetFileCount(const char* archivePath) {
    if (!archivePath) return -1;
    try {
        std::shared_ptr<const cab::CabReader> reader;
        if (LoadReader(archivePath, reader) != ARC_OK) return -1;
        return static_cast<int>(reader->entries().size());
    } catch (...) {
        return -1;
    }
}

ARC_EXPORT HARC CabOpenArchive(ARC_HWND, const char* archivePath, uint32_t) {
    if (!archivePath) return 0;
    try {
        auto a = std::make_unique<OpenArchive>();
        // The unique_ptr frees the new state when loading fails. After release, only
        // CabCloseArchive deletes it.
        if (LoadReader(archivePath, a->reader) != ARC_OK) return 0;
        std::lock_guard<std::mutex> lock(gHandlesMutex);
        OpenArchive* raw = a.release();
        gHandles.insert(raw);
        return reinterpret_cast<HARC>(raw);
    } catch (...) {
        return 0;
    }
}

ARC_EXPORT int CabFindFirst(HARC harc, const char* pattern, EntryInfo* info) {
    OpenArchive* a = Lookup(harc);
    if (!a) return ARC_ERROR_HARC_ISNOT_OPENED;
    // A null or empty pattern means every entry. The search always restarts at the first entry.
    a->pattern = pattern && *pattern ? pattern : "*.*";
    a->next = 0;
    a->searching = true;
    return FindFrom(a, info);
}

ARC_EXPORT int CabFindNext(HARC harc, EntryInfo* info) {
    OpenArchive* a = Lookup(harc);
    if (!a) return ARC_ERROR_HARC_ISNOT_OPENED;
    // Fails until CabFindFirst has run on this handle.
    if (!a->searching) return ARC_ERROR_NOT_SEARCH_MODE;
    return FindFrom(a, info);
}

ARC_EXPORT int CabCloseArchive(HARC harc) {
    OpenArchive* a = nullptr;
    {
        std::lock_guard<std::mutex> lock(gHandlesMutex);
        auto it = gHandles.find(reinterpret_cast<OpenArchive*>(harc));
        if (it == gHandles.end()) return ARC_ERROR_HARC_ISNOT_OPENED;
        a = *it;
        gHandles.erase(it);
    }
    // The handle is erased under the lock and deleted outside it. A second close of the same
    // handle finds nothing and returns ARC_ERROR_HARC_ISNOT_OPENED.
    delete a;
    return ARC_OK;
}

ARC_EXPORT uint16_t CabGetVersion(void) { return kVersion; }

ARC_EXPORT int CabSetProgressCallback(ArcProgressCallback callback, void* userData) {
    arc::SetThreadProgressCallback(callback, userData);
    // Always reports success.
    return ARC_OK;
}

} // extern "C"
