// The program's pictures (icons, logo, splash) are SVG files in its resources; this draws one
// at a size in device-independent pixels, sharp at the screen's scale.
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

namespace ui {

// The picture at `resourcePath` (":/pictures/logo.svg") drawn into `size` at `scale` device
// pixels per pixel; a null pixmap when the picture is missing or not valid SVG.
QPixmap RenderPicture(const QString& resourcePath, QSize size, qreal scale);

} // namespace ui
