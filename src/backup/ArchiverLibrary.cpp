/*
 * Loads each archiver library on demand with dlopen and caches every function it looks up. All the
 * typed wrappers go through Resolve, which builds the exported name from the library's prefix and
 * a suffix. Each instance guards its handle, cache and last error with its own mutex. The search
 * folder is one value shared by all three libraries behind a separate mutex. A failed load or
 * lookup leaves a reason in lastError_, and each wrapper then returns its own fallback value.
 */
#include "ArchiverLibrary.h"

#include "platform/ProgramFolder.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <dlfcn.h>

namespace {

// Guards only the shared search folder; each library's own state is guarded by its member mutex.
QMutex gFolderMutex;
QString gSearchFolder;

QString SearchFolder() {
    QMutexLocker lock(&gFolderMutex);
    return gSearchFolder.isEmpty() ? platform::ExecutableFolder() : gSearchFolder;
}

} // namespace

ArchiverLibrary::ArchiverLibrary(QString fileName, QString prefix)
    : fileName_(std::move(fileName)), prefix_(std::move(prefix)) {}

// Function-local statics, each built at its first use; every kind not matched in the switch,
// SevenZip included, falls through to the 7-zip library.
ArchiverLibrary& ArchiverLibrary::For(ArchiverKind kind) {
    static ArchiverLibrary lzh(QStringLiteral("libunlha32.so"), QStringLiteral("Unlha"));
    static ArchiverLibrary cab(QStringLiteral("libcab32.so"), QStringLiteral("Cab"));
    static ArchiverLibrary sevenZip(QStringLiteral("lib7-zip32.so"), QStringLiteral("SevenZip"));
    switch (kind) {
    case ArchiverKind::Lzh:
        return lzh;
    case ArchiverKind::Cab:
        return cab;
    case ArchiverKind::SevenZip:
        break;
    }
    return sevenZip;
}

void ArchiverLibrary::SetSearchFolder(const QString& folder) {
    QMutexLocker lock(&gFolderMutex);
    gSearchFolder = folder;
}

void ArchiverLibrary::ResetAll() {
    For(ArchiverKind::Lzh).Unload();
    For(ArchiverKind::Cab).Unload();
    For(ArchiverKind::SevenZip).Unload();
}

// The cache is emptied together with the handle, so no cached function pointer outlives dlclose;
// the next Resolve loads the library again.
void ArchiverLibrary::Unload() {
    QMutexLocker lock(&mutex_);
    functions_.clear();
    if (handle_)
        ::dlclose(handle_);
    handle_ = nullptr;
    lastError_.clear();
}

QString ArchiverLibrary::LibraryPath() const {
    const QString folder = SearchFolder();
    const QString beside = folder + u'/' + fileName_;
    if (QFileInfo::exists(beside))
        return beside;
    // An installed layout keeps the libraries in lib/tavro-backup beside bin/.
    const QString installed = folder + QStringLiteral("/../lib/tavro-backup/") + fileName_;
    if (QFileInfo::exists(installed))
        return QFileInfo(installed).absoluteFilePath();
    // When neither file exists, the path beside the executable is returned, so the load error
    // names that folder.
    return beside;
}

void* ArchiverLibrary::Resolve(const char* suffix) {
    QMutexLocker lock(&mutex_);
    // For example, the prefix "Unlha" with the suffix "FindFirst" gives "UnlhaFindFirst"; the
    // empty suffix used by Command gives the bare prefix.
    const std::string name = prefix_.toStdString() + suffix;
    if (auto it = functions_.find(name); it != functions_.end()) {
        lastError_.clear();
        return it->second;
    }
    if (!handle_) {
        const QString path = LibraryPath();
        // RTLD_NOW resolves all of the library's symbols at load time, so an unresolved dependency
        // fails here rather than in a later call. A failed load leaves handle_ null, so the next
        // call tries again.
        handle_ = ::dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = ::dlerror();
            lastError_ = QStringLiteral("The archiver library %1 could not be loaded: %2")
                             .arg(path, why ? QString::fromLocal8Bit(why) : QStringLiteral("unknown error"));
            return nullptr;
        }
    }
    ::dlerror();
    // The dlerror call just before this clears any pending error before the lookup.
    void* fn = ::dlsym(handle_, name.c_str());
    if (!fn) {
        lastError_ = QStringLiteral("The archiver library %1 has no function %2")
                         .arg(LibraryPath(), QString::fromStdString(name));
        return nullptr;
    }
    // Only functions that were found are cached; a missing name is looked up again on every call.
    functions_.emplace(name, fn);
    lastError_.clear();
    return fn;
}

QString ArchiverLibrary::LastError() const {
    QMutexLocker lock(&mutex_);
    return lastError_;
}

int ArchiverLibrary::Command(ARC_HWND hwnd, const QByteArray& commandLine, QByteArray& output) {
    // The buffer is sized and zero-filled before the lookup, so even when the result is
    // ARC_ERROR_LIBRARY_UNAVAILABLE the caller gets a full-size empty buffer.
    output = QByteArray(ARC_OUTPUT_BUFFER_SIZE, '\0');
    auto fn = reinterpret_cast<ArcCommandFn>(Resolve(""));
    if (!fn)
        return ARC_ERROR_LIBRARY_UNAVAILABLE;
    const int result = fn(hwnd, commandLine.constData(), output.data(), ARC_OUTPUT_BUFFER_SIZE);
    // Whatever the library did, the text ends inside the buffer.
    output[ARC_OUTPUT_BUFFER_SIZE - 1] = '\0';
    // Everything after the first NUL is dropped, so output holds only the report text.
    output.truncate(qsizetype(::strlen(output.constData())));
    return result;
}

int ArchiverLibrary::CheckArchive(const QString& archivePath, int mode) {
    auto fn = reinterpret_cast<ArcCheckArchiveFn>(Resolve("CheckArchive"));
    return fn ? fn(QFile::encodeName(archivePath).constData(), mode) : 0;
}

int ArchiverLibrary::GetFileCount(const QString& archivePath) {
    auto fn = reinterpret_cast<ArcGetFileCountFn>(Resolve("GetFileCount"));
    return fn ? fn(QFile::encodeName(archivePath).constData()) : -1;
}

HARC ArchiverLibrary::OpenArchive(ARC_HWND hwnd, const QString& archivePath, uint32_t mode) {
    auto fn = reinterpret_cast<ArcOpenArchiveFn>(Resolve("OpenArchive"));
    return fn ? fn(hwnd, QFile::encodeName(archivePath).constData(), mode) : 0;
}

int ArchiverLibrary::FindFirst(HARC harc, const QByteArray& pattern, EntryInfo* info) {
    auto fn = reinterpret_cast<ArcFindFirstFn>(Resolve("FindFirst"));
    return fn ? fn(harc, pattern.constData(), info) : ARC_ERROR_LIBRARY_UNAVAILABLE;
}

int ArchiverLibrary::FindNext(HARC harc, EntryInfo* info) {
    auto fn = reinterpret_cast<ArcFindNextFn>(Resolve("FindNext"));
    return fn ? fn(harc, info) : ARC_ERROR_LIBRARY_UNAVAILABLE;
}

int ArchiverLibrary::CloseArchive(HARC harc) {
    auto fn = reinterpret_cast<ArcCloseArchiveFn>(Resolve("CloseArchive"));
    return fn ? fn(harc) : ARC_ERROR_LIBRARY_UNAVAILABLE;
}

// The optional return keeps an unloadable library apart from any version number the function could
// report.
std::optional<uint16_t> ArchiverLibrary::GetVersion() {
    auto fn = reinterpret_cast<ArcGetVersionFn>(Resolve("GetVersion"));
    if (!fn)
        return std::nullopt;
    return fn();
}

int ArchiverLibrary::SetProgressCallback(ArcProgressCallback callback, void* userData) {
    auto fn = reinterpret_cast<ArcSetProgressCallbackFn>(Resolve("SetProgressCallback"));
    return fn ? fn(callback, userData) : ARC_ERROR_LIBRARY_UNAVAILABLE;
}

int ArchiverLibrary::SetBackGroundMode(int mode) {
    auto fn = reinterpret_cast<ArcSetModeFn>(Resolve("SetBackGroundMode"));
    return fn ? fn(mode) : ARC_ERROR_LIBRARY_UNAVAILABLE;
}

int ArchiverLibrary::SetCursorMode(int mode) {
    auto fn = reinterpret_cast<ArcSetModeFn>(Resolve("SetCursorMode"));
    return fn ? fn(mode) : ARC_ERROR_LIBRARY_UNAVAILABLE;
}
