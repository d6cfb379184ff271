// Extraction of independent entries on two threads: the entries of a ZIP or LZH archive are
// stored one after the other, each with its own data, so two threads can decode and write
// different entries at once. The result must not depend on which thread took which entry:
// the report lines and the result code are gathered per entry and given back in archive
// order, and entries that write to the same path (or where one entry's file lies on another
// entry's folder path) are kept in archive order on one thread. Plain C++20; no Qt.
#pragma once

#include "arc_progress.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace arc {

// What extracting one entry gave: its report lines (each ending with "\n") and its code
// (ARC_OK, an error code after which the command goes on with the next entry, or
// kStoppedCode when the caller asked to stop).
struct EntryOutcome {
    std::string lines;
    int code = ARC_OK;
    bool done = false; // the entry was worked on (not left out by a stop)
    void Line(std::string_view text) {
        lines.append(text);
        lines.push_back('\n');
    }
    void Fail(int c) {
        if (code == ARC_OK)
            code = c;
    }
};

// The order in which entries may be worked on: units of entries, each unit worked on in
// order by one thread. `paths` holds, for each entry in archive order, the path below the
// target it writes (empty for an entry that writes nothing or that is left out). Entries with
// the same path share a unit, so that the later one overwrites or skips the earlier one as it
// would one after the other. When a file's path is a folder on another entry's path, which
// one exists first decides what fails: then everything is one unit (the order of the archive).
std::vector<std::vector<size_t>> PlanEntryUnits(const std::vector<std::string>& paths);

// How many threads extraction uses: two where the machine has two cores or more, else one.
unsigned ExtractionThreads();

// Runs work(worker, entry, outcome) for every entry of every unit on up to `threads`
// threads; worker 0 is the calling thread, the only one that calls the progress callback
// (other workers' counts reach it through `progress`, and it polls while it waits for them).
// `work` returns false to stop every thread (after a stop was asked); entries not yet begun
// are then left out (their outcome stays not done). `outcomes` gets one slot per entry.
// A worker that cannot be started leaves its share to the others. Returns false when the
// work was stopped.
bool RunEntryUnits(
    const std::vector<std::vector<size_t>>& units, size_t entryCount, unsigned threads,
    Progress& progress,
    const std::function<bool(unsigned worker, size_t entry, EntryOutcome& outcome)>& work,
    std::vector<EntryOutcome>& outcomes);

} // namespace arc
