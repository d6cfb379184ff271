// The time entry control driven as a user drives it: clicks into its boxes, typing, the Up and
// Down keys, leaving a box, clicks on the spin arrows; and as its container drives it: the
// properties by identifier, the persisted properties, becoming visible.
#include <hourdial/ControlInterface.h>

#include <QLabel>
#include <QLineEdit>
#include <QPluginLoader>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>
#include <optional>

using controls::DispatchResult;
using controls::InvokeKind;
namespace ids = controls::hourdial;

namespace {

// The site the control reports to: it records, in order, the name of each property the control
// says has changed; init clears the record.
class RecordingSite : public controls::ControlSite {
public:
    void PropertyChanged(const QString& name) override { changes << name; }
    QStringList changes;
};

// The loader is static, so the plugin is loaded once and stays loaded across tests; the result is
// null when the library does not load or its root object is no ControlFactory, which init checks
// before each test.
controls::ControlFactory* Factory() {
    static QPluginLoader loader(QStringLiteral(HOURDIAL_LIBRARY));
    return qobject_cast<controls::ControlFactory*>(loader.instance());
}

} // namespace

// Lets DispatchResult serve as a column type of test data.
Q_DECLARE_METATYPE(controls::DispatchResult)

class TestHourDial : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void arrowKeys_data();
    void arrowKeys();
    void typingAndLeaving_data();
    void typingAndLeaving();
    void focusToNonValidatingWidgetKeepsText();
    void writingNumbers_data();
    void writingNumbers();
    void writingAmpm_data();
    void writingAmpm();
    void dispatchErrors_data();
    void dispatchErrors();
    void spinWalk_data();
    void spinWalk();
    void spinChecksTypedHoursFirst();
    void spinSwitchesAmpm();
    void readingProperties_data();
    void readingProperties();
    void zeroHoursNotPersisted();
    void becomingVisibleActivatesHours();
    void aboutBox();

private:
    // Creates the control the way the host does: created, persisted properties read (unless
    // `bag` is empty), shown.
    void Create(std::optional<QVariantMap> bag = QVariantMap{}, bool show = true);
    // Finds one of the control's text boxes by object name; null if no box has that name.
    QLineEdit* Box(const QString& name) const;
    // A click at the middle of the widget: in a text box it takes the focus and, as
    // typingAndLeaving relies on, selects the whole text.
    void ClickInto(QWidget* widget);
    // Clicks the spin button's up or down arrow.
    void ClickSpin(bool up);
    // Reads a property through Invoke and fails the test unless it returns Ok.
    QVariant Get(qint32 member);
    // Writes a property through Invoke and fails the test unless it returns Ok.
    void Put(qint32 member, const QVariant& value);
    // The name-to-value map the control writes when asked to persist its properties.
    QVariantMap Saved() const;

    // Owns the container; resetting it destroys other_ and the control's widgets, so the raw
    // pointers below hold only while it lives.
    std::unique_ptr<QWidget> window_;
    QPushButton* other_ = nullptr;
    // A member of the test object, so it outlives every control created on it.
    RecordingSite site_;
    controls::Control* control_ = nullptr;
    QLineEdit* hours_ = nullptr;
    QLineEdit* minutes_ = nullptr;
    QLineEdit* ampm_ = nullptr;
    QScrollBar* spin_ = nullptr;
};

// Checked before each test, so a missing library fails with a clear message instead of a null
// dereference in Create.
void TestHourDial::init() {
    QVERIFY2(Factory(), "the control library does not load");
    site_.changes.clear();
}

// The window goes first; control_ is only cleared afterwards.
void TestHourDial::cleanup() {
    window_.reset();
    control_ = nullptr;
}

// Replaces any earlier window, so one test may call it several times, as zeroHoursNotPersisted
// does.
void TestHourDial::Create(std::optional<QVariantMap> bag, bool show) {
    window_ = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window_.get());
    // First in the focus chain, so that the window starts with the focus outside the control.
    other_ = new QPushButton(QStringLiteral("Other"), window_.get());
    // Created by class name, with the recording site and the window as parent.
    control_ = Factory()->CreateControl(QLatin1String(controls::kHourDialClassName), &site_,
                                        window_.get());
    QVERIFY(control_);
    layout->addWidget(control_->Widget());
    layout->addWidget(other_);
    hours_ = Box(QStringLiteral("txtHours"));
    minutes_ = Box(QStringLiteral("txtMin"));
    ampm_ = Box(QStringLiteral("txtAMPM"));
    spin_ = control_->Widget()->findChild<QScrollBar*>(QStringLiteral("sScroll"));
    QVERIFY(hours_ && minutes_ && ampm_ && spin_);
    // std::nullopt skips ReadProperties entirely; an empty map still reads, and leaves every
    // property at its default.
    if (bag)
        control_->ReadProperties(controls::PropertyBag(*bag));
    if (show) {
        window_->show();
        // The window must be active, or no widget in it has the focus that other_ is checked for
        // next.
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
        QVERIFY(other_->hasFocus());
    }
}

QLineEdit* TestHourDial::Box(const QString& name) const {
    return control_->Widget()->findChild<QLineEdit*>(name);
}

void TestHourDial::ClickInto(QWidget* widget) {
    QTest::mouseClick(widget, Qt::LeftButton, {},
                      QPoint(widget->width() / 2, widget->height() / 2));
}

// The arrows' place depends on the style, so the option is filled from the scroll bar's current
// state and the style is asked where the arrow lies; on a vertical bar SubLine is the upper arrow
// and AddLine the lower one.
void TestHourDial::ClickSpin(bool up) {
    QStyleOptionSlider option;
    option.initFrom(spin_);
    option.subControls = QStyle::SC_All;
    option.orientation = Qt::Vertical;
    option.minimum = spin_->minimum();
    option.maximum = spin_->maximum();
    option.sliderPosition = spin_->sliderPosition();
    option.sliderValue = spin_->value();
    option.singleStep = spin_->singleStep();
    option.pageStep = spin_->pageStep();
    const QRect arrow = spin_->style()->subControlRect(
        QStyle::CC_ScrollBar, &option,
        up ? QStyle::SC_ScrollBarSubLine : QStyle::SC_ScrollBarAddLine, spin_);
    // An empty rectangle means the style draws no arrow there; the click would then miss.
    QVERIFY(!arrow.isEmpty());
    QTest::mouseClick(spin_, Qt::LeftButton, {}, arrow.center());
}

QVariant TestHourDial::Get(qint32 member) {
    QVariant value;
    // QCOMPARE returns from the function it is in on failure, which must return void; wrapping it
    // in a lambda lets Get still return the value.
    [&] { QCOMPARE(control_->Invoke(member, InvokeKind::Get, value), DispatchResult::Ok); }();
    return value;
}

void TestHourDial::Put(qint32 member, const QVariant& value) {
    // Invoke takes the value by non-const reference, so the argument is copied first.
    QVariant argument = value;
    QCOMPARE(control_->Invoke(member, InvokeKind::Put, argument), DispatchResult::Ok);
}

QVariantMap TestHourDial::Saved() const {
    controls::PropertyBag bag;
    // A fresh bag, so the map holds only what WriteProperties puts in it.
    control_->WriteProperties(bag);
    return bag.Values();
}

// --- Keys -----------------------------------------------------------------------------------

void TestHourDial::arrowKeys_data() {
    // Hours run 01 to 12 and wrap; 00, empty and 13 all step down to 12, and empty steps up to 01.
    // Minutes run 00 to 59 and wrap; 75 steps down to 59. The AM/PM box toggles, and any other
    // text, lower case "pm" included, becomes AM.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("hours 12 up wraps") << "txtHours"
                                       << "12" << int(Qt::Key_Up) << "01";
    QTest::newRow("hours 01 down wraps") << "txtHours"
                                         << "01" << int(Qt::Key_Down) << "12";
    QTest::newRow("hours 00 down") << "txtHours"
                                   << "00" << int(Qt::Key_Down) << "12";
    QTest::newRow("hours empty down") << "txtHours"
                                      << "" << int(Qt::Key_Down) << "12";
    QTest::newRow("hours empty up") << "txtHours"
                                    << "" << int(Qt::Key_Up) << "01";
    QTest::newRow("hours 13 down") << "txtHours"
                                   << "13" << int(Qt::Key_Down) << "12";
    QTest::newRow("hours 05 up") << "txtHours"
                                 << "05" << int(Qt::Key_Up) << "06";
    QTest::newRow("hours 05 down") << "txtHours"
                                   << "05" << int(Qt::Key_Down) << "04";
    QTest::newRow("minutes 59 up wraps") << "txtMin"
                                         << "59" << int(Qt::Key_Up) << "00";
    QTest::newRow("minutes 00 down wraps") << "txtMin"
                                           << "00" << int(Qt::Key_Down) << "59";
    QTest::newRow("minutes 75 down") << "txtMin"
                                     << "75" << int(Qt::Key_Down) << "59";
    QTest::newRow("minutes 09 up") << "txtMin"
                                   << "09" << int(Qt::Key_Up) << "10";
    QTest::newRow("AM up") << "txtAMPM"
                           << "AM" << int(Qt::Key_Up) << "PM";
    QTest::newRow("PM down") << "txtAMPM"
                             << "PM" << int(Qt::Key_Down) << "AM";
    QTest::newRow("other text becomes AM") << "txtAMPM"
                                           << "pm" << int(Qt::Key_Up) << "AM";
}

void TestHourDial::arrowKeys() {
    QFETCH(QString, box);
    QFETCH(QString, start);
    QFETCH(int, key);
    QFETCH(QString, expected);
    // The text is set directly, after the click has given the box the focus.
    Create();
    QLineEdit* edit = Box(box);
    ClickInto(edit);
    QVERIFY(edit->hasFocus());
    edit->setText(start);
    QTest::keyClick(edit, Qt::Key(key));
    // The stepped text is also wholly selected, so typing next replaces it.
    QCOMPARE(edit->text(), expected);
    QCOMPARE(edit->selectedText(), expected);
    // Pressing alone does not step: the step comes when the key is let go.
    QTest::keyEvent(QTest::Press, edit, Qt::Key(key));
    QCOMPARE(edit->text(), expected);
}

// --- Typing and leaving a box ---------------------------------------------------------------

void TestHourDial::typingAndLeaving_data() {
    // What the box shows once the focus leaves it, and what the property then reads. Hours outside
    // 1 to 12 or not a number become 12, and a two-digit hours text keeps its first two characters
    // ("105" leaves "10"). Minutes outside 0 to 59 or not a number become 00.
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("property");
    QTest::newRow("hours 7") << "txtHours"
                             << "7"
                             << "07" << 7;
    QTest::newRow("hours 13") << "txtHours"
                              << "13"
                              << "12" << 12;
    QTest::newRow("hours 0") << "txtHours"
                             << "0"
                             << "12" << 12;
    QTest::newRow("hours letters") << "txtHours"
                                   << "ab"
                                   << "12" << 12;
    QTest::newRow("hours negative") << "txtHours"
                                    << "-5"
                                    << "12" << 12;
    QTest::newRow("hours third digit refused") << "txtHours"
                                               << "105"
                                               << "10" << 10;
    QTest::newRow("hours digit then letter") << "txtHours"
                                             << "9x"
                                             << "09" << 9;
    QTest::newRow("minutes 75") << "txtMin"
                                << "75"
                                << "00" << 0;
    QTest::newRow("minutes letters") << "txtMin"
                                     << "xy"
                                     << "00" << 0;
    QTest::newRow("minutes 5") << "txtMin"
                               << "5"
                               << "05" << 5;
    QTest::newRow("minutes 59") << "txtMin"
                                << "59"
                                << "59" << 59;
}

void TestHourDial::typingAndLeaving() {
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(int, property);
    // Minutes start at 42, so a row ending at 00 proves the box was reset, not left as it was.
    Create(QVariantMap{{QStringLiteral("Minutes"), 42}});
    QLineEdit* edit = Box(box);
    // The click selects the whole text, so what is typed replaces it.
    ClickInto(edit);
    QTest::keyClicks(edit, typed);
    // Moving the focus away is what makes the box check its text.
    ClickInto(other_);
    QVERIFY(other_->hasFocus());
    QCOMPARE(edit->text(), shown);
    // The property agrees with what the box shows.
    QCOMPARE(Get(box == QLatin1String("txtHours") ? ids::kHours : ids::kMinutes).toInt(), property);
}

void TestHourDial::focusToNonValidatingWidgetKeepsText() {
    Create();
    // Focus moving to a widget with this property set to false does not check the box it leaves,
    // so the typed text stays.
    other_->setProperty(controls::kCausesValidationProperty, false);
    ClickInto(hours_);
    QTest::keyClicks(hours_, QStringLiteral("-5"));
    ClickInto(other_);
    QVERIFY(other_->hasFocus());
    QCOMPARE(hours_->text(), QStringLiteral("-5"));
    // Read while the box holds a number no byte holds: the hour the check would give.
    QCOMPARE(Get(ids::kHours).toInt(), 12);
    // Tab to the minutes box: the hours box is checked on the way.
    ClickInto(hours_);
    QTest::keyClicks(hours_, QStringLiteral("7"));
    // Tab moves the focus within the control to the minutes box.
    QTest::keyClick(hours_, Qt::Key_Tab);
    QVERIFY(minutes_->hasFocus());
    QCOMPARE(hours_->text(), QStringLiteral("07"));
}

// --- Properties -----------------------------------------------------------------------------

void TestHourDial::writingNumbers_data() {
    // Each write shows the checked value and reports exactly one change, named in the last column.
    // Hours 0, 13 and 100 show 12; the text "3" is accepted as 3. Minutes 60 and 100 show 00. The
    // rows at 100 show the whole value is checked, not its first two digits.
    QTest::addColumn<int>("member");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("changed");
    QTest::newRow("hours 7") << ids::kHours << QVariant(7) << "07"
                             << "Hours";
    QTest::newRow("hours 0") << ids::kHours << QVariant(0) << "12"
                             << "Hours";
    QTest::newRow("hours 13") << ids::kHours << QVariant(13) << "12"
                              << "Hours";
    QTest::newRow("hours 100, not cut to 10") << ids::kHours << QVariant(100) << "12"
                                              << "Hours";
    QTest::newRow("hours as text") << ids::kHours << QVariant(QStringLiteral("3")) << "03"
                                   << "Hours";
    QTest::newRow("minutes 60") << ids::kMinutes << QVariant(60) << "00"
                                << "Minutes";
    QTest::newRow("minutes 100, not cut to 10") << ids::kMinutes << QVariant(100) << "00"
                                                << "Minutes";
    QTest::newRow("minutes 5") << ids::kMinutes << QVariant(5) << "05"
                               << "Minutes";
}

void TestHourDial::writingNumbers() {
    QFETCH(int, member);
    QFETCH(QVariant, value);
    QFETCH(QString, shown);
    QFETCH(QString, changed);
    Create();
    // Written while the control is shown but the focus is on other_.
    Put(member, value);
    QLineEdit* box = member == ids::kHours ? hours_ : minutes_;
    QCOMPARE(box->text(), shown);
    QCOMPARE(Get(member).toInt(), shown.toInt());
    // Exactly one notification, with the property's name.
    QCOMPARE(site_.changes, QStringList{changed});
    // The spin button now acts on the written box, from the value it shows.
    ClickSpin(true);
    // The next value after a click on the up arrow: hours 12 gives 12 % 12 + 1 = 1 and 7 gives 8;
    // minutes 0 gives 1.
    const int next = member == ids::kHours ? shown.toInt() % 12 + 1 : (shown.toInt() + 1) % 60;
    QCOMPARE(box->text().toInt(), next);
}

// The written text is kept upper-cased, but only AM or PM is shown; AM is the default and is not
// saved, while "xx" is saved as "XX" and shows as AM.
void TestHourDial::writingAmpm_data() {
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QVariantMap>("saved");
    QTest::newRow("pm") << "pm"
                        << "PM" << QVariantMap{{"AMPM", "PM"}};
    QTest::newRow("Am, the default, not saved") << "Am"
                                                << "AM" << QVariantMap{};
    QTest::newRow("xx stored, not shown") << "xx"
                                          << "AM" << QVariantMap{{"AMPM", "XX"}};
}

void TestHourDial::writingAmpm() {
    QFETCH(QString, written);
    QFETCH(QString, shown);
    QFETCH(QVariantMap, saved);
    // Properties read from an empty bag and the window never shown, so nothing but the write
    // changes the boxes.
    Create(QVariantMap{}, false);
    Put(ids::kAmpm, written);
    QCOMPARE(ampm_->text(), shown);
    QCOMPARE(Get(ids::kAmpm).toString(), shown);
    QCOMPARE(site_.changes, QStringList{QStringLiteral("AMPM")});
    QVariantMap savedAmpm = Saved();
    // The saved map also holds Hours (12 by default, as readingProperties shows), so only AMPM is
    // compared.
    savedAmpm.remove(QStringLiteral("Hours"));
    QCOMPARE(savedAmpm, saved);
    // A change of the container's colours shows the stored text again.
    QPalette palette = window_->palette();
    palette.setColor(QPalette::WindowText, Qt::darkBlue);
    window_->setPalette(palette);
    // A palette change redraws the box from the stored text, so "xx" now shows as "XX" and "pm" as
    // "PM".
    QCOMPARE(ampm_->text(), written.toUpper());
}

// Each failed call returns its own kind of error. Hours take 0 to 255, so 256 and -1 overflow;
// text that is no number and a list are the wrong type; About is a method, so reading it, like
// calling Hours as a method, is the wrong kind of access.
void TestHourDial::dispatchErrors_data() {
    QTest::addColumn<int>("member");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<DispatchResult>("result");
    const int get = int(InvokeKind::Get);
    const int put = int(InvokeKind::Put);
    const int method = int(InvokeKind::Method);
    QTest::newRow("unknown get") << 0x68030003 << get << QVariant()
                                 << DispatchResult::UnknownMember;
    QTest::newRow("unknown put") << 0 << put << QVariant(1) << DispatchResult::UnknownMember;
    QTest::newRow("hours 256") << ids::kHours << put << QVariant(256) << DispatchResult::Overflow;
    QTest::newRow("hours -1") << ids::kHours << put << QVariant(-1) << DispatchResult::Overflow;
    QTest::newRow("minutes text") << ids::kMinutes << put << QVariant(QStringLiteral("ten"))
                                  << DispatchResult::TypeMismatch;
    QTest::newRow("ampm list") << ids::kAmpm << put << QVariant(QVariantList{1})
                               << DispatchResult::TypeMismatch;
    QTest::newRow("about as property")
        << ids::kAbout << get << QVariant() << DispatchResult::WrongKind;
    QTest::newRow("hours as method")
        << ids::kHours << method << QVariant() << DispatchResult::WrongKind;
}

void TestHourDial::dispatchErrors() {
    QFETCH(int, member);
    QFETCH(int, kind);
    QFETCH(QVariant, value);
    QFETCH(DispatchResult, result);
    Create();
    // The value is passed by reference and may be changed; only the result is checked.
    QCOMPARE(control_->Invoke(member, InvokeKind(kind), value), result);
    // After any failed call the boxes still show the defaults and the site has heard of no change.
    QCOMPARE(hours_->text(), QStringLiteral("12"));
    QCOMPARE(minutes_->text(), QStringLiteral("00"));
    QCOMPARE(ampm_->text(), QStringLiteral("AM"));
    QVERIFY(site_.changes.isEmpty());
}

// --- Spin button ----------------------------------------------------------------------------

void TestHourDial::spinWalk_data() {
    // Three clicks in one direction from the start value, and what the box shows after each; both
    // units wrap.
    QTest::addColumn<QString>("box");
    QTest::addColumn<int>("start");
    QTest::addColumn<bool>("up");
    QTest::addColumn<QStringList>("walk");
    QTest::newRow("hours up") << "txtHours" << 11 << true << QStringList{"12", "01", "02"};
    QTest::newRow("hours down") << "txtHours" << 2 << false << QStringList{"01", "12", "11"};
    QTest::newRow("minutes up") << "txtMin" << 58 << true << QStringList{"59", "00", "01"};
    QTest::newRow("minutes down") << "txtMin" << 1 << false << QStringList{"00", "59", "58"};
}

void TestHourDial::spinWalk() {
    QFETCH(QString, box);
    QFETCH(int, start);
    QFETCH(bool, up);
    QFETCH(QStringList, walk);
    Create();
    // The box not under test gets a known value, so the end of the test can show it was left
    // alone.
    Put(ids::kHours, box == QLatin1String("txtHours") ? start : 5);
    Put(ids::kMinutes, box == QLatin1String("txtMin") ? start : 30);
    QLineEdit* edit = Box(box);
    // The spin button acts on the box last focused, even after the focus moved on.
    ClickInto(edit);
    ClickInto(other_);
    // Each click is checked, including the one that wraps.
    for (const QString& expected : walk) {
        ClickSpin(up);
        QCOMPARE(edit->text(), expected);
    }
    // What the spin button shows is what is saved.
    const QVariantMap saved = Saved();
    if (box == QLatin1String("txtHours")) {
        // The saved hours compare as the box's two-digit text, e.g. "02"; the minutes compare as
        // numbers.
        QCOMPARE(saved.value(QStringLiteral("Hours")).toString(), walk.last());
        QCOMPARE(minutes_->text(), QStringLiteral("30"));
    } else {
        QCOMPARE(saved.value(QStringLiteral("Minutes")).toInt(), walk.last().toInt());
        QCOMPARE(hours_->text(), QStringLiteral("05"));
    }
}

// The click selects "12", so typing "5" leaves "5"; the spin first checks it to 05 and then steps
// to 06.
void TestHourDial::spinChecksTypedHoursFirst() {
    Create();
    ClickInto(hours_);
    QTest::keyClicks(hours_, QStringLiteral("5"));
    ClickSpin(true);
    QCOMPARE(hours_->text(), QStringLiteral("06"));
}

void TestHourDial::spinSwitchesAmpm() {
    Create();
    ClickInto(ampm_);
    QCOMPARE(ampm_->selectedText(), QStringLiteral("AM"));
    const QString before = hours_->text();
    // Up and down both toggle: AM becomes PM, then AM, then PM again.
    for (bool up : {true, true, false}) {
        const QString previous = ampm_->text();
        ClickSpin(up);
        QCOMPARE(ampm_->text(), previous == QLatin1String("AM") ? "PM" : "AM");
    }
    // Switching AM and PM leaves the hours untouched.
    QCOMPARE(hours_->text(), before);
    // Typing into the read-only box changes nothing.
    QTest::keyClicks(ampm_, QStringLiteral("AM"));
    // Still PM after the three toggles.
    QCOMPARE(ampm_->text(), QStringLiteral("PM"));
}

// --- Persistence and container events -------------------------------------------------------

void TestHourDial::readingProperties_data() {
    // The bag read, the three texts shown, and the map saved afterwards. Defaults save only Hours
    // 12. Hours given as the text "07" are saved back as text, while minutes "5" become 5.
    // Unusable values are skipped: an hours list leaves the box at "00" and saves no hours. A
    // stored AM/PM text other than AM or PM is shown as it is.
    QTest::addColumn<QVariantMap>("bag");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QVariantMap>("saved");
    QTest::newRow("defaults") << QVariantMap{} << QStringList{"12", "00", "AM"}
                              << QVariantMap{{"Hours", 12}};
    QTest::newRow("all set") << QVariantMap{{"Hours", 7}, {"Minutes", 30}, {"AMPM", "PM"}}
                             << QStringList{"07", "30", "PM"}
                             << QVariantMap{{"Hours", 7}, {"Minutes", 30}, {"AMPM", "PM"}};
    QTest::newRow("stored as text")
        << QVariantMap{{"Hours", "07"}, {"Minutes", "5"}, {"AMPM", "PM"}}
        << QStringList{"07", "05", "PM"}
        << QVariantMap{{"Hours", "07"}, {"Minutes", 5}, {"AMPM", "PM"}};
    QTest::newRow("unusable values skipped")
        << QVariantMap{{"Hours", QVariantList{}}, {"Minutes", 300}, {"AMPM", "PM"}}
        << QStringList{"00", "00", "PM"} << QVariantMap{{"AMPM", "PM"}};
    QTest::newRow("minutes text skipped")
        << QVariantMap{{"Minutes", "abc"}} << QStringList{"12", "00", "AM"}
        << QVariantMap{{"Hours", 12}};
    QTest::newRow("other AM/PM text shown")
        << QVariantMap{{"AMPM", "XX"}} << QStringList{"12", "00", "XX"}
        << QVariantMap{{"Hours", 12}, {"AMPM", "XX"}};
}

void TestHourDial::readingProperties() {
    QFETCH(QVariantMap, bag);
    QFETCH(QStringList, shown);
    QFETCH(QVariantMap, saved);
    // Not shown, so becoming visible cannot change what reading the bag left.
    Create(bag, false);
    QCOMPARE((QStringList{hours_->text(), minutes_->text(), ampm_->text()}), shown);
    QVariantMap result = Saved();
    // The same keys, and values equal as text, so 12 and "12" count as equal while "07" and 7 do
    // not.
    QCOMPARE(result.keys(), saved.keys());
    for (auto it = saved.cbegin(); it != saved.cend(); ++it)
        QCOMPARE(result.value(it.key()).toString(), it.value().toString());
}

void TestHourDial::zeroHoursNotPersisted() {
    // A control never given its properties saves none.
    Create(std::nullopt, false);
    // Not even the default Hours 12 is saved.
    QCOMPARE(Saved(), QVariantMap{});

    Create();
    // Zero shows as 12 but is kept as zero, which is not saved.
    Put(ids::kHours, 0);
    QCOMPARE(hours_->text(), QStringLiteral("12"));
    const QVariantMap saved = Saved();
    QVERIFY(!saved.contains(QStringLiteral("Hours")));
    // Read back without any hours, the box shows 12 again and the property reads 12.
    Create(saved);
    QCOMPARE(hours_->text(), QStringLiteral("12"));
    QCOMPARE(Get(ids::kHours).toInt(), 12);
}

void TestHourDial::becomingVisibleActivatesHours() {
    // Reading the properties leaves the AM/PM box as the spin button's target; becoming
    // visible hands it to the hours box, from the value that box shows.
    Create(QVariantMap{{"Hours", 5}, {"Minutes", 30}});
    // The spin acts on the hours box: 5 steps to 06, and the other two boxes keep their values.
    ClickSpin(true);
    QCOMPARE(hours_->text(), QStringLiteral("06"));
    QCOMPARE(minutes_->text(), QStringLiteral("30"));
    QCOMPARE(ampm_->text(), QStringLiteral("AM"));
}

void TestHourDial::aboutBox() {
    Create();
    QString version;
    QString title;
    // Invoking About blocks in the modal box; this zero timer reads its title and version and
    // clicks OK. If no modal widget is up when it fires, it returns, and the comparisons below
    // fail.
    QTimer::singleShot(0, this, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box)
            return;
        title = box->windowTitle();
        if (auto* label = box->findChild<QLabel*>(QStringLiteral("lblVersion")))
            version = label->text();
        if (auto* ok = box->findChild<QPushButton*>(QStringLiteral("OKButton")))
            ok->click();
    });
    QVariant none;
    // About is the one member invoked as a method, with no argument.
    QCOMPARE(control_->Invoke(ids::kAbout, InvokeKind::Method, none), DispatchResult::Ok);
    QCOMPARE(title, QStringLiteral("About"));
    QCOMPARE(version, QStringLiteral("1.0.21"));
    // No modal widget is left once Invoke has returned.
    QVERIFY(!QApplication::activeModalWidget());
}

// Creates the application object and runs each private slot; the .moc include is needed because
// TestHourDial is declared in this file.
QTEST_MAIN(TestHourDial)
#include "tst_hourdial.moc"
