#include "HourDial.h"

#include "AboutBox.h"
#include "Numbers.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QShowEvent>
#include <QValidator>

#include <algorithm>
#include <cmath>

namespace hourdial {

namespace {

using controls::DispatchResult;
using controls::InvokeKind;

// The designed layout, in twips (15 to a pixel at the designed scale).
struct Rect {
    int x, y, width, height;
};
constexpr int kTwipsPerPixel = 15;
constexpr Rect kControl{0, 0, 1320, 480};
constexpr Rect kImgBack{45, 30, 1185, 360};
constexpr Rect kShpBack{90, 60, 960, 315};
constexpr Rect kTxtHours{120, 105, 240, 225};
constexpr Rect kLabel1{345, 90, 105, 225};
constexpr Rect kTxtMin{420, 105, 240, 225};
constexpr Rect kTxtAmpm{660, 105, 240, 225};
constexpr Rect kScroll{960, 60, 240, 300};

// The spin button runs from -3600 to 3600 with its upper arrow raising the value. A vertical
// scroll bar's upper arrow lowers its own value, so the spin value is the scroll bar's negated.
constexpr int kSpinLimit = 3600;

// Room a line edit keeps around its text: 2 pixels left and right, 1 above and below, and one
// pixel for the cursor after the last character.
constexpr int kEditSideMargin = 2;
constexpr int kEditTopMargin = 1;
constexpr int kCursorWidth = 1;

// The boxes take at most two characters as the user types; text set by the control itself
// (a written value such as 100) is not cut, so that the box's check sees the whole number.
class TwoCharacters : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override {
        return input.size() <= 2 ? Acceptable : Invalid;
    }
};

QFont DesignFont(QFont font) {
    const QString family = QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                               ? QStringLiteral("Tahoma")
                               : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    font.setFamily(family);
    font.setPointSizeF(8.25);
    return font;
}

QLineEdit* MakeBox(QWidget* parent, const QString& name, const QString& text) {
    auto* box = new QLineEdit(text, parent);
    box->setObjectName(name);
    box->setFrame(false);
    box->setValidator(new TwoCharacters(box));
    box->setContextMenuPolicy(Qt::NoContextMenu);
    return box;
}

} // namespace

HourDial::HourDial(controls::ControlSite* site, QWidget* parent) : QWidget(parent), site_(site) {
    setObjectName(QStringLiteral("HourDial"));
    setFont(DesignFont(font()));
    QPalette pal = palette();
    pal.setColor(QPalette::Window, QColor(192, 192, 192));
    setPalette(pal);
    setAutoFillBackground(true);
    // The control keeps its designed size whatever room the container gives it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);

    // Children are stacked in creation order: the boxes lie above the label that overlaps
    // the hours box by a pixel.
    imgBack_ = new QFrame(this);
    imgBack_->setObjectName(QStringLiteral("imgBack"));
    imgBack_->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);

    shpBack_ = new QFrame(this);
    shpBack_->setObjectName(QStringLiteral("shpBack"));
    shpBack_->setFrameStyle(QFrame::NoFrame);
    QPalette shapePal = shpBack_->palette();
    shapePal.setColor(QPalette::Window, shapePal.color(QPalette::Base));
    shpBack_->setPalette(shapePal);
    shpBack_->setAutoFillBackground(true);

    label1_ = new QLabel(QStringLiteral(":"), this);
    label1_->setObjectName(QStringLiteral("Label1"));
    QPalette labelPal = label1_->palette();
    labelPal.setColor(QPalette::Window, Qt::white);
    label1_->setPalette(labelPal);
    label1_->setAutoFillBackground(true);
    label1_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    txtHours_ = MakeBox(this, QStringLiteral("txtHours"), QStringLiteral("00"));
    txtMin_ = MakeBox(this, QStringLiteral("txtMin"), QStringLiteral("00"));
    txtAmpm_ = MakeBox(this, QStringLiteral("txtAMPM"), QStringLiteral("AM"));
    txtAmpm_->setReadOnly(true);

    sScroll_ = new QScrollBar(Qt::Vertical, this);
    sScroll_->setObjectName(QStringLiteral("sScroll"));
    sScroll_->setRange(-kSpinLimit, kSpinLimit);
    sScroll_->setSingleStep(1);
    sScroll_->setPageStep(1);
    // A change counts when the thumb is let go, not while it is dragged.
    sScroll_->setTracking(false);
    // Taking the focus on a click lets the box that had it check its contents first.
    sScroll_->setFocusPolicy(Qt::StrongFocus);
    sScroll_->setContextMenuPolicy(Qt::NoContextMenu);
    connect(sScroll_, &QScrollBar::valueChanged, this, [this] { OnSpinChanged(); });

    for (QLineEdit* box : {txtHours_, txtMin_, txtAmpm_})
        box->installEventFilter(this);
    setFocusProxy(txtHours_);

    BuildLayout();

    // Creation.
    SetSpinValue(0);
    txtHours_->deselect();
    txtMin_->deselect();
    storedAmpm_ = QStringLiteral("AM");
    txtAmpm_->setText(storedAmpm_);
    activeBox_ = kHoursBox;
    created_ = true;
}

void HourDial::BuildLayout() {
    // The designed geometry holds at the designed font. A wider or taller font widens or
    // heightens the whole control in proportion, so that no box clips its text.
    const QFontMetrics fm(font());
    int textWidth = 0;
    for (const char* sample : {"AM", "PM", "00", "88", "12"})
        textWidth = std::max(textWidth, fm.horizontalAdvance(QLatin1String(sample)));
    const double boxWidth = double(kTxtHours.width) / kTwipsPerPixel;
    const double boxHeight = double(kTxtHours.height) / kTwipsPerPixel;
    const double sx = std::max(1.0, (textWidth + 2 * kEditSideMargin + kCursorWidth) / boxWidth);
    const double sy = std::max(1.0, (fm.height() + 2 * kEditTopMargin) / boxHeight);

    auto place = [&](QWidget* w, const Rect& r) {
        const int left = int(std::lround(r.x * sx / kTwipsPerPixel));
        const int top = int(std::lround(r.y * sy / kTwipsPerPixel));
        const int right = int(std::lround((r.x + r.width) * sx / kTwipsPerPixel));
        const int bottom = int(std::lround((r.y + r.height) * sy / kTwipsPerPixel));
        const QRect rect(left, top, right - left, bottom - top);
        if (w)
            w->setGeometry(rect);
        return rect.size();
    };
    size_ = place(nullptr, kControl);
    place(imgBack_, kImgBack);
    place(shpBack_, kShpBack);
    place(label1_, kLabel1);
    place(txtHours_, kTxtHours);
    place(txtMin_, kTxtMin);
    place(txtAmpm_, kTxtAmpm);
    place(sScroll_, kScroll);
    resize(size_);
}

QSize HourDial::sizeHint() const {
    return size_;
}

// --- Properties -----------------------------------------------------------------------------

quint8 HourDial::Hours() const {
    quint8 value = 0;
    // A number a byte cannot hold (a minus sign typed and not yet checked) reads as 12, the
    // value the box's check would give it, so the host never sees an hour outside 1 to 12
    // from it.
    if (ToByte(LeadingNumber(txtHours_->text()), value) != DispatchResult::Ok)
        return 12;
    return value;
}

quint8 HourDial::Minutes() const {
    quint8 value = 0;
    // Likewise 0, what the minutes box's check would give.
    if (ToByte(LeadingNumber(txtMin_->text()), value) != DispatchResult::Ok)
        return 0;
    return value;
}

QString HourDial::Ampm() const {
    return txtAmpm_->text();
}

void HourDial::SetHours(quint8 value) {
    activeBox_ = kHoursBox;
    storedHours_ = int(value);
    txtHours_->setText(TwoDigits(value));
    ValidateHours();
    if (site_)
        site_->PropertyChanged(QStringLiteral("Hours"));
}

void HourDial::SetMinutes(quint8 value) {
    activeBox_ = kMinutesBox;
    storedMinutes_ = value;
    txtMin_->setText(TwoDigits(value));
    ValidateMinutes();
    if (site_)
        site_->PropertyChanged(QStringLiteral("Minutes"));
}

void HourDial::SetAmpm(const QString& value) {
    storedAmpm_ = value.toUpper();
    // Any other text is kept for saving but not shown.
    if (storedAmpm_ == QLatin1String("AM") || storedAmpm_ == QLatin1String("PM"))
        txtAmpm_->setText(storedAmpm_);
    if (site_)
        site_->PropertyChanged(QStringLiteral("AMPM"));
}

void HourDial::About() {
    AboutBox box(this);
    box.exec();
}

DispatchResult HourDial::Invoke(qint32 member, InvokeKind kind, QVariant& value) {
    namespace ids = controls::hourdial;
    switch (member) {
    case ids::kHours:
    case ids::kMinutes: {
        const bool hours = member == ids::kHours;
        if (kind == InvokeKind::Get) {
            value = int(hours ? Hours() : Minutes());
            return DispatchResult::Ok;
        }
        if (kind != InvokeKind::Put)
            return DispatchResult::WrongKind;
        quint8 number = 0;
        const DispatchResult result = ToByte(value, number);
        if (result != DispatchResult::Ok)
            return result;
        hours ? SetHours(number) : SetMinutes(number);
        return DispatchResult::Ok;
    }
    case ids::kAmpm: {
        if (kind == InvokeKind::Get) {
            value = Ampm();
            return DispatchResult::Ok;
        }
        if (kind != InvokeKind::Put)
            return DispatchResult::WrongKind;
        QString text;
        if (!ToText(value, text))
            return DispatchResult::TypeMismatch;
        SetAmpm(text);
        return DispatchResult::Ok;
    }
    case ids::kAbout:
        if (kind != InvokeKind::Method)
            return DispatchResult::WrongKind;
        About();
        return DispatchResult::Ok;
    default:
        return DispatchResult::UnknownMember;
    }
}

// --- Persistence ----------------------------------------------------------------------------

void HourDial::ReadProperties(const controls::PropertyBag& bag) {
    // A value that cannot be used is skipped and the next step runs.
    activeBox_ = kHoursBox;
    const QVariant hours = bag.ReadProperty(QStringLiteral("Hours"), 12);
    QString text;
    if (ToText(hours, text)) {
        storedHours_ = hours;
        txtHours_->setText(TwoDigits(hours));
    }
    activeBox_ = kMinutesBox;
    quint8 minutes = 0;
    if (ToByte(bag.ReadProperty(QStringLiteral("Minutes"), 0), minutes) == DispatchResult::Ok)
        storedMinutes_ = minutes;
    txtMin_->setText(TwoDigits(storedMinutes_));
    activeBox_ = kAmpmBox;
    if (ToText(bag.ReadProperty(QStringLiteral("AMPM"), QStringLiteral("AM")), text))
        storedAmpm_ = text;
    txtAmpm_->setText(storedAmpm_);
}

void HourDial::WriteProperties(controls::PropertyBag& bag) const {
    bag.WriteProperty(QStringLiteral("AMPM"), storedAmpm_, QStringLiteral("AM"));
    bag.WriteProperty(QStringLiteral("Hours"), storedHours_, 0);
    bag.WriteProperty(QStringLiteral("Minutes"), int(storedMinutes_), 0);
}

// --- Container events -----------------------------------------------------------------------

void HourDial::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window brought back from the task bar is not the control becoming visible.
    if (event->spontaneous())
        return;
    activeBox_ = kHoursBox;
    SetSpinValue(WholeNumber(LeadingNumber(txtHours_->text())));
}

void HourDial::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (!created_)
        return;
    switch (event->type()) {
    case QEvent::FontChange:
        AmbientChanged(QStringLiteral("Font"));
        break;
    case QEvent::PaletteChange:
        AmbientChanged(QStringLiteral("Palette"));
        break;
    case QEvent::LocaleChange:
        AmbientChanged(QStringLiteral("Locale"));
        break;
    default:
        break;
    }
}

void HourDial::AmbientChanged(const QString&) {
    ShowStoredAmpm();
}

void HourDial::ShowStoredAmpm() {
    txtAmpm_->setText(storedAmpm_);
}

// --- Boxes ----------------------------------------------------------------------------------

bool HourDial::eventFilter(QObject* watched, QEvent* event) {
    auto* box = qobject_cast<QLineEdit*>(watched);
    if (box != txtHours_ && box != txtMin_ && box != txtAmpm_)
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::FocusIn: {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Let the line edit see the focus first, then select: it would otherwise place the
        // cursor after our selection.
        box->event(event);
        OnFocusIn(box);
        selectOnPress_ = reason == Qt::MouseFocusReason ? box : nullptr;
        return true;
    }
    case QEvent::MouseButtonPress:
        // The press that brought the focus keeps the whole text selected, so that typing
        // replaces it.
        if (box == selectOnPress_) {
            selectOnPress_ = nullptr;
            return true;
        }
        break;
    case QEvent::FocusOut: {
        selectOnPress_ = nullptr;
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Switching windows or opening a menu is not leaving the box.
        if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
            break;
        QWidget* next = QApplication::focusWidget();
        if (!next || next == box)
            break;
        const QVariant asks = next->property(controls::kCausesValidationProperty);
        if (asks.isValid() && !asks.toBool())
            break;
        if (box == txtHours_)
            ValidateHours();
        else if (box == txtMin_)
            ValidateMinutes();
        break;
    }
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        // Holding a key down steps once, when it is let go.
        if (!key->isAutoRepeat())
            OnKeyRelease(box, key->key());
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void HourDial::OnFocusIn(QLineEdit* box) {
    if (box == txtHours_) {
        activeBox_ = kHoursBox;
        SetSpinValue(WholeNumber(LeadingNumber(box->text())));
    } else if (box == txtMin_) {
        activeBox_ = kMinutesBox;
        SetSpinValue(WholeNumber(LeadingNumber(box->text())));
    } else {
        activeBox_ = kAmpmBox;
    }
    // Selected after the spin button is set, since a spin change rewrites the box.
    box->selectAll();
}

void HourDial::OnKeyRelease(QLineEdit* box, int key) {
    if (key != Qt::Key_Up && key != Qt::Key_Down)
        return;
    const bool up = key == Qt::Key_Up;
    const double n = LeadingNumber(box->text());
    if (box == txtHours_) {
        if (up)
            box->setText(n >= 12 ? QStringLiteral("01") : TwoDigits(n + 1));
        else
            box->setText(n > 1 && n <= 12 ? TwoDigits(n - 1) : QStringLiteral("12"));
    } else if (box == txtMin_) {
        if (up)
            box->setText(n >= 59 ? QStringLiteral("00") : TwoDigits(n + 1));
        else
            box->setText(n > 0 && n <= 59 ? TwoDigits(n - 1) : QStringLiteral("59"));
    } else {
        box->setText(box->text() == QLatin1String("AM") ? QStringLiteral("PM")
                                                        : QStringLiteral("AM"));
    }
    box->selectAll();
}

void HourDial::ValidateHours() {
    const double n = LeadingNumber(txtHours_->text());
    txtHours_->setText(n >= 1 && n <= 12 ? TwoDigits(n) : QStringLiteral("12"));
    SetSpinValue(WholeNumber(LeadingNumber(txtHours_->text())));
}

void HourDial::ValidateMinutes() {
    const double n = LeadingNumber(txtMin_->text());
    txtMin_->setText(n >= 0 && n <= 59 ? TwoDigits(n) : QStringLiteral("00"));
    SetSpinValue(WholeNumber(LeadingNumber(txtMin_->text())));
}

// --- Spin button ----------------------------------------------------------------------------

int HourDial::SpinValue() const {
    return -sScroll_->value();
}

void HourDial::SetSpinValue(int value) {
    // Setting the same value again is no change and runs nothing.
    sScroll_->setValue(-std::clamp(value, -kSpinLimit, kSpinLimit));
}

void HourDial::OnSpinChanged() {
    switch (activeBox_) {
    case kHoursBox:
        // Each correction is a change of its own and comes back through here.
        if (SpinValue() < 1)
            SetSpinValue(12);
        if (SpinValue() > 12)
            SetSpinValue(1);
        txtHours_->setText(TwoDigits(SpinValue()));
        storedHours_ = txtHours_->text();
        break;
    case kMinutesBox:
        if (SpinValue() < 0)
            SetSpinValue(59);
        if (SpinValue() > 59)
            SetSpinValue(0);
        txtMin_->setText(TwoDigits(SpinValue()));
        quint8 minutes;
        if (ToByte(LeadingNumber(txtMin_->text()), minutes) == DispatchResult::Ok)
            storedMinutes_ = minutes;
        break;
    case kAmpmBox: {
        const QString upper = txtAmpm_->text().toUpper();
        if (upper == QLatin1String("AM") || upper == QLatin1String("PM"))
            txtAmpm_->setText(txtAmpm_->text() == QLatin1String("AM") ? QStringLiteral("PM")
                                                                      : QStringLiteral("AM"));
        break;
    }
    default:
        break;
    }
}

} // namespace hourdial
