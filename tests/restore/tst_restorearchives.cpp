// The restore core on real archives: made by our libraries and by the independent tools,
// listed and extracted through our libraries (ticked entries only, with and without folders,
// each overwrite option, ZIP passwords), hostile and broken archives, sizes over 4 GiB and
// archives whose extension is not their format.
#include "restore/ArchiveListing.h"
#include "restore/Extraction.h"

#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <set>

using namespace restore;

namespace {

// Deterministic pseudo-random bytes: one 32-bit linear congruential step per byte, keeping the top
// eight bits. The same 70000 bytes, more than 64 KiB, come out on every run.
const QByteArray kBinary = [] {
    QByteArray b(70000, '\0');
    quint32 x = 12345;
    for (char& c : b) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return b;
}();

// The source tree every archive is made of (relative name, bytes).
const QList<QPair<QString, QByteArray>> kFiles = {
    {"a.txt", "top"},
    {"docs/a.txt", "docs"},
    {"docs/README.TXT", "readme"},
    {"a/b.txt", "b"},
    {"x/a/b.txt", "xb"},
    {"sub dir/b c.bin", kBinary},
    {"empty.dat", QByteArray()},
    {"-y.txt", "dash"},
};

// Runs a tool in the given working folder and waits up to two minutes; true only for a normal exit
// with code 0. The merged output is decoded with the local 8-bit codec when asked for.
bool Run(const QString& program, const QStringList& args, const QString& cwd,
         QString* output = nullptr) {
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForFinished(120000))
        return false;
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Sends one command line to our archiver library of that kind and returns its result, which Make
// treats as success when 0; the library's output is discarded.
int OurCommand(ArchiverKind kind, const QString& line) {
    QByteArray output;
    return ArchiverLibrary::For(kind).Command(0, line.toUtf8(), output);
}

// Every regular file below `root`, by relative name, with its bytes.
QMap<QString, QByteArray> FilesBelow(const QString& root) {
    QMap<QString, QByteArray> files;
    // Hidden and system files count too, so nothing written into a target escapes the comparison;
    // folders are never keys, so an empty folder does not show.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // Keys are relative names with forward slashes; a file that cannot be read is recorded as
        // "?" so the comparison fails on it.
        files[QDir(root).relativeFilePath(path)] = f.open(QIODevice::ReadOnly) ? f.readAll() : "?";
    }
    return files;
}

// Bitwise CRC-32 with the reflected polynomial ZIP uses, starting from all ones and inverted at
// the end. The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
// polynomial is XORed in only after a 1 is shifted out.
quint32 Crc32(const QByteArray& data) {
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) {
        crc ^= quint8(ch);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A small ZIP writer for crafted archives: stored entries with any name, Unix modes (links),
// and sizes declared through a ZIP64 field.
struct ZipEntry {
    // Raw bytes, so names such as "../x" or a 304-byte name go into the archive unchanged.
    QByteArray name;
    QByteArray data;
    // Octal Unix mode of a regular file readable by all; 0120777 makes a symbolic link whose data
    // is the link target.
    quint32 mode = 0100644;
    quint64 declaredSize = 0; // > 0: declared original size (ZIP64), data stands as deflated
};

} // namespace

// Lets QList<ZipEntry> be a QTest data column in hostile_data; the macro has to stand at global
// scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(ZipEntry)

namespace {

// Builds a whole ZIP in memory: per entry a local header followed by its bytes, then the central
// directory after all entries, then the end record. All values are little-endian, written by the
// le16, le32 and le64 helpers.
QByteArray MakeZip(const QList<ZipEntry>& entries) {
    auto le16 = [](QByteArray& b, quint32 v) { b.append(char(v)).append(char(v >> 8)); };
    auto le32 = [&](QByteArray& b, quint32 v) {
        le16(b, v & 0xFFFF);
        le16(b, v >> 16);
    };
    auto le64 = [&](QByteArray& b, quint64 v) {
        le32(b, quint32(v));
        le32(b, quint32(v >> 32));
    };
    QByteArray out, central;
    for (const ZipEntry& e : entries) {
        const bool big = e.declaredSize > 0;
        QByteArray extra;
        if (big) {
            // ZIP64 extended-information field: id 1, 16 bytes of data, the original size followed
            // by the packed size.
            le16(extra, 1);
            le16(extra, 16);
            le64(extra, e.declaredSize);
            le64(extra, quint64(e.data.size()));
        }
        // Offset of this entry's local header, stored in its central record so a reader can find
        // the data.
        const quint32 offset = quint32(out.size());
        const quint32 crc = Crc32(e.data);
        auto header = [&](QByteArray& b, bool isCentral) {
            // Local and central headers share every field up to the extra field; the central one
            // adds version-made-by and the trailing fields.
            le32(b, isCentral ? 0x02014b50 : 0x04034b50);
            // Upper byte 3 marks Unix as the host, which tells readers the high 16 bits of the
            // external attributes hold the Unix mode.
            if (isCentral)
                le16(b, (3 << 8) | 45);
            // Version needed is 45 when the ZIP64 field is used, 20 otherwise.
            le16(b, big ? 45 : 20);
            le16(b, 0);
            // Method 8 (deflate) for a declared-size entry, 0 (stored) otherwise; the flags before
            // it are 0, so no encryption and no data descriptor.
            le16(b, big ? 8 : 0);
            le16(b, (14 << 11) | (5 << 5) | 16); // 14:05:32
            // The DOS time and date are fixed, so every entry carries the same timestamp.
            le16(b, ((2003 - 1980) << 9) | (3 << 5) | 7);
            le32(b, crc);
            // 0xFFFFFFFF in both size fields tells readers to take the sizes from the ZIP64 field.
            le32(b, big ? 0xFFFFFFFFu : quint32(e.data.size()));
            le32(b, big ? 0xFFFFFFFFu : quint32(e.data.size()));
            le16(b, quint32(e.name.size()));
            le16(b, quint32(extra.size()));
            if (isCentral) {
                le16(b, 0);
                le16(b, 0);
                le16(b, 0);
                // The mode goes into the high half of the external attributes; 0120777 there makes
                // the entry a link.
                le32(b, e.mode << 16);
                le32(b, offset);
            }
            b += e.name;
            b += extra;
        };
        header(out, false);
        out += e.data;
        header(central, true);
    }
    // The central directory starts right after the last entry's data; the end record points to it
    // by this offset.
    const quint32 cdOffset = quint32(out.size());
    out += central;
    le32(out, 0x06054b50);
    // Disk numbers are zero and the entry count is written twice, for this disk and in all, as the
    // archive is one file.
    le16(out, 0);
    le16(out, 0);
    le16(out, quint32(entries.size()));
    le16(out, quint32(entries.size()));
    le32(out, quint32(central.size()));
    le32(out, cdOffset);
    // No archive comment.
    le16(out, 0);
    return out;
}

// Makes parent folders first; failing to open fails the running test through QVERIFY2, which
// returns only from this helper.
void WriteFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
}

// One made archive; an empty archive path means the maker failed or left no file.
struct Made {
    QString archive;
    QString prefix;    // what the maker puts before the relative names
    QStringList names; // the relative names of the files it holds
};

} // namespace

class TestRestoreArchives : public QObject {
    Q_OBJECT

    QTemporaryDir work_;
    QString src_;

    // Makes an archive of the source tree with `maker`, in a folder of its own.
    Made Make(const QString& maker) {
        Made m;
        const QString dir = work_.filePath(QStringLiteral("arc-%1").arg(maker));
        // Several tests call Make for the same maker, so the folder is emptied first and no
        // earlier archive stays behind.
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
        QStringList rel;
        for (const auto& f : kFiles)
            rel << f.first;
        // Each maker stores all of kFiles unless its branch trims the list.
        m.names = rel;
        bool ok = false;
        if (maker == "lzh-ours") {
            ok = OurCommand(ArchiverKind::Lzh,
                            QStringLiteral("a -r1 -x1 -jm1 \"%1/b\" \"%2/*.*\"").arg(dir, src_)) ==
                 0;
            m.archive = dir + "/b.LZH";
            // Our LZH keeps the source path minus its leading slash: with src_ "/tmp/w/src" the
            // prefix is "tmp/w/src/" and a.txt is stored as "tmp/w/src/a.txt".
            m.prefix = src_.mid(1) + u'/';
        } else if (maker == "lzh-lha") {
            rel.removeAll("-y.txt"); // lha would store it as ./-y.txt
            m.names = rel;
            // The external tools run inside src_ and get relative names, so their archives need no
            // prefix.
            ok = Run("lha", QStringList{"a", dir + "/b.lzh"} + rel, src_);
            m.archive = dir + "/b.lzh";
        } else if (maker == "cab-ours") {
            ok = OurCommand(ArchiverKind::Cab,
                            QStringLiteral("-a -r \"%1/b\" \"%2/*.*\"").arg(dir, src_)) == 0;
            m.archive = dir + "/b.CAB";
        } else if (maker == "cab-gcab") {
            ok = Run("gcab", QStringList{"-c", dir + "/b.cab", "--"} + rel, src_);
            m.archive = dir + "/b.cab";
        } else if (maker == "zip-ours") {
            ok = OurCommand(
                     ArchiverKind::SevenZip,
                     QStringLiteral("a -tzip -r \"-w%1\" \"%2/b\" \"*.*\"").arg(src_, dir)) == 0;
            m.archive = dir + "/b.ZIP";
        } else if (maker == "zip-zip") {
            ok = Run("zip", {"-r", "-q", dir + "/b.zip", "."}, src_);
            m.archive = dir + "/b.zip";
        } else if (maker == "7z-ours") {
            ok = OurCommand(ArchiverKind::SevenZip,
                            QStringLiteral("a -r \"-w%1\" \"%2/b\" \"*.*\"").arg(src_, dir)) == 0;
            m.archive = dir + "/b.7Z";
        } else if (maker == "7z-7zz") {
            ok = Run("7zz", {"a", "-bd", dir + "/b.7z", "."}, src_);
            m.archive = dir + "/b.7z";
        }
        // Callers check for an empty path and fail with the maker's name.
        if (!ok || !QFile::exists(m.archive))
            m.archive.clear();
        return m;
    }

    // Looks up a file's bytes by relative name; a name not in kFiles yields "?".
    static QByteArray Content(const QString& rel) {
        for (const auto& f : kFiles)
            if (f.first == rel)
                return f.second;
        return "?";
    }

    // Shared data table: for each archive type one row made by our library and one by an
    // independent tool, with the type as an int for QFETCH.
    static void makers() {
        QTest::addColumn<QString>("maker");
        QTest::addColumn<int>("type");
        QTest::newRow("LZH by us") << "lzh-ours" << int(ArchiveType::Lzh);
        QTest::newRow("LZH by lha") << "lzh-lha" << int(ArchiveType::Lzh);
        QTest::newRow("CAB by us") << "cab-ours" << int(ArchiveType::Cab);
        QTest::newRow("CAB by gcab") << "cab-gcab" << int(ArchiveType::Cab);
        QTest::newRow("ZIP by us") << "zip-ours" << int(ArchiveType::Zip);
        QTest::newRow("ZIP by zip") << "zip-zip" << int(ArchiveType::Zip);
        QTest::newRow("7Z by us") << "7z-ours" << int(ArchiveType::SevenZ);
        QTest::newRow("7Z by 7zz") << "7z-7zz" << int(ArchiveType::SevenZ);
    }

    // Builds an extraction request for the given relative names and runs it; all asks for the
    // whole archive, otherwise only the matched entries are sent.
    ExtractOutcome Extract(const Made& m, ArchiveType type, const QString& target, bool all,
                           const QStringList& relNames, ExtractOptions options,
                           const QString& password = {}) {
        ExtractRequest r;
        r.type = type;
        r.archive = m.archive;
        r.target = target;
        r.password = password;
        r.options = options;
        r.all = all;
        // The stored names exactly as the listing gives them.
        const Listing listing = ListArchive(m.archive, type);
        for (const QString& rel : relNames)
            for (const ArchiveEntry& e : listing.entries)
                if (QString(e.name).replace(u'\\', u'/') == m.prefix + rel)
                    r.entries << e.name;
        return RunExtraction(r);
    }

private slots:
    void initTestCase() {
        QVERIFY(work_.isValid());
        // Each external tool must be found on PATH, or the test case stops at the first missing
        // one.
        for (const char* tool : {"lha", "gcab", "zip", "7zz"})
            QVERIFY2(!QStandardPaths::findExecutable(tool).isEmpty(), tool);
        // Our archiver libraries are loaded from the build's binary folder.
        ArchiverLibrary::SetSearchFolder(QStringLiteral(TAVRO_BIN_DIR));
        src_ = work_.filePath("src");
        // The source tree is written once; every archive made later packs it.
        for (const auto& f : kFiles)
            WriteFile(src_ + u'/' + f.first, f.second);
    }

    void listing_data() { makers(); }
    void listing() {
        QFETCH(QString, maker);
        QFETCH(int, type);
        const Made m = Make(maker);
        QVERIFY2(!m.archive.isEmpty(), qPrintable(maker));
        // The type is found from the file's content; lastResult must be non-zero here, while the
        // plain-text file in typeProbing gives 0.
        const TypeCheck check = CheckArchiveType(m.archive);
        QCOMPARE(int(check.type), type);
        QVERIFY(check.lastResult != 0);
        const Listing listing = ListArchive(m.archive, ArchiveType(type));
        QVERIFY(listing.opened);
        std::set<QString> listed;
        for (const ArchiveEntry& e : listing.entries) {
            listed.insert(QString(e.name).replace(u'\\', u'/'));
            // The prefix is cut off to get the relative name, whose size in kFiles must equal the
            // listed size.
            const QString rel = QString(e.name).replace(u'\\', u'/').mid(m.prefix.size());
            QCOMPARE(e.size, quint64(Content(rel).size()));
            QVERIFY(!e.FileName().isEmpty()); // folder entries are not listed
        }
        std::set<QString> expected;
        for (const QString& n : m.names)
            expected.insert(m.prefix + n);
        // The listed names must equal the maker's names exactly, none extra and none missing.
        QCOMPARE(listed, expected);
    }

    // Ticked entries come out exactly, byte for byte; a same-named entry of another folder
    // (x/a/b.txt beside a/b.txt, docs/a.txt beside a.txt) never comes with them.
    void tickedOnly_data() { makers(); }
    void tickedOnly() {
        QFETCH(QString, maker);
        QFETCH(int, type);
        const Made m = Make(maker);
        QVERIFY(!m.archive.isEmpty());
        // a.txt and a/b.txt have same-named neighbours (docs/a.txt, x/a/b.txt), and "sub dir/b
        // c.bin" has blanks in its path and binary content.
        const QStringList ticked{"a.txt", "a/b.txt", "sub dir/b c.bin"};
        for (bool folders : {true, false}) {
            // A target whose name holds blanks (two in a row) and a quote where the format allows.
            QTemporaryDir base;
            const QString name = type == int(ArchiveType::Cab) ? "my  target" : "my  \"target\"";
            QVERIFY(QDir(base.path()).mkdir(name));
            const QString into = base.filePath(name);
            const ExtractOutcome o =
                Extract(m, ArchiveType(type), into, false, ticked, {folders, false});
            QVERIFY2(o.Completed(),
                     qPrintable(QString::number(o.firstError, 16) + " " + o.firstFailed));
            // One extraction call per ticked entry, three here.
            QCOMPARE(o.calls, 3);
            QMap<QString, QByteArray> expected;
            for (const QString& rel : ticked)
                expected[folders ? m.prefix + rel : QFileInfo(rel).fileName()] = Content(rel);
            QCOMPARE(FilesBelow(into), expected);
            // Nothing may appear beside the target folder in base.
            QCOMPARE(QDir(base.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                     QStringList{name});
        }
    }

    // Without overwrite an existing file is kept (and that is no failure); with it, replaced.
    void overwrite_data() { makers(); }
    void overwrite() {
        QFETCH(QString, maker);
        QFETCH(int, type);
        const Made m = Make(maker);
        QVERIFY(!m.archive.isEmpty());
        for (bool overwrite : {false, true}) {
            QTemporaryDir target;
            // Placed at the stored path, so extracting the archive meets this existing file.
            WriteFile(target.filePath(m.prefix + "docs/a.txt"), "old");
            const ExtractOutcome o =
                Extract(m, ArchiveType(type), target.path(), true, {}, {true, overwrite});
            QVERIFY2(o.Completed(), qPrintable(QString::number(o.firstError, 16)));
            // Extracting everything takes a single call.
            QCOMPARE(o.calls, 1);
            const QMap<QString, QByteArray> files = FilesBelow(target.path());
            QCOMPARE(files.value(m.prefix + "docs/a.txt"),
                     overwrite ? QByteArray("docs") : QByteArray("old"));
            QCOMPARE(files.value(m.prefix + "sub dir/b c.bin"), kBinary);
            // The existing file is kept or replaced in place, so the tree holds exactly the
            // archive's files and no extra copy.
            QCOMPARE(files.size(), m.names.size());
        }
    }

    void zipPasswords_data() {
        QTest::addColumn<QStringList>("make"); // tool and arguments before the archive
        QTest::addColumn<QString>("password");
        // The password holds a blank, a double quote and a backslash.
        QTest::newRow("7zz AES") << QStringList{"7zz", "a", "-bd", "-tzip", "-mem=AES256"}
                                 << "pa ss\"\\";
        // This password starts with a dash.
        QTest::newRow("zip ZipCrypto") << QStringList{"zip", "-q", "-r"} << "-secret";
    }
    void zipPasswords() {
        QFETCH(QStringList, make);
        QFETCH(QString, password);
        const QString archive =
            work_.filePath(QStringLiteral("pw-%1.zip").arg(QTest::currentDataTag()));
        QStringList args = make.mid(1);
        // 7zz takes the password joined to -p; zip takes -P followed by the password as its own
        // argument.
        args << (make[0] == "7zz" ? "-p" + password : "-P");
        if (make[0] == "zip")
            args << password;
        // Only a.txt and the "sub dir" folder are packed.
        args << archive << "a.txt"
             << "sub dir";
        QVERIFY(Run(make[0], args, src_));
        // The tools store relative names, so the prefix is empty.
        Made m{archive, {}, {}};
        struct Case {
            QString given;
            bool completes;
        };
        // The right password, a wrong one and none at all; only the first may complete.
        for (const Case& c : {Case{password, true}, Case{"wrong", false}, Case{"", false}}) {
            QTemporaryDir target;
            const ExtractOutcome o = Extract(m, ArchiveType::Zip, target.path(), false,
                                             {"a.txt", "sub dir/b c.bin"}, {true, false}, c.given);
            QCOMPARE(o.Completed(), c.completes);
            if (c.completes) {
                QCOMPARE(
                    FilesBelow(target.path()),
                    (QMap<QString, QByteArray>{{"a.txt", "top"}, {"sub dir/b c.bin", kBinary}}));
            } else {
                // Both asked-for entries fail, and the first error is the password error.
                QCOMPARE(o.failures, 2);
                QCOMPARE(o.firstError, ARC_ERROR_PASSWORD_FILE);
                QVERIFY(FilesBelow(target.path()).isEmpty()); // no file left half written
            }
        }
    }

    // Hostile archives: nothing lands outside the target, nothing is made through a link,
    // and a refused entry is no "completed".
    void hostile_data() {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<bool>("completes");
        QTest::addColumn<bool>("linkInTarget"); // target/ln already links to ../outside
        // Each row: the entries, whether an extraction with folders should complete, and whether
        // target/ln already exists as a link to ../outside.
        QTest::newRow("dot-dot") << QList<ZipEntry>{{"../x", "evil"}, {"ok.txt", "ok"}} << false
                                 << false;
        QTest::newRow("dot-dot inside") << QList<ZipEntry>{{"a/../../x", "evil"}} << false << false;
        QTest::newRow("absolute") << QList<ZipEntry>{{"/tmp-restore-abs/x", "abs"}} << true
                                  << false;
        QTest::newRow("link out, file through it")
            << QList<ZipEntry>{{"ln", "../outside", 0120777}, {"ln/evil", "evil"}} << true << false;
        QTest::newRow("through a link already in the target")
            << QList<ZipEntry>{{"ln/evil", "evil"}, {"ok.txt", "ok"}} << false << true;
        QTest::newRow("duplicate name")
            << QList<ZipEntry>{{"d.txt", "one"}, {"d.txt", "two"}} << true << false;
        QTest::newRow("over-long name")
            << QList<ZipEntry>{{QByteArray(300, 'n') + ".txt", "long"}, {"ok.txt", "ok"}} << false
            << false;
    }
    void hostile() {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(bool, completes);
        QFETCH(bool, linkInTarget);
        QTemporaryDir base;
        QVERIFY(QDir(base.path()).mkdir("target"));
        QVERIFY(QDir(base.path()).mkdir("outside"));
        // A relative link, so target/ln points at base/outside.
        if (linkInTarget)
            QVERIFY(QFile::link("../outside", base.filePath("target/ln")));
        const QString archive = base.filePath("h.zip");
        WriteFile(archive, MakeZip(entries));
        QCOMPARE(int(CheckArchiveType(archive).type), int(ArchiveType::Zip));
        const Listing listing = ListArchive(archive, ArchiveType::Zip);
        QVERIFY(listing.opened);
        QStringList names;
        // Every listed name is requested, the hostile ones included.
        for (const ArchiveEntry& e : listing.entries)
            names << e.name;
        for (bool all : {true, false}) {
            for (bool folders : {true, false}) {
                ExtractRequest r;
                r.type = ArchiveType::Zip;
                r.archive = archive;
                r.target = base.filePath("target");
                // {folders, true}: overwrite is on for all four combinations of all and folders.
                r.options = {folders, true};
                r.all = all;
                r.entries = names;
                const ExtractOutcome o = RunExtraction(r);
                // Without folders only the last part of a name is used, so "../x" is plainly x.
                if (folders)
                    QVERIFY2(o.Completed() == completes,
                             qPrintable(QStringLiteral("all %1, folders %2, result %3")
                                            .arg(all)
                                            .arg(folders)
                                            .arg(o.firstError, 0, 16)));
                // Only the target and the archive may have changed.
                QCOMPARE(QDir(base.path())
                             .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                         (QStringList{"h.zip", "outside", "target"}));
                // outside must stay empty whatever was done through a link.
                QVERIFY(QDir(base.filePath("outside"))
                            .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
                // The absolute-path row must not create its folder at the file system root.
                QVERIFY(!QFile::exists("/tmp-restore-abs"));
                QDirIterator it(base.filePath("target"),
                                QDir::AllEntries | QDir::System | QDir::Hidden |
                                    QDir::NoDotAndDotDot,
                                QDirIterator::Subdirectories);
                while (it.hasNext()) {
                    const QFileInfo info(it.next());
                    // Only the link the test itself made may be a link.
                    const bool ours = linkInTarget && info.fileName() == "ln";
                    QVERIFY2(!info.isSymLink() || ours, qPrintable(info.filePath()));
                    // No extracted file may be executable by others; folders are exempt.
                    QVERIFY(!(info.permissions() & QFile::ExeOther) || info.isDir());
                }
            }
        }
    }

    // A damaged archive gives a refusal or a failure, never a crash or a false completion.
    void brokenArchives() {
        const Made m = Make("7z-ours");
        QFile f(m.archive);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray whole = f.readAll();
        QTemporaryDir dir;
        // Truncations from a few bytes in to ten bytes short of the end of an archive made by our
        // 7Z library.
        for (int cut : {12, 40, int(whole.size() / 2), int(whole.size() - 10)}) {
            const QString path = dir.filePath(QStringLiteral("cut%1.7z").arg(cut));
            WriteFile(path, whole.left(cut));
            const TypeCheck check = CheckArchiveType(path);
            // A cut that no longer looks like any archive is skipped, as there is nothing to list
            // or extract.
            if (check.type == ArchiveType::None)
                continue;
            // Listing a damaged archive only has to return; what it finds does not matter here.
            ListArchive(path, check.type);
            // Extracting everything into the temporary folder with both options on must not report
            // completion.
            ExtractRequest r{check.type, path, dir.path(), {}, {true, true}, true, {}};
            QVERIFY(!RunExtraction(r).Completed());
        }
    }

    // An entry over 4 GiB shows its true size, not the 32-bit field's wrapped value.
    void sizeOver4GiB() {
        QTemporaryDir dir;
        const QString archive = dir.filePath("big.zip");
        // 5 GiB (5,368,709,120 bytes) plus 7, too large for 32 bits and equal to the 5,368,709,127
        // expected below.
        const quint64 big = 5368709120ULL + 7;
        WriteFile(archive,
                  MakeZip({{"small.txt", "abc"}, {"huge.bin", QByteArray(64, 'z'), 0100644, big}}));
        const Listing listing = ListArchive(archive, ArchiveType::Zip);
        QVERIFY(listing.opened);
        QCOMPARE(int(listing.entries.size()), 2);
        // Read from the ZIP64 field, not from the 0xFFFFFFFF placeholder in the header.
        QCOMPARE(listing.entries[1].size, big);
        QCOMPARE(listing.entries[1].packed, quint64(64));
        // The English locale groups digits with commas.
        QCOMPARE(SizeText(listing.entries[1].size, QLocale(QLocale::English)),
                 QStringLiteral("5,368,709,127"));
        QCOMPARE(listing.entries[0].size, quint64(3));
    }

    // The extension does not decide: each archive opens as what it is.
    void typeProbing() {
        const Made zip = Make("zip-ours");
        const Made sz = Make("7z-ours");
        const Made lzh = Make("lzh-lha");
        const Made cab = Make("cab-gcab");
        QTemporaryDir dir;
        struct Case {
            QString from, name;
            ArchiveType type;
            bool matches;
        };
        // Each case copies a made archive under a new name and states the type and
        // extensionMatches value CheckArchiveType must give for it.
        const QList<Case> cases = {
            {zip.archive, "backup.bak", ArchiveType::Zip, true},
            {sz.archive, "backup.zip", ArchiveType::SevenZ, false},
            {lzh.archive, "backup.cab", ArchiveType::Lzh, false},
            {cab.archive, "backup.LZH", ArchiveType::Cab, false},
            {cab.archive, "backup", ArchiveType::Cab, true},
        };
        for (const Case& c : cases) {
            // copy does not overwrite, so each case uses a name of its own.
            QVERIFY(QFile::copy(c.from, dir.filePath(c.name)));
            const TypeCheck check = CheckArchiveType(dir.filePath(c.name));
            QCOMPARE(int(check.type), int(c.type));
            QCOMPARE(check.extensionMatches, c.matches);
            // Extraction goes by the type found, not by the name.
            QTemporaryDir target;
            ExtractRequest r{
                check.type, dir.filePath(c.name), target.path(), {}, {true, false}, true, {}};
            // Extraction uses the probed type, so a 7Z archive named backup.zip still extracts.
            QVERIFY(RunExtraction(r).Completed());
            QVERIFY(QFile::exists(target.filePath(
                c.from == zip.archive || c.from == sz.archive ? "a.txt" : "a.txt")));
        }
        WriteFile(dir.filePath("notes.zip"), "just text, not an archive\n");
        const TypeCheck none = CheckArchiveType(dir.filePath("notes.zip"));
        // Plain text under an archive extension is no archive: lastResult is 0 and listing with
        // type None does not open.
        QCOMPARE(int(none.type), int(ArchiveType::None));
        QCOMPARE(none.lastResult, 0);
        QVERIFY(!ListArchive(dir.filePath("notes.zip"), ArchiveType::None).opened);
    }
};

QTEST_GUILESS_MAIN(TestRestoreArchives)
#include "tst_restorearchives.moc"
