// The command line of a backup, built in four pieces: the switches (verb and options), the
// archive path, the sources and the exclusions. ZIP and 7Z take their sources relative to the
// root "/", with each absolute path given without its leading "/"; the library is told that
// base folder explicitly, so no call ever changes the process's current folder.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

class BackupJob;

// The pieces of one backup's command line, kept as values.
struct CommandLine {
    QString switches;     // verb and switches, each followed by a blank
    QString archive;      // target folder and expanded name, without extension
    QString files;        // the quoted sources, separated by blanks
    QString excludes;     // what to leave out (empty when nothing is)
    QString workingDrive; // ZIP and 7Z: the root the sources are relative to ("/"), else empty

    // The joined line: switches, the quoted archive path, a blank, the sources and, when there
    // are any, a blank and the exclusions.
    QString Joined() const;
};

// The drive part of a path (part 1: "/" for an absolute path, empty otherwise) or the path
// relative to it (any other part: the absolute path without its leading "/"; a path that is
// not absolute is returned unchanged).
QString SplitDrive(const QString& path, int part);

// The sources of the job, quoted (and the root they are relative to, for ZIP and 7Z).
QString FileListText(const BackupJob& job, QString* workingDrive = nullptr);

// The exclusions of the job followed by the files the scan could not open. `skipped` is never
// empty: a list holding nothing is one empty text.
QString ExcludeText(const BackupJob& job, const QStringList& skipped);

// The verb and switches for the job's archive type.
QString SwitchText(const BackupJob& job);

// The archive path: the target folder followed by the expanded name template at `now`.
QString ArchivePath(const BackupJob& job, const QDateTime& now);

// The whole command line of a backup of `job`, with the files the scan could not open left out.
CommandLine BuildCommandLine(const BackupJob& job, const QStringList& skipped,
                             const QDateTime& now);

// The line that tests an archive just written (`archive` with its extension) with the library
// of the job's type: every entry decoded and its CRC compared, nothing written. A ZIP job's
// password goes with it. Empty for an unknown type.
QString VerifyCommandLine(const BackupJob& job, const QString& archive);

// For ZIP and 7Z: the first source or exclusion that is not an absolute path (such a path has
// no root to be relative to), or an empty text when all are absolute.
QString FirstNonAbsolutePath(const BackupJob& job);

// Why the job's command line cannot be built safely, or an empty text when it can: an archive
// path or ZIP password holding a double quote (it would split the line), or a ZIP/7Z source or
// exclusion that is not a full path.
QString CommandLineProblem(const BackupJob& job, const QString& archivePath);
