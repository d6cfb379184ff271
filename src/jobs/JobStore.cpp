#include "JobStore.h"

#include "app/Helpers.h"
#include "app/ProgramState.h"
#include "platform/DirSearch.h"
#include "platform/ProfileString.h"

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

// The leading number of a text, as the job reader takes numbers: blanks skipped, an optional
// sign, digits and (when `fraction`) a decimal part; 0 when the text starts with none.
double LeadingNumber(const QByteArray& text, bool fraction) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    const qsizetype start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (fraction && i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
    }
    bool ok = false;
    const double v = text.mid(start, i - start).toDouble(&ok);
    return ok ? v : 0.0;
}

// An 8-bit field: the default when the key is missing or empty, or when the number does not
// fit the field.
uint8_t ReadByteField(const QByteArray& text, uint8_t defaultValue) {
    if (text.isEmpty())
        return defaultValue;
    const double v = std::trunc(LeadingNumber(text, false));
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

QByteArray PasswordKey() { return QByteArrayLiteral(TAVRO_PASSWORD_KEY); }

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

QByteArray EncodePasswordField(const QString& password) {
    const QByteArray raw = RC4Crypt(password.toUtf8(), PasswordKey());
    if (raw.isEmpty())
        return {};
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const bool safe = !raw.contains('\0') && !raw.contains('\r') && !raw.contains('\n') &&
                      !blank(raw.front()) && !blank(raw.back()) &&
                      !raw.startsWith(kEscapeMarker) && raw.size() <= platform::kProfileValueMax;
    return safe ? raw : kEscapeMarker + raw.toHex();
}

QString DecodePasswordField(const QByteArray& stored) {
    QByteArray raw = stored;
    if (stored.startsWith(kEscapeMarker)) {
        const QByteArray hex = stored.mid(kEscapeMarker.size());
        const bool isHex = hex.size() % 2 == 0 &&
                           std::all_of(hex.begin(), hex.end(), [](char c) {
                               return std::isxdigit(static_cast<unsigned char>(c));
                           });
        if (isHex)
            raw = QByteArray::fromHex(hex);
    }
    return QString::fromUtf8(RC4Crypt(raw, PasswordKey()));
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
    const std::vector<platform::DirEntry> found =
        platform::FindFiles(s.JobsFolder + QStringLiteral("*.TVJ"));
    int loaded = 0;
    for (const platform::DirEntry& e : found) {
        if (e.isDirectory)
            continue;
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

void LoadJobFile(uint8_t index, const QString& path) {
    if (!State().JobTable.IsValid(index) || !FileExists(path))
        return;
    const std::optional<platform::IniDocument> doc = platform::IniDocument::Load(path);
    if (!doc)
        return;
    auto raw = [&](const char* section, const QByteArray& key) {
        return doc->Read(QByteArray(section), key);
    };
    auto text = [&](const char* key) {
        return QString::fromUtf8(raw("Config", QByteArray(key)));
    };
    BackupJob& job = State().JobTable.At(index);

    QString jobFileName = text("JobFileName");
    if (!IsSafeJobFileName(jobFileName)) {
        // Without a usable name of its own, the job keeps to the file it was read from, so
        // that its next save updates that file instead of writing somewhere else.
        QString base = SplitPath(path, 1);
        if (base.endsWith(QStringLiteral(".tvj"), Qt::CaseInsensitive))
            base.chop(4);
        jobFileName = base;
    }
    job.SetJobFileName(jobFileName);
    job.SetJobName(text("JobName"));
    job.SetEnabled(text("Enabled") == u"1");
    job.SetCompressLevel(ReadByteField(raw("Config", "CompressLevel"), 1));
    job.SetFrequency(ReadByteField(raw("Config", "Frequency"), 1));
    job.SetTargetDir(text("TargetDir"));
    job.SetTime(ReadTime(text("Time"), QStringLiteral("0000")));
    job.SetEndTime(ReadTime(text("EndTime"), job.Time()));
    job.SetLzhFile(text("Lzhfile"));
    job.SetDayofMonth(text("DayOfMonth"));
    job.SetDayofWeek(text("DayOfWeek"));
    job.SetLastRun(text("LastRun"));
    job.SetLastRunText(MakeLastRunText(job.LastRun()));
    job.SetFileType(text("FileType"));
    job.SetFileSubType(text("FileSubType"));
    job.SetRepeatFreq(ReadByteField(raw("Config", "RepeatFreq"), 0));
    job.SetRepeatValue(ReadByteField(raw("Config", "RepeatValue"), 0));
    job.SetIncludeSubdir(text("IncludeSubdir") == u"1");
    job.SetPassword(DecodePasswordField(raw("Config", "Password")));
    const QString addMethod = text("AddMethod");
    job.SetAddMethod(addMethod.isEmpty() ? QStringLiteral("A") : addMethod);

    const QByteArray maxCopies = raw("Config", "MaxCopies");
    if (maxCopies.isEmpty()) {
        job.SetMaxCopies(25);
    } else {
        const double v = std::trunc(LeadingNumber(maxCopies, false));
        job.SetMaxCopies(v > 1024 ? 1024 : v < -32768 ? 25 : int16_t(v));
    }
    job.SetSolid(LeadingNumber(raw("Config", "Solid"), true) == 1.0);

    for (int n = 1; n <= BackupJob::kMaxListEntries; ++n) {
        const QByteArray v = raw("Files", "File" + QByteArray::number(n));
        if (v.isEmpty())
            break;
        job.PutFileList(QString::fromUtf8(v));
    }
    for (int n = 1; n <= BackupJob::kMaxListEntries; ++n) {
        const QByteArray v = raw("Exclude", "Exclude" + QByteArray::number(n));
        if (v.isEmpty())
            break;
        job.PutExclude(QString::fromUtf8(v));
    }
}

bool SaveJob(uint8_t index) {
    ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return false;
    const BackupJob& job = s.JobTable.At(index);
    if (!IsSafeJobFileName(job.JobFileName()))
        return false;
    if (!QDir(s.JobsFolder).exists()) {
        if (!QDir().mkpath(s.JobsFolder))
            return false;
        ::chmod(QFile::encodeName(s.JobsFolder).constData(), 0700);
    }
    const QString path = JobFilePath(job.JobFileName());
    std::optional<platform::IniDocument> doc = platform::IniDocument::Load(path);
    if (!doc)
        return false;

    bool ok = true;
    auto put = [&](const char* key, const QByteArray& value) {
        ok = doc->Write("Config", key, value) && ok;
    };
    auto b = [](bool v) { return v ? QByteArray("1") : QByteArray("0"); };
    put("JobFileName", job.JobFileName().toUtf8());
    put("JobName", job.JobName().toUtf8());
    put("Enabled", b(job.Enabled()));
    put("CompressLevel", QByteArray::number(job.CompressLevel()));
    put("Frequency", QByteArray::number(job.Frequency()));
    put("Targetdir", job.TargetDir().toUtf8());
    put("Time", job.Time().toUtf8());
    put("EndTime", job.EndTime().toUtf8());
    put("Lzhfile", job.LzhFile().toUtf8());
    put("LastRun", job.LastRun().toUtf8());
    put("DayofWeek", job.DayofWeek().toUtf8());
    put("DayofMonth", job.DayofMonth().toUtf8());
    put("FileType", job.FileType().toUtf8());
    put("FileSubType", job.FileSubType().toUtf8());
    put("RepeatFreq", QByteArray::number(job.RepeatFreq()));
    put("RepeatValue", QByteArray::number(job.RepeatValue()));
    put("IncludeSubdir", b(job.IncludeSubdir()));
    put("AddMethod", job.AddMethod().toUtf8());
    put("MaxCopies", QByteArray::number(job.MaxCopies()));
    put("Solid", b(job.Solid()));
    put("Password", EncodePasswordField(job.Password()));

    auto writeList = [&](const char* section, const char* prefix, int count, auto get) {
        for (int n = 1; n <= count; ++n)
            ok = doc->Write(section, prefix + QByteArray::number(n), get(uint8_t(n)).toUtf8()) && ok;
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

    return doc->Save(path, platform::NewFileAccess::OwnerOnly) && ok;
}
