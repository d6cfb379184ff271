/*
 * Turns a job record into the text of an archiver command line, piece by piece, and checks
 * beforehand whether that text can be built. BuildCommandLine fills a CommandLine from
 * FileListText, ExcludeText, ArchivePath and SwitchText, and Joined puts the pieces together. The
 * per-type branches (LZH, CAB, ZIP, 7Z) choose the prefixes and separators, and decide whether a
 * path loses its leading "/". Double quotes in sources and exclusions are escaped, but the archive
 * path and the ZIP password are only quoted, so CommandLineProblem refuses a quote in either.
 * VerifyCommandLine builds the separate line that tests a finished archive.
 */
#include "CommandLine.h"

#include "ArchiveName.h"
#include "app/Helpers.h"
#include "jobs/BackupJob.h"
#include "platform/DirSearch.h"

namespace {

const QChar kQuote = u'"';

bool IsZipOr7z(const BackupJob& job) {
    return job.FileType() == u"ZIP" || job.FileType() == u"7Z";
}

// A double quote inside a path (legal in file names here) is written as \" , which the
// libraries read as a quote character that neither ends nor starts quoted text. The name thus
// arrives whole and exact, and cannot split the line into switches or sources of its own.
QString Escaped(const QString& text) {
    QString safe = text;
    safe.replace(kQuote, QStringLiteral("\\\""));
    return safe;
}

QString Quoted(const QString& text) {
    return kQuote + Escaped(text) + kQuote;
}

// A CAB exclusion inside the one "-ze" list: ";" separates the elements, so one inside a name
// is written as \; .
QString CabListElement(const QString& text) {
    QString safe = Escaped(text);
    safe.replace(u';', QStringLiteral("\\;"));
    return safe;
}

// What a CAB exclusion puts into the "-ze" list: a pattern (a wildcard in its name) is given
// by its name alone and so leaves out matching names in every folder; a path naming one file
// is given whole, so that a file of the same name elsewhere is still saved.
QString CabExclusion(const QString& entry) {
    const QString name = SplitPath(entry, 1);
    if (name == entry || platform::HasWildcardChars(name))
        return CabListElement(name);
    return CabListElement(entry);
}

} // namespace

QString CommandLine::Joined() const {
    // switches already ends with a blank, so none is added before the archive. The archive is
    // wrapped in quotes but not escaped.
    QString line = switches + kQuote + archive + kQuote + u' ' + files;
    if (!excludes.isEmpty())
        line += u' ' + excludes;
    return line;
}

// "/data/x" gives "/" for part 1 and "data/x" otherwise. The relative "data/x" gives an empty text
// and "data/x".
QString SplitDrive(const QString& path, int part) {
    const bool absolute = path.startsWith(u'/');
    if (part == 1)
        return absolute ? QStringLiteral("/") : QString();
    return absolute ? path.mid(1) : path;
}

QString FileListText(const BackupJob& job, QString* workingDrive) {
    QString text;
    const int count = job.FileCount();
    for (int i = 1; i <= count; ++i) {
        const QString entry = job.GetFileList(uint8_t(i));
        if (IsZipOr7z(job)) {
            // ZIP and 7Z sources lose their leading "/" so they are relative to the root returned
            // in workingDrive. Each entry overwrites workingDrive, so the last source's drive part
            // remains. With no sources it is left as it was.
            text += Quoted(SplitDrive(entry, 2));
            if (workingDrive)
                *workingDrive = SplitDrive(entry, 1);
        } else {
            text += Quoted(entry);
        }
        // A blank goes only between entries: two sources give "a" and "b" in quotes with one blank
        // between them and nothing trailing.
        if (count > 1 && i != count)
            text += u' ';
    }
    return text;
}

QString ExcludeText(const BackupJob& job, const QStringList& skipped) {
    QString text;
    const QString& type = job.FileType();
    const bool cab = type == u"CAB";
    const bool lzh = type == u"LZH";
    // CAB puts every exclusion into one quoted "-ze" switch whose elements are joined by ";". The
    // other types give one quoted switch per exclusion, joined by blanks.
    if (cab)
        text = QStringLiteral("\"-ze");

    const int count = job.ExcludeCount();
    for (int i = 1; i <= count; ++i) {
        const QString entry = job.GetExclude(uint8_t(i));
        // LZH passes the entry unchanged after "-jx". ZIP and 7Z drop the leading "/" after "-x!",
        // so an exclusion is relative to the same root as the sources.
        if (lzh)
            text += Quoted(QStringLiteral("-jx") + entry);
        else if (cab)
            text += CabExclusion(entry);
        else if (IsZipOr7z(job))
            text += Quoted(QStringLiteral("-x!") + SplitDrive(entry, 2));
        if (count > 1) {
            if (i != count)
                text += cab ? QStringLiteral(";") : QStringLiteral(" ");
            else if (cab)
                text += kQuote;
        }
    }

    // skipped always holds at least one element, and the placeholder empty text adds no path of
    // its own.
    const int last = int(skipped.size());
    for (int i = 1; i <= last; ++i) {
        const QString& path = skipped[i - 1];
        if (!path.isEmpty()) {
            if (lzh) {
                if (!text.isEmpty())
                    text += u' ';
                text += Quoted(QStringLiteral("-jx") + path);
            } else if (cab) {
                // A file that could not be opened is left out by its full path: only that file.
                if (!text.isEmpty())
                    text += u';';
                text += CabListElement(path);
            } else if (IsZipOr7z(job)) {
                if (!text.isEmpty())
                    text += u' ';
                text += Quoted(QStringLiteral("-x!") + SplitDrive(path, 2));
            }
        }
        if (i != last)
            text += cab ? QStringLiteral(";") : QStringLiteral(" ");
        else if (cab)
            text += kQuote;
    }
    return text;
}

QString SwitchText(const BackupJob& job) {
    QString sw;
    const QString& type = job.FileType();
    const bool add = job.AddMethod() == u"A";
    if (type == u"LZH") {
        // AddMethod "A" selects the a verb and any other value selects u; ZIP and 7Z make the same
        // choice below.
        sw += add ? QStringLiteral("a ") : QStringLiteral("u ");
        const int level = job.CompressLevel();
        // Levels 1 to 5 become -jm0 to -jm4, so level 3 gives "-jm2 ". Any other level adds no
        // level switch.
        if (level >= 1 && level <= 5)
            sw += QStringLiteral("-jm%1 ").arg(level - 1);
        if (job.IncludeSubdir())
            sw += QStringLiteral("-r1 ");
        sw += QStringLiteral("-a1 -z2 -gn2 -x1 -gm -jf0 ");
    } else if (type == u"CAB") {
        const QString& sub = job.FileSubType();
        if (sub == u"LZX")
            sw += QStringLiteral("-a -o -ml:21 ");
        else if (sub == u"MSZIP")
            sw += QStringLiteral("-a -o -mz ");
        else if (sub == u"STORE")
            sw += QStringLiteral("-a -o -ms ");
        // The subdirectory choice and the -zs list are added whatever the subtype, even one that
        // none of the branches above matches.
        sw += job.IncludeSubdir() ? QStringLiteral(" -r -zs*.cab;*.zip;*.lzh ")
                                  : QStringLiteral(" -zs*.cab;*.zip;*.lzh ");
    } else if (type == u"ZIP") {
        sw += add ? QStringLiteral("a -tzip ") : QStringLiteral("u -tzip ");
        const int level = job.CompressLevel();
        // Only levels 1, 2 and 3 add a level switch (-m0, -m1, -mx); other levels add none.
        if (level == 1)
            sw += QStringLiteral("-m0 ");
        else if (level == 2)
            sw += QStringLiteral("-m1 ");
        else if (level == 3)
            sw += QStringLiteral("-mx ");
        if (job.IncludeSubdir())
            sw += QStringLiteral("-r ");
        if (!job.Password().isEmpty()) {
            // A password with blanks is quoted so that it stays one switch.
            const QString& pw = job.Password();
            // A double quote is not escaped here; CommandLineProblem reports a ZIP password that
            // holds one.
            const bool blanks = pw.contains(u' ') || pw.contains(u'\t');
            sw += QStringLiteral("-p") + (blanks ? kQuote + pw + kQuote : pw) + u' ';
        }
    } else if (type == u"7Z") {
        sw += add ? QStringLiteral("a ") : QStringLiteral("u ");
        if (job.IncludeSubdir())
            sw += QStringLiteral(" -r ");
        const QString& sub = job.FileSubType();
        if (sub == u"LZMA")
            sw += QStringLiteral(" -mx ");
        else if (sub == u"PPMD")
            sw += QStringLiteral(" -m2=PPMd ");
        else if (sub == u"BZIP2")
            sw += QStringLiteral(" -m2=BZip2 ");
        else if (sub == u"BCJ2")
            sw += QStringLiteral(" -m2=BCJ2 ");
        else if (sub == u"COPY")
            sw += QStringLiteral(" -m2=COPY ");
        // -ms=off is added only for jobs that are not solid. Solid jobs get no solid switch at
        // all.
        if (!job.Solid())
            sw += QStringLiteral(" -ms=off ");
    }
    return sw;
}

QString ArchivePath(const BackupJob& job, const QDateTime& now) {
    // The target folder and the expanded name are joined without a separator, so any separator
    // between them must already end TargetDir.
    return job.TargetDir() + ExpandArchiveName(job.LzhFile(), job.JobName(), now);
}

CommandLine BuildCommandLine(const BackupJob& job, const QStringList& skipped,
                             const QDateTime& now) {
    CommandLine line;
    line.files = FileListText(job, &line.workingDrive);
    line.excludes = ExcludeText(job, skipped);
    line.archive = ArchivePath(job, now);
    line.switches = SwitchText(job);
    return line;
}

QString CommandLineProblem(const BackupJob& job, const QString& archivePath) {
    // The checks run in this order and the first problem found is returned, so a job with several
    // problems reports only one.
    if (archivePath.contains(kQuote))
        return QStringLiteral("The archive name cannot hold a double quote.");
    if (job.FileType() == u"ZIP" && job.Password().contains(kQuote))
        return QStringLiteral("The ZIP password cannot hold a double quote.");
    if (job.FileType() == u"ZIP" && job.PasswordUnreadable())
        return QStringLiteral("The ZIP password stored in the job file cannot be read; enter it "
                              "again in the job's settings.");
    if (IsZipOr7z(job)) {
        const QString relative = FirstNonAbsolutePath(job);
        if (!relative.isEmpty())
            return QStringLiteral("Not a full path (it must start with \"/\"): ") + relative;
    }
    return {};
}

// Sources are checked before exclusions, and the first entry without a leading "/" is returned:
// sources "/a" and "b" give "b".
QString FirstNonAbsolutePath(const BackupJob& job) {
    for (int i = 1; i <= job.FileCount(); ++i)
        if (!job.GetFileList(uint8_t(i)).startsWith(u'/'))
            return job.GetFileList(uint8_t(i));
    for (int i = 1; i <= job.ExcludeCount(); ++i)
        if (!job.GetExclude(uint8_t(i)).startsWith(u'/'))
            return job.GetExclude(uint8_t(i));
    return {};
}

QString VerifyCommandLine(const BackupJob& job, const QString& archive) {
    const QString& type = job.FileType();
    // Here the archive includes its extension and, as in Joined, it is quoted without escaping.
    const QString quoted = Quoted(archive);
    if (type == u"LZH")
        return QStringLiteral("t ") + quoted;
    if (type == u"CAB")
        return QStringLiteral("-t ") + quoted;
    if (type == u"ZIP" || type == u"7Z") {
        QString line = QStringLiteral("t ") + quoted;
        // Unlike in SwitchText, the password is always inside the quoted "-p..." argument. Only
        // ZIP passes one.
        if (type == u"ZIP" && !job.Password().isEmpty())
            line += QStringLiteral(" \"-p") + job.Password() + kQuote;
        return line;
    }
    return {};
}
