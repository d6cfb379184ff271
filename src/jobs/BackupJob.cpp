/*
 * Implements the two entry lists of a job, whose slot 0 is an empty placeholder so that entries
 * are numbered from 1, and the two setters that check or parse their input.
 */
#include "BackupJob.h"

namespace {

bool PutUnique(QStringList& list, const QString& entry) {
    // size() - 1 is the entry count, so with 255 entries stored (size 256) any further entry is
    // refused.
    if (list.size() - 1 >= BackupJob::kMaxListEntries)
        return false;
    for (qsizetype i = 1; i < list.size(); ++i) {
        if (list[i] == entry)
            return false;
    }
    list.append(entry);
    return true;
}

QString GetEntry(const QStringList& list, uint8_t index) {
    if (index == 0 || index >= list.size())
        return {};
    return list[index];
}

} // namespace

// Each list starts with its empty placeholder at index 0; both Clear methods restore exactly that.
BackupJob::BackupJob() : files_{QString()}, excludes_{QString()} {}

bool BackupJob::PutFileList(const QString& cFile) { return PutUnique(files_, cFile); }
QString BackupJob::GetFileList(uint8_t nIndex) const { return GetEntry(files_, nIndex); }
void BackupJob::ClearFileList() { files_ = QStringList{QString()}; }

bool BackupJob::PutExclude(const QString& cFile) { return PutUnique(excludes_, cFile); }
QString BackupJob::GetExclude(uint8_t nIndex) const { return GetEntry(excludes_, nIndex); }
void BackupJob::ClearExclude() { excludes_ = QStringList{QString()}; }

bool BackupJob::SetFrequency(int32_t vData) {
    if (vData < 0 || vData > 255)
        return false;
    frequency_ = uint8_t(vData);
    return true;
}

void BackupJob::SetnDummy(const QString& vData) {
    bool ok = false;
    const int v = vData.trimmed().toInt(&ok);
    nDummy_ = ok ? v : 0;
}
