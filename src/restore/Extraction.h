// Extraction from an archive into a chosen folder: the command line for each library, the
// checks of the target folder, and the run of one Restore click (one call for the whole
// archive, or one call per ticked entry). The run calls the libraries and so belongs on the
// archiver worker thread; it changes no process-wide state (the target goes to the library in
// the command line, never through the current folder).
#pragma once

#include "ArchiveListing.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace restore {

struct ExtractOptions {
    bool folders = false;   // "Create folder structure"
    bool overwrite = false; // "Overwrite existing files"
};

// One token of a command line: quoted so that blanks, quotes and a leading "-" stay part of
// the text (a quote as \", a trailing backslash after the closing quote).
QByteArray QuoteArgument(const QString& text);

// The pattern that picks exactly one stored entry: LZH, ZIP and 7z take the whole stored name
// behind a "/" that anchors it at the top of the archive; a cabinet takes its stored name
// (with folders) as it is.
QString EntryPattern(ArchiveType type, const QString& storedName);

// The command line that extracts `pattern` ("*.*" for everything) from `archive` into
// `target`. The target folder is always named in the line. A password is passed (quoted) only
// to the 7-Zip library and only when not empty. Empty for ArchiveType::None.
QByteArray ExtractCommandLine(ArchiveType type, const QString& archive, const QString& pattern,
                              const ExtractOptions& options, const QString& target,
                              const QString& password);

// Why `folder` cannot take the extracted files (missing, not a folder, not writable, a name
// the cabinet library cannot be given), or empty when it can.
QString TargetProblem(ArchiveType type, const QString& folder);

struct ExtractRequest {
    ArchiveType type = ArchiveType::None;
    QString archive;
    QString target;
    QString password;
    ExtractOptions options;
    bool all = false;    // the whole archive in one call
    QStringList entries; // otherwise the stored names of the ticked entries, one call each
};

struct ExtractOutcome {
    int calls = 0;
    int failures = 0;
    int lastResult = 0;  // the result of the last call
    int firstError = 0;  // the first failing call's result
    QString firstFailed; // the stored name (or "*.*") of the first failing call
    QString problem;     // why nothing was extracted (target not usable), empty otherwise
    bool Completed() const { return problem.isEmpty() && calls > 0 && failures == 0; }
};

// Runs the library calls of one Restore click, in order. A failing call does not stop the
// ones after it.
ExtractOutcome RunExtraction(const ExtractRequest& request);

} // namespace restore
