/*
 * Builds and runs the job configuration dialog for one BackupJob. The constructor creates every
 * widget in BuildWidgets, then fills them from a JobForm made for a new job or from the existing
 * job. After that the widgets are the only state: each handler that needs the form rules rebuilds
 * a JobForm with CollectForm, applies one change through the jobform functions and writes the
 * outcome back with ShowRuleState. OnOk validates the collected form and only on success stores it
 * into a copy of the job, assigns that to the caller's job and accepts. File pickers and message
 * boxes go through the static DefaultServices, and the two time controls are hosted through
 * ControlHost, with a red label in their place when creation fails.
 */
#include "JobDialog.h"

#include "BrowseFolderDialog.h"
#include "ControlHost.h"
#include "WindowHooks.h"

#include "app/ProgramState.h"
#include "jobs/BackupJob.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QStackedWidget>
#include <QStringListModel>
#include <QStyle>
#include <QTimer>

using namespace jobform;

namespace {

// The persisted properties of the two time controls, kept with the dialog's definition as the
// control's property bag saves them (a value equal to its default is left out): 12:00 AM.
constexpr char kTimeControlProperties[] = R"({
    "tStart": { "Hours": 12 },
    "tEnd": { "Hours": 12 }
})";

// Parses the JSON text on every call and returns the named control's object as a map; an unknown
// name gives an empty map, as does a document that fails to parse, since object() of an invalid
// document is empty.
QVariantMap StoredProperties(const QString& control) {
    const QJsonObject all = QJsonDocument::fromJson(kTimeControlProperties).object();
    return all.value(control).toObject().toVariantMap();
}

QLabel* MakeLabel(const QString& name, const QString& text, QWidget* parent, bool bold = false) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    if (bold) {
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
    }
    return label;
}

void SetBold(QWidget* w) {
    QFont f = w->font();
    f.setBold(true);
    w->setFont(f);
}

// Digits only, typed; a longer stored value is still shown whole.
QValidator* DigitsValidator(int maxDigits, QObject* parent) {
    // maxDigits 2 gives [0-9]{0,2}, so "7" and "31" are accepted and "123" is not; 0 or less puts
    // no limit on the count. QRegularExpressionValidator matches the pattern against the whole
    // text.
    const QString pattern =
        maxDigits > 0 ? QStringLiteral("[0-9]{0,%1}").arg(maxDigits) : QStringLiteral("[0-9]*");
    return new QRegularExpressionValidator(QRegularExpression(pattern), parent);
}

QComboBox* MakeCombo(const QString& name, const QStringList& items, const QString& accessible,
                     QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(name);
    combo->addItems(items);
    combo->setEditable(false);
    combo->setAccessibleName(accessible);
    return combo;
}

// An upright slider, position 1 at the top next to "No compression", with its three labels.
QSlider* AddSlider(QGridLayout* grid, const QString& name, int maximum, QWidget* parent,
                   const QString& labelPrefix) {
    // Range 1..maximum, shown and keyed inverted so position 1 is at the top; a page step of 1
    // means a click in the groove moves one level.
    auto* slider = new QSlider(Qt::Vertical, parent);
    slider->setObjectName(name);
    slider->setRange(1, maximum);
    slider->setInvertedAppearance(true);
    slider->setInvertedControls(true);
    slider->setPageStep(1);
    slider->setTickPosition(QSlider::TicksRight);
    slider->setTickInterval(1);
    slider->setAccessibleName(QStringLiteral("Compression level"));
    grid->addWidget(slider, 0, 0, 3, 1);
    // The labels go in grid rows 0 to 2 beside the slider, which spans all three, so they mark the
    // top, middle and end of the groove rather than particular levels.
    const QStringList texts{"No compression", "Normal", "Maximum "};
    for (int i = 0; i < 3; ++i) {
        auto* label = MakeLabel(labelPrefix + QString::number(i + 1), texts[i], parent);
        grid->addWidget(label, i, 1,
                        i == 0   ? Qt::AlignTop
                        : i == 1 ? Qt::AlignVCenter
                                 : Qt::AlignBottom);
    }
    return slider;
}

} // namespace

// browseSources and browseTarget defer to the folder browser; openFiles forces the Qt file dialog
// over the native one and returns an empty list when cancelled, which makes AddFiles add nothing.
JobDialog::Services& JobDialog::DefaultServices() {
    static Services services{
        [](QWidget* parent, QMessageBox::Icon icon, const QString& text) {
            QMessageBox box(icon, QStringLiteral("Tavro backup"), text, QMessageBox::Ok, parent);
            box.exec();
        },
        [](QWidget* parent) { return BrowseForSources(parent); },
        [](QWidget* parent) { return BrowseForTarget(parent); },
        [](QWidget* parent) {
            QFileDialog dialog(parent);
            dialog.setObjectName(QStringLiteral("CommDialog"));
            dialog.setFileMode(QFileDialog::ExistingFiles);
            dialog.setAcceptMode(QFileDialog::AcceptOpen);
            dialog.setOption(QFileDialog::ReadOnly, false);
            dialog.setOption(QFileDialog::DontUseNativeDialog, true);
            if (dialog.exec() != QDialog::Accepted)
                return QStringList();
            return dialog.selectedFiles();
        },
    };
    return services;
}

// A single folder shared by every dialog, empty until something assigns it; CreateTimeControl
// passes it to ControlHost::Create with the dial's class name.
QString& JobDialog::ControlFolder() {
    static QString folder;
    return folder;
}

// Holds a reference to the caller's job, which must outlive the dialog; only OnOk writes to it.
JobDialog::JobDialog(BackupJob& job, bool newJob, QWidget* parent)
    : QDialog(parent), job_(job), newJob_(newJob) {
    setObjectName(QStringLiteral("FilesToBackup"));
    setWindowTitle(QStringLiteral("Job configuration"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    // Tahoma where installed, otherwise the system's sans-serif font at the same size.
    QFont f = font();
    f.setFamily(QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                    ? QStringLiteral("Tahoma")
                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    f.setPointSizeF(8.25);
    setFont(f);
    BuildWidgets();
    // setText on the template in LoadForm emits textChanged, which UpdateSample is already
    // connected to, so a new job's sample is filled here and has to be cleared right after.
    LoadForm(newJob ? NewJobForm(State().LastFolder) : FormFromJob(job));
    // The sample name of a new job stays empty until the template is typed.
    if (newJob)
        lblLzhFile_->clear();
    // Focus goes to the name, or to Add folder when LoadForm disabled the name because the form's
    // jobNameEnabled was false.
    txtJobName_->setFocus();
    if (!txtJobName_->isEnabled())
        cmdAddFolder_->setFocus();
}

// On success returns the host and points slot at it; on failure returns null and points slot at a
// red label carrying the same object name. A null tStart_ or tEnd_ means no control: LoadForm
// writes no time to it and CollectForm reads none from it.
ControlHost* JobDialog::CreateTimeControl(const QString& name, const QString& caption,
                                          QWidget*& slot) {
    auto* host = new ControlHost(this);
    host->setObjectName(name);
    if (host->Create(QLatin1String(controls::kHourDialClassName), ControlFolder())) {
        host->LoadProperties(StoredProperties(name));
        host->setAccessibleName(caption);
        // The control is wider than designed with the fonts here: its slot follows its size.
        host->setFixedSize(host->sizeHint());
        slot = host;
        return host;
    }
    // Without the library the dialog says so where the control would be; the job keeps its
    // stored times.
    auto* label =
        new QLabel(QStringLiteral("Time control not available:\n") + host->ErrorString(), this);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setFixedWidth(120);
    label->setStyleSheet(QStringLiteral("color: rgb(160, 0, 0);"));
    label->setAccessibleName(caption + QStringLiteral(" (not available)"));
    // The host is deleted only after its error text has been copied into the label.
    delete host;
    slot = label;
    return nullptr;
}

void JobDialog::BuildWidgets() {
    // SetFixedSize makes the dialog take its layout's size hint and keeps the user from resizing
    // it.
    auto* root = new QHBoxLayout(this);
    root->setSizeConstraint(QLayout::SetFixedSize);
    root->setSpacing(12);

    // ---- Left half: files, naming, target, copies, buttons.
    auto* left = new QVBoxLayout;
    root->addLayout(left);

    auto* nameRow = new QHBoxLayout;
    auto* label9 = MakeLabel(QStringLiteral("Label9"), QStringLiteral("Job &name"), this, true);
    txtJobName_ = new QLineEdit(this);
    txtJobName_->setObjectName(QStringLiteral("txtJobName"));
    SetBold(txtJobName_);
    label9->setBuddy(txtJobName_);
    nameRow->addWidget(label9);
    nameRow->addWidget(txtJobName_, 1);
    left->addLayout(nameRow);

    // The two page buttons: grey with white text for the page shown, white with black text
    // for the other.
    auto* tabRow = new QHBoxLayout;
    tabRow->setSpacing(0);
    imgButton1_ = new QPushButton(QStringLiteral("Files to backup "), this);
    imgButton1_->setObjectName(QStringLiteral("imgButton1"));
    imgButton2_ = new QPushButton(QStringLiteral("Files to exclude"), this);
    imgButton2_->setObjectName(QStringLiteral("imgButton2"));
    // The page buttons are not auto-default, so Enter in a field still reaches Ok.
    for (QPushButton* b : {imgButton1_, imgButton2_}) {
        b->setFlat(true);
        b->setAutoDefault(false);
        b->setMinimumWidth(110);
        tabRow->addWidget(b);
    }
    tabRow->addStretch(1);
    left->addLayout(tabRow);

    pages_ = new QStackedWidget(this);
    // Builds one grey-framed list page. Each model is parented to the dialog, and pages are added
    // files first, then excludes, which is the index order ShowPage uses.
    auto makePage = [&](const QString& frameName, const QString& listName, QListView*& view,
                        QStringListModel*& model, const QString& accessible) {
        auto* frame = new QFrame(pages_);
        frame->setObjectName(frameName);
        frame->setAutoFillBackground(true);
        QPalette p = frame->palette();
        p.setColor(QPalette::Window, QColor(128, 128, 128));
        frame->setPalette(p);
        auto* l = new QVBoxLayout(frame);
        l->setContentsMargins(9, 9, 9, 9);
        model = new QStringListModel(this);
        view = new QListView(frame);
        view->setObjectName(listName);
        view->setModel(model);
        // No in-place editing: entries change only through the add and remove buttons.
        view->setEditTriggers(QAbstractItemView::NoEditTriggers);
        view->setSelectionMode(QAbstractItemView::SingleSelection);
        view->setAccessibleName(accessible);
        view->setMinimumSize(349, 69);
        view->setMaximumHeight(80);
        l->addWidget(view);
        pages_->addWidget(frame);
    };
    makePage(QStringLiteral("Frame1"), QStringLiteral("lstFiles"), lstFiles_, filesModel_,
             QStringLiteral("Files to backup"));
    makePage(QStringLiteral("Frame2"), QStringLiteral("lstExcludeFiles"), lstExcludeFiles_,
             excludesModel_, QStringLiteral("Files to exclude"));
    left->addWidget(pages_);

    auto* listButtons = new QHBoxLayout;
    cmdAddFolder_ = new QPushButton(QStringLiteral("&Add folder"), this);
    cmdAddFolder_->setObjectName(QStringLiteral("cmdAddFolder"));
    cmdAddMultiple_ = new QPushButton(QStringLiteral("Add &Files"), this);
    cmdAddMultiple_->setObjectName(QStringLiteral("cmdAddMultiple"));
    cmdRemove_ = new QPushButton(QStringLiteral("&Remove"), this);
    cmdRemove_->setObjectName(QStringLiteral("cmdRemove"));
    // None of these is auto-default, so pressing Enter still triggers Ok, the dialog's default
    // button.
    for (QPushButton* b : {cmdAddFolder_, cmdAddMultiple_, cmdRemove_}) {
        b->setAutoDefault(false);
        b->setMinimumSize(72, 27);
    }
    listButtons->addWidget(cmdAddFolder_);
    listButtons->addWidget(cmdAddMultiple_);
    listButtons->addStretch(1);
    listButtons->addWidget(cmdRemove_);
    left->addLayout(listButtons);

    auto* frmOptions = new QGroupBox(this);
    frmOptions->setObjectName(QStringLiteral("frmOptions"));
    auto* optionsRow = new QHBoxLayout(frmOptions);
    chkIncludeSubdir_ = new QCheckBox(
        QStringLiteral("Include sub folders\n(only if wildcards are used)"), frmOptions);
    chkIncludeSubdir_->setObjectName(QStringLiteral("chkIncludeSubdir"));
    chkIncludeSubdir_->setAccessibleName(
        QStringLiteral("Include sub folders (only if wildcards are used)"));
    chkUpdate_ =
        new QCheckBox(QStringLiteral("Update only newer files\n(LZH,ZIP and 7Z)"), frmOptions);
    chkUpdate_->setObjectName(QStringLiteral("chkUpdate"));
    chkUpdate_->setAccessibleName(QStringLiteral("Update only newer files (LZH,ZIP and 7Z)"));
    optionsRow->addWidget(chkIncludeSubdir_);
    optionsRow->addWidget(chkUpdate_);
    left->addWidget(frmOptions);

    left->addWidget(
        MakeLabel(QStringLiteral("Label1"),
                  QStringLiteral("You can especify a custom format to naming the file:"), this));
    auto* codes = new QGridLayout;
    codes->setContentsMargins(70, 0, 0, 0);
    codes->setVerticalSpacing(1);
    const QStringList codeNames{"Label6", "Label2", "Label7", "Label5", "Label27", "Label28"};
    const QStringList codeTexts{"Date",  "%y = year, %m = month, %d = day",
                                "Time",  "%h = hours, %n = minutes, %s = seconds",
                                "Other", "%j = job name"};
    // codeNames and codeTexts hold pairs: even entries are the caption in column 0, odd entries
    // the red code list in column 1. For example i = 1 gives Label7 "Time" and Label5 with the
    // hour, minute and second codes.
    for (int i = 0; i < 3; ++i) {
        codes->addWidget(MakeLabel(codeNames[2 * i], codeTexts[2 * i], this), i, 0);
        QLabel* red = MakeLabel(codeNames[2 * i + 1], codeTexts[2 * i + 1], this, true);
        red->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
        codes->addWidget(red, i, 1);
    }
    codes->setColumnStretch(2, 1);
    left->addLayout(codes);

    auto* fields = new QGridLayout;
    auto* label4 = MakeLabel(QStringLiteral("Label4"), QStringLiteral("&Save file as"), this, true);
    QFont f9 = label4->font();
    f9.setPointSizeF(9);
    label4->setFont(f9);
    txtLzhFile_ = new QLineEdit(this);
    txtLzhFile_->setObjectName(QStringLiteral("txtLzhFile"));
    label4->setBuddy(txtLzhFile_);
    fields->addWidget(label4, 0, 0);
    fields->addWidget(txtLzhFile_, 0, 1);
    fields->addWidget(MakeLabel(QStringLiteral("Label8"), QStringLiteral("Sample name:"), this), 1,
                      0);
    lblLzhFile_ = MakeLabel(QStringLiteral("lblLzhFile"), QString(), this);
    lblLzhFile_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblLzhFile_->setAccessibleName(QStringLiteral("Sample name"));
    fields->addWidget(lblLzhFile_, 1, 1);
    auto* lblFolder =
        MakeLabel(QStringLiteral("lblFolder"), QStringLiteral("&Target folder"), this, true);
    txtTargetPath_ = new QLineEdit(this);
    txtTargetPath_->setObjectName(QStringLiteral("txtTargetPath"));
    // The path cannot be typed; only LoadForm and SelectTarget set it, and CollectForm still reads
    // it while disabled.
    txtTargetPath_->setEnabled(false);
    txtTargetPath_->setAccessibleName(QStringLiteral("Target folder"));
    cmdSelectTargetDir_ = new QPushButton(this);
    cmdSelectTargetDir_->setObjectName(QStringLiteral("cmdSelectTargetDir"));
    cmdSelectTargetDir_->setIcon(style()->standardIcon(QStyle::SP_DirOpenIcon));
    cmdSelectTargetDir_->setAccessibleName(QStringLiteral("Select target folder"));
    cmdSelectTargetDir_->setToolTip(QStringLiteral("Select target folder"));
    cmdSelectTargetDir_->setAutoDefault(false);
    cmdSelectTargetDir_->setFixedSize(28, 27);
    lblFolder->setBuddy(cmdSelectTargetDir_);
    auto* targetRow = new QHBoxLayout;
    targetRow->addWidget(txtTargetPath_, 1);
    targetRow->addWidget(cmdSelectTargetDir_);
    fields->addWidget(lblFolder, 2, 0);
    fields->addLayout(targetRow, 2, 1);
    left->addLayout(fields);

    auto* copiesRow = new QHBoxLayout;
    chkKeepcopies_ = new QCheckBox(QStringLiteral("&Keep a maximum number of copies to"), this);
    chkKeepcopies_->setObjectName(QStringLiteral("chkKeepcopies"));
    SetBold(chkKeepcopies_);
    txtMaxCopies_ = new QLineEdit(this);
    txtMaxCopies_->setObjectName(QStringLiteral("txtMaxCopies"));
    // Passing 0 leaves the digit count unlimited, unlike the two-digit repeat value and day of
    // month.
    txtMaxCopies_->setValidator(DigitsValidator(0, txtMaxCopies_));
    txtMaxCopies_->setFixedWidth(48);
    txtMaxCopies_->setAccessibleName(QStringLiteral("Maximum number of copies"));
    copiesRow->addWidget(chkKeepcopies_);
    copiesRow->addWidget(txtMaxCopies_);
    copiesRow->addWidget(
        MakeLabel(QStringLiteral("Label14"), QStringLiteral("(1024 default max)"), this));
    copiesRow->addStretch(1);
    left->addLayout(copiesRow);

    auto* okRow = new QHBoxLayout;
    cmdOk_ = new QPushButton(QStringLiteral("&Ok"), this);
    cmdOk_->setObjectName(QStringLiteral("cmdOk"));
    cmdCancel_ = new QPushButton(QStringLiteral("&Cancel"), this);
    cmdCancel_->setObjectName(QStringLiteral("cmdCancel"));
    // Leaving a time control for Cancel does not make it check its boxes.
    cmdCancel_->setProperty(controls::kCausesValidationProperty, false);
    for (QPushButton* b : {cmdOk_, cmdCancel_}) {
        SetBold(b);
        b->setMinimumSize(85, 26);
    }
    cmdOk_->setDefault(true);
    cmdOk_->setAutoDefault(true);
    cmdCancel_->setAutoDefault(false);
    okRow->addStretch(1);
    okRow->addWidget(cmdOk_);
    okRow->addWidget(cmdCancel_);
    okRow->addStretch(1);
    left->addStretch(1);
    left->addLayout(okRow);

    // ---- Right half: schedule and archive type.
    auto* right = new QVBoxLayout;
    root->addLayout(right);

    auto* freqRow = new QHBoxLayout;
    auto* label18 = MakeLabel(QStringLiteral("Label18"), QStringLiteral("Frecuency"), this, true);
    cboFreq_ =
        MakeCombo(QStringLiteral("cboFreq"), FrequencyItems(), QStringLiteral("Frecuency"), this);
    label18->setBuddy(cboFreq_);
    freqRow->addWidget(label18);
    freqRow->addWidget(cboFreq_, 1);
    right->addLayout(freqRow);

    auto* times = new QGridLayout;
    times->setHorizontalSpacing(4);
    times->setVerticalSpacing(2);
    auto* label21 = MakeLabel(QStringLiteral("Label21"), QStringLiteral("Start Time"), this, true);
    auto* label23 = MakeLabel(QStringLiteral("Label23"), QStringLiteral("End Time"), this, true);
    QWidget* startSlot = nullptr;
    QWidget* endSlot = nullptr;
    // Either control may come back null; the slot, host or label, is what goes into the grid and
    // becomes the label's buddy.
    tStart_ = CreateTimeControl(QStringLiteral("tStart"), QStringLiteral("Start Time"), startSlot);
    tEnd_ = CreateTimeControl(QStringLiteral("tEnd"), QStringLiteral("End Time"), endSlot);
    label21->setBuddy(startSlot);
    label23->setBuddy(endSlot);
    times->addWidget(label21, 0, 0);
    times->addWidget(label23, 0, 1);
    times->addWidget(startSlot, 1, 0, Qt::AlignLeft | Qt::AlignTop);
    times->addWidget(endSlot, 1, 1, Qt::AlignLeft | Qt::AlignTop);
    right->addLayout(times);

    auto* label20 =
        MakeLabel(QStringLiteral("Label20"), QStringLiteral("Repeat every"), this, true);
    right->addWidget(label20);
    auto* repeatRow = new QHBoxLayout;
    txtRepeatValue_ = new QLineEdit(this);
    txtRepeatValue_->setObjectName(QStringLiteral("txtRepeatValue"));
    txtRepeatValue_->setValidator(DigitsValidator(2, txtRepeatValue_));
    txtRepeatValue_->setFixedWidth(32);
    txtRepeatValue_->setAccessibleName(QStringLiteral("Repeat every"));
    // The dialog filters this box's events so its range can be checked when focus leaves it; see
    // eventFilter.
    txtRepeatValue_->installEventFilter(this);
    label20->setBuddy(txtRepeatValue_);
    cboRepeatFreq_ = MakeCombo(QStringLiteral("cboRepeatFreq"), RepeatUnitItems(),
                               QStringLiteral("Repeat unit"), this);
    repeatRow->addWidget(txtRepeatValue_);
    repeatRow->addWidget(cboRepeatFreq_, 1);
    right->addLayout(repeatRow);

    auto* frameDays = new QGroupBox(QStringLiteral("Days of week"), this);
    frameDays->setObjectName(QStringLiteral("frameDays"));
    SetBold(frameDays);
    frameDays_ = frameDays;
    auto* daysGrid = new QGridLayout(frameDays);
    daysGrid->setVerticalSpacing(0);
    const QStringList dayNames{"chkSun", "chkMon", "chkTue", "chkWed",
                               "chkThu", "chkFri", "chkSat"};
    const QStringList dayTexts{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Sunday first, placed down two columns: indices 0 to 2 in column 0, 3 to 6 in column 1 at
    // rows 0 to 3, so Thu (4) lands at row 1, column 1. Each box drops the group's bold font.
    for (int i = 0; i < kDays; ++i) {
        days_[i] = new QCheckBox(dayTexts[i], frameDays);
        days_[i]->setObjectName(dayNames[i]);
        QFont normal = days_[i]->font();
        normal.setBold(false);
        days_[i]->setFont(normal);
        if (i < 3)
            daysGrid->addWidget(days_[i], i, 0);
        else
            daysGrid->addWidget(days_[i], i - 3, 1);
    }
    right->addWidget(frameDays);

    auto* dayRow = new QHBoxLayout;
    auto* label17 =
        MakeLabel(QStringLiteral("Label17"), QStringLiteral("Day of month"), this, true);
    txtDayMonth_ = new QLineEdit(this);
    txtDayMonth_->setObjectName(QStringLiteral("txtDayMonth"));
    txtDayMonth_->setValidator(DigitsValidator(2, txtDayMonth_));
    txtDayMonth_->setFixedWidth(32);
    txtDayMonth_->setAccessibleName(QStringLiteral("Day of month"));
    label17->setBuddy(txtDayMonth_);
    dayRow->addStretch(1);
    dayRow->addWidget(label17);
    dayRow->addWidget(txtDayMonth_);
    right->addLayout(dayRow);

    auto* line1 = new QFrame(this);
    line1->setObjectName(QStringLiteral("Line1"));
    line1->setFrameShape(QFrame::HLine);
    line1->setFrameShadow(QFrame::Sunken);
    right->addWidget(line1);

    auto* typeRow = new QHBoxLayout;
    auto* label13 = MakeLabel(QStringLiteral("Label13"), QStringLiteral("File Type"), this, true);
    cboFileType_ = MakeCombo(QStringLiteral("cboFileType"), FileTypeItems(),
                             QStringLiteral("File Type"), this);
    label13->setBuddy(cboFileType_);
    typeRow->addWidget(label13);
    typeRow->addWidget(cboFileType_, 1);
    right->addLayout(typeRow);

    // Pages are added in the order LZH, CAB, ZIP, 7Z; ShowRuleState uses ShownOptionFrame's result
    // directly as the page index, so the two orders must agree.
    optionFrames_ = new QStackedWidget(this);
    auto makeFrame = [&](const QString& name, const QString& title) {
        auto* box = new QGroupBox(title, optionFrames_);
        box->setObjectName(name);
        optionFrames_->addWidget(box);
        return box;
    };
    {
        QGroupBox* lzh = makeFrame(QStringLiteral("FrameLZH"), QStringLiteral("LZH options"));
        auto* grid = new QGridLayout(lzh);
        // The LZH slider runs 1..5; the ZIP and 7Z sliders below run 1..3.
        compressRatio_ =
            AddSlider(grid, QStringLiteral("CompressRatio"), 5, lzh, QStringLiteral("lblLzhLevel"));
        compressRatio_->setMinimumHeight(80);
        grid->setRowStretch(3, 1);
    }
    {
        QGroupBox* cab = makeFrame(QStringLiteral("FrameCAB"), QStringLiteral("Cab options"));
        auto* l = new QVBoxLayout(cab);
        auto* heading =
            MakeLabel(QStringLiteral("lblCabMethod"), QStringLiteral("Compression method"), cab);
        cboCab_ = MakeCombo(QStringLiteral("cboCab"), CabMethodItems(),
                            QStringLiteral("CAB compression method"), cab);
        heading->setBuddy(cboCab_);
        auto* note = MakeLabel(QStringLiteral("Label26"),
                               QStringLiteral("By default the CAB compression level is set to the "
                                              "maximum value."),
                               cab);
        note->setWordWrap(true);
        l->addWidget(heading);
        l->addWidget(cboCab_, 0, Qt::AlignLeft);
        l->addWidget(note);
        l->addStretch(1);
    }
    {
        QGroupBox* zip = makeFrame(QStringLiteral("FrameZIP"), QStringLiteral("ZIP options"));
        auto* l = new QVBoxLayout(zip);
        auto* grid = new QGridLayout;
        compressRatioZip_ = AddSlider(grid, QStringLiteral("CompressRatioZip"), 3, zip,
                                      QStringLiteral("lblZipLevel"));
        compressRatioZip_->setMinimumHeight(65);
        l->addLayout(grid);
        auto* heading = MakeLabel(QStringLiteral("lblZipPass"), QStringLiteral("&Password"), zip);
        txtZipPass_ = new QLineEdit(zip);
        txtZipPass_->setObjectName(QStringLiteral("txtZipPass"));
        txtZipPass_->setEchoMode(QLineEdit::Password);
        // At most 25 characters typed; a longer stored password is shown whole, not cut.
        txtZipPass_->setValidator(new QRegularExpressionValidator(
            QRegularExpression(QStringLiteral(".{0,25}")), txtZipPass_));
        txtZipPass_->setAccessibleName(QStringLiteral("ZIP password"));
        heading->setBuddy(txtZipPass_);
        auto* note = MakeLabel(QStringLiteral("lblZipPassNote"),
                               QStringLiteral("Max. password length = 25"), zip);
        QFont small = note->font();
        small.setPointSizeF(6.75);
        note->setFont(small);
        l->addWidget(heading);
        l->addWidget(txtZipPass_);
        l->addWidget(note);
    }
    {
        QGroupBox* sz = makeFrame(QStringLiteral("Frame7ZIP"), QStringLiteral("7Z options"));
        auto* l = new QVBoxLayout(sz);
        auto* grid = new QGridLayout;
        compressRatio7Zip_ = AddSlider(grid, QStringLiteral("CompressRatio7Zip"), 3, sz,
                                       QStringLiteral("lbl7zLevel"));
        compressRatio7Zip_->setMinimumHeight(65);
        l->addLayout(grid);
        auto* heading =
            MakeLabel(QStringLiteral("lbl7zMethod"), QStringLiteral("Compression method"), sz);
        cbo7zip_ = MakeCombo(QStringLiteral("cbo7zip"), SevenZipMethodItems(),
                             QStringLiteral("7Z compression method"), sz);
        heading->setBuddy(cbo7zip_);
        l->addWidget(heading);
        l->addWidget(cbo7zip_, 0, Qt::AlignLeft);
        auto* solidRow = new QHBoxLayout;
        auto* solidLabel =
            MakeLabel(QStringLiteral("lbl7zSolid"), QStringLiteral("Solid archive"), sz);
        cbo7zipSolid_ = MakeCombo(QStringLiteral("cbo7zipSolid"), SolidItems(),
                                  QStringLiteral("Solid archive"), sz);
        solidLabel->setBuddy(cbo7zipSolid_);
        solidRow->addWidget(solidLabel);
        solidRow->addWidget(cbo7zipSolid_);
        solidRow->addStretch(1);
        l->addLayout(solidRow);
    }
    right->addWidget(optionFrames_);
    right->addStretch(1);

    // ---- Wiring.
    connect(imgButton1_, &QPushButton::clicked, this, [this] { ShowPage(true); });
    connect(imgButton2_, &QPushButton::clicked, this, [this] { ShowPage(false); });
    connect(cmdAddFolder_, &QPushButton::clicked, this, &JobDialog::AddFolder);
    connect(cmdAddMultiple_, &QPushButton::clicked, this, &JobDialog::AddFiles);
    connect(cmdRemove_, &QPushButton::clicked, this, &JobDialog::RemoveEntry);
    connect(cmdSelectTargetDir_, &QPushButton::clicked, this, &JobDialog::SelectTarget);
    // The sample follows every change of the template, pasted text included, and of the name
    // that "%j" stands for.
    connect(txtLzhFile_, &QLineEdit::textChanged, this, &JobDialog::UpdateSample);
    // A name change redraws the sample only when a template is present, so a new job's blank
    // sample stays blank while only the name is typed.
    connect(txtJobName_, &QLineEdit::textChanged, this, [this] {
        if (!txtLzhFile_->text().isEmpty())
            UpdateSample();
    });
    // These handlers use activated, which fires on user choice only and not on setCurrentIndex, so
    // LoadForm and ShowRuleState setting indexes never re-enter them.
    connect(cboFreq_, &QComboBox::activated, this, [this] { ShowRuleState(CollectForm()); });
    // Repeat unit, file type and keep-copies changes go through the jobform rule functions on a
    // freshly collected form; ShowRuleState then writes back every value those rules may have
    // adjusted.
    connect(cboRepeatFreq_, &QComboBox::activated, this, [this](int index) {
        JobForm form = CollectForm();
        ChooseRepeatUnit(form, index);
        ShowRuleState(form);
    });
    connect(cboFileType_, &QComboBox::activated, this, [this](int index) {
        JobForm form = CollectForm();
        ChooseFileType(form, index);
        ShowRuleState(form);
    });
    // clicked rather than toggled, so setChecked inside ShowRuleState does not call back here.
    connect(chkKeepcopies_, &QCheckBox::clicked, this, [this](bool checked) {
        JobForm form = CollectForm();
        SetKeepCopies(form, checked);
        ShowRuleState(form);
    });
    connect(cmdOk_, &QPushButton::clicked, this, &JobDialog::OnOk);
    connect(cmdCancel_, &QPushButton::clicked, this, &QDialog::reject);
}

// Sets the fields ShowRuleState does not cover, hands the rule-driven values and enable states to
// ShowRuleState, and finally shows the files page.
void JobDialog::LoadForm(const JobForm& form) {
    txtJobName_->setText(form.jobName);
    txtJobName_->setEnabled(form.jobNameEnabled);
    filesModel_->setStringList(form.files);
    excludesModel_->setStringList(form.excludes);
    txtLzhFile_->setText(form.nameTemplate);
    txtTargetPath_->setText(form.targetPath);
    cboFreq_->setCurrentIndex(form.frequency);
    for (int i = 0; i < kDays; ++i)
        days_[i]->setChecked(form.days[size_t(i)]);
    txtDayMonth_->setText(form.dayOfMonth);
    // A missing control or missing time leaves that dial untouched. Hours are put first, then
    // AM/PM only when not empty, then minutes.
    auto putTime = [](ControlHost* host, const std::optional<DialTime>& t) {
        if (!host || !t)
            return;
        host->Put(controls::hourdial::kHours, t->hours);
        if (!t->ampm.isEmpty())
            host->Put(controls::hourdial::kAmpm, t->ampm);
        host->Put(controls::hourdial::kMinutes, t->minutes);
    };
    putTime(tStart_, form.start);
    putTime(tEnd_, form.end);
    cboRepeatFreq_->setCurrentIndex(form.repeatUnit);
    cboFileType_->setCurrentIndex(form.fileType);
    txtZipPass_->setText(form.zipPassword);
    chkIncludeSubdir_->setChecked(form.includeSubdir);
    ShowRuleState(form);
    ShowPage(true);
}

// Writes the values the rule functions can change, picks the option page and applies
// EnabledControls' flags; it reads nothing from the widgets, so the form passed in must be
// complete.
void JobDialog::ShowRuleState(const JobForm& form) {
    txtRepeatValue_->setText(form.repeatValue);
    compressRatio_->setValue(form.lzhLevel);
    compressRatioZip_->setValue(form.zipLevel);
    compressRatio7Zip_->setValue(form.sevenZipLevel);
    cboCab_->setCurrentIndex(form.cabMethod);
    cbo7zip_->setCurrentIndex(form.sevenZipMethod);
    cbo7zipSolid_->setCurrentIndex(form.solid);
    chkUpdate_->setChecked(form.update);
    chkKeepcopies_->setChecked(form.keepCopies);
    txtMaxCopies_->setText(form.maxCopies);
    optionFrames_->setCurrentIndex(ShownOptionFrame(form));

    const FormEnables e = EnabledControls(form);
    txtDayMonth_->setEnabled(e.dayOfMonth);
    frameDays_->setEnabled(e.days);
    txtRepeatValue_->setEnabled(e.repeatValue);
    chkUpdate_->setEnabled(e.update);
    txtMaxCopies_->setEnabled(e.maxCopies);
}

// Reads every widget back, disabled ones included, so rules and validation see exactly what is on
// screen.
JobForm JobDialog::CollectForm() const {
    JobForm f;
    f.jobName = txtJobName_->text();
    f.jobNameEnabled = txtJobName_->isEnabled();
    f.files = filesModel_->stringList();
    f.excludes = excludesModel_->stringList();
    f.nameTemplate = txtLzhFile_->text();
    f.targetPath = txtTargetPath_->text();
    f.frequency = cboFreq_->currentIndex();
    for (int i = 0; i < kDays; ++i)
        f.days[size_t(i)] = days_[i]->isChecked();
    f.dayOfMonth = txtDayMonth_->text();
    // A time is present only when the control exists and all three Get calls return Ok; any
    // failure gives nullopt, the same as having no control.
    auto getTime = [](ControlHost* host) -> std::optional<DialTime> {
        if (!host)
            return std::nullopt;
        QVariant hours, minutes, ampm;
        if (host->Get(controls::hourdial::kHours, hours) != controls::DispatchResult::Ok ||
            host->Get(controls::hourdial::kMinutes, minutes) != controls::DispatchResult::Ok ||
            host->Get(controls::hourdial::kAmpm, ampm) != controls::DispatchResult::Ok)
            return std::nullopt;
        return DialTime{hours.toInt(), minutes.toInt(), ampm.toString()};
    };
    f.start = getTime(tStart_);
    f.end = getTime(tEnd_);
    f.repeatUnit = cboRepeatFreq_->currentIndex();
    f.repeatValue = txtRepeatValue_->text();
    f.fileType = cboFileType_->currentIndex();
    f.cabMethod = cboCab_->currentIndex();
    f.lzhLevel = compressRatio_->value();
    f.zipLevel = compressRatioZip_->value();
    f.sevenZipLevel = compressRatio7Zip_->value();
    f.sevenZipMethod = cbo7zip_->currentIndex();
    f.solid = cbo7zipSolid_->currentIndex();
    f.zipPassword = txtZipPass_->text();
    f.includeSubdir = chkIncludeSubdir_->isChecked();
    f.update = chkUpdate_->isChecked();
    f.keepCopies = chkKeepcopies_->isChecked();
    f.maxCopies = txtMaxCopies_->text();
    return f;
}

// True only when both time controls were created.
bool JobDialog::HasTimeControls() const {
    return tStart_ && tEnd_;
}

// filesPage_ decides which list the add and remove buttons act on; the style sheets give the shown
// page's button grey with white text and the other white with black.
void JobDialog::ShowPage(bool files) {
    filesPage_ = files;
    pages_->setCurrentIndex(files ? 0 : 1);
    const QString active =
        QStringLiteral("QPushButton { background: rgb(128,128,128); color: white; "
                       "font-weight: bold; border: 1px solid rgb(128,128,128); "
                       "padding: 2px 8px; }");
    const QString inactive =
        QStringLiteral("QPushButton { background: white; color: black; "
                       "font-weight: bold; border: 1px solid rgb(128,128,128); "
                       "padding: 2px 8px; }");
    imgButton1_->setStyleSheet(files ? active : inactive);
    imgButton2_->setStyleSheet(files ? inactive : active);
}

QStringListModel* JobDialog::ActiveModel() const {
    return filesPage_ ? filesModel_ : excludesModel_;
}
QListView* JobDialog::ActiveList() const {
    return filesPage_ ? lstFiles_ : lstExcludeFiles_;
}

// activateWindow brings the dialog back to the front after the browser. A cancelled pick or empty
// folder adds nothing.
void JobDialog::AddFolder() {
    const std::optional<SourcePick> pick = DefaultServices().browseSources(this);
    activateWindow();
    if (!pick || pick->folder.isEmpty())
        return;
    QStringListModel* model = ActiveModel();
    const int row = model->rowCount();
    model->insertRows(row, 1);
    model->setData(model->index(row), pick->folder + pick->wildcard);
}

// Files are appended in the order the dialog returns them; entries already in the list are not
// checked for repeats.
void JobDialog::AddFiles() {
    const QStringList files = DefaultServices().openFiles(this);
    activateWindow();
    QStringListModel* model = ActiveModel();
    for (const QString& file : files) {
        const int row = model->rowCount();
        model->insertRows(row, 1);
        model->setData(model->index(row), file);
    }
}

// Only the first selected index is removed, which with SingleSelection is the one selected row;
// afterwards the first entry is selected so the next Remove has a target.
void JobDialog::RemoveEntry() {
    QStringListModel* model = ActiveModel();
    QListView* view = ActiveList();
    const QModelIndexList selected = view->selectionModel()->selectedIndexes();
    if (model->rowCount() == 0 || selected.isEmpty()) {
        Message(QMessageBox::Critical,
                QStringLiteral("You must have to specify the file(s) you want to remove."));
        return;
    }
    model->removeRows(selected.first().row(), 1);
    if (model->rowCount() > 0)
        view->setCurrentIndex(model->index(0));
}

void JobDialog::SelectTarget() {
    const QString folder = DefaultServices().browseTarget(this);
    activateWindow();
    if (!folder.isEmpty())
        txtTargetPath_->setText(folder);
}

// Recomputes the sample from the template and the current job name on every call;
// SampleArchiveName does all code expansion.
void JobDialog::UpdateSample() {
    lblLzhFile_->setText(SampleArchiveName(txtLzhFile_->text(), txtJobName_->text()));
}

// Runs from a zero-delay timer posted by eventFilter, so the event that moved the focus has been
// handled first.
void JobDialog::CheckRepeatValue() {
    if (!isVisible() || result() == QDialog::Accepted)
        return; // the focus left the box for Ok or Cancel, which closed the dialog
    const QString message =
        RepeatValueRangeMessage(cboRepeatFreq_->currentIndex(), txtRepeatValue_->text());
    // An empty message means the value suits the chosen unit; otherwise focus is put back into the
    // box before the message is shown.
    if (message.isEmpty())
        return;
    txtRepeatValue_->setFocus();
    Message(QMessageBox::Critical, message);
}

// Acts only on focus leaving the repeat box; the event is not consumed here, so the box still
// loses focus as usual.
bool JobDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtRepeatValue_ && event->type() == QEvent::FocusOut) {
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Switching windows or opening a popup is not leaving the box; nor is Cancel.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason &&
            QApplication::focusWidget() != cmdCancel_)
            QTimer::singleShot(0, this, &JobDialog::CheckRepeatValue);
    }
    return QDialog::eventFilter(watched, event);
}

// Maps a validation Problem's field to the widget to focus: Days gives the Sunday box and AddFiles
// the Add Files button. Any other value gives null and no focus moves.
QWidget* JobDialog::FieldWidget(Field field) const {
    switch (field) {
    case Field::JobName:
        return txtJobName_;
    case Field::AddFiles:
        return cmdAddMultiple_;
    case Field::NameTemplate:
        return txtLzhFile_;
    case Field::Days:
        return days_[0];
    case Field::DayOfMonth:
        return txtDayMonth_;
    case Field::RepeatValue:
        return txtRepeatValue_;
    case Field::MaxCopies:
        return txtMaxCopies_;
    case Field::ZipPassword:
        return txtZipPass_;
    }
    return nullptr;
}

// Every message box of the dialog goes through DefaultServices, so replacing message there covers
// all of them.
void JobDialog::Message(QMessageBox::Icon icon, const QString& text) {
    DefaultServices().message(this, icon, text);
}

// On a validation problem the named field gets focus before the message is shown, and the job is
// left untouched.
void JobDialog::OnOk() {
    const JobForm form = CollectForm();
    if (const std::optional<Problem> problem = ValidateJobForm(form)) {
        if (QWidget* w = FieldWidget(problem->focus))
            w->setFocus();
        Message(QMessageBox::Critical, problem->message);
        return;
    }
    // Changes go to a copy and reach the caller's job in a single assignment after StoreJobForm.
    BackupJob updated = job_;
    QString fileName;
    // Only a new job gets a file name here; for an existing job fileName stays empty. When
    // ChooseJobFileName, using JobFileNameTaken, changed the name derived from the job name, the
    // user is told before the job is stored.
    if (newJob_) {
        const JobFileNameChoice choice = ChooseJobFileName(form.jobName, JobFileNameTaken);
        fileName = choice.fileName;
        if (choice.changed)
            Message(QMessageBox::Information, JobFileNameMessage(choice));
    }
    StoreJobForm(form, updated, newJob_, fileName);
    job_ = updated;
    accept();
}

namespace ui {

// Installs the dialog as the editJob hook; the hook runs it modally and returns true only when it
// was accepted, which happens only through OnOk.
void RegisterJobDialog() {
    Hooks().editJob = [](QWidget* parent, BackupJob& job, bool newJob) {
        JobDialog dialog(job, newJob, parent);
        return dialog.exec() == QDialog::Accepted;
    };
}

} // namespace ui
