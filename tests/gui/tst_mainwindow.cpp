// The main window, the tray's timer window and the Preferences dialog, driven through their
// real widgets offscreen: list texts and refreshes, status panels and their double-clicks,
// each command's effect on the job table and the files, the Preferences dialog's selections
// and written keys, Exit answered No and Yes. Run at scale 1 and 2 (layout checks).
#include "JobListModel.h"
#include "MainWindow.h"
#include "PreferencesDialog.h"
#include "RestoreWindows.h"
#include "TimerWindow.h"
#include "WindowHooks.h"
#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "app/RunController.h"
#include "app/Startup.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/AtomicWrite.h"
#include "platform/ProfileString.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Returns the whole file, or an empty array when it cannot be opened, so a missing file and an
// emptied one compare the same; logHelpAndViews relies on this after the log is cleared.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs `act` on the next modal window (message box or dialog) as soon as it shows.
void OnNextModal(std::function<void(QWidget*)> act) {
    // The polling must be armed before the command that opens the modal, because that command only
    // returns once the modal is answered; ticks then come from the modal's own event loop.
    auto* timer = new QTimer;
    timer->setInterval(10);
    // Ticks with no modal showing do nothing, so polling goes on until one appears; the timer is
    // heap-allocated because it outlives this function, and it deletes itself after firing.
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        // Stopping before act runs matters: act may click a button that opens the next modal, and
        // a timer still running would fire act a second time.
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

// Answers the next message box with `button` and keeps its text.
void Answer(QMessageBox::StandardButton button, QString* text = nullptr) {
    // The text is copied before the click, because the click closes the box; a modal that is not a
    // QMessageBox fails QVERIFY without being clicked.
    OnNextModal([button, text](QWidget* w) {
        auto* box = qobject_cast<QMessageBox*>(w);
        QVERIFY(box);
        if (text)
            *text = box->text();
        QTest::mouseClick(box->button(button), Qt::LeftButton);
    });
}

// Every job file gets the same [Config] head (name, ZIP type, /tmp/ target), and `extra` is
// appended in that same section, so it must hold whole "Key=value\n" lines.
void WriteJob(const QString& folder, const QString& name, const QByteArray& extra) {
    QVERIFY(platform::WriteFileAtomically(folder + "/Jobs/" + name + ".tvj",
                                          "[Config]\nJobName=" + name.toUtf8() +
                                              "\nFileType=ZIP\nTargetDir=/tmp/\n" + extra));
}

} // namespace

// Each slot starts from init's two-job folder and a freshly loaded tray window. The windows,
// controller and worker are held here so that cleanup can destroy them in an order where no object
// outlives what it points to.
class TestMainWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home_;
    // Handed by raw pointer to runs_, which in turn goes to the TimerWindow, so it must be
    // destroyed after both, as cleanup does.
    std::unique_ptr<ArchiverWorker> worker_;
    std::unique_ptr<RunController> runs_;
    std::unique_ptr<TimerWindow> timerForm_;
    // Records each URL, help page and about request in order, instead of opening anything, through
    // the services replaced in init.
    QStringList opened_;
    // Counts calls to the replaced quit function, so Exit can be checked without ending the test
    // process.
    int quits_ = 0;

    // Always fetched through the tray window, which can replace the main window
    // (minimizeToTrayPerPreference closes one and gets a fresh one), so the pointer is never kept.
    MainWindow* Main() { return timerForm_->Main(); }
    QTreeView* List() { return Main()->findChild<QTreeView*>("lvMain"); }
    QLabel* Panel(const char* name) { return Main()->findChild<QLabel*>(name); }
    QString Home(const QString& rel) const { return home_->filePath(rel); }
    // Reads the display text from the model, not the view, so it does not depend on column widths
    // or on the current view mode.
    QString Cell(int row, int column) {
        return List()->model()->index(row, column).data().toString();
    }
    // Clicks the centre of the row's first cell so the selection goes through the view's own mouse
    // handling; in enabledFollowsTheClickedRow, view row 1 becomes State().CurrentJob 2.
    void ClickRow(int row) {
        const QRect r = List()->visualRect(List()->model()->index(row, 0));
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, r.center());
    }
    void ClickToolButton(const char* name) {
        auto* b = Main()->findChild<QToolButton*>(name);
        QVERIFY(b);
        QTest::mouseClick(b, Qt::LeftButton);
    }

private slots:
    // The order matters: state is reset and paths set before jobs are written and loaded, and the
    // services and quit function are replaced before the windows are built, so no browser, help
    // viewer or real quit is ever reached.
    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        ResetProgramState();
        SetProgramPaths(home_->path());
        QDir().mkpath(Home("Jobs"));
        // Alpha is enabled, Frequency 1, 0930 to 1505, repeat value 15; listShowsTheJobTable
        // expects "Daily", "09:30 am", "03:05 pm" and "Every 15 minutes " from these keys.
        WriteJob(home_->path(), "Alpha",
                 "Enabled=1\nFrequency=1\nTime=0930\nEndTime=1505\nRepeatFreq=1\nRepeatValue=15\n");
        // Beta is disabled and carries a LastRun stamp, so its last-run cell has text from the
        // file alone; it is expected to show "12:00 am", "12:00 pm" and "Every 3 hours".
        WriteJob(home_->path(), "Beta",
                 "Enabled=0\nFrequency=2\nDayofWeek=17\nTime=0000\nEndTime=1200\nRepeatFreq=2\n"
                 "RepeatValue=3\nLastRun=202612130830\n");
        // Both files must load, and the row checks below depend on Alpha coming before Beta.
        QCOMPARE(LoadJobs(), 2);
        // Every slot starts with the timer on, which panelsDoubleClicks turns off and back on.
        State().TimerActive = true;
        opened_.clear();
        quits_ = 0;
        MainWindow::DefaultServices().openUrl = [this](const QUrl& url) {
            opened_ << url.toString();
            return true;
        };
        MainWindow::DefaultServices().openHelp = [this](QWidget*, const QString& page) {
            opened_ << "help:" + page;
            return true;
        };
        MainWindow::DefaultServices().showAbout = [this](QWidget*) { opened_ << "about"; };
        TimerWindow::QuitFunction() = [this] { ++quits_; };
        worker_ = std::make_unique<ArchiverWorker>();
        runs_ = std::make_unique<RunController>(worker_.get());
        timerForm_ = std::make_unique<TimerWindow>(runs_.get(), true);
        // Set just before Load; with this value and a tray, the test expects the main window to be
        // visible straight after Load.
        State().Startup = 1;
        timerForm_->Load();
        QVERIFY(Main()->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(Main()));
    }
    void cleanup() {
        // Windows first, then the controller, then the worker, each before the object it was
        // given; only after that are the state and the temporary folder dropped.
        timerForm_.reset();
        runs_.reset();
        worker_.reset();
        // Slots install hooks that capture their locals by reference; clearing them keeps a later
        // slot from calling into a finished one.
        ui::Hooks() = {};
        ResetProgramState();
        home_.reset();
    }

    // Checks headers, cell texts and panel texts against the two job files written by init.
    void listShowsTheJobTable() {
        QCOMPARE(List()->model()->rowCount(), 2);
        const QStringList headers = {"Job Name",  "Frequency", "Start time",
                                     "Stop time", "Repeat",    "Last run"};
        for (int c = 0; c < 6; ++c)
            QCOMPARE(List()->model()->headerData(c, Qt::Horizontal).toString(), headers[c]);
        QCOMPARE(Cell(0, 0), QString("Alpha"));
        QCOMPARE(Cell(0, 1), QString("Daily"));
        QCOMPARE(Cell(0, 2), QString("09:30 am"));
        QCOMPARE(Cell(0, 3), QString("03:05 pm"));
        QCOMPARE(Cell(0, 4), QString("Every 15 minutes "));
        QCOMPARE(Cell(1, 2), QString("12:00 am"));
        QCOMPARE(Cell(1, 3), QString("12:00 pm"));
        QCOMPARE(Cell(1, 4), QString("Every 3 hours"));
        QVERIFY(!Cell(1, 5).isEmpty()); // rebuilt from LastRun
        QCOMPARE(Panel("panelJobs")->text(), QString("2 backup jobs"));
        QCOMPARE(Panel("panelSuccess")->text(), QString("0 Successful"));
        QCOMPARE(Panel("panelErrors")->text(), QString("0 Errors"));
        QCOMPARE(Panel("panelTimer")->toolTip(),
                 QString("Double click to enable or disable the main timer"));
        // A refresh after a run: the stamp shows, the texts of other columns stay.
        State().JobTable.At(1).SetLastRunText("12/13/2026 09:45");
        // Only the changed job is refreshed, and the texts of its other columns must survive the
        // refresh.
        Main()->JobChanged(1);
        QCOMPARE(Cell(0, 5), QString("12/13/2026 09:45"));
        // Every cell is readable by a screen reader with its column's name.
        QCOMPARE(List()->model()->index(0, 1).data(Qt::AccessibleTextRole).toString(),
                 QString("Frequency: Daily"));
    }

    // Each panel is driven by mouse or keyboard, and the counters in State are checked along with
    // the texts.
    void panelsDoubleClicks() {
        State().SuccessCount = 5;
        State().ErrorCount = 7;
        // Only the texts are set here; the counters are set separately above so that a reset can
        // be seen in both.
        Main()->StatusPanelChanged(3, "5 Successful");
        Main()->StatusPanelChanged(4, "7 Errors");
        // Double-clicking the jobs panel resets nothing; its text stays the job count.
        QTest::mouseDClick(Panel("panelJobs"), Qt::LeftButton);
        QCOMPARE(Panel("panelJobs")->text(), QString("2 backup jobs"));
        // Resetting the success panel zeroes SuccessCount alone; ErrorCount must keep its 7 until
        // its own panel is reset.
        QTest::mouseDClick(Panel("panelSuccess"), Qt::LeftButton);
        QCOMPARE(Panel("panelSuccess")->text(), QString("0 Successful"));
        QCOMPARE(State().SuccessCount, qint64(0));
        QCOMPARE(State().ErrorCount, qint64(7));
        // The keyboard does the same: Enter on the focused panel.
        Panel("panelErrors")->setFocus();
        QTest::keyClick(Panel("panelErrors"), Qt::Key_Return);
        QCOMPARE(Panel("panelErrors")->text(), QString("0 Errors"));
        QCOMPARE(State().ErrorCount, qint64(0));
        // Panel 2 toggles the timer everywhere: flag, tray icon tip, both menus.
        QTest::mouseDClick(Panel("panelTimer"), Qt::LeftButton);
        QVERIFY(!State().TimerActive);
        QCOMPARE(timerForm_->TrayIcon()->toolTip(), QString("Tavro Backup - Inactive"));
        QVERIFY(!timerForm_->Action("mnuActive")->isChecked());
        QVERIFY(!Main()->Action("mnuScheduling")->isChecked());
        // And the tray menu's item brings it back.
        timerForm_->Action("mnuActive")->trigger();
        QVERIFY(State().TimerActive);
        QCOMPARE(timerForm_->TrayIcon()->toolTip(), QString("Tavro Backup - Active"));
        QVERIFY(Main()->Action("mnuScheduling")->isChecked());
    }

    // Checks the tray menu's layout, its default item and each command it routes to a hook or a
    // service.
    void trayMenu() {
        QMenu* menu = timerForm_->PopupMenu();
        QStringList texts;
        // Separators are turned into "-" so that the whole menu, with its order, compares as one
        // list.
        for (QAction* a : menu->actions())
            texts << (a->isSeparator() ? QString("-") : a->text());
        QCOMPARE(texts, (QStringList{"Open main window", "-", "Backup history", "Restore backup",
                                     "Timer active", "Stop backup", "-", "About...", "-",
                                     "Exit"}));
        // "Stop backup" only while a backup is in progress.
        QVERIFY(!timerForm_->Action("mnuStop")->isEnabled());
        // The default item is the one the tray opens on activation, and it is expected to be shown
        // in bold.
        QCOMPARE(menu->defaultAction(), timerForm_->Action("mnuMain"));
        QVERIFY(timerForm_->Action("mnuMain")->font().bold());
        QVERIFY(timerForm_->Action("mnuActive")->isChecked());
        // "Open main window" shows a hidden main window, and leaves a visible one alone.
        Main()->hide();
        timerForm_->Action("mnuMain")->trigger();
        QVERIFY(Main()->isVisible());
        timerForm_->Action("mnuAbout")->trigger();
        QCOMPARE(opened_, QStringList{"about"});
        // A window whose unit is not there says so.
        QString text;
        // Armed before the trigger, which only returns once the box is closed.
        Answer(QMessageBox::Ok, &text);
        timerForm_->Action("mnuBackHist")->trigger();
        QCOMPARE(text, QString("This window is not available yet."));
        // With its hook the history window opens on every job.
        QString asked = "unset";
        ui::Hooks().openHistory = [&](QWidget*, const QString& job) { asked = job; };
        timerForm_->Action("mnuBackHist")->trigger();
        QCOMPARE(asked, QString());
        // The tray's "Restore backup" reopens the archive last chosen; the main window's opens
        // an empty restore window.
        QStringList archives;
        ui::Hooks().openRestore = [&](QWidget*, const QString& archive) { archives << archive; };
        // The tray item passes this stored archive, while the main window's item passes an empty
        // string, as the list compared below shows.
        ui::SetFileToRestore("/backups/docs.ZIP");
        timerForm_->Action("mnuRestoreBack")->trigger();
        Main()->Action("mnuRestore")->trigger();
        QCOMPARE(archives, (QStringList{"/backups/docs.ZIP", QString()}));
        // Cleared again so that no later slot starts with a chosen archive.
        ui::SetFileToRestore(QString());
    }

    // No must leave the program and the window as they were; Yes, given through the toolbar
    // button, must reach the quit function once.
    void exitAnsweredNoThenYes() {
        Answer(QMessageBox::No);
        timerForm_->Action("mnuExit")->trigger();
        QCOMPARE(quits_, 0);
        QVERIFY(Main()->isVisible());
        QString text;
        Answer(QMessageBox::Yes, &text);
        ClickToolButton("tbExit");
        QCOMPARE(text, QString("Are you sure you want to exit Tavro Backup?"));
        QCOMPARE(quits_, 1);
        // After the quit, the tray icon is expected to be hidden as well.
        QVERIFY(!timerForm_->TrayIcon()->isVisible());
    }

    // Covers start-up from files that cannot all be read: too many jobs, a damaged one, and an
    // unreadable preferences path.
    void startsWithWhatCanBeRead() {
        // 260 job files (the table holds 255), a damaged one, and a preferences "file" that
        // is a folder: the program comes up with what it can read and names the problem.
        timerForm_.reset();
        // The names are zero-padded to three digits, "Job 000" to "Job 259"; with Alpha, Beta and
        // the damaged file there are 263 job files, and the table is expected to keep 255.
        for (int i = 0; i < 260; ++i)
            WriteJob(home_->path(), QString("Job %1").arg(i, 3, 10, QChar('0')), "Enabled=1\n");
        QVERIFY(platform::WriteFileAtomically(Home("Jobs/damaged.tvj"),
                                              QByteArray("\0\xff[Config\nJobName\x01=", 18)));
        // A folder where the preferences file should be makes that path unreadable as a file; the
        // problem message must name it.
        QVERIFY(QDir().mkpath(Home("tavro.ini")));
        StartCore(home_->path());
        QCOMPARE(int(State().JobCount()), 255);
        TimerWindow again(runs_.get(), true);
        again.Load();
        QCOMPARE(again.Main()->findChild<QTreeView*>("lvMain")->model()->rowCount(), 255);
        QCOMPARE(again.Main()->findChild<QLabel*>("panelJobs")->text(), QString("255 backup jobs"));
        // Found as a child after Load has returned, so Load does not wait on it; the test closes
        // it itself.
        auto* problems = again.Main()->findChild<QMessageBox*>("loadProblems");
        QVERIFY(problems);
        QVERIFY(problems->text().contains("tavro.ini"));
        problems->close();
    }

    // Without a tray the window must stay reachable: shown at start, never hidden by minimizing,
    // and its close box asks the Exit question.
    void withoutATrayTheWindowStaysInSight() {
        timerForm_.reset();
        // Startup 2 and Minimize 2 are the values that, with a tray, would keep the window out of
        // sight; minimizeToTrayPerPreference shows Minimize 2 hiding it.
        State().Startup = 2;
        State().Minimize = 2;
        TimerWindow alone(runs_.get(), false);
        alone.Load();
        MainWindow* window = alone.Main();
        QVERIFY(window->isVisible());
        QLabel* notice = window->findChild<QLabel*>("lblNoTray");
        QVERIFY(notice->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // The notice and every panel are shown whole.
        for (QLabel* label : window->statusBar()->findChildren<QLabel*>())
            if (label->isVisible())
                QVERIFY2(label->width() >= label->sizeHint().width() &&
                             label->mapTo(window, QPoint(label->width(), 0)).x() <= window->width(),
                         qPrintable(label->objectName()));
        // Minimized with no tray, the window must stay visible; the short wait lets the state
        // change be handled first.
        window->setWindowState(Qt::WindowMinimized);
        QTest::qWait(20);
        QVERIFY(window->isVisible());
        // The close box would leave nothing on screen: it asks the Exit question.
        window->showNormal();
        // Each close is answered in advance: No keeps the window and quits nothing, Yes quits
        // exactly once.
        Answer(QMessageBox::No);
        window->close();
        QVERIFY(window->isVisible());
        QCOMPARE(quits_, 0);
        Answer(QMessageBox::Yes);
        window->close();
        QCOMPARE(quits_, 1);
    }

    // Beta, view row 1, starts disabled, so the menu item and the toolbar button both start
    // unchecked and must follow every change made through either one.
    void enabledFollowsTheClickedRow() {
        ClickRow(1);
        QCOMPARE(State().CurrentJob, 2);
        QVERIFY(!Main()->Action("mnuChkEnabled")->isChecked());
        QVERIFY(!Main()->Action("tbEnabled")->isChecked());
        ClickToolButton("tbEnabled");
        QVERIFY(State().JobTable.At(2).Enabled());
        QVERIFY(Main()->Action("mnuChkEnabled")->isChecked());
        // The change is written to the job file at once, not only kept in the table.
        QCOMPARE(platform::ReadProfileString(Home("Jobs/Beta.tvj"), "Config", "Enabled"),
                 QString("1"));
        Main()->Action("mnuChkEnabled")->trigger();
        QVERIFY(!State().JobTable.At(2).Enabled());
        QVERIFY(!Main()->findChild<QToolButton*>("tbEnabled")->isChecked());
    }

    // The job's history file (.bda) must go with its job file, and only when the question is
    // answered Yes.
    void deleteAsksAndRemovesFiles() {
        // A history file next to Alpha's job file, which Delete must also remove.
        QVERIFY(platform::WriteFileAtomically(Home("Jobs/Alpha.bda"), "[History]\n"));
        ClickRow(0);
        Answer(QMessageBox::No);
        Main()->Action("mnuDelete")->trigger();
        QVERIFY(QFile::exists(Home("Jobs/Alpha.tvj")));
        QString text;
        Answer(QMessageBox::Yes, &text);
        ClickToolButton("tbDelete");
        QCOMPARE(text, QString("Are you sure you want to delete the actual backup job?"));
        QVERIFY(!QFile::exists(Home("Jobs/Alpha.tvj")));
        QVERIFY(!QFile::exists(Home("Jobs/Alpha.bda")));
        QCOMPARE(List()->model()->rowCount(), 1);
        QCOMPARE(Cell(0, 0), QString("Beta"));
        QCOMPARE(Panel("panelJobs")->text(), QString("1 backup jobs"));
        // A job whose file went meanwhile: "File no found to delete", nothing deleted.
        QVERIFY(QFile::remove(Home("Jobs/Beta.tvj")));
        ClickRow(0);
        QString missing;
        // The question, then the message.
        OnNextModal([&](QWidget* w) {
            Answer(QMessageBox::Ok, &missing);
            QTest::mouseClick(qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes),
                              Qt::LeftButton);
        });
        Main()->Action("mnuDelete")->trigger();
        QCOMPARE(missing, QString("File no found to delete"));
        // The row stays, since nothing was deleted.
        QCOMPARE(List()->model()->rowCount(), 1);
    }

    // Covers renaming through the menu and through F2: a new name reaches both the table and the
    // job file, and an empty one is refused.
    void renameInPlace() {
        ClickRow(1);
        // The command opens the list's editor and gives it focus, so the focused widget is the
        // editor.
        Main()->Action("mnuRename")->trigger();
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        QVERIFY(editor);
        editor->selectAll();
        QTest::keyClicks(editor, "Photos");
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(Cell(1, 0), QString("Photos")); // the editor commits through the loop
        QCOMPARE(platform::ReadProfileString(Home("Jobs/Beta.tvj"), "Config", "JobName"),
                 QString("Photos"));
        // An empty name is refused and the old one stays.
        List()->setFocus();
        // F2 on the list opens the same editor; here it is found as a child of the list.
        QTest::keyClick(List(), Qt::Key_F2);
        editor = List()->findChild<QLineEdit*>();
        QVERIFY(editor);
        QString text;
        // Armed before Return, because committing the empty name opens the refusal message.
        Answer(QMessageBox::Ok, &text);
        editor->selectAll();
        QTest::keyClick(editor, Qt::Key_Delete);
        QTest::keyClick(editor, Qt::Key_Return);
        QTRY_COMPARE(text, QString("You must have to specify a valid name"));
        QCOMPARE(Cell(1, 0), QString("Photos"));
        QCOMPARE(State().JobTable.At(2).JobName(), QString("Photos"));
    }

    // With nothing selected, Backup now only shows a message and starts no run.
    void backupNowWithoutSelection() {
        List()->clearSelection();
        QString text;
        Answer(QMessageBox::Ok, &text);
        ClickToolButton("tbRunNow");
        QCOMPARE(text, QString("You must select a job to make a backup"));
        QVERIFY(!runs_->Busy());
    }

    // The editJob hook takes the dialog's place: for a new job it fills in Gamma with Frequency 3
    // ("Monthly"), and for an existing one it sets Frequency 2 ("Weekly") and time 1505.
    void newJobAndConfigureThroughTheDialogHook() {
        bool askedNew = false;
        ui::Hooks().editJob = [&](QWidget*, BackupJob& job, bool newJob) {
            askedNew = newJob;
            if (newJob) {
                job.SetJobName("Gamma");
                job.SetJobFileName("Gamma");
                job.SetFrequency(3);
            } else {
                job.SetFrequency(2);
                job.SetTime("1505");
            }
            return true;
        };
        // The new job gets a third row, its own file and a new job count in the panel.
        ClickToolButton("tbNew");
        QVERIFY(askedNew);
        QCOMPARE(List()->model()->rowCount(), 3);
        QCOMPARE(Cell(2, 0), QString("Gamma"));
        QCOMPARE(Cell(2, 1), QString("Monthly"));
        QCOMPARE(Panel("panelJobs")->text(), QString("3 Backup jobs"));
        QVERIFY(QFile::exists(Home("Jobs/Gamma.tvj")));
        // A double-click with "Dblclick" unset configures the row's job.
        const QRect r = List()->visualRect(List()->model()->index(0, 0));
        QTest::mouseClick(List()->viewport(), Qt::LeftButton, {}, r.center());
        QTest::mouseDClick(List()->viewport(), Qt::LeftButton, {}, r.center());
        // askedNew turning false proves the hook was called for an existing job.
        QVERIFY(!askedNew);
        QCOMPARE(Cell(0, 1), QString("Weekly"));
        QCOMPARE(Cell(0, 2), QString("03:05 pm"));
        QCOMPARE(platform::ReadProfileString(Home("Jobs/Alpha.tvj"), "Config", "Time"),
                 QString("1505"));
        // A dialog cancelled changes nothing.
        ui::Hooks().editJob = [](QWidget*, BackupJob& job, bool) {
            job.SetTime("0001");
            return false;
        };
        Main()->Action("mnuConfigure")->trigger();
        QCOMPARE(State().JobTable.At(1).Time(), QString("1505"));
    }

    // Clear log answered No and then Yes, the log, help and website reaching the recorded services
    // in order, and the switch between list and icon views.
    void logHelpAndViews() {
        QVERIFY(platform::WriteFileAtomically(Home("jobslog.txt"), "entries"));
        // No must leave "entries" in the file; Yes empties it, and the file is then expected to
        // read as empty.
        Answer(QMessageBox::No);
        Main()->Action("mnuClearlog")->trigger();
        QCOMPARE(ReadAll(Home("jobslog.txt")), QByteArray("entries"));
        Answer(QMessageBox::Yes);
        Main()->Action("mnuClearlog")->trigger();
        QCOMPARE(ReadAll(Home("jobslog.txt")), QByteArray());
        // View log opens the log file as a local-file URL through openUrl, which makes the first
        // entry of opened_.
        Main()->Action("mnuViewlog")->trigger();
        // The window is made active so that the F1 key sent to the list is handled; it yields
        // "help:contents".
        QApplication::setActiveWindow(Main());
        QVERIFY(QTest::qWaitForWindowActive(Main()));
        QTest::keyClick(List(), Qt::Key_F1);
        Main()->Action("mnuIndex")->trigger();
        Main()->Action("mnuHelponhelp")->trigger();
        QCOMPARE(opened_, (QStringList{QUrl::fromLocalFile(Home("jobslog.txt")).toString(),
                                       "help:contents", "help:index", "help:using"}));
        Main()->Action("mnuwebsite")->trigger();
        QVERIFY(opened_.last().startsWith("http"));
        // Large icons must switch the stack to the icon view named lvMainIcons, and Small icons
        // must switch back to the list.
        auto* views = Main()->findChild<QStackedWidget*>();
        Main()->Action("mnuLargeicons")->trigger();
        QCOMPARE(views->currentWidget()->objectName(), QString("lvMainIcons"));
        Main()->Action("mnuSmallIcons")->trigger();
        QCOMPARE(views->currentWidget(), List());
    }

    // Minimize 1 keeps the minimized window visible; Minimize 2 hides it, with QTRY because the
    // hiding follows the state change.
    void minimizeToTrayPerPreference() {
        State().Minimize = 1;
        Main()->setWindowState(Qt::WindowMinimized);
        QTest::qWait(20);
        QVERIFY(Main()->isVisible());
        Main()->showNormal();
        State().Minimize = 2;
        Main()->setWindowState(Qt::WindowMinimized);
        QTRY_VERIFY(!Main()->isVisible());
        // The close box only closes the window; the tray opens a fresh one.
        timerForm_->OpenMainWindow();
        QVERIFY(Main()->isVisible());
        // A QPointer turns null when its object is deleted, which shows that closing deletes the
        // window rather than hiding it.
        QPointer<MainWindow> old = Main();
        Main()->close();
        QTRY_VERIFY(old.isNull());
        // A new window is built, and its list is filled again from the table.
        timerForm_->OpenMainWindow();
        QVERIFY(Main()->isVisible());
        QCOMPARE(List()->model()->rowCount(), 2);
    }

    // Each row gives the buttons to click in the dialog and the six values expected in the file,
    // in the same order as the names array in preferencesOkAndCancel.
    void preferencesOkAndCancel_data() {
        QTest::addColumn<QStringList>("clicks"); // object names of the buttons to click
        QTest::addColumn<QStringList>(
            "keys"); // Startup Dblclick Minimize Splash Runwindows DelRecycle
        // With nothing clicked, OK still writes every key; "first buttons" is expected to write
        // the same values.
        QTest::newRow("nothing touched")
            << QStringList{} << QStringList{"1", "1", "1", "0", "0", "1"};
        QTest::newRow("second buttons, boxes")
            << QStringList{"optDblclk_1", "optStart_1", "optMin_1",
                           "optDel_1",    "chkSplash",  "chkRunwindows"}
            << QStringList{"2", "2", "2", "1", "1", "2"};
        QTest::newRow("first buttons")
            << QStringList{"optDblclk_0", "optStart_0", "optMin_0", "optDel_0"}
            << QStringList{"1", "1", "1", "0", "0", "1"};
    }
    // Cancel after touching every control writes nothing, then OK after the row's clicks writes
    // the six keys and creates or omits the autostart file.
    void preferencesOkAndCancel() {
        QFETCH(QStringList, clicks);
        QFETCH(QStringList, keys);
        QTemporaryDir config;
        // The autostart file goes under XDG_CONFIG_HOME, so a temporary folder keeps it out of the
        // user's own configuration.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        // With no Startup value and no preferences file, the dialog is expected to open with
        // nothing selected.
        State().Startup.reset();
        const QString ini = Home("tavro.ini");
        // Cancel after changing every control changes nothing.
        OnNextModal([](QWidget* w) {
            for (QAbstractButton* b : w->findChildren<QAbstractButton*>())
                if (b->objectName().startsWith("opt") || b->objectName().startsWith("chk"))
                    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(5, b->height() / 2));
            QTest::mouseClick(w->findChild<QPushButton*>("cmdSalir"), Qt::LeftButton);
        });
        Main()->Action("mnuPreferences")->trigger();
        // Cancel writes neither the preferences file nor the autostart file, and leaves Startup
        // unset.
        QVERIFY(!QFile::exists(ini));
        QVERIFY(!State().Startup.has_value());
        QVERIFY(!QFile::exists(config.filePath("autostart/tavro-backup.desktop")));

        OnNextModal([clicks](QWidget* w) {
            auto* dialog = qobject_cast<PreferencesDialog*>(w);
            QVERIFY(dialog);
            QCOMPARE(dialog->Selections(), PreferenceSelections{}); // no file: nothing selected
            for (const QString& name : clicks) {
                auto* b = w->findChild<QAbstractButton*>(name);
                QVERIFY2(b, qPrintable(name));
                QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(5, b->height() / 2));
            }
            QTest::mouseClick(w->findChild<QPushButton*>("cmdOk"), Qt::LeftButton);
        });
        Main()->Action("mnuPreferences")->trigger();
        const char* names[] = {"Startup", "Dblclick",   "Minimize",
                               "Splash",  "Runwindows", "DelRecycle"};
        for (int i = 0; i < 6; ++i)
            QCOMPARE(platform::ReadProfileString(ini, "Config", names[i]), keys[i]);
        const QString autostart = config.filePath("autostart/tavro-backup.desktop");
        // The autostart file exists only when Runwindows is "1", and its Exec line must hold the
        // quoted path of the running program.
        QCOMPARE(QFile::exists(autostart), keys[4] == "1");
        if (keys[4] == "1")
            QVERIFY(ReadAll(autostart).contains(
                "Exec=\"" + QCoreApplication::applicationFilePath().toUtf8() + "\""));
        qunsetenv("XDG_CONFIG_HOME");
    }

    // A word-wrapped label is checked with heightForWidth at its actual width, because its size
    // hint does not fit the wrapped text; other labels with text, and every button, must reach
    // their size hint.
    void nothingClipped() {
        PreferencesDialog dialog(Main());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        for (QWidget* top : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(Main())}) {
            for (QWidget* w : top->findChildren<QWidget*>()) {
                if (!w->isVisible())
                    continue;
                auto* label = qobject_cast<QLabel*>(w);
                if (label && label->wordWrap()) {
                    QVERIFY2(w->height() >= label->heightForWidth(w->width()),
                             qPrintable(w->objectName() + " is cut"));
                } else if ((label && !label->text().isEmpty()) ||
                           qobject_cast<QAbstractButton*>(w)) {
                    const QSize hint = w->sizeHint();
                    QVERIFY2(w->width() >= hint.width() && w->height() >= hint.height(),
                             qPrintable(QString("%1 is %2x%3, needs %4x%5")
                                            .arg(w->objectName())
                                            .arg(w->width())
                                            .arg(w->height())
                                            .arg(hint.width())
                                            .arg(hint.height())));
                }
            }
        }
        // Every column of the list is at least as wide as its header and cells need.
        for (int c = 0; c < 6; ++c)
            QVERIFY(List()->columnWidth(c) >= List()->header()->sectionSizeHint(c));
    }

    // Every button of both windows has text or an accessible name; unnamed and "qt_" tool buttons
    // are skipped because they are not the program's own.
    void accessibleNamesAndKeyboard() {
        PreferencesDialog dialog(Main());
        for (QWidget* top : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(Main())}) {
            for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) {
                if (qobject_cast<QToolButton*>(b) &&
                    (b->objectName().isEmpty() || b->objectName().startsWith("qt_")))
                    continue; // the toolbar's and menu bar's own extension arrows
                QVERIFY2(!b->text().isEmpty() || !b->accessibleName().isEmpty(),
                         qPrintable(b->objectName()));
            }
        }
        QVERIFY(!List()->accessibleName().isEmpty());
        // Every command of the toolbar is in a menu too, reachable with the keyboard.
        for (const char* name : {"mnuNew", "mnuDelete", "mnuConfigure", "mnuChkEnabled",
                                 "mnuBackup", "mnuRestore", "mnuBackHistory", "mnuExit"})
            QVERIFY(Main()->Action(name));
        // F1 is the help shortcut, matching the F1 key sent in logHelpAndViews.
        QCOMPARE(Main()->Action("mnuContent")->shortcut(), QKeySequence(Qt::Key_F1));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
