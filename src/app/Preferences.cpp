/*
 * Moves the preference values between the "Config" section of the preferences file, the shared
 * ProgramState and the Preferences dialog. ReadPreferences fills the state at start.
 * SelectionsFromState turns the stored codes 1 and 2 into button indices for the dialog.
 * ApplyPreferenceSelections turns the dialog's indices back into those codes, updates the
 * autostart entry and writes every key. All three work on the one State() instance, so the dialog
 * shows what was read and the file gets what was chosen.
 */
#include "Preferences.h"

#include "Helpers.h"
#include "ProgramState.h"
#include "platform/Autostart.h"
#include "platform/ProfileString.h"

#include <optional>

namespace {

// Trims blanks before parsing, so " 12 " gives 12; empty text, text that is not a number, or a
// number beyond int gives no value.
std::optional<int> WholeNumber(const QString& text) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok)
        return std::nullopt;
    return v;
}

} // namespace

QString PreferencesFilePath() {
    return State().ProgramFolder + QStringLiteral("/tavro.ini");
}

void ReadPreferences() {
    const QString file = PreferencesFilePath();
    ProgramState& s = State();
    const QString problem = platform::SettingsFileProblem(file);
    // A file the platform layer flags is reported in LoadProblems and not read at all, so every
    // value keeps its default.
    if (!problem.isEmpty()) {
        s.LoadProblems.append(QStringLiteral("Preferences file skipped: ") + file +
                              QStringLiteral(" (") + problem + u')');
        return;
    }
    if (!FileExists(file))
        return;
    auto read = [&](const char* key) {
        return platform::ReadProfileString(file, QStringLiteral("Config"),
                                           QString::fromLatin1(key));
    };
    s.Dblclick = WholeNumber(read("Dblclick"));
    s.Startup = WholeNumber(read("Startup"));
    s.Minimize = WholeNumber(read("Minimize"));
    s.Splash = WholeNumber(read("Splash"));
    s.Runwindows = WholeNumber(read("Runwindows"));
    const std::optional<int> del = WholeNumber(read("DelRecycle"));
    // For example "2" gives 2, while "300", "-1" or a missing key gives 1.
    s.DelRecycle = (del && *del >= 0 && *del <= 255) ? uint8_t(*del) : uint8_t(1);
    // Notices stay on unless turned off; a threshold that is not a positive number of days
    // (at most ten years) leaves the default rule.
    s.Notices = read("Notices").trimmed() != u"0";
    const std::optional<int> staleDays = WholeNumber(read("StaleDays"));
    // For example "30" gives 30 days, while "0", "4000" or text gives 0.
    s.StaleDays = (staleDays && *staleDays > 0 && *staleDays <= 3650) ? *staleDays : 0;
    // Only an explicit 0 turns the check off: a missing or damaged value keeps it.
    s.Verify = WholeNumber(read("Verify")).value_or(1) != 0;
}

namespace {

int Selection(const std::optional<int>& value) {
    if (value == 1)
        return 0;
    if (value == 2)
        return 1;
    return -1;
}

} // namespace

PreferenceSelections SelectionsFromState() {
    const ProgramState& s = State();
    PreferenceSelections p;
    p.dblclick = Selection(s.Dblclick);
    p.startup = Selection(s.Startup);
    p.minimize = Selection(s.Minimize);
    // DelRecycle has no empty state: 0, its value when no file was read, stands for unset.
    p.delRecycle = Selection(s.DelRecycle == 0 ? std::optional<int>() : int(s.DelRecycle));
    p.splash = s.Splash == 1;
    p.runwindows = s.Runwindows == 1;
    p.notices = s.Notices;
    p.verify = s.Verify;
    return p;
}

QStringList ApplyPreferenceSelections(const PreferenceSelections& choice,
                                      const QString& executable) {
    ProgramState& s = State();
    QStringList problems;
    // The inverse of Selection: index 1 stores 2, and index 0 or -1 stores 1.
    s.Dblclick = choice.dblclick == 1 ? 2 : 1;
    s.Startup = choice.startup == 1 ? 2 : 1;
    s.Minimize = choice.minimize == 1 ? 2 : 1;
    s.Splash = choice.splash ? 1 : 0;
    s.DelRecycle = choice.delRecycle == 1 ? 2 : 1;
    s.Runwindows = choice.runwindows ? 1 : 0;
    s.Notices = choice.notices;
    s.Verify = choice.verify;
    QString error;
    const bool autostartOk = choice.runwindows ? platform::WriteAutostartEntry(executable, &error)
                                               : platform::RemoveAutostartEntry(&error);
    if (!autostartOk)
        problems << QStringLiteral("The autostart entry was not changed: ") + error;

    const QString file = PreferencesFilePath();
    // Each optional was set just above, so no dereference here can meet an empty one.
    const std::pair<const char*, int> keys[] = {
        {"Startup", *s.Startup},        {"Dblclick", *s.Dblclick},
        {"Minimize", *s.Minimize},      {"Splash", *s.Splash},
        {"Runwindows", *s.Runwindows},  {"DelRecycle", int(s.DelRecycle)},
        {"Notices", s.Notices ? 1 : 0}, {"Verify", s.Verify ? 1 : 0},
    };
    // The first failed write stops the loop, so at most one save problem is reported, and keys
    // before it may already be written.
    for (const auto& [key, value] : keys) {
        if (!platform::WriteProfileString(file, QStringLiteral("Config"), QString::fromLatin1(key),
                                          QString::number(value))) {
            problems << QStringLiteral("The preferences could not be saved in ") + file;
            break;
        }
    }
    return problems;
}
