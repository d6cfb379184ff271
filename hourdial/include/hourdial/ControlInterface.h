// What a control library and its host agree on: the plugin interface that creates controls by
// class name, the dispatch by member identifier, the property bag that carries a control's
// persisted properties, and the site through which a control talks back to its container.
// Header only, so that the host includes it without linking any control library and a control
// library includes it without linking the program.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtPlugin>

class QWidget;

// The interface a control library's plugin object implements. Hosts look for it in the plugin
// metadata before they load a library.
#define TAVRO_CONTROL_FACTORY_IID "org.tavro.ControlFactory/1.0"

namespace controls {

// Key of the plugin metadata that lists the class names a library creates. Class names are
// compared without regard to case.
inline constexpr char kMetaDataClasses[] = "classes";

// A widget of the host whose dynamic property of this name is false takes the focus from a
// control's box without making the box check its contents first (a Cancel button, say). Every
// other widget makes the box check them.
inline constexpr char kCausesValidationProperty[] = "causesValidation";

// The time entry control: its class name and the identifiers of its members.
inline constexpr char kHourDialClassName[] = "HourDial_control.HourDial";
namespace hourdial {
inline constexpr qint32 kAmpm = 0x68030000;    // property, string
inline constexpr qint32 kMinutes = 0x68030001; // property, unsigned 8-bit
inline constexpr qint32 kHours = 0x68030002;   // property, unsigned 8-bit
inline constexpr qint32 kAbout = 0x6003000E;   // method, no arguments
} // namespace hourdial

enum class InvokeKind { Get, Put, Method };

enum class DispatchResult {
    Ok,
    UnknownMember, // no member has this identifier
    WrongKind,     // get or put on a method, a method call on a property
    TypeMismatch,  // the value cannot be converted to the member's type
    Overflow,      // the value is a number outside the member's range
    NoControl,     // returned by a host that holds no control
};

inline const char* DispatchResultText(DispatchResult result) {
    switch (result) {
    case DispatchResult::Ok:
        return "ok";
    case DispatchResult::UnknownMember:
        return "unknown member identifier";
    case DispatchResult::WrongKind:
        return "member does not support this kind of call";
    case DispatchResult::TypeMismatch:
        return "type mismatch";
    case DispatchResult::Overflow:
        return "value out of range";
    case DispatchResult::NoControl:
        return "no control";
    }
    return "unknown result";
}

// The persisted properties of one control, by name. The host keeps Values() with the definition
// of the window that holds the control.
class PropertyBag {
public:
    PropertyBag() = default;
    explicit PropertyBag(QVariantMap values) : values_(std::move(values)) {}

    const QVariantMap& Values() const { return values_; }

    // The stored value, or `fallback` when the name is not stored.
    QVariant ReadProperty(const QString& name, const QVariant& fallback) const {
        auto it = values_.constFind(name);
        return it == values_.constEnd() ? fallback : it.value();
    }

    // Stores `value`, unless it equals `fallback`: then nothing is stored under the name, so
    // that reading falls back to the reader's own default.
    void WriteProperty(const QString& name, const QVariant& value, const QVariant& fallback) {
        if (SameAsDefault(value, fallback))
            values_.remove(name);
        else
            values_.insert(name, value);
    }

private:
    // An empty value equals every default. Against a numeric default a value counts as equal
    // when it reads as the same number ("0" equals 0); against a text default the texts must
    // match exactly.
    static bool SameAsDefault(const QVariant& value, const QVariant& fallback) {
        if (!value.isValid())
            return true;
        if (fallback.typeId() == QMetaType::QString)
            return value.toString() == fallback.toString();
        bool valueOk = false;
        bool fallbackOk = false;
        const double v = value.typeId() == QMetaType::QString
                             ? value.toString().trimmed().toDouble(&valueOk)
                             : value.toDouble(&valueOk);
        const double f = fallback.toDouble(&fallbackOk);
        return valueOk && fallbackOk && v == f;
    }

    QVariantMap values_;
};

// The container's side, as a control sees it.
class ControlSite {
public:
    virtual ~ControlSite() = default;
    // A property changed through the control's programmable interface.
    virtual void PropertyChanged(const QString& name) = 0;
};

// One control. The control is its widget: deleting Widget() destroys the control.
class Control {
public:
    virtual ~Control() = default;
    virtual QWidget* Widget() = 0;
    // Reads (Get), writes (Put) or calls (Method) the member with identifier `member`. A Get
    // fills `value`; a Put takes it.
    virtual DispatchResult Invoke(qint32 member, InvokeKind kind, QVariant& value) = 0;
    // The container loads the persisted properties; a value that cannot be used is skipped.
    virtual void ReadProperties(const PropertyBag& bag) = 0;
    // The container saves the persisted properties.
    virtual void WriteProperties(PropertyBag& bag) const = 0;
    // One of the container's ambient properties (font, colours, locale) changed.
    virtual void AmbientChanged(const QString& name) = 0;
};

// The root object of a control library.
class ControlFactory {
public:
    virtual ~ControlFactory() = default;
    // A new control of class `className` as a child of `parent`, reporting to `site` (which may
    // be null and must outlive the control); null when the library does not make that class.
    virtual Control* CreateControl(const QString& className, ControlSite* site,
                                   QWidget* parent) = 0;
};

} // namespace controls

Q_DECLARE_INTERFACE(controls::ControlFactory, TAVRO_CONTROL_FACTORY_IID)
