// The list of the search across a job's archives: rows and texts for versions found, missing
// and unreadable archives (a damaged one keeps what was read before the damage), the choice
// a row stands for, and the summary line.
#include "restore/SearchResultsModel.h"

#include <QTest>

// Fills a search results model with four archive outcomes and checks its rows, texts, choices and
// summary.
class TestSearchResults : public QObject {
    Q_OBJECT
private slots:
    void rowsAndTexts();
};

void TestSearchResults::rowsAndTexts() {
    // The C locale fixes the group separator, so 1234567 shows as "1,234,567", and fixes the date
    // text.
    QLocale::setDefault(QLocale::c());
    SearchResultsModel model;
    const QDateTime made(QDate(2026, 3, 4), QTime(9, 5, 7));
    // The first archive lists two entries and gives two rows. The archive that found nothing gives
    // none. The missing archive gives one row. The unreadable archive gives its entry read before
    // the error plus one error row.
    ArchiveSearchResult listed{3,
                               "/b/s0905.ZIP",
                               made,
                               ArchiveSearchResult::Status::Listed,
                               {},
                               {FoundEntry{"home/u/a.txt", "home/u/a.txt", 1234567, {}},
                                FoundEntry{"home/u/sub/a.txt", "home/u\\sub\\a.txt", 0, {}}}};
    ArchiveSearchResult nothing{2, "/b/s0904.ZIP", made, ArchiveSearchResult::Status::Listed, {},
                                {}};
    ArchiveSearchResult missing{1, "/b/s0903.ZIP", {}, ArchiveSearchResult::Status::Missing, {},
                                {}};
    ArchiveSearchResult damaged{4,
                                "/b/s0906.ZIP",
                                made,
                                ArchiveSearchResult::Status::Unreadable,
                                "the listing stopped at an error (code 0x8017)",
                                {FoundEntry{"a.txt", "a.txt", 5, {}}}};
    for (const auto& r : {listed, nothing, missing, damaged})
        model.Add(r);

    // 2 + 0 + 1 + 2 = 5 rows.
    QCOMPARE(model.rowCount(), 5);
    auto text = [&](int row, int column) {
        return model.data(model.index(row, column)).toString();
    };
    QCOMPARE(text(0, SearchResultsModel::kArchive), QString("s0905.ZIP"));
    // The archive column shows only the file name; the tooltip on column 0 carries the full path.
    QCOMPARE(model.data(model.index(0, 0), Qt::ToolTipRole).toString(), QString("/b/s0905.ZIP"));
    QCOMPARE(text(0, SearchResultsModel::kDate), QString("2026-03-04 09:05"));
    QCOMPARE(text(0, SearchResultsModel::kEntry), QString("home/u/a.txt"));
    QCOMPARE(text(0, SearchResultsModel::kSize), QString("1,234,567"));
    QCOMPARE(text(1, SearchResultsModel::kSize), QString("0"));
    QCOMPARE(text(2, SearchResultsModel::kArchive), QString("s0903.ZIP"));
    // A missing archive has no date or size, and its entry column holds the notice instead.
    QCOMPARE(text(2, SearchResultsModel::kDate), QString());
    QCOMPARE(text(2, SearchResultsModel::kEntry),
             QString("Archive not found: it may be deleted or moved"));
    QCOMPARE(text(2, SearchResultsModel::kSize), QString());
    QCOMPARE(text(3, SearchResultsModel::kEntry), QString("a.txt"));
    QCOMPARE(text(4, SearchResultsModel::kEntry),
             QString("Archive could not be read: the listing stopped at an error (code 0x8017)"));

    // ChoiceAt returns nothing for the missing row, for the error row and for a row past the end.
    // The entry name keeps the backslashes it was stored with.
    QCOMPARE(model.ChoiceAt(1)->archive, QString("/b/s0905.ZIP"));
    QCOMPARE(model.ChoiceAt(1)->entry.name, QString("home/u\\sub\\a.txt"));
    QCOMPARE(model.ChoiceAt(3)->archive, QString("/b/s0906.ZIP"));
    QVERIFY(!model.ChoiceAt(2));
    QVERIFY(!model.ChoiceAt(4));
    QVERIFY(!model.ChoiceAt(5));
    // The found entries are counted as versions, 2 + 0 + 1 = 3, and this includes the one read
    // from the damaged archive. Missing and unreadable archives still count among the 4.
    QCOMPARE(model.Summary(), QString("3 versions in 4 archives (1 missing, 1 unreadable)"));

    model.Clear();
    QCOMPARE(model.rowCount(), 0);
    model.Add(nothing);
    // With one archive the word is singular, and the parenthesis is left out when nothing is
    // missing or unreadable.
    QCOMPARE(model.Summary(), QString("0 versions in 1 archive"));
}

QTEST_GUILESS_MAIN(TestSearchResults)
#include "tst_searchresults.moc"
