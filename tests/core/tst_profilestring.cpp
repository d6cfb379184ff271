// The INI module: read and write rules, and damaged files.
#include "TestSupport.h"
#include "platform/ProfileString.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace platform;

namespace {

} // namespace

// Qt Test runs each private slot below as a test case; a slot named X_data supplies rows that
// QFETCH reads in slot X, which then runs once per row.
class TestProfileString : public QObject {
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void readMissingFileGivesDefault();
    void cutNeverSplitsUtf8_data();
    void cutNeverSplitsUtf8();
    void write_data();
    void write();
    void writeRefusesStructureBreakingText();
    void writeFailsInMissingFolder();
    void writeKeepsPermissionsAndLeavesNoTemporary();
    void writeFollowsSymlink();
    void damagedFilesKeepEveryByte();
    void documentBatchesWrites();
};

void TestProfileString::read_data() {
    // Each row writes content into a fresh file and expects ReadProfileBytes to return expected,
    // with "default" passed as the fallback so rows for absent entries expect exactly that text.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("plain") << QByteArray("[Config]\nName=abc\n") << QByteArray("Config")
                           << QByteArray("Name") << QByteArray("abc");
    // Section and key names match case-insensitively in both directions: the file says CONFIG and
    // Targetdir, while the lookup asks for config and TargetDir.
    QTest::newRow("names ignore case") << QByteArray("[CONFIG]\nTargetdir=x\n")
                                       << QByteArray("config") << QByteArray("TargetDir")
                                       << QByteArray("x");
    // Blanks and tabs around the value are dropped but the inner blank survives, so " v w \t"
    // reads "v w".
    QTest::newRow("value trimmed") << QByteArray("[A]\nk =  v w \t\n") << QByteArray("A")
                                   << QByteArray("k") << QByteArray("v w");
    // A value made only of blanks reads as an empty array, not as the default, because the key
    // exists and the fallback is not used.
    QTest::newRow("blanks read empty") << QByteArray("[A]\nk=   \n") << QByteArray("A")
                                       << QByteArray("k") << QByteArray();
    QTest::newRow("missing key") << QByteArray("[A]\nk=1\n") << QByteArray("A")
                                 << QByteArray("q") << QByteArray("default");
    QTest::newRow("missing section") << QByteArray("[A]\nk=1\n") << QByteArray("B")
                                     << QByteArray("k") << QByteArray("default");
    // A key counts only inside its own section, so k under [B] does not answer a lookup in [A].
    QTest::newRow("key of another section") << QByteArray("[A]\nx=1\n[B]\nk=2\n")
                                            << QByteArray("A") << QByteArray("k")
                                            << QByteArray("default");
    // CRLF and lone CR both end lines, so the second key m is found in either file.
    QTest::newRow("CRLF") << QByteArray("[A]\r\nk=v\r\nm=w\r\n") << QByteArray("A")
                          << QByteArray("m") << QByteArray("w");
    QTest::newRow("CR only") << QByteArray("[A]\rk=v\rm=w\r") << QByteArray("A")
                             << QByteArray("m") << QByteArray("w");
    QTest::newRow("no final newline") << QByteArray("[A]\nk=v") << QByteArray("A")
                                      << QByteArray("k") << QByteArray("v");
    QTest::newRow("equals in value") << QByteArray("[A]\nk=a=b\n") << QByteArray("A")
                                     << QByteArray("k") << QByteArray("a=b");
    // The explicit length keeps the embedded NUL in the file; the reader stops the value at it, so
    // "ab" comes back and "cd" is lost.
    QTest::newRow("NUL ends the value")
        << QByteArray("[A]\nk=ab\0cd\nm=2\n", 15) << QByteArray("A") << QByteArray("k")
        << QByteArray("ab");
    // A header missing its closing bracket still opens section A.
    QTest::newRow("header without ]") << QByteArray("[A\nk=v\n") << QByteArray("A")
                                      << QByteArray("k") << QByteArray("v");
    // A line with no '=' is passed over and does not end the section.
    QTest::newRow("line without =") << QByteArray("[A]\ngarbage\nk=v\n") << QByteArray("A")
                                    << QByteArray("k") << QByteArray("v");
    // Bytes that are not valid UTF-8, before the header and on a line of their own, neither hide
    // the key nor alter its multi-byte value, which reads back byte for byte.
    QTest::newRow("invalid UTF-8 around")
        << QByteArray("\xef\xbb\xbf[A]\n\x80\x81\xff\nk=\xc3\xa9t\xc3\xa9\n") << QByteArray("A")
        << QByteArray("k") << QByteArray("\xc3\xa9t\xc3\xa9");
    // Reads cap a value at 254 bytes, so 300 'x' come back as 254.
    QTest::newRow("cut to 254") << QByteArray("[A]\nk=" + QByteArray(300, 'x') + "\n")
                                << QByteArray("A") << QByteArray("k") << QByteArray(254, 'x');
    // A line of 1 << 20 = 1,048,576 bytes before the key must not stop the reader from reaching k
    // on the next line.
    QTest::newRow("very long line before")
        << QByteArray("[A]\nz=" + QByteArray(1 << 20, 'y') + "\nk=v\n") << QByteArray("A")
        << QByteArray("k") << QByteArray("v");
}

void TestProfileString::read() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, expected);
    // QTemporaryDir deletes its folder and everything in it when it goes out of scope, so each row
    // starts from an empty folder.
    QTemporaryDir dir;
    const QString file = dir.filePath("t.ini");
    WriteTestFile(file, content);
    QCOMPARE(ReadProfileBytes(file, section, key, "default"), expected);
}

void TestProfileString::readMissingFileGivesDefault() {
    QTemporaryDir dir;
    // The second call omits the default and gets an empty string; its path also lies in a folder
    // that does not exist, which reads the same as a missing file.
    QCOMPARE(ReadProfileString(dir.filePath("none.ini"), "A", "k", "d"), QString("d"));
    QCOMPARE(ReadProfileString(dir.filePath("none/x.ini"), "A", "k"), QString());
}

void TestProfileString::cutNeverSplitsUtf8_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expectedSize");
    // 253 ASCII bytes then a 2-byte sequence: the sequence would end at 255, so it goes.
    QTest::newRow("2-byte across") << QByteArray(253, 'a') + "\xc3\xa9" << 253;
    // 252 'a' plus two bytes ends exactly at 254, so the sequence stays and the trailing 'b',
    // which would be byte 255, is cut, giving 254.
    QTest::newRow("2-byte fits") << QByteArray(252, 'a') + "\xc3\xa9" + "b" << 254;
    // 252 + 3 = 255 > 254, so the whole three-byte sequence goes, leaving 252.
    QTest::newRow("3-byte across") << QByteArray(252, 'a') + "\xe2\x82\xac" << 252;
    // 251 + 4 = 255 > 254, so the four-byte sequence goes, leaving 251.
    QTest::newRow("4-byte across") << QByteArray(251, 'a') + "\xf0\x9f\x98\x80" << 251;
    // Continuation bytes with no lead byte form no sequence to protect, so the cut falls at
    // exactly 254.
    QTest::newRow("stray continuations kept") << QByteArray(300, '\x80') << 254;
}

void TestProfileString::cutNeverSplitsUtf8() {
    QFETCH(QByteArray, value);
    QFETCH(int, expectedSize);
    // Comparing against value.left checks that CutUtf8 returns a prefix of its input, so it only
    // drops bytes from the end.
    const QByteArray cut = CutUtf8(value, kProfileValueMax);
    QCOMPARE(cut.size(), expectedSize);
    QCOMPARE(cut, value.left(expectedSize));
}

void TestProfileString::write_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("after");

    // Each row starts from before, where an empty array means no file at all, and expects after
    // byte for byte once the key is written.
    QTest::newRow("creates file") << QByteArray() << QByteArray("Config") << QByteArray("k")
                                  << QByteArray("v") << QByteArray("[Config]\nk=v\n");
    // Section "a" and key "K" match [A] and k; the line keeps the file's spelling "k" and its
    // place between a and z.
    QTest::newRow("replaces in place")
        << QByteArray("[A]\na=1\nk=old\nz=2\n") << QByteArray("a") << QByteArray("K")
        << QByteArray("new") << QByteArray("[A]\na=1\nk=new\nz=2\n");
    // A new key goes after the last key of its section, ahead of the blank line that separates it
    // from [B].
    QTest::newRow("appends to its section")
        << QByteArray("[A]\na=1\n\n[B]\nb=2\n") << QByteArray("A") << QByteArray("k")
        << QByteArray("v") << QByteArray("[A]\na=1\nk=v\n\n[B]\nb=2\n");
    // A missing section is appended at the end of the file with no blank line before it.
    QTest::newRow("appends missing section")
        << QByteArray("[A]\na=1\n") << QByteArray("B") << QByteArray("k") << QByteArray("v")
        << QByteArray("[A]\na=1\n[B]\nk=v\n");
    // The new line copies the file's CRLF ending instead of using LF.
    QTest::newRow("keeps CRLF") << QByteArray("[A]\r\na=1\r\n") << QByteArray("A")
                                << QByteArray("k") << QByteArray("v")
                                << QByteArray("[A]\r\na=1\r\nk=v\r\n");
    // The unterminated last line first gets a newline, and k=v follows it.
    QTest::newRow("last line without newline")
        << QByteArray("[A]\na=1") << QByteArray("A") << QByteArray("k") << QByteArray("v")
        << QByteArray("[A]\na=1\nk=v\n");
    // An empty value leaves "k=" rather than removing the key.
    QTest::newRow("empty value") << QByteArray("[A]\nk=x\n") << QByteArray("A")
                                 << QByteArray("k") << QByteArray()
                                 << QByteArray("[A]\nk=\n");
}

void TestProfileString::write() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString file = dir.filePath("t.ini");
    // An empty before creates no file, so the "creates file" row writes into a folder without
    // t.ini.
    if (!before.isEmpty())
        WriteTestFile(file, before);
    QVERIFY(WriteProfileBytes(file, section, key, value));
    QCOMPARE(ReadTestFile(file), after);
    // The reader trims values, so the round trip is compared with value.trimmed(); for these rows
    // that equals value.
    QCOMPARE(ReadProfileBytes(file, section, key), value.trimmed());
}

void TestProfileString::writeRefusesStructureBreakingText() {
    QTemporaryDir dir;
    const QString file = dir.filePath("t.ini");
    WriteTestFile(file, "[A]\nk=1\n");
    // Each refusal must leave the file untouched, as the final comparison checks after all five
    // attempts: a line break or NUL in the value, '=' in the key, ']' in the section, or an empty
    // section.
    QVERIFY(!WriteProfileBytes(file, "A", "k", "two\nlines"));
    QVERIFY(!WriteProfileBytes(file, "A", "k", QByteArray("nul\0", 4)));
    QVERIFY(!WriteProfileBytes(file, "A", "a=b", "v"));
    QVERIFY(!WriteProfileBytes(file, "A]", "k", "v"));
    QVERIFY(!WriteProfileBytes(file, "", "k", "v"));
    QCOMPARE(ReadTestFile(file), QByteArray("[A]\nk=1\n"));
}

void TestProfileString::writeFailsInMissingFolder() {
    QTemporaryDir dir;
    const QString file = dir.filePath("missing/t.ini");
    // The write does not create the missing folder, and the failed write leaves no file behind.
    QVERIFY(!WriteProfileString(file, "A", "k", "v"));
    QVERIFY(!QFile::exists(file));
}

void TestProfileString::writeKeepsPermissionsAndLeavesNoTemporary() {
    QTemporaryDir dir;
    const QString file = dir.filePath("t.ini");
    // OwnerOnly shapes a newly created file, which gets mode 0600.
    QVERIFY(WriteProfileBytes(file, "A", "k", "v", NewFileAccess::OwnerOnly));
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    ::chmod(QFile::encodeName(file).constData(), 0640);
    // A rewrite of the existing file keeps the 0640 set by chmod instead of applying a mode of its
    // own.
    QVERIFY(WriteProfileString(file, "A", "k", "w"));
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0640);
    // QDir::Hidden makes dot-files count too, so a leftover temporary file of any name would show
    // up beside t.ini.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"t.ini"});
}

void TestProfileString::writeFollowsSymlink() {
    QTemporaryDir dir;
    const QString real = dir.filePath("real.ini");
    WriteTestFile(real, "[A]\nk=1\n");
    QVERIFY(QFile::link(real, dir.filePath("link.ini")));
    // The write goes through the link into real.ini, and link.ini is still a link afterwards
    // rather than a regular file replacing it.
    QVERIFY(WriteProfileString(dir.filePath("link.ini"), "A", "k", "2"));
    QCOMPARE(ReadTestFile(real), QByteArray("[A]\nk=2\n"));
    QVERIFY(QFileInfo(dir.filePath("link.ini")).isSymLink());
}

void TestProfileString::damagedFilesKeepEveryByte() {
    // Garbage, NULs, lone CRs, a header without "]" and a long line: a write elsewhere in the
    // file must keep all of it byte for byte.
    QByteArray garbage;
    // The multiplier is odd, so every 256 consecutive i give each byte value once; the 4096 bytes
    // therefore include NUL, CR and LF among all others.
    for (int i = 0; i < 4096; ++i)
        garbage.append(char((i * 7919) & 0xFF));
    // The only regular entry is k=1 in [Config] at the very end; everything before it must survive
    // a rewrite.
    const QByteArray damaged = QByteArray("\xef\xbb\xbf[Broken\rkey without equals\r", 33) +
                               QByteArray("x=\0\0\0y\n", 7) + garbage + "\n" +
                               QByteArray(70000, 'L') + "\n[Config]\nk=1\n";
    QTemporaryDir dir;
    const QString file = dir.filePath("t.ini");
    WriteTestFile(file, damaged);
    QVERIFY(WriteProfileString(file, "Config", "k", "2"));
    QByteArray expected = damaged;
    // damaged ends in "k=1\n", so size() - 2 is the index of '1', and the expected file differs
    // from damaged only there.
    expected.replace(expected.size() - 2, 1, "2");
    QCOMPARE(ReadTestFile(file), expected);
    // A section absent from the file is appended after all existing bytes, so the file must still
    // start with the whole of expected.
    QVERIFY(WriteProfileString(file, "Other", "n", "3"));
    QVERIFY(ReadTestFile(file).startsWith(expected));
    // The appended key reads back despite the damaged lines before it.
    QCOMPARE(ReadProfileString(file, "Other", "n"), QString("3"));
}

void TestProfileString::documentBatchesWrites() {
    QTemporaryDir dir;
    const QString file = dir.filePath("t.ini");
    // Load succeeds for a file that does not exist yet, giving an empty document.
    std::optional<IniDocument> doc = IniDocument::Load(file);
    QVERIFY(doc);
    QVERIFY(doc->Write("A", "one", "1"));
    QVERIFY(doc->Write("B", "two", "2"));
    // "a" and "ONE" match A and one case-insensitively, so the value becomes 11 while the first
    // spelling of section and key stays.
    QVERIFY(doc->Write("a", "ONE", "11"));
    // Write changes the document only in memory; nothing reaches the disk until Save.
    QVERIFY(!QFile::exists(file));
    QVERIFY(doc->Save(file));
    // Sections appear in the order they were first written, with no blank line between them.
    QCOMPARE(ReadTestFile(file), QByteArray("[A]\none=11\n[B]\ntwo=2\n"));
}

QTEST_GUILESS_MAIN(TestProfileString)
#include "tst_profilestring.moc"
