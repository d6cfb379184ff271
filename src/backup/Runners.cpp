#include "Runners.h"

#include "ArchiverLibrary.h"
#include "CommandLine.h"
#include "History.h"
#include "JobLog.h"
#include "app/Helpers.h"
#include "platform/Text.h"
#include "jobs/BackupJob.h"

#include <QElapsedTimer>

namespace {

const QString kNoFiles = QStringLiteral("No files were found to compress.");
const QString kCabError = QStringLiteral("Error creating CAB file.");
const QString kSharing = QStringLiteral("File accessing is prohibiten (sharing violation).");

// What sets the formats apart.
struct FormatRules {
    const char16_t* type;
    ArchiverKind kind;
    bool noFilesIsError; // a success that found no files is logged as an error (and recorded)
    bool cabMessages;    // failures are worded from the CAB report
};

constexpr FormatRules kFormats[] = {
    {u"LZH", ArchiverKind::Lzh, true, false},
    {u"CAB", ArchiverKind::Cab, false, true},
    {u"ZIP", ArchiverKind::SevenZip, false, false},
    {u"7Z", ArchiverKind::SevenZip, false, false},
};

const FormatRules* RulesFor(const QString& type) {
    for (const FormatRules& f : kFormats)
        if (type == QStringView(f.type))
            return &f;
    return nullptr;
}

// The failure's reason and, for a CAB file that could not be opened, its name.
// The first source file a library names in its report as not stored: changed while it was
// read (truncated, grown or rewritten by another program), or a name the format cannot hold.
// The run failed because of it, and the log names it.
QString UnstoredFileName(const QString& report) {
    static const QString kMarkers[] = {QStringLiteral("error: file changed while it was read: "),
                                       QStringLiteral("error: name is not UTF-8, not stored: ")};
    qsizetype at = -1;
    qsizetype from = 0;
    for (const QString& marker : kMarkers) {
        const qsizetype p = report.indexOf(marker);
        if (p >= 0 && (at < 0 || p < at)) {
            at = p;
            from = p + marker.size();
        }
    }
    if (at < 0)
        return {};
    const qsizetype end = report.indexOf(u'\n', from);
    return report.mid(from, end < 0 ? -1 : end - from);
}

void FailureMessage(const FormatRules& rules, int code, const QString& report,
                    const QString& loaderError, int files, QString& message, QString& second) {
    // The library's message stays the entry's first text; the file follows on the next line.
    const QString changed = UnstoredFileName(report);
    if (!changed.isEmpty())
        second = changed;
    if (rules.cabMessages) {
        if (!loaderError.isEmpty()) {
            message = loaderError;
        } else if (report.contains(QStringLiteral("error: cannot open file."),
                                   Qt::CaseInsensitive)) {
            second = FindLockedFileName(report);
            message = second.isEmpty() ? kCabError : kSharing;
        } else {
            message = files == 0 ? kNoFiles : kCabError;
        }
        // The CAB texts do not tell a full disk from other failures: the reason follows.
        if (code == ARC_ERROR_DISK_SPACE && second.isEmpty())
            second = ArchiverErrorText(code);
        return;
    }
    message =
        files == 0 ? kNoFiles : (loaderError.isEmpty() ? ArchiverErrorText(code) : loaderError);
}

} // namespace

namespace {

// Carries the library's progress reports to the run's monitor: the estimate, the 100 ms
// spacing, and the stop request as the callback's answer. Lives on the run's thread.
class ProgressRelay {
public:
    ProgressRelay(RunMonitor* monitor, const BackupJob& job) : monitor_(monitor) {
        progress_.jobName = job.JobName();
        if (monitor_ && !monitor_->clockMs)
            timer_.start();
    }

    // Registers the relay with the library for the calls made until Unregister.
    void Register(ArchiverLibrary& lib) {
        if (monitor_)
            registered_ = lib.SetProgressCallback(&ProgressRelay::OnProgress, this) == ARC_OK;
    }
    void Unregister(ArchiverLibrary& lib) {
        if (registered_)
            lib.SetProgressCallback(nullptr, nullptr);
        registered_ = false;
    }

    void BeginPhase(RunProgress::Phase phase) {
        progress_.phase = phase;
        progress_.entry.clear();
        progress_.bytesDone = progress_.bytesTotal = 0;
        progress_.bytesPerSecond = 0;
        progress_.secondsLeft = -1;
        eta_.Start(Now());
        Emit();
    }

    bool StopRequested() const { return monitor_ && monitor_->StopRequested(); }

private:
    qint64 Now() const {
        if (!monitor_)
            return 0;
        return monitor_->clockMs ? monitor_->clockMs() : timer_.elapsed();
    }
    void Emit() {
        lastEmitMs_ = Now();
        if (monitor_ && monitor_->onProgress)
            monitor_->onProgress(progress_);
    }
    static int OnProgress(const ArcProgress* p, void* user) {
        auto* self = static_cast<ProgressRelay*>(user);
        const qint64 now = self->Now();
        // A library that weighs nothing reports no effort: the bytes are the effort then.
        if (p->workTotal > 0)
            self->eta_.Update(now, p->bytesDone, p->bytesTotal, p->workDone, p->workTotal);
        else
            self->eta_.Update(now, p->bytesDone, p->bytesTotal);
        RunProgress& r = self->progress_;
        const QString entry = QString::fromUtf8(p->entryName ? p->entryName : "");
        const bool newEntry = entry != r.entry;
        r.entry = entry;
        r.bytesDone = p->bytesDone;
        r.bytesTotal = p->bytesTotal;
        r.bytesPerSecond = self->eta_.BytesPerSecond();
        r.secondsLeft = self->eta_.SecondsLeft();
        const bool last = p->bytesTotal > 0 && p->bytesDone >= p->bytesTotal;
        if (now - self->lastEmitMs_ >= 100 || last || (newEntry && self->lastEmitMs_ == 0))
            self->Emit();
        return self->StopRequested() ? ARC_PROGRESS_STOP : ARC_PROGRESS_CONTINUE;
    }

    RunMonitor* monitor_;
    QElapsedTimer timer_;
    EtaEstimator eta_;
    RunProgress progress_;
    qint64 lastEmitMs_ = -1000;
    bool registered_ = false;
};

// A run the user stopped: its own log entry, nothing counted, nothing recorded.
RunOutcome Stopped(RunOutcome out, const BackupJob& job, const ScanResult& scan,
                   const QString& logPath, const QString& unverifiedArchive) {
    out.counted = false;
    out.success = false;
    out.stopped = true;
    JobLogEntry entry;
    entry.jobName = job.JobName();
    entry.stopped = true;
    entry.processed = scan.fileCount;
    entry.unverifiedArchive = unverifiedArchive;
    out.message = kStoppedMessage;
    if (!WriteJobLog(logPath, entry))
        out.logError = LogWriteProblem(logPath);
    return out;
}

} // namespace

QString VerifyFailureText(const QString& archive, int code) {
    return QStringLiteral("The archive failed its check after writing: ") + archive +
           QStringLiteral(" (") + ArchiverErrorText(code) + u')';
}

RunOutcome Compress(const BackupJob& job, const CommandLine& line, const ScanResult& scan,
                    const RunEnvironment& env, RunMonitor* monitor) {
    RunOutcome out;
    out.ran = true;
    out.fileCount = scan.fileCount;
    out.skipped = scan.skipped;
    const FormatRules* rules = RulesFor(job.FileType());
    if (!rules)
        return out; // an unknown type makes no call and counts nothing

    const QString logPath = JobLogPath(env.programFolder);
    ProgressRelay relay(monitor, job);
    if (relay.StopRequested())
        return Stopped(out, job, scan, logPath, {});

    // ZIP and 7Z sources are relative to the root; the library is told so explicitly instead
    // of running the call from there, so no call ever moves the process's current folder.
    QString text = line.Joined();
    if (rules->kind == ArchiverKind::SevenZip)
        text += QStringLiteral(" \"-w") +
                (line.workingDrive.isEmpty() ? QStringLiteral("/") : line.workingDrive) + u'"';
    ArchiverLibrary& lib = ArchiverLibrary::For(rules->kind);
    QByteArray output;
    out.calledLibrary = true;
    relay.Register(lib);
    relay.BeginPhase(RunProgress::Phase::Compressing);
    // Bytes that a job value keeps from another code page (an old password) go out unchanged.
    out.archiverResult = lib.Command(0, platform::BytesFromText(text), output);
    // File names in the report are bytes; kept as such, the log names the very file.
    const QString report = platform::TextFromBytes(output);
    const QString loaderError =
        out.archiverResult == ARC_ERROR_LIBRARY_UNAVAILABLE ? lib.LastError() : QString();
    if (out.archiverResult == ARC_ERROR_USER_CANCEL && relay.StopRequested()) {
        relay.Unregister(lib);
        return Stopped(out, job, scan, logPath, {});
    }

    JobLogEntry entry;
    entry.jobName = job.JobName();
    entry.processed = scan.fileCount;
    entry.skipped = scan.skipped;
    bool record = false;
    const QString archive = line.archive + u'.' + job.FileType();
    if (out.archiverResult != 0) {
        FailureMessage(*rules, out.archiverResult, report, loaderError, scan.fileCount,
                       entry.message, entry.secondText);
    } else {
        // The archive is tested before anything is recorded or rotated away: an archive that
        // cannot be read back must not push out an older one that can.
        if (env.verify && FileExists(archive)) {
            relay.BeginPhase(RunProgress::Phase::Verifying);
            QByteArray testOutput;
            const int code =
                lib.Command(0, VerifyCommandLine(job, archive).toUtf8(), testOutput);
            if (code == ARC_ERROR_USER_CANCEL && relay.StopRequested()) {
                relay.Unregister(lib);
                return Stopped(out, job, scan, logPath, archive);
            }
            if (code != 0) {
                entry.message = VerifyFailureText(archive, code);
                out.archiverResult = code;
            } else {
                out.verified = true;
            }
        }
        if (entry.message.isEmpty()) {
            if (rules->noFilesIsError && scan.fileCount == 0) {
                entry.message = kNoFiles;
                record = true;
            } else {
                entry.success = true;
                record = true;
            }
        }
    }
    relay.Unregister(lib);
    out.counted = true;
    out.success = entry.success;
    out.message = entry.message;
    if (!WriteJobLog(logPath, entry))
        out.logError = LogWriteProblem(logPath);
    if (record) {
        out.archive = archive;
        AddToHistory(out.archive, HistoryFilePath(env.jobsFolder, job.JobFileName()), job,
                     RemovalPolicy{env.delRecycle == 1, logPath});
    }
    return out;
}

QString ArchiverErrorText(int code) {
    switch (code) {
    case 0:
        return QStringLiteral("Error, invalid file format");
    case 0x8005:
        return QStringLiteral("Not enough disk space to extract file.");
    case 0x8006:
        return QStringLiteral("Read only file already exists.");
    case 0x8007:
        return QStringLiteral("Skip extraction upon user request.");
    case 0x800C:
        return QStringLiteral("Archive file CRC file error.");
    case 0x800D:
        return QStringLiteral("Unable to open file during extraction.");
    case 0x800E:
        return QStringLiteral("More current file already exists.");
    case 0x800F:
        return QStringLiteral("File does not exists at specified directory.");
    case 0x8012:
        return QStringLiteral("Unable to make directory.");
    case 0x8013:
        return QStringLiteral("Write error while extracting file.");
    case 0x8014:
        return QStringLiteral("Broken Huffman code in LZH file.");
    case 0x8015:
        return QStringLiteral("Broken comment header in LZH file.");
    case 0x8016:
        return QStringLiteral("Header CRC error in LZH file.");
    case 0x8017:
        return QStringLiteral("Broken header in file.");
    case 0x8018:
        return QStringLiteral("Unable to open file.");
    case 0x8019:
        return QStringLiteral("Specified archive file is not valid.");
    case 0x801A:
        return QStringLiteral("Read error when reading file.");
    case 0x801B:
        return QStringLiteral("Specified archive file is not valid.");
    case 0x801C:
        return QStringLiteral("Illegal command.");
    case 0x801D:
        return QStringLiteral("Not enough heap memory for work.");
    case 0x801E:
        return QStringLiteral("Not enough global memory.");
    case 0x801F:
        return QStringLiteral("DLL already running from different process.");
    case 0x8020:
        return QStringLiteral("Execution terminated by user's request.");
    case 0x8021:
        return QStringLiteral(
            "FindFirst() called before OpenArchive() called to associate file to a handle.");
    case 0x8022:
        return QStringLiteral(
            "FindNext() called before FindFirst() called or either function called "
            "before UnlhaGetFileName() called.");
    case 0x8023:
        return QStringLiteral("API not supported by DLL call.");
    case 0x8024:
        return QStringLiteral("Illegal date/time format.");
    case 0x8025:
        return QStringLiteral("Unable to open work file.");
    case 0x8026:
        return QStringLiteral("Directory path too long.");
    case 0x8027:
        return QStringLiteral("Unable to process write only archive file.");
    case 0x8028:
        return QStringLiteral("File already exits in the archive file.");
    case 0x8029:
        return QStringLiteral("Unable to find file at specified directory.");
    case 0x8030:
        return QStringLiteral("File accessing is prohibiten (sharing violation).");
    case 0x8031:
        return QStringLiteral("Not find file.");
    default:
        return QStringLiteral("Unrecognizable error!");
    }
}

QString FindLockedFileName(const QString& report) {
    const qsizetype p =
        report.indexOf(QStringLiteral("error: cannot open file."), 0, Qt::CaseInsensitive);
    if (p < 0)
        return {};
    const qsizetype q =
        p == 0 ? -1 : report.lastIndexOf(QStringLiteral("(lzx)"), p - 1, Qt::CaseInsensitive);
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
