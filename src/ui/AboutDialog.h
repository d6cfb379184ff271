// The about box: the program's version, the versions of the three archiver libraries, links to
// the project's web site and mail address, and two lines about the makers.
#pragma once

#include <QDialog>
#include <QString>

#include <cstdint>
#include <optional>

class AboutDialog : public QDialog {
    Q_OBJECT

public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // "1.7 Build 19" for major 1, minor 7, revision 19.
    static QString ProgramVersionText(int major, int minor, int revision);
    // A library's version number divided by 100 in the locale's notation with only the decimals
    // it needs (241 gives 2.41, 240 gives 2.4, 200 gives 2); "not found" when the library
    // could not be loaded.
    static QString LibraryVersionText(std::optional<uint16_t> version);
    // The address the mail link opens a message to.
    static QString ContactMail();
};
