// Loading the archiver libraries: by full path at the first call, functions by name, and a
// clear error (never a crash) when a library or a function is missing.
#include "app/ProgramState.h"
#include "app/Startup.h"
#include "backup/ArchiverLibrary.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <dlfcn.h>

// Every test function gets a fresh temporary folder as the archiver search folder, so a library
// exists only after Install copies one there under the name For() resolves.
class TestArchiverLibrary : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void callsReachTheLibrary_data();
    void callsReachTheLibrary();
    void listingRecord();
    void missingLibrary();
    void missingFunction();
    void startupSetsLzhModes();

private:
    // Created in init and deleted in cleanup, so each test function starts with an empty library
    // folder.
    QTemporaryDir* dir_ = nullptr;
    void Install(const char* source, const QString& name) {
        QVERIFY(QFile::copy(QString::fromUtf8(source), dir_->filePath(name)));
    }
    template <typename Fn> Fn Control(const QString& name, const char* symbol) {
        // With RTLD_NOLOAD the handle comes back only when this exact file is already loaded in
        // the process. The control functions are then those of the copy the program opened, and a
        // null result shows that nothing loaded it yet.
        void* h = ::dlopen(QFile::encodeName(dir_->filePath(name)).constData(), RTLD_NOW | RTLD_NOLOAD);
        return h ? reinterpret_cast<Fn>(::dlsym(h, symbol)) : nullptr;
    }
};

void TestArchiverLibrary::init() {
    dir_ = new QTemporaryDir;
    // Undone in reverse order by cleanup, so no test function sees libraries or a search folder
    // left by another.
    ArchiverLibrary::ResetAll();
    ArchiverLibrary::SetSearchFolder(dir_->path());
}

void TestArchiverLibrary::cleanup() {
    ArchiverLibrary::ResetAll();
    ArchiverLibrary::SetSearchFolder({});
    delete dir_;
}

void TestArchiverLibrary::callsReachTheLibrary_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("file");
    // One row per archiver kind, each with the file name For() must map it to.
    QTest::newRow("lzh") << int(ArchiverKind::Lzh) << "libunlha32.so";
    QTest::newRow("cab") << int(ArchiverKind::Cab) << "libcab32.so";
    QTest::newRow("7z") << int(ArchiverKind::SevenZip) << "lib7-zip32.so";
}

void TestArchiverLibrary::callsReachTheLibrary() {
    QFETCH(int, kind);
    QFETCH(QString, file);
    Install(FAKE_ARCHIVER_PATH, file);
    ArchiverLibrary& lib = ArchiverLibrary::For(ArchiverKind(kind));
    QCOMPARE(lib.FileName(), file);
    QCOMPARE(lib.LibraryPath(), dir_->filePath(file));

    // Loaded only at the first call.
    QVERIFY(!::dlopen(QFile::encodeName(dir_->filePath(file)).constData(), RTLD_NOW | RTLD_NOLOAD));
    // GetVersion is the first call, so this is where the library gets loaded; the test expects 123
    // from the library at FAKE_ARCHIVER_PATH.
    QCOMPARE(lib.GetVersion(), std::optional<uint16_t>(123));
    // Looked up only after the load, because Control finds no handle while the file is not yet
    // loaded.
    auto setResult = Control<void (*)(int, const char*)>(file, "FakeArchiverSetResult");
    auto command = Control<const char* (*)(int)>(file, "FakeArchiverCommand");
    QVERIFY(setResult && command);

    // A report longer than the buffer comes back cut and terminated inside it.
    const std::string longReport(20000, 'r');
    // Command must hand back the library's result code unchanged, and the library must have
    // received the command line byte for byte.
    setResult(0x8025, longReport.c_str());
    QByteArray output;
    const QByteArray line = "a -tzip \"home/u/t\" \"home/u/Data/*.*\"";
    QCOMPARE(lib.Command(0, line, output), 0x8025);
    QCOMPARE(QByteArray(command(0)), line);
    QCOMPARE(output.size(), ARC_OUTPUT_BUFFER_SIZE - 1);
    // A call that reached the library leaves LastError empty even when its result code is nonzero.
    QVERIFY(lib.LastError().isEmpty());

    // CheckArchive and GetFileCount are forwarded as well; the path need not exist, since only the
    // library's answers are checked.
    QVERIFY(lib.CheckArchive("/some/archive", ARC_CHECK_MODE) != 0);
    QCOMPARE(lib.GetFileCount("/some/archive"), 1);
}

void TestArchiverLibrary::listingRecord() {
    Install(FAKE_ARCHIVER_PATH, "libcab32.so");
    ArchiverLibrary& lib = ArchiverLibrary::For(ArchiverKind::Cab);
    const HARC h = lib.OpenArchive(0, "/x.cab", ARC_OPEN_MODE);
    QVERIFY(h != 0);
    EntryInfo info;
    // Filling the record with a nonzero pattern first shows that FindFirst itself writes each
    // checked field.
    std::memset(&info, 0x55, sizeof info);
    QCOMPARE(lib.FindFirst(h, "*.*", &info), 0);
    QCOMPARE(info.dwOriginalSize, 1000u);
    QCOMPARE(info.wRatio, uint16_t(400));
    QCOMPARE(QByteArray(info.szFileName), QByteArray("folder/a.txt"));
    QCOMPARE(QByteArray(info.szMode), QByteArray("-fk0-"));
    // The listing holds one entry, so the next call reports ARC_END_OF_LIST.
    QCOMPARE(lib.FindNext(h, &info), ARC_END_OF_LIST);
    QCOMPARE(lib.CloseArchive(h), 0);
}

void TestArchiverLibrary::missingLibrary() {
    // The folder is empty, so every call below must fail without crashing.
    ArchiverLibrary& lib = ArchiverLibrary::For(ArchiverKind::SevenZip);
    // The output starts out nonempty to show that a failed call empties it or leaves a terminator
    // in front.
    QByteArray output("stale");
    QCOMPARE(lib.Command(0, "a x", output), ARC_ERROR_LIBRARY_UNAVAILABLE);
    QVERIFY(output.isEmpty() || output.at(0) == '\0');
    QVERIFY2(lib.LastError().contains("lib7-zip32.so"), qPrintable(lib.LastError()));
    // Each call reports the missing library its own way: CheckArchive gives 0, OpenArchive a null
    // handle, GetVersion no value, and the others ARC_ERROR_LIBRARY_UNAVAILABLE.
    QCOMPARE(lib.CheckArchive("/x.zip", 1), 0);
    QCOMPARE(lib.OpenArchive(0, "/x.zip", ARC_OPEN_MODE), HARC(0));
    QCOMPARE(lib.GetVersion(), std::nullopt);
    EntryInfo info{};
    QCOMPARE(lib.FindFirst(1, "*.*", &info), ARC_ERROR_LIBRARY_UNAVAILABLE);

    // A library that appears later is found at the next call.
    Install(FAKE_ARCHIVER_PATH, "lib7-zip32.so");
    QCOMPARE(lib.GetVersion(), std::optional<uint16_t>(123));
}

void TestArchiverLibrary::missingFunction() {
    // The library at FAKE_ARCHIVER_PARTIAL_PATH goes in under the LZH name; the test expects it to
    // lack the symbol that SetBackGroundMode needs, and LastError names that symbol.
    Install(FAKE_ARCHIVER_PARTIAL_PATH, "libunlha32.so");
    ArchiverLibrary& lib = ArchiverLibrary::For(ArchiverKind::Lzh);
    QByteArray output;
    QCOMPARE(lib.Command(0, "a x", output), 0);
    QCOMPARE(lib.SetBackGroundMode(-1), ARC_ERROR_LIBRARY_UNAVAILABLE);
    QVERIFY2(lib.LastError().contains("UnlhaSetBackGroundMode"), qPrintable(lib.LastError()));
    QCOMPARE(lib.GetVersion(), std::nullopt);
    // The functions that exist keep working.
    QCOMPARE(lib.Command(0, "a y", output), 0);
    // A later call that succeeds clears the error left by the missing function.
    QVERIFY(lib.LastError().isEmpty());
}

void TestArchiverLibrary::startupSetsLzhModes() {
    Install(FAKE_ARCHIVER_PATH, "libunlha32.so");
    QTemporaryDir programFolder;
    ResetProgramState();
    // Runs the whole startup against an empty program folder. The test expects two calls to the
    // LZH library's mode setter, the timer active, current job 1, and a Jobs folder ending in a
    // slash.
    StartCore(programFolder.path());
    auto modeCalls = Control<int (*)()>("libunlha32.so", "FakeArchiverModeCalls");
    QVERIFY(modeCalls);
    QCOMPARE(modeCalls(), 2);
    QVERIFY(State().TimerActive);
    QCOMPARE(State().CurrentJob, 1);
    QCOMPARE(State().JobsFolder, programFolder.path() + "/Jobs/");
    // Resets again so the state StartCore left does not carry into later tests.
    ResetProgramState();
}

QTEST_GUILESS_MAIN(TestArchiverLibrary)
#include "tst_archiverlibrary.moc"
