/*
 * Searches archives for entries that match a pattern. EntryPattern normalizes the text once and
 * decides between wildcard and substring matching, and between the whole path and the file name.
 * SearchArchive opens one archive (by extension, then by a content check), walks its entries and
 * collects the matches. ArchiveSearch submits one SearchArchive task at a time to the archiver
 * worker, from the last archive to the first, and submits the next one from the previous task's
 * completion. A shared atomic flag per search lets Cancel, a new Start or destruction silence
 * tasks that are already queued.
 */
#include "ArchiveSearch.h"

#include "app/ArchiverWorker.h"
#include "platform/DirSearch.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>

namespace {

// Backslashes become slashes, so "a\b.txt" and "a/b.txt" match alike.
QString Normalized(QStringView path) {
    QString p = path.toString();
    p.replace(u'\\', u'/');
    return p;
}

QDateTime DosDateTime(uint16_t date, uint16_t time) {
    // Same bit layout as DOS dates; an impossible part such as month 0 (a zeroed record) makes the
    // result invalid instead of a wrong date.
    const QDate d(1980 + (date >> 9), (date >> 5) & 0x0f, date & 0x1f);
    const QTime t((time >> 11) & 0x1f, (time >> 5) & 0x3f, 2 * (time & 0x1f));
    if (!d.isValid() || !t.isValid())
        return {};
    return QDateTime(d, t);
}

// The name field up to its first NUL, never past the field.
QString EntryName(const EntryInfo& info) {
    const size_t n = ::strnlen(info.szFileName, sizeof info.szFileName);
    return QString::fromUtf8(info.szFileName, qsizetype(n));
}

// The original size: the 32-bit field, with the bits above it that the libraries carry in the
// record's reserved bytes (bits 32-39 in the first, 40-43 in the low nibble of the third).
quint64 EntrySize(const EntryInfo& info) {
    const auto* high = reinterpret_cast<const unsigned char*>(info.dummy1);
    return quint64(info.dwOriginalSize) | (quint64(high[0]) << 32) |
           (quint64(high[2] & 0x0f) << 40);
}

} // namespace

// Members initialize in declaration order, so wildcard_ and wholePath_ see the trimmed, normalized
// text; a "\" in the pattern thus sets wholePath_.
EntryPattern::EntryPattern(const QString& text)
    : text_(Normalized(text.trimmed())), wildcard_(platform::HasWildcardChars(text_)),
      wholePath_(text_.contains(u'/')) {}

bool EntryPattern::Matches(QStringView entryPath) const {
    // An empty pattern matches nothing.
    if (text_.isEmpty())
        return false;
    const QString path = Normalized(entryPath);
    if (path.isEmpty() || path.endsWith(u'/'))
        return false; // a folder entry
    // Without a "/", lastIndexOf gives -1 and mid(0) keeps the whole name; "docs/report.doc" gives
    // "report.doc".
    const QStringView subject =
        wholePath_ ? QStringView(path) : QStringView(path).mid(path.lastIndexOf(u'/') + 1);
    if (wildcard_)
        return platform::WildcardMatch(text_, subject);
    // Plain text is a substring test without regard to case.
    return subject.contains(text_, Qt::CaseInsensitive);
}

std::optional<ArchiverKind> ArchiverKindOf(const QString& archive) {
    // Only the text after the last dot counts, so "a.tar.zip" gives ZIP.
    const QString ext = QFileInfo(archive).suffix().toUpper();
    if (ext == u"LZH")
        return ArchiverKind::Lzh;
    if (ext == u"CAB")
        return ArchiverKind::Cab;
    if (ext == u"ZIP" || ext == u"7Z")
        return ArchiverKind::SevenZip;
    return std::nullopt;
}

ArchiveSearchResult SearchArchive(const QString& archive, int position, const EntryPattern& pattern,
                                  const std::atomic<bool>* cancel) {
    ArchiveSearchResult r;
    r.position = position;
    r.archive = archive;
    const QFileInfo info(archive);
    if (!info.exists()) {
        r.status = ArchiveSearchResult::Status::Missing;
        return r;
    }
    r.date = info.lastModified();
    // Milliseconds are dropped: 12:00:05.730 becomes 12:00:05.000.
    r.date = r.date.addMSecs(-r.date.time().msec());
    // The status stays Unreadable until an archive handle is obtained.
    r.status = ArchiveSearchResult::Status::Unreadable;
    if (!info.isFile()) {
        r.problem = QStringLiteral("not a file");
        return r;
    }
    // The library of the extension first; an archive under another format's extension (or
    // none) is then read by the library that takes it, as the restore window opens it.
    std::optional<ArchiverKind> kind = ArchiverKindOf(archive);
    HARC harc = 0;
    if (kind)
        harc = ArchiverLibrary::For(*kind).OpenArchive(0, archive, ARC_OPEN_MODE);
    if (harc == 0) {
        const restore::ArchiveType type = restore::CheckArchiveType(archive).type;
        // A retry happens only when the content check names a library other than the one already
        // tried, including when no extension library was tried at all.
        if (type != restore::ArchiveType::None && restore::LibraryOf(type) != kind) {
            kind = restore::LibraryOf(type);
            harc = ArchiverLibrary::For(*kind).OpenArchive(0, archive, ARC_OPEN_MODE);
        }
    }
    if (harc == 0) {
        // The error text comes from the last library tried; without any library the fallback
        // message names the four formats.
        const QString why = kind ? ArchiverLibrary::For(*kind).LastError() : QString();
        r.problem = !why.isEmpty() ? why
                    : kind         ? QStringLiteral("the archive could not be opened")
                                   : QStringLiteral("not an LZH, CAB, ZIP or 7Z archive");
        return r;
    }
    ArchiverLibrary& lib = ArchiverLibrary::For(*kind);
    r.status = ArchiveSearchResult::Status::Listed;
    EntryInfo entry;
    // The record is zeroed once; before each next call only the name field is cleared.
    std::memset(&entry, 0, sizeof entry);
    int rc = lib.FindFirst(harc, QByteArrayLiteral("*.*"), &entry);
    while (rc == ARC_OK) {
        // Cancelling keeps the entries found so far, and rc is still ARC_OK, so the status stays
        // Listed.
        if (cancel && cancel->load(std::memory_order_relaxed))
            break;
        const QString name = EntryName(entry);
        if (pattern.Matches(name))
            r.entries.append(FoundEntry{Normalized(name), name, EntrySize(entry),
                                        DosDateTime(entry.wDate, entry.wTime)});
        // Clearing the name field leaves no bytes of the previous name behind a shorter one.
        std::memset(entry.szFileName, 0, sizeof entry.szFileName);
        rc = lib.FindNext(harc, &entry);
    }
    // ARC_END_OF_LIST is the normal end; any other code, such as 0x8012, is reported in
    // hexadecimal.
    if (rc != ARC_OK && rc != ARC_END_OF_LIST) {
        // What was read before the error is kept; the archive is reported as damaged.
        r.status = ArchiveSearchResult::Status::Unreadable;
        r.problem =
            QStringLiteral("the listing stopped at an error (code 0x%1)").arg(uint32_t(rc), 0, 16);
    }
    lib.CloseArchive(harc);
    return r;
}

restore::ExtractOutcome RestoreFoundEntry(const QString& archive, const QString& storedName,
                                          const QString& target, const QString& password,
                                          bool overwrite) {
    restore::ExtractRequest request;
    // The type comes from the content check, not the extension; None lets RunExtraction report the
    // format problem.
    request.type = restore::CheckArchiveType(archive).type;
    request.archive = archive;
    request.target = target;
    request.password = password;
    request.options.folders = false;
    request.options.overwrite = overwrite;
    request.entries = QStringList{storedName};
    return restore::RunExtraction(request);
}

ArchiveSearch::ArchiveSearch(ArchiverWorker& worker, QObject* parent)
    : QObject(parent), worker_(worker) {
    // Registration lets the result travel through queued signal connections.
    qRegisterMetaType<ArchiveSearchResult>();
}

ArchiveSearch::~ArchiveSearch() {
    // Tasks still queued for this search then skip their work.
    if (cancel_)
        cancel_->store(true);
}

void ArchiveSearch::Start(const QStringList& archives, const QString& pattern) {
    // A running search is cancelled first, so Finished(true) is emitted before the new search
    // begins.
    if (running_)
        Cancel();
    archives_ = archives;
    pattern_ = EntryPattern(pattern);
    next_ = int(archives_.size()) - 1;
    cancel_ = std::make_shared<std::atomic<bool>>(false);
    running_ = true;
    // An empty pattern or an empty list both leave next_ at -1, so SubmitNext emits
    // Finished(false) at once.
    if (pattern_.IsEmpty())
        next_ = -1;
    SubmitNext();
}

void ArchiveSearch::Cancel() {
    if (!running_)
        return;
    cancel_->store(true);
    running_ = false;
    emit Finished(true);
}

void ArchiveSearch::SubmitNext() {
    if (next_ < 0) {
        running_ = false;
        emit Finished(false);
        return;
    }
    // Post-decrement: the task gets `index`, and its position is index + 1, so the oldest archive
    // is 1.
    const int index = next_--;
    auto result = std::make_shared<ArchiveSearchResult>();
    const std::shared_ptr<std::atomic<bool>> cancel = cancel_;
    const QString archive = archives_.at(index);
    // Copies are captured so that the worker task never reads this object's members.
    const EntryPattern pattern = pattern_;
    worker_.Submit(
        [result, cancel, archive, pattern, index] {
            // A task dequeued after cancellation leaves its result default and does no library
            // call.
            if (!cancel->load())
                *result = SearchArchive(archive, index + 1, pattern, cancel.get());
        },
        this,
        [this, result, cancel] {
            // A search that was cancelled or replaced meanwhile reports nothing more.
            if (cancel != cancel_ || cancel->load())
                return;
            emit ArchiveSearched(*result);
            // Checked again because a slot connected to ArchiveSearched may have cancelled or
            // restarted the search.
            if (cancel == cancel_ && !cancel->load())
                SubmitNext();
        });
}
