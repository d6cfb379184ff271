// The command line of a backup, built in four pieces kept in the run state: SwitchText (verb
// and switches), the archive path, FileListText (the sources) and ExcludeText (what to leave
// out). ZIP and 7Z take their sources relative to WorkingDrive: on this system the root "/",
// with each absolute path given without its leading "/".
#pragma once

#include <QString>

#include <cstdint>

// The drive part of a path (part 1: "/" for an absolute path, empty otherwise) or the path
// relative to it (any other part: the absolute path without its leading "/"; a path that is
// not absolute is returned unchanged).
QString SplitDrive(const QString& path, int part);

// Builds FileListText (and WorkingDrive for ZIP/7Z) from the job's sources.
void BuildFileListText(const class BackupJob& job);

// Builds ExcludeText from the job's exclusions and the run's SkippedFiles.
void BuildExcludeText(const class BackupJob& job);

// Builds SwitchText for the job's archive type.
void BuildSwitchText(const class BackupJob& job);

// The archive path: TargetDir followed by the expanded name template (no separator added).
QString ArchivePath(const class BackupJob& job);

// The joined command line: SwitchText, the quoted archive path, a space, FileListText and,
// when there is one, a space and ExcludeText.
QString JoinCommandLine(const QString& archivePath);

// For ZIP and 7Z: the first source or exclusion that is not an absolute path (such a path has
// no root to be relative to), or an empty text when all are absolute.
QString FirstNonAbsolutePath(const class BackupJob& job);

// Why the job's command line cannot be built safely, or an empty text when it can: an archive
// path or ZIP password holding a double quote (it would split the line), or a ZIP/7Z source or
// exclusion that is not a full path.
QString CommandLineProblem(const class BackupJob& job, const QString& archivePath);
