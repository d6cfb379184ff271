// The library's root object: it creates the controls this library holds by class name.
#include "HourDial.h"

#include <hourdial/ControlInterface.h>

#include <QObject>

namespace hourdial {

class HourDialPlugin : public QObject, public controls::ControlFactory {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID TAVRO_CONTROL_FACTORY_IID FILE "hourdial.json")
    Q_INTERFACES(controls::ControlFactory)

public:
    controls::Control* CreateControl(const QString& className, controls::ControlSite* site,
                                     QWidget* parent) override {
        if (className.compare(QLatin1String(controls::kHourDialClassName), Qt::CaseInsensitive) !=
            0)
            return nullptr;
        return new HourDial(site, parent);
    }
};

} // namespace hourdial

#include "Plugin.moc"
