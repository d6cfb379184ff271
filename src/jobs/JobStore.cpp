#include "JobStore.h"

#include "app/Helpers.h"
#include "app/ProgramState.h"
#include "platform/DirSearch.h"
#include "platform/ProfileString.h"
#include "platform/Text.h"

#include <QDir>

#include <array>
#include <cmath>
#include <optional>
#include <sys/stat.h>

#ifndef TAVRO_PASSWORD_KEY
#error "TAVRO_PASSWORD_KEY must be defined by the build"
#endif

namespace {

const QByteArray kEscapeMarker = QByteArrayLiteral("~RC4:");

// An 8-bit field: the default when the key is missing or empty, or when the number does not
// fit the field.
uint8_t ReadByteField(const QByteArray& text, uint8_t defaultValue) {
    if (text.isEmpty())
        return defaultValue;
    const double v = std::trunc(platform::LeadingNumber(text, false));
    return (v >= 0 && v <= 255) ? uint8_t(v) : defaultValue;
}

QString ReadTime(const QString& text, const QString& defaultValue) {
    if (text.isEmpty())
        return defaultValue;
    return text.left(2) + text.right(2);
}

QString MakeLastRunText(const QString& lastRun) {
    if (lastRun.isEmpty())
        return {};
    auto part = [&](int from, int count) { return lastRun.mid(from - 1, count); };
    return part(5, 2) + u'/' + part(7, 2) + u'/' + part(1, 4) + u' ' + part(9, 2) + u':' +
           lastRun.right(2);
}

} // namespace

QByteArray PasswordKey() {
    return QByteArrayLiteral(TAVRO_PASSWORD_KEY);
}

QByteArray RC4Crypt(const QByteArray& data, const QByteArray& key) {
    if (key.isEmpty() || data.isEmpty())
        return {};
    const QByteArray k = key.left(256);
    std::array<uint8_t, 256> S{};
    for (int i = 0; i < 256; ++i)
        S[size_t(i)] = uint8_t(i);
    int j = 0;
    for (int i = 0; i < 256; ++i) {
        j = (j + S[size_t(i)] + uint8_t(k[i % k.size()])) & 0xFF;
        std::swap(S[size_t(i)], S[size_t(j)]);
    }
    QByteArray out = data;
    int a = 0;
    j = 0;
    for (qsizetype p = 0; p < out.size(); ++p) {
        a = (a + 1) & 0xFF;
        j = (j + S[size_t(a)]) & 0xFF;
        std::swap(S[size_t(a)], S[size_t(j)]);
        out[p] = char(uint8_t(out[p]) ^ S[(S[size_t(a)] + S[size_t(j)]) & 0xFF]);
    }
    return out;
}

std::optional<QByteArray> EncodePasswordField(const QString& password) {
    const QByteArray raw = RC4Crypt(platform::BytesFromText(password), PasswordKey());
    if (raw.isEmpty())
        return QByteArray();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const bool safe = !raw.contains('\0') && !raw.contains('\r') && !raw.contains('\n') &&
                      !blank(raw.front()) && !blank(raw.back()) && !raw.startsWith(kEscapeMarker);
    const QByteArray stored = safe ? raw : kEscapeMarker + raw.toHex();
    if (stored.size() > kPasswordFieldMax)
        return std::nullopt;
    return stored;
}

std::optional<QString> DecodePasswordField(const QByteArray& stored) {
    QByteArray raw = stored;
    if (stored.startsWith(kEscapeMarker)) {
        const QByteArray hex = stored.mid(kEscapeMarker.size());
        const bool isHex = hex.size() % 2 == 0 && std::all_of(hex.begin(), hex.end(), [](char c) {
                               return std::isxdigit(static_cast<unsigned char>(c));
                           });
        // A damaged or cut field deciphers to a password nobody knows: it is not used.
        if (!isHex)
            return std::nullopt;
        raw = QByteArray::fromHex(hex);
    } else if (stored.size() > kPasswordFieldMax) {
        return std::nullopt;
    }
    // An old password may be bytes of another code page: kept as they are, so that archives
    // are made with the very password they always had.
    return platform::TextFromBytes(RC4Crypt(raw, PasswordKey()));
}

bool IsSafeJobFileName(const QString& name) {
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') ||
        name.contains(u'\\'))
        return false;
    return std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; });
}

QString JobFilePath(const QString& jobFileName) {
    return State().JobsFolder + jobFileName + QStringLiteral(".tvj");
}

int LoadJobs() {
    ProgramState& s = State();
    s.JobTable.Clear();
    s.LoadProblems.removeIf(
        [](const QString& p) { return p.startsWith(QStringLiteral("Job file")); });
    const std::vector<platform::DirEntry> found =
        platform::FindFiles(s.JobsFolder + QStringLiteral("*.TVJ"));
    int loaded = 0;
    for (const platform::DirEntry& e : found) {
        if (e.isDirectory)
            continue;
        // Only regular files of a sane size are read: a FIFO would block the program and a
        // link to a device could fill the memory.
        const QString problem = platform::SettingsFileProblem(s.JobsFolder + e.name);
        if (!problem.isEmpty()) {
            s.LoadProblems.append(QStringLiteral("Job file skipped: ") + s.JobsFolder + e.name +
                                  QStringLiteral(" (") + problem + u')');
            continue;
        }
        const int index = s.JobTable.Append(std::make_unique<BackupJob>());
        if (index == 0)
            break; // the table holds 255 jobs; further files are left alone
        LoadJobFile(uint8_t(index), s.JobsFolder + e.name);
        ++loaded;
    }
    Observer().JobTableReloaded(loaded);
    if (loaded > 0)
        Observer().StatusPanelChanged(1, QString::number(loaded) + QStringLiteral(" backup jobs"));
    return loaded;
}

namespace {

// Longest source or exclusion read from a job file: a path is never cut (the other values
// keep the 254-byte rule).
constexpr int kListEntryMax = 4096;

// One key of the "Config" section: its name as the job file writes it (names are read without
// regard to case), how a value is taken into the record and how the record's value is written.
// A writer that has nothing to write (an unreadable password kept as stored) gives nothing; a
// value that cannot be stored so that it reads back the same gives an error.
struct ConfigKey {
    const char* name;
    void (*read)(BackupJob& job, const platform::IniDocument& doc, const QByteArray& key);
    std::optional<QByteArray> (*write)(const BackupJob& job, QString& error);
};

QString Text(const platform::IniDocument& doc, const QByteArray& key) {
    return QString::fromUtf8(doc.Read("Config", key));
}

QByteArray Bool(bool v) {
    return v ? QByteArray("1") : QByteArray("0");
}

// The keys in the order the job file holds them (a new file is written in this order).
const ConfigKey kConfigKeys[] = {
    {"JobFileName", nullptr,
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.JobFileName().toUtf8();
     }},
    {"JobName",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetJobName(Text(d, k));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.JobName().toUtf8();
     }},
    {"Enabled",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetEnabled(Text(d, k) == u"1");
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> { return Bool(j.Enabled()); }},
    {"CompressLevel",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetCompressLevel(ReadByteField(d.Read("Config", k), 1));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return QByteArray::number(j.CompressLevel());
     }},
    {"Frequency",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetFrequency(ReadByteField(d.Read("Config", k), 1));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return QByteArray::number(j.Frequency());
     }},
    {"Targetdir",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetTargetDir(Text(d, k));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.TargetDir().toUtf8();
     }},
    {"Time",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetTime(ReadTime(Text(d, k), QStringLiteral("0000")));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> { return j.Time().toUtf8(); }},
    // Read after Time: a missing end time is the start time.
    {"EndTime",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetEndTime(ReadTime(Text(d, k), j.Time()));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.EndTime().toUtf8();
     }},
    {"Lzhfile",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetLzhFile(Text(d, k));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.LzhFile().toUtf8();
     }},
    {"LastRun",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetLastRun(Text(d, k));
         j.SetLastRunText(MakeLastRunText(j.LastRun()));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.LastRun().toUtf8();
     }},
    {"DayofWeek",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetDayofWeek(Text(d, k));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.DayofWeek().toUtf8();
     }},
    {"DayofMonth",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetDayofMonth(Text(d, k));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.DayofMonth().toUtf8();
     }},
    {"FileType",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetFileType(Text(d, k));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.FileType().toUtf8();
     }},
    {"FileSubType",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetFileSubType(Text(d, k));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.FileSubType().toUtf8();
     }},
    {"RepeatFreq",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetRepeatFreq(ReadByteField(d.Read("Config", k), 0));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return QByteArray::number(j.RepeatFreq());
     }},
    {"RepeatValue",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetRepeatValue(ReadByteField(d.Read("Config", k), 0));
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return QByteArray::number(j.RepeatValue());
     }},
    {"IncludeSubdir",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetIncludeSubdir(Text(d, k) == u"1");
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return Bool(j.IncludeSubdir());
     }},
    {"AddMethod",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         const QString addMethod = Text(d, k);
         j.SetAddMethod(addMethod.isEmpty() ? QStringLiteral("A") : addMethod);
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return j.AddMethod().toUtf8();
     }},
    {"MaxCopies",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         const QByteArray maxCopies = d.Read("Config", k);
         if (maxCopies.isEmpty()) {
             j.SetMaxCopies(25);
         } else {
             const double v = std::trunc(platform::LeadingNumber(maxCopies, false));
             j.SetMaxCopies(v > 1024 ? 1024 : v < -32768 ? 25 : int16_t(v));
         }
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> {
         return QByteArray::number(j.MaxCopies());
     }},
    {"Solid",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         j.SetSolid(platform::LeadingNumber(d.Read("Config", k), true) == 1.0);
     },
     [](const BackupJob& j, QString&) -> std::optional<QByteArray> { return Bool(j.Solid()); }},
    {"Password",
     [](BackupJob& j, const platform::IniDocument& d, const QByteArray& k) {
         const std::optional<QString> password =
             DecodePasswordField(d.ReadUpTo("Config", k, kPasswordFieldMax + 1));
         j.SetPassword(password.value_or(QString()));
         j.SetPasswordUnreadable(!password);
     },
     [](const BackupJob& j, QString& error) -> std::optional<QByteArray> {
         if (j.PasswordUnreadable())
             return std::nullopt; // the stored field stays as it is
         std::optional<QByteArray> stored = EncodePasswordField(j.Password());
         if (!stored)
             error = QStringLiteral("The password is too long to be stored in the job file.");
         return stored;
     }},
};

} // namespace

void LoadJobFile(uint8_t index, const QString& path) {
    if (!State().JobTable.IsValid(index) || !FileExists(path))
        return;
    const std::optional<platform::IniDocument> doc = platform::IniDocument::Load(path);
    if (!doc)
        return;
    BackupJob& job = State().JobTable.At(index);

    QString jobFileName = Text(*doc, "JobFileName");
    if (!IsSafeJobFileName(jobFileName)) {
        // Without a usable name of its own, the job keeps to the file it was read from, so
        // that its next save updates that file instead of writing somewhere else.
        QString base = SplitPath(path, 1);
        if (base.endsWith(QStringLiteral(".tvj"), Qt::CaseInsensitive))
            base.chop(4);
        jobFileName = base;
    }
    job.SetJobFileName(jobFileName);
    for (const ConfigKey& key : kConfigKeys)
        if (key.read)
            key.read(job, *doc, QByteArray(key.name));

    for (int n = 1; n <= BackupJob::kMaxListEntries; ++n) {
        const QByteArray v = doc->ReadUpTo("Files", "File" + QByteArray::number(n), kListEntryMax);
        if (v.isEmpty())
            break;
        job.PutFileList(QString::fromUtf8(v));
    }
    for (int n = 1; n <= BackupJob::kMaxListEntries; ++n) {
        const QByteArray v =
            doc->ReadUpTo("Exclude", "Exclude" + QByteArray::number(n), kListEntryMax);
        if (v.isEmpty())
            break;
        job.PutExclude(QString::fromUtf8(v));
    }
}

bool SaveJob(uint8_t index, QString* error) {
    ProgramState& s = State();
    QString reason;
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!s.JobTable.IsValid(index))
        return fail(QStringLiteral("There is no such job."));
    const BackupJob& job = s.JobTable.At(index);
    if (!IsSafeJobFileName(job.JobFileName()))
        return fail(QStringLiteral("The job's file name is not a plain file name."));
    const QString path = JobFilePath(job.JobFileName());
    std::optional<platform::IniDocument> doc = platform::IniDocument::Load(path);
    if (!doc)
        return fail(QStringLiteral("The job file cannot be read: ") + path);

    // What the file holds now, as the reader takes it: a value that means what the record
    // holds is left byte for byte as it is (bytes that are not UTF-8, blanks the reader
    // trims, a number written another way), so a save changes only what was changed.
    BackupJob stored;
    for (const ConfigKey& key : kConfigKeys)
        if (key.read)
            key.read(stored, *doc, QByteArray(key.name));
    QString ignored;

    bool ok = true;
    for (const ConfigKey& key : kConfigKeys) {
        const std::optional<QByteArray> value = key.write(job, reason);
        if (!reason.isEmpty())
            return fail(reason); // nothing is written: the file keeps every old value
        if (!value)
            continue;
        if (key.read && doc->Contains("Config", key.name) && key.write(stored, ignored) == value)
            continue;
        ok = doc->Write("Config", key.name, *value) && ok;
    }

    auto writeList = [&](const char* section, const char* prefix, int count, auto get) {
        for (int n = 1; n <= count; ++n) {
            const QByteArray key = prefix + QByteArray::number(n);
            const QByteArray old = doc->ReadUpTo(section, key, kListEntryMax);
            if (!old.isEmpty() && QString::fromUtf8(old) == get(uint8_t(n)))
                continue; // unchanged: its bytes stay as they are
            ok = doc->Write(section, key, get(uint8_t(n)).toUtf8()) && ok;
        }
        // Entries past the end are retired with a single blank, which ends the list for the
        // reader; the first key already empty ends the retiring.
        for (int n = count + 1; n <= BackupJob::kMaxListEntries; ++n) {
            const QByteArray key = prefix + QByteArray::number(n);
            if (doc->Read(section, key).isEmpty())
                break;
            ok = doc->Write(section, key, " ") && ok;
        }
    };
    writeList("Files", "File", job.FileCount(), [&](uint8_t n) { return job.GetFileList(n); });
    writeList("Exclude", "Exclude", job.ExcludeCount(),
              [&](uint8_t n) { return job.GetExclude(n); });

    if (!QDir(s.JobsFolder).exists()) {
        if (!QDir().mkpath(s.JobsFolder))
            return fail(QStringLiteral("The Jobs folder cannot be created: ") + s.JobsFolder);
        ::chmod(QFile::encodeName(s.JobsFolder).constData(), 0700);
    }
    if (!(doc->Save(path, platform::NewFileAccess::OwnerOnly) && ok))
        return fail(QStringLiteral("The job file cannot be written: ") + path);
    // A file that holds a password is the owner's alone, whatever it was before.
    if (!doc->Read("Config", "Password").isEmpty())
        ::chmod(QFile::encodeName(path).constData(), 0600);
    return true;
}
