// The job configuration dialog without its widgets: the values its controls hold, how a job
// record fills them and how they are stored back, the checks of Ok in their order, the rules
// that tie one control to another, the 12/24-hour conversion of the time controls, the sample
// archive name and the file name a new job gets. The dialog only shows a JobForm and reads it
// back; everything it decides is decided here.
#pragma once

#include "jobs/BackupJob.h"

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <optional>

namespace jobform {

// Items of the drop-down lists, by position.
enum Frequency { kDaily = 0, kWeekly = 1, kMonthly = 2 };
enum RepeatUnit { kRunOnce = 0, kMinutes = 1, kHours = 2 };
enum FileType { kLzh = 0, kCab = 1, kZip = 2, k7z = 3 };
inline constexpr int kNoSelection = -1;

// Item texts and stored values of the drop-down lists, in item order.
const QStringList& FrequencyItems();  // "Daily", "Weekly", "Monthly"
const QStringList& RepeatUnitItems(); // "Run once", "Minutes", "Hours"
const QStringList& FileTypeItems();   // "LZH (Default)", "CAB", "ZIP", "7Z"
const QStringList& FileTypeValues();  // "LZH", "CAB", "ZIP", "7Z"
const QStringList& CabMethodItems();  // "LZX (Default)", "MSZIP", "STORE"
const QStringList& CabMethodValues();
const QStringList& SevenZipMethodItems(); // "LZMA (Default)", "PPMD", "BZIP2", "BCJ2", "COPY"
const QStringList& SevenZipMethodValues();
const QStringList& SolidItems(); // "Yes", "No"
// Day boxes, Sunday to Saturday; the digit stored for box i is i + 1.
inline constexpr int kDays = 7;

// What a time entry control holds: hours 1 to 12, minutes 0 to 59, "AM" or "PM". An empty
// `ampm` leaves the control's own AM/PM as it starts (a new job).
struct DialTime {
    int hours = 12;
    int minutes = 0;
    QString ampm;
    bool operator==(const DialTime&) const = default;
};

// A stored "hhmm" (24-hour clock) as the control shows it, and back.
DialTime DialTimeFromStored(const QString& hhmm);
QString StoredFromDialTime(const DialTime& t);

// The values of the dialog's controls.
struct JobForm {
    QString jobName;
    bool jobNameEnabled = false; // a new job only
    QStringList files;
    QStringList excludes;
    QString nameTemplate; // txtLzhFile
    QString targetPath;
    int frequency = kDaily;
    std::array<bool, kDays> days{};
    QString dayOfMonth;
    // Empty when the dialog has no time controls (the control library is missing): the job's
    // stored times are then kept as they are.
    std::optional<DialTime> start;
    std::optional<DialTime> end;
    int repeatUnit = kRunOnce; // kNoSelection for a stored unit outside 0 to 2
    QString repeatValue = QStringLiteral("0");
    int fileType = kLzh; // kNoSelection for a stored type that is none of the four
    int cabMethod = 0;
    int lzhLevel = 3; // 1 to 5
    int zipLevel = 2; // 1 to 3
    int sevenZipLevel = 2;
    int sevenZipMethod = 0;
    int solid = 0; // item of "Yes", "No"
    QString zipPassword;
    bool includeSubdir = false;
    bool update = false;
    bool keepCopies = false;
    QString maxCopies = QStringLiteral("1024");
};

// Which controls are enabled; follows from the form alone.
struct FormEnables {
    bool dayOfMonth = false;
    bool days = false;
    bool repeatValue = false;
    bool update = true;
    bool maxCopies = false;
};
FormEnables EnabledControls(const JobForm& form);
// The option frame shown: the type's own, LZH's when no type is chosen.
int ShownOptionFrame(const JobForm& form);

// The form of a new job; `lastFolder` is the folder the browse dialogs last chose.
JobForm NewJobForm(const QString& lastFolder);
// The form of an existing job.
JobForm FormFromJob(const BackupJob& job);

// The rules run when the user picks an item or changes a box.
void ChooseRepeatUnit(JobForm& form, int unit);
void ChooseFileType(JobForm& form, int type);
void SetKeepCopies(JobForm& form, bool checked);

// The message shown when the repeat box loses the focus holding a number its unit cannot
// take; empty when the value is fine. The value is kept either way.
QString RepeatValueRangeMessage(int unit, const QString& text);

// The control that takes the focus after a failed check.
enum class Field {
    JobName,
    AddFiles,
    NameTemplate,
    Days,
    DayOfMonth,
    RepeatValue,
    MaxCopies,
    ZipPassword
};

struct Problem {
    QString message;
    Field focus;
};

// The checks of Ok in their order; the first that fails, or none.
std::optional<Problem> ValidateJobForm(const JobForm& form);

// Stores the form into `job`, as Ok does. For a new job it also sets JobName and, from
// `jobFileName`, JobFileName; an existing job keeps both. Values the form does not show (a
// type, method or unit without a selection, the times without their controls, a day list or
// day of month the frequency does not use, the password of a job that is not ZIP) keep what
// the job held.
void StoreJobForm(const JobForm& form, BackupJob& job, bool newJob,
                  const QString& jobFileName = QString());

// The sample name under the template: the template expanded at the current time, with "%j"
// giving `jobName` (the name in the dialog's name box).
QString SampleArchiveName(const QString& nameTemplate, const QString& jobName);

// The job file name for a new job named `jobName`: the name itself when it is a plain file name
// not yet used, otherwise the name with every character a file name cannot hold replaced by
// "_", blanks at either end removed, kept short enough for the file system, and made unique
// with " (2)", " (3)" and so on. `taken` says whether a name is in use (compared by the caller
// without regard to case).
struct JobFileNameChoice {
    QString fileName;
    bool changed = false;
    QString reason; // why it differs from the job name, for the user
};
JobFileNameChoice ChooseJobFileName(const QString& jobName,
                                    const std::function<bool(const QString&)>& taken);
// Whether a job file name is in use: the file name of a job in the table, or a job or history
// file of that name in the Jobs folder, compared without regard to case.
bool JobFileNameTaken(const QString& name);

// The message telling the user which file name a new job got.
QString JobFileNameMessage(const JobFileNameChoice& choice);

} // namespace jobform
