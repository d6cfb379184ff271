// The job configuration dialog: a thin view over jobform::JobForm. It builds the widgets,
// hosts the two HourDial time controls, shows a form and reads it back, and runs the rules of
// jobform when the user picks or changes something. It works on the caller's record only when
// Ok passes its checks.
#pragma once

#include "jobs/JobForm.h"

#include <QDialog>
#include <QMessageBox>

#include <functional>
#include <optional>

class BackupJob;
class ControlHost;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QSlider;
class QStackedWidget;
class QStringListModel;
struct SourcePick;

class JobDialog : public QDialog {
    Q_OBJECT

public:
    // What the dialog opens besides itself. Tests put their own functions in place.
    struct Services {
        std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& text)> message;
        std::function<std::optional<SourcePick>(QWidget* parent)> browseSources;
        std::function<QString(QWidget* parent)> browseTarget;
        // The files chosen in a file-open dialog allowing several, in the order it gives them;
        // empty when cancelled.
        std::function<QStringList(QWidget* parent)> openFiles;
    };
    static Services& DefaultServices();
    // The folder the time control library is looked for in; empty is the executable's folder.
    static QString& ControlFolder();

    JobDialog(BackupJob& job, bool newJob, QWidget* parent = nullptr);

    // The form as the controls hold it now.
    jobform::JobForm CollectForm() const;
    // True when both time controls were created.
    bool HasTimeControls() const;

private:
    void BuildWidgets();
    void LoadForm(const jobform::JobForm& form);
    void ShowRuleState(const jobform::JobForm& form);
    void ShowPage(bool files);
    QStringListModel* ActiveModel() const;
    QListView* ActiveList() const;
    void AddFolder();
    void AddFiles();
    void RemoveEntry();
    void SelectTarget();
    void UpdateSample();
    void CheckRepeatValue();
    void OnOk();
    void Message(QMessageBox::Icon icon, const QString& text);
    QWidget* FieldWidget(jobform::Field field) const;
    ControlHost* CreateTimeControl(const QString& name, const QString& caption, QWidget*& slot);
    bool eventFilter(QObject* watched, QEvent* event) override;

    BackupJob& job_;
    bool newJob_;
    bool filesPage_ = true; // ActiveList "F"

    QLineEdit* txtJobName_ = nullptr;
    QPushButton* imgButton1_ = nullptr;
    QPushButton* imgButton2_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QListView* lstFiles_ = nullptr;
    QListView* lstExcludeFiles_ = nullptr;
    QStringListModel* filesModel_ = nullptr;
    QStringListModel* excludesModel_ = nullptr;
    QPushButton* cmdAddFolder_ = nullptr;
    QPushButton* cmdAddMultiple_ = nullptr;
    QPushButton* cmdRemove_ = nullptr;
    QCheckBox* chkIncludeSubdir_ = nullptr;
    QCheckBox* chkUpdate_ = nullptr;
    QLineEdit* txtLzhFile_ = nullptr;
    QLabel* lblLzhFile_ = nullptr;
    QLineEdit* txtTargetPath_ = nullptr;
    QPushButton* cmdSelectTargetDir_ = nullptr;
    QCheckBox* chkKeepcopies_ = nullptr;
    QLineEdit* txtMaxCopies_ = nullptr;
    QPushButton* cmdOk_ = nullptr;
    QPushButton* cmdCancel_ = nullptr;

    QComboBox* cboFreq_ = nullptr;
    ControlHost* tStart_ = nullptr;
    ControlHost* tEnd_ = nullptr;
    QLineEdit* txtRepeatValue_ = nullptr;
    QComboBox* cboRepeatFreq_ = nullptr;
    QWidget* frameDays_ = nullptr;
    QCheckBox* days_[jobform::kDays] = {};
    QLineEdit* txtDayMonth_ = nullptr;
    QComboBox* cboFileType_ = nullptr;
    QStackedWidget* optionFrames_ = nullptr;
    QSlider* compressRatio_ = nullptr;
    QComboBox* cboCab_ = nullptr;
    QSlider* compressRatioZip_ = nullptr;
    QLineEdit* txtZipPass_ = nullptr;
    QSlider* compressRatio7Zip_ = nullptr;
    QComboBox* cbo7zip_ = nullptr;
    QComboBox* cbo7zipSolid_ = nullptr;
};

namespace ui {
// Sets Hooks().editJob to open the job dialog.
void RegisterJobDialog();
} // namespace ui
