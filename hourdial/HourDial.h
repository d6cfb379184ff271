// The time entry control: an hours box, a minutes box, an AM/PM box and a spin button, for a
// time of day on the 12-hour clock. The host reads and writes Hours, Minutes and AMPM; the
// values it reads always come from the boxes.
#pragma once

#include <hourdial/ControlInterface.h>

#include <QVariant>
#include <QWidget>

class QFrame;
class QLabel;
class QLineEdit;
class QScrollBar;

namespace hourdial {

class HourDial : public QWidget, public controls::Control {
    Q_OBJECT

public:
    explicit HourDial(controls::ControlSite* site, QWidget* parent = nullptr);

    QWidget* Widget() override { return this; }
    controls::DispatchResult Invoke(qint32 member, controls::InvokeKind kind,
                                    QVariant& value) override;
    void ReadProperties(const controls::PropertyBag& bag) override;
    void WriteProperties(controls::PropertyBag& bag) const override;
    void AmbientChanged(const QString& name) override;

    quint8 Hours() const;
    quint8 Minutes() const;
    QString Ampm() const;
    void SetHours(quint8 value);
    void SetMinutes(quint8 value);
    void SetAmpm(const QString& value);
    void About();

    QSize sizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum Box { kNoBox = 0, kHoursBox = 1, kMinutesBox = 2, kAmpmBox = 3 };

    void BuildLayout();
    void OnFocusIn(QLineEdit* box);
    void OnKeyRelease(QLineEdit* box, int key);
    void ValidateHours();
    void ValidateMinutes();
    void OnSpinChanged();
    int SpinValue() const;
    void SetSpinValue(int value);
    void ShowStoredAmpm();

    controls::ControlSite* site_;
    QFrame* imgBack_ = nullptr;
    QFrame* shpBack_ = nullptr;
    QLineEdit* txtHours_ = nullptr;
    QLabel* label1_ = nullptr;
    QLineEdit* txtMin_ = nullptr;
    QLineEdit* txtAmpm_ = nullptr;
    QScrollBar* sScroll_ = nullptr;
    QSize size_;

    int activeBox_ = kNoBox;
    QVariant storedHours_;
    quint8 storedMinutes_ = 0;
    QString storedAmpm_;

    bool created_ = false;
    // The box that took the focus by a mouse press: that press must not undo the selection.
    QLineEdit* selectOnPress_ = nullptr;
};

} // namespace hourdial
