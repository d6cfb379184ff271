// Where the HTML help lives. An install keeps it in share/doc/tavro-backup/help under the
// install prefix (the executable's folder is <prefix>/bin); the build tree keeps a copy in the
// same place relative to build/bin, so one rule serves both. A portable folder may also hold it
// in help/ beside the executable.
#pragma once

#include <QString>
#include <QStringList>

namespace ui::help {

// The folders searched for help pages, in order, for an executable in `exeFolder`.
QStringList HelpFolders(const QString& exeFolder);

// The file of `page` ("contents", "main", ...: a name of lower-case letters, digits and "-",
// without ".html") in the first folder that has it; empty when the name is not a page name or
// no folder holds the page.
QString FindHelpPage(const QString& exeFolder, const QString& page);

// Where OpenHelp takes the executable's folder from; empty (the default) means the running
// executable's. Tests point it at a folder laid out as an install would be.
void SetExecutableFolder(const QString& folder);
QString ExecutableFolder();

} // namespace ui::help
