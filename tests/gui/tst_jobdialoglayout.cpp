// The job dialog's layout for each archive type: every text fits its widget, every widget lies
// inside the window, and both time controls are shown at least as large as they ask. Run at
// scale 1 and (a second registration) at QT_SCALE_FACTOR=2. With TAVRO_SCREENSHOT_DIR set, it
// also saves a picture of each state there.
#include "ControlHost.h"
#include "JobDialog.h"
#include "JobDialogSample.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QtTest>

class TestJobDialogLayout : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { JobDialog::ControlFolder() = QStringLiteral(HOURDIAL_FOLDER); }
    void nothingClipped_data();
    void nothingClipped();
};

void TestJobDialogLayout::nothingClipped_data() {
    QTest::addColumn<QString>("type");
    for (const char* t : {"LZH", "CAB", "ZIP", "7Z"})
        QTest::newRow(t) << QString::fromLatin1(t);
}

void TestJobDialogLayout::nothingClipped() {
    QFETCH(QString, type);
    BackupJob job = SampleJob(type);
    JobDialog d(job, false);
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));

    const QRect inside = d.rect();
    int checked = 0;
    for (QWidget* w : d.findChildren<QWidget*>()) {
        if (!w->isVisible() || w->objectName().isEmpty())
            continue;
        // The time controls' own boxes are the control's business (tested with the control).
        if (qobject_cast<ControlHost*>(w->parentWidget()) || w->objectName() == u"HourDial")
            continue;
        const QRect r(w->mapTo(&d, QPoint(0, 0)), w->size());
        QVERIFY2(inside.contains(r), qPrintable(w->objectName() + QStringLiteral(" lies outside")));
        auto* label = qobject_cast<QLabel*>(w);
        const bool text = (label && !label->wordWrap()) || qobject_cast<QAbstractButton*>(w) ||
                          qobject_cast<QComboBox*>(w);
        if (label && label->wordWrap()) {
            QVERIFY2(w->height() >= label->heightForWidth(w->width()),
                     qPrintable(w->objectName() + QStringLiteral(" is cut")));
        } else if (text) {
            const QSize hint = w->sizeHint();
            QVERIFY2(w->width() >= hint.width() && w->height() >= hint.height(),
                     qPrintable(QStringLiteral("%1 is %2x%3, needs %4x%5")
                                    .arg(w->objectName())
                                    .arg(w->width())
                                    .arg(w->height())
                                    .arg(hint.width())
                                    .arg(hint.height())));
        }
        ++checked;
    }
    QVERIFY(checked > 40);

    QVERIFY(d.HasTimeControls());
    for (const char* name : {"tStart", "tEnd"}) {
        auto* host = d.findChild<ControlHost*>(QLatin1String(name));
        QVERIFY(host && host->isVisible());
        QVERIFY(host->size().width() >= host->ControlWidget()->sizeHint().width());
        QVERIFY(host->size().height() >= host->ControlWidget()->sizeHint().height());
        QVERIFY(inside.contains(QRect(host->mapTo(&d, QPoint(0, 0)), host->size())));
        // Reached with the Tab key like every other control of the dialog.
        auto* hours = host->findChild<QLineEdit*>(QStringLiteral("txtHours"));
        QVERIFY(hours && (hours->focusPolicy() & Qt::TabFocus));
    }

    const QString dir = qEnvironmentVariable("TAVRO_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
        QVERIFY(d.grab().save(QStringLiteral("%1/jobdialog-%2-x%3.png").arg(dir, type, scale)));
    }
}

QTEST_MAIN(TestJobDialogLayout)
#include "tst_jobdialoglayout.moc"
