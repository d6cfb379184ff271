/*
 * Builds and runs archiver command lines to restore entries. RunExtraction checks the target
 * folder and the type, picks the library, and calls it once with "*.*" or once per stored name.
 * Each call gets a line from ExtractCommandLine, with every argument wrapped by QuoteArgument. The
 * outcome counts the calls and keeps the last result and the first failure.
 */
#include "Extraction.h"

#include <QFileInfo>

#include <unistd.h>

namespace restore {

QByteArray QuoteArgument(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    qsizetype end = bytes.size();
    while (end > 0 && bytes[end - 1] == '\\')
        --end; // backslashes at the end go after the closing quote, where no quote follows them
    QByteArray out;
    out.reserve(bytes.size() + 8);
    out += '"';
    for (qsizetype i = 0; i < end; ++i) {
        if (bytes[i] == '"')
            out += '\\';
        out += bytes[i];
    }
    out += '"';
    out += bytes.mid(end);
    return out;
}

// CAB takes the stored name as it is; the other types get a leading "/": "docs/a.txt" becomes
// "/docs/a.txt".
QString EntryPattern(ArchiveType type, const QString& storedName) {
    if (type == ArchiveType::Cab)
        return storedName;
    return u'/' + storedName;
}

namespace {

// Guarantees a trailing slash: "/home/u/out" becomes "/home/u/out/".
QString FolderToken(const QString& target) {
    return target.endsWith(u'/') ? target : target + u'/';
}

} // namespace

QByteArray ExtractCommandLine(ArchiveType type, const QString& archive, const QString& pattern,
                              const ExtractOptions& o, const QString& target,
                              const QString& password) {
    const QByteArray a = QuoteArgument(archive);
    const QByteArray t = QuoteArgument(FolderToken(target));
    const QByteArray p = QuoteArgument(pattern);
    switch (type) {
    case ArchiveType::Lzh: {
        const char* options =
            o.folders ? (o.overwrite ? "x -jf0 -gn2 -gm -y1c1 " : "x -jf0 -gn2 -gm -c1 ")
                      : (o.overwrite ? "e -gm -y1c1 " : "e -gm -jy ");
        // The layout is options, then the archive, two spaces, the target folder, a space and the
        // pattern.
        return options + a + "  " + t + ' ' + p;
    }
    case ArchiveType::Cab: {
        const char* options = o.folders ? (o.overwrite ? "-x -o " : "-x -n ")
                                        : (o.overwrite ? "-x -j -o " : "-x -j -i -n ");
        return options + a + "  " + t + ' ' + p;
    }
    case ArchiveType::Zip:
    case ArchiveType::SevenZ: {
        QByteArray line = o.folders ? "x " : "e ";
        line += o.overwrite ? "-aoa " : "-aos ";
        // The password is added only when it is non-empty, quoted together with its prefix as one
        // argument: "ab c" gives "-pab c" in quotes.
        if (!password.isEmpty())
            line += ' ' + QuoteArgument(QStringLiteral("-p") + password) + ' ';
        return line + a + "  " + t + ' ' + p;
    }
    case ArchiveType::None:
        break;
    }
    // None gives an empty line.
    return {};
}

// Checks run in order, and the first problem found is returned; an empty text means the folder can
// be used.
QString TargetProblem(ArchiveType type, const QString& folder) {
    if (folder.isEmpty())
        return QStringLiteral("Please select the folder to restore the files in.");
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("The folder %1 does not exist.").arg(folder);
    if (!info.isDir())
        return QStringLiteral("%1 is not a folder.").arg(folder);
    // Writing needs both write and search permission on the folder.
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("You cannot write in the folder %1.").arg(folder);
    // The cabinet library drops every double quote from its target folder.
    if (type == ArchiveType::Cab && folder.contains(u'"'))
        return QStringLiteral("Files of a CAB archive cannot be restored in a folder whose name "
                              "holds a double quote.");
    return {};
}

ExtractOutcome RunExtraction(const ExtractRequest& r) {
    ExtractOutcome outcome;
    // The target is checked before the type, so a bad folder is reported even for None.
    outcome.problem = TargetProblem(r.type, r.target);
    if (!outcome.problem.isEmpty())
        return outcome;
    if (r.type == ArchiveType::None) {
        outcome.problem = QStringLiteral("Invalid file format, must be LZH, CAB, ZIP or 7-ZIP.");
        return outcome;
    }
    ArchiverLibrary& lib = ArchiverLibrary::For(LibraryOf(r.type));
    // Only ZIP and 7Z receive the password; other types get an empty one.
    const QString password =
        r.type == ArchiveType::Zip || r.type == ArchiveType::SevenZ ? r.password : QString();
    auto call = [&](const QString& pattern, const QString& shownName) {
        QByteArray line =
            ExtractCommandLine(r.type, r.archive, pattern, r.options, r.target, password);
        QByteArray output;
        const int result = lib.Command(0, line, output);
        // The line may hold the password: leave no copy of it in freed memory.
        line.fill('\0');
        ++outcome.calls;
        outcome.lastResult = result;
        if (result != 0) {
            // Every nonzero result is counted, but only the first failure's code and name are
            // kept.
            if (outcome.failures++ == 0) {
                outcome.firstError = result;
                outcome.firstFailed = shownName;
            }
        }
    };
    if (r.all) {
        call(QStringLiteral("*.*"), QStringLiteral("*.*"));
    } else {
        // A failing entry does not stop the ones after it.
        for (const QString& name : r.entries)
            call(EntryPattern(r.type, name), name);
    }
    return outcome;
}

} // namespace restore
