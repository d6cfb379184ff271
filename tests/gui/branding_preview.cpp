// Shows the about box, the splash screen or the whole icon set, for looking at them, or opens
// a help page (with its message when the page is missing):
//   branding_preview about|splash|icons
//   branding_preview help PAGE
#include "Branding.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // With no argument the mode is "about"; a word that matches no mode also falls through to the
    // about box at the end.
    const QString what = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("about");
    // Exits with 0 when OpenHelp returns true and 1 otherwise; with no PAGE argument an empty page
    // name is passed.
    if (what == u"help")
        return ui::OpenHelp(nullptr, argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString()) ? 0
                                                                                             : 1;
    if (what == u"splash") {
        // Returns 0 right after ShowSplash returns, without entering the event loop.
        ui::ShowSplash();
        return 0;
    }
    if (what == u"icons") {
        const QStringList names = {
            "app",        "tray-active", "tray-inactive", "timer-on",   "timer-off", "job-new",
            "job-edit",   "job-delete",  "job-copy",      "backup-now", "history",   "restore",
            "log-view",   "log-clear",   "preferences",   "help",       "exit",      "view-list",
            "view-icons", "job-enabled", "job-disabled",  "successes",  "errors"};
        QWidget window;
        window.setWindowTitle(QStringLiteral("Icons"));
        auto* grid = new QGridLayout(&window);
        // Counts names, not grid rows: it picks both the grid row and the block of columns each
        // name goes to.
        int row = 0;
        for (const QString& name : names) {
            const QIcon icon = ui::ThemeIcon(name);
            int col = 0;
            for (int size : {16, 22, 32}) {
                auto* label = new QLabel(&window);
                label->setPixmap(icon.pixmap(size, size));
                // Each name takes four cells, three pixmaps at 16, 22 and 32 pixels and then its
                // label, and the grid starts a new four-column block after every 12 names: the
                // 13th name (row 12) lands in grid row 0, columns 4 to 7.
                grid->addWidget(label, row % 12, (row / 12) * 4 + col++);
            }
            grid->addWidget(new QLabel(name, &window), row % 12, (row / 12) * 4 + col);
            ++row;
        }
        // Only the icons mode runs the event loop; its exit code is what app.exec returns once the
        // window closes.
        window.show();
        return app.exec();
    }
    ui::ShowAboutBox(nullptr);
    return 0;
}
