// The job dialog driven through its real widgets and through the hook the main window calls:
// the checks of Ok with their messages and focus, a job file that comes back byte for byte
// when nothing is changed, every changed field reaching the file, the rules between controls,
// the two HourDial controls (and their absence), and the browse and file dialogs' results.
#include "BrowseFolderDialog.h"
#include "ControlHost.h"
#include "JobDialog.h"
#include "WindowHooks.h"

#include "app/ProgramState.h"
#include "jobs/JobStore.h"
#include "platform/Clock.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QSlider>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

namespace ids = controls::hourdial;

using DialogEdit = std::function<void(JobDialog*)>;
// Registers the std::function type so validation_data can put it in a QTest column.
Q_DECLARE_METATYPE(DialogEdit)

namespace {

// One message the dialog asked the message service to show, captured instead of displayed.
struct ShownMessage {
    QMessageBox::Icon icon;
    QString text;
    QString focus; // object name of the dialog's focus widget when the message showed
};

// Finds a descendant by object name and warns when it is missing, so a renamed widget shows up in
// the log before its null pointer is used.
template <typename T> T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QLatin1String(name));
    if (!c)
        qWarning("no child %s", name);
    return c;
}

// Clicks with a real mouse event, so the button's clicked signal and the dialog's handler run as
// they would for a user.
void Click(QWidget* w, const char* name) {
    QTest::mouseClick(Child<QPushButton>(w, name), Qt::LeftButton);
}

// setCurrentIndex does not emit activated, the signal a user's choice emits. Both steps are
// therefore done to reproduce a pick.
void Pick(QWidget* w, const char* combo, int index) {
    auto* c = Child<QComboBox>(w, combo);
    c->setCurrentIndex(index);
    emit c->activated(index);
}

// Reads column 0 of each row of a list view's model, top to bottom.
QStringList Entries(QWidget* w, const char* list) {
    auto* view = Child<QListView>(w, list);
    QStringList out;
    for (int r = 0; r < view->model()->rowCount(); ++r)
        out << view->model()->index(r, 0).data().toString();
    return out;
}

// A job file as a user would write it, every key set, with Windows line ends.
QByteArray HandWrittenJobFile(const QString& type) {
    // The fields depend on the archive type. CAB gets sub type MSZIP, level 0 and add method A. 7Z
    // gets sub type BZIP2, and LZH gets level 4. The remaining types get level 3, and every type
    // except CAB gets method U.
    const bool cab = type == u"CAB";
    const QByteArray subType = cab ? "MSZIP" : type == u"7Z" ? "BZIP2" : "";
    const QByteArray level = cab ? "0" : type == u"LZH" ? "4" : "3";
    // Key order and CRLF ends matter: roundTripIsByteIdentical compares the saved file with
    // exactly these bytes.
    QByteArray text = "[Config]\r\n"
                      "JobFileName=Hand\r\n"
                      "JobName=Hand made\r\n"
                      "Enabled=1\r\n"
                      "CompressLevel=" +
                      level +
                      "\r\n"
                      "Frequency=2\r\n"
                      "Targetdir=/srv/backup/\r\n"
                      "Time=0030\r\n"
                      "EndTime=1230\r\n"
                      "Lzhfile=hand_%y%m%d_%j\r\n"
                      "LastRun=202612120830\r\n"
                      "DayofWeek=1357\r\n"
                      "DayofMonth=21\r\n"
                      "FileType=" +
                      type.toLatin1() +
                      "\r\n"
                      "FileSubType=" +
                      subType +
                      "\r\n"
                      "RepeatFreq=2\r\n"
                      "RepeatValue=3\r\n"
                      "IncludeSubdir=1\r\n"
                      "AddMethod=" +
                      QByteArray(cab ? "A" : "U") +
                      "\r\n"
                      "MaxCopies=12\r\n"
                      "Solid=0\r\n"
                      "Password=" +
                      EncodePasswordField(QStringLiteral("open sesame")).value() +
                      "\r\n"
                      "[Files]\r\n"
                      "File1=/home/u/Documents/*.odt\r\n"
                      "File2=/home/u/notes.txt\r\n"
                      "[Exclude]\r\n"
                      "Exclude1=/home/u/Documents/~*.*\r\n";
    return text;
}

} // namespace

class TestJobDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void validation_data();
    void validation();
    void roundTripIsByteIdentical_data();
    void roundTripIsByteIdentical();
    void changedFieldsReachTheFile();
    void newJobThroughTheHook_data();
    void newJobThroughTheHook();
    void cancelLeavesTheJob();
    void controlRules();
    void repeatValueLeavingTheBox();
    void sampleName();
    void timeControlsByKeyboard();
    void withoutTheControlLibrary();
    void listsAndRemove();
    void addFolderThroughTheBrowser_data();
    void addFolderThroughTheBrowser();
    void browserRefusesAMissingFolder();
    void targetFolderThroughTheBrowser();
    void addFilesThroughTheFileDialog();

private:
    // Opens the dialog through the hook on `job`; `drive` runs once it shows and must close it.
    bool RunThroughHook(BackupJob& job, bool newJob, const std::function<void(JobDialog*)>& drive);

    // A fresh temporary home per test, holding the jobs folder created in init.
    std::unique_ptr<QTemporaryDir> home_;
    // Messages captured by the replaced message service since init.
    QList<ShownMessage> messages_;
    // The services as they were before init replaced them, put back in cleanup.
    JobDialog::Services saved_;
    // Fixes the time the dialog sees for one test, so sample names come out the same on each run.
    std::optional<platform::ScopedFixedClock> clock_;
};

// Gives each test an empty program state rooted in its own temporary folder and points the dialog
// at the built control library. Messages are routed into messages_ so that no box blocks the test.
void TestJobDialog::init() {
    home_ = std::make_unique<QTemporaryDir>();
    ResetProgramState();
    SetProgramPaths(home_->path());
    // Tests write job files here, so the folder must exist before any job is loaded or saved.
    QDir().mkpath(State().JobsFolder);
    JobDialog::ControlFolder() = QStringLiteral(HOURDIAL_FOLDER);
    // Taken before the message service is replaced, so cleanup restores the original services.
    saved_ = JobDialog::DefaultServices();
    messages_.clear();
    JobDialog::DefaultServices().message = [this](QWidget* parent, QMessageBox::Icon icon,
                                                  const QString& text) {
        // The focus widget is read while the message is being shown, which records where the
        // dialog put focus for the user to correct.
        QWidget* focus = parent ? parent->focusWidget() : nullptr;
        messages_ << ShownMessage{icon, text, focus ? focus->objectName() : QString()};
    };
    // The time of day 07:05:09 feeds the sample names checked in sampleName.
    clock_.emplace(QDateTime(QDate(2026, 12, 13), QTime(7, 5, 9)));
    // Installs the dialog behind ui::Hooks().editJob, which RunThroughHook calls.
    ui::RegisterJobDialog();
}

// Undoes init in reverse; the temporary home goes last, after the state that points into it has
// been reset.
void TestJobDialog::cleanup() {
    JobDialog::DefaultServices() = saved_;
    JobDialog::ControlFolder().clear();
    ui::Hooks().editJob = nullptr;
    clock_.reset();
    ResetProgramState();
    home_.reset();
}

// editJob runs the dialog modally and returns only once it closes. The driving code is therefore
// queued with a zero timer and runs inside the dialog's own event loop.
bool TestJobDialog::RunThroughHook(BackupJob& job, bool newJob,
                                   const std::function<void(JobDialog*)>& drive) {
    bool driven = false;
    QTimer::singleShot(0, this, [&] {
        // The active modal widget is the dialog the hook just opened; anything else means the hook
        // showed no modal dialog.
        auto* dialog = qobject_cast<JobDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        driven = true;
        drive(dialog);
        // A failed check inside drive returns from it early and leaves the dialog open. Rejecting
        // it here ends the modal loop, so the test reports the failure instead of hanging.
        if (dialog->isVisible()) {
            qWarning("the dialog stayed open");
            dialog->reject();
        }
    });
    // The hook's result: true after Ok, false after Cancel or the close box, as the tests below
    // expect.
    const bool ok = ui::Hooks().editJob(nullptr, job, newJob);
    if (!driven)
        qWarning("the dialog was not shown modally");
    return ok;
}

// Each row makes one check of Ok fail and names the message and the widget that must hold focus
// when it shows.
void TestJobDialog::validation_data() {
    QTest::addColumn<DialogEdit>("edit");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");
    // Fills in a job that passes every check: a name, one file added through the stubbed file
    // picker, and a file-name template.
    auto fill = [](JobDialog* d) {
        Child<QLineEdit>(d, "txtJobName")->setText(QStringLiteral("Docs"));
        JobDialog::DefaultServices().openFiles = [](QWidget*) {
            return QStringList{QStringLiteral("/home/u/a.txt")};
        };
        Click(d, "cmdAddMultiple");
        Child<QLineEdit>(d, "txtLzhFile")->setText(QStringLiteral("docs_%d"));
    };
    // With both name and files missing only the name is reported, so the name is checked first and
    // each Ok shows one message.
    QTest::newRow("no job name, no files")
        << DialogEdit([](JobDialog*) {}) << "You must have to specify a job name"
        << "txtJobName";
    QTest::newRow("no files") << DialogEdit([](JobDialog* d) {
        Child<QLineEdit>(d, "txtJobName")->setText(QStringLiteral("Docs"));
    }) << "You must have to specify one or more files to make a backup"
                              << "cmdAddMultiple";
    QTest::newRow("no template") << DialogEdit([fill](JobDialog* d) {
        fill(d);
        Child<QLineEdit>(d, "txtLzhFile")->clear();
    }) << "You have to specify a name to the resulting file of the backup"
                                 << "txtLzhFile";
    QTest::newRow("monthly without a day") << DialogEdit([fill](JobDialog* d) {
        fill(d);
        // Index 2 of the frequency box is monthly, while the day-of-month box is still empty.
        Pick(d, "cboFreq", 2);
    }) << "You must have to specify a day of the month"
                                           << "txtDayMonth";
    QTest::newRow("weekly without a day") << DialogEdit([fill](JobDialog* d) {
        fill(d);
        // Index 1 is weekly with no day checked; focus goes to the first day box.
        Pick(d, "cboFreq", 1);
    }) << "Please check at least one day of the week"
                                          << "chkSun";
    // The archive type is still the default LZH, so the message names .LZH and quotes the typed
    // extension back.
    QTest::newRow("template ending in .lzh")
        << DialogEdit([fill](JobDialog* d) {
               fill(d);
               Child<QLineEdit>(d, "txtLzhFile")->setText(QStringLiteral("docs.lzh"));
           })
        << "The file name needs no extension: the extension of the archive type (.LZH) is added "
           "to it when the archive is made. Please remove \".lzh\"."
        << "txtLzhFile";
    // 1024 copies is the ceiling, and 2000 is over it.
    QTest::newRow("too many copies") << DialogEdit([fill](JobDialog* d) {
        fill(d);
        Child<QCheckBox>(d, "chkKeepcopies")->click();
        Child<QLineEdit>(d, "txtMaxCopies")->setText(QStringLiteral("2000"));
    }) << "The max number of copies is 1024, please check this value"
                                     << "txtMaxCopies";
    // An empty box counts as not a number and gets its own message.
    QTest::newRow("copies box empty") << DialogEdit([fill](JobDialog* d) {
        fill(d);
        Child<QCheckBox>(d, "chkKeepcopies")->click();
        Child<QLineEdit>(d, "txtMaxCopies")->clear();
    }) << "Please enter the max number of copies as a number (1024 at most)."
                                      << "txtMaxCopies";
    // Index 1 of the repeat box counts in minutes, and 0 minutes is out of range.
    QTest::newRow("repeat every 0 minutes") << DialogEdit([fill](JobDialog* d) {
        fill(d);
        Pick(d, "cboRepeatFreq", 1);
        Child<QLineEdit>(d, "txtRepeatValue")->setText(QStringLiteral("0"));
    }) << "The minute range is invalid"
                                            << "txtRepeatValue";
    // Index 2 of the type box is ZIP, whose password box refuses a double quote.
    QTest::newRow("ZIP password with a quote") << DialogEdit([fill](JobDialog* d) {
        fill(d);
        Pick(d, "cboFileType", 2);
        Child<QLineEdit>(d, "txtZipPass")->setText(QStringLiteral("a\"b"));
    }) << "The ZIP password cannot contain a double quote (\"). Please choose another password."
                                               << "txtZipPass";
}

// Runs each row as a new job through the hook and presses Ok. It expects exactly one Critical
// message with the row's text and focus, then cancels.
void TestJobDialog::validation() {
    QFETCH(DialogEdit, edit);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    BackupJob job;
    const bool ok = RunThroughHook(job, true, [&](JobDialog* d) {
        edit(d);
        Click(d, "cmdOk");
        QVERIFY(d->isVisible()); // a failed check leaves the dialog open
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].icon, QMessageBox::Critical);
        QCOMPARE(messages_[0].text, message);
        QCOMPARE(messages_[0].focus, focus);
        Click(d, "cmdCancel");
    });
    QVERIFY(!ok);
    // Cancel after a failed Ok writes nothing back, so the job name is still empty.
    QCOMPARE(job.JobName(), QString());
}

// One row per archive type, since the type changes the sub type, level and add method the file
// carries.
void TestJobDialog::roundTripIsByteIdentical_data() {
    QTest::addColumn<QString>("type");
    for (const char* t : {"LZH", "CAB", "ZIP", "7Z"})
        QTest::newRow(t) << QString::fromLatin1(t);
}

// Loads a hand-written file, opens it through the hook, presses Ok without touching anything, and
// saves. The bytes written must equal the bytes read, line ends and key order included.
void TestJobDialog::roundTripIsByteIdentical() {
    QFETCH(QString, type);
    const QString path = JobFilePath(QStringLiteral("Hand"));
    const QByteArray original = HandWrittenJobFile(type);
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(original);
    }
    // LoadJobs returns the number of jobs it read; the single file becomes job 1.
    QCOMPARE(LoadJobs(), 1);
    State().CurrentJob = 1;
    BackupJob copy = State().JobTable.At(1);
    QVERIFY(RunThroughHook(copy, false, [&](JobDialog* d) {
        // The times must pass through the HourDial controls on this round trip, so the controls
        // must be present.
        QVERIFY(d->HasTimeControls());
        // An existing job's name cannot be edited.
        QVERIFY(!Child<QLineEdit>(d, "txtJobName")->isEnabled());
        Click(d, "cmdOk");
    }));
    // Any message on Ok would mean a check refused a file a user wrote; its text is printed to
    // show which check.
    QVERIFY2(messages_.isEmpty(), messages_.isEmpty() ? "" : qPrintable(messages_[0].text));
    State().JobTable.At(1) = copy;
    QVERIFY(SaveJob(1));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), original);
}

void TestJobDialog::changedFieldsReachTheFile() {
    {
        QFile f(JobFilePath(QStringLiteral("Hand")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(HandWrittenJobFile(QStringLiteral("ZIP")));
    }
    QCOMPARE(LoadJobs(), 1);
    BackupJob copy = State().JobTable.At(1);
    // The stubbed browse services hand back fixed answers, so the clicks below open no real
    // dialog.
    const QString target = home_->filePath(QStringLiteral("target/"));
    JobDialog::DefaultServices().browseTarget = [&](QWidget*) { return target; };
    JobDialog::DefaultServices().browseSources = [](QWidget*) {
        return std::optional<SourcePick>(
            SourcePick{QStringLiteral("/data/"), QStringLiteral("*.doc")});
    };
    QVERIFY(RunThroughHook(copy, false, [&](JobDialog* d) {
        // Lists: remove the first file, add a folder pattern; add an exclusion.
        Child<QListView>(d, "lstFiles")
            ->setCurrentIndex(Child<QListView>(d, "lstFiles")->model()->index(0, 0));
        // Removing row 0 drops File1, leaving notes.txt as the first file.
        Click(d, "cmdRemove");
        Click(d, "cmdAddFolder");
        // imgButton2 switches to the exclude page, so the second Add folder adds the same pattern
        // as an exclusion.
        Click(d, "imgButton2");
        Click(d, "cmdAddFolder");
        Child<QLineEdit>(d, "txtLzhFile")->setText(QStringLiteral("new_%h%n"));
        Click(d, "cmdSelectTargetDir");
        // Monthly on day 28, stored below as Frequency 3, one above the box index.
        Pick(d, "cboFreq", 2);
        Child<QLineEdit>(d, "txtDayMonth")->setText(QStringLiteral("28"));
        auto* start = Child<ControlHost>(d, "tStart");
        auto* end = Child<ControlHost>(d, "tEnd");
        // Set through the host's identifiers. The start time 7:15 PM is stored as 1915. The end
        // time 11:45 keeps the PM it loaded from 1230, giving 2345.
        start->Put(ids::kHours, 7);
        start->Put(ids::kMinutes, 15);
        start->Put(ids::kAmpm, QStringLiteral("PM"));
        end->Put(ids::kHours, 11);
        end->Put(ids::kMinutes, 45);
        // Repeat every 20 minutes.
        Pick(d, "cboRepeatFreq", 1);
        Child<QLineEdit>(d, "txtRepeatValue")->setText(QStringLiteral("20"));
        // 7Z, with sub type index 1, which saves as PPMD, and Solid index 1, which saves as false.
        Pick(d, "cboFileType", 3);
        Pick(d, "cbo7zip", 1);
        Pick(d, "cbo7zipSolid", 1);
        Child<QSlider>(d, "CompressRatio7Zip")->setValue(3);
        // Both boxes load checked from the file, so one click clears each: IncludeSubdir turns off
        // and AddMethod goes from U to A.
        Child<QCheckBox>(d, "chkIncludeSubdir")->click();
        Child<QCheckBox>(d, "chkUpdate")->click();
        Child<QLineEdit>(d, "txtMaxCopies")->setText(QStringLiteral("3"));
        Click(d, "cmdOk");
    }));
    QVERIFY(messages_.isEmpty());
    State().JobTable.At(1) = copy;
    // Saved and loaded again, so every value below comes from the file rather than from the copy
    // in memory.
    QVERIFY(SaveJob(1));
    QCOMPARE(LoadJobs(), 1);
    const BackupJob& j = State().JobTable.At(1);
    QCOMPARE(j.FileCount(), 2);
    QCOMPARE(j.GetFileList(1), QStringLiteral("/home/u/notes.txt"));
    QCOMPARE(j.GetFileList(2), QStringLiteral("/data/*.doc"));
    QCOMPARE(j.ExcludeCount(), 2);
    QCOMPARE(j.GetExclude(2), QStringLiteral("/data/*.doc"));
    QCOMPARE(j.LzhFile(), QStringLiteral("new_%h%n"));
    QCOMPARE(j.TargetDir(), target);
    QCOMPARE(j.Frequency(), 3);
    QCOMPARE(j.DayofMonth(), QStringLiteral("28"));
    QCOMPARE(j.DayofWeek(), QStringLiteral("1357")); // not touched for a monthly job
    QCOMPARE(j.Time(), QStringLiteral("1915"));
    QCOMPARE(j.EndTime(), QStringLiteral("2345")); // the end control was PM already
    QCOMPARE(j.RepeatFreq(), 1);
    QCOMPARE(j.RepeatValue(), 20);
    QCOMPARE(j.FileType(), QStringLiteral("7Z"));
    QCOMPARE(j.FileSubType(), QStringLiteral("PPMD"));
    QCOMPARE(j.Solid(), false);
    QCOMPARE(j.CompressLevel(), 3);
    QCOMPARE(j.IncludeSubdir(), false);
    QCOMPARE(j.AddMethod(), QStringLiteral("A"));
    QCOMPARE(j.MaxCopies(), 3);
    QCOMPARE(j.Password(), QStringLiteral("open sesame")); // written only for ZIP
    QCOMPARE(j.JobName(), QStringLiteral("Hand made"));
    QCOMPARE(j.LastRun(), QStringLiteral("202612120830"));
    QCOMPARE(j.Enabled(), true);
}

// Rows pair a job name with the job file name the dialog derives from it, and say whether the user
// is told the two differ.
void TestJobDialog::newJobThroughTheHook_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<bool>("told");
    QTest::newRow("plain name") << "Documents"
                                << "Documents" << false;
    // A slash cannot stand in a file name, so it becomes an underscore.
    QTest::newRow("name with a separator") << "Docs/2026"
                                           << "Docs_2026" << true;
    // Another job already holds the file, so the new one gets a numbered name.
    QTest::newRow("name of another job's file") << "Existing"
                                                << "Existing (2)" << true;
}

void TestJobDialog::newJobThroughTheHook() {
    QFETCH(QString, name);
    QFETCH(QString, fileName);
    QFETCH(bool, told);
    // An empty file is enough to occupy the name for the clash row.
    QFile existing(JobFilePath(QStringLiteral("existing")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();
    // New jobs start with this folder as target, with a trailing slash added.
    State().LastFolder = QStringLiteral("/srv/last");
    JobDialog::DefaultServices().openFiles = [](QWidget*) {
        return QStringList{QStringLiteral("/a.txt")};
    };
    BackupJob job;
    // Checks the defaults of a new job before filling it in. The name is editable. The target
    // comes from LastFolder and is locked, and the copy count is 1024 and locked. The LZH frame
    // shows at level 3.
    QVERIFY(RunThroughHook(job, true, [&](JobDialog* d) {
        QVERIFY(Child<QLineEdit>(d, "txtJobName")->isEnabled());
        QCOMPARE(Child<QLineEdit>(d, "txtTargetPath")->text(), QStringLiteral("/srv/last/"));
        QVERIFY(!Child<QLineEdit>(d, "txtTargetPath")->isEnabled());
        QCOMPARE(Child<QLineEdit>(d, "txtMaxCopies")->text(), QStringLiteral("1024"));
        QVERIFY(!Child<QLineEdit>(d, "txtMaxCopies")->isEnabled());
        QVERIFY(Child<QWidget>(d, "FrameLZH")->isVisible());
        QCOMPARE(Child<QSlider>(d, "CompressRatio")->value(), 3);
        Child<QLineEdit>(d, "txtJobName")->setText(name);
        Click(d, "cmdAddMultiple");
        Child<QLineEdit>(d, "txtLzhFile")->setText(QStringLiteral("a"));
        Click(d, "cmdOk");
    }));
    QCOMPARE(job.JobName(), name);
    QCOMPARE(job.JobFileName(), fileName);
    QCOMPARE(job.Time(), QStringLiteral("0000"));
    QCOMPARE(job.EndTime(), QStringLiteral("0000"));
    QCOMPARE(job.TargetDir(), QStringLiteral("/srv/last/"));
    QCOMPARE(job.MaxCopies(), 1024);
    QCOMPARE(job.CompressLevel(), 3);
    // The user is told only when the file name differs from the job name; the message quotes the
    // file name with its .tvj extension.
    QCOMPARE(messages_.size(), told ? 1 : 0);
    if (told) {
        QCOMPARE(messages_[0].icon, QMessageBox::Information);
        QVERIFY(messages_[0].text.contains(u'"' + fileName + QStringLiteral(".tvj\"")));
    }
}

// Edits text, archive type and a time control and then cancels; next edits and closes with the
// close box. Neither path may change the job.
void TestJobDialog::cancelLeavesTheJob() {
    BackupJob job;
    job.SetJobName(QStringLiteral("Keep"));
    job.PutFileList(QStringLiteral("/x"));
    job.SetLzhFile(QStringLiteral("k"));
    job.SetFileType(QStringLiteral("LZH"));
    job.SetTime(QStringLiteral("0800"));
    job.SetMaxCopies(5);
    // A copy taken before the dialog opens, to compare field by field.
    const BackupJob before = job;
    QVERIFY(!RunThroughHook(job, false, [&](JobDialog* d) {
        Child<QLineEdit>(d, "txtLzhFile")->setText(QStringLiteral("changed"));
        Pick(d, "cboFileType", 1);
        Child<ControlHost>(d, "tStart")->Put(ids::kHours, 3);
        Click(d, "cmdCancel");
    }));
    QCOMPARE(job.LzhFile(), before.LzhFile());
    QCOMPARE(job.FileType(), before.FileType());
    QCOMPARE(job.Time(), before.Time());
    // The close box as well.
    QVERIFY(!RunThroughHook(job, false, [&](JobDialog* d) {
        Child<QLineEdit>(d, "txtLzhFile")->setText(QStringLiteral("changed"));
        d->close();
    }));
    QCOMPARE(job.LzhFile(), before.LzhFile());
}

// Runs the dialog without the hook and shows it so that isVisible reflects the frames, then checks
// how each control changes the others.
void TestJobDialog::controlRules() {
    BackupJob job;
    JobDialog d(job, true);
    d.show();
    auto* update = Child<QCheckBox>(&d, "chkUpdate");
    update->setChecked(true);
    // Choosing CAB shows its frame and hides the LZH frame, and it clears and disables the update
    // box.
    Pick(&d, "cboFileType", 1);
    QVERIFY(Child<QWidget>(&d, "FrameCAB")->isVisible());
    QVERIFY(!Child<QWidget>(&d, "FrameLZH")->isVisible());
    QVERIFY(!update->isChecked());
    QVERIFY(!update->isEnabled());
    Child<QSlider>(&d, "CompressRatio")->setValue(5);
    // Back on LZH the update box is enabled again but stays clear, and the slider returns to 3
    // instead of keeping 5.
    Pick(&d, "cboFileType", 0);
    QVERIFY(update->isEnabled());
    QVERIFY(!update->isChecked());
    QCOMPARE(Child<QSlider>(&d, "CompressRatio")->value(), 3);
    // 7Z shows its frame with Solid set to Yes.
    Pick(&d, "cboFileType", 3);
    QVERIFY(Child<QWidget>(&d, "Frame7ZIP")->isVisible());
    QCOMPARE(Child<QComboBox>(&d, "cbo7zipSolid")->currentText(), QStringLiteral("Yes"));

    auto* repeat = Child<QLineEdit>(&d, "txtRepeatValue");
    // Turning repeat on puts 1 in the box and enables it; turning it off puts 0 back and disables
    // it.
    Pick(&d, "cboRepeatFreq", 1);
    QCOMPARE(repeat->text(), QStringLiteral("1"));
    QVERIFY(repeat->isEnabled());
    Pick(&d, "cboRepeatFreq", 0);
    QCOMPARE(repeat->text(), QStringLiteral("0"));
    QVERIFY(!repeat->isEnabled());

    auto* sun = Child<QCheckBox>(&d, "chkSun");
    // Weekly enables the day boxes; monthly disables them and enables the day-of-month box.
    Pick(&d, "cboFreq", 1);
    QVERIFY(sun->isEnabled());
    sun->setChecked(true);
    Pick(&d, "cboFreq", 2);
    QVERIFY(!sun->isEnabled());
    QVERIFY(sun->isChecked()); // disabled boxes keep their marks
    QVERIFY(Child<QLineEdit>(&d, "txtDayMonth")->isEnabled());

    auto* keep = Child<QCheckBox>(&d, "chkKeepcopies");
    auto* copies = Child<QLineEdit>(&d, "txtMaxCopies");
    // Keep copies enables the count box. Turning it off locks the box and restores 1024, dropping
    // the 9 that was typed.
    keep->click();
    QVERIFY(copies->isEnabled());
    copies->setText(QStringLiteral("9"));
    keep->click();
    QVERIFY(!copies->isEnabled());
    QCOMPARE(copies->text(), QStringLiteral("1024"));

    // The page buttons switch the list the buttons act on.
    Click(&d, "imgButton2");
    QVERIFY(Child<QWidget>(&d, "Frame2")->isVisible());
    QVERIFY(!Child<QWidget>(&d, "Frame1")->isVisible());
    Click(&d, "imgButton1");
    QVERIFY(Child<QWidget>(&d, "Frame1")->isVisible());
}

// The minute range is checked when focus leaves the repeat box, not only on Ok.
void TestJobDialog::repeatValueLeavingTheBox() {
    BackupJob job;
    JobDialog d(job, true);
    d.show();
    // Focus events reach only the active window, so the test waits until the dialog is active.
    QVERIFY(QTest::qWaitForWindowActive(&d));
    Pick(&d, "cboRepeatFreq", 1);
    auto* repeat = Child<QLineEdit>(&d, "txtRepeatValue");
    repeat->setFocus();
    repeat->setText(QStringLiteral("75"));
    Child<QLineEdit>(&d, "txtLzhFile")->setFocus();
    // QTRY_COMPARE polls, since the message may arrive after the focus change returns.
    QTRY_COMPARE(messages_.size(), 1);
    QCOMPARE(messages_[0].text, QStringLiteral("The minute range is invalid"));
    // Focus is sent back to the box so the user can correct it.
    QCOMPARE(messages_[0].focus, QStringLiteral("txtRepeatValue"));
    QCOMPARE(repeat->text(), QStringLiteral("75")); // the value stays
    // Under repeat index 2, 23 passes. The short wait gives any late message time to arrive before
    // the count is checked.
    Pick(&d, "cboRepeatFreq", 2);
    repeat->setFocus();
    repeat->setText(QStringLiteral("23"));
    Child<QLineEdit>(&d, "txtLzhFile")->setFocus();
    QTest::qWait(20);
    QCOMPARE(messages_.size(), 1);
}

// The sample label shows the template expanded with the job name and the fixed clock, updated on
// each edit; the dialog is never shown here.
void TestJobDialog::sampleName() {
    BackupJob job;
    JobDialog d(job, true);
    auto* sample = Child<QLabel>(&d, "lblLzhFile");
    QCOMPARE(sample->text(), QString());
    auto* name = Child<QLineEdit>(&d, "txtJobName");
    name->setText(QStringLiteral("Docs"));
    auto* templ = Child<QLineEdit>(&d, "txtLzhFile");
    QTest::keyClicks(templ, QStringLiteral("%j_%y%m%d"));
    // %j is the job name, and %y%m%d gives the fixed clock's four-digit year, then month and day.
    QCOMPARE(sample->text(), QStringLiteral("Docs_20261213"));
    // A change without a key (a paste with the mouse) is followed as well, and so is the name.
    templ->setText(QStringLiteral("%h%n%s"));
    // %h%n%s give the hours, minutes and seconds of the fixed clock, 07:05:09.
    QCOMPARE(sample->text(), QStringLiteral("070509"));
    templ->setText(QStringLiteral("%j"));
    name->setText(QStringLiteral("Other"));
    QCOMPARE(sample->text(), QStringLiteral("Other"));

    // An existing job shows its sample at once.
    BackupJob stored;
    // %j-%y gives the stored name, a dash, and the four-digit year.
    stored.SetJobName(QStringLiteral("Kept"));
    stored.SetLzhFile(QStringLiteral("%j-%y"));
    JobDialog e(stored, false);
    QCOMPARE(Child<QLabel>(&e, "lblLzhFile")->text(), QStringLiteral("Kept-2026"));
}

// Changes times with arrow keys in the controls' own boxes and checks the 24-hour values written
// back.
void TestJobDialog::timeControlsByKeyboard() {
    BackupJob job;
    job.SetTime(QStringLiteral("1159"));
    job.SetEndTime(QStringLiteral("2300"));
    job.PutFileList(QStringLiteral("/x"));
    job.SetLzhFile(QStringLiteral("x"));
    job.SetJobName(QStringLiteral("x"));
    job.SetFileType(QStringLiteral("LZH"));
    QVERIFY(RunThroughHook(job, false, [&](JobDialog* d) {
        auto* start = Child<ControlHost>(d, "tStart");
        auto* end = Child<ControlHost>(d, "tEnd");
        QVERIFY(start->isVisible() && end->isVisible());
        // The host is laid out at least as wide as the control asks, so its boxes are not clipped.
        QVERIFY(start->width() >= start->ControlWidget()->sizeHint().width());
        auto* hours = start->findChild<QLineEdit*>(QStringLiteral("txtHours"));
        auto* ampm = end->findChild<QLineEdit*>(QStringLiteral("txtAMPM"));
        QVERIFY(hours && ampm);
        // 1159 loads into the start control as 11.
        QCOMPARE(hours->text(), QStringLiteral("11"));
        hours->setFocus();
        QTest::keyClick(hours, Qt::Key_Up); // 11 -> 12 AM: noon is 12 PM, so this is 12 AM
        ampm->setFocus();
        QTest::keyClick(ampm, Qt::Key_Down); // PM -> AM
        Click(d, "cmdOk");
    }));
    // At the start, 11:59 AM became 12:59 AM, which is 0059. At the end, 2300 loaded as 11 PM and
    // Down made it AM, giving 1100.
    QCOMPARE(job.Time(), QStringLiteral("0059"));
    QCOMPARE(job.EndTime(), QStringLiteral("1100"));
}

// With the control folder pointed at an empty directory, the dialog opens without HourDial
// controls. Labels named tStart and tEnd take their places, and the job keeps its times through
// Ok.
void TestJobDialog::withoutTheControlLibrary() {
    QTemporaryDir empty;
    JobDialog::ControlFolder() = empty.path();
    BackupJob job;
    job.SetTime(QStringLiteral("0915"));
    job.SetEndTime(QStringLiteral("1745"));
    job.PutFileList(QStringLiteral("/x"));
    job.SetLzhFile(QStringLiteral("x"));
    job.SetJobName(QStringLiteral("x"));
    job.SetFileType(QStringLiteral("LZH"));
    QVERIFY(RunThroughHook(job, false, [&](JobDialog* d) {
        QVERIFY(!d->HasTimeControls());
        auto* note = Child<QLabel>(d, "tStart");
        QVERIFY(note && note->isVisible());
        QVERIFY(note->text().contains(QStringLiteral("not available")));
        QVERIFY(Child<QLabel>(d, "tEnd"));
        Click(d, "cmdOk");
    }));
    // Missing controls are no error on Ok.
    QVERIFY(messages_.isEmpty());
    QCOMPARE(job.Time(), QStringLiteral("0915"));
    QCOMPARE(job.EndTime(), QStringLiteral("1745"));
}

// The file list keeps duplicates. Remove needs a selection and moves the selection after removing.
void TestJobDialog::listsAndRemove() {
    BackupJob job;
    JobDialog d(job, true);
    JobDialog::DefaultServices().openFiles = [](QWidget*) {
        return QStringList{QStringLiteral("/d/a"), QStringLiteral("/d/b"), QStringLiteral("/d/a")};
    };
    // The stub returns /d/a twice.
    Click(&d, "cmdAddMultiple");
    // The same path may stand twice while the dialog is open.
    QCOMPARE(Entries(&d, "lstFiles"), (QStringList{"/d/a", "/d/b", "/d/a"}));
    // Nothing is selected yet, so Remove warns and removes nothing.
    Click(&d, "cmdRemove");
    QCOMPARE(messages_.size(), 1);
    QCOMPARE(messages_[0].text,
             QStringLiteral("You must have to specify the file(s) you want to remove."));
    QCOMPARE(Entries(&d, "lstFiles").size(), 3);
    auto* view = Child<QListView>(&d, "lstFiles");
    view->setCurrentIndex(view->model()->index(1, 0));
    Click(&d, "cmdRemove");
    // Removing row 1 leaves both /d/a entries, and row 0 becomes current and selected.
    QCOMPARE(Entries(&d, "lstFiles"), (QStringList{"/d/a", "/d/a"}));
    QCOMPARE(view->currentIndex().row(), 0);
    QVERIFY(view->selectionModel()->isSelected(view->model()->index(0, 0)));
    // Remove on the empty exclude page.
    Click(&d, "imgButton2");
    // The exclude page is empty, so Remove warns again and the file list is untouched.
    Click(&d, "cmdRemove");
    QCOMPARE(messages_.size(), 2);
    QCOMPARE(Entries(&d, "lstFiles").size(), 2);
}

void TestJobDialog::addFolderThroughTheBrowser_data() {
    QTest::addColumn<QString>("wildcard");
    QTest::addColumn<bool>("excludePage");
    QTest::addColumn<QString>("pattern");
    QTest::newRow("file page, *.txt") << "*.txt" << false << "*.txt";
    QTest::newRow("exclude page, *.tmp") << "*.tmp" << true << "*.tmp";
    // An empty wildcard box falls back to *.*.
    QTest::newRow("empty wildcard box") << "" << false << "*.*";
}

// Drives the real folder browser and checks where its folder and pattern end up.
void TestJobDialog::addFolderThroughTheBrowser() {
    QFETCH(QString, wildcard);
    QFETCH(bool, excludePage);
    QFETCH(QString, pattern);
    const QString data = home_->filePath(QStringLiteral("Data"));
    QVERIFY(QDir().mkpath(data));
    BackupJob job;
    JobDialog d(job, true);
    d.show();
    if (excludePage)
        Click(&d, "imgButton2");
    // The browser is modal, so it is driven from a zero timer queued before the click that opens
    // it.
    QTimer::singleShot(0, this, [&] {
        auto* browser = qobject_cast<BrowseFolderDialog*>(QApplication::activeModalWidget());
        QVERIFY(browser);
        QCOMPARE(browser->windowTitle(), QStringLiteral("Browse for folder"));
        auto* box = Child<QLineEdit>(browser, "txtWildcard");
        QCOMPARE(box->text(), QStringLiteral("*.*"));
        box->setText(wildcard);
        auto* tree = Child<QTreeView>(browser, "FolderT");
        auto* model = qobject_cast<QFileSystemModel*>(tree->model());
        tree->setCurrentIndex(model->index(data));
        Click(browser, "cmdOk");
    });
    Click(&d, "cmdAddFolder");
    // The entry is the chosen folder, a slash, then the pattern.
    const QString entry = data + u'/' + pattern;
    QCOMPARE(Entries(&d, excludePage ? "lstExcludeFiles" : "lstFiles"), QStringList{entry});
    // Only the page that was showing receives the entry.
    QCOMPARE(Entries(&d, excludePage ? "lstFiles" : "lstExcludeFiles"), QStringList{});
    // The chosen folder, without a trailing slash, becomes LastFolder.
    QCOMPARE(State().LastFolder, data);
}

// Selects a folder, deletes it, then presses Ok. The browser must refuse through its error hook
// and stay open, and nothing is added after Cancel.
void TestJobDialog::browserRefusesAMissingFolder() {
    QStringList refusals;
    // The error hook is static, so it is saved here. It is restored before the checks, so a failed
    // comparison cannot leave it replaced.
    auto savedError = BrowseFolderDialog::ErrorMessage();
    BrowseFolderDialog::ErrorMessage() = [&](QWidget*, const QString& text) { refusals << text; };
    const QString gone = home_->filePath(QStringLiteral("Gone"));
    QVERIFY(QDir().mkpath(gone));
    BackupJob job;
    JobDialog d(job, true);
    d.show();
    QTimer::singleShot(0, this, [&] {
        auto* browser = qobject_cast<BrowseFolderDialog*>(QApplication::activeModalWidget());
        QVERIFY(browser);
        auto* tree = Child<QTreeView>(browser, "FolderT");
        tree->setCurrentIndex(qobject_cast<QFileSystemModel*>(tree->model())->index(gone));
        QVERIFY(QDir(gone).removeRecursively());
        Click(browser, "cmdOk");
        QVERIFY(browser->isVisible());
        Click(browser, "cmdCancel");
    });
    Click(&d, "cmdAddFolder");
    BrowseFolderDialog::ErrorMessage() = savedError;
    QCOMPARE(refusals, QStringList{QStringLiteral("You choose a folder or path that doesn't exist "
                                                  "physically\nPlease select a valid folder.")});
    QCOMPARE(Entries(&d, "lstFiles"), QStringList{});
}

// The target browser opens on LastFolder. Ok returns the folder with a slash appended, and Cancel
// keeps the old one.
void TestJobDialog::targetFolderThroughTheBrowser() {
    const QString target = home_->filePath(QStringLiteral("Target"));
    QVERIFY(QDir().mkpath(target));
    State().LastFolder = target;
    BackupJob job;
    JobDialog d(job, true);
    d.show();
    QTimer::singleShot(0, this, [&] {
        auto* browser = qobject_cast<BrowseFolderDialog*>(QApplication::activeModalWidget());
        QVERIFY(browser);
        // The target browser has its own title and no wildcard box.
        QCOMPARE(browser->windowTitle(), QStringLiteral("Browse for folders"));
        QVERIFY(!browser->findChild<QLineEdit*>(QStringLiteral("txtWildcard")));
        // The tree opens on the last folder chosen.
        auto* tree = Child<QTreeView>(browser, "FolderT");
        QCOMPARE(qobject_cast<QFileSystemModel*>(tree->model())->filePath(tree->currentIndex()),
                 target);
        Click(browser, "cmdOk");
    });
    Click(&d, "cmdSelectTargetDir");
    // A trailing slash is added to the chosen folder.
    QCOMPARE(Child<QLineEdit>(&d, "txtTargetPath")->text(), target + u'/');
    // Cancel hands back nothing: the box keeps its folder.
    QTimer::singleShot(0, this, [&] {
        auto* browser = qobject_cast<BrowseFolderDialog*>(QApplication::activeModalWidget());
        QVERIFY(browser);
        Click(browser, "cmdCancel");
    });
    Click(&d, "cmdSelectTargetDir");
    QCOMPARE(Child<QLineEdit>(&d, "txtTargetPath")->text(), target + u'/');
}

// Drives the file dialog through its name box, so the files must exist in the folder it shows.
void TestJobDialog::addFilesThroughTheFileDialog() {
    const QString data = home_->filePath(QStringLiteral("Files"));
    QVERIFY(QDir().mkpath(data));
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        QFile f(data + u'/' + QLatin1String(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    BackupJob job;
    JobDialog d(job, true);
    d.show();
    auto drive = [&](const QString& typed) {
        // typed is captured by value because drive returns before the timer fires; a reference to
        // its argument would dangle.
        QTimer::singleShot(0, this, [&, typed] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            // Several existing files may be picked at once.
            QCOMPARE(dialog->fileMode(), QFileDialog::ExistingFiles);
            dialog->setDirectory(data);
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(typed);
            if (typed.isEmpty())
                dialog->reject();
            else
                QTest::keyClick(name, Qt::Key_Return);
        });
    };
    // Two quoted names pick both files, added in the order typed, b before a.
    drive(QStringLiteral("\"b.txt\" \"a.txt\""));
    Click(&d, "cmdAddMultiple");
    QCOMPARE(Entries(&d, "lstFiles"), (QStringList{data + "/b.txt", data + "/a.txt"}));
    // A second pick appends after the first.
    drive(QStringLiteral("c.txt"));
    Click(&d, "cmdAddMultiple");
    QCOMPARE(Entries(&d, "lstFiles").size(), 3);
    QCOMPARE(Entries(&d, "lstFiles").last(), data + "/c.txt");
    // An empty name rejects the dialog, which adds nothing.
    drive(QString());
    Click(&d, "cmdAddMultiple");
    QCOMPARE(Entries(&d, "lstFiles").size(), 3);
}

QTEST_MAIN(TestJobDialog)
#include "tst_jobdialog.moc"
