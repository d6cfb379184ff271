/*
 * Gathers the program's branding entry points: drawing SVG pictures, looking up theme icons,
 * showing the about box and the splash modally, opening a help page, and the home page address.
 * Before pictures and icons are read, a function-local static registers the embedded resources
 * once per process. OpenHelp finds the page through the help helpers. It shows an error box either
 * for a missing page, listing the folders searched, or for a page the desktop cannot open.
 */
#include "Branding.h"

#include "AboutDialog.h"
#include "HelpPages.h"
#include "Pictures.h"
#include "SplashScreen.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPainter>
#include <QSvgRenderer>
#include <QUrl>

// The resources live in a static library: nothing would pull them into the program unless
// something calls their initialiser, so every entry point here makes sure it ran.
static void InitBrandingResources() {
    // Qt's resource initialiser macro must be used outside any namespace, which is why this
    // function sits at global scope.
    Q_INIT_RESOURCE(branding);
}

namespace ui {

namespace {

void EnsureResources() {
    // A function-local static is initialised once, even with concurrent first callers, so
    // registration happens a single time.
    static const bool done = [] {
        InitBrandingResources();
        return true;
    }();
    (void)done;
}

} // namespace

QPixmap RenderPicture(const QString& resourcePath, QSize size, qreal scale) {
    EnsureResources();
    QSvgRenderer renderer(resourcePath);
    // An invalid SVG or an empty size gives a null pixmap, and a label showing it stays blank.
    if (!renderer.isValid() || size.isEmpty())
        return {};
    // The pixmap is allocated in device pixels and tagged with the ratio; for example, 250x49 at
    // scale 2 is 500x98 pixels but lays out as 250x49.
    QPixmap pixmap(size * scale);
    pixmap.setDevicePixelRatio(scale);
    // The fill clears the pixmap, so parts the SVG leaves unpainted are transparent and not
    // undefined.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The drawing goes into the logical rectangle; the pixmap's ratio scales the painter, so it
    // covers every device pixel.
    renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    return pixmap;
}

QIcon ThemeIcon(const QString& name) {
    // The names are fixed by the program; a name with a separator is never one of them.
    if (name.isEmpty() || name.contains(u'/'))
        return {};
    EnsureResources();
    const QString path = QStringLiteral(":/icons/%1.svg").arg(name);
    // A name with no matching resource gives an empty icon rather than one pointing at nothing.
    if (!QFile::exists(path))
        return {};
    return QIcon(path);
}

void ShowAboutBox(QWidget* parent) {
    // The box lives on the stack, and exec blocks until it is closed.
    AboutDialog box(parent);
    box.exec();
}

void ShowSplash() {
    SplashScreen splash;
    splash.exec();
}

bool OpenHelp(QWidget* parent, const QString& page) {
    const QString exeFolder = help::ExecutableFolder();
    const QString file = help::FindHelpPage(exeFolder, page);
    if (file.isEmpty()) {
        QStringList folders;
        for (const QString& folder : help::HelpFolders(exeFolder))
            folders << QDir::toNativeSeparators(folder);
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Tavro backup"),
                        QStringLiteral("The help page \"%1\" could not be found.\n"
                                       "The help is looked for in:\n%2\n"
                                       "Installing Tavro Backup again puts it back.")
                            .arg(page, folders.join(QStringLiteral("\n"))),
                        QMessageBox::Ok, parent);
        box.exec();
        return false;
    }
    // openUrl returns false when the desktop has no handler for the file.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(file))) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Tavro backup"),
                        QStringLiteral("No program was found to show the help page\n%1\n"
                                       "Open it in a web browser.")
                            .arg(QDir::toNativeSeparators(file)),
                        QMessageBox::Ok, parent);
        box.exec();
        return false;
    }
    return true;
}

QString ProgramHomePage() {
    return QStringLiteral(TAVRO_HOME_PAGE);
}

} // namespace ui
