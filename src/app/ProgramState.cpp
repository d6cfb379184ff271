/*
 * Keeps the one ProgramState in a function-local static that State() creates on first use.
 * ResetProgramState replaces it with defaults but keeps both observer pointers. Observer() falls
 * back to a silent CoreObserver when none is attached.
 */
#include "ProgramState.h"

int JobTableType::Append(std::unique_ptr<BackupJob> job) {
    // A full table returns 0; otherwise the new size is returned, e.g. 1 for the first record.
    if (jobs_.size() >= size_t(kMaxJobs))
        return 0;
    jobs_.push_back(std::move(job));
    return int(jobs_.size());
}

ProgramState& State() {
    static ProgramState state;
    return state;
}

void SetProgramPaths(const QString& programFolder) {
    ProgramState& s = State();
    s.ProgramFolder = programFolder;
    s.JobsFolder = programFolder + QStringLiteral("/Jobs/");
    s.HelpFilePath = programFolder + QStringLiteral("/tavro.hlp");
    s.LastFolder = programFolder + QStringLiteral("/");
}

void ResetProgramState() {
    CoreObserver* observer = State().Observer;
    CoreObserver* warnings = State().WarningObserver;
    State() = ProgramState{};
    State().Observer = observer;
    State().WarningObserver = warnings;
}

CoreObserver& Observer() {
    static CoreObserver silent;
    return State().Observer ? *State().Observer : silent;
}
