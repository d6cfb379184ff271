// The rows of the history window: the archives a job's history file records (section
// "History", keys File1, File2, ... up to the first empty one, at most 1024), whether each
// still exists and how large it is; and emptying the file.
#pragma once

#include <QLocale>
#include <QString>
#include <QStringList>

namespace restore {

constexpr int kMaxHistoryRows = 1024;

// The recorded archives, oldest first. A missing or unreadable file gives none.
QStringList ReadHistoryEntries(const QString& historyFile);

// "500 B", "2 Kb", "1,000 Kb", "0.98 Mb"; empty for 0.
QString HistorySizeText(qint64 size, const QLocale& locale);

struct HistoryRow {
    QString path;
    bool exists = false;
    QString size;   // empty for a missing archive and for an empty file
    QString status; // "OK" or "Not found"
};
HistoryRow MakeHistoryRow(const QString& path, const QLocale& locale);

// "3 entries in history".
QString HistoryCountText(int count);

// Leaves the history file empty (zero bytes; created when it did not exist). The archives are
// not touched. False (with the reason) when the file cannot be written.
bool ClearHistoryFile(const QString& historyFile, QString* error);

} // namespace restore
