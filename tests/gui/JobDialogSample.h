// A job of each archive type with every field set, for the layout test and the preview program.
#pragma once

#include "jobs/BackupJob.h"

// Builds a new job with every field set; only the sub-type, the compression level and the password
// depend on the archive type passed in.
inline BackupJob SampleJob(const QString& type) {
    BackupJob j;
    j.SetJobName(QStringLiteral("Documents and photos"));
    j.SetJobFileName(QStringLiteral("Documents and photos"));
    j.PutFileList(QStringLiteral("/home/user/Documents/*.odt"));
    j.PutFileList(QStringLiteral("/home/user/Pictures/Holidays 2026/*.jpg"));
    j.PutExclude(QStringLiteral("/home/user/Documents/~*.*"));
    j.SetLzhFile(QStringLiteral("docs_%y%m%d_%h%n"));
    j.SetTargetDir(QStringLiteral("/srv/backup/documents/"));
    j.SetFrequency(2);
    j.SetDayofWeek(QStringLiteral("246"));
    j.SetTime(QStringLiteral("0930"));
    j.SetEndTime(QStringLiteral("2145"));
    j.SetRepeatFreq(2);
    j.SetRepeatValue(3);
    j.SetFileType(type);
    // CAB gets MSZIP and 7Z gets PPMD; any other type, LZH or ZIP included, gets an empty
    // sub-type.
    j.SetFileSubType(type == u"CAB"  ? QStringLiteral("MSZIP")
                     : type == u"7Z" ? QStringLiteral("PPMD")
                                     : QString());
    // Level 0 for CAB only, so CAB pairs MSZIP with 0 while every other type gets level 2.
    j.SetCompressLevel(type == u"CAB" ? 0 : 2);
    j.SetIncludeSubdir(true);
    j.SetAddMethod(QStringLiteral("U"));
    j.SetMaxCopies(14);
    // Only a ZIP job carries a password; every other type gets an empty one.
    j.SetPassword(type == u"ZIP" ? QStringLiteral("secret") : QString());
    j.SetSolid(true);
    return j;
}
