// The program's own look and its ways out: the icon set, the about box, the splash screen and
// the help lookup, driven through real widgets offscreen.
#include "AboutDialog.h"
#include "Branding.h"
#include "HelpPages.h"
#include "SplashScreen.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <optional>

// Takes the URLs that QDesktopServices would hand to the desktop.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Filled by Open in the order the code under test opens URLs; init clears it, so each test
    // function sees only the URLs it caused itself.
    QList<QUrl> urls;
public slots:
    // QDesktopServices::setUrlHandler calls this slot by its name "Open", so renaming it leaves
    // the handlers registered in init pointing at nothing.
    void Open(const QUrl& url) { urls << url; }
};

// init and cleanup bracket each test function: before it, the URL handlers are redirected to
// recorder_ and the message state is reset; after it, the handlers, the help folder and the
// default locale are put back, so a test may change any of them.
class TestBranding : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    // Each _data function fills the rows that its test of the same name reads with QFETCH; every
    // row runs the test once.
    void iconsRenderAtTrayAndMenuSizes_data();
    void iconsRenderAtTrayAndMenuSizes();
    void unknownIconIsNull();

    void aboutBoxShowsItsTexts();
    void aboutBoxShowsLibraryVersions();
    void libraryVersionText_data();
    void libraryVersionText();
    void aboutBoxClosesWithOkEnterAndEscape_data();
    void aboutBoxClosesWithOkEnterAndEscape();
    void aboutBoxLinksOpenSiteAndMail();
    void aboutBoxTextsAreNotClipped();

    void splashClosesItselfOnTheSecondTick();
    void splashIgnoresKeysAndClicks();

    void helpPageLookup_data();
    void helpPageLookup();
    void helpFoundInBuildTree_data();
    void helpFoundInBuildTree();
    void openHelpOpensThePage();
    void openHelpWithoutPageSaysSo_data();
    void openHelpWithoutPageSaysSo();
    void helpLinksResolve();

private:
    // Answers the next modal message box with Ok and keeps its text.
    void AnswerNextMessageBox();

    // While the handlers from init are set, it receives every URL the program would hand to the
    // desktop, so no browser or mail program starts.
    UrlRecorder recorder_;
    // The text of the last box AnswerNextMessageBox answered; messageCount_ counts the boxes it
    // answered since init.
    QString messageText_;
    int messageCount_ = 0;
};

namespace {

// One row of iconsRenderAtTrayAndMenuSizes per name.
const QStringList kIconNames = {
    "app",        "tray-active", "tray-inactive", "timer-on",   "timer-off", "job-new",
    "job-edit",   "job-delete",  "job-copy",      "backup-now", "history",   "restore",
    "log-view",   "log-clear",   "preferences",   "help",       "exit",      "view-list",
    "view-icons", "job-enabled", "job-disabled",  "successes",  "errors"};

// Used twice: as rows of helpFoundInBuildTree, and at the end of helpLinksResolve as pages that
// must exist in the help folder.
const QStringList kHelpPages = {"contents", "index",   "using",   "main",   "tray", "preferences",
                                "job",      "restore", "history", "browse", "about"};

// Share of pixels that are not fully transparent.
double Coverage(const QImage& image) {
    // Counts pixels with any alpha above zero; a 16 by 16 icon with 64 such pixels gives 64 / 256
    // = 0.25.
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            painted += qAlpha(image.pixel(x, y)) > 0;
    return double(painted) / (image.width() * image.height());
}

// Creates the parent folders first, so callers can name a file deep inside a fresh temporary
// folder; false if the file cannot be opened or fewer bytes are written than given.
bool WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// A missing label yields a marker such as "<missing Label2>" instead of an empty string, so a
// failing QCOMPARE names the label that is absent.
QString LabelText(const QWidget& w, const char* name) {
    auto* label = w.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

} // namespace

// Registers the recorder for each scheme the tests open: file for help pages, https and http for
// the web site, mailto for the mail link.
void TestBranding::init() {
    recorder_.urls.clear();
    for (const char* scheme : {"file", "https", "http", "mailto"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder_, "Open");
    messageText_.clear();
    messageCount_ = 0;
}

// Besides the handlers, undoes the executable folder set by the open-help tests and the default
// locale set by the version tests.
void TestBranding::cleanup() {
    for (const char* scheme : {"file", "https", "http", "mailto"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    ui::help::SetExecutableFolder(QString());
    QLocale::setDefault(QLocale::system());
}

void TestBranding::AnswerNextMessageBox() {
    // A zero timer fires only once the event loop runs, which happens inside the modal box's own
    // exec; so this must be called before the call that opens the box, since that call blocks
    // until the box is answered.
    QTimer::singleShot(0, this, [this] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            // The timer fired before the box was up: schedule another try on the next pass of the
            // loop.
            AnswerNextMessageBox(); // not up yet
            return;
        }
        messageText_ = box->text();
        ++messageCount_;
        QVERIFY(box->icon() == QMessageBox::Critical);
        QCOMPARE(box->windowTitle(), QStringLiteral("Tavro backup"));
        // Clicking Ok ends the box's exec, so the blocked call in the test returns.
        box->button(QMessageBox::Ok)->click();
    });
}

// The icon name doubles as the row name in the test output.
void TestBranding::iconsRenderAtTrayAndMenuSizes_data() {
    QTest::addColumn<QString>("name");
    for (const QString& name : kIconNames)
        QTest::newRow(qPrintable(name)) << name;
}

// Every icon the windows and the tray ask for exists and draws something at the sizes of a
// menu (16) and of a tray or toolbar (22), without filling its square edge to edge.
void TestBranding::iconsRenderAtTrayAndMenuSizes() {
    QFETCH(QString, name);
    const QIcon icon = ui::ThemeIcon(name);
    QVERIFY2(!icon.isNull(), qPrintable(name));
    for (int size : {16, 22}) {
        // A device pixel ratio of 1.0 makes the image exactly size by size pixels whatever scale
        // the test runs at.
        const QImage image = icon.pixmap(QSize(size, size), 1.0).toImage();
        QCOMPARE(image.size(), QSize(size, size));
        const double coverage = Coverage(image);
        // At 22 px the image has 484 pixels: more than about 73 must be painted, and fewer than
        // all 484.
        QVERIFY2(
            coverage > 0.15 && coverage < 1.0,
            qPrintable(QStringLiteral("%1 at %2 px covers %3").arg(name).arg(size).arg(coverage)));
    }
}

void TestBranding::unknownIconIsNull() {
    QVERIFY(ui::ThemeIcon(QStringLiteral("no-such-icon")).isNull());
    QVERIFY(ui::ThemeIcon(QString()).isNull());
    // A name with a path in it is refused like an unknown name.
    QVERIFY(ui::ThemeIcon(QStringLiteral("../pictures/logo")).isNull());
}

void TestBranding::aboutBoxShowsItsTexts() {
    AboutDialog box;
    QCOMPARE(box.objectName(), QStringLiteral("About"));
    QCOMPARE(box.windowTitle(), QStringLiteral("About "));
    const QList<QPair<const char*, QString>> texts = {{"Label2", "Tavro Backup Version"},
                                                      {"Label1", "Unlha32 library Version"},
                                                      {"Label7", "Cab32 library Version"},
                                                      {"Label5", "Zip/7Z library Version"}};
    for (const auto& [name, text] : texts)
        QCOMPARE(LabelText(box, name), text);
    // Matches text such as "1.7 Build 19", the form ProgramVersionText gives below.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+ Build \\d+$"))
                .match(LabelText(box, "lblTavroVer"))
                .hasMatch());
    QCOMPARE(AboutDialog::ProgramVersionText(1, 7, 19), QStringLiteral("1.7 Build 19"));
    // Each widget is looked up by object name; a missing one fails with its name as the message.
    for (const char* name : {"Frame1", "WhiteShape", "Image1", "Image2", "Image3", "Image4",
                             "lblWeb", "lblMail", "Label4", "Label6"})
        QVERIFY2(box.findChild<QWidget*>(QString::fromLatin1(name)), name);
    QVERIFY(!LabelText(box, "Label4").isEmpty() && !LabelText(box, "Label6").isEmpty());
    QCOMPARE(box.findChild<QLabel*>("Image1")->toolTip(), QStringLiteral("Web site"));
    QCOMPARE(box.findChild<QLabel*>("Image4")->toolTip(), QStringLiteral("E-mail"));
    QVERIFY(!box.findChild<QLabel*>("Image2")->toolTip().isEmpty());
    // Every picture label holds a pixmap.
    for (const char* name : {"Image1", "Image2", "Image3", "Image4"})
        QVERIFY2(!box.findChild<QLabel*>(name)->pixmap().isNull(), name);
    auto* ok = box.findChild<QPushButton*>("cmdOk");
    QVERIFY(ok);
    QCOMPARE(ok->text(), QStringLiteral("&Ok"));
    // Being the default button is what lets Enter close the box in
    // aboutBoxClosesWithOkEnterAndEscape.
    QVERIFY(ok->isDefault());
}

// The test runs beside the real archiver libraries (build/bin), each of version 1.00.
void TestBranding::aboutBoxShowsLibraryVersions() {
    // The C locale uses a point as the decimal separator; with it, a version stored as 100 shows
    // as "1", as the rows of libraryVersionText show.
    QLocale::setDefault(QLocale::c());
    AboutDialog box;
    for (const char* name : {"lblLhaVer", "lblCabVer", "lbl7zipVer"})
        QCOMPARE(LabelText(box, name), QStringLiteral("1"));
}

// The version is in hundredths: 241 gives "2.41", 240 drops its trailing zero to "2.4", 200 shows
// no fraction, 5 gives "0.05", 65535 (the largest uint16_t) gives "655.35"; the default locale
// picks the separator, and no value means the library is absent.
void TestBranding::libraryVersionText_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<std::optional<uint16_t>>("version");
    QTest::addColumn<QString>("text");
    QTest::newRow("241") << "C" << std::optional<uint16_t>(241) << "2.41";
    QTest::newRow("240") << "C" << std::optional<uint16_t>(240) << "2.4";
    QTest::newRow("200") << "C" << std::optional<uint16_t>(200) << "2";
    QTest::newRow("100") << "C" << std::optional<uint16_t>(100) << "1";
    QTest::newRow("5") << "C" << std::optional<uint16_t>(5) << "0.05";
    QTest::newRow("65535") << "C" << std::optional<uint16_t>(65535) << "655.35";
    QTest::newRow("German comma") << "de_DE" << std::optional<uint16_t>(241) << "2,41";
    QTest::newRow("missing library") << "C" << std::optional<uint16_t>() << "not found";
}

void TestBranding::libraryVersionText() {
    QFETCH(QString, locale);
    QFETCH(std::optional<uint16_t>, version);
    QFETCH(QString, text);
    // The default locale is what the formatting uses; cleanup restores the system locale.
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(AboutDialog::LibraryVersionText(version), text);
}

void TestBranding::aboutBoxClosesWithOkEnterAndEscape_data() {
    QTest::addColumn<int>("how"); // 0 click, 1 Enter, 2 Escape, 3 Alt+O
    QTest::newRow("click Ok") << 0;
    QTest::newRow("Enter") << 1;
    QTest::newRow("Escape") << 2;
    QTest::newRow("Alt+O") << 3;
}

void TestBranding::aboutBoxClosesWithOkEnterAndEscape() {
    QFETCH(int, how);
    AboutDialog box;
    // The window must be shown, exposed and active before keys sent to it reach its widgets.
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    box.activateWindow();
    auto* ok = box.findChild<QPushButton*>("cmdOk");
    switch (how) {
    case 0:
        QTest::mouseClick(ok, Qt::LeftButton);
        break;
    case 1:
        QTest::keyClick(&box, Qt::Key_Return);
        break;
    case 2:
        QTest::keyClick(&box, Qt::Key_Escape);
        break;
    default:
        // Alt+O triggers the Ok button through the mnemonic of its text "&Ok".
        QTest::keyClick(&box, Qt::Key_O, Qt::AltModifier);
        break;
    }
    // QTRY_VERIFY polls, because the box may hide only once the posted events are handled.
    QTRY_VERIFY(!box.isVisible());
}

// Opens each link once by mouse, then once more by keyboard, and checks the URLs in that order.
void TestBranding::aboutBoxLinksOpenSiteAndMail() {
    AboutDialog box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    for (const char* name : {"lblWeb", "lblMail"}) {
        auto* link = box.findChild<QLabel*>(name);
        QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
        QVERIFY(!link->accessibleName().isEmpty());
        // The text is the whole label: its middle is on the link.
        QTest::mouseClick(link, Qt::LeftButton, {}, link->rect().center());
    }
    // One URL per click, in click order: the web site, then the mail address.
    QCOMPARE(recorder_.urls.size(), 2);
    QCOMPARE(recorder_.urls[0], QUrl(ui::ProgramHomePage()));
    QVERIFY(recorder_.urls[0].scheme() == u"https");
    QCOMPARE(recorder_.urls[1], QUrl(QStringLiteral("mailto:") + AboutDialog::ContactMail()));
    // The keyboard reaches the links too: Tab from Ok to the first link; Enter or Space opens it.
    auto* ok = box.findChild<QPushButton*>("cmdOk");
    // The tab order runs from Ok to lblWeb and then to lblMail.
    ok->setFocus();
    QTest::keyClick(ok, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), box.findChild<QLabel*>("lblWeb"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Enter on a focused link opens it and does not close the box, although Ok is the default
    // button.
    QVERIFY(box.isVisible());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), box.findChild<QLabel*>("lblMail"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // Two URLs from the clicks plus two from the keys.
    QCOMPARE(recorder_.urls.size(), 4);
    QCOMPARE(recorder_.urls[2], QUrl(ui::ProgramHomePage()));
    QCOMPARE(recorder_.urls[3], QUrl(QStringLiteral("mailto:") + AboutDialog::ContactMail()));
}

// Every label shows its whole text at this scale (the test also runs at scale 2), and the box
// fits on the screen.
void TestBranding::aboutBoxTextsAreNotClipped() {
    AboutDialog box;
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    // The box may grow with the scale but never below 301 by 291.
    QVERIFY(box.width() >= 301 && box.height() >= 291);
    // The frame, title bar included, lies within the part of the screen not taken by panels.
    QVERIFY(box.screen()->availableGeometry().contains(box.frameGeometry()));
    for (QLabel* label : box.findChildren<QLabel*>()) {
        // Hidden labels have no meaningful geometry, so they are skipped.
        if (!label->isVisible())
            continue;
        const QSize hint = label->sizeHint();
        QVERIFY2(label->width() >= hint.width() && label->height() >= hint.height(),
                 qPrintable(label->objectName()));
        // Maps the label's corner into the box's coordinates, so labels nested inside frames are
        // checked against the box itself.
        const QRect inBox(label->mapTo(&box, QPoint(0, 0)), label->size());
        QVERIFY2(box.rect().contains(inBox), qPrintable(label->objectName()));
    }
    auto* ok = box.findChild<QPushButton*>("cmdOk");
    // The Ok button is at least as wide as its own text needs.
    QVERIFY(ok->width() >= ok->sizeHint().width());
}

// The splash closes on its second tick, on its own: exec() returns without anyone closing it,
// and not before two intervals have passed.
void TestBranding::splashClosesItselfOnTheSecondTick() {
    // An interval of 40 ms: two ticks take about 80 ms, and the check below asks for at least 70.
    SplashScreen splash(nullptr, 40);
    QCOMPARE(splash.objectName(), QStringLiteral("Splash"));
    // The splash has a fixed size, and its picture label covers it exactly.
    QCOMPARE(splash.size(), QSize(386, 229));
    QVERIFY(splash.windowFlags().testFlag(Qt::FramelessWindowHint));
    auto* pic = splash.findChild<QLabel*>("pic");
    QVERIFY(pic && !pic->pixmap().isNull());
    QCOMPARE(pic->geometry(), QRect(0, 0, 386, 229));
    // The spy must be connected before exec, which blocks until the splash closes itself.
    QSignalSpy ticks(splash.Timer(), &QTimer::timeout);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(splash.exec(), int(QDialog::Accepted));
    QVERIFY2(clock.elapsed() >= 70, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(ticks.size(), 2);
    // The timer is stopped once the splash has closed, so no third tick follows.
    QVERIFY(!splash.Timer()->isActive());
}

void TestBranding::splashIgnoresKeysAndClicks() {
    // With an interval of a minute the timer cannot close the splash during the test; only the
    // keys and the click could.
    SplashScreen splash(nullptr, 60000);
    splash.show();
    QVERIFY(QTest::qWaitForWindowExposed(&splash));
    QTest::keyClick(&splash, Qt::Key_Escape);
    QTest::keyClick(&splash, Qt::Key_Return);
    QTest::mouseClick(splash.findChild<QLabel*>("pic"), Qt::LeftButton);
    QVERIFY(splash.isVisible());
}

// The folder passed to the lookup is prefix/bin; help is looked for in
// prefix/share/doc/tavro-backup/help and then in a help folder beside the executable. The later
// rows show names refused outright: a folder named like a page, a name with a path or an
// extension, upper case, and an empty name.
void TestBranding::helpPageLookup_data() {
    QTest::addColumn<QStringList>("files"); // relative to the temporary folder
    QTest::addColumn<QString>("page");
    QTest::addColumn<QString>("found"); // relative, or empty
    const QString installed = "prefix/share/doc/tavro-backup/help/";
    const QString portable = "prefix/bin/help/";
    QTest::newRow("installed") << QStringList{installed + "main.html"} << "main"
                               << installed + "main.html";
    QTest::newRow("portable") << QStringList{portable + "job.html"} << "job"
                              << portable + "job.html";
    QTest::newRow("installed before portable")
        << QStringList{installed + "index.html", portable + "index.html"} << "index"
        << installed + "index.html";
    QTest::newRow("missing page") << QStringList{installed + "main.html"} << "history"
                                  << "";
    QTest::newRow("no help at all") << QStringList{} << "contents"
                                    << "";
    QTest::newRow("a folder is no page") << QStringList{installed + "about.html/x"} << "about"
                                         << "";
    QTest::newRow("no path in a name")
        << QStringList{"prefix/share/doc/tavro-backup/x.html"} << "../x"
        << "";
    QTest::newRow("no extension in a name") << QStringList{installed + "main.html"} << "main.html"
                                            << "";
    QTest::newRow("names are lower case") << QStringList{installed + "Main.html"} << "Main"
                                          << "";
    QTest::newRow("empty name") << QStringList{installed + ".html"} << ""
                                << "";
}

void TestBranding::helpPageLookup() {
    QFETCH(QStringList, files);
    QFETCH(QString, page);
    QFETCH(QString, found);
    QTemporaryDir dir;
    // The bin folder is made even for rows without files, since it is passed to the lookup as the
    // executable folder.
    QDir().mkpath(dir.filePath("prefix/bin"));
    for (const QString& file : files)
        QVERIFY(WriteFile(dir.filePath(file), "<html></html>"));
    const QString result = ui::help::FindHelpPage(dir.filePath("prefix/bin"), page);
    // An empty expected path means the lookup must return a null string; otherwise the absolute
    // path of the file written.
    QCOMPARE(result,
             found.isEmpty() ? QString() : QFileInfo(dir.filePath(found)).absoluteFilePath());
}

void TestBranding::helpFoundInBuildTree_data() {
    QTest::addColumn<QString>("page");
    for (const QString& page : kHelpPages)
        QTest::newRow(qPrintable(page)) << page;
}

// Run from build/bin, as the program is during development, every page is found.
void TestBranding::helpFoundInBuildTree() {
    QFETCH(QString, page);
    // Run from build/bin, the lookup finds the help through the installed-style path one level
    // above bin.
    const QString file = ui::help::FindHelpPage(QCoreApplication::applicationDirPath(), page);
    QVERIFY2(!file.isEmpty(), qPrintable(page));
    // The found file is the installed-style copy, not a copy beside the executable.
    QVERIFY(file.endsWith(QStringLiteral("/share/doc/tavro-backup/help/") + page + ".html"));
}

void TestBranding::openHelpOpensThePage() {
    QTemporaryDir dir;
    const QString page = dir.filePath("share/doc/tavro-backup/help/preferences.html");
    QVERIFY(WriteFile(page, "<html></html>"));
    QDir().mkpath(dir.filePath("bin"));
    // Points the help lookup at the temporary bin folder, so the page written one level above it
    // is found.
    ui::help::SetExecutableFolder(dir.filePath("bin"));
    QVERIFY(ui::OpenHelp(nullptr, QStringLiteral("preferences")));
    // The page goes out as one file URL of its absolute path, taken by the recorder instead of a
    // browser.
    QCOMPARE(recorder_.urls, QList<QUrl>{QUrl::fromLocalFile(QFileInfo(page).absoluteFilePath())});
    QCOMPARE(messageCount_, 0);
}

// The first row names a page that was not written (only main.html exists); the second is not a
// page name at all.
void TestBranding::openHelpWithoutPageSaysSo_data() {
    QTest::addColumn<QString>("page");
    QTest::newRow("page not installed") << "history";
    QTest::newRow("not a page name") << "../../etc/passwd";
}

// No page: a message that names the page and where help was looked for; nothing is opened.
void TestBranding::openHelpWithoutPageSaysSo() {
    QFETCH(QString, page);
    QTemporaryDir dir;
    QVERIFY(WriteFile(dir.filePath("share/doc/tavro-backup/help/main.html"), "<html></html>"));
    QDir().mkpath(dir.filePath("bin"));
    ui::help::SetExecutableFolder(dir.filePath("bin"));
    // A parent for the message box that OpenHelp shows.
    QWidget parent;
    // Must be set up before OpenHelp, which blocks in the modal box until it is answered.
    AnswerNextMessageBox();
    QVERIFY(!ui::OpenHelp(&parent, page));
    // Exactly one box appears, and OpenHelp returns false.
    QCOMPARE(messageCount_, 1);
    QVERIFY2(messageText_.contains(page) &&
                 messageText_.contains(dir.filePath("share/doc/tavro-backup/help")),
             qPrintable(messageText_));
    QVERIFY(recorder_.urls.isEmpty());
}

// Every link and picture of every page leads to a file of the help, and every "#name" to an
// element of that page with that id; every page is reachable from the contents page.
void TestBranding::helpLinksResolve() {
    // The contents page found from build/bin fixes the help folder that every other page is read
    // from.
    const QString contents =
        ui::help::FindHelpPage(QCoreApplication::applicationDirPath(), QStringLiteral("contents"));
    QVERIFY(!contents.isEmpty());
    const QDir help = QFileInfo(contents).dir();
    // Captures the quoted value of each href or src: href="job.html#add" gives job.html with the
    // anchor add, and href="#top" gives an empty file part, which means the same page.
    const QRegularExpression reference(QStringLiteral("(?:href|src)=\"([^\"]*)\""));
    const QRegularExpression id(QStringLiteral("\\bid=\"([^\"]+)\""));
    auto read = [](const QString& path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    // Breadth-first walk from the contents page: reached holds every page already queued, so each
    // page is read once.
    QSet<QString> reached{QStringLiteral("contents.html")};
    QStringList pending{QStringLiteral("contents.html")};
    // Only HTML files are checked; pictures are checked only as targets of references.
    const QStringList pages = help.entryList({QStringLiteral("*.html")}, QDir::Files);
    for (const QString& name : pages) {
        const QString text = read(help.filePath(name));
        // Every page has a title and is complete to its closing tag.
        QVERIFY2(text.contains("<title>") && text.contains("</html>"), qPrintable(name));
        for (auto m = reference.globalMatch(text); m.hasNext();) {
            const QString target = m.next().captured(1);
            if (target.startsWith(QStringLiteral("https://")) ||
                target.startsWith(QStringLiteral("mailto:")))
                continue;
            // Every other reference is relative and stays inside the help folder: no parent steps,
            // no absolute path, no scheme.
            QVERIFY2(!target.isEmpty() && !target.contains(QStringLiteral("..")) &&
                         !target.startsWith(u'/') && !target.contains(QStringLiteral("://")),
                     qPrintable(name + ": " + target));
            // "job.html#add" splits into file job.html and anchor add; "#top" has an empty file
            // part and so points at the current page.
            const QString file =
                target.section(u'#', 0, 0).isEmpty() ? name : target.section(u'#', 0, 0);
            const QString anchor = target.section(u'#', 1);
            QVERIFY2(help.exists(file), qPrintable(name + ": " + target));
            if (!anchor.isEmpty()) {
                QStringList ids;
                // Collects every id of the target page and requires the anchor among them.
                for (auto i = id.globalMatch(read(help.filePath(file))); i.hasNext();)
                    ids << i.next().captured(1);
                QVERIFY2(ids.contains(anchor), qPrintable(name + ": " + target));
            }
        }
    }
    // Reachability from the contents page.
    while (!pending.isEmpty()) {
        const QString name = pending.takeFirst();
        for (auto m = reference.globalMatch(read(help.filePath(name))); m.hasNext();) {
            // The anchor is dropped; references that are not HTML, such as pictures or a bare
            // "#top", are not followed.
            const QString file = m.next().captured(1).section(u'#', 0, 0);
            if (file.endsWith(QStringLiteral(".html")) && !reached.contains(file)) {
                reached.insert(file);
                pending << file;
            }
        }
    }
    // Every page in the folder was reached from the contents page.
    for (const QString& name : pages)
        QVERIFY2(reached.contains(name), qPrintable(name + " cannot be reached from the contents"));
    // Every page the program can ask for is present.
    for (const QString& page : kHelpPages)
        QVERIFY2(pages.contains(page + ".html"), qPrintable(page));
}

// Creates the application object and runs every private slot; the .moc include is needed because
// the Q_OBJECT classes are declared in this file.
QTEST_MAIN(TestBranding)
#include "tst_branding.moc"
