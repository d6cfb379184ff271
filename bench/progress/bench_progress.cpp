// bench_progress CORPUS_FOLDER WORK_FOLDER [REPEATS] [zip|7z]
// bench_progress --bookkeeping
//
// For ZIP normal and 7Z maximum over every file below CORPUS_FOLDER:
//   - the backup without and with a progress callback, REPEATS times each, alternating
//     (wall and CPU time; the median of each is compared),
//   - the test of the archive made (the check after writing), against the backup's time,
//   - during one backup with the callback: the program's estimate of the time left at every
//     report after the first 10 %, against the time that was really left.
#include "arc_progress.h"
#include "backup/RunProgress.h"

#include <archiver_api.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Sample {
    double seconds;
    uint64_t done;
    uint64_t total;
    uint32_t entriesDone = 0;
    uint32_t entriesTotal = 0;
    uint64_t workDone = 0;
    uint64_t workTotal = 0;
};

struct Recording {
    std::chrono::steady_clock::time_point start;
    std::vector<Sample> samples;
    long calls = 0;
};

int Record(const ArcProgress* p, void* user) {
    auto& r = *static_cast<Recording*>(user);
    r.calls++;
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - r.start).count();
    r.samples.push_back({s, p->bytesDone, p->bytesTotal, p->entriesDone, p->entriesTotal,
                         p->workDone, p->workTotal});
    return ARC_PROGRESS_CONTINUE;
}

double CpuSeconds() {
    struct rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
    double wall;
    double cpu;
};

Timing Run(const std::string& line, Recording* rec) {
    std::vector<char> out(ARC_OUTPUT_BUFFER_SIZE);
    SevenZipSetProgressCallback(rec ? Record : nullptr, rec);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    if (rec)
        rec->start = t0;
    const int code = SevenZip(0, line.c_str(), out.data(), uint32_t(out.size()));
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu1 = CpuSeconds();
    SevenZipSetProgressCallback(nullptr, nullptr);
    if (code != 0) {
        std::fprintf(stderr, "command failed (0x%X): %s\n%s\n", unsigned(code), line.c_str(),
                     out.data());
        std::exit(1);
    }
    return {std::chrono::duration<double>(t1 - t0).count(), cpu1 - cpu0};
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The estimate at each report after 10 %, fed the way the program feeds it: as the program
// shows it (whole seconds) and unrounded.
void EtaAccuracy(const Recording& rec, double end) {
    EtaEstimator eta;
    eta.Start(0);
    double worst = 0, worstExact = 0;
    int checked = 0, within = 0, withinExact = 0;
    double nextMark = 0.10;
    std::printf("    %-8s %-10s %-10s %-10s\n", "done", "estimate", "actual", "error");
    for (const Sample& s : rec.samples) {
        eta.Update(qint64(std::llround(s.seconds * 1000)), s.done, s.total, s.workDone,
                   s.workTotal);
        if (s.total == 0 || double(s.done) / double(s.total) < 0.10 || s.done >= s.total)
            continue;
        const double actual = end - s.seconds;
        const qint64 left = eta.SecondsLeft();
        if (left < 0 || actual < 1)
            continue;
        const double error = (double(left) - actual) / actual;
        const double errorExact = (eta.ExactSecondsLeft() - actual) / actual;
        worst = std::max(worst, std::fabs(error));
        worstExact = std::max(worstExact, std::fabs(errorExact));
        checked++;
        within += std::fabs(error) <= 0.25;
        withinExact += std::fabs(errorExact) <= 0.25;
        const double fraction = double(s.done) / double(s.total);
        if (fraction >= nextMark) {
            std::printf("    %5.0f %%  %7lld s  %7.1f s  %+6.1f %%\n", fraction * 100,
                        (long long)left, actual, error * 100);
            nextMark += 0.10;
        }
    }
    std::printf("    reports after 10 %%: %d, within +-25 %%: %d as shown (worst error %.1f %%), "
                "%d unrounded (worst %.1f %%)\n",
                checked, within, worst * 100, withinExact, worstExact * 100);
}

// What the libraries' bookkeeping and a callback that only counts cost per entry (one start,
// one 64 KiB block, one end) and per further block, timed over a million of each: the
// overhead of following a run, free of the noise of a shared machine.
void BookkeepingCost() {
    long calls = 0;
    arc::SetThreadProgressCallback(
        [](const ArcProgress*, void* user) {
            ++*static_cast<long*>(user);
            return ARC_PROGRESS_CONTINUE;
        },
        &calls);
    arc::Progress progress;
    progress.SetTotal(uint64_t(1) << 40, 1000000);
    const int n = 1000000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        progress.BeginEntry("usr/share/doc/some-package/changelog.Debian.gz");
        progress.Advance(65536);
        progress.EndEntry();
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++)
        progress.Advance(65536);
    auto t2 = std::chrono::steady_clock::now();
    arc::SetThreadProgressCallback(nullptr, nullptr);
    std::printf("bookkeeping: %.0f ns per entry, %.1f ns per further block (%ld callback calls)\n",
                std::chrono::duration<double, std::nano>(t1 - t0).count() / n,
                std::chrono::duration<double, std::nano>(t2 - t1).count() / n, calls);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--bookkeeping") {
        BookkeepingCost();
        return 0;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER WORK_FOLDER [REPEATS] [zip|7z]\n", argv[0]);
        return 2;
    }
    const std::string corpus = argv[1];
    const std::string work = argv[2];
    // 0 repeats: one run with the callback only (for the estimate).
    const int repeats = argc > 3 ? std::max(0, std::atoi(argv[3])) : 3;
    const std::string only = argc > 4 ? argv[4] : "";
    struct Config {
        const char* label;
        const char* switches;
        const char* ext;
    };
    const Config configs[] = {{"ZIP normal", "a -tzip -r", ".ZIP"},
                              {"7Z maximum", "a -t7z -mx -r", ".7Z"}};
    for (const Config& c : configs) {
        if (!only.empty() && only != (c.ext == std::string(".ZIP") ? "zip" : "7z"))
            continue;
        const std::string base = work + "/bench";
        const std::string archive = base + c.ext;
        const std::string line = std::string(c.switches) + " \"" + base + "\" \"*.*\" \"-w" +
                                 corpus + "\"";
        std::vector<double> wallWithout, wallWith, cpuWithout, cpuWith;
        Recording last;
        long calls = 0;
        for (int i = 0; i < std::max(repeats, 1); i++) {
            Timing t{};
            if (repeats > 0) {
                unlink(archive.c_str());
                t = Run(line, nullptr);
                wallWithout.push_back(t.wall);
                cpuWithout.push_back(t.cpu);
            }
            unlink(archive.c_str());
            Recording rec;
            t = Run(line, &rec);
            wallWith.push_back(t.wall);
            cpuWith.push_back(t.cpu);
            calls = rec.calls;
            last = std::move(rec);
            Sample end{t.wall, 0, 0, 0, 0};
            if (!last.samples.empty()) {
                end.done = end.total = last.samples.back().total;
                end.entriesDone = end.entriesTotal = last.samples.back().entriesTotal;
                end.workDone = end.workTotal = last.samples.back().workTotal;
            }
            last.samples.push_back(end);
        }
        const Timing test = Run("t \"" + archive + "\"", nullptr);
        const double wi = Median(wallWith), ci = Median(cpuWith);
        const double wo = repeats > 0 ? Median(wallWithout) : wi;
        const double co = repeats > 0 ? Median(cpuWithout) : ci;
        std::printf("%s (%d runs each)\n", c.label, repeats);
        std::printf("  backup without callback  %8.2f s wall  %8.2f s CPU\n", wo, co);
        std::printf("  backup with callback     %8.2f s wall  %8.2f s CPU  (%ld calls)\n", wi, ci,
                    calls);
        std::printf("  callback cost            %+7.2f %% wall  %+7.2f %% CPU\n",
                    (wi - wo) / wo * 100, (ci - co) / co * 100);
        std::printf("  check after writing      %8.2f s wall  = %.1f %% of the backup\n", test.wall,
                    test.wall / wo * 100);
        // The reports of that run, for a look at other estimates: seconds, bytes done, bytes
        // total, entries done, entries total, effort done, effort total.
        if (FILE* csv = std::fopen((work + "/reports-" + (c.ext + 1) + ".csv").c_str(), "w")) {
            for (const Sample& s : last.samples)
                std::fprintf(csv, "%.3f,%llu,%llu,%u,%u,%llu,%llu\n", s.seconds,
                             (unsigned long long)s.done, (unsigned long long)s.total,
                             s.entriesDone, s.entriesTotal, (unsigned long long)s.workDone,
                             (unsigned long long)s.workTotal);
            std::fclose(csv);
        }
        std::printf("  estimate of the time left (last run with callback):\n");
        EtaAccuracy(last, last.samples.back().seconds);
        std::fflush(stdout);
        unlink(archive.c_str());
    }
    return 0;
}
