// The job dialog's rules without a window: the 12/24-hour conversion, the sample name, the
// checks of Ok in their order, what a job opens as and what Ok stores back, the rules between
// controls, the job file name of a new job and the folder browsers' results.
#include "app/ProgramState.h"
#include "jobs/FolderChoice.h"
#include "jobs/JobForm.h"
#include "platform/Clock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace jobform;

Q_DECLARE_METATYPE(jobform::Field)
Q_DECLARE_METATYPE(std::function<void(jobform::JobForm&)>)

namespace {

using FormEdit = std::function<void(JobForm&)>;

// A form that passes every check.
JobForm ValidForm() {
    JobForm f = NewJobForm(QStringLiteral("/tmp"));
    f.jobName = QStringLiteral("Docs");
    f.files = QStringList{QStringLiteral("/home/u/Data/*.*")};
    f.nameTemplate = QStringLiteral("docs_%y%m%d");
    return f;
}

BackupJob StoredJob(const QString& type) {
    BackupJob j;
    j.SetJobName(QStringLiteral("Docs"));
    j.SetJobFileName(QStringLiteral("Docs"));
    j.SetEnabled(true);
    j.PutFileList(QStringLiteral("/a/*.doc"));
    j.PutFileList(QStringLiteral("/b/x.txt"));
    j.PutExclude(QStringLiteral("/a/tmp*.*"));
    j.SetLzhFile(QStringLiteral("docs_%y"));
    j.SetTargetDir(QStringLiteral("/backup/"));
    j.SetFrequency(2);
    j.SetDayofWeek(QStringLiteral("246"));
    j.SetDayofMonth(QStringLiteral("15"));
    j.SetTime(QStringLiteral("0930"));
    j.SetEndTime(QStringLiteral("2145"));
    j.SetRepeatFreq(1);
    j.SetRepeatValue(30);
    j.SetFileType(type);
    j.SetFileSubType(type == u"CAB"  ? QStringLiteral("MSZIP")
                     : type == u"7Z" ? QStringLiteral("COPY")
                                     : QString());
    j.SetCompressLevel(type == u"CAB" ? 0 : type == u"LZH" ? 5 : 1);
    j.SetIncludeSubdir(true);
    j.SetAddMethod(type == u"CAB" ? QStringLiteral("A") : QStringLiteral("U"));
    j.SetMaxCopies(7);
    j.SetPassword(QStringLiteral("secret"));
    j.SetSolid(type != u"7Z");
    j.SetLastRun(QStringLiteral("202612130630"));
    j.SetLastRunText(QStringLiteral("12/13/2026 06:30"));
    return j;
}

// Every field, as text, for comparing two records.
QStringList Fields(const BackupJob& j) {
    QStringList out{j.JobName(),
                    j.JobFileName(),
                    QString::number(j.Enabled()),
                    j.LzhFile(),
                    j.TargetDir(),
                    QString::number(j.Frequency()),
                    j.DayofWeek(),
                    j.DayofMonth(),
                    j.Time(),
                    j.EndTime(),
                    QString::number(j.RepeatFreq()),
                    QString::number(j.RepeatValue()),
                    j.FileType(),
                    j.FileSubType(),
                    QString::number(j.CompressLevel()),
                    QString::number(j.IncludeSubdir()),
                    j.AddMethod(),
                    QString::number(j.MaxCopies()),
                    j.Password(),
                    QString::number(j.Solid()),
                    j.LastRun(),
                    j.LastRunText()};
    for (int i = 1; i <= j.FileCount(); ++i)
        out << QStringLiteral("F:") + j.GetFileList(uint8_t(i));
    for (int i = 1; i <= j.ExcludeCount(); ++i)
        out << QStringLiteral("E:") + j.GetExclude(uint8_t(i));
    return out;
}

} // namespace

class TestJobForm : public QObject {
    Q_OBJECT

private slots:
    void timeConversion_data();
    void timeConversion();
    void sampleName_data();
    void sampleName();
    void validation_data();
    void validation();
    void unchangedFormKeepsTheJob_data();
    void unchangedFormKeepsTheJob();
    void storedValues();
    void valuesTheFormDoesNotShowAreKept();
    void controlRules();
    void jobFileName_data();
    void jobFileName();
    void jobFileNameTaken();
    void folderChoice();
};

void TestJobForm::timeConversion_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("hours");
    QTest::addColumn<int>("minutes");
    QTest::addColumn<QString>("ampm");
    QTest::newRow("midnight") << "0000" << 12 << 0 << "AM";
    QTest::newRow("12:30 AM") << "0030" << 12 << 30 << "AM";
    QTest::newRow("1 AM") << "0100" << 1 << 0 << "AM";
    QTest::newRow("11:59 AM") << "1159" << 11 << 59 << "AM";
    QTest::newRow("noon") << "1200" << 12 << 0 << "PM";
    QTest::newRow("12:30 PM") << "1230" << 12 << 30 << "PM";
    QTest::newRow("1 PM") << "1300" << 1 << 0 << "PM";
    QTest::newRow("9:05 PM") << "2105" << 9 << 5 << "PM";
    QTest::newRow("11:59 PM") << "2359" << 11 << 59 << "PM";
}

void TestJobForm::timeConversion() {
    QFETCH(QString, stored);
    QFETCH(int, hours);
    QFETCH(int, minutes);
    QFETCH(QString, ampm);
    const DialTime t = DialTimeFromStored(stored);
    QCOMPARE(t, (DialTime{hours, minutes, ampm}));
    QCOMPARE(StoredFromDialTime(t), stored);
    // Anything but "PM" counts as AM (a control whose AM/PM was left as it starts).
    if (ampm == u"AM")
        QCOMPARE(StoredFromDialTime(DialTime{hours, minutes, QString()}), stored);
}

void TestJobForm::sampleName_data() {
    QTest::addColumn<QString>("nameTemplate");
    QTest::addColumn<QString>("expected");
    QTest::newRow("date") << "backup_%y%m%d"
                          << "backup_20030307";
    QTest::newRow("time") << "%d.%m.%y-%h%n%s"
                          << "07.03.2003-090504";
    QTest::newRow("job name") << "%j"
                              << "Documents";
    QTest::newRow("job name twice, between codes") << "%y-%j-%d-%j"
                                                   << "2003-Documents-07-Documents";
    QTest::newRow("doubled percent before j") << "%%j"
                                              << "Documents";
    QTest::newRow("doubled percent before d") << "%%d"
                                              << "07";
    QTest::newRow("upper case is no code") << "%Y%J"
                                           << "YJ";
    QTest::newRow("trailing percent") << "50%"
                                      << "50";
    QTest::newRow("percent before percent-j") << "a%x%jb"
                                              << "axDocumentsb";
    QTest::newRow("no code") << "plain"
                             << "plain";
    QTest::newRow("empty") << ""
                           << "";
}

void TestJobForm::sampleName() {
    QFETCH(QString, nameTemplate);
    QFETCH(QString, expected);
    platform::ScopedFixedClock clock(QDateTime(QDate(2003, 3, 7), QTime(9, 5, 4)));
    // The current job of the table is another one: "%j" still gives the dialog's name.
    ResetProgramState();
    auto other = std::make_unique<BackupJob>();
    other->SetJobName(QStringLiteral("Other"));
    State().CurrentJob = State().JobTable.Append(std::move(other));
    QCOMPARE(SampleArchiveName(nameTemplate, QStringLiteral("Documents")), expected);
    ResetProgramState();
}

void TestJobForm::validation_data() {
    QTest::addColumn<FormEdit>("edit");
    QTest::addColumn<QString>("message");
    QTest::addColumn<Field>("focus");

    QTest::newRow("no job name") << FormEdit([](JobForm& f) { f.jobName.clear(); })
                                 << "You must have to specify a job name" << Field::JobName;
    QTest::newRow("no name and no files: only the first") << FormEdit([](JobForm& f) {
        f.jobName.clear();
        f.files.clear();
        f.nameTemplate.clear();
    }) << "You must have to specify a job name" << Field::JobName;
    QTest::newRow("no files") << FormEdit([](JobForm& f) { f.files.clear(); })
                              << "You must have to specify one or more files to make a backup"
                              << Field::AddFiles;
    QTest::newRow("256 distinct files") << FormEdit([](JobForm& f) {
        for (int i = 0; i < 256; ++i)
            f.files << QStringLiteral("/f%1").arg(i);
    }) << "A job can hold at most 255 entries in each list. Please remove some entries."
                                        << Field::AddFiles;
    QTest::newRow("no template") << FormEdit([](JobForm& f) {
        f.nameTemplate.clear();
        f.frequency = kMonthly;
    }) << "You have to specify a name to the resulting file of the backup"
                                 << Field::NameTemplate;
    QTest::newRow("monthly without a day") << FormEdit([](JobForm& f) {
        f.frequency = kMonthly;
        f.maxCopies = QStringLiteral("5000");
    }) << "You must have to specify a day of the month"
                                           << Field::DayOfMonth;
    QTest::newRow("weekly without a day")
        << FormEdit([](JobForm& f) { f.frequency = kWeekly; })
        << "Please check at least one day of the week" << Field::Days;
    QTest::newRow("monthly on day 45") << FormEdit([](JobForm& f) {
        f.frequency = kMonthly;
        f.dayOfMonth = QStringLiteral("45");
    }) << "The day of the month must be a number from 1 to 31"
                                       << Field::DayOfMonth;
    QTest::newRow("monthly on day 0") << FormEdit([](JobForm& f) {
        f.frequency = kMonthly;
        f.dayOfMonth = QStringLiteral("0");
    }) << "The day of the month must be a number from 1 to 31"
                                      << Field::DayOfMonth;
    QTest::newRow("template with the type's extension")
        << FormEdit([](JobForm& f) { f.nameTemplate = QStringLiteral("docs_%y.Zip"); })
        << "The file name needs no extension: the extension of the archive type (.ZIP) is added "
           "to it when the archive is made. Please remove \".Zip\"."
        << Field::NameTemplate;
    QTest::newRow("too many copies") << FormEdit([](JobForm& f) {
        f.keepCopies = true;
        f.maxCopies = QStringLiteral("1025");
    }) << "The max number of copies is 1024, please check this value"
                                     << Field::MaxCopies;
    QTest::newRow("copies box empty") << FormEdit([](JobForm& f) {
        f.keepCopies = true;
        f.maxCopies.clear();
    }) << "Please enter the max number of copies as a number (1024 at most)."
                                      << Field::MaxCopies;
    QTest::newRow("repeat 0 minutes") << FormEdit([](JobForm& f) {
        f.repeatUnit = kMinutes;
        f.repeatValue = QStringLiteral("0");
    }) << "The minute range is invalid"
                                      << Field::RepeatValue;
    QTest::newRow("repeat hours, box empty") << FormEdit([](JobForm& f) {
        f.repeatUnit = kHours;
        f.repeatValue.clear();
    }) << "The hour range is invalid" << Field::RepeatValue;
    QTest::newRow("ZIP password with a double quote") << FormEdit([](JobForm& f) {
        f.fileType = kZip;
        f.zipPassword = QStringLiteral("ab\"c");
    }) << "The ZIP password cannot contain a double quote (\"). Please choose another password."
                                                      << Field::ZipPassword;
}

void TestJobForm::validation() {
    QFETCH(FormEdit, edit);
    QFETCH(QString, message);
    QFETCH(Field, focus);
    JobForm f = ValidForm();
    QVERIFY(!ValidateJobForm(f));
    edit(f);
    const std::optional<Problem> p = ValidateJobForm(f);
    QVERIFY(p);
    QCOMPARE(p->message, message);
    QCOMPARE(p->focus, focus);
}

void TestJobForm::unchangedFormKeepsTheJob_data() {
    QTest::addColumn<QString>("type");
    for (const char* t : {"LZH", "CAB", "ZIP", "7Z"})
        QTest::newRow(t) << QString::fromLatin1(t);
}

void TestJobForm::unchangedFormKeepsTheJob() {
    QFETCH(QString, type);
    const BackupJob original = StoredJob(type);
    const JobForm form = FormFromJob(original);
    QVERIFY(!form.jobNameEnabled);
    QVERIFY(!ValidateJobForm(form));
    BackupJob j = original;
    StoreJobForm(form, j, false);
    QCOMPARE(Fields(j), Fields(original));
}

void TestJobForm::storedValues() {
    // A new job with every default.
    {
        JobForm f = ValidForm();
        BackupJob j;
        StoreJobForm(f, j, true, QStringLiteral("Docs"));
        QCOMPARE(j.Frequency(), 1);
        QCOMPARE(j.Time(), QStringLiteral("0000"));
        QCOMPARE(j.EndTime(), QStringLiteral("0000"));
        QCOMPARE(j.FileType(), QStringLiteral("LZH"));
        QCOMPARE(j.FileSubType(), QString());
        QCOMPARE(j.CompressLevel(), 3);
        QCOMPARE(j.RepeatFreq(), 0);
        QCOMPARE(j.RepeatValue(), 0);
        QCOMPARE(j.IncludeSubdir(), false);
        QCOMPARE(j.AddMethod(), QStringLiteral("A"));
        QCOMPARE(j.MaxCopies(), 1024);
        QCOMPARE(j.TargetDir(), QStringLiteral("/tmp/"));
        QCOMPARE(j.JobName(), QStringLiteral("Docs"));
        QCOMPARE(j.JobFileName(), QStringLiteral("Docs"));
    }
    // Weekly days, monthly day, Run once, 7Z method, the copies limit; then reopened.
    {
        JobForm f = ValidForm();
        f.frequency = kWeekly;
        f.days = {false, true, false, true, false, true, false};
        f.repeatValue = QStringLiteral("40");
        ChooseFileType(f, k7z);
        f.sevenZipMethod = 4;
        f.solid = 1;
        BackupJob j;
        StoreJobForm(f, j, true, QStringLiteral("Docs"));
        QCOMPARE(j.DayofWeek(), QStringLiteral("246"));
        QCOMPARE(j.RepeatValue(), 0); // "Run once" stores 0 whatever the box holds
        QCOMPARE(j.FileSubType(), QStringLiteral("COPY"));
        QCOMPARE(j.Solid(), false);
        const JobForm reopened = FormFromJob(j);
        QCOMPARE(reopened.days, f.days);
        QCOMPARE(reopened.sevenZipMethod, 4);

        j.SetFrequency(3);
        j.SetDayofMonth(QStringLiteral("45"));
        QCOMPARE(FormFromJob(j).dayOfMonth, QString());
        j.SetDayofMonth(QStringLiteral("x5"));
        QCOMPARE(FormFromJob(j).dayOfMonth, QString());
        j.SetDayofMonth(QStringLiteral("07"));
        QCOMPARE(FormFromJob(j).dayOfMonth, QStringLiteral("07"));
        j.SetMaxCopies(2000);
        const JobForm big = FormFromJob(j);
        QCOMPARE(big.keepCopies, false);
        QCOMPARE(big.maxCopies, QStringLiteral("1024"));
        QVERIFY(!EnabledControls(big).maxCopies);
        StoreJobForm(big, j, false);
        QCOMPARE(j.MaxCopies(), 1024);
    }
    // A ZIP job switched to LZH keeps its password; an existing job keeps name and file name.
    {
        BackupJob j = StoredJob(QStringLiteral("ZIP"));
        JobForm f = FormFromJob(j);
        ChooseFileType(f, kLzh);
        f.zipPassword = QStringLiteral("changed but not written");
        f.jobName = QStringLiteral("Renamed");
        StoreJobForm(f, j, false);
        QCOMPARE(j.Password(), QStringLiteral("secret"));
        QCOMPARE(j.FileType(), QStringLiteral("LZH"));
        QCOMPARE(j.CompressLevel(), 3);
        QCOMPARE(j.JobName(), QStringLiteral("Docs"));
    }
}

void TestJobForm::valuesTheFormDoesNotShowAreKept() {
    BackupJob original = StoredJob(QStringLiteral("ZIP"));
    original.SetFileType(QStringLiteral("RAR"));
    original.SetFileSubType(QStringLiteral("BEST"));
    original.SetCompressLevel(9);
    original.SetRepeatFreq(5);
    original.SetRepeatValue(77);
    JobForm f = FormFromJob(original);
    QCOMPARE(f.fileType, kNoSelection);
    QCOMPARE(ShownOptionFrame(f), kLzh);
    QCOMPARE(f.repeatUnit, kNoSelection);
    QVERIFY(!EnabledControls(f).repeatValue);
    // Without time controls the stored times stay.
    f.start.reset();
    f.end.reset();
    BackupJob j = original;
    StoreJobForm(f, j, false);
    QCOMPARE(Fields(j), Fields(original));
}

void TestJobForm::controlRules() {
    JobForm f = NewJobForm(QStringLiteral("/data/"));
    QCOMPARE(f.targetPath, QStringLiteral("/data/"));
    QCOMPARE(f.maxCopies, QStringLiteral("1024"));
    FormEnables e = EnabledControls(f);
    QVERIFY(!e.dayOfMonth && !e.days && !e.repeatValue && e.update && !e.maxCopies);

    f.frequency = kWeekly;
    QVERIFY(EnabledControls(f).days && !EnabledControls(f).dayOfMonth);
    f.frequency = kMonthly;
    QVERIFY(!EnabledControls(f).days && EnabledControls(f).dayOfMonth);

    ChooseRepeatUnit(f, kMinutes);
    QCOMPARE(f.repeatValue, QStringLiteral("1"));
    QVERIFY(EnabledControls(f).repeatValue);
    ChooseRepeatUnit(f, kRunOnce);
    QCOMPARE(f.repeatValue, QStringLiteral("0"));
    QVERIFY(!EnabledControls(f).repeatValue);

    f.update = true;
    f.lzhLevel = 5;
    ChooseFileType(f, kCab);
    QVERIFY(!f.update);
    QVERIFY(!EnabledControls(f).update);
    ChooseFileType(f, kLzh);
    QVERIFY(!f.update);
    QVERIFY(EnabledControls(f).update);
    QCOMPARE(f.lzhLevel, 3);
    f.zipPassword = QStringLiteral("pw");
    ChooseFileType(f, kZip);
    ChooseFileType(f, kCab);
    QCOMPARE(f.zipPassword, QStringLiteral("pw"));

    SetKeepCopies(f, true);
    f.maxCopies = QStringLiteral("5");
    QVERIFY(EnabledControls(f).maxCopies);
    SetKeepCopies(f, false);
    QCOMPARE(f.maxCopies, QStringLiteral("1024"));

    QCOMPARE(RepeatValueRangeMessage(kMinutes, QStringLiteral("75")),
             QStringLiteral("The minute range is invalid"));
    QCOMPARE(RepeatValueRangeMessage(kMinutes, QStringLiteral("59")), QString());
    QCOMPARE(RepeatValueRangeMessage(kHours, QStringLiteral("24")),
             QStringLiteral("The hour range is invalid"));
    QCOMPARE(RepeatValueRangeMessage(kHours, QStringLiteral("ab")), QString());
    QCOMPARE(RepeatValueRangeMessage(kRunOnce, QStringLiteral("99")), QString());
}

void TestJobForm::jobFileName_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << "Docs" << QStringList{} << "Docs";
    QTest::newRow("separators") << "a/b\\c" << QStringList{} << "a_b_c";
    QTest::newRow("wildcards") << "x*?" << QStringList{} << "x__";
    QTest::newRow("control character") << "tab\tx" << QStringList{} << "tab_x";
    QTest::newRow("dot") << "." << QStringList{} << "_";
    QTest::newRow("dot dot") << ".." << QStringList{} << "__";
    QTest::newRow("blanks at the ends") << " pad " << QStringList{} << "pad";
    QTest::newRow("taken") << "Docs" << QStringList{"docs"} << "Docs (2)";
    QTest::newRow("taken twice") << "Docs" << QStringList{"docs", "docs (2)"} << "Docs (3)";
    QTest::newRow("mapped then taken") << "a/b" << QStringList{"a_b"} << "a_b (2)";
}

void TestJobForm::jobFileName() {
    QFETCH(QString, name);
    QFETCH(QStringList, taken);
    QFETCH(QString, fileName);
    const JobFileNameChoice c =
        ChooseJobFileName(name, [&](const QString& n) { return taken.contains(n.toLower()); });
    QCOMPARE(c.fileName, fileName);
    QCOMPARE(c.changed, fileName != name);
    QCOMPARE(c.reason.isEmpty(), !c.changed);
    if (c.changed)
        QVERIFY(JobFileNameMessage(c).contains(u'"' + fileName + QStringLiteral(".tvj\"")));

    const JobFileNameChoice longName =
        ChooseJobFileName(QString(300, u'é'), [](const QString&) { return false; });
    QVERIFY(longName.fileName.toUtf8().size() <= 200);
    QVERIFY(longName.changed);
}

void TestJobForm::jobFileNameTaken() {
    QTemporaryDir home;
    ResetProgramState();
    SetProgramPaths(home.path());
    QDir().mkpath(State().JobsFolder);
    QFile file(State().JobsFolder + QStringLiteral("Old.TVJ"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QFile history(State().JobsFolder + QStringLiteral("Gone.bda"));
    QVERIFY(history.open(QIODevice::WriteOnly));
    history.close();
    auto job = std::make_unique<BackupJob>();
    job->SetJobFileName(QStringLiteral("Renamed"));
    State().JobTable.Append(std::move(job));

    QVERIFY(JobFileNameTaken(QStringLiteral("old")));
    QVERIFY(JobFileNameTaken(QStringLiteral("gone")));
    QVERIFY(JobFileNameTaken(QStringLiteral("RENAMED")));
    QVERIFY(!JobFileNameTaken(QStringLiteral("New")));
    QCOMPARE(ChooseJobFileName(QStringLiteral("Old"), JobFileNameTaken).fileName,
             QStringLiteral("Old (2)"));
    ResetProgramState();
}

void TestJobForm::folderChoice() {
    using folderchoice::AcceptFolder;
    using folderchoice::Purpose;
    QTemporaryDir dir;
    const QString empty = dir.filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(empty));

    folderchoice::Result r = AcceptFolder(empty, QString(), Purpose::Sources);
    QVERIFY(r.accepted);
    QCOMPARE(r.folder, empty + u'/');
    r = AcceptFolder(QStringLiteral("/"), QStringLiteral("/home/u/Desktop"), Purpose::TargetFolder);
    QVERIFY(r.accepted);
    QCOMPARE(r.folder, QStringLiteral("/"));
    // The desktop stands in for an empty selection.
    r = AcceptFolder(QString(), dir.path(), Purpose::TargetFolder);
    QVERIFY(r.accepted);
    QCOMPARE(r.folder, dir.path() + u'/');
    r = AcceptFolder(QStringLiteral("\\\\server\\share"), QString(), Purpose::TargetFolder);
    QVERIFY(r.accepted);
    QCOMPARE(r.folder, QStringLiteral("\\\\server\\share/"));

    r = AcceptFolder(dir.filePath(QStringLiteral("missing")), QString(), Purpose::TargetFolder);
    QVERIFY(!r.accepted);
    QVERIFY(r.folder.isEmpty());
    QCOMPARE(r.message, QStringLiteral("You choose a folder or path that doesn't exist physically\n"
                                       "Please select a valid folder name to create the backup."));
    r = AcceptFolder(dir.filePath(QStringLiteral("missing")), QString(), Purpose::Sources);
    QCOMPARE(r.message, QStringLiteral("You choose a folder or path that doesn't exist physically\n"
                                       "Please select a valid folder."));

    QCOMPARE(folderchoice::WildcardOrDefault(QString()), QStringLiteral("*.*"));
    QCOMPARE(folderchoice::WildcardOrDefault(QStringLiteral("*.doc")), QStringLiteral("*.doc"));
}

QTEST_GUILESS_MAIN(TestJobForm)
#include "tst_jobform.moc"
