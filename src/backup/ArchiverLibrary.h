// The program's side of the archiver libraries: each library is loaded by full path from the
// executable's folder (or the install's library folder beside it) at its first call, each
// function is looked up by name at its first call, and both stay loaded for the life of the
// program. A library or function that cannot be found gives ARC_ERROR_LIBRARY_UNAVAILABLE and
// a readable reason in LastError(), never a crash.
#pragma once

#include <archiver_api.h>

#include <QByteArray>
#include <QMutex>
#include <QString>

#include <map>
#include <optional>
#include <string>

// Result of a call whose library or function could not be loaded. Outside the libraries' own
// code range, so it never hides one of their results.
constexpr int ARC_ERROR_LIBRARY_UNAVAILABLE = 0x80F0;

enum class ArchiverKind { Lzh, Cab, SevenZip };

class ArchiverLibrary {
public:
    // The library for a kind: libunlha32.so (LZH), libcab32.so (CAB), lib7-zip32.so (ZIP, 7Z).
    static ArchiverLibrary& For(ArchiverKind kind);

    // Where the libraries are looked for; empty = the executable's folder. Changing it unloads
    // nothing already loaded unless Reset() is called (tests).
    static void SetSearchFolder(const QString& folder);
    // Forgets every loaded library and function (tests).
    static void ResetAll();

    const QString& FileName() const { return fileName_; }
    const QString& Prefix() const { return prefix_; }

    // The command call: `output` is resized to ARC_OUTPUT_BUFFER_SIZE bytes, NUL-filled, and
    // holds the library's report afterwards (up to its first NUL).
    int Command(ARC_HWND hwnd, const QByteArray& commandLine, QByteArray& output);
    // 0 when the library cannot be loaded (the file is then refused as not valid).
    int CheckArchive(const QString& archivePath, int mode);
    // -1 when the library cannot be loaded.
    int GetFileCount(const QString& archivePath);
    // 0 when the library cannot be loaded.
    HARC OpenArchive(ARC_HWND hwnd, const QString& archivePath, uint32_t mode);
    int FindFirst(HARC harc, const QByteArray& pattern, EntryInfo* info);
    int FindNext(HARC harc, EntryInfo* info);
    int CloseArchive(HARC harc);
    // Nothing when the library cannot be loaded.
    std::optional<uint16_t> GetVersion();
    // Registers the calling thread's progress callback (nullptr removes it);
    // ARC_ERROR_LIBRARY_UNAVAILABLE when the library has none (it then reports nothing and
    // cannot be stopped).
    int SetProgressCallback(ArcProgressCallback callback, void* userData);
    // LZH library only; ARC_ERROR_LIBRARY_UNAVAILABLE elsewhere or when missing.
    int SetBackGroundMode(int mode);
    int SetCursorMode(int mode);

    // Why the last call could not reach the library; empty after a call that reached it.
    QString LastError() const;

    // The full path the library is (or would be) loaded from.
    QString LibraryPath() const;

private:
    ArchiverLibrary(QString fileName, QString prefix);
    void* Resolve(const char* suffix); // nullptr and LastError set when unavailable
    void Unload();

    QString fileName_;
    QString prefix_;
    mutable QMutex mutex_;
    void* handle_ = nullptr;
    std::map<std::string, void*> functions_;
    QString lastError_;
};
