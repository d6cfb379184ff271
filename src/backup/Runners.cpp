#include "Runners.h"

#include "ArchiverLibrary.h"
#include "CommandLine.h"
#include "History.h"
#include "JobLog.h"
#include "app/ProgramState.h"

#include <QFile>

#include <unistd.h>

namespace {

const QString kNoFiles = QStringLiteral("No files were found to compress.");
const QString kCabError = QStringLiteral("Error creating CAB file.");
const QString kSharing = QStringLiteral("File accessing is prohibiten (sharing violation).");

struct CallResult {
    int code = 0;
    QString report;
    QString loaderError; // why the library could not be reached, if it could not
};

CallResult Call(ArchiverKind kind, const QString& archivePath, const QString& fileList,
                const QString& switches, const QString& excludes) {
    BackupRunState& run = State().Run;
    run.SwitchText = switches;
    run.FileListText = fileList;
    run.ExcludeText = excludes;
    const QByteArray line = JoinCommandLine(archivePath).toUtf8();
    ArchiverLibrary& lib = ArchiverLibrary::For(kind);
    QByteArray output;
    CallResult r;
    r.code = lib.Command(0, line, output);
    r.report = QString::fromUtf8(output);
    if (r.code == ARC_ERROR_LIBRARY_UNAVAILABLE)
        r.loaderError = lib.LastError();
    State().ArchiverResult = r.code;
    return r;
}

int CurrentFileCount() {
    const ProgramState& s = State();
    return s.JobTable.IsValid(s.CurrentJob) ? s.JobTable.At(s.CurrentJob).nDummyValue() : 0;
}

QString CurrentHistoryFile() {
    const ProgramState& s = State();
    return s.JobTable.IsValid(s.CurrentJob) ? HistoryFilePath(s.JobTable.At(s.CurrentJob).JobFileName())
                                            : QString();
}

QString FailureText(const CallResult& r) {
    return r.loaderError.isEmpty() ? ArchiverErrorText(r.code) : r.loaderError;
}

} // namespace

void CountSuccess() {
    ProgramState& s = State();
    ++s.SuccessCount;
    Observer().StatusPanelChanged(3, QString::number(s.SuccessCount) + QStringLiteral(" Successful"));
}

void CountError() {
    ProgramState& s = State();
    ++s.ErrorCount;
    Observer().StatusPanelChanged(4, QString::number(s.ErrorCount) + QStringLiteral(" Errors"));
}

QString ArchiverErrorText(int code) {
    switch (code) {
    case 0: return QStringLiteral("Error, invalid file format");
    case 0x8005: return QStringLiteral("Not enough disk space to extract file.");
    case 0x8006: return QStringLiteral("Read only file already exists.");
    case 0x8007: return QStringLiteral("Skip extraction upon user request.");
    case 0x800C: return QStringLiteral("Archive file CRC file error.");
    case 0x800D: return QStringLiteral("Unable to open file during extraction.");
    case 0x800E: return QStringLiteral("More current file already exists.");
    case 0x800F: return QStringLiteral("File does not exists at specified directory.");
    case 0x8012: return QStringLiteral("Unable to make directory.");
    case 0x8013: return QStringLiteral("Write error while extracting file.");
    case 0x8014: return QStringLiteral("Broken Huffman code in LZH file.");
    case 0x8015: return QStringLiteral("Broken comment header in LZH file.");
    case 0x8016: return QStringLiteral("Header CRC error in LZH file.");
    case 0x8017: return QStringLiteral("Broken header in file.");
    case 0x8018: return QStringLiteral("Unable to open file.");
    case 0x8019: return QStringLiteral("Specified archive file is not valid.");
    case 0x801A: return QStringLiteral("Read error when reading file.");
    case 0x801B: return QStringLiteral("Specified archive file is not valid.");
    case 0x801C: return QStringLiteral("Illegal command.");
    case 0x801D: return QStringLiteral("Not enough heap memory for work.");
    case 0x801E: return QStringLiteral("Not enough global memory.");
    case 0x801F: return QStringLiteral("DLL already running from different process.");
    case 0x8020: return QStringLiteral("Execution terminated by user's request.");
    case 0x8021:
        return QStringLiteral("FindFirst() called before OpenArchive() called to associate file to a handle.");
    case 0x8022:
        return QStringLiteral("FindNext() called before FindFirst() called or either function called "
                              "before UnlhaGetFileName() called.");
    case 0x8023: return QStringLiteral("API not supported by DLL call.");
    case 0x8024: return QStringLiteral("Illegal date/time format.");
    case 0x8025: return QStringLiteral("Unable to open work file.");
    case 0x8026: return QStringLiteral("Directory path too long.");
    case 0x8027: return QStringLiteral("Unable to process write only archive file.");
    case 0x8028: return QStringLiteral("File already exits in the archive file.");
    case 0x8029: return QStringLiteral("Unable to find file at specified directory.");
    case 0x8030: return QStringLiteral("File accessing is prohibiten (sharing violation).");
    case 0x8031: return QStringLiteral("Not find file.");
    default: return QStringLiteral("Unrecognizable error!");
    }
}

QString FindLockedFileName(const QString& report) {
    const qsizetype p = report.indexOf(QStringLiteral("error: cannot open file."), 0, Qt::CaseInsensitive);
    if (p < 0)
        return {};
    const qsizetype q = p == 0 ? -1 : report.lastIndexOf(QStringLiteral("(lzx)"), p - 1, Qt::CaseInsensitive);
    if (q < 0)
        return {};
    const qsizetype r = report.indexOf(QStringLiteral("error:"), q, Qt::CaseInsensitive);
    if (r < 0)
        return {};
    // The name starts right after "(lzx)" and stops three characters before "error:". A report
    // that puts "error:" closer than that names no file.
    const qsizetype length = r - q - 8;
    if (length <= 0)
        return {};
    return report.mid(q + 5, length);
}

int CompressLzh(const QString& archivePath, const QString& fileList, const QString& switches,
                const QString& excludes) {
    const CallResult r = Call(ArchiverKind::Lzh, archivePath, fileList, switches, excludes);
    const int files = CurrentFileCount();
    const int index = State().CurrentJob;
    if (r.code != 0) {
        WriteJobLog(index, false, files == 0 ? kNoFiles : FailureText(r), {});
        CountError();
    } else if (files == 0) {
        WriteJobLog(index, false, kNoFiles, {});
        AddToHistory(archivePath + QStringLiteral(".LZH"), CurrentHistoryFile());
        CountError();
    } else {
        WriteJobLog(index, true, {}, {});
        AddToHistory(archivePath + QStringLiteral(".LZH"), CurrentHistoryFile());
        CountSuccess();
    }
    return r.code;
}

int CompressCab(const QString& archivePath, const QString& fileList, const QString& switches,
                const QString& excludes) {
    const CallResult r = Call(ArchiverKind::Cab, archivePath, fileList, switches, excludes);
    const int index = State().CurrentJob;
    if (r.code != 0) {
        QString message;
        QString second;
        if (!r.loaderError.isEmpty()) {
            message = r.loaderError;
        } else if (r.report.contains(QStringLiteral("error: cannot open file."), Qt::CaseInsensitive)) {
            second = FindLockedFileName(r.report);
            message = second.isEmpty() ? kCabError : kSharing;
        } else {
            message = CurrentFileCount() == 0 ? kNoFiles : kCabError;
        }
        WriteJobLog(index, false, message, second);
        CountError();
    } else {
        WriteJobLog(index, true, {}, {});
        AddToHistory(archivePath + QStringLiteral(".CAB"), CurrentHistoryFile());
        CountSuccess();
    }
    return r.code;
}

int CompressSevenZip(const QString& archivePath, const QString& fileList, const QString& switches,
                     const QString& excludes) {
    // The sources are relative to the root: run the call from there and come back afterwards.
    const QString drive = State().Run.WorkingDrive.isEmpty() ? QStringLiteral("/") : State().Run.WorkingDrive;
    char previous[4096];
    const bool havePrevious = ::getcwd(previous, sizeof previous) != nullptr;
    const bool moved = ::chdir(QFile::encodeName(drive).constData()) == 0;
    const CallResult r = Call(ArchiverKind::SevenZip, archivePath, fileList, switches, excludes);
    if (moved && havePrevious && ::chdir(previous) != 0) {
        // The previous folder vanished meanwhile; staying at the root is harmless.
    }
    const int index = State().CurrentJob;
    const QString& type = State().JobTable.IsValid(index) ? State().JobTable.At(index).FileType() : QString();
    if (r.code != 0) {
        WriteJobLog(index, false, CurrentFileCount() == 0 ? kNoFiles : FailureText(r), {});
        CountError();
    } else {
        WriteJobLog(index, true, {}, {});
        AddToHistory(archivePath + u'.' + type, CurrentHistoryFile());
        CountSuccess();
    }
    return r.code;
}
