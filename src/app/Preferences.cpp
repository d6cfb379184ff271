#include "Preferences.h"

#include "Helpers.h"
#include "ProgramState.h"
#include "platform/ProfileString.h"

#include <optional>

namespace {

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
    s.DelRecycle = (del && *del >= 0 && *del <= 255) ? uint8_t(*del) : uint8_t(1);
    // Only an explicit 0 turns the check off: a missing or damaged value keeps it.
    s.Verify = WholeNumber(read("Verify")).value_or(1) != 0;
}
