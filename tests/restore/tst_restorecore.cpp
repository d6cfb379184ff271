// The restore core without a library: column texts, sort keys, the extraction command lines
// (and that their quoting survives the libraries' own tokenizer), target checks and the
// history rows.
#include "restore/ArchiveListing.h"
#include "restore/Extraction.h"
#include "restore/HistoryList.h"

#include <arc_common.h>

#include <QFile>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace restore;

namespace {

// A fixed US English locale keeps the expected texts independent of the machine: it groups
// thousands with commas and uses a point for decimals.
const QLocale kUs(QLocale::English, QLocale::UnitedStates);

// Packs a date into the 16-bit DOS layout, with years since 1980 in bits 9 to 15, the month in
// bits 5 to 8 and the day in bits 0 to 4. For 2003-03-07 this gives (23<<9)|(3<<5)|7 = 11776+96+7
// = 11879. Seven year bits reach 2107 at most, which a test below uses.
quint16 DosDate(int y, int m, int d) {
    return quint16(((y - 1980) << 9) | (m << 5) | d);
}
// DOS time keeps only half the seconds in bits 0 to 4, so odd seconds cannot be stored. 14:05:32
// gives (14<<11)|(5<<5)|16 = 28672+160+16 = 28848, which reads back as 32 seconds.
quint16 DosTime(int h, int mi, int s) {
    return quint16((h << 11) | (mi << 5) | (s / 2));
}

// Every entry gets the same date, time, attributes and mode, so the column tests vary only the
// name, sizes and ratio. The ratio is in tenths of a percent, as the 453 → "45.3%" expectations
// show.
ArchiveEntry Entry(const QString& name, quint64 size = 0, quint64 packed = 0, quint16 ratio = 0) {
    ArchiveEntry e;
    e.name = name;
    e.size = size;
    e.packed = packed;
    e.ratio = ratio;
    e.date = DosDate(2003, 3, 7);
    e.time = DosTime(14, 5, 32);
    e.attributes = QStringLiteral("-A--");
    e.mode = QStringLiteral("-lh5-");
    return e;
}

// QVERIFY inside a void helper returns from this helper only, not from the calling test; the
// failure is still recorded, but the caller carries on with a file that may not exist.
void WriteFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

} // namespace

// Each private slot is a QTest case, and a slot ending in _data supplies the rows that its
// namesake fetches with QFETCH.
class TestRestoreCore : public QObject {
    Q_OBJECT

private slots:
    // A zero size gives an empty cell, not "0". The last row is above 32 bits, so the text must
    // come from the full 64-bit value.
    void sizeText_data() {
        QTest::addColumn<quint64>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero is empty") << quint64(0) << "";
        QTest::newRow("999") << quint64(999) << "999";
        QTest::newRow("grouped") << quint64(1234567) << "1,234,567";
        QTest::newRow("over 4 GiB") << quint64(5368709120ULL) << "5,368,709,120";
    }
    void sizeText() {
        QFETCH(quint64, size);
        QFETCH(QString, text);
        QCOMPARE(SizeText(size, kUs), text);
        // The pattern groups digits even where the locale object was told not to.
        QCOMPARE(SizeText(size, QLocale::c()), text);
    }

    void ratioAndDateTexts() {
        // One decimal from tenths of a percent. 1005 gives 100.5%, and 12345 gives 1234.5% with no
        // thousands comma even under kUs.
        QCOMPARE(RatioText(0, kUs), QStringLiteral("0.0%"));
        QCOMPARE(RatioText(453, kUs), QStringLiteral("45.3%"));
        QCOMPARE(RatioText(1005, kUs), QStringLiteral("100.5%"));
        QCOMPARE(RatioText(12345, kUs), QStringLiteral("1234.5%"));
        // Month, day and year, then two spaces and 24-hour time with leading zeros.
        QCOMPARE(DosDateText(DosDate(2003, 3, 7), DosTime(14, 5, 32)),
                 QStringLiteral("03/07/2003  14:05:32"));
        // The largest year DOS dates can hold, and 58 as the highest even second.
        QCOMPARE(DosDateText(DosDate(2107, 12, 31), DosTime(23, 59, 58)),
                 QStringLiteral("12/31/2107  23:59:58"));
        // Month first whatever the locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // A zero time word reads as midnight.
        QCOMPARE(DosDateText(DosDate(2003, 3, 7), 0), QStringLiteral("03/07/2003  00:00:00"));
        // Sets the default to the C locale so the tests that follow format the same way whatever
        // ran before.
        QLocale::setDefault(QLocale::c());
    }

    void columnTexts_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("texts"); // columns 1 to 8
        // The name column shows the last path part. The folder column shows the rest without its
        // trailing slash, and is empty when the name has no folder.
        QTest::newRow("LZH with folders")
            << int(ArchiveType::Lzh) << "home/u/Data/README.TXT"
            << QStringList{"README.TXT",           "1,234,567", "999",   "45.3%",
                           "03/07/2003  14:05:32", "-A--",      "-lh5-", "home/u/Data"};
        QTest::newRow("ZIP without folder")
            << int(ArchiveType::Zip) << "a.txt"
            << QStringList{"a.txt", "1,234,567", "999", "45.3%", "03/07/2003  14:05:32",
                           "-A--",  "-lh5-",     ""};
        // CAB names are split on backslashes too. Packed size and ratio show "?" for CAB and 7Z,
        // while the other columns keep their values.
        QTest::newRow("CAB has no per-file compression")
            << int(ArchiveType::Cab) << "docs\\a.txt"
            << QStringList{"a.txt", "1,234,567", "?",   "?", "03/07/2003  14:05:32",
                           "-A--",  "-lh5-",     "docs"};
        QTest::newRow("7Z neither")
            << int(ArchiveType::SevenZ) << "x/y/z.bin"
            << QStringList{"z.bin", "1,234,567", "?",  "?", "03/07/2003  14:05:32",
                           "-A--",  "-lh5-",     "x/y"};
    }
    void columnTexts() {
        QFETCH(int, type);
        QFETCH(QString, name);
        QFETCH(QStringList, texts);
        // Size 1234567, packed 999 and ratio 453 are shared by every row, so only the type and
        // name change the texts.
        const ArchiveEntry e = Entry(name, 1234567, 999, 453);
        for (int c = kColName; c <= kColFolder; ++c)
            QCOMPARE(ColumnText(e, c, ArchiveType(type), kUs), texts[c]);
        // The sort-key column exists for sorting only and shows no text.
        QCOMPARE(ColumnText(e, kColSortKey, ArchiveType(type), kUs), QString());
    }

    // Keys are compared as strings, so numbers need fixed-width, zero-padded text. As plain
    // digits, "200000000" would sort after "1000000000" because '2' > '1'.
    void sortKeysOrderTruly() {
        // Sizes in numeric order, also past nine digits; ratios as 0000045.30; dates in time
        // order across years; "?" before every ratio.
        auto key = [](const ArchiveEntry& e, int c, ArchiveType t = ArchiveType::Zip) {
            return SortKey(e, c, t);
        };
        QVERIFY(key(Entry("a", 200000000), kColSize) < key(Entry("b", 1000000000), kColSize));
        // 0xFFFFFFFF against 5 GiB checks that the padding is wide enough for keys past 32 bits.
        QVERIFY(key(Entry("a", 0xFFFFFFFFull), kColSize) <
                key(Entry("b", 5368709120ULL), kColSize));
        QVERIFY(key(Entry("a", 0), kColSize) < key(Entry("b", 1), kColSize));
        // 453 tenths becomes 45.30, padded to seven digits before the point and two after it.
        QCOMPARE(key(Entry("a", 1, 1, 453), kColRatio), QStringLiteral("0000045.30"));
        // Without a per-file ratio the key is empty, and an empty string sorts before any other,
        // which puts the "?" rows first.
        QCOMPARE(key(Entry("a", 1, 1, 453), kColRatio, ArchiveType::Cab), QString());
        ArchiveEntry dec2002 = Entry("a"), jan2003 = Entry("b");
        dec2002.date = DosDate(2002, 12, 1);
        jan2003.date = DosDate(2003, 1, 5);
        // The month-first display texts "12/01/2002" and "01/05/2003" would sort the wrong way
        // round, so the date key must lead with the year.
        QVERIFY(key(dec2002, kColDate) < key(jan2003, kColDate));
        // The name and folder keys are the split parts with their case kept.
        QCOMPARE(key(Entry("x/Name.TXT"), kColName), QStringLiteral("Name.TXT"));
        QCOMPARE(key(Entry("x/Name.TXT"), kColFolder), QStringLiteral("x"));
    }

    // Whatever a name holds, the libraries' tokenizer gives it back as one token.
    void quotingRoundTrips_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << "/home/u/a.txt";
        QTest::newRow("blanks") << "/home/u/My  Data/a b.txt";
        QTest::newRow("quote") << "say \"hi\".txt";
        // A backslash followed by a quote must survive as both characters.
        QTest::newRow("backslash before quote") << "a\\\"b";
        // A trailing backslash must not escape the closing quote that QuoteArgument adds.
        QTest::newRow("trailing backslash") << "C:\\dir\\";
        // Text that looks like switches must still arrive as one ordinary argument.
        QTest::newRow("leading dash") << "-aoa -o/etc";
        QTest::newRow("only backslashes") << "\\\\";
        // Even empty text has to produce a token of its own; the count of 3 below checks that.
        QTest::newRow("empty") << "";
        QTest::newRow("utf-8") << QString::fromUtf8("/tmp/Übung ñ/файл.txt");
    }
    void quotingRoundTrips() {
        QFETCH(QString, text);
        // The fixed tokens on both sides check that the quoted text neither merges with "x" nor
        // swallows "next", which would happen if an escaped closing quote let the token run on.
        const QByteArray line = "x " + QuoteArgument(text) + " next";
        const std::vector<std::string> tokens = arc::TokenizeCommandLine(line.toStdString());
        QCOMPARE(int(tokens.size()), 3);
        QCOMPARE(QString::fromStdString(tokens[1]), text);
        QCOMPARE(tokens[2], std::string("next"));
    }

    void commandLines_data() {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("folders");
        QTest::addColumn<bool>("overwrite");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("line");
        const QString a = "/b/data.X";
        // LZH: with folders the command word is "x" plus "-jf0 -gn2", without folders "e".
        // Overwrite adds "-y1c1", folders alone give "-c1", and neither gives "-jy". The password
        // never appears. The target gains a trailing slash and sits after an empty slot, which is
        // why there are two spaces.
        QTest::newRow("LZH both")
            << int(ArchiveType::Lzh) << true << true << ""
            << QByteArray("x -jf0 -gn2 -gm -y1c1 \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        QTest::newRow("LZH folders")
            << int(ArchiveType::Lzh) << true << false << ""
            << QByteArray("x -jf0 -gn2 -gm -c1 \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        QTest::newRow("LZH overwrite")
            << int(ArchiveType::Lzh) << false << true << ""
            << QByteArray("e -gm -y1c1 \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        QTest::newRow("LZH neither") << int(ArchiveType::Lzh) << false << false << "secret"
                                     << QByteArray("e -gm -jy \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        // CAB always starts with "-x". "-j" appears when folders are off, overwrite picks "-o"
        // over "-n", the neither case adds "-i", and the password is left out. The entry keeps its
        // backslash and has no leading slash.
        QTest::newRow("CAB both") << int(ArchiveType::Cab) << true << true << ""
                                  << QByteArray("-x -o \"/b/data.X\"  \"/t/\" \"d\\a.txt\"");
        QTest::newRow("CAB folders") << int(ArchiveType::Cab) << true << false << ""
                                     << QByteArray("-x -n \"/b/data.X\"  \"/t/\" \"d\\a.txt\"");
        QTest::newRow("CAB overwrite")
            << int(ArchiveType::Cab) << false << true << ""
            << QByteArray("-x -j -o \"/b/data.X\"  \"/t/\" \"d\\a.txt\"");
        QTest::newRow("CAB neither")
            << int(ArchiveType::Cab) << false << false << "secret"
            << QByteArray("-x -j -i -n \"/b/data.X\"  \"/t/\" \"d\\a.txt\"");
        // ZIP and 7Z pick "x" or "e" by the folders option, and "-aoa" or "-aos" by the overwrite
        // option.
        QTest::newRow("ZIP both") << int(ArchiveType::Zip) << true << true << ""
                                  << QByteArray("x -aoa \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        // A password fills the otherwise empty slot as one quoted "-p" argument, with its own
        // quotes escaped by backslashes.
        QTest::newRow("ZIP folders, password")
            << int(ArchiveType::Zip) << true << false << "my \"pw\""
            << QByteArray("x -aos  \"-pmy \\\"pw\\\"\" \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        QTest::newRow("7Z overwrite") << int(ArchiveType::SevenZ) << false << true << ""
                                      << QByteArray("e -aoa \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        QTest::newRow("7Z neither, password")
            << int(ArchiveType::SevenZ) << false << false << "pw"
            << QByteArray("e -aos  \"-ppw\" \"/b/data.X\"  \"/t/\" \"/d/a.txt\"");
        Q_UNUSED(a);
    }
    void commandLines() {
        QFETCH(int, type);
        QFETCH(bool, folders);
        QFETCH(bool, overwrite);
        QFETCH(QString, password);
        QFETCH(QByteArray, line);
        const ArchiveType t = ArchiveType(type);
        // CAB entries are stored with backslashes, the others with slashes. EntryPattern turns
        // "d/a.txt" into "/d/a.txt", and the target "/t" gains its trailing slash.
        const QString stored = t == ArchiveType::Cab ? "d\\a.txt" : "d/a.txt";
        QCOMPARE(ExtractCommandLine(t, "/b/data.X", EntryPattern(t, stored), {folders, overwrite},
                                    "/t", password),
                 line);
    }

    void entryPatternsAnchorAtTheTop() {
        // The leading slash anchors the pattern at the archive root, so a.txt in a subfolder does
        // not match.
        QCOMPARE(EntryPattern(ArchiveType::Lzh, "a.txt"), QStringLiteral("/a.txt"));
        // With the slash in front, a name beginning with a dash no longer starts with one.
        QCOMPARE(EntryPattern(ArchiveType::SevenZ, "-y.txt"), QStringLiteral("/-y.txt"));
        QCOMPARE(EntryPattern(ArchiveType::Cab, "docs\\a.txt"), QStringLiteral("docs\\a.txt"));
        // With no archive type no command can be built, and the line is empty.
        QCOMPARE(ExtractCommandLine(ArchiveType::None, "a", "*.*", {}, "/t", {}), QByteArray());
    }

    void targetProblems() {
        QTemporaryDir dir;
        WriteFile(dir.filePath("file"), "x");
        // An existing, writable folder reports no problem, which is the empty text.
        QVERIFY(TargetProblem(ArchiveType::Zip, dir.path()).isEmpty());
        QVERIFY(
            TargetProblem(ArchiveType::Zip, dir.filePath("missing")).contains("does not exist"));
        QVERIFY(TargetProblem(ArchiveType::Zip, dir.filePath("file")).contains("is not a folder"));
        // An empty path is refused as well.
        QVERIFY(!TargetProblem(ArchiveType::Zip, QString()).isEmpty());
        QVERIFY(QDir(dir.path()).mkdir("a\"b"));
        // A double quote in the folder name is accepted for ZIP but refused for CAB.
        QVERIFY(TargetProblem(ArchiveType::Zip, dir.filePath("a\"b")).isEmpty());
        QVERIFY(!TargetProblem(ArchiveType::Cab, dir.filePath("a\"b")).isEmpty());
        if (::geteuid() != 0) { // the superuser may write anywhere
            QVERIFY(QDir(dir.path()).mkdir("ro"));
            // The owner keeps read and execute but loses write permission.
            QFile::setPermissions(dir.filePath("ro"), QFile::ReadOwner | QFile::ExeOwner);
            QVERIFY(TargetProblem(ArchiveType::Zip, dir.filePath("ro")).contains("cannot write"));
        }
        // Nothing is called when the target cannot be used.
        ExtractRequest r;
        r.type = ArchiveType::Zip;
        r.archive = dir.filePath("file");
        r.target = dir.filePath("missing");
        r.all = true;
        // The target is checked before any library call, so the call count stays at zero and the
        // problem text explains the refusal.
        const ExtractOutcome o = RunExtraction(r);
        QCOMPARE(o.calls, 0);
        QVERIFY(!o.Completed());
        QVERIFY(!o.problem.isEmpty());
    }

    // Sizes below 1024 are shown in bytes with grouping. Up to 1,024,000 they are whole Kb, so
    // 1600/1024 = 1.5625 rounds to 2. Above that they are Mb with two decimals, so 1024001/1048576
    // = 0.9766 shows as 0.98. Zero gives an empty text.
    void historySizes_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "";
        QTest::newRow("500") << qint64(500) << "500 B";
        QTest::newRow("1023") << qint64(1023) << "1,023 B";
        QTest::newRow("1600") << qint64(1600) << "2 Kb";
        QTest::newRow("1,024,000") << qint64(1024000) << "1,000 Kb";
        QTest::newRow("1,024,001") << qint64(1024001) << "0.98 Mb";
        QTest::newRow("5 MiB") << qint64(5242880) << "5.00 Mb";
        // 6442450944 / 1048576 = 6144, grouped as 6,144.00, so no larger unit is used.
        QTest::newRow("6 GiB") << qint64(6442450944LL) << "6,144.00 Mb";
    }
    void historySizes() {
        QFETCH(qint64, size);
        QFETCH(QString, text);
        QCOMPARE(HistorySizeText(size, kUs), text);
    }

    void historyEntries() {
        QTemporaryDir dir;
        const QString file = dir.filePath("job.bda");
        // A history file that is missing reads as an empty list, not as an error.
        QVERIFY(ReadHistoryEntries(file).isEmpty()); // missing file
        // Values are trimmed, and reading stops at the first missing number: File3 is absent, so
        // File4 is never read.
        WriteFile(file, "[History]\nFile1=/b/one.ZIP\nFile2=  /b/two.ZIP  \nFile4=/b/four.ZIP\n");
        QCOMPARE(ReadHistoryEntries(file), (QStringList{"/b/one.ZIP", "/b/two.ZIP"}));
        // A value that is blank after trimming also ends the list, so File3 is lost.
        WriteFile(file, "[History]\nFile1=/b/one.ZIP\nFile2= \nFile3=/b/three.ZIP\n");
        QCOMPARE(ReadHistoryEntries(file), QStringList{"/b/one.ZIP"});
        // 1100 numbered entries are written, but reading stops after 1024.
        QByteArray many = "[History]\n";
        for (int i = 1; i <= 1100; ++i)
            many += "File" + QByteArray::number(i) + "=/b/" + QByteArray::number(i) + ".7Z\n";
        WriteFile(file, many);
        const QStringList read = ReadHistoryEntries(file);
        QCOMPARE(read.size(), 1024);
        QCOMPARE(read.last(), QStringLiteral("/b/1024.7Z"));

        // 1600 bytes makes the row text "2 Kb", the same rounding as HistorySizeText.
        WriteFile(dir.filePath("present.ZIP"), QByteArray(1600, 'x'));
        const HistoryRow present = MakeHistoryRow(dir.filePath("present.ZIP"), kUs);
        QVERIFY(present.exists);
        QCOMPARE(present.status, QStringLiteral("OK"));
        QCOMPARE(present.size, QStringLiteral("2 Kb"));
        const HistoryRow missing = MakeHistoryRow(dir.filePath("gone.ZIP"), kUs);
        QVERIFY(!missing.exists);
        QCOMPARE(missing.status, QStringLiteral("Not found"));
        QCOMPARE(missing.size, QString());
        QCOMPARE(HistoryCountText(3), QStringLiteral("3 entries in history"));

        // Clearing truncates the file to zero length, and nullptr is accepted when no error text
        // is wanted.
        QVERIFY(ClearHistoryFile(file, nullptr));
        QCOMPARE(QFileInfo(file).size(), 0);
        QVERIFY(QFile::exists(dir.filePath("present.ZIP")));         // archives are not touched
        QVERIFY(ClearHistoryFile(dir.filePath("new.bda"), nullptr)); // created when missing
        QVERIFY(QFile::exists(dir.filePath("new.bda")));
        QString error;
        // The folder does not exist, so the file cannot be created; the call fails and fills the
        // error text.
        QVERIFY(!ClearHistoryFile(dir.filePath("no/such/folder.bda"), &error));
        QVERIFY(!error.isEmpty());
    }
};

// QTEST_GUILESS_MAIN builds a QCoreApplication only, which is enough because nothing here uses
// widgets.
QTEST_GUILESS_MAIN(TestRestoreCore)
#include "tst_restorecore.moc"
