// Finding a file across a job's archives: each archive of the job's history is listed through
// its archiver library, on the archiver thread, one archive per task, and the entries whose
// name matches are reported archive by archive as each listing ends. An archive that is
// missing or cannot be read is reported as such, never skipped.
//
// Patterns: a text with "*" or "?" is a wildcard pattern that the whole file name must match
// ("report*.doc"); any other text finds the names that contain it ("budget" finds
// "Budget 2026.ods"). Letters match without regard to ASCII case. A pattern holding "/" or "\"
// is matched against the entry's whole path inside the archive instead of its file name.
// Folder entries are never reported.
#pragma once

#include "Extraction.h"
#include "backup/ArchiverLibrary.h"

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

class ArchiverWorker;

class EntryPattern {
public:
    EntryPattern() = default;
    explicit EntryPattern(const QString& text);
    bool IsEmpty() const { return text_.isEmpty(); }
    // True when the entry (its path inside the archive, "/" or "\" between folders) matches.
    bool Matches(QStringView entryPath) const;

private:
    QString text_;
    bool wildcard_ = false;
    bool wholePath_ = false;
};

struct FoundEntry {
    QString path;       // the entry's path inside the archive, "/" between folders
    QString name;       // the same as the library gave it (for extraction)
    quint64 size = 0;   // original size
    QDateTime modified; // the entry's own time; invalid when the archive gives none
};

struct ArchiveSearchResult {
    enum class Status { Listed, Missing, Unreadable };
    int position = 0; // the archive's place in the history, 1 for the oldest
    QString archive;
    QDateTime date; // the archive file's time (when the run made it); invalid when missing
    Status status = Status::Listed;
    QString problem;           // why the archive could not be read (whole or in part)
    QList<FoundEntry> entries; // the matching entries, in the archive's order
};

// The library that reads an archive, by its extension (".LZH", ".CAB", ".ZIP", ".7Z" in any
// letter case); nothing for any other name.
std::optional<ArchiverKind> ArchiverKindOf(const QString& archive);

// Lists one archive and keeps the entries that match. Calls the archiver library, so it runs
// where archiver calls are made (the archiver thread); it touches no program-wide state.
// `cancel`, when set during the listing, ends it early (the result is then incomplete).
ArchiveSearchResult SearchArchive(const QString& archive, int position, const EntryPattern& pattern,
                                  const std::atomic<bool>* cancel = nullptr);

// Extracts one entry that a search found into `target`, as the restore window extracts a
// ticked entry: the archive's type checked by its library, then one call for the stored name,
// the file alone (without its folders). `password` serves ZIP and 7Z archives. Calls the
// libraries: runs on the archiver thread.
restore::ExtractOutcome RestoreFoundEntry(const QString& archive, const QString& storedName,
                                          const QString& target, const QString& password,
                                          bool overwrite);

// A search over a list of archives, run on the archiver worker one archive per task (so
// backups and extractions queued meanwhile run between two archives). The newest archive
// (the last of the list) is read first. Lives on the GUI thread; its signals come there.
class ArchiveSearch : public QObject {
    Q_OBJECT

public:
    explicit ArchiveSearch(ArchiverWorker& worker, QObject* parent = nullptr);
    ~ArchiveSearch() override;

    // Searches `archives` (a history, oldest first) for `pattern`, ending a search in progress.
    // An empty pattern or list finishes at once.
    void Start(const QStringList& archives, const QString& pattern);
    // Ends the search: no further result is reported, Finished(true) follows.
    void Cancel();
    bool Running() const { return running_; }

signals:
    void ArchiveSearched(const ArchiveSearchResult& result);
    void Finished(bool cancelled);

private:
    void SubmitNext();

    ArchiverWorker& worker_;
    QStringList archives_;
    EntryPattern pattern_;
    int next_ = 0; // index into archives_ of the next archive to read, counting down
    bool running_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

Q_DECLARE_METATYPE(ArchiveSearchResult)
