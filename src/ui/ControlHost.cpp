/*
 * Loads controls from Qt plugin libraries and embeds them in a widget. Create searches a short
 * folder list for a library whose plugin metadata carries the control factory IID and names the
 * class. It loads only that library, asks its factory for the control with this host as both
 * parent and site, and puts the control's widget in a margin-free layout. Get, Put and Call then
 * forward member identifiers to Control::Invoke, and the property methods go through a
 * PropertyBag. Each forwarding method first checks that the control and its guarded widget are
 * both still there.
 */
#include "ControlHost.h"

#include "platform/ProgramFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLibrary>
#include <QPluginLoader>
#include <QVBoxLayout>

using controls::DispatchResult;
using controls::InvokeKind;

namespace {

// Whether a library's plugin metadata says it creates `className`. Reading the metadata does
// not load the library.
bool NamesClass(const QJsonObject& metaData, const QString& className) {
    // A plugin with any other IID is rejected before its class list is read.
    if (metaData.value(QLatin1String("IID")).toString() != QLatin1String(TAVRO_CONTROL_FACTORY_IID))
        return false;
    const QJsonArray classes = metaData.value(QLatin1String("MetaData"))
                                   .toObject()
                                   .value(QLatin1String(controls::kMetaDataClasses))
                                   .toArray();
    for (const QJsonValue& name : classes) {
        // Compared without case; e.g. a request for "clockctl" matches a listed "ClockCtl".
        if (name.toString().compare(className, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

ControlHost::ControlHost(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

ControlHost::~ControlHost() {
    // The control may report to its site while it is destroyed; it goes before the site.
    delete widget_.data();
}

bool ControlHost::Create(const QString& className, const QString& folder) {
    if (control_) {
        error_ = tr("This host already holds a control.");
        return false;
    }
    // The folder itself, then in an installed layout the library folder beside it
    // (bin/../lib/tavro-backup).
    QStringList folders{folder.isEmpty() ? platform::ExecutableFolder() : folder};
    // e.g. with folder /opt/app/bin the second candidate is /opt/app/lib/tavro-backup. It is added
    // only when it exists, while the first folder must exist.
    const QString installed =
        QDir::cleanPath(folders.first() + QStringLiteral("/../lib/tavro-backup"));
    if (QDir(installed).exists())
        folders << installed;
    if (!QDir(folders.first()).exists()) {
        error_ = tr("The folder \"%1\" for control libraries does not exist.")
                     .arg(QDir::toNativeSeparators(folders.first()));
        return false;
    }

    QString libraryPath;
    for (const QString& dirPath : folders) {
        // Files are read in name order, and the first match in the first folder wins, so a match
        // in the main folder hides one in the library folder.
        const QFileInfoList files = QDir(dirPath).entryInfoList(QDir::Files, QDir::Name);
        for (const QFileInfo& file : files) {
            if (!QLibrary::isLibrary(file.fileName()))
                continue;
            if (NamesClass(QPluginLoader(file.absoluteFilePath()).metaData(), className)) {
                libraryPath = file.absoluteFilePath();
                break;
            }
        }
        if (!libraryPath.isEmpty())
            break;
    }
    if (libraryPath.isEmpty()) {
        QStringList shown;
        for (const QString& dirPath : folders)
            shown << QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(dirPath));
        error_ = tr("No control library in %1 provides the class \"%2\".")
                     .arg(shown.join(QStringLiteral(" or ")), className);
        return false;
    }

    // The library stays loaded for the rest of the program: its controls may live as long.
    QPluginLoader loader(libraryPath);
    // instance() loads the library and returns its root object. A failed load and a root of
    // another type both end in the error below, with the loader's text.
    QObject* root = loader.instance();
    auto* factory = qobject_cast<controls::ControlFactory*>(root);
    if (!factory) {
        error_ = tr("The control library \"%1\" cannot be loaded: %2")
                     .arg(QDir::toNativeSeparators(libraryPath), loader.errorString());
        return false;
    }
    // The host passes itself as the widget parent and, through its private base, as the control's
    // site.
    controls::Control* control = factory->CreateControl(className, this, this);
    if (!control || !control->Widget()) {
        // The control is discarded when it has no widget to place.
        delete control;
        error_ = tr("The control library \"%1\" does not create the class \"%2\".")
                     .arg(QDir::toNativeSeparators(libraryPath), className);
        return false;
    }
    // error_ is cleared only on success; a failed call leaves its reason for ErrorString().
    control_ = control;
    widget_ = control->Widget();
    layout()->addWidget(widget_);
    error_.clear();
    // Lets the enclosing layout pick up the new sizeHint, which now follows the control's widget.
    updateGeometry();
    return true;
}

bool ControlHost::HasControl() const {
    return control_ && widget_;
}

QWidget* ControlHost::ControlWidget() const {
    return widget_.data();
}

DispatchResult ControlHost::Get(qint32 member, QVariant& value) {
    if (!HasControl())
        return DispatchResult::NoControl;
    return control_->Invoke(member, InvokeKind::Get, value);
}

DispatchResult ControlHost::Put(qint32 member, const QVariant& value) {
    if (!HasControl())
        return DispatchResult::NoControl;
    // Invoke takes its argument by non-const reference for every kind, so Put passes a copy and
    // Call passes an empty value.
    QVariant argument = value;
    return control_->Invoke(member, InvokeKind::Put, argument);
}

DispatchResult ControlHost::Call(qint32 member) {
    if (!HasControl())
        return DispatchResult::NoControl;
    QVariant none;
    return control_->Invoke(member, InvokeKind::Method, none);
}

QVariantMap ControlHost::SaveProperties() const {
    // Without a control the saved map is empty.
    if (!HasControl())
        return {};
    controls::PropertyBag bag;
    control_->WriteProperties(bag);
    return bag.Values();
}

void ControlHost::LoadProperties(const QVariantMap& properties) {
    if (HasControl())
        control_->ReadProperties(controls::PropertyBag(properties));
}

QSize ControlHost::sizeHint() const {
    return widget_ ? widget_->sizeHint() : QWidget::sizeHint();
}

void ControlHost::PropertyChanged(const QString& name) {
    // The control's site callback, turned into a Qt signal for whoever holds the host.
    emit ControlPropertyChanged(name);
}
