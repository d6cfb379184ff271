// Shared fixtures of the core tests: a temporary program folder, the stand-in archiver library
// installed under the real libraries' names, and an observer that records what the core says.
#pragma once

#include "app/ProgramState.h"
#include "backup/ArchiverLibrary.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <memory>

class RecordingObserver : public CoreObserver {
public:
    QMap<int, QString> panels;
    QList<int> changed;
    QList<int> started;
    void StatusPanelChanged(int panel, const QString& text) override { panels[panel] = text; }
    void JobChanged(int index) override { changed << index; }
    void RunStarted(int index) override { started << index; }
};

// A program folder with an empty Jobs folder, the stand-in library as all three archiver
// libraries, and a clean program state. Everything goes when it is destroyed.
class TestProgram {
public:
    TestProgram() {
        ResetProgramState();
        SetProgramPaths(home_.path());
        QDir().mkpath(State().JobsFolder);
        QDir().mkpath(libs_.path());
        for (const char* name : {"libunlha32.so", "libcab32.so", "lib7-zip32.so"})
            QFile::copy(QStringLiteral(FAKE_ARCHIVER_PATH), libs_.filePath(name));
        ArchiverLibrary::ResetAll();
        ArchiverLibrary::SetSearchFolder(libs_.path());
        State().Observer = &observer;
    }
    ~TestProgram() {
        ArchiverLibrary::ResetAll();
        ArchiverLibrary::SetSearchFolder({});
        State().Observer = nullptr;
        ResetProgramState();
    }
    QString Home() const { return home_.path(); }
    QString Path(const QString& rel) const { return home_.filePath(rel); }
    QString LibraryFolder() const { return libs_.path(); }

    // Scripts the stand-in library's next results and reads what it was given.
    void SetResult(int code, const char* report = "") {
        Control<void (*)(int, const char*)>("FakeArchiverSetResult")(code, report);
    }
    QStringList Commands() {
        QStringList out;
        auto count = Control<int (*)()>("FakeArchiverCallCount");
        auto command = Control<const char* (*)(int)>("FakeArchiverCommand");
        for (int i = 0; i < count(); ++i)
            out << QString::fromUtf8(command(i));
        return out;
    }

    // Adds a job to the table and returns its index.
    BackupJob& AddJob(const QString& name, const QString& type) {
        auto job = std::make_unique<BackupJob>();
        job->SetJobName(name);
        job->SetJobFileName(name);
        job->SetFileType(type);
        job->SetAddMethod(QStringLiteral("A"));
        job->SetMaxCopies(25);
        job->SetEnabled(true);
        const int index = State().JobTable.Append(std::move(job));
        return State().JobTable.At(index);
    }

    QByteArray Log() const {
        QFile f(home_.filePath("jobslog.txt"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    RecordingObserver observer;

private:
    // Each copy of the stand-in is its own file and so keeps its own record; opening the same
    // path again gives the handle the program's loader uses.
    template <typename Fn> Fn Control(const char* symbol) {
        void* h = ::dlopen(QFile::encodeName(libs_.filePath(which_)).constData(), RTLD_NOW);
        return h ? reinterpret_cast<Fn>(::dlsym(h, symbol)) : nullptr;
    }

public:
    // The library whose record SetResult and Commands use.
    QString which_ = QStringLiteral("lib7-zip32.so");

private:
    QTemporaryDir home_;
    QTemporaryDir libs_;
};

inline void WriteTestFile(const QString& path, const QByteArray& data = "data") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

inline QByteArray ReadTestFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
