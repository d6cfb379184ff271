// One backup job in memory: what to save, how to pack it, where to put it, when to run it and
// what happened last. A plain record: fields with accessors and two lists.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

class BackupJob {
public:
    BackupJob();

    // Largest number of entries a list holds (the counts are 8-bit).
    static constexpr int kMaxListEntries = 255;

    bool Enabled() const { return enabled_; }
    void SetEnabled(bool vData) { enabled_ = vData; }

    uint8_t FileCount() const { return uint8_t(files_.size() - 1); }
    // Adds an entry unless the list already holds it (exact, case-sensitive). Returns false
    // when the entry was a duplicate or the list is full (255 entries); nothing changes then.
    bool PutFileList(const QString& cFile);
    // Entry nIndex for 1 to FileCount; empty text for 0 and for any index past the end.
    QString GetFileList(uint8_t nIndex) const;
    void ClearFileList();

    uint8_t ExcludeCount() const { return uint8_t(excludes_.size() - 1); }
    bool PutExclude(const QString& cFile);
    QString GetExclude(uint8_t nIndex) const;
    void ClearExclude();

    const QString& JobName() const { return jobName_; }
    void SetJobName(const QString& vData) { jobName_ = vData; }
    const QString& LastRun() const { return lastRun_; }
    void SetLastRun(const QString& vData) { lastRun_ = vData; }
    uint8_t CompressLevel() const { return compressLevel_; }
    void SetCompressLevel(uint8_t vData) { compressLevel_ = vData; }
    const QString& LzhFile() const { return lzhFile_; }
    void SetLzhFile(const QString& vData) { lzhFile_ = vData; }
    const QString& Time() const { return time_; }
    void SetTime(const QString& vData) { time_ = vData; }
    const QString& DayofMonth() const { return dayofMonth_; }
    void SetDayofMonth(const QString& vData) { dayofMonth_ = vData; }
    const QString& DayofWeek() const { return dayofWeek_; }
    void SetDayofWeek(const QString& vData) { dayofWeek_ = vData; }
    uint8_t Frequency() const { return frequency_; }
    // Takes a 32-bit value and keeps it as 8 bits; a value outside 0 to 255 is refused
    // (returns false, nothing changes).
    bool SetFrequency(int32_t vData);
    const QString& TargetDir() const { return targetDir_; }
    void SetTargetDir(const QString& vData) { targetDir_ = vData; }
    const QString& LastRunText() const { return lastRunText_; }
    void SetLastRunText(const QString& vData) { lastRunText_ = vData; }
    const QString& JobFileName() const { return jobFileName_; }
    void SetJobFileName(const QString& vData) { jobFileName_ = vData; }
    const QString& FileType() const { return fileType_; }
    void SetFileType(const QString& vData) { fileType_ = vData; }
    bool IncludeSubdir() const { return includeSubdir_; }
    void SetIncludeSubdir(bool vData) { includeSubdir_ = vData; }
    const QString& AddMethod() const { return addMethod_; }
    void SetAddMethod(const QString& vData) { addMethod_ = vData; }
    uint8_t RepeatValue() const { return repeatValue_; }
    void SetRepeatValue(uint8_t vData) { repeatValue_ = vData; }
    uint8_t RepeatFreq() const { return repeatFreq_; }
    void SetRepeatFreq(uint8_t vData) { repeatFreq_ = vData; }
    const QString& EndTime() const { return endTime_; }
    void SetEndTime(const QString& vData) { endTime_ = vData; }
    // The file count of the run in progress, as decimal text. Text that is not a whole number
    // is taken as 0.
    QString nDummy() const { return QString::number(nDummy_); }
    void SetnDummy(const QString& vData);
    int32_t nDummyValue() const { return nDummy_; }
    int16_t MaxCopies() const { return maxCopies_; }
    void SetMaxCopies(int16_t vData) { maxCopies_ = vData; }
    const QString& FileSubType() const { return fileSubType_; }
    void SetFileSubType(const QString& vData) { fileSubType_ = vData; }
    const QString& Password() const { return password_; }
    void SetPassword(const QString& vData) {
        password_ = vData;
        passwordUnreadable_ = false;
    }
    // The job file's password field could not be read back (damaged or cut): the job has no
    // usable password until one is entered again, and a save leaves the stored field alone.
    bool PasswordUnreadable() const { return passwordUnreadable_; }
    void SetPasswordUnreadable(bool v) { passwordUnreadable_ = v; }
    bool Solid() const { return solid_; }
    void SetSolid(bool vData) { solid_ = vData; }

private:
    QString targetDir_;
    uint8_t frequency_ = 0;
    QString dayofWeek_;
    QString dayofMonth_;
    QString time_;
    QString lzhFile_;
    QString lastRun_;
    QString lastRunText_;
    QString jobName_;
    QString jobFileName_;
    bool enabled_ = false;
    QStringList files_;    // index 0 is never used and stays empty
    QStringList excludes_; // index 0 is never used and stays empty
    QString fileType_;
    QString fileSubType_;
    uint8_t compressLevel_ = 0;
    bool includeSubdir_ = false;
    QString addMethod_;
    uint8_t repeatValue_ = 0;
    uint8_t repeatFreq_ = 0;
    QString endTime_;
    int32_t nDummy_ = 0;
    int16_t maxCopies_ = 0;
    QString password_;
    bool passwordUnreadable_ = false;
    bool solid_ = false;
};
