// The warnings in the windows, driven through the real tray owner, main window and
// preferences dialog: a stale job's row is marked and the tray shows a warning state and tip
// line; disabling the job clears both; a failed Backup now raises one notice whose click
// opens the main window; the Preferences check box turns notices off.
#include "MainWindow.h"
#include "PreferencesDialog.h"
#include "TimerWindow.h"
#include "WindowHooks.h"
#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "app/RunController.h"
#include "app/Warnings.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"
#include "platform/ProfileString.h"

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

namespace {

const QDateTime kNow(QDate(2026, 3, 10), QTime(12, 0));

void AddJob(const QString& name, const QString& target) {
    auto job = std::make_unique<BackupJob>();
    job->SetJobName(name);
    job->SetJobFileName(name);
    job->SetFileType("ZIP");
    job->SetFrequency(1);
    job->SetTime("2300"); // not due during the test
    job->SetEndTime("2359");
    job->SetTargetDir(target);
    job->SetLzhFile(name);
    job->SetAddMethod("A");
    job->SetMaxCopies(5);
    job->SetEnabled(true);
    const int index = State().JobTable.Append(std::move(job));
    QVERIFY(SaveJob(uint8_t(index)));
}

} // namespace

class TestWarningsWindows : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void staleMarkAndTrayWarning();
    void failureNoticeOpensMainWindow();
    void preferencesTurnNoticesOff();

private:
    std::unique_ptr<QTemporaryDir> home_;
    std::unique_ptr<platform::ScopedFixedClock> clock_;
    QStringList notices_;
};

// Two daily jobs: "Old" last succeeded five days ago (stale), "Fresh" yesterday.
void TestWarningsWindows::init() {
    home_ = std::make_unique<QTemporaryDir>();
    clock_ = std::make_unique<platform::ScopedFixedClock>(kNow);
    ResetProgramState();
    SetProgramPaths(home_->path());
    QDir().mkpath(State().JobsFolder);
    AddJob("Old", home_->filePath("out/"));
    AddJob("Fresh", home_->filePath("missing/"));
    QDir().mkpath(home_->filePath("out"));
    for (const auto& [name, days] : {std::pair{"Old", 5}, std::pair{"Fresh", 1}}) {
        JobWatchRecord r;
        r.created = kNow.addDays(-30);
        r.lastSuccess = kNow.addDays(-days);
        QVERIFY(WriteJobWatch(JobWatchFilePath(State().JobsFolder, name), r));
    }
    notices_.clear();
    TimerWindow::NoticeFunction() = [this](QSystemTrayIcon*, const QString& text) {
        notices_ << text;
    };
    TimerWindow::QuitFunction() = [] {};
}

void TestWarningsWindows::cleanup() {
    ResetProgramState();
    State().Observer = nullptr;
    State().WarningObserver = nullptr;
    clock_.reset();
}

void TestWarningsWindows::staleMarkAndTrayWarning() {
    ArchiverWorker worker;
    RunController runs(&worker);
    TimerWindow timer(&runs, true);
    timer.Load();
    MainWindow* main = timer.Main();
    timer.OpenMainWindow();
    QVERIFY(QTest::qWaitForWindowExposed(main));
    auto* list = main->findChild<QTreeView*>("lvMain");
    QVERIFY(list);
    QAbstractItemModel* model = list->model();

    // The tray: warning state, the usual tip and a line naming the stale job.
    QVERIFY(timer.WarningShown());
    QCOMPARE(timer.TrayIcon()->toolTip(), QString("Tavro Backup - Active\nNo recent backup: Old"));
    // The one notice of the day came with the first look.
    QCOMPARE(notices_, QStringList{"No recent backup: Old"});
    // The list: the stale row carries the warning image and says since when.
    const QImage warning =
        QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(16).toImage();
    auto image = [&](int row) {
        return model->data(model->index(row, 0), Qt::DecorationRole)
            .value<QIcon>()
            .pixmap(16)
            .toImage();
    };
    QCOMPARE(image(0), warning);
    QVERIFY(image(1) != warning);
    QCOMPARE(model->data(model->index(0, 0), Qt::ToolTipRole).toString(),
             QString("Old\nNo successful backup since 2026-03-05 12:00"));
    QVERIFY(model->data(model->index(0, 0), Qt::AccessibleTextRole)
                .toString()
                .endsWith("No successful backup since 2026-03-05 12:00"));

    // Disabling the stale job (Actions > Enabled on its row) clears the mark at once and the
    // tray's warning at the next tick.
    list->setCurrentIndex(model->index(0, 0));
    list->selectionModel()->select(model->index(0, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    main->Action("mnuChkEnabled")->trigger();
    QVERIFY(!State().JobTable.At(1).Enabled());
    QVERIFY(image(0) != warning);
    QVERIFY(QMetaObject::invokeMethod(&runs.Timer(), "timeout")); // one tick
    QVERIFY(!timer.WarningShown());
    QCOMPARE(timer.TrayIcon()->toolTip(), QString("Tavro Backup - Active"));
    // Later the same day no second stale notice comes.
    QCOMPARE(notices_.size(), 1);
}

// Backup now of a job whose target folder is gone: one notice for two failures in an hour;
// its click opens the main window after it was closed; the tray names the failing job.
void TestWarningsWindows::failureNoticeOpensMainWindow() {
    ArchiverWorker worker;
    RunController runs(&worker);
    TimerWindow timer(&runs, true);
    timer.Load();
    notices_.clear();
    for (int i = 0; i < 2; ++i) {
        QVERIFY(runs.BackupNow({2}));
        QTRY_VERIFY(!runs.Busy());
        clock_->AddSecs(600);
    }
    QCOMPARE(notices_, QStringList{"Backup of Fresh failed: Target folder does not exist."});
    QVERIFY(timer.TrayIcon()->toolTip().contains("\nLast backup failed: Fresh"));
    QVERIFY(!timer.Main()->isVisible());
    emit timer.TrayIcon()->messageClicked();
    QVERIFY(timer.Main()->isVisible());
    // The row of the failing job says why.
    QAbstractItemModel* model = timer.Main()->findChild<QTreeView*>("lvMain")->model();
    QVERIFY(model->data(model->index(1, 0), Qt::ToolTipRole)
                .toString()
                .endsWith("Last backup failed: Target folder does not exist."));
}

void TestWarningsWindows::preferencesTurnNoticesOff() {
    PreferencesDialog dialog;
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* box = dialog.findChild<QCheckBox*>("chkNotices");
    QVERIFY(box && box->isChecked());
    QVERIFY(dialog.rect().contains(QRect(box->mapTo(&dialog, QPoint(0, 0)), box->size())));
    QVERIFY(box->width() >= box->sizeHint().width());
    // Reached by Alt+F; Space toggles it.
    QCOMPARE(QKeySequence::mnemonic(box->text()), QKeySequence(Qt::ALT | Qt::Key_F));
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
    QVERIFY(!box->isChecked());
    QTest::mouseClick(dialog.findChild<QPushButton*>("cmdOk"), Qt::LeftButton);
    QVERIFY(!State().Notices);
    QCOMPARE(platform::ReadProfileString(home_->filePath("tavro.ini"), "Config", "Notices"),
             QString("0"));
    // A failure now gives no notice, and nothing is kept as given.
    AddJob("Third", home_->filePath("gone/"));
    QVERIFY(!NoteRunOutcome(3, false, "Target folder does not exist."));
    QVERIFY(!JobWatchOf(3).failureNotice.isValid());
}

QTEST_MAIN(TestWarningsWindows)
#include "tst_warningswindows.moc"
