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
    // Notices stay on unless turned off; a threshold that is not a positive number of days
    // (at most ten years) leaves the default rule.
    s.Notices = read("Notices").trimmed() != u"0";
    const std::optional<int> staleDays = WholeNumber(read("StaleDays"));
    s.StaleDays = (staleDays && *staleDays > 0 && *staleDays <= 3650) ? *staleDays : 0;
}
