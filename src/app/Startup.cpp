#include "Startup.h"

#include "Preferences.h"
#include "ProgramState.h"
#include "backup/ArchiverLibrary.h"
#include "jobs/JobStore.h"

void StartCore(const QString& programFolder) {
    ProgramState& s = State();
    s.SuccessCount = 0;
    s.ErrorCount = 0;
    SetProgramPaths(programFolder);
    ReadPreferences();
    // Results ignored: a missing LZH library only matters when an LZH job runs, and that run
    // reports it.
    ArchiverLibrary& lzh = ArchiverLibrary::For(ArchiverKind::Lzh);
    lzh.SetBackGroundMode(-1);
    lzh.SetCursorMode(-1);
    LoadJobs();
    if (s.CurrentJob == 0)
        s.CurrentJob = 1;
    s.TimerActive = true;
}
