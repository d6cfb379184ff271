/*
 * Groups entries into units that must run in archive order on one thread, then runs those units on
 * the caller's thread plus helper threads. PlanEntryUnits builds the units from the entry paths.
 * RunEntryUnits hands out whole units through a shared counter and keeps each entry's result in
 * its own slot of outcomes. A shared stop flag can be raised by any worker or by the caller's
 * progress poll.
 */
#include "arc_parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace arc {

std::vector<std::vector<size_t>> PlanEntryUnits(const std::vector<std::string>& paths) {
    std::vector<std::vector<size_t>> units;
    // A folder entry's path ends in '/': it makes folders only, so it conflicts with a file of
    // the same path but not with the files below it.
    auto key = [](const std::string& p) {
        // Trailing slashes are dropped, so the folder entry "a/" and the file "a" get the same key
        // and share a unit. A path made only of slashes gives an empty key.
        std::string_view k(p);
        while (!k.empty() && k.back() == '/')
            k.remove_suffix(1);
        return k;
    };
    // Only file entries go into this set, because only a file lying on another entry's folder path
    // makes the order decide what fails.
    std::unordered_set<std::string_view> files;
    for (const std::string& p : paths)
        if (!p.empty() && p.back() != '/')
            files.insert(key(p));
    bool conflict = false;
    for (const std::string& p : paths) {
        std::string_view k = key(p);
        // Tests each folder prefix of the key: "a/b/c" tests "a", then "a/b". With paths {"a",
        // "a/b"}, the file "a" lies on the path of "a/b", so the result is one unit {0, 1}.
        for (size_t slash = k.find('/'); slash != std::string_view::npos && !conflict;
             slash = k.find('/', slash + 1))
            conflict = files.count(k.substr(0, slash)) != 0;
        if (conflict)
            break;
    }
    if (conflict) {
        units.emplace_back(paths.size());
        for (size_t i = 0; i < paths.size(); ++i)
            units.back()[i] = i;
        return units;
    }
    std::unordered_map<std::string_view, size_t> unitOf;
    for (size_t i = 0; i < paths.size(); ++i) {
        std::string_view k = key(paths[i]);
        // An entry with an empty key writes nothing, so it gets a unit of its own instead of being
        // grouped with the other empty ones.
        if (k.empty()) {
            units.push_back({i});
            continue;
        }
        // The first entry with a key opens a unit and later entries with that key join it. For
        // example, {"x", "y", "x"} gives the units {0, 2} and {1}.
        auto [it, fresh] = unitOf.emplace(k, units.size());
        if (fresh)
            units.push_back({i});
        else
            units[it->second].push_back(i);
    }
    return units;
}

unsigned ExtractionThreads() {
    return std::thread::hardware_concurrency() >= 2 ? 2u : 1u;
}

bool RunEntryUnits(const std::vector<std::vector<size_t>>& units, size_t entryCount,
                   unsigned threads, Progress& progress,
                   const std::function<bool(unsigned, size_t, EntryOutcome&)>& work,
                   std::vector<EntryOutcome>& outcomes) {
    outcomes.assign(entryCount, EntryOutcome{});
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;

    auto loop = [&](unsigned worker) {
        for (;;) {
            if (stop.load(std::memory_order_relaxed))
                return;
            // Each unit index is handed out once. A unit's entries therefore run in order on one
            // worker, and each outcome slot is written by that worker only.
            const size_t u = next.fetch_add(1);
            if (u >= units.size())
                return;
            for (size_t entry : units[u]) {
                if (stop.load(std::memory_order_relaxed))
                    return;
                EntryOutcome& outcome = outcomes[entry];
                bool goOn = true;
                // A throw leaves goOn true, so only this entry fails and the worker goes on.
                try {
                    goOn = work(worker, entry, outcome);
                } catch (...) { // out of memory: this entry fails, the others go on
                    outcome.Fail(ARC_ERROR_ENOUGH_MEMORY);
                }
                outcome.done = true;
                if (!goOn) {
                    stop = true;
                    return;
                }
            }
        }
    };

    // Clamps the count to at least one and at most the number of units. With no units this gives
    // zero, so no helper starts and loop(0) returns at once.
    threads = static_cast<unsigned>(std::min<size_t>(std::max(threads, 1u), units.size()));
    std::vector<std::thread> helpers;
    for (unsigned w = 1; w < threads; ++w) {
        try {
            {
                // running is raised before the thread exists, so the thread's decrement can never
                // come first and the wait below cannot see zero too early.
                std::lock_guard<std::mutex> lock(mu);
                ++running;
            }
            helpers.emplace_back([&, w] {
                loop(w);
                std::lock_guard<std::mutex> lock(mu);
                --running;
                cv.notify_all();
            });
        } catch (...) { // no thread to be had: the others do its share
            std::lock_guard<std::mutex> lock(mu);
            --running;
            break;
        }
    }
    loop(0);
    // The callback is only ever called here, on the caller's thread: while the helpers finish
    // their entries it still hears of their progress and may still ask them to stop.
    {
        std::unique_lock<std::mutex> lock(mu);
        // Waits in 50 ms slices. The lock is released around Poll, so helpers that finish
        // meanwhile can take it to lower running.
        while (!cv.wait_for(lock, std::chrono::milliseconds(50), [&] { return running == 0; })) {
            lock.unlock();
            if (!progress.Poll())
                stop = true;
            lock.lock();
        }
    }
    // By here every helper has left its loop, so join only reaps finished threads.
    for (std::thread& t : helpers)
        t.join();
    // A stop asked through the callback also counts, even if no worker saw it.
    return !stop.load() && !progress.Stopped();
}

} // namespace arc
