// The find window driven through its widgets on real archives: typing a pattern and pressing
// Find lists the versions (and a missing archive) as the search reports them; choosing a
// version restores its bytes into the chosen folder, asking before it replaces a file. The
// window's texts fit at every scale it is run at.
#include "FindWindow.h"
#include "HistoryWindow.h"
#include "WindowHooks.h"
#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "backup/BackupRun.h"
#include "backup/History.h"
#include "platform/Clock.h"
#include "restore/HistoryList.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

namespace {

void Write(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace

class TestFindWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void findAndRestore();
    void nothingClipped();
    void openedFromHistoryWindow();

private:
    std::unique_ptr<QTemporaryDir> home_, data_;
    QStringList messages_;
    QString folder_;
    bool replace_ = false;
    int confirms_ = 0;
};

// A ZIP job with three archives: needle.txt in the first and the third; the second deleted.
void TestFindWindow::init() {
    home_ = std::make_unique<QTemporaryDir>();
    data_ = std::make_unique<QTemporaryDir>();
    ResetProgramState();
    SetProgramPaths(home_->path());
    QDir().mkpath(State().JobsFolder);
    QDir().mkpath(home_->filePath("out"));
    auto job = std::make_unique<BackupJob>();
    job->SetJobName("Papers");
    job->SetJobFileName("papers");
    job->SetFileType("ZIP");
    job->SetCompressLevel(2);
    job->SetTargetDir(home_->filePath("out/"));
    job->SetLzhFile("p%n");
    job->SetIncludeSubdir(true);
    job->SetAddMethod("A");
    job->SetMaxCopies(25);
    job->PutFileList(data_->filePath("*.*"));
    State().JobTable.Append(std::move(job));
    platform::ScopedFixedClock clock(QDateTime(QDate(2026, 3, 2), QTime(9, 1)));
    Write(data_->filePath("other.txt"), "other");
    for (int run = 1; run <= 3; ++run) {
        if (run == 2)
            QFile::remove(data_->filePath("docs/needle.txt"));
        else
            Write(data_->filePath("docs/needle.txt"), QByteArray(10 * run, char('0' + run)));
        QVERIFY(PerformBackup(State().JobTable.At(1), CurrentRunEnvironment()).success);
        clock.AddSecs(60);
    }
    const QStringList history = restore::ReadHistoryEntries(HistoryFilePath("papers"));
    QCOMPARE(history.size(), 3);
    QVERIFY(QFile::remove(history.at(1)));

    messages_.clear();
    confirms_ = 0;
    FindWindow::DefaultServices().message = [this](QWidget*, QMessageBox::Icon,
                                                   const QString& text) { messages_ << text; };
    FindWindow::DefaultServices().confirm = [this](QWidget*, const QString&) {
        ++confirms_;
        return replace_;
    };
    FindWindow::DefaultServices().chooseFolder = [this](QWidget*) { return folder_; };
}

void TestFindWindow::cleanup() {
    ResetProgramState();
}

void TestFindWindow::findAndRestore() {
    ArchiverWorker worker;
    FindWindow w(worker, 1, nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto* name = w.findChild<QLineEdit*>("txtFindName");
    auto* find = w.findChild<QPushButton*>("cmdFind");
    auto* restore = w.findChild<QPushButton*>("cmdRestoreFound");
    auto* list = w.findChild<QTreeView*>("lvFound");
    auto* status = w.findChild<QLabel*>("lblFindStatus");
    QVERIFY(name && find && restore && list && status);
    QCOMPARE(w.findChild<QComboBox*>("cboFindJob")->currentText(), QString("Papers"));
    QVERIFY(!find->isEnabled());
    QTest::keyClicks(name, "NEEDLE*");
    QVERIFY(find->isEnabled());
    QTest::mouseClick(find, Qt::LeftButton);
    QTRY_VERIFY(!w.Searching());
    QCOMPARE(status->text(), QString("2 versions in 3 archives (1 missing)"));
    SearchResultsModel* model = w.Model();
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->data(model->index(0, SearchResultsModel::kArchive)).toString(),
             QString("p03.ZIP"));
    QVERIFY(model->data(model->index(1, SearchResultsModel::kEntry))
                .toString()
                .startsWith("Archive not found"));
    QVERIFY(model->data(model->index(2, SearchResultsModel::kEntry))
                .toString()
                .endsWith("docs/needle.txt"));

    // The missing archive's row offers nothing to restore.
    list->setCurrentIndex(model->index(1, 0));
    QVERIFY(!restore->isEnabled());

    // The first run's version, restored by Enter on its row.
    QTemporaryDir target;
    folder_ = target.path();
    list->setCurrentIndex(model->index(2, 0));
    QVERIFY(restore->isEnabled());
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Return);
    // Enter restores the version and nothing else: the search is not started again under it.
    QVERIFY(w.Restoring());
    QVERIFY(!w.Searching());
    QCOMPARE(model->rowCount(), 3);
    QTRY_VERIFY(!w.Restoring());
    QTRY_COMPARE(messages_.size(), 1);
    QCOMPARE(messages_.at(0), "needle.txt was restored to " + target.path() + "/");
    QFile restored(target.filePath("needle.txt"));
    QVERIFY(restored.open(QIODevice::ReadOnly));
    QCOMPARE(restored.readAll(), QByteArray(10, '1'));
    restored.close();

    // The newest version over it: refused, then accepted.
    list->setCurrentIndex(model->index(0, 0));
    replace_ = false;
    QTest::mouseClick(restore, Qt::LeftButton);
    QCOMPARE(confirms_, 1);
    QVERIFY(!w.Restoring());
    replace_ = true;
    QTest::mouseClick(restore, Qt::LeftButton);
    QTRY_VERIFY(!w.Restoring());
    QTRY_COMPARE(messages_.size(), 2);
    QVERIFY(restored.open(QIODevice::ReadOnly));
    QCOMPARE(restored.readAll(), QByteArray(30, '3'));
}

// Every text fits its widget and every widget lies inside the window.
void TestFindWindow::nothingClipped() {
    ArchiverWorker worker;
    FindWindow w(worker, 1, nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (QWidget* child : w.findChildren<QWidget*>()) {
        if (!child->isVisible() || child->objectName().isEmpty())
            continue;
        const QRect r(child->mapTo(&w, QPoint(0, 0)), child->size());
        QVERIFY2(w.rect().contains(r), qPrintable(child->objectName()));
        if (auto* b = qobject_cast<QPushButton*>(child))
            QVERIFY2(b->width() >= b->sizeHint().width(), qPrintable(child->objectName()));
        if (auto* l = qobject_cast<QLabel*>(child); l && !l->text().isEmpty())
            QVERIFY2(l->width() >= l->sizeHint().width(), qPrintable(child->objectName()));
    }
    if (const QByteArray dir = qgetenv("TAVRO_SCREENSHOT_DIR"); !dir.isEmpty())
        w.grab().save(QString::fromLocal8Bit(dir) + "/findwindow.png");
}

// The history window's "Find a file..." opens the find window on the job it shows; its
// bottom row still fits the window's designed width.
void TestFindWindow::openedFromHistoryWindow() {
    QList<int> opened;
    ui::Hooks().openFind = [&](QWidget*, int job) { opened << job; };
    HistoryWindow h("Papers");
    h.show();
    QVERIFY(QTest::qWaitForWindowExposed(&h));
    auto* button = h.findChild<QPushButton*>("cmdFindFile");
    QVERIFY(button);
    QVERIFY(h.rect().contains(QRect(button->mapTo(&h, QPoint(0, 0)), button->size())));
    QVERIFY(button->width() >= button->sizeHint().width());
    auto* label = h.findChild<QLabel*>("lblDoubleclk");
    QVERIFY(label->width() >= label->sizeHint().width());
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(opened, QList<int>{1});
    ui::Hooks().openFind = nullptr;
}

QTEST_MAIN(TestFindWindow)
#include "tst_findwindow.moc"
