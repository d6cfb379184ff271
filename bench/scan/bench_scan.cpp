// The pre-backup scan against a plain pass over the same tree, and the cost of a schedule tick.
//
//   bench_scan DIR
//
// 1. scan: ScanJobFiles over one source DIR/*.* with sub-folders, as a backup run does it.
// 2. baseline: a plain walk (nftw) that opens and closes every regular file once.
// 3. tick: a schedule tick over 255 enabled jobs of which none is due, CPU time per tick.
// Each of 1 and 2 runs three times in alternation; the best time of each is reported.
#include "app/ProgramState.h"
#include "backup/FileCollection.h"
#include "platform/Clock.h"
#include "scheduler/Scheduler.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

long PeakRssKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    long kb = 0;
    char line[256];
    while (f && std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1)
            break;
    if (f)
        std::fclose(f);
    return kb;
}

long gFiles = 0;
int Visit(const char* path, const struct stat*, int type, FTW*) {
    if (type == FTW_F) {
        const int fd = ::open(path, O_RDONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        ++gFiles;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_scan DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    auto job = std::make_unique<BackupJob>();
    job->SetIncludeSubdir(true);
    job->PutFileList(dir + QStringLiteral("/*.*"));
    State().JobTable.Append(std::move(job));

    double bestScan = 1e9, bestBase = 1e9;
    int scanned = 0;
    const long rssBefore = PeakRssKb();
    for (int round = 0; round < 3; ++round) {
        double t = Seconds(CLOCK_MONOTONIC);
        scanned = ScanJobFiles(State().JobTable.At(1)).fileCount;
        bestScan = std::min(bestScan, Seconds(CLOCK_MONOTONIC) - t);
        t = Seconds(CLOCK_MONOTONIC);
        gFiles = 0;
        nftw(argv[1], Visit, 64, FTW_PHYS);
        bestBase = std::min(bestBase, Seconds(CLOCK_MONOTONIC) - t);
    }
    const long rssAfter = PeakRssKb();
    std::printf("files: scan %d, plain walk %ld\n", scanned, gFiles);
    std::printf("scan:       %.3f s\nplain walk: %.3f s\nratio:      %.2fx (target <= 2x)\n",
                bestScan, bestBase, bestScan / bestBase);
    std::printf("peak memory growth over the runs: %ld kB\n", rssAfter - rssBefore);

    // A tick over 255 jobs of which none is due (each ran today already).
    State().JobTable.Clear();
    for (int i = 0; i < 255; ++i) {
        auto j = std::make_unique<BackupJob>();
        j->SetEnabled(true);
        j->SetFrequency(1 + i % 3);
        j->SetDayofWeek(QStringLiteral("1234567"));
        j->SetDayofMonth(QString::number(QDate::currentDate().day()));
        j->SetTime(QStringLiteral("0000"));
        j->SetEndTime(QStringLiteral("2359"));
        j->SetRepeatFreq(uint8_t(i % 2));
        j->SetRepeatValue(30);
        j->SetLastRun(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmm")));
        State().JobTable.Append(std::move(j));
    }
    State().TimerActive = true;
    const int ticks = 2000;
    int ran = 0;
    const double c0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < ticks; ++i)
        ran += ScheduleTick();
    const double perTick = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - c0) / ticks;
    std::printf("tick over 255 jobs, none due: %.1f us CPU per tick (target < 1000 us); ran %d\n",
                perTick * 1e6, ran);
    return 0;
}
