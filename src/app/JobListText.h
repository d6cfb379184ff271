// The texts of the main window's job list, produced in one place: a row's six columns from a
// job record, and how a refresh changes a row already shown.
#pragma once

#include <QString>

#include <array>

class BackupJob;

namespace joblist {

constexpr int kColumns = 6;

// Column headers and their designed widths (pixels at 96 dpi).
QString ColumnHeader(int column);
int ColumnWidth(int column);

// "Daily", "Weekly", "Monthly"; empty for any other value.
QString FrequencyText(int frequency);
// A stored "hhmm" in the 12-hour form: 1505 is "03:05 pm", 0015 "12:15 am", 1200 "12:00 pm".
QString TwelveHourText(const QString& hhmm);
// "Run once", "Every N minutes " (trailing blank), "Every N hours"; empty for other values.
QString RepeatText(int repeatFreq, int repeatValue);

struct RowTexts {
    std::array<QString, kColumns> column; // 0: job name ... 5: last run
    bool enabled = true;                  // image 1 (enabled) or 2 (disabled)
};

// A row as it is added to the list.
RowTexts NewRow(const BackupJob& job);
// A refresh of columns 2 to 6: a frequency or repeat value without a text leaves its column as
// it was; the job name and the image stay.
void RefreshRow(RowTexts& row, const BackupJob& job);

// Status panel texts.
QString JobCountText(int count, bool afterNewJob = false); // "4 backup jobs" / "4 Backup jobs"
QString SuccessText(qint64 count);                         // "3 Successful"
QString ErrorText(qint64 count);                           // "3 Errors"

} // namespace joblist
