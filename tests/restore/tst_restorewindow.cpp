// The restore and history windows offscreen, driven through their real widgets, on archives
// our libraries made: opening, ticking, restoring (off the GUI thread, once at a time), the
// password prompt, the folder tree's new folder, the options, sorting, and the history window
// handing an archive to the restore window.
#include "HistoryWindow.h"
#include "PasswordDialog.h"
#include "RestoreListModel.h"
#include "RestoreWindow.h"
#include "RestoreWindows.h"
#include "WindowHooks.h"

#include "app/ArchiverWorker.h"
#include "app/ProgramState.h"
#include "backup/ArchiverLibrary.h"
#include "backup/History.h"
#include "platform/ProfileString.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDirIterator>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <functional>

namespace {

// Eight source files, packed into every test archive. They include the same base name in different
// folders, a space in both folder and name, a 70000-byte file, an empty file and a name starting
// with a dash. The "8" counts and the "8 file(s)" text later come from this list.
const QList<QPair<QString, QByteArray>> kFiles = {
    {"a.txt", "top"},
    {"docs/a.txt", "docs"},
    {"docs/README.TXT", "readme"},
    {"a/b.txt", "b"},
    {"x/a/b.txt", "xb"},
    {"sub dir/b c.bin", QByteArray(70000, 'q')},
    {"empty.dat", QByteArray()},
    {"-y.txt", "dash"},
};

// Parent folders are made first because several kFiles names are nested. QVERIFY here returns from
// this helper only.
void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Maps each file below root, by its relative path with forward slashes, to its contents. Hidden
// files are included, so a stray file makes the comparisons fail; an unreadable file reads as "?".
// Empty folders do not appear.
QMap<QString, QByteArray> FilesBelow(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        files[QDir(root).relativeFilePath(path)] = f.open(QIODevice::ReadOnly) ? f.readAll() : "?";
    }
    return files;
}

// Looks a control up by object name anywhere below w. When it is missing, a warning is printed and
// null is returned to the caller.
template <typename T> T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(QString::fromLatin1(name));
    if (!c)
        qWarning("no control %s", name);
    return c;
}

// Runs `step` on the event loop until it returns true (a modal dialog is then being driven).
void WhenReady(QObject* context, std::function<bool()> step) {
    // The timer is parented to context, so it is deleted with it even if step never succeeds.
    auto* timer = new QTimer(context);
    // It polls every 10 ms. A modal dialog's exec runs its own event loop, and that loop keeps
    // firing the timer while the test's own code is blocked in the click.
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, context, [timer, step] {
        if (step()) {
            timer->stop();
            // deleteLater is used because the timer is still inside its own timeout signal.
            timer->deleteLater();
        }
    });
    timer->start();
}

} // namespace

class TestRestoreWindow : public QObject {
    Q_OBJECT

    struct Shown {
        QMessageBox::Icon icon;
        QString text;
    };
    // Every message box the windows would show is recorded here instead of shown, so no box blocks
    // the test. init clears the list before each test.
    QList<Shown> messages_;
    // Holds the source tree and the archives for the whole run.
    QTemporaryDir work_;
    QMap<QString, QString> archives_; // type -> path
    // A single worker is created in initTestCase and shared by every window; the test object owns
    // it.
    ArchiverWorker* worker_ = nullptr;

    // The spy is made before show, so an OpenFinished emitted during show is still caught. Waiting
    // happens only when an archive was handed over, for up to 20 s, and the first signal argument
    // must match expectListed. Failures only warn, and the checks that follow then fail.
    std::unique_ptr<RestoreWindow> OpenOn(const QString& archive, bool expectListed = true) {
        ui::SetFileToRestore(archive);
        auto w = std::make_unique<RestoreWindow>(worker_);
        QSignalSpy opened(w.get(), &RestoreWindow::OpenFinished);
        w->show();
        if (!archive.isEmpty()) {
            if (!opened.wait(20000))
                qWarning("the archive was not opened");
            else if (opened.first().first().toBool() != expectListed)
                qWarning("unexpected opening result");
        }
        return w;
    }

    int RowOf(RestoreWindow* w, const QString& storedName) {
        for (int r = 0; r < w->Model()->rowCount(); ++r)
            if (QString(w->Model()->Entry(r).name).replace(u'\\', u'/') == storedName)
                return r;
        return -1;
    }

    // Ticks a row as the user does from the keyboard: make it current and press Space.
    void Tick(RestoreWindow* w, const QString& storedName) {
        auto* view = Child<QTreeView>(w, "lvMainRes");
        const int row = RowOf(w, storedName);
        QVERIFY2(row >= 0, qPrintable(storedName));
        view->setFocus();
        view->setCurrentIndex(w->Model()->index(row, 0));
        // Space on the current row toggles its tick, so calling Tick on a row that is already
        // ticked would untick it and fail the check below.
        QTest::keyClick(view, Qt::Key_Space);
        QVERIFY(w->Model()->IsChecked(row));
    }

private slots:
    void initTestCase() {
        // The library search folder is set before any library is loaded.
        ArchiverLibrary::SetSearchFolder(QStringLiteral(TAVRO_BIN_DIR));
        worker_ = new ArchiverWorker(this);
        ui::RegisterRestoreWindows(worker_);
        // The message service is replaced by a recorder, and the history window shares it, so both
        // windows' messages land in messages_.
        RestoreWindow::DefaultServices().message = [this](QWidget*, QMessageBox::Icon icon,
                                                          const QString& text) {
            messages_ << Shown{icon, text};
        };
        HistoryWindow::DefaultServices().message = RestoreWindow::DefaultServices().message;
        const QString src = work_.filePath("src");
        for (const auto& f : kFiles)
            WriteFile(src + u'/' + f.first, f.second);
        QDir().mkpath(work_.filePath("arc"));
        // Runs one library command and requires it to return 0; the command's output in out is not
        // checked. The archive path is recorded under its type key.
        auto make = [&](ArchiverKind kind, const QString& line, const QString& type,
                        const QString& file) {
            QByteArray out;
            QCOMPARE(ArchiverLibrary::For(kind).Command(0, line.toUtf8(), out), 0);
            archives_[type] = work_.filePath("arc/" + file);
        };
        const QString arc = work_.filePath("arc");
        // ZIP and 7Z are made with -w set to the source folder, so their stored names are relative
        // to it.
        make(ArchiverKind::SevenZip,
             QStringLiteral("a -tzip -r \"-w%1\" \"%2/b\" \"*.*\"").arg(src, arc), "ZIP", "b.ZIP");
        make(ArchiverKind::SevenZip, QStringLiteral("a -r \"-w%1\" \"%2/b\" \"*.*\"").arg(src, arc),
             "7Z", "b.7Z");
        make(ArchiverKind::Cab, QStringLiteral("-a -r \"%1/b\" \"%2/*.*\"").arg(arc, src), "CAB",
             "b.CAB");
        // The LZH archive keeps the full source path without its leading slash. That is why the
        // LZH rows are looked up with work_.filePath("src").mid(1) in front.
        make(ArchiverKind::Lzh, QStringLiteral("a -r1 -x1 -jm1 \"%1/b\" \"%2/*.*\"").arg(arc, src),
             "LZH", "b.LZH");
        // Holds a.txt only, under the password "pa ss"; the space makes the quoting matter.
        make(ArchiverKind::SevenZip,
             QStringLiteral("a -tzip \"-w%1\" \"-ppa ss\" \"%2/secret\" a.txt").arg(src, arc), "PW",
             "secret.ZIP");
    }

    // The ZIP password is program-wide and passwordPrompt sets it, so each test starts with none.
    void init() {
        messages_.clear();
        ui::SetZipPassword(QString());
    }

    void opensHandedOverArchive_data() {
        QTest::addColumn<QString>("type");
        for (const char* t : {"ZIP", "7Z", "CAB", "LZH"})
            QTest::newRow(t) << QString::fromLatin1(t);
    }
    void opensHandedOverArchive() {
        QFETCH(QString, type);
        auto w = OpenOn(archives_[type]);
        QVERIFY(messages_.isEmpty());
        QCOMPARE(w->Model()->rowCount(), kFiles.size()); // folder entries are not rows
        QCOMPARE(Child<QLineEdit>(w.get(), "txtFile")->text(), archives_[type]);
        // The status panels show the archive type and the row count.
        QCOMPARE(Child<QLabel>(w.get(), "statusPanel2")->text(), type + " File");
        QCOMPARE(Child<QLabel>(w.get(), "statusPanel3")->text(), QStringLiteral("8 file(s)"));
        const bool zip = type == "ZIP";
        // Only a ZIP archive enables the password button and shows the no-password text.
        QCOMPARE(Child<QPushButton>(w.get(), "cmdPass")->isEnabled(), zip);
        QCOMPARE(Child<QLabel>(w.get(), "lblPassMessage")->text(),
                 zip ? QStringLiteral("No password is specified.") : QString());
        const int row =
            RowOf(w.get(), QString(type == "LZH" ? work_.filePath("src").mid(1) + "/" : "") +
                               "sub dir/b c.bin");
        QVERIFY(row >= 0);
        QCOMPARE(w->Model()->index(row, 0).data().toString(), QStringLiteral("b c.bin"));
        // Expects "70,000" when the default locale groups with a comma, and otherwise whatever
        // that locale prints.
        QCOMPARE(w->Model()->index(row, 1).data().toString(),
                 QLocale().toString(70000).contains(u',') ? "70,000" : QLocale().toString(70000));
        // As in the core tests, CAB and 7Z rows show "?" for the packed size.
        QCOMPARE(w->Model()->index(row, 2).data().toString() == "?", type == "CAB" || type == "7Z");
        QVERIFY(w->Model()->index(row, 7).data().toString().endsWith("sub dir"));
        QCOMPARE(w->Model()->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QStringLiteral("Original size"));
        // Column 8 holds the sort keys and stays hidden.
        QVERIFY(Child<QTreeView>(w.get(), "lvMainRes")->isColumnHidden(8));
    }

    // Ticked rows only, through the buttons; the window answers while the worker extracts and
    // a second click cannot start another extraction.
    void restoresTickedRows() {
        auto w = OpenOn(archives_["ZIP"]);
        QTemporaryDir target;
        // Choosing a folder also shows it in the first status panel.
        w->SelectFolder(target.path());
        QCOMPARE(w->TargetFolder(), target.path());
        QCOMPARE(Child<QLabel>(w.get(), "statusPanel1")->text(), target.path());
        Tick(w.get(), "a.txt");
        Tick(w.get(), "a/b.txt");
        // One click leaves folder paths on, as the a/b.txt result below shows.
        QTest::mouseClick(Child<QCheckBox>(w.get(), "chkSubFolders"), Qt::LeftButton);
        QSignalSpy finished(w.get(), &RestoreWindow::ExtractionFinished);
        auto* restore = Child<QPushButton>(w.get(), "cmdRestore");
        QTest::mouseClick(restore, Qt::LeftButton);
        // The extraction runs on the worker, so the window is already busy when the click returns,
        // and the button is disabled.
        QVERIFY(w->Extracting());
        QVERIFY(!restore->isEnabled());
        restore->setEnabled(true); // even a forced second click starts nothing
        restore->click();
        w->close(); // and the window stays until the user has the outcome
        QVERIFY(w->isVisible());
        QVERIFY(finished.wait(20000));
        // Exactly one finish, so the forced second click started nothing.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().first().toBool(), true);
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].icon, QMessageBox::Information);
        QCOMPARE(messages_[0].text, QStringLiteral("Backup file extraction completed."));
        // Only the two ticked files are restored; docs/a.txt and x/a/b.txt share base names with
        // them but stay behind.
        QCOMPARE(FilesBelow(target.path()),
                 (QMap<QString, QByteArray>{{"a.txt", "top"}, {"a/b.txt", "b"}}));
        // The button is enabled again and the program-wide result is 0 once the extraction is
        // over.
        QVERIFY(restore->isEnabled());
        QCOMPARE(State().ArchiverResult, 0);
    }

    void restoreAllTicksAndUnticks() {
        auto w = OpenOn(archives_["LZH"]);
        Tick(w.get(), work_.filePath("src").mid(1) + "/a.txt");
        auto* all = Child<QCheckBox>(w.get(), "chkExtractAll");
        QTest::mouseClick(all, Qt::LeftButton);
        // Ticking "extract all" ticks all 8 rows.
        QCOMPARE(w->Model()->CheckedCount(), 8);
        QTest::mouseClick(all, Qt::LeftButton);
        QCOMPARE(w->Model()->CheckedCount(), 0); // also the row ticked by hand

        // Everything, without folders, in one call.
        QTemporaryDir target;
        w->SelectFolder(target.path());
        // Folders are off here, so every file lands at the top. Names that occur twice in kFiles
        // would collide, so the check uses names that occur only once.
        QTest::mouseClick(all, Qt::LeftButton);
        QSignalSpy finished(w.get(), &RestoreWindow::ExtractionFinished);
        QTest::mouseClick(Child<QPushButton>(w.get(), "cmdRestore"), Qt::LeftButton);
        QVERIFY(finished.wait(20000));
        QVERIFY(finished.first().first().toBool());
        const QMap<QString, QByteArray> files = FilesBelow(target.path());
        QVERIFY(files.contains("b c.bin") && files.contains("README.TXT") &&
                files.contains("-y.txt"));
    }

    void refusals() {
        {
            // No archive was handed over, so a restore click only asks for a file.
            auto w = OpenOn(QString());
            QTest::mouseClick(Child<QPushButton>(w.get(), "cmdRestore"), Qt::LeftButton);
            QCOMPARE(messages_.size(), 1);
            QCOMPARE(messages_[0].text,
                     QStringLiteral("Please select a LZH,CAB,ZIP or 7Z file to restore."));
        }
        messages_.clear();
        // The CAB opens, but nothing is ticked, which gives a critical refusal.
        auto w = OpenOn(archives_["CAB"]);
        QTest::mouseClick(Child<QPushButton>(w.get(), "cmdRestore"), Qt::LeftButton);
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].icon, QMessageBox::Critical);
        QCOMPARE(messages_[0].text, QStringLiteral("You must specify at least a file to extract"));

        // A target that vanished after it was chosen: a clear message, no library call.
        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkdir("gone"));
        w->SelectFolder(base.filePath("gone"));
        Tick(w.get(), "a.txt");
        // The folder is removed after it was chosen, so only the check made at restore time can
        // notice.
        QVERIFY(QDir(base.filePath("gone")).removeRecursively());
        messages_.clear();
        QTest::mouseClick(Child<QPushButton>(w.get(), "cmdRestore"), Qt::LeftButton);
        QVERIFY(!w->Extracting());
        QCOMPARE(messages_.size(), 1);
        QVERIFY(messages_[0].text.contains("does not exist"));

        // A 7z archive named .zip opens as what it is, and says so.
        messages_.clear();
        QVERIFY(QFile::copy(archives_["7Z"], work_.filePath("renamed.zip")));
        // The archive is opened by its content and not by the extension in its name; the password
        // button stays off because it is a 7Z archive.
        auto renamed = OpenOn(work_.filePath("renamed.zip"));
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].icon, QMessageBox::Information);
        QVERIFY(messages_[0].text.contains("is a 7Z archive"));
        QCOMPARE(renamed->OpenType(), restore::ArchiveType::SevenZ);
        QCOMPARE(renamed->Model()->rowCount(), 8);
        QVERIFY(!Child<QPushButton>(renamed.get(), "cmdPass")->isEnabled());

        // A file of no known format.
        messages_.clear();
        WriteFile(work_.filePath("notes.zip"), "not an archive");
        // expectListed is false because this opening is meant to fail.
        auto bad = OpenOn(work_.filePath("notes.zip"), false);
        QCOMPARE(messages_.size(), 1);
        QCOMPARE(messages_[0].text,
                 QStringLiteral("Invalid file format, must be LZH, CAB, ZIP or 7-ZIP."));
        QCOMPARE(bad->Model()->rowCount(), 0);
        QCOMPARE(Child<QLineEdit>(bad.get(), "txtFile")->text(), work_.filePath("notes.zip"));
        // The failed file stays in the text box and in the program-wide file-to-restore.
        QCOMPARE(ui::FileToRestore(), work_.filePath("notes.zip"));
        QVERIFY(!Child<QPushButton>(bad.get(), "cmdPass")->isEnabled());
    }

    // The real prompt: a right password extracts, a wrong one gives the error and no file,
    // Cancel leaves none.
    void passwordPrompt_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("cancel");
        QTest::addColumn<bool>("completes");
        QTest::newRow("right") << "pa ss" << false << true;
        QTest::newRow("wrong") << "pass" << false << false;
        QTest::newRow("cancelled") << "pa ss" << true << false;
    }
    // The driver is armed before the click, because clicking cmdPass blocks in the dialog's exec.
    // The callback runs inside that dialog's loop, types the text and presses OK or Cancel.
    void passwordPrompt() {
        QFETCH(QString, typed);
        QFETCH(bool, cancel);
        QFETCH(bool, completes);
        auto w = OpenOn(archives_["PW"]);
        bool driven = false, titleOk = false, masked = false;
        WhenReady(this, [&] {
            auto* prompt = qobject_cast<PasswordDialog*>(QApplication::activeModalWidget());
            if (!prompt)
                return false;
            // The expected title ends with a space.
            titleOk = prompt->windowTitle() == QStringLiteral("Enter ZIP password ");
            auto* edit = Child<QLineEdit>(prompt, "txtPassword");
            masked = edit->echoMode() == QLineEdit::Password;
            QTest::keyClicks(edit, typed);
            QTest::mouseClick(Child<QPushButton>(prompt, cancel ? "cmdCancel" : "cmdOK"),
                              Qt::LeftButton);
            driven = true;
            return true;
        });
        QTest::mouseClick(Child<QPushButton>(w.get(), "cmdPass"), Qt::LeftButton);
        QVERIFY(driven);
        QVERIFY(titleOk);
        QVERIFY(masked);
        QCOMPARE(Child<QLabel>(w.get(), "lblPassMessage")->text(),
                 cancel ? QStringLiteral("No password is specified.")
                        : QStringLiteral("A password will be used to extract files (if apply)."));
        // The program-wide password holds the typed text, or nothing after Cancel.
        QCOMPARE(ui::ZipPassword(), cancel ? QString() : typed);

        QTemporaryDir target;
        w->SelectFolder(target.path());
        Tick(w.get(), "a.txt");
        QSignalSpy finished(w.get(), &RestoreWindow::ExtractionFinished);
        QTest::mouseClick(Child<QPushButton>(w.get(), "cmdRestore"), Qt::LeftButton);
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.first().first().toBool(), completes);
        QCOMPARE(messages_.size(), 1);
        // A wrong password and a cancelled prompt (no password at all) both give one critical
        // message and an empty target.
        if (completes) {
            QCOMPARE(FilesBelow(target.path()), (QMap<QString, QByteArray>{{"a.txt", "top"}}));
        } else {
            QCOMPARE(messages_[0].icon, QMessageBox::Critical);
            QVERIFY(messages_[0].text.startsWith("A error was ocurred while extracting files"));
            QVERIFY(!messages_[0].text.contains(typed)); // no password in a message
            QVERIFY(FilesBelow(target.path()).isEmpty());
        }
    }

    void createFolderAndOptions() {
        auto w = OpenOn(QString());
        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkdir("Existing"));
        w->SelectFolder(base.path());
        auto* name = Child<QLineEdit>(w.get(), "txtDirName");
        auto* create = Child<QPushButton>(w.get(), "cmdCreateFolder");
        // An empty name only gives a message.
        QTest::mouseClick(create, Qt::LeftButton);
        QCOMPARE(messages_.value(0).text,
                 QStringLiteral("You must have to specify a new folder name"));
        // "EXISTING" is refused against the folder "Existing", so matching ignores letter case
        // here.
        QTest::keyClicks(name, "EXISTING");
        QTest::mouseClick(create, Qt::LeftButton);
        QCOMPARE(messages_.value(1).text, QStringLiteral("This foldername already exist"));
        name->clear();
        QTest::keyClicks(name, "New one");
        // The new folder is created, becomes the target, and the name field is emptied.
        QTest::mouseClick(create, Qt::LeftButton);
        QCOMPARE(messages_.size(), 2);
        QVERIFY(QFileInfo(base.filePath("New one")).isDir());
        QCOMPARE(w->TargetFolder(), base.filePath("New one"));
        QCOMPARE(name->text(), QString());
        // A name that climbs out of the chosen folder is refused with a third message, and nothing
        // is made beside base.
        name->setText("../up");
        QTest::mouseClick(create, Qt::LeftButton);
        QCOMPARE(messages_.size(), 3);
        QVERIFY(!QFile::exists(base.filePath("up")));

        auto* warning = Child<QLabel>(w.get(), "lblWarning");
        // The warning is shown only while overwrite is ticked.
        QVERIFY(!warning->isVisible());
        QTest::mouseClick(Child<QCheckBox>(w.get(), "chkOverwrite"), Qt::LeftButton);
        QVERIFY(warning->isVisible());
        QTest::mouseClick(Child<QCheckBox>(w.get(), "chkOverwrite"), Qt::LeftButton);
        QVERIFY(!warning->isVisible());
    }

    // Icons come from the names alone: nothing is made or touched in the temporary folder, and
    // split parts share one icon.
    void iconsByNameOnly() {
        QTemporaryDir temp;
        WriteFile(temp.filePath("notes.txt"), "keep");
        // TMPDIR points at a folder of the test's own, so anything written there while icons are
        // looked up would show in the listing below.
        const QByteArray before = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(temp.path()));
        RestoreListModel model;
        std::vector<restore::ArchiveEntry> entries;
        for (const char* name :
             {"notes.txt", "docs/README", "backup.001", "data.002", "A.TXT", "x.png"}) {
            restore::ArchiveEntry e;
            e.name = QString::fromLatin1(name);
            entries.push_back(e);
        }
        model.SetEntries(restore::ArchiveType::Zip, std::move(entries));
        for (int r = 0; r < model.rowCount(); ++r)
            QVERIFY(!model.index(r, 0).data(Qt::DecorationRole).value<QIcon>().isNull());
        qputenv("TMPDIR", before);
        // Afterwards only the file written beforehand is left, with its contents unchanged.
        QCOMPARE(
            QDir(temp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{"notes.txt"});
        QFile kept(temp.filePath("notes.txt"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("keep"));
        // Equal cache keys show that split parts share one icon object.
        QCOMPARE(model.IconFor("backup.001").cacheKey(), model.IconFor("data.002").cacheKey());
    }

    // The tree opens on the chosen folder and shows it, however deep it lies.
    void treeShowsTheTarget() {
        QTemporaryDir base;
        const QString deep = base.filePath("one/two/three");
        QVERIFY(QDir().mkpath(deep));
        // It starts on the process's current folder.
        const QString before = QDir::currentPath();
        // The window reads the current folder while it is built, so the current folder is set
        // before building and restored right after.
        QDir::setCurrent(deep);
        auto w = OpenOn(QString());
        QDir::setCurrent(before);
        auto* tree = Child<QTreeView>(w.get(), "FolderTree");
        // QTRY_VERIFY polls because the tree may scroll to the current item only after it is
        // shown. The item's centre must lie inside the viewport.
        QTRY_VERIFY(
            tree->viewport()->rect().contains(tree->visualRect(tree->currentIndex()).center()));
        QCOMPARE(w->TargetFolder(), deep);
    }

    // A header click sorts by that column; the next click turns the order round.
    void headerClickSorts() {
        auto w = OpenOn(archives_["ZIP"]);
        auto* view = Child<QTreeView>(w.get(), "lvMainRes");
        QHeaderView* header = view->header();
        // Clicks 5 pixels into the section, at half the header height.
        auto click = [&](int section) {
            QTest::mouseClick(
                header->viewport(), Qt::LeftButton, {},
                QPoint(header->sectionViewportPosition(section) + 5, header->height() / 2));
        };
        // One click sorts ascending by size: the empty file comes first and the 70000-byte file
        // last.
        click(1);
        QCOMPARE(w->Model()->Entry(0).name, QStringLiteral("empty.dat"));
        QCOMPARE(w->Model()->Entry(7).name, QStringLiteral("sub dir/b c.bin"));
        // A size of zero sorts by a 20-digit key, wide enough for any 64-bit value.
        QCOMPARE(w->Model()->index(0, 8).data().toString(), QStringLiteral("00000000000000000000"));
        click(1);
        QCOMPARE(w->Model()->Entry(0).name, QStringLiteral("sub dir/b c.bin"));
        Tick(w.get(), "docs/README.TXT");
        click(0);
        // Sorting by name moves rows, and the tick stays with docs/README.TXT.
        QCOMPARE(w->Model()->CheckedNames(),
                 QStringList{"docs/README.TXT"}); // ticks follow their rows
    }

    void historyWindow() {
        // Program state is reset and pointed at a temporary home, so jobs and history files stay
        // inside it.
        ResetProgramState();
        QTemporaryDir home;
        SetProgramPaths(home.path());
        QDir().mkpath(State().JobsFolder);
        for (const char* name : {"Weekly", "Daily"}) {
            auto job = std::make_unique<BackupJob>();
            job->SetJobName(QString::fromLatin1(name));
            job->SetJobFileName(QString::fromLatin1(name));
            State().JobTable.Append(std::move(job));
        }
        // kept1 is the shared ZIP made in initTestCase, and it must survive this test.
        const QString kept1 = work_.filePath("arc/b.ZIP");
        const QString gone = home.filePath("Daily_2.ZIP");
        const QString kept3 = home.filePath("Daily_3.LZH");
        QVERIFY(QFile::copy(archives_["LZH"], kept3));
        WriteFile(gone, "x");
        const QString history = HistoryFilePath(State().JobsFolder, "Daily");
        // The three archives are written as File1 to File3 in this order, which fixes the row
        // order.
        for (int i = 0; i < 3; ++i)
            QVERIFY(platform::WriteProfileString(history, "History",
                                                 QStringLiteral("File%1").arg(i + 1),
                                                 QStringList{kept1, gone, kept3}[i]));
        QVERIFY(QFile::remove(gone)); // deleted by hand

        {
            HistoryWindow w(QStringLiteral("Daily"));
            w.show();
            auto* combo = Child<QComboBox>(&w, "cboJobName");
            // A window opened for a named job locks the job choice.
            QVERIFY(!combo->isEnabled());
            QCOMPARE(w.Model()->rowCount(), 3);
            // A missing archive is still listed, showing Not found with no size.
            QCOMPARE(w.Model()->index(1, 0).data().toString(), gone);
            QCOMPARE(w.Model()->index(1, 2).data().toString(), QStringLiteral("Not found"));
            QCOMPARE(w.Model()->index(1, 1).data().toString(), QString());
            QCOMPARE(w.Model()->index(2, 2).data().toString(), QStringLiteral("OK"));
            QVERIFY(!w.Model()->index(2, 1).data().toString().isEmpty());
            QCOMPARE(Child<QLabel>(&w, "statusPanel2")->text(),
                     QStringLiteral("3 entries in history"));
            auto* view = Child<QTreeView>(&w, "lvHistory");
            auto dclick = [&](int row) {
                const QRect r = view->visualRect(w.Model()->index(row, 0));
                QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, r.center());
                QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, r.center());
            };
            // Double-clicking the missing archive shows a message, keeps the window open and hands
            // nothing over.
            dclick(1);
            QCOMPARE(messages_.size(), 1);
            QCOMPARE(
                messages_[0].text,
                QStringLiteral("This backups file does not exist, it may be deleted or moved."));
            QVERIFY(w.isVisible());
            QVERIFY(ui::FileToRestore().isEmpty());
            // Double-clicking an existing archive hands it over and accepts the dialog.
            dclick(2);
            QCOMPARE(ui::FileToRestore(), kept3);
            QCOMPARE(w.result(), int(QDialog::Accepted));
        }

        // Through the hook, as the main window opens it: the chosen archive opens in the
        // restore window.
        bool listedInRestore = false;
        int stage = 0;
        // The driver has two stages. First it waits for the history window and presses Return on
        // row 0, which is kept1. Then it waits until the modal restore window has listed rows,
        // checks its file and type, and closes it with Escape.
        WhenReady(this, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (stage == 0) {
                auto* h = qobject_cast<HistoryWindow*>(modal);
                if (!h)
                    return false;
                auto* view = Child<QTreeView>(h, "lvHistory");
                view->setCurrentIndex(h->Model()->index(0, 0));
                QTest::keyClick(view, Qt::Key_Return);
                stage = 1;
                return false;
            }
            auto* r = qobject_cast<RestoreWindow*>(modal);
            if (!r || r->Model()->rowCount() == 0)
                return false;
            listedInRestore = Child<QLineEdit>(r, "txtFile")->text() == kept1 &&
                              r->OpenType() == restore::ArchiveType::Zip;
            QTest::keyClick(r, Qt::Key_Escape);
            return true;
        });
        QWidget parent;
        // The check after this call relies on the call returning only after both windows have
        // closed.
        ui::Hooks().openHistory(&parent, QStringLiteral("Daily"));
        QVERIFY(listedInRestore);

        // Every job to choose from; nothing listed until one is picked; clearing empties the
        // file and leaves the archives.
        HistoryWindow all(QString{});
        all.show();
        auto* combo = Child<QComboBox>(&all, "cboJobName");
        // The combo lists both jobs from the job table, and no rows appear before one is picked.
        QCOMPARE(combo->count(), 2);
        QCOMPARE(all.Model()->rowCount(), 0);
        QVERIFY(!Child<QPushButton>(&all, "cmdClear")->isEnabled());
        combo->setFocus();
        // Two Down presses land on Daily, which lists its three rows.
        QTest::keyClick(combo, Qt::Key_Down);
        QTest::keyClick(combo, Qt::Key_Down);
        QCOMPARE(combo->currentText(), QStringLiteral("Daily"));
        QCOMPARE(all.Model()->rowCount(), 3);
        // The confirmation answers yes only to this exact question, so any other wording leaves
        // the history uncleared and the checks below fail.
        HistoryWindow::DefaultServices().confirm = [](QWidget*, const QString& text) {
            return text == QStringLiteral("Are you sure you want to clear the backup history?");
        };
        QTest::mouseClick(Child<QPushButton>(&all, "cmdClear"), Qt::LeftButton);
        QCOMPARE(all.Model()->rowCount(), 0);
        QCOMPARE(Child<QLabel>(&all, "statusPanel2")->text(),
                 QStringLiteral("0 entries in history"));
        // The history file is emptied, but the archive it listed is kept.
        QCOMPARE(QFileInfo(history).size(), 0);
        QVERIFY(QFile::exists(kept3));
        ResetProgramState();
    }

    // No text is cut off, at scale 1 and at scale 2 (run again with QT_SCALE_FACTOR=2).
    void layout() {
        auto w = OpenOn(archives_["ZIP"]);
        // Overwrite is ticked so the warning label is visible and gets measured too.
        QTest::mouseClick(Child<QCheckBox>(w.get(), "chkOverwrite"), Qt::LeftButton);
        // The reset leaves the history window with no jobs.
        ResetProgramState();
        HistoryWindow h(QString{});
        h.show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        for (QWidget* top : {static_cast<QWidget*>(w.get()), static_cast<QWidget*>(&h)}) {
            for (QWidget* c : top->findChildren<QWidget*>()) {
                if (!c->isVisible())
                    continue;
                // Every visible button, label and group box must be at least its minimum size
                // hint. Word-wrapping labels, empty labels and status panels are skipped, since
                // their hint says nothing about cut-off text.
                if (qobject_cast<QAbstractButton*>(c) || qobject_cast<QLabel*>(c) ||
                    qobject_cast<QGroupBox*>(c)) {
                    const auto* label = qobject_cast<QLabel*>(c);
                    if (label && (label->wordWrap() || label->text().isEmpty() ||
                                  label->objectName().startsWith("statusPanel")))
                        continue;
                    QVERIFY2(c->width() >= c->minimumSizeHint().width() &&
                                 c->height() >= c->minimumSizeHint().height(),
                             qPrintable(c->objectName() + QStringLiteral(" %1x%2 < %3x%4")
                                                              .arg(c->width())
                                                              .arg(c->height())
                                                              .arg(c->minimumSizeHint().width())
                                                              .arg(c->minimumSizeHint().height())));
                }
                // Every focusable control needs an accessible name. Labels, frames, controls that
                // take no focus and the inner parts of scroll areas and item views are skipped,
                // and scroll bars, headers and status bars are allowed without one.
                if (!c->accessibleName().isEmpty() || qobject_cast<QLabel*>(c) ||
                    qobject_cast<QFrame*>(c) || !c->focusPolicy())
                    continue;
                if (c->focusPolicy() != Qt::NoFocus &&
                    !c->parentWidget()->inherits("QAbstractScrollArea") &&
                    !qobject_cast<QAbstractItemView*>(c->parentWidget()))
                    QVERIFY2(!c->accessibleName().isEmpty() || c->inherits("QScrollBar") ||
                                 c->inherits("QHeaderView") || c->inherits("QStatusBar"),
                             qPrintable(c->objectName() + " " + c->metaObject()->className()));
            }
        }
        auto* warning = Child<QLabel>(w.get(), "lblWarning");
        // The word-wrapped warning must be tall enough for its text at its current width.
        QVERIFY(warning->height() >= warning->heightForWidth(warning->width()));
    }
};

// QTEST_MAIN creates a full QApplication, which the widgets need.
QTEST_MAIN(TestRestoreWindow)
#include "tst_restorewindow.moc"
