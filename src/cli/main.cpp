// tavro-cli: runs and checks backup jobs without a display, over the same core as the program.
#include "app/ProgramState.h"
#include "app/Startup.h"
#include "app/Warnings.h"
#include "backup/ArchiverLibrary.h"
#include "backup/BackupRun.h"
#include "backup/RunProgress.h"
#include "jobs/BackupJob.h"
#include "platform/Clock.h"
#include "platform/ProgramFolder.h"
#include "scheduler/Scheduler.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTextStream>

#include <csignal>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Each call returns the same stream, created on first use; text stays buffered until it is
// flushed, which is why every writer below flushes before anything else may touch the terminal.
QTextStream& Out() {
    static QTextStream out(stdout);
    return out;
}
QTextStream& Err() {
    static QTextStream err(stderr);
    return err;
}

// Every malformed command line ends here with exit status 2, so callers can simply return Usage();
// only --help discards that value and returns 0.
int Usage() {
    Err() << "usage: tavro-cli [--home DIR] [--library-folder DIR] [--no-verify] COMMAND\n"
             "commands:\n"
             "  jobs           list the jobs with their schedule, due state and last run\n"
             "  run NAME...    back up the named jobs now (stamped, saved and logged)\n"
             "  tick           one schedule tick at the current time\n"
             "  status         each job's last success, last failure and whether it is stale;\n"
             "                 exit status 1 when an enabled job is stale or its last run\n"
             "                 failed (or a job file could not be read), 0 otherwise\n"
             "options:\n"
             "  --home DIR            the program folder holding Jobs/ and the log\n"
             "                        (default: the program's own folder)\n"
             "  --library-folder DIR  where the archiver libraries are (default: beside this "
             "program)\n"
             "  --no-verify           do not test each archive after writing it\n"
             "Ctrl-C stops the backup in progress: the archive is left as it was.\n";
    Err().flush();
    return 2;
}

// Frequencies 1, 2 and 3 are daily, weekly and monthly, and any other value prints "never". For
// example, weekly with no day, 08:00 to 18:00, RepeatFreq 2 and RepeatValue 3 gives "weekly on no
// day 08:00-18:00 every 3 h"; RepeatFreq 1 would give "min".
QString Schedule(const BackupJob& job) {
    QString when;
    switch (job.Frequency()) {
    case 1:
        when = QStringLiteral("daily");
        break;
    case 2:
        when = QStringLiteral("weekly on ") +
               (job.DayofWeek().isEmpty() ? QStringLiteral("no day") : job.DayofWeek());
        break;
    case 3:
        when = QStringLiteral("monthly on day ") + job.DayofMonth();
        break;
    default:
        when = QStringLiteral("never");
        break;
    }
    when += QStringLiteral(" %1-%2").arg(job.Time(), job.EndTime());
    if (job.RepeatFreq() > 0)
        when += QStringLiteral(" every %1 %2")
                    .arg(job.RepeatValue())
                    .arg(job.RepeatFreq() == 1 ? "min" : "h");
    return when;
}

// Index of the job with this name (JobName first, then JobFileName), or 0.
int FindJob(const QString& name) {
    // There are two passes, so a match on a display name beats a match on a file name: if job 3's
    // JobName equals job 1's JobFileName, job 3 is returned. Indices start at 1, which leaves 0
    // free to mean not found.
    const ProgramState& s = State();
    for (int i = 1; i <= s.JobCount(); ++i)
        if (s.JobTable.At(i).JobName() == name)
            return i;
    for (int i = 1; i <= s.JobCount(); ++i)
        if (s.JobTable.At(i).JobFileName() == name)
            return i;
    return 0;
}

// The runs' monitor. Ctrl-C asks it to stop (an atomic store, safe in a signal handler); a
// second Ctrl-C ends the program at once.
RunMonitor gMonitor;

// The handler only stores the atomic flag; the run notices it through its progress callback or
// before the library is called.
extern "C" void OnInterrupt(int) {
    gMonitor.RequestStop();
}

void CatchInterrupt() {
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    // SA_RESETHAND restores the default action after the first delivery, so a second SIGINT ends
    // the process.
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

// One line of progress, rewritten in place, on a terminal only.
class ProgressLine {
public:
    explicit ProgressLine(bool terminal) : terminal_(terminal) {}
    // The width is the terminal's columns less one, or 79 when ioctl fails or reports 10 columns
    // or fewer. A longer summary is cut to width-3 characters plus "...". Padding to the previous
    // length blanks out leftovers: after a 60-character line, a 45-character one is followed by 15
    // spaces. The trailing '\r' leaves the cursor at the line's start.
    void Show(const RunProgress& p) {
        if (!terminal_)
            return;
        struct winsize ws {};
        const int width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10
                              ? int(ws.ws_col) - 1
                              : 79;
        QString text = p.Summary();
        if (text.size() > width)
            text = text.left(width - 3) + QStringLiteral("...");
        Out() << '\r' << text.leftJustified(shown_) << '\r';
        Out().flush();
        shown_ = int(text.size());
    }
    // This overwrites exactly the characters last shown, and resetting shown_ to 0 makes a second
    // call do nothing.
    void Clear() {
        if (!terminal_ || shown_ == 0)
            return;
        Out() << '\r' << QString(shown_, u' ') << '\r';
        Out().flush();
        shown_ = 0;
    }

private:
    bool terminal_;
    int shown_ = 0;
};

// Tells on stderr what a failed run's log entry says, and when the log itself could not be
// written, why: a headless user must see the reason somewhere.
class ReportingObserver : public CoreObserver {
public:
    ProgressLine* line = nullptr;
    // Every job gets the same global monitor. Its stop flag is never cleared in this program, so
    // one Ctrl-C holds for the rest of the invocation.
    RunMonitor* RunMonitorFor(int) override { return &gMonitor; }
    void RunFinished(int) override {
        if (line)
            line->Clear();
    }
    // An invalid index prints an empty name rather than failing. The progress line is cleared
    // first because it shares the terminal with stderr.
    void RunReported(int index, bool success, const QString& message,
                     const QString& logError) override {
        const ProgramState& s = State();
        const QString name = s.JobTable.IsValid(index) ? s.JobTable.At(index).JobName() : QString();
        if (line)
            line->Clear();
        if (!success && !message.isEmpty())
            Err() << "tavro-cli: " << name << ": " << message << "\n";
        if (!logError.isEmpty())
            Err() << "tavro-cli: " << name << ": the log could not be written: " << logError
                  << "\n";
        Err().flush();
    }
};

// An invalid time, meaning no such run is known, prints as "never".
QString When(const QDateTime& t) {
    return t.isValid() ? t.toString(QStringLiteral("yyyy-MM-dd hh:mm")) : QStringLiteral("never");
}

// One line per job; 1 when an enabled job is stale or failing or a job file was skipped.
int Status() {
    // Failing is counted only for enabled jobs, while stale is counted whenever JobHealthOf
    // reports it. A job can be listed with several states, such as "disabled, failing".
    const ProgramState& s = State();
    int stale = 0, failing = 0;
    for (int i = 1; i <= s.JobCount(); ++i) {
        const BackupJob& job = s.JobTable.At(i);
        const JobHealth h = JobHealthOf(i);
        QStringList state;
        if (!job.Enabled())
            state << QStringLiteral("disabled");
        if (h.stale) {
            ++stale;
            state << QStringLiteral("stale (no success since %1, limit %2 days)")
                         .arg(When(h.since))
                         .arg(*h.thresholdDays);
        }
        if (h.failing) {
            if (job.Enabled())
                ++failing;
            state << QStringLiteral("failing");
        }
        if (state.isEmpty())
            state << QStringLiteral("ok");
        QString failure = When(h.lastFailure);
        if (h.lastFailure.isValid() && !h.failureReason.isEmpty())
            failure += QStringLiteral(" (") + h.failureReason + u')';
        Out() << job.JobName() << "\tlast success: " << When(h.lastSuccess)
              << "\tlast failure: " << failure << "\t" << state.join(QStringLiteral(", ")) << "\n";
    }
    Out().flush();
    // The exit status is 0 only with no stale job, no failing job and no load problem; in every
    // other case a summary goes to stderr and the status is 1.
    if (stale + failing == 0 && s.LoadProblems.isEmpty())
        return 0;
    Err() << "tavro-cli: " << stale << " job(s) stale, " << failing << " failing";
    if (!s.LoadProblems.isEmpty())
        Err() << ", " << s.LoadProblems.size() << " settings file(s) not read";
    Err() << "\n";
    Err().flush();
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    QString home;
    bool verify = true;
    // Options are read only before the command, stopping at the first argument that does not start
    // with "--". A --home or --library-folder with no value falls through to Usage. Values are
    // made absolute against the current folder.
    while (!args.isEmpty() && args.first().startsWith(QStringLiteral("--"))) {
        const QString opt = args.takeFirst();
        if (opt == u"--no-verify") {
            verify = false;
        } else if ((opt == u"--home" || opt == u"--library-folder") && !args.isEmpty()) {
            const QString value = QFileInfo(args.takeFirst()).absoluteFilePath();
            if (opt == u"--home")
                home = value;
            else
                ArchiverLibrary::SetSearchFolder(value);
        } else if (opt == u"--help") {
            Usage();
            return 0;
        } else {
            return Usage();
        }
    }
    if (args.isEmpty())
        return Usage();
    const QString command = args.takeFirst();
    if (command != u"jobs" && command != u"run" && command != u"tick" && command != u"status")
        return Usage();
    // "run" needs at least one name and the other commands take none; the two sides are equal
    // exactly when either rule is broken.
    if ((command == u"run") == args.isEmpty())
        return Usage();

    if (home.isEmpty())
        home = platform::ProgramFolder();
    if (!QFileInfo(home).isDir()) {
        Err() << "tavro-cli: no such folder: " << home << "\n";
        return 1;
    }
    ReportingObserver reporter;
    ProgressLine progressLine(isatty(STDOUT_FILENO) == 1);
    reporter.line = &progressLine;
    // This is called on the run's thread, at most every 100 ms and on each phase change, and
    // redraws the single progress line.
    gMonitor.onProgress = [&progressLine](const RunProgress& p) { progressLine.Show(p); };
    State().Observer = &reporter;
    StartCore(QDir::cleanPath(home));
    ProgramState& s = State();
    // Set after StartCore, so the option replaces whatever the core loaded for this invocation.
    if (!verify)
        s.Verify = false;
    for (const QString& problem : s.LoadProblems)
        Err() << "tavro-cli: " << problem << "\n";
    Err().flush();

    // status and jobs return before CatchInterrupt, so Ctrl-C during them keeps the default action
    // and ends the process.
    if (command == u"status")
        return Status();

    if (command == u"jobs") {
        const QDateTime now = platform::Now();
        for (int i = 1; i <= s.JobCount(); ++i) {
            const BackupJob& job = s.JobTable.At(i);
            Out() << job.JobName() << "\t" << job.FileType() << "\t" << Schedule(job) << "\t"
                  << (job.Enabled() ? (IsJobDue(job, now) ? "due" : "not due") : "disabled") << "\t"
                  << "last run: "
                  << (job.LastRunText().isEmpty() ? QStringLiteral("never") : job.LastRunText())
                  << "\n";
        }
        return 0;
    }

    // The handler is installed only for the commands that can start backups.
    CatchInterrupt();
    if (command == u"run") {
        QList<int> rows;
        for (const QString& name : args) {
            const int index = FindJob(name);
            // An unknown name stops the program before any job runs, with exit status 1.
            if (index == 0) {
                Err() << "tavro-cli: no job named " << name << "\n";
                return 1;
            }
            rows.append(index);
        }
        BackupNow(rows);
    } else {
        s.TimerActive = true;
        ScheduleTick();
    }
    // Clear the progress line before the summary, so the summary does not share a line with
    // leftover progress text.
    progressLine.Clear();
    Out() << s.SuccessCount << " Successful, " << s.ErrorCount << " Errors\n";
    Out().flush();
    // A stop is checked before the error count, so a stopped invocation exits with 130 (128 plus
    // SIGINT's number, as shells report it) even when other runs failed.
    if (gMonitor.StopRequested()) {
        Err() << "tavro-cli: stopped by the user; archives were left as they were\n";
        Err().flush();
        return 130;
    }
    if (s.ErrorCount > 0) {
        Err() << "tavro-cli: " << s.ErrorCount << " backup(s) failed; see " << s.ProgramFolder
              << "/jobslog.txt\n";
        return 1;
    }
    return 0;
}
