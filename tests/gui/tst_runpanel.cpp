// Following and stopping a backup from the windows: the main window's run panel and the tray's
// tip while a slow stand-in library works, "Stop backup" from the panel and from the tray
// menu, and Exit during a run, which asks to stop it first.
#include "MainWindow.h"
#include "TimerWindow.h"
#include "app/ArchiverWorker.h"
#include "app/JobCommands.h"
#include "app/ProgramState.h"
#include "app/RunController.h"
#include "backup/ArchiverLibrary.h"
#include "jobs/BackupJob.h"
#include "jobs/JobStore.h"
#include "platform/AtomicWrite.h"

#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <dlfcn.h>

#include <functional>
#include <memory>

namespace {

// A missing log reads as empty, so LogLines then returns an empty list.
QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Armed before the command that opens the modal, since that command only returns once the modal is
// answered.
void OnNextModal(std::function<void(QWidget*)> act) {
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, act] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal)
            return;
        timer->stop();
        timer->deleteLater();
        act(modal);
    });
    timer->start();
}

} // namespace

class TestRunPanel : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> home_, libs_;
    std::unique_ptr<ArchiverWorker> worker_;
    std::unique_ptr<RunController> runs_;
    std::unique_ptr<TimerWindow> timerForm_;
    int quits_ = 0;

    MainWindow* Main() { return timerForm_->Main(); }
    QString Home(const QString& rel) const { return home_->filePath(rel); }
    // Looks up a setter in the copied library; opening the same path while it is loaded gives the
    // same instance, so the values set here are in place when the run calls it.
    template <typename Fn> Fn Fake(const char* symbol) {
        void* h = ::dlopen(QFile::encodeName(libs_->filePath("lib7-zip32.so")).constData(),
                           RTLD_NOW);
        return h ? reinterpret_cast<Fn>(::dlsym(h, symbol)) : nullptr;
    }
    // Starts "Backup now" of the job through the menu and waits until the panel shows it.
    void StartRun() {
        Main()->Action("mnuBackup")->trigger();
        QTRY_VERIFY(Main()->findChild<QWidget*>("pnlRun")->isVisible());
        QTRY_VERIFY(Main()->findChild<QLabel*>("lblRun")->text().contains("folder/file"));
    }
    // The log is split on CRLF, and any bracketed prefix is dropped from a line that starts with
    // '[', so lines compare without it.
    QStringList LogLines() const {
        QStringList lines = QString::fromUtf8(ReadAll(Home("jobslog.txt"))).split("\r\n", Qt::SkipEmptyParts);
        for (QString& l : lines)
            if (l.startsWith('['))
                l = l.mid(l.indexOf(']') + 1);
        return lines;
    }

private slots:
    void init() {
        home_ = std::make_unique<QTemporaryDir>();
        libs_ = std::make_unique<QTemporaryDir>();
        QFile::copy(QStringLiteral(FAKE_ARCHIVER_PATH), libs_->filePath("lib7-zip32.so"));
        // All loaded libraries are reset before the search folder is set, so no earlier library is
        // reused.
        ArchiverLibrary::ResetAll();
        ArchiverLibrary::SetSearchFolder(libs_->path());
        ResetProgramState();
        SetProgramPaths(home_->path());
        QDir().mkpath(Home("Jobs"));
        QDir().mkpath(Home("out"));
        QDir().mkpath(Home("data"));
        QVERIFY(platform::WriteFileAtomically(Home("data/a.txt"), "data"));
        QVERIFY(platform::WriteFileAtomically(
            Home("Jobs/Slow.tvj"), QString("[Config]\nJobName=Slow\nEnabled=1\nFileType=7Z\n"
                                           "TargetDir=%1/\nLzhFile=slow\nMaxCopies=3\n"
                                           "AddMethod=A\n[Files]\nFile1=%2/*.*\n")
                                       .arg(Home("out"), Home("data"))
                                       .toUtf8()));
        QCOMPARE(LoadJobs(), 1);
        // Forty entries, 50 ms apart: two seconds unless it is stopped.
        Fake<void (*)(int, uint64_t)>("FakeArchiverSetProgress")(40, 100000);
        Fake<void (*)(int)>("FakeArchiverSetProgressDelay")(25);
        quits_ = 0;
        TimerWindow::QuitFunction() = [this] { ++quits_; };
        worker_ = std::make_unique<ArchiverWorker>();
        runs_ = std::make_unique<RunController>(worker_.get());
        timerForm_ = std::make_unique<TimerWindow>(runs_.get(), true);
        State().Startup = 1;
        timerForm_->Load();
        QVERIFY(QTest::qWaitForWindowExposed(Main()));
        // Both the current job and the list's current row point at Slow, so Backup now has a job
        // to run.
        State().CurrentJob = 1;
        Main()->findChild<QTreeView*>("lvMain")->setCurrentIndex(
            Main()->findChild<QTreeView*>("lvMain")->model()->index(0, 0));
    }
    // Windows, controller and worker are destroyed before the library is reset, and the search
    // folder is cleared for the next slot.
    void cleanup() {
        timerForm_.reset();
        runs_.reset();
        worker_.reset();
        ArchiverLibrary::ResetAll();
        ArchiverLibrary::SetSearchFolder({});
        ResetProgramState();
    }

    // The counts set first must survive a stopped run unchanged.
    void panelAndTipFollowTheRunThenStopFromThePanel() {
        State().SuccessCount = 4;
        State().ErrorCount = 2;
        QVERIFY(!Main()->findChild<QWidget*>("pnlRun")->isVisible());
        QVERIFY(!Main()->Action("mnuStop")->isEnabled());
        StartRun();
        auto* label = Main()->findChild<QLabel*>("lblRun");
        QVERIFY2(label->text().startsWith("Slow: "), qPrintable(label->text()));
        QVERIFY(label->text().contains(" %"));
        // A second later the speed and the time left are known.
        QTRY_VERIFY(label->toolTip().contains(" left"));
        QVERIFY(label->toolTip().contains("/s"));
        QVERIFY(Main()->findChild<QProgressBar*>("prgRun")->value() > 0);
        QVERIFY(timerForm_->TrayIcon()->toolTip().startsWith("Slow: "));
        QVERIFY(timerForm_->Action("mnuStop")->isEnabled());
        QVERIFY(Main()->Action("mnuStop")->isEnabled());

        QTest::mouseClick(Main()->findChild<QPushButton*>("cmdStop"), Qt::LeftButton);
        QTRY_VERIFY(!runs_->Busy());
        QVERIFY(!Main()->findChild<QWidget*>("pnlRun")->isVisible());
        // A stop writes two log lines and no archive, leaves the counts unchanged and writes no
        // history file.
        QCOMPARE(LogLines(), QStringList({" - Backup stopped by user (Slow)",
                                          "   Stopped before the end: no archive was made or "
                                          "changed."}));
        QCOMPARE(State().SuccessCount, qint64(4));
        QCOMPARE(State().ErrorCount, qint64(2));
        QVERIFY(!QFile::exists(Home("Jobs/Slow.bda")));
        // Back to the scheduler's state once the run has ended.
        QCOMPARE(timerForm_->TrayIcon()->toolTip(),
                 QString::fromLatin1(State().TimerActive ? TimerWindow::kActiveTip
                                                         : TimerWindow::kInactiveTip));
        QVERIFY(!timerForm_->Action("mnuStop")->isEnabled());
    }

    void stopFromTheTrayMenu() {
        StartRun();
        timerForm_->Action("mnuStop")->trigger();
        QTRY_VERIFY(!runs_->Busy());
        QCOMPARE(LogLines().value(0), QString(" - Backup stopped by user (Slow)"));
    }

    // No leaves the run going with no stop requested; Yes requests the stop and quits at once, and
    // the run then ends and logs its stop.
    void exitDuringARunAsksToStopFirst() {
        StartRun();
        // No: nothing ends, the run goes on.
        QString text;
        OnNextModal([&text](QWidget* w) {
            auto* box = qobject_cast<QMessageBox*>(w);
            QVERIFY(box);
            text = box->text();
            QTest::mouseClick(box->button(QMessageBox::No), Qt::LeftButton);
        });
        timerForm_->Action("mnuExit")->trigger();
        // The question asked during a run is the stop-and-exit one, not the plain Exit question.
        QCOMPARE(text, QString::fromLatin1(jobcmd::kStopAndExitQuestion));
        QCOMPARE(quits_, 0);
        QVERIFY(runs_->Running());
        QVERIFY(!runs_->StopRequested());
        // Yes: the run is stopped and the program ends.
        OnNextModal([](QWidget* w) {
            QTest::mouseClick(qobject_cast<QMessageBox*>(w)->button(QMessageBox::Yes),
                              Qt::LeftButton);
        });
        Main()->Action("mnuExit")->trigger();
        // The quit comes before the run has ended; the wait for Busy turning false comes after.
        QCOMPARE(quits_, 1);
        QVERIFY(runs_->StopRequested());
        QTRY_VERIFY(!runs_->Busy());
        QCOMPARE(LogLines().value(0), QString(" - Backup stopped by user (Slow)"));
    }

    // The stop button and the progress bar must be shown at no less than their size hints while
    // the panel is up.
    void nothingClippedWhileRunning() {
        StartRun();
        QTRY_VERIFY(Main()->findChild<QLabel*>("lblRun")->toolTip().contains(" left"));
        for (const char* name : {"cmdStop", "prgRun"}) {
            auto* w = Main()->findChild<QWidget*>(name);
            QVERIFY(w->width() >= w->sizeHint().width());
            QVERIFY(w->height() >= w->minimumSizeHint().height());
        }
        // The run is stopped and awaited here so that cleanup never destroys a busy worker.
        runs_->StopRun();
        QTRY_VERIFY(!runs_->Busy());
    }
};

QTEST_MAIN(TestRunPanel)
#include "tst_runpanel.moc"
