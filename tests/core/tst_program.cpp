// The program's rules that need no window: the job list's texts, the preferences' selections
// and written keys, the autostart entry, the single-instance lock, the job commands and the
// runs driven off the GUI thread in the order of a single-threaded program.
#include "TestSupport.h"

#include "app/ArchiverWorker.h"
#include "app/JobCommands.h"
#include "app/JobListText.h"
#include "app/Preferences.h"
#include "app/RunController.h"
#include "app/Startup.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/AtomicWrite.h"
#include "platform/Autostart.h"
#include "platform/Clock.h"
#include "platform/ProfileString.h"
#include "platform/SingleInstance.h"

#include <QLockFile>
#include <QProcess>
#include <QSignalSpy>

#include <unistd.h>

// Q_DECLARE_METATYPE lets PreferenceSelections serve as a QTest column type in
// preferenceSelections_data.
Q_DECLARE_METATYPE(PreferenceSelections)

namespace {

QByteArray ReadAll(const QString& path) {
    QFile f(path);
    // An unreadable or missing file yields an empty array, the same as an empty file, so callers
    // can't tell the two apart.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A job that the stand-in archiver "runs" successfully into `target`.
BackupJob& AddRunnableJob(TestProgram& program, const QString& name) {
    // The job is daily (frequency 1, shown as "Daily" by the row texts) with a 09:00 to 17:00
    // window, and the fixed clocks at 09:30 and 10:00 used below fall inside it.
    BackupJob& job = program.AddJob(name, "7Z");
    job.SetFileSubType("COPY");
    // The target folder t/ and an archive named after the job make each recorded command contain
    // "/t/<name>\"", which the run tests search for.
    job.SetTargetDir(program.Path("t/"));
    job.SetLzhFile(name);
    job.PutFileList(program.Path("*.ini"));
    job.SetFrequency(1);
    job.SetTime("0900");
    job.SetEndTime("1700");
    return job;
}

} // namespace

class TestProgramCore : public QObject {
    Q_OBJECT

private slots:
    void twelveHourForm_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        // Hours 00 and 12 both show as 12, told apart by am and pm; other hours keep two digits,
        // so "0930" shows as "09:30 am".
        QTest::newRow("midnight") << "0000"
                                  << "12:00 am";
        QTest::newRow("quarter past midnight") << "0015"
                                               << "12:15 am";
        QTest::newRow("morning") << "0930"
                                 << "09:30 am";
        QTest::newRow("noon") << "1200"
                              << "12:00 pm";
        QTest::newRow("after noon") << "1230"
                                    << "12:30 pm";
        // 15 - 12 = 3, padded to two digits, so "1505" shows as "03:05 pm".
        QTest::newRow("afternoon") << "1505"
                                   << "03:05 pm";
        QTest::newRow("last minute") << "2359"
                                     << "11:59 pm";
    }
    void twelveHourForm() {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        QCOMPARE(joblist::TwelveHourText(stored), shown);
    }

    void rowTextsAndRefresh_data() {
        QTest::addColumn<int>("frequency");
        QTest::addColumn<int>("repeatFreq");
        QTest::addColumn<int>("repeatValue");
        QTest::addColumn<QString>("frequencyText");
        QTest::addColumn<QString>("repeatText");
        // Frequency 1, 2 and 3 name Daily, Weekly and Monthly; repeat kind 0 is "Run once", 1
        // counts minutes with a trailing blank in its text, and 2 counts hours.
        QTest::newRow("daily, once") << 1 << 0 << 0 << "Daily"
                                     << "Run once";
        QTest::newRow("weekly, minutes") << 2 << 1 << 15 << "Weekly"
                                         << "Every 15 minutes ";
        QTest::newRow("monthly, hours") << 3 << 2 << 3 << "Monthly"
                                        << "Every 3 hours";
        // Frequency 0 and repeat kind 7 have no text at all, so both columns stay empty in a new
        // row.
        QTest::newRow("no frequency, odd repeat") << 0 << 7 << 3 << ""
                                                  << "";
    }
    void rowTextsAndRefresh() {
        QFETCH(int, frequency);
        QFETCH(int, repeatFreq);
        QFETCH(int, repeatValue);
        QFETCH(QString, frequencyText);
        QFETCH(QString, repeatText);
        BackupJob job;
        job.SetJobName("Docs");
        job.SetFrequency(frequency);
        job.SetRepeatFreq(uint8_t(repeatFreq));
        job.SetRepeatValue(uint8_t(repeatValue));
        job.SetTime("0930");
        job.SetEndTime("1505");
        job.SetLastRunText("12/13/2026 08:30");
        // The six columns are name, frequency, start time, end time, repeat and last run, with
        // both times in the twelve-hour form.
        joblist::RowTexts row = joblist::NewRow(job);
        QCOMPARE(row.column[0], QString("Docs"));
        QCOMPARE(row.column[1], frequencyText);
        QCOMPARE(row.column[2], QString("09:30 am"));
        QCOMPARE(row.column[3], QString("03:05 pm"));
        QCOMPARE(row.column[4], repeatText);
        QCOMPARE(row.column[5], QString("12/13/2026 08:30"));
        // A refresh writes the new texts, but a value without a text leaves its column as it
        // was; the name stays whatever the record says.
        row.column[1] = "old frequency";
        row.column[4] = "old repeat";
        job.SetJobName("Renamed");
        job.SetTime("2359");
        joblist::RefreshRow(row, job);
        // Column 0 still reads "Docs" after the record was renamed, so RefreshRow leaves the name
        // column alone.
        QCOMPARE(row.column[0], QString("Docs"));
        QCOMPARE(row.column[1], frequencyText.isEmpty() ? QString("old frequency") : frequencyText);
        QCOMPARE(row.column[4], repeatText.isEmpty() ? QString("old repeat") : repeatText);
        // The start time changed to 2359 does reach column 2 on refresh.
        QCOMPARE(row.column[2], QString("11:59 pm"));
    }

    void panelTexts() {
        QCOMPARE(joblist::JobCountText(4), QString("4 backup jobs"));
        // The second argument capitalises "Backup".
        QCOMPARE(joblist::JobCountText(4, true), QString("4 Backup jobs"));
        QCOMPARE(joblist::SuccessText(3), QString("3 Successful"));
        // Zero still takes the plural: "0 Errors".
        QCOMPARE(joblist::ErrorText(0), QString("0 Errors"));
    }

    void desktopExecQuoting_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        // The executable path is wrapped in double quotes even when it holds no blanks.
        QTest::newRow("plain") << "/usr/bin/tavro-backup"
                               << "\"/usr/bin/tavro-backup\"";
        QTest::newRow("blanks") << "/home/u/My Apps/tavro-backup"
                                << "\"/home/u/My Apps/tavro-backup\"";
        // Inside the quotes '"', '`', '$' and '\' take a backslash; the key file then writes
        // every backslash twice. '%' is doubled so that it is no field code.
        QTest::newRow("quote") << "/opt/a\"b/x"
                               << "\"/opt/a\\\\\"b/x\"";
        QTest::newRow("dollar and backtick") << "/opt/$HOME/`x`"
                                             << "\"/opt/\\\\$HOME/\\\\`x\\\\`\"";
        // One backslash is escaped to two, and the key file doubles each, giving four.
        QTest::newRow("backslash") << "/opt/a\\b"
                                   << "\"/opt/a\\\\\\\\b\"";
        QTest::newRow("percent") << "/opt/100%/x"
                                 << "\"/opt/100%%/x\"";
        // A path with a line break, or one that is not absolute, yields an empty string instead of
        // an Exec value.
        QTest::newRow("line break refused") << "/opt/a\nb"
                                            << "";
        QTest::newRow("relative refused") << "bin/tavro-backup"
                                          << "";
    }
    void desktopExecQuoting() {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(platform::DesktopExecValue(path), exec);
    }

    void autostartFileWrittenAndRemoved() {
        QTemporaryDir config;
        // Pointing XDG_CONFIG_HOME at a temporary folder moves the autostart folder there, and
        // AutostartFilePath follows it.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString file = config.filePath("autostart/tavro-backup.desktop");
        QCOMPARE(platform::AutostartFilePath(), file);
        // The write succeeds in a fresh config folder that has no autostart folder yet, so the
        // entry's folder is created along with it.
        QVERIFY(platform::WriteAutostartEntry("/home/u/My Apps/tavro-backup"));
        const QByteArray text = ReadAll(file);
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(text.contains("\nType=Application\n"));
        QVERIFY(text.contains("\nExec=\"/home/u/My Apps/tavro-backup\"\n"));
        QString error;
        // A refused path reports its reason through the optional error string.
        QVERIFY(!platform::WriteAutostartEntry("/a\nb", &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(ReadAll(file), text); // the refused path left the entry as it was
        QVERIFY(platform::RemoveAutostartEntry());
        QVERIFY(!QFile::exists(file));
        QVERIFY(platform::RemoveAutostartEntry()); // removing what is not there is no error
        qunsetenv("XDG_CONFIG_HOME");
    }

    void preferenceSelections_data() {
        QTest::addColumn<QByteArray>("ini"); // empty: no file
        QTest::addColumn<PreferenceSelections>("shown");
        QTest::newRow("no file") << QByteArray() << PreferenceSelections{};
        // Each choice group maps 1 to button 0 and 2 to button 1; Splash and Runwindows tick their
        // boxes for 1.
        QTest::newRow("first buttons")
            << QByteArray("[Config]\nDblclick=1\nStartup=1\nMinimize=1\nSplash=1\nRunwindows=1\n"
                          "DelRecycle=1\n")
            << PreferenceSelections{0, 0, 0, 0, true, true};
        QTest::newRow("second buttons")
            << QByteArray("[Config]\nDblclick=2\nStartup=2\nMinimize=2\nSplash=0\nRunwindows=0\n"
                          "DelRecycle=2\n")
            << PreferenceSelections{1, 1, 1, 1, false, false};
        // Any other value, including 0 and text, selects no button (-1), and Splash=2 leaves its
        // box clear.
        QTest::newRow("other values select nothing")
            << QByteArray("[Config]\nDblclick=3\nStartup=x\nMinimize=0\nSplash=2\nDelRecycle=7\n")
            << PreferenceSelections{-1, -1, -1, -1, false, false};
        // A file without DelRecycle reads as 1: "Send to recycle bin".
        QTest::newRow("file without DelRecycle")
            << QByteArray("[Config]\n") << PreferenceSelections{-1, -1, -1, 0, false, false};
        // Notices are on unless turned off with 0.
        QTest::newRow("notices off")
            << QByteArray("[Config]\nNotices=0\n")
            << PreferenceSelections{-1, -1, -1, 0, false, false, false};
        // Only 0 turns notices off; text such as "no" leaves them on.
        QTest::newRow("notices damaged stay on")
            << QByteArray("[Config]\nNotices=no\n")
            << PreferenceSelections{-1, -1, -1, 0, false, false, true};
    }
    void preferenceSelections() {
        QFETCH(QByteArray, ini);
        QFETCH(PreferenceSelections, shown);
        TestProgram program;
        // Rows with an empty ini write no file, so the "no file" case reads the built-in defaults.
        if (!ini.isEmpty())
            QVERIFY(platform::WriteFileAtomically(program.Path("tavro.ini"), ini));
        // ReadPreferences loads the file into the shared program state and SelectionsFromState
        // builds the dialog's selections from that state, so this call must come first.
        ReadPreferences();
        QCOMPARE(SelectionsFromState(), shown);
    }

    void preferencesOkWritesKeysAndAutostart() {
        TestProgram program;
        QTemporaryDir config;
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        const QString autostart = config.filePath("autostart/tavro-backup.desktop");
        // Nothing selected: every group becomes 1, the boxes 0, and the entry goes.
        QVERIFY(platform::WriteAutostartEntry("/old/tavro-backup"));
        // The return is a list of problems; an empty list means nothing went wrong.
        QCOMPARE(ApplyPreferenceSelections({}, "/opt/t b/tavro-backup"), QStringList());
        QByteArray ini = ReadAll(program.Path("tavro.ini"));
        // Line endings are folded to LF so the comparison holds whichever ending the writer used.
        ini.replace("\r\n", "\n");
        // Keys are written in this fixed order, and with no selections Notices and Verify are
        // written as 1.
        QCOMPARE(ini, QByteArray("[Config]\nStartup=1\nDblclick=1\nMinimize=1\nSplash=0\n"
                                 "Runwindows=0\nDelRecycle=1\nNotices=1\nVerify=1\n"));
        QVERIFY(!QFile::exists(autostart));
        // The shared state is updated along with the file, so Dblclick reads 1 without a reload.
        QCOMPARE(State().Dblclick, std::optional<int>(1));
        QCOMPARE(State().DelRecycle, uint8_t(1));
        // Second buttons and both boxes: 2s, 1s, and the entry with the executable's path;
        // notices and the check after writing turned off.
        QCOMPARE(ApplyPreferenceSelections({1, 1, 1, 1, true, true, false, false},
                                           "/opt/t b/tavro-backup"),
                 QStringList());
        QCOMPARE(platform::ReadProfileString(program.Path("tavro.ini"), "Config", "Notices"),
                 QString("0"));
        QVERIFY(!State().Notices);
        QCOMPARE(platform::ReadProfileString(program.Path("tavro.ini"), "Config", "Verify"),
                 QString("0"));
        QVERIFY(!State().Verify);
        // Button 1 in every group is stored as 2.
        for (const char* key : {"Startup", "Dblclick", "Minimize", "DelRecycle"})
            QCOMPARE(platform::ReadProfileString(program.Path("tavro.ini"), "Config", key),
                     QString("2"));
        QCOMPARE(platform::ReadProfileString(program.Path("tavro.ini"), "Config", "Splash"),
                 QString("1"));
        QCOMPARE(State().Minimize, std::optional<int>(2));
        QVERIFY(ReadAll(autostart).contains("\nExec=\"/opt/t b/tavro-backup\"\n"));
        // A preferences file that cannot be written is reported, not passed over.
        SetProgramPaths(program.Path("missing-folder"));
        QCOMPARE(ApplyPreferenceSelections({}, "/opt/tavro-backup").size(), 1);
        qunsetenv("XDG_CONFIG_HOME");
    }

    void singleInstanceLock() {
        QTemporaryDir runtime;
        qputenv("XDG_RUNTIME_DIR", runtime.path().toUtf8());
        const QString exe = QCoreApplication::applicationFilePath();
        using R = platform::SingleInstance::Result;
        {
            platform::SingleInstance first(exe);
            QCOMPARE(first.TryAcquire(), R::Acquired);
            platform::SingleInstance second(exe);
            // A second object for the same executable in the same process is refused while the
            // first holds the lock.
            QCOMPARE(second.TryAcquire(), R::HeldByOther);
            // Another executable has a lock of its own.
            platform::SingleInstance other(TAVRO_CLI_PATH);
            // Locks are per executable path, so the CLI's path gets its own lock while the first
            // is still held.
            QCOMPARE(other.TryAcquire(), R::Acquired);
        }
        // A lock left by a process that was killed (its process no longer exists) does not
        // refuse the next start.
        QProcess child;
        child.start("sleep", {"0"});
        QVERIFY(child.waitForFinished());
        // Once the child has finished, processId() returns 0, so the test falls back to a large
        // pid assumed to be unused; either way the pid names no living process.
        const qint64 deadPid = child.processId() ? child.processId() : 999999;
        const QString lock = platform::SingleInstance::LockFilePath(exe);
        // The lock file holds the pid, application name and host name on three lines, written here
        // as if that process had taken the lock.
        QVERIFY(platform::WriteFileAtomically(
            lock, QByteArray::number(deadPid) + "\n" +
                      QCoreApplication::applicationName().toUtf8() + "\n" +
                      QSysInfo::machineHostName().toUtf8() + "\n"));
        platform::SingleInstance next(exe);
        // The owner recorded in the file is gone, so the stale lock is taken over.
        QCOMPARE(next.TryAcquire(), R::Acquired);
        qunsetenv("XDG_RUNTIME_DIR");
    }

    void missingDisplay_data() {
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("wayland");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("refused");
        QTest::newRow("nothing") << ""
                                 << ""
                                 << "" << true;
        // An X display number with no socket behind it is refused, while a display on another host
        // (host:0) is let through.
        QTest::newRow("x11 socket missing") << ":987"
                                            << ""
                                            << "" << true;
        QTest::newRow("wayland") << ""
                                 << "wayland-0"
                                 << "" << false;
        QTest::newRow("remote x") << "host:0"
                                  << ""
                                  << "" << false;
        // An explicit offscreen platform needs no display at all.
        QTest::newRow("offscreen on purpose") << ""
                                              << ""
                                              << "offscreen" << false;
    }
    void missingDisplay() {
        QFETCH(QString, display);
        QFETCH(QString, wayland);
        QFETCH(QString, platform);
        QFETCH(bool, refused);
        // MissingDisplayProblem reads the environment through the callable passed to it, so each
        // row answers DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM without touching the real
        // environment; any other name reads empty.
        const QString problem = MissingDisplayProblem([&](const char* name) {
            const QByteArray n(name);
            return n == "DISPLAY"           ? display
                   : n == "WAYLAND_DISPLAY" ? wayland
                   : n == "QT_QPA_PLATFORM" ? platform
                                            : QString();
        });
        // An empty problem means the start may go on.
        QCOMPARE(!problem.isEmpty(), refused);
        if (refused) {
            // The refusal is a single line that names tavro-cli.
            QVERIFY(!problem.contains('\n'));
            QVERIFY(problem.contains("tavro-cli"));
        }
    }

    void deleteRemovesJobAndHistoryButNotArchives() {
        TestProgram program;
        program.AddJob("one", "ZIP");
        program.AddJob("two", "ZIP");
        // SaveJob takes the 1-based slot of the job in the table.
        QVERIFY(SaveJob(1));
        QVERIFY(SaveJob(2));
        QVERIFY(platform::WriteFileAtomically(program.Path("Jobs/one.bda"), "[History]\r\n"));
        QVERIFY(platform::WriteFileAtomically(program.Path("one.ZIP"), "archive"));
        // Deleting slot 1 removes its .tvj and .bda files but leaves the archive alone.
        const jobcmd::Result r = jobcmd::DeleteJob(1);
        QVERIFY(r.ok);
        QVERIFY(!QFile::exists(program.Path("Jobs/one.tvj")));
        QVERIFY(!QFile::exists(program.Path("Jobs/one.bda")));
        QVERIFY(QFile::exists(program.Path("one.ZIP")));
        QCOMPARE(int(State().JobCount()), 1); // reloaded from the files
        // After the reload the second job moves up into slot 1.
        QCOMPARE(State().JobTable.At(1).JobName(), QString("two"));
        // A job whose file is already gone: nothing is deleted.
        QVERIFY(QFile::remove(program.Path("Jobs/two.tvj")));
        // Slot 1 now holds "two", whose file is already gone.
        const jobcmd::Result gone = jobcmd::DeleteJob(1);
        QVERIFY(!gone.ok);
        QCOMPARE(gone.message, QString("File no found to delete"));
        QCOMPARE(int(State().JobCount()), 1);
    }

    void renameAndEnabledSaveTheJob() {
        TestProgram program;
        program.AddJob("Daily docs", "ZIP");
        QVERIFY(SaveJob(1));
        // An empty name is refused and the old name stays.
        QCOMPARE(jobcmd::RenameJob(1, "").message,
                 QString("You must have to specify a valid name"));
        QCOMPARE(State().JobTable.At(1).JobName(), QString("Daily docs"));
        QVERIFY(jobcmd::RenameJob(1, "Papers").ok);
        // The file keeps its name; the name inside it changes.
        QCOMPARE(
            platform::ReadProfileString(program.Path("Jobs/Daily docs.tvj"), "Config", "JobName"),
            QString("Papers"));
        // ToggleEnabled flips the flag and saves it at once, writing 0 into the file.
        QVERIFY(jobcmd::ToggleEnabled(1).ok);
        QVERIFY(!State().JobTable.At(1).Enabled());
        QCOMPARE(
            platform::ReadProfileString(program.Path("Jobs/Daily docs.tvj"), "Config", "Enabled"),
            QString("0"));
    }

    void newJobNeverOverwritesAnother() {
        TestProgram program;
        program.AddJob("Docs", "ZIP");
        QVERIFY(SaveJob(1));
        BackupJob pending;
        pending.SetJobName("docs");
        pending.SetJobFileName("docs");
        int index = 0;
        // "docs" clashes with the saved "Docs" regardless of case, so nothing is added and index
        // stays 0.
        QVERIFY(!jobcmd::AddNewJob(pending, &index).ok);
        QCOMPARE(index, 0);
        QCOMPARE(int(State().JobCount()), 1);
        pending.SetJobName("Photos");
        pending.SetJobFileName("Photos");
        pending.SetEnabled(false);
        pending.SetLastRunText("stale");
        // The accepted job goes into slot 2, becomes the current job, and is enabled with no
        // last-run text, whatever the pending copy held.
        QVERIFY(jobcmd::AddNewJob(pending, &index).ok);
        QCOMPARE(index, 2);
        QCOMPARE(State().CurrentJob, 2);
        QVERIFY(State().JobTable.At(2).Enabled());
        QVERIFY(State().JobTable.At(2).LastRunText().isEmpty());
        QVERIFY(QFile::exists(program.Path("Jobs/Photos.tvj")));
    }

    void editedJobKeepsWhatARunWroteMeanwhile() {
        TestProgram program;
        BackupJob& job = program.AddJob("Docs", "ZIP");
        // The copy plays the edit dialog's part, while job remains the record in the table.
        BackupJob copy = job; // the dialog's copy
        copy.SetTargetDir("/elsewhere/");
        // A scheduled run ends while the dialog is open.
        job.SetLastRun("202612130900");
        job.SetLastRunText("12/13/2026 09:00");
        // TakeEditedJob takes the dialog's fields but keeps the last-run values from the table, so
        // the run that ended meanwhile is not undone.
        QVERIFY(jobcmd::TakeEditedJob(1, copy).ok);
        QCOMPARE(State().JobTable.At(1).TargetDir(), QString("/elsewhere/"));
        QCOMPARE(State().JobTable.At(1).LastRun(), QString("202612130900"));
        QCOMPARE(State().JobTable.At(1).LastRunText(), QString("12/13/2026 09:00"));
    }

    void clearLogEmptiesOrCreates() {
        TestProgram program;
        // ClearLog creates an empty log when none exists and empties one that already has entries.
        QVERIFY(jobcmd::ClearLog().ok);
        QVERIFY(QFile::exists(program.Path("jobslog.txt")));
        QVERIFY(platform::WriteFileAtomically(program.Path("jobslog.txt"), "old entries"));
        QVERIFY(jobcmd::ClearLog().ok);
        QCOMPARE(ReadAll(program.Path("jobslog.txt")), QByteArray());
    }

    void tickRunsDueJobsOneAfterAnotherOffThisThread() {
        TestProgram program;
        QDir().mkpath(program.Path("t"));
        AddRunnableJob(program, "one");
        // Job two is disabled, so only one and three should run.
        AddRunnableJob(program, "two").SetEnabled(false);
        AddRunnableJob(program, "three");
        for (int i = 1; i <= 3; ++i)
            QVERIFY(SaveJob(uint8_t(i)));
        // Tick starts nothing while TimerActive is false, as the end of this test shows, so it is
        // set first.
        State().TimerActive = true;
        // ScopedFixedClock pins the program's clock to 09:30 on 2026-12-13 for this scope;
        // clock.Set moves it later.
        platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(9, 30)));
        ArchiverWorker worker;
        // RunController hands each run to the worker and reports each finish through RunCompleted,
        // whose first argument is the job's slot.
        RunController runs(&worker);
        QSignalSpy completed(&runs, &RunController::RunCompleted);
        // In this test Tick returns false while a run is in progress, and true when idle even if
        // nothing was due.
        QVERIFY(runs.Tick());
        // The first run is on the worker: the tick is not entered again meanwhile.
        QVERIFY(runs.Busy());
        QVERIFY(!runs.Tick());
        // qWaitFor spins the event loop, letting queued signals from the worker arrive, until
        // Busy() is false or 10 s have passed.
        QVERIFY(QTest::qWaitFor([&] { return !runs.Busy(); }, 10000));
        // Two completions arrive in slot order, 1 then 3: the disabled slot 2 is skipped and the
        // runs go one after another.
        QCOMPARE(completed.count(), 2);
        QCOMPARE(completed.at(0).at(0).toInt(), 1);
        QCOMPARE(completed.at(1).at(0).toInt(), 3);
        const QStringList commands = program.Commands();
        QCOMPARE(commands.size(), 2);
        QVERIFY(commands[0].contains("/t/one\""));
        QVERIFY(commands[1].contains("/t/three\""));
        QCOMPARE(State().SuccessCount, qint64(2));
        // The observer heard of changes to slots 1 and 3 only.
        QCOMPARE(program.observer.changed, (QList<int>{1, 3}));
        // Stamped before the run, saved: the next tick finds nothing due.
        QCOMPARE(platform::ReadProfileString(JobFilePath("three"), "Config", "LastRun"),
                 QString("202612130930"));
        // 202612130930 is the fixed clock as year, month, day, hour and minute; with that stamp
        // saved, this tick at the same minute starts nothing and the command count stays at 2.
        QVERIFY(runs.Tick());
        QVERIFY(!runs.Busy());
        QCOMPARE(program.Commands().size(), 2);
        // With the timer inactive nothing runs.
        State().TimerActive = false;
        // The clock moves to the next day, when the daily jobs would be due again, so only the
        // inactive timer keeps them from starting.
        clock.Set(QDateTime(QDate(2026, 12, 14), QTime(9, 30)));
        QVERIFY(runs.Tick());
        QVERIFY(!runs.Busy());
    }

    void backupNowWaitsForTheTickAndSurvivesAReload() {
        TestProgram program;
        QDir().mkpath(program.Path("t"));
        AddRunnableJob(program, "a");
        // b and c have frequency 0 and never become due, so only Backup now can run them.
        AddRunnableJob(program, "b").SetFrequency(0); // never due
        AddRunnableJob(program, "c").SetFrequency(0);
        for (int i = 1; i <= 3; ++i)
            QVERIFY(SaveJob(uint8_t(i)));
        State().TimerActive = true;
        platform::ScopedFixedClock clock(QDateTime(QDate(2026, 12, 13), QTime(10, 0)));
        ArchiverWorker worker;
        RunController runs(&worker);
        // This tick starts a, so the worker is busy for what follows.
        QVERIFY(runs.Tick()); // "a" is due
        // An empty list of slots is refused.
        QVERIFY(!runs.BackupNow({}));
        // Slots 3 and 2 are accepted and queued behind a even though a run is in progress.
        QVERIFY(runs.BackupNow({3, 2}));
        // The job file of "a" vanishes and the table is reloaded while "a" runs: its run
        // still counts, but nothing brings its file back.
        QVERIFY(QFile::remove(JobFilePath("a")));
        // LoadJobs rebuilds the table from the job files, so without a's file b moves to slot 1
        // and c to slot 2.
        LoadJobs();
        QVERIFY(QTest::qWaitFor([&] { return !runs.Busy(); }, 10000));
        const QStringList commands = program.Commands();
        // Three commands: a first, then b before c, although the request listed slot 3 first.
        QCOMPARE(commands.size(), 3);
        QVERIFY(commands[0].contains("/t/a\""));
        QVERIFY(commands[1].contains("/t/b\""));
        QVERIFY(commands[2].contains("/t/c\""));
        QVERIFY(!QFile::exists(JobFilePath("a")));
        // a's run still counts as a success after its file vanished.
        QCOMPARE(State().SuccessCount, qint64(3));
        // Backup now stamps after the run, in the slots the jobs have after the reload.
        QCOMPARE(platform::ReadProfileString(JobFilePath("c"), "Config", "LastRun"),
                 QString("202612131000"));
        // c now sits in slot 2.
        QCOMPARE(State().JobTable.At(2).JobName(), QString("c"));
    }
};

QTEST_GUILESS_MAIN(TestProgramCore)
#include "tst_program.moc"
