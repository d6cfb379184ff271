// The program's own look and its ways out to the user's desktop: the icon set, the about box,
// the splash screen, the HTML help and the project's web address.
#pragma once

#include <QIcon>
#include <QString>

class QWidget;

namespace ui {

// An icon of the program's own set by its name ("app", "tray-active", "backup-now", ...); a
// null icon for a name the set does not have.
QIcon ThemeIcon(const QString& name);

// The about box, modal.
void ShowAboutBox(QWidget* parent);

// The splash screen, modal; it closes itself after about two seconds.
void ShowSplash();

// Opens a page of the installed help in the user's browser: "contents", "index", "using", or a
// window's page ("main", "tray", "preferences", "job", "restore", "history", "browse",
// "about"). When the page cannot be found or no program can show it, says so in a message box
// over `parent` and returns false.
bool OpenHelp(QWidget* parent, const QString& page);

// The project's web site, for the Help menu and the about box.
QString ProgramHomePage();

} // namespace ui
