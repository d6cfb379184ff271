/*
 * Turns a job's history file into the history window's data. ReadHistoryEntries collects the
 * numbered File keys of the History section in order. MakeHistoryRow turns each path into a row
 * with its existence, a status and a size text, and HistoryCountText words the total.
 * ClearHistoryFile empties the file. The functions share no state.
 */
#include "HistoryList.h"

#include "app/Helpers.h"
#include "platform/AtomicWrite.h"
#include "platform/ProfileString.h"

#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace restore {

QStringList ReadHistoryEntries(const QString& historyFile) {
    QStringList entries;
    const std::optional<platform::IniDocument> doc = platform::IniDocument::Load(historyFile);
    if (!doc)
        return entries;
    for (int i = 1; i <= kMaxHistoryRows; ++i) {
        const QByteArray value = doc->Read("History", "File" + QByteArray::number(i));
        // Reading stops at the first empty or missing key, so a gap hides every later entry; at
        // most kMaxHistoryRows keys are read.
        if (value.isEmpty())
            break;
        entries << QString::fromUtf8(value);
    }
    return entries;
}

QString HistorySizeText(qint64 size, const QLocale& locale) {
    if (size <= 0)
        return {};
    QLocale l = locale;
    // The group separator is switched back on whatever the passed locale says, so large values
    // read as "1,000 Kb" and not "1000 Kb".
    l.setNumberOptions(l.numberOptions() & ~QLocale::OmitGroupSeparator);
    if (size < 1024)
        return l.toString(size) + QStringLiteral(" B");
    const double kb = double(size) / 1024.0;
    // Worked: 2048 bytes is 2.0 Kb, giving "2 Kb"; 1,024,000 bytes is exactly 1000 Kb and still
    // takes this branch; 1,025,000 bytes is 1000.98 Kb, so it falls through to 0.98 Mb.
    if (kb <= 1000.0)
        return l.toString(qint64(std::llround(kb))) + QStringLiteral(" Kb");
    return l.toString(double(size) / 1048576.0, 'f', 2) + QStringLiteral(" Mb");
}

HistoryRow MakeHistoryRow(const QString& path, const QLocale& locale) {
    HistoryRow row;
    row.path = path;
    row.exists = FileExists(path);
    if (row.exists) {
        row.status = QStringLiteral("OK");
        row.size = HistorySizeText(QFileInfo(path).size(), locale);
    } else {
        row.status = QStringLiteral("Not found");
    }
    return row;
}

QString HistoryCountText(int count) {
    return QString::number(count) + QStringLiteral(" entries in history");
}

bool ClearHistoryFile(const QString& historyFile, QString* error) {
    if (platform::WriteFileAtomically(historyFile, QByteArray()))
        return true;
    // The reason is the text of errno as it stands after the failed write; a null error pointer
    // just drops it.
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace restore
