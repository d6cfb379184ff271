/*
 * Converts between a BackupJob record and the dialog's JobForm values, checks a form before it is
 * stored, and derives the states of dependent controls. FormFromJob fills a form, the Choose and
 * Set functions apply the dialog's rules as the user edits, ValidateJobForm runs on Ok, and
 * StoreJobForm writes the accepted form back, leaving fields without a selection as the job held
 * them. The time helpers translate between the stored 24-hour "hhmm" text and the 12-hour
 * controls. SampleArchiveName and ChooseJobFileName derive names from user text, and
 * JobFileNameTaken checks the job table and the Jobs folder.
 */
#include "JobForm.h"

#include "app/Helpers.h"
#include "app/ProgramState.h"
#include "backup/ArchiveName.h"

#include <QDir>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace jobform {

namespace {

// The leading whole number of a text (blanks skipped, an optional sign); 0 when it has none.
// Saturates instead of overflowing.
qint64 LeadingNumber(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        negative = text[i++] == u'-';
    qint64 v = 0;
    // Only ASCII digits count, because isDigit also accepts digits of other scripts; the cap of
    // 2^40 keeps v * 10 far from overflow and still exceeds every range checked here. For example,
    // "  -37x" gives -37.
    for (; i < text.size() && text[i].isDigit() && text[i].unicode() < 128; ++i)
        v = std::min<qint64>(v * 10 + (text[i].unicode() - u'0'), Q_INT64_C(1) << 40);
    return negative ? -v : v;
}

// A whole number and nothing else (blanks at either end allowed).
bool IsWholeNumber(const QString& text) {
    // For example, "+5" and " 12 " match, while "12a" and an empty text do not.
    static const QRegularExpression re(QStringLiteral("^\\s*[+-]?[0-9]+\\s*$"));
    return re.match(text).hasMatch();
}

// Used before narrowing to int, int16_t or uint8_t, so that large numbers in text cannot wrap
// around.
int Clamp(qint64 v, int lo, int hi) {
    return int(std::clamp<qint64>(v, lo, hi));
}

// Pads with zeros to two digits, so 7 gives "07".
QString TwoDigits(int v) {
    return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0'));
}

// Longest job file name, in UTF-8 bytes: leaves room for a " (n)" suffix and the ".tvj" and
// ".bda" extensions within a file name, and stays under the job file's 254-byte value cut so
// that the name reads back whole.
constexpr int kMaxFileNameBytes = 200;

} // namespace

// The order of each list must match the enum values in the header, because the controls store item
// positions.
const QStringList& FrequencyItems() {
    static const QStringList items{"Daily", "Weekly", "Monthly"};
    return items;
}
const QStringList& RepeatUnitItems() {
    static const QStringList items{"Run once", "Minutes", "Hours"};
    return items;
}
const QStringList& FileTypeItems() {
    static const QStringList items{"LZH (Default)", "CAB", "ZIP", "7Z"};
    return items;
}
// Matched against the stored type text in FormFromJob, and gives the extensions a name template
// may not end in.
const QStringList& FileTypeValues() {
    static const QStringList items{"LZH", "CAB", "ZIP", "7Z"};
    return items;
}
const QStringList& CabMethodItems() {
    static const QStringList items{"LZX (Default)", "MSZIP", "STORE"};
    return items;
}
const QStringList& CabMethodValues() {
    static const QStringList items{"LZX", "MSZIP", "STORE"};
    return items;
}
const QStringList& SevenZipMethodItems() {
    static const QStringList items{"LZMA (Default)", "PPMD", "BZIP2", "BCJ2", "COPY"};
    return items;
}
const QStringList& SevenZipMethodValues() {
    static const QStringList items{"LZMA", "PPMD", "BZIP2", "BCJ2", "COPY"};
    return items;
}
const QStringList& SolidItems() {
    static const QStringList items{"Yes", "No"};
    return items;
}

DialTime DialTimeFromStored(const QString& hhmm) {
    const QString hh = hhmm.left(2);
    const int h = Clamp(LeadingNumber(hh), -1000, 1000);
    DialTime t;
    // Hours 13 to 23 map to 1 to 11 PM, so "1830" gives 6 PM.
    if (h > 12) {
        t.hours = h - 12;
        t.ampm = QStringLiteral("PM");
    } else if (hh == u"00") {
        t.hours = 12;
        t.ampm = QStringLiteral("AM");
    } else if (h < 12) {
        t.hours = h;
        t.ampm = QStringLiteral("AM");
    } else {
        t.hours = 12;
        t.ampm = QStringLiteral("PM");
    }
    // Minutes come from the last two characters, so "1830" gives 30.
    t.minutes = Clamp(LeadingNumber(hhmm.right(2)), -1000, 1000);
    return t;
}

// The inverse of DialTimeFromStored: 12 AM gives hour 0, 12 PM stays 12, and other PM hours add
// 12, so 6:30 PM gives "1830". Any ampm other than "PM", including the empty text of a new job,
// counts as AM.
QString StoredFromDialTime(const DialTime& t) {
    int hour;
    if (t.ampm != u"PM")
        hour = t.hours == 12 ? 0 : t.hours;
    else
        hour = t.hours == 12 ? 12 : t.hours + 12;
    return TwoDigits(hour) + TwoDigits(t.minutes);
}

FormEnables EnabledControls(const JobForm& form) {
    FormEnables e;
    e.dayOfMonth = form.frequency == kMonthly;
    e.days = form.frequency == kWeekly;
    e.repeatValue = form.repeatUnit == kMinutes || form.repeatUnit == kHours;
    // Matches ChooseFileType, which also clears update when CAB is picked.
    e.update = form.fileType != kCab;
    e.maxCopies = form.keepCopies;
    return e;
}

int ShownOptionFrame(const JobForm& form) {
    // A stored type outside the four still shows the LZH frame, while StoreJobForm keeps the job's
    // own type.
    return form.fileType == kNoSelection ? kLzh : form.fileType;
}

JobForm NewJobForm(const QString& lastFolder) {
    JobForm f;
    f.jobNameEnabled = true;
    f.targetPath = lastFolder;
    // An empty lastFolder becomes "/".
    if (!f.targetPath.endsWith(u'/') && !f.targetPath.endsWith(u'\\'))
        f.targetPath += u'/';
    // 12:00 with the control's own AM/PM.
    f.start = DialTime{12, 0, QString()};
    f.end = DialTime{12, 0, QString()};
    // An unchecked keep-copies box is stored as 1024, the value FormFromJob reads back as
    // unchecked.
    SetKeepCopies(f, false);
    return f;
}

JobForm FormFromJob(const BackupJob& job) {
    JobForm f;
    f.jobNameEnabled = false;
    // Reading starts at index 1 because slot 0 of the job's lists is a placeholder.
    for (int i = 1; i <= job.FileCount(); ++i)
        f.files << job.GetFileList(uint8_t(i));
    for (int i = 1; i <= job.ExcludeCount(); ++i)
        f.excludes << job.GetExclude(uint8_t(i));
    f.nameTemplate = job.LzhFile();
    f.targetPath = job.TargetDir();
    f.jobName = job.JobName();

    // The stored frequency is 1 to 3 (daily, weekly, monthly), one above the item position; any
    // other value shows as Daily.
    f.frequency = (job.Frequency() >= 1 && job.Frequency() <= 3) ? job.Frequency() - 1 : kDaily;

    const int type = int(FileTypeValues().indexOf(job.FileType()));
    f.fileType = type; // -1 for a type that is none of the four
    const int level = job.CompressLevel();
    switch (type) {
    case kLzh:
        // A stored level out of range falls back to the same default that ChooseFileType applies:
        // 3 for LZH, and 2 for ZIP and 7Z.
        f.lzhLevel = (level >= 1 && level <= 5) ? level : 3;
        break;
    case kCab:
        // indexOf gives -1 for an unknown method, and max turns that into the first item.
        f.cabMethod = std::max(0, int(CabMethodValues().indexOf(job.FileSubType())));
        break;
    case kZip:
        f.zipLevel = (level >= 1 && level <= 3) ? level : 2;
        break;
    case k7z:
        f.sevenZipMethod = std::max(0, int(SevenZipMethodValues().indexOf(job.FileSubType())));
        f.sevenZipLevel = (level >= 1 && level <= 3) ? level : 2;
        break;
    default:
        break;
    }

    // DayofWeek holds the digits 1 to 7 for Sunday to Saturday, and any other character is
    // ignored; for example, "17" checks Sunday and Saturday.
    if (job.Frequency() == 2) {
        for (const QChar c : job.DayofWeek()) {
            if (c >= u'1' && c <= u'7')
                f.days[size_t(c.unicode() - u'1')] = true;
        }
    }
    if (job.Frequency() == 3) {
        const QString& d = job.DayofMonth();
        // Signs are refused on top of IsWholeNumber, so "+5" gives an empty box. A plain day is
        // shown as stored: " 7" stays " 7", while "40" gives an empty box.
        const bool number = IsWholeNumber(d) && !d.contains(u'-') && !d.contains(u'+');
        const qint64 n = LeadingNumber(d);
        f.dayOfMonth = (number && n >= 1 && n <= 31) ? d : QString();
    }

    f.start = DialTimeFromStored(job.Time());
    f.end = DialTimeFromStored(job.EndTime());

    // A unit above 2 shows no selection, and StoreJobForm then keeps the stored unit and value.
    f.repeatUnit = job.RepeatFreq() <= 2 ? job.RepeatFreq() : kNoSelection;
    f.repeatValue = QString::number(job.RepeatValue());

    f.includeSubdir = job.IncludeSubdir();
    f.update = job.AddMethod() == u"U";
    f.zipPassword = job.Password();
    // Solid is item 0 ("Yes") when it is set, and item 1 ("No") otherwise.
    f.solid = job.Solid() ? 0 : 1;

    // A MaxCopies of 1024 or more means the keep-copies box is unchecked; below that, the stored
    // count is shown.
    if (job.MaxCopies() >= 1024) {
        f.keepCopies = false;
        f.maxCopies = QStringLiteral("1024");
    } else {
        f.keepCopies = true;
        f.maxCopies = QString::number(job.MaxCopies());
    }
    return f;
}

// Picking a unit resets its value: 0 for Run once, and 1 for minutes or hours, which is the lowest
// value ValidateJobForm accepts for them. kNoSelection leaves the text alone.
void ChooseRepeatUnit(JobForm& form, int unit) {
    form.repeatUnit = unit;
    if (unit == kRunOnce)
        form.repeatValue = QStringLiteral("0");
    else if (unit == kMinutes || unit == kHours)
        form.repeatValue = QStringLiteral("1");
}

// Resets the options of the picked type to their defaults. CAB also clears update, because its
// Update box is disabled.
void ChooseFileType(JobForm& form, int type) {
    form.fileType = type;
    switch (type) {
    case kLzh:
        form.lzhLevel = 3;
        break;
    case kCab:
        form.cabMethod = 0;
        form.update = false;
        break;
    case kZip:
        form.zipLevel = 2;
        break;
    case k7z:
        form.sevenZipMethod = 0;
        form.solid = 0;
        form.sevenZipLevel = 2;
        break;
    default:
        break;
    }
}

void SetKeepCopies(JobForm& form, bool checked) {
    form.keepCopies = checked;
    if (!checked)
        form.maxCopies = QStringLiteral("1024");
}

QString RepeatValueRangeMessage(int unit, const QString& text) {
    // Only upper bounds are checked here; a value below 1 is caught on Ok. Text without a leading
    // number reads as 0 and passes. For example, "75" minutes gives the minute message, and "23"
    // hours gives none.
    const qint64 n = LeadingNumber(text);
    if (unit == kMinutes && n > 59)
        return QStringLiteral("The minute range is invalid");
    if (unit == kHours && n > 23)
        return QStringLiteral("The hour range is invalid");
    return {};
}

std::optional<Problem> ValidateJobForm(const JobForm& form) {
    if (form.jobName.isEmpty())
        return Problem{QStringLiteral("You must have to specify a job name"), Field::JobName};
    if (form.files.isEmpty())
        return Problem{
            QStringLiteral("You must have to specify one or more files to make a backup"),
            Field::AddFiles};
    // The lists may hold an entry twice while the dialog is open; the job keeps it once.
    if (QSet<QString>(form.files.begin(), form.files.end()).size() > BackupJob::kMaxListEntries ||
        QSet<QString>(form.excludes.begin(), form.excludes.end()).size() >
            BackupJob::kMaxListEntries)
        return Problem{QStringLiteral("A job can hold at most 255 entries in each list. Please "
                                      "remove some entries."),
                       Field::AddFiles};
    if (form.nameTemplate.isEmpty())
        return Problem{
            QStringLiteral("You have to specify a name to the resulting file of the backup"),
            Field::NameTemplate};
    if (form.frequency == kMonthly && form.dayOfMonth.isEmpty())
        return Problem{QStringLiteral("You must have to specify a day of the month"),
                       Field::DayOfMonth};
    // A schedule that can never come due would leave the job silently idle.
    if (form.frequency == kWeekly &&
        std::none_of(form.days.begin(), form.days.end(), [](bool d) { return d; }))
        return Problem{QStringLiteral("Please check at least one day of the week"), Field::Days};
    // This runs after the empty check, so an empty day gets the message asking for a day rather
    // than the range message.
    if (form.frequency == kMonthly) {
        const qint64 day = LeadingNumber(form.dayOfMonth);
        if (!IsWholeNumber(form.dayOfMonth) || day < 1 || day > 31)
            return Problem{QStringLiteral("The day of the month must be a number from 1 to 31"),
                           Field::DayOfMonth};
    }
    // The archiver adds the extension of the archive's type, so a name that already ends in one
    // would give "name.zip.ZIP".
    if (form.nameTemplate.contains(u'.')) {
        const QString ext = GetExtension(form.nameTemplate).toUpper();
        // The extension is changed to upper case before the lookup, so any case of the four type
        // names is refused.
        if (FileTypeValues().contains(ext))
            return Problem{QStringLiteral("The file name needs no extension: the extension of "
                                          "the archive type (.%1) is added to it when the "
                                          "archive is made. Please remove \".%2\".")
                               .arg(ext, GetExtension(form.nameTemplate)),
                           Field::NameTemplate};
    }
    // The range check comes first, so "2000" gets the 1024 message. Text such as "abc" reads as 0
    // here and is caught by the next check.
    if (LeadingNumber(form.maxCopies) > 1024)
        return Problem{QStringLiteral("The max number of copies is 1024, please check this value"),
                       Field::MaxCopies};
    if (!IsWholeNumber(form.maxCopies))
        return Problem{QStringLiteral("Please enter the max number of copies as a number (1024 "
                                      "at most)."),
                       Field::MaxCopies};
    // A repeat of 0 would make the job due again at every tick of the scheduler.
    if ((form.repeatUnit == kMinutes || form.repeatUnit == kHours) &&
        (!IsWholeNumber(form.repeatValue) || LeadingNumber(form.repeatValue) < 1))
        return Problem{form.repeatUnit == kMinutes ? QStringLiteral("The minute range is invalid")
                                                   : QStringLiteral("The hour range is invalid"),
                       Field::RepeatValue};
    // The password travels inside double quotes on the archiver's command line.
    if (form.fileType == kZip && form.zipPassword.contains(u'"'))
        return Problem{QStringLiteral("The ZIP password cannot contain a double quote (\"). "
                                      "Please choose another password."),
                       Field::ZipPassword};
    return std::nullopt;
}

void StoreJobForm(const JobForm& form, BackupJob& job, bool newJob, const QString& jobFileName) {
    // The level is zeroed before the type switch, so CAB, which has no level, stores 0; keptLevel
    // restores the old level only for an unknown type.
    const uint8_t keptLevel = job.CompressLevel();
    job.SetCompressLevel(0);
    // The lists are rebuilt from scratch. PutFileList drops duplicates and anything past 255
    // unique entries, which ValidateJobForm has already refused.
    job.ClearFileList();
    for (const QString& f : form.files)
        job.PutFileList(f);
    job.ClearExclude();
    for (const QString& e : form.excludes)
        job.PutExclude(e);
    job.SetLzhFile(form.nameTemplate);
    job.SetTargetDir(form.targetPath);
    if (newJob) {
        job.SetJobName(form.jobName);
        // An empty jobFileName falls back to the job name itself.
        job.SetJobFileName(jobFileName.isEmpty() ? form.jobName : jobFileName);
    }

    switch (form.frequency) {
    case kWeekly: {
        job.SetFrequency(2);
        QString digits;
        for (int i = 0; i < kDays; ++i) {
            // Box i becomes the digit i + 1, so Monday and Friday (boxes 1 and 5) store "26".
            if (form.days[size_t(i)])
                digits += QChar(u'1' + i);
        }
        job.SetDayofWeek(digits);
        break;
    }
    case kMonthly:
        job.SetFrequency(3);
        job.SetDayofMonth(form.dayOfMonth);
        break;
    default:
        job.SetFrequency(1);
        break;
    }

    if (form.start)
        job.SetTime(StoredFromDialTime(*form.start));
    if (form.end)
        job.SetEndTime(StoredFromDialTime(*form.end));

    switch (form.fileType) {
    case kLzh:
        job.SetFileType(QStringLiteral("LZH"));
        job.SetFileSubType(QString());
        job.SetCompressLevel(uint8_t(form.lzhLevel));
        break;
    case kCab:
        // CAB sets no level, so it stays 0, and it leaves the method unchanged when none is
        // selected.
        job.SetFileType(QStringLiteral("CAB"));
        if (form.cabMethod >= 0 && form.cabMethod < CabMethodValues().size())
            job.SetFileSubType(CabMethodValues()[form.cabMethod]);
        break;
    case kZip:
        job.SetFileType(QStringLiteral("ZIP"));
        job.SetFileSubType(QString());
        job.SetCompressLevel(uint8_t(form.zipLevel));
        // Only ZIP writes the password, and SetPassword also clears the unreadable flag.
        job.SetPassword(form.zipPassword);
        break;
    case k7z:
        job.SetFileType(QStringLiteral("7Z"));
        if (form.sevenZipMethod >= 0 && form.sevenZipMethod < SevenZipMethodValues().size())
            job.SetFileSubType(SevenZipMethodValues()[form.sevenZipMethod]);
        job.SetCompressLevel(uint8_t(form.sevenZipLevel));
        // Item 0 ("Yes") means solid.
        job.SetSolid(form.solid == 0);
        break;
    default:
        // A type the dialog does not know: the job keeps its level as well as its type.
        job.SetCompressLevel(keptLevel);
        break;
    }

    if (form.repeatUnit == kRunOnce) {
        job.SetRepeatFreq(0);
        job.SetRepeatValue(0);
    } else if (form.repeatUnit == kMinutes || form.repeatUnit == kHours) {
        job.SetRepeatFreq(uint8_t(form.repeatUnit));
        // The value is clamped into the 8-bit field, so "300" stores 255 and text without a number
        // stores 0.
        job.SetRepeatValue(uint8_t(Clamp(LeadingNumber(form.repeatValue), 0, 255)));
    } // no unit chosen: the stored unit and value stay

    job.SetIncludeSubdir(form.includeSubdir);
    job.SetAddMethod(form.update ? QStringLiteral("U") : QStringLiteral("A"));
    // The value is clamped to the 16-bit field; validation has already limited the text to a whole
    // number of at most 1024.
    job.SetMaxCopies(int16_t(Clamp(LeadingNumber(form.maxCopies), -32768, 32767)));
}

QString SampleArchiveName(const QString& nameTemplate, const QString& jobName) {
    // The template is cut before each "%j" code, found as the expansion reads codes, so that
    // each piece expands alone exactly as it would inside the whole template.
    static const QString kCodes = QStringLiteral("ymdhns");
    QString result;
    qsizetype pieceStart = 0;
    qsizetype i = 0;
    const qsizetype n = nameTemplate.size();
    while (i < n) {
        // A "%" at the very end, or one before an unknown letter, advances a single place, so the
        // character after it is examined as usual.
        if (nameTemplate[i] != u'%' || i + 1 >= n) {
            ++i;
            continue;
        }
        const QChar code = nameTemplate[i + 1];
        if (code == u'j') {
            // For "bk_%j_%y" and the job "Daily", "bk_" is expanded and then "Daily" appended, and
            // the tail "_%y" is expanded by the final return.
            result += ExpandArchiveName(nameTemplate.mid(pieceStart, i - pieceStart)) + jobName;
            i += 2;
            pieceStart = i;
        } else {
            // A known code is skipped whole, so its letter is never taken as the start of another
            // code.
            i += kCodes.contains(code) ? 2 : 1;
        }
    }
    return result + ExpandArchiveName(nameTemplate.mid(pieceStart));
}

JobFileNameChoice ChooseJobFileName(const QString& jobName,
                                    const std::function<bool(const QString&)>& taken) {
    QString base;
    for (const QChar c : jobName) {
        const bool unfit = c == u'/' || c == u'\\' || c == u'*' || c == u'?' ||
                           c.unicode() < 0x20 || c.unicode() == 0x7f;
        // Slash, backslash, the two wildcards and control characters each become "_".
        base += unfit ? QChar(u'_') : c;
    }
    // The job file keeps values without blanks at either end.
    base = base.trimmed();
    // A name of dots only (".", "..") would name the folder itself or its parent, so each dot
    // becomes "_". An empty name stays empty here and becomes "Job" below.
    if (base.isEmpty() || std::all_of(base.begin(), base.end(), [](QChar c) { return c == u'.'; }))
        base = QString(base.size(), u'_');
    if (base.isEmpty())
        base = QStringLiteral("Job");
    // Whole characters are chopped until the UTF-8 form fits. A low surrogate takes its high
    // surrogate with it, so no half pair is left.
    while (base.toUtf8().size() > kMaxFileNameBytes)
        base.chop(base.size() >= 2 && base[base.size() - 1].isLowSurrogate() ? 2 : 1);
    // Trimmed again because the cut may leave a blank at the end.
    base = base.trimmed();

    JobFileNameChoice choice;
    // Compared against the untouched job name, so a name that was trimmed or shortened also counts
    // as unfit.
    const bool unfitName = base != jobName;
    choice.fileName = base;
    bool wasTaken = false;
    // Tries " (2)", " (3)" and so on after the cleaned base, so a taken "Daily" gives "Daily (2)".
    // The loop stops at 99999 even if that name is also taken.
    for (int k = 2; taken(choice.fileName) && k < 100000; ++k) {
        wasTaken = true;
        choice.fileName = base + QStringLiteral(" (%1)").arg(k);
    }
    choice.changed = choice.fileName != jobName;
    if (unfitName)
        choice.reason = QStringLiteral("the job name holds characters that a file name cannot "
                                       "hold (\"/\", \"\\\", \"*\", \"?\", control characters, "
                                       "blanks at either end) or is too long");
    else if (wasTaken)
        choice.reason = QStringLiteral("another job's file already uses the name \"%1\"").arg(base);
    return choice;
}

bool JobFileNameTaken(const QString& name) {
    const ProgramState& s = State();
    // Jobs in the table are numbered from 1 to Count.
    for (int i = 1; i <= s.JobTable.Count(); ++i) {
        if (s.JobTable.At(i).JobFileName().compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    const QStringList files =
        QDir(s.JobsFolder).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& f : files) {
        // Either the job file or its history file blocks the name; for example, a leftover
        // "Daily.bda" makes "Daily" taken.
        for (const char* ext : {".tvj", ".bda"}) {
            if (f.compare(name + QLatin1String(ext), Qt::CaseInsensitive) == 0)
                return true;
        }
    }
    return false;
}

QString JobFileNameMessage(const JobFileNameChoice& choice) {
    return QStringLiteral("The job is saved in the file \"%1.tvj\", because %2.")
        .arg(choice.fileName, choice.reason);
}

} // namespace jobform
