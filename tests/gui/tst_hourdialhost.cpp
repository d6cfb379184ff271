// The program's side of a control library: the control found by its class name in a folder
// and created from the library file, its members reached by identifier, its persisted
// properties saved and loaded, and clear errors when the class or the library is not there.
#include "ControlHost.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using controls::DispatchResult;
namespace ids = controls::hourdial;

// Registers DispatchResult with Qt's meta-type system so it can be held in a QVariant.
Q_DECLARE_METATYPE(controls::DispatchResult)

class TestHourDialHost : public QObject {
    Q_OBJECT

private slots:
    void createdByClassName_data();
    void createdByClassName();
    void createdFromExecutableFolder();
    void createdFromInstalledLibraryFolder();
    void propertiesByIdentifier();
    void propertyBagRoundTrip_data();
    void propertyBagRoundTrip();
    void failures_data();
    void failures();
    void oneControlPerHost();
};

// Two rows: the class name as registered, and the same name in other letter case. A pass on the
// second row shows that the lookup ignores case.
void TestHourDialHost::createdByClassName_data() {
    QTest::addColumn<QString>("className");
    QTest::newRow("as registered") << QString::fromLatin1(controls::kHourDialClassName);
    QTest::newRow("other case") << QStringLiteral("hourdial_control.HOURDIAL");
}

// A successful Create leaves the control's widget as a direct child of the host, with its own
// txtHours box. It also clears the error text and makes the host report the control's size hint as
// its own, so layouts size the host to the control.
void TestHourDialHost::createdByClassName() {
    QFETCH(QString, className);
    ControlHost host;
    QVERIFY2(host.Create(className, QStringLiteral(HOURDIAL_FOLDER)),
             qPrintable(host.ErrorString()));
    QVERIFY(host.HasControl());
    QVERIFY(host.ControlWidget());
    QCOMPARE(host.ControlWidget()->parentWidget(), &host);
    QVERIFY(host.ControlWidget()->findChild<QWidget*>(QStringLiteral("txtHours")));
    QVERIFY(host.ErrorString().isEmpty());
    QCOMPARE(host.sizeHint(), host.ControlWidget()->sizeHint());
}

// Create with no folder argument must succeed from the program's own folder alone.
void TestHourDialHost::createdFromExecutableFolder() {
    // The test runs from the folder the build puts every program and library in.
    ControlHost host;
    QVERIFY2(host.Create(QLatin1String(controls::kHourDialClassName)),
             qPrintable(host.ErrorString()));
}

// An installed program keeps its libraries in lib/tavro-backup beside bin/: the host finds the
// control there when the program's own folder has none.
void TestHourDialHost::createdFromInstalledLibraryFolder() {
    // Builds a throwaway install tree: an empty bin folder and, beside it, a library folder
    // holding a copy of the built control library under the file name the host searches for.
    QTemporaryDir prefix;
    QVERIFY(QDir().mkpath(prefix.filePath("bin")) &&
            QDir().mkpath(prefix.filePath("lib/tavro-backup")));
    QVERIFY(QFile::copy(QStringLiteral(HOURDIAL_LIBRARY),
                        prefix.filePath("lib/tavro-backup/libhourdial.so")));
    ControlHost host;
    // Passing bin as the folder makes the host look in the library folder beside it, since bin
    // itself holds no library.
    QVERIFY2(host.Create(QLatin1String(controls::kHourDialClassName), prefix.filePath("bin")),
             qPrintable(host.ErrorString()));
    // Only the library folder beside the given one is searched, nothing further up.
    QVERIFY(QDir().mkpath(prefix.filePath("bin/sub")));
    // From bin/sub the sibling library folder does not exist, so Create must fail. Its error must
    // name the folder it was given, which tells a user where the search ran.
    ControlHost missing;
    QVERIFY(
        !missing.Create(QLatin1String(controls::kHourDialClassName), prefix.filePath("bin/sub")));
    QVERIFY2(missing.ErrorString().contains(prefix.filePath("bin/sub")),
             qPrintable(missing.ErrorString()));
}

// Drives the control only through the host's identifier-based Get, Put and Call, checking values,
// normalization, range errors and the change signal.
void TestHourDialHost::propertiesByIdentifier() {
    ControlHost host;
    QVERIFY(
        host.Create(QLatin1String(controls::kHourDialClassName), QStringLiteral(HOURDIAL_FOLDER)));
    // An empty map gives the control its starting values; Hours then reads 12.
    host.LoadProperties({});
    // Each ControlPropertyChanged carries the property's name as its first argument, checked in
    // order below.
    QSignalSpy changed(&host, &ControlHost::ControlPropertyChanged);

    QVariant value;
    QCOMPARE(host.Get(ids::kHours, value), DispatchResult::Ok);
    QCOMPARE(value.toInt(), 12);
    QCOMPARE(host.Put(ids::kHours, 7), DispatchResult::Ok);
    // 60 minutes is accepted with Ok yet reads back as 0 below, so the control wraps the value
    // rather than refusing it.
    QCOMPARE(host.Put(ids::kMinutes, 60), DispatchResult::Ok);
    // Lower-case input is stored in upper case: the read-back below gives PM.
    QCOMPARE(host.Put(ids::kAmpm, QStringLiteral("pm")), DispatchResult::Ok);
    QCOMPARE(host.Get(ids::kHours, value), DispatchResult::Ok);
    QCOMPARE(value.toInt(), 7);
    QCOMPARE(host.Get(ids::kMinutes, value), DispatchResult::Ok);
    QCOMPARE(value.toInt(), 0);
    QCOMPARE(host.Get(ids::kAmpm, value), DispatchResult::Ok);
    QCOMPARE(value.toString(), QStringLiteral("PM"));
    QCOMPARE(changed.size(), 3);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("Hours"));
    QCOMPARE(changed.at(1).at(0).toString(), QStringLiteral("Minutes"));
    QCOMPARE(changed.at(2).at(0).toString(), QStringLiteral("AMPM"));

    // An identifier outside the control's members reports UnknownMember rather than touching any
    // property.
    QCOMPARE(host.Get(0x68030003, value), DispatchResult::UnknownMember);
    // 300 hours is out of range and reports Overflow. The spy count staying at 3 shows that
    // neither this nor the calls around it fired a change.
    QCOMPARE(host.Put(ids::kHours, 300), DispatchResult::Overflow);
    // Calling a property as if it were a method is refused with WrongKind.
    QCOMPARE(host.Call(ids::kHours), DispatchResult::WrongKind);
    QCOMPARE(changed.size(), 3);
}

// Each row saves from one host and loads into a fresh one; the second row first turns every saved
// value into text.
void TestHourDialHost::propertyBagRoundTrip_data() {
    QTest::addColumn<bool>("asText");
    QTest::newRow("values as saved") << false;
    // The definition of a window may keep every value as text.
    QTest::newRow("values as text") << true;
}

void TestHourDialHost::propertyBagRoundTrip() {
    QFETCH(bool, asText);
    const QString className = QLatin1String(controls::kHourDialClassName);
    QVariantMap saved;
    {
        // This host lives only inside the block, so the second host below receives the values from
        // the saved map alone.
        ControlHost host;
        QVERIFY(host.Create(className, QStringLiteral(HOURDIAL_FOLDER)));
        host.LoadProperties({});
        QCOMPARE(host.Put(ids::kHours, 7), DispatchResult::Ok);
        QCOMPARE(host.Put(ids::kMinutes, 30), DispatchResult::Ok);
        QCOMPARE(host.Put(ids::kAmpm, QStringLiteral("pm")), DispatchResult::Ok);
        saved = host.SaveProperties();
    }
    // QVariantMap keeps its keys sorted, hence this order; exactly the three persisted properties
    // are saved.
    QCOMPARE(saved.keys(), (QStringList{"AMPM", "Hours", "Minutes"}));
    // LoadProperties must then parse the strings 7, 30 and PM back into the control's own types.
    if (asText) {
        for (auto it = saved.begin(); it != saved.end(); ++it)
            it.value() = it.value().toString();
    }

    ControlHost host;
    QVERIFY(host.Create(className, QStringLiteral(HOURDIAL_FOLDER)));
    host.LoadProperties(saved);
    QVariant value;
    QCOMPARE(host.Get(ids::kHours, value), DispatchResult::Ok);
    QCOMPARE(value.toInt(), 7);
    QCOMPARE(host.Get(ids::kMinutes, value), DispatchResult::Ok);
    QCOMPARE(value.toInt(), 30);
    QCOMPARE(host.Get(ids::kAmpm, value), DispatchResult::Ok);
    QCOMPARE(value.toString(), QStringLiteral("PM"));
}

// Every row must make Create fail; the message column is a fragment the error text has to contain.
void TestHourDialHost::failures_data() {
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("message");
    const QString className = QLatin1String(controls::kHourDialClassName);
    // The folder here is the real control folder, so only the class name is wrong, yet the error
    // still reads like a missing library.
    QTest::newRow("unknown class") << "HourDial_control.Missing"
                                   << "lib"
                                   << "No control library in";
    // The fresh temporary folder with nothing in it.
    QTest::newRow("library missing") << className << "empty"
                                     << "No control library in";
    QTest::newRow("not a library") << className << "junk"
                                   << "No control library in";
    // A path under the temporary folder that is never created.
    QTest::newRow("folder missing") << className << "missing"
                                    << "does not exist";
}

// Builds the folder each row names, then checks that a failed Create leaves the host without a
// control and that every later operation reports this.
void TestHourDialHost::failures() {
    QFETCH(QString, className);
    QFETCH(QString, folder);
    QFETCH(QString, message);
    QTemporaryDir temp;
    QVERIFY(temp.isValid());
    QString path = temp.path();
    if (folder == QLatin1String("lib")) {
        path = QStringLiteral(HOURDIAL_FOLDER);
    } else if (folder == QLatin1String("junk")) {
        // A file named like a library that is not one, and a copy of the control library
        // under a name that is not a library's.
        QFile junk(temp.filePath(QStringLiteral("libjunk.so")));
        // Content that begins like an ELF header but is no loadable library.
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write("\x7f"
                   "ELF not really");
        junk.close();
        QVERIFY(QFile::copy(QStringLiteral(HOURDIAL_LIBRARY), temp.filePath("hourdial.bak")));
    } else if (folder == QLatin1String("missing")) {
        path = temp.filePath(QStringLiteral("nowhere"));
    }

    ControlHost host;
    QVERIFY(!host.Create(className, path));
    QVERIFY2(host.ErrorString().contains(message), qPrintable(host.ErrorString()));
    // For a folder that does not exist the error need not name the class; every other row must.
    if (folder != QLatin1String("missing"))
        QVERIFY2(host.ErrorString().contains(className), qPrintable(host.ErrorString()));
    // After a failed Create the host holds no control: reads and writes report NoControl, and
    // saving yields an empty map.
    QVERIFY(!host.HasControl());
    QVERIFY(!host.ControlWidget());
    QVariant value;
    QCOMPARE(host.Get(ids::kHours, value), DispatchResult::NoControl);
    QCOMPARE(host.Put(ids::kHours, 7), DispatchResult::NoControl);
    QVERIFY(host.SaveProperties().isEmpty());
}

// A host takes one control. A second Create fails with an error and leaves the first widget in
// place, still the only direct child named HourDial.
void TestHourDialHost::oneControlPerHost() {
    ControlHost host;
    const QString className = QLatin1String(controls::kHourDialClassName);
    QVERIFY(host.Create(className, QStringLiteral(HOURDIAL_FOLDER)));
    QWidget* first = host.ControlWidget();
    QVERIFY(!host.Create(className, QStringLiteral(HOURDIAL_FOLDER)));
    QVERIFY(!host.ErrorString().isEmpty());
    QCOMPARE(host.ControlWidget(), first);
    QCOMPARE(
        host.findChildren<QWidget*>(QStringLiteral("HourDial"), Qt::FindDirectChildrenOnly).size(),
        1);
}

QTEST_MAIN(TestHourDialHost)
#include "tst_hourdialhost.moc"
