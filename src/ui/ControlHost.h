// The host side of a control library: a widget that finds the library providing a class name
// in a folder, creates the control inside itself, reaches its members by identifier and saves
// and loads its persisted properties. The job dialog holds one per time entry control.
#pragma once

#include <hourdial/ControlInterface.h>

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

class ControlHost : public QWidget, private controls::ControlSite {
    Q_OBJECT

public:
    explicit ControlHost(QWidget* parent = nullptr);
    ~ControlHost() override;

    // Creates the control of class `className` (compared without regard to case) from the
    // library in `folder` (an empty folder means the executable's), or else in the install's
    // library folder beside it, ../lib/tavro-backup, that names the class in its plugin
    // metadata. Only the library that names the class is loaded. False, with
    // ErrorString() saying why, when no library there names the class, the library cannot be
    // loaded or it does not create the class. A host holds one control: a second call fails.
    bool Create(const QString& className, const QString& folder = QString());
    bool HasControl() const;
    QString ErrorString() const { return error_; }
    // The control's widget (a child of this host), or null.
    QWidget* ControlWidget() const;

    controls::DispatchResult Get(qint32 member, QVariant& value);
    controls::DispatchResult Put(qint32 member, const QVariant& value);
    controls::DispatchResult Call(qint32 member);

    // The persisted properties, as kept with the definition of the window that holds the host:
    // a value equal to the control's default is left out.
    QVariantMap SaveProperties() const;
    // Gives the control its persisted properties; a name that is missing takes the control's
    // default.
    void LoadProperties(const QVariantMap& properties);

    QSize sizeHint() const override;

signals:
    // A property of the control changed through its programmable interface.
    void ControlPropertyChanged(const QString& name);

private:
    // controls::ControlSite
    void PropertyChanged(const QString& name) override;

    controls::Control* control_ = nullptr;
    QPointer<QWidget> widget_;
    QString error_;
};
