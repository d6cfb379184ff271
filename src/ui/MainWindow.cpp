/*
 * Main window over the job list: menus, a toolbar, two views (a detail tree and an icon list)
 * stacked on one JobListModel, a run progress panel and a four-panel status bar. The constructor
 * makes itself State().Observer and clears that in the destructor only if it still holds it.
 * Commands turn the selection into 1-based job indexes, call jobcmd functions or the dialog hooks
 * in ui::Hooks(), then refresh the model and show any message the command returned. Each action is
 * stored in actions_ under its object name, and later code looks it up by that name, so the Build
 * steps must run before Load. Exits go through ConfirmExit and are announced with exitConfirmed.
 */
#include "MainWindow.h"

#include "Branding.h"
#include "JobListModel.h"
#include "PreferencesDialog.h"
#include "WindowHooks.h"
#include "app/JobCommands.h"
#include "app/JobListText.h"
#include "app/RunController.h"
#include "backup/BackupRun.h"
#include "jobs/BackupJob.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QFrame>
#include <QHBoxLayout>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QMessageBox>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

namespace {

const char* const kTitle = "Tavro backup";

} // namespace

// One function-local static, built on first use. Callers get a reference, so the functions in it
// can be swapped. Opening the log, the help pages, the web site and the About box all go through
// it.
MainWindow::Services& MainWindow::DefaultServices() {
    static Services services{
        [](const QUrl& url) { return QDesktopServices::openUrl(url); },
        [](QWidget* parent, const QString& page) { return ui::OpenHelp(parent, page); },
        [](QWidget* parent) { ui::ShowAboutBox(parent); },
    };
    return services;
}

// The order of steps matters: the model must exist before BuildList hands it to the views, and
// BuildMenus, BuildToolbar and BuildStatusBar fill actions_ and panels_, which Load reads.
MainWindow::MainWindow(RunController* runs, bool trayAvailable, QWidget* parent)
    : QMainWindow(parent), runs_(runs), trayAvailable_(trayAvailable) {
    setObjectName(QStringLiteral("Mainwin"));
    setWindowTitle(QStringLiteral("Tavro Backup"));
    setWindowIcon(ui::ThemeIcon(QStringLiteral("app")));
    model_ = new JobListModel(this);
    connect(model_, &JobListModel::renameRefused, this, &MainWindow::Message);
    BuildMenus();
    BuildToolbar();
    BuildList();
    BuildStatusBar();
    State().Observer = this;
    Load();
    // The designed size, or more where this machine's fonts need it: every column in view.
    int listWidth = 2 * lvMain_->frameWidth() + 4;
    for (int c = 0; c < joblist::kColumns; ++c)
        listWidth += lvMain_->columnWidth(c);
    const int barWidth =
        statusBar()->sizeHint().width() + 2 * statusBar()->contentsMargins().left();
    // The window is at least 462 by 323, wider where the list or the status bar needs it, and
    // never larger than the primary screen's available area.
    QSize size = sizeHint().expandedTo(QSize(std::max({462, listWidth, barWidth}), 323));
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        size = size.boundedTo(screen->availableGeometry().size());
    resize(size);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

MainWindow::~MainWindow() {
    // Cleared only while it still points here, so an observer set later by someone else is left in
    // place.
    if (State().Observer == this)
        State().Observer = nullptr;
}

// Each action is registered under its object name. A later actions_[name] lookup works only when
// the name matches exactly.
QAction* MainWindow::AddAction(QMenu* menu, const QString& name, const QString& text,
                               void (MainWindow::*slot)()) {
    auto* action = new QAction(text, this);
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, slot);
    menu->addAction(action);
    actions_.insert(name, action);
    return action;
}

void MainWindow::BuildMenus() {
    QMenuBar* bar = menuBar();
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("mnuFile"));
    AddAction(file, QStringLiteral("mnuNew"), QStringLiteral("&New job ..."), &MainWindow::NewJob)
        ->setIcon(ui::ThemeIcon(QStringLiteral("job-new")));
    file->addSeparator();
    // Starts checked; Load's ShowTimerState then sets it from the program state.
    QAction* scheduling = AddAction(file, QStringLiteral("mnuScheduling"),
                                    QStringLiteral("Timer active"), &MainWindow::TimerActive);
    scheduling->setCheckable(true);
    scheduling->setChecked(true);
    AddAction(file, QStringLiteral("mnuBackHistory"), QStringLiteral("&Backup history"),
              &MainWindow::BackupHistory)
        ->setIcon(ui::ThemeIcon(QStringLiteral("history")));
    AddAction(file, QStringLiteral("mnuRestore"), QStringLiteral("&Restore backup"),
              &MainWindow::RestoreBackup)
        ->setIcon(ui::ThemeIcon(QStringLiteral("restore")));
    file->addSeparator();
    AddAction(file, QStringLiteral("mnuExit"), QStringLiteral("&Exit"), &MainWindow::Exit)
        ->setIcon(ui::ThemeIcon(QStringLiteral("exit")));

    actionsMenu_ = bar->addMenu(QStringLiteral("&Actions"));
    actionsMenu_->setObjectName(QStringLiteral("mnuActions"));
    AddAction(actionsMenu_, QStringLiteral("mnuBackup"), QStringLiteral("Backup now"),
              &MainWindow::BackupNow)
        ->setIcon(ui::ThemeIcon(QStringLiteral("backup-now")));
    // Only while a backup is in progress.
    AddAction(actionsMenu_, QStringLiteral("mnuStop"), QStringLiteral("&Stop backup"),
              &MainWindow::StopBackup)
        ->setEnabled(false);
    AddAction(actionsMenu_, QStringLiteral("mnuDelete"), QStringLiteral("Delete"),
              &MainWindow::DeleteJobs)
        ->setIcon(ui::ThemeIcon(QStringLiteral("job-delete")));
    AddAction(actionsMenu_, QStringLiteral("mnuRename"), QStringLiteral("Rename"),
              &MainWindow::Rename);
    actionsMenu_->addSeparator();
    AddAction(actionsMenu_, QStringLiteral("mnuConfigure"), QStringLiteral("Configure ..."),
              &MainWindow::Configure)
        ->setIcon(ui::ThemeIcon(QStringLiteral("job-edit")));
    AddAction(actionsMenu_, QStringLiteral("mnuHistory"), QStringLiteral("History ..."),
              &MainWindow::History);
    // Finding a file across the archives of the selected job (any job when none is).
    AddAction(actionsMenu_, QStringLiteral("mnuFind"), QStringLiteral("&Find a file ..."),
              &MainWindow::FindFile);
    actionsMenu_->addSeparator();
    QAction* enabled = AddAction(actionsMenu_, QStringLiteral("mnuChkEnabled"),
                                 QStringLiteral("&Enabled"), &MainWindow::ToggleEnabled);
    enabled->setCheckable(true);
    enabled->setChecked(true);

    QMenu* options = bar->addMenu(QStringLiteral("&Options"));
    options->setObjectName(QStringLiteral("mnuOptions"));
    AddAction(options, QStringLiteral("mnuPreferences"), QStringLiteral("Preferences ..."),
              &MainWindow::Preferences)
        ->setIcon(ui::ThemeIcon(QStringLiteral("preferences")));
    options->addSeparator();
    AddAction(options, QStringLiteral("mnuClearlog"), QStringLiteral("Clear log"),
              &MainWindow::ClearLog)
        ->setIcon(ui::ThemeIcon(QStringLiteral("log-clear")));
    AddAction(options, QStringLiteral("mnuViewlog"), QStringLiteral("View log file"),
              &MainWindow::ViewLog)
        ->setIcon(ui::ThemeIcon(QStringLiteral("log-view")));
    options->addSeparator();
    QMenu* icons = options->addMenu(QStringLiteral("Job icons"));
    icons->setObjectName(QStringLiteral("mnuIcons"));
    // The submenu's own action goes into actions_ as well, so it can be found by name like the
    // others.
    actions_.insert(QStringLiteral("mnuIcons"), icons->menuAction());
    icons->menuAction()->setObjectName(QStringLiteral("mnuIcons"));
    AddAction(icons, QStringLiteral("mnuSmallIcons"), QStringLiteral("Small icons"),
              &MainWindow::SmallIcons)
        ->setIcon(ui::ThemeIcon(QStringLiteral("view-list")));
    AddAction(icons, QStringLiteral("mnuLargeicons"), QStringLiteral("Large icons"),
              &MainWindow::LargeIcons)
        ->setIcon(ui::ThemeIcon(QStringLiteral("view-icons")));

    QMenu* help = bar->addMenu(QStringLiteral("&Help"));
    help->setObjectName(QStringLiteral("mnuHelp"));
    QAction* content = AddAction(help, QStringLiteral("mnuContent"), QStringLiteral("&Content"),
                                 &MainWindow::HelpContents);
    // F1 works anywhere in this window, not only while the menu has focus.
    content->setShortcut(QKeySequence(Qt::Key_F1));
    content->setShortcutContext(Qt::WindowShortcut);
    content->setIcon(ui::ThemeIcon(QStringLiteral("help")));
    AddAction(help, QStringLiteral("mnuIndex"), QStringLiteral("Index"), &MainWindow::HelpIndex);
    AddAction(help, QStringLiteral("mnuHelponhelp"), QStringLiteral("Using help"),
              &MainWindow::HelpUsing);
    help->addSeparator();
    AddAction(help, QStringLiteral("mnuwebsite"), QStringLiteral("&Web site"),
              &MainWindow::WebSite);
    help->addSeparator();
    AddAction(help, QStringLiteral("mnuAbout"), QStringLiteral("&About Tavro backup..."),
              &MainWindow::About)
        ->setIcon(ui::ThemeIcon(QStringLiteral("app")));
}

void MainWindow::BuildToolbar() {
    QToolBar* bar = addToolBar(QStringLiteral("Toolbar"));
    bar->setObjectName(QStringLiteral("Toolbar"));
    bar->setMovable(false);
    bar->setFloatable(false);
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setIconSize(QSize(24, 24));
    struct Button {
        const char* name;
        const char* caption;
        const char* tip;
        const char* icon;
        void (MainWindow::*slot)();
    };
    // The all-null entries mark separators; the loop checks only name.
    const Button buttons[] = {
        {"tbNew", "New", "New backup job", "job-new", &MainWindow::NewJob},
        {"tbDelete", "Delete", "Delete backup job", "job-delete", &MainWindow::DeleteJobs},
        {"tbConfigure", "Configure", nullptr, "job-edit", &MainWindow::Configure},
        {"tbEnabled", "Enabled", nullptr, "job-enabled", &MainWindow::ToggleEnabled},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
        {"tbRunNow", "Run now", "Run backup", "backup-now", &MainWindow::BackupNow},
        {"tbRestore", "Restore", "Restore a backup", "restore", &MainWindow::RestoreBackup},
        {"tbHistory", "History", nullptr, "history", &MainWindow::BackupHistory},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
        {"tbExit", "Exit", "Exit program", "exit", &MainWindow::Exit},
    };
    for (const Button& b : buttons) {
        if (!b.name) {
            bar->addSeparator();
            continue;
        }
        auto* action = new QAction(ui::ThemeIcon(QString::fromLatin1(b.icon)),
                                   QString::fromLatin1(b.caption), this);
        action->setObjectName(QString::fromLatin1(b.name));
        // A button without a tool tip of its own would repeat its caption; none is shown.
        action->setToolTip(b.tip ? QString::fromLatin1(b.tip) : QString());
        // Only the Enabled button is checkable. The slot pointer is what identifies it here and at
        // enabledButton_ below.
        if (b.slot == &MainWindow::ToggleEnabled)
            action->setCheckable(true);
        connect(action, &QAction::triggered, this, b.slot);
        bar->addAction(action);
        // The tool button the bar made for the action. The cast can fail, hence the check, and
        // enabledButton_ then stays null.
        auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(action));
        if (button) {
            button->setObjectName(QString::fromLatin1(b.name));
            button->setAccessibleName(QString::fromLatin1(b.caption));
            if (b.tip)
                button->setAccessibleDescription(QString::fromLatin1(b.tip));
        }
        actions_.insert(QString::fromLatin1(b.name), action);
        if (b.slot == &MainWindow::ToggleEnabled)
            enabledButton_ = button;
    }
}

void MainWindow::BuildList() {
    views_ = new QStackedWidget(this);
    lvMain_ = new QTreeView(views_);
    lvMain_->setObjectName(QStringLiteral("lvMain"));
    lvMain_->setAccessibleName(QStringLiteral("Backup jobs"));
    lvMain_->setModel(model_);
    lvMain_->setRootIsDecorated(false);
    lvMain_->setItemsExpandable(false);
    lvMain_->setUniformRowHeights(true);
    lvMain_->setAllColumnsShowFocus(true);
    lvMain_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvMain_->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvMain_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    lvMain_->header()->setSectionsMovable(false);
    lvMain_->header()->setStretchLastSection(false);
    lvIcons_ = new QListView(views_);
    lvIcons_->setObjectName(QStringLiteral("lvMainIcons"));
    lvIcons_->setAccessibleName(QStringLiteral("Backup jobs"));
    lvIcons_->setModel(model_);
    // The icon view shares the tree's selection model, so a selection in either view is one
    // selection. That is why SelectedJobs reads only lvMain_.
    lvIcons_->setSelectionModel(lvMain_->selectionModel());
    lvIcons_->setViewMode(QListView::IconMode);
    lvIcons_->setIconSize(QSize(32, 32));
    lvIcons_->setGridSize(QSize(100, 64));
    lvIcons_->setWordWrap(true);
    lvIcons_->setResizeMode(QListView::Adjust);
    lvIcons_->setMovement(QListView::Static);
    lvIcons_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvIcons_->setEditTriggers(QAbstractItemView::EditKeyPressed);
    for (QAbstractItemView* view :
         {static_cast<QAbstractItemView*>(lvMain_), static_cast<QAbstractItemView*>(lvIcons_)}) {
        views_->addWidget(view);
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        // Both views pop up the Actions menu, mapped from viewport coordinates to the screen.
        connect(view, &QWidget::customContextMenuRequested, this, [this, view](const QPoint& p) {
            actionsMenu_->popup(view->viewport()->mapToGlobal(p));
        });
        connect(view, &QAbstractItemView::doubleClicked, this, &MainWindow::RowDoubleClicked);
    }
    // The selection model is shared, so moving the current row in either view updates CurrentJob
    // and the Enabled checkmarks.
    connect(lvMain_->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) { RowActivated(current); });
    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(views_, 1);
    // Creates pnlRun_, which the next line needs.
    BuildRunPanel(central);
    column->addWidget(pnlRun_);
    setCentralWidget(central);
}

// A slim panel under the list while a backup is in progress: the job, percent, file, speed
// and time left on one line, a bar, and the button that stops the run.
void MainWindow::BuildRunPanel(QWidget* container) {
    pnlRun_ = new QFrame(container);
    pnlRun_->setObjectName(QStringLiteral("pnlRun"));
    auto* row = new QHBoxLayout(pnlRun_);
    row->setContentsMargins(4, 3, 4, 3);
    lblRun_ = new QLabel(pnlRun_);
    lblRun_->setObjectName(QStringLiteral("lblRun"));
    lblRun_->setMinimumWidth(80);
    // An Ignored width lets the label shrink below its text; ShowProgress elides the text to
    // whatever width it gets.
    lblRun_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    prgRun_ = new QProgressBar(pnlRun_);
    prgRun_->setObjectName(QStringLiteral("prgRun"));
    prgRun_->setAccessibleName(QStringLiteral("Backup progress"));
    prgRun_->setRange(0, 100);
    prgRun_->setMaximumWidth(110);
    cmdStop_ = new QPushButton(QStringLiteral("S&top backup"), pnlRun_);
    cmdStop_->setObjectName(QStringLiteral("cmdStop"));
    cmdStop_->setAccessibleName(QStringLiteral("Stop backup"));
    connect(cmdStop_, &QPushButton::clicked, this, &MainWindow::StopBackup);
    row->addWidget(lblRun_, 1);
    row->addWidget(prgRun_);
    row->addWidget(cmdStop_);
    pnlRun_->hide();
    // With no RunController nothing updates the panel except RunStarted.
    if (runs_)
        connect(runs_, &RunController::ProgressChanged, this, &MainWindow::ShowProgress);
}

void MainWindow::ShowProgress(const RunProgress& progress) {
    const QString summary = progress.Summary();
    // Where room is short the file's path gives way first, from its start: its name stays.
    const QFontMetrics fm = lblRun_->fontMetrics();
    // At least 40 px, because a label that was never laid out can report a width of 0.
    const int width = std::max(40, lblRun_->width());
    RunProgress shortened = progress;
    shortened.entry.clear();
    const int rest = fm.horizontalAdvance(shortened.Summary() + QStringLiteral(" - "));
    shortened.entry = fm.elidedText(progress.entry, Qt::ElideLeft, std::max(0, width - rest - 4));
    lblRun_->setText(fm.elidedText(shortened.Summary(), Qt::ElideRight, width));
    // The tooltip and the accessible name keep the full, unshortened summary.
    lblRun_->setToolTip(summary);
    lblRun_->setAccessibleName(summary);
    prgRun_->setValue(progress.Percent());
}

void MainWindow::BuildStatusBar() {
    QStatusBar* bar = statusBar();
    bar->setObjectName(QStringLiteral("StatusBar"));
    bar->setSizeGripEnabled(true);
    // Index i holds status panel number i+1, the numbering used by StatusPanelChanged and
    // PanelDoubleClicked.
    const char* const names[4] = {"panelJobs", "panelTimer", "panelSuccess", "panelErrors"};
    const char* const tips[4] = {nullptr, "Double click to enable or disable the main timer",
                                 "Double click to clear successful backups count",
                                 "Double click to clear error count"};
    const int widths[4] = {171, 18, 130, 130};
    for (int i = 0; i < 4; ++i) {
        auto* label = new QLabel(bar);
        label->setObjectName(QString::fromLatin1(names[i]));
        label->setFrameShape(QFrame::StyledPanel);
        label->setFrameShadow(QFrame::Sunken);
        label->setMinimumWidth(widths[i]);
        if (tips[i]) {
            label->setToolTip(QString::fromLatin1(tips[i]));
            label->setAccessibleDescription(QString::fromLatin1(tips[i]) +
                                            QStringLiteral(" (or press Enter)"));
            // Reachable by Tab; Enter or Space does what a double click does.
            label->setFocusPolicy(Qt::TabFocus);
        }
        label->installEventFilter(this);
        // Only the job count panel stretches; the others keep their minimum widths.
        bar->addWidget(label, i == 0 ? 1 : 0);
        panels_[i] = label;
    }
    panels_[1]->setAlignment(Qt::AlignCenter);
    running_ = new QLabel(bar);
    running_->setObjectName(QStringLiteral("lblRunning"));
    running_->hide();
    bar->addWidget(running_);
    noTray_ = new QLabel(QStringLiteral("No system tray"), bar);
    noTray_->setObjectName(QStringLiteral("lblNoTray"));
    noTray_->setToolTip(QStringLiteral("The desktop has no notification area: Tavro Backup runs "
                                       "in this window, and closing it ends the program"));
    noTray_->setAccessibleName(noTray_->text());
    noTray_->setAccessibleDescription(noTray_->toolTip());
    // Shown only when the constructor was told no tray is available.
    noTray_->setVisible(!trayAvailable_);
    bar->addWidget(noTray_);
}

void MainWindow::FitColumns() {
    // The designed widths, widened where this machine's fonts need more room for a header or
    // a cell, so that no text is cut.
    for (int c = 0; c < joblist::kColumns; ++c) {
        lvMain_->resizeColumnToContents(c); // the header's and the cells' needs
        // For example, a designed width of 120 with content needing 90 stays 120, and content
        // needing 150 gives 150.
        lvMain_->setColumnWidth(c, std::max(joblist::ColumnWidth(c), lvMain_->columnWidth(c)));
    }
}

void MainWindow::Load() {
    ShowTimerState(State().TimerActive);
    model_->Recreate();
    FitColumns();
    const ProgramState& s = State();
    panels_[0]->setText(joblist::JobCountText(s.JobCount()));
    panels_[2]->setText(joblist::SuccessText(s.SuccessCount));
    panels_[3]->setText(joblist::ErrorText(s.ErrorCount));
    for (QLabel* p : panels_)
        p->setAccessibleName(p == panels_[1] ? QStringLiteral("Timer") : p->text());
    // Enabled cannot be toggled while the list has no rows.
    actions_[QStringLiteral("tbEnabled")]->setEnabled(model_->rowCount() > 0);
    // CurrentJob is reset to 1 even when the table is empty; the checkmarks are synced only for a
    // job that exists.
    State().CurrentJob = 1;
    if (s.JobTable.IsValid(1))
        ShowEnabledState(1);
}

void MainWindow::ShowTimerState(bool active) {
    actions_[QStringLiteral("mnuScheduling")]->setChecked(active);
    const QIcon icon =
        ui::ThemeIcon(active ? QStringLiteral("timer-on") : QStringLiteral("timer-off"));
    panels_[1]->setPixmap(icon.pixmap(QSize(16, 16), devicePixelRatioF()));
    panels_[1]->setAccessibleName(active ? QStringLiteral("Timer active")
                                         : QStringLiteral("Timer inactive"));
}

void MainWindow::JobTableReloaded(int jobCount) {
    model_->Recreate();
    FitColumns();
    panels_[0]->setText(joblist::JobCountText(jobCount));
    panels_[0]->setAccessibleName(panels_[0]->text());
    actions_[QStringLiteral("tbEnabled")]->setEnabled(model_->rowCount() > 0);
}

void MainWindow::StatusPanelChanged(int panel, const QString& text) {
    // Panel numbers are 1-based. The timer panel (2) shows an icon and is never given text, and
    // numbers outside 1 to 4 are ignored.
    if (panel >= 1 && panel <= 4 && panel != 2) {
        panels_[panel - 1]->setText(text);
        panels_[panel - 1]->setAccessibleName(text);
    }
}

void MainWindow::JobChanged(int index) {
    (void)index;
    // Every row is refreshed, not only the changed job, and the columns are then widened if new
    // texts need more room.
    model_->Actualize();
    FitColumns();
}

void MainWindow::RunStarted(int index) {
    const ProgramState& s = State();
    if (!s.JobTable.IsValid(index))
        return;
    // The run panel names the job with its progress; the status bar's label keeps its room
    // for a log that could not be written.
    RunProgress starting;
    starting.jobName = s.JobTable.At(index).JobName();
    ShowProgress(starting);
    pnlRun_->show();
    cmdStop_->setEnabled(true);
    actions_[QStringLiteral("mnuStop")]->setEnabled(true);
}

void MainWindow::RunFinished(int index) {
    (void)index;
    // The label stays up while a log problem is recorded, across runs, until a report arrives with
    // no log error.
    if (running_->property("logProblem").toString().isEmpty())
        running_->hide();
    pnlRun_->hide();
    actions_[QStringLiteral("mnuStop")]->setEnabled(false);
}

void MainWindow::StopBackup() {
    // Only a stop the controller accepted changes the panel. The label keeps "Stopping ..." until
    // RunFinished hides the panel.
    if (runs_ && runs_->StopRun()) {
        // The run ends at the library's next report; the panel stays until it has.
        cmdStop_->setEnabled(false);
        actions_[QStringLiteral("mnuStop")]->setEnabled(false);
        lblRun_->setText(QStringLiteral("Stopping ..."));
    }
}

bool MainWindow::ConfirmExit(QWidget* parent, RunController* runs) {
    const bool running = runs && runs->Running();
    // With a run in progress the question asks to stop it too; a Yes only requests the stop and
    // does not wait for it.
    const QString question = QString::fromLatin1(running ? jobcmd::kStopAndExitQuestion
                                                         : jobcmd::kExitQuestion);
    if (QMessageBox::question(parent, QString::fromLatin1(kTitle), question,
                              QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return false;
    if (running)
        runs->StopRun();
    return true;
}

void MainWindow::RunReported(int index, bool success, const QString& message,
                             const QString& logError) {
    (void)index;
    (void)success;
    (void)message;
    // A failed run's trace is the log; when the log itself could not be written, the status
    // bar says so until the next run that writes it.
    running_->setProperty("logProblem", logError);
    if (logError.isEmpty())
        return;
    running_->setText(QStringLiteral("The log could not be written"));
    running_->setToolTip(logError);
    running_->setAccessibleName(running_->text() + QStringLiteral(": ") + logError);
    running_->show();
}

void MainWindow::Message(const QString& text) {
    // Commands call this with whatever message their result carries; an empty one means there is
    // nothing to report.
    if (text.isEmpty())
        return;
    QMessageBox::critical(this, QString::fromLatin1(kTitle), text);
}

bool MainWindow::Ask(const QString& text) {
    return QMessageBox::question(this, QString::fromLatin1(kTitle), text,
                                 QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

void MainWindow::NotAvailable() {
    QMessageBox::information(this, QString::fromLatin1(kTitle),
                             QStringLiteral("This window is not available yet."));
}

QList<int> MainWindow::SelectedJobs() const {
    // Selected rows become 1-based job indexes, sorted ascending whatever order they were picked
    // in.
    QList<int> jobs;
    for (const QModelIndex& i : lvMain_->selectionModel()->selectedRows())
        jobs << i.row() + 1;
    std::sort(jobs.begin(), jobs.end());
    return jobs;
}

void MainWindow::ShowEnabledState(int jobIndex) {
    const ProgramState& s = State();
    if (!s.JobTable.IsValid(jobIndex))
        return;
    const bool enabled = s.JobTable.At(jobIndex).Enabled();
    actions_[QStringLiteral("mnuChkEnabled")]->setChecked(enabled);
    actions_[QStringLiteral("tbEnabled")]->setChecked(enabled);
}

void MainWindow::RowActivated(const QModelIndex& index) {
    if (!index.isValid())
        return;
    State().CurrentJob = index.row() + 1;
    ShowEnabledState(index.row() + 1);
}

void MainWindow::RowDoubleClicked() {
    const QList<int> jobs = SelectedJobs();
    if (jobs.isEmpty())
        return;
    State().CurrentJob = jobs.first();
    // A Dblclick setting of 1 runs the first selected job; any other value opens its
    // configuration.
    if (State().Dblclick == 1)
        runs_->BackupNow({jobs.first()});
    else
        Configure();
}

void MainWindow::NewJob() {
    if (!ui::Hooks().editJob)
        return NotAvailable();
    // A new job is edited in a fresh BackupJob and added to the table only when the dialog hook
    // returns true.
    BackupJob pending;
    if (!ui::Hooks().editJob(this, pending, true))
        return;
    int index = 0;
    const jobcmd::Result result = jobcmd::AddNewJob(pending, &index);
    // A nonzero index means the job was added. The message is shown either way, so a failure that
    // still added the job reports it as well.
    if (index != 0) {
        model_->AddRow(index);
        FitColumns();
        panels_[0]->setText(joblist::JobCountText(State().JobCount(), true));
        panels_[0]->setAccessibleName(panels_[0]->text());
        actions_[QStringLiteral("tbEnabled")]->setEnabled(true);
    }
    Message(result.message);
}

void MainWindow::Configure() {
    const int index = State().CurrentJob;
    // Guards against an empty list and a CurrentJob that no longer names a slot.
    if (model_->rowCount() == 0 || !State().JobTable.IsValid(index))
        return;
    if (!ui::Hooks().editJob)
        return NotAvailable();
    // The dialog works on a copy; a scheduled run meanwhile works on its own copy and leaves
    // the dialog's job as it is. `index` stays the job the user chose, whatever runs.
    BackupJob copy = State().JobTable.At(index);
    if (!ui::Hooks().editJob(this, copy, false))
        return;
    // The edited copy goes back into slot index, then every row's texts are refreshed.
    const jobcmd::Result result = jobcmd::TakeEditedJob(index, copy);
    model_->Actualize();
    Message(result.message);
}

void MainWindow::DeleteJobs() {
    const QList<int> selected = SelectedJobs();
    // Asks once per selected job, and No moves to the next. After the first deletion that is not
    // "not found" the loop ends: the table was reloaded and the remaining indexes may now name
    // other jobs.
    for (const int i : selected) {
        if (!Ask(QString::fromLatin1(jobcmd::kDeleteQuestion)))
            continue;
        const jobcmd::Result result = jobcmd::DeleteJob(i);
        if (result.message == QLatin1String(jobcmd::kDeleteNotFoundMessage)) {
            Message(result.message);
            continue;
        }
        // The table was reloaded (the observer rebuilt the list); the rows below have moved.
        Message(result.message);
        return;
    }
}

void MainWindow::Rename() {
    QModelIndex index = lvMain_->selectionModel()->currentIndex();
    const QList<int> jobs = SelectedJobs();
    // The first selected row is preferred over the current index. Editing always opens column 0,
    // the only editable column.
    if (!jobs.isEmpty())
        index = model_->index(jobs.first() - 1, 0);
    if (!index.isValid())
        return;
    // Edits in whichever view is on show.
    QAbstractItemView* view = views_->currentWidget() == lvMain_
                                  ? static_cast<QAbstractItemView*>(lvMain_)
                                  : static_cast<QAbstractItemView*>(lvIcons_);
    view->setCurrentIndex(model_->index(index.row(), 0));
    view->edit(model_->index(index.row(), 0));
}

void MainWindow::ToggleEnabled() {
    const QList<int> jobs = SelectedJobs();
    if (!jobs.isEmpty())
        State().CurrentJob = jobs.first();
    const int index = State().CurrentJob;
    // With nothing to toggle, the checkmarks are still synced; ShowEnabledState does nothing for
    // an invalid index.
    if (model_->rowCount() == 0 || !State().JobTable.IsValid(index)) {
        ShowEnabledState(index);
        return;
    }
    const jobcmd::Result result = jobcmd::ToggleEnabled(index);
    ShowEnabledState(index);
    model_->RefreshImage(index);
    Message(result.message);
}

void MainWindow::BackupNow() {
    // BackupNow returning false means there was nothing to run from the selection.
    if (!runs_->BackupNow(SelectedJobs()))
        Message(QString::fromLatin1(kNoJobSelectedMessage));
}

void MainWindow::History() {
    const ProgramState& s = State();
    if (!s.JobTable.IsValid(s.CurrentJob))
        return;
    if (!ui::Hooks().openHistory)
        return NotAvailable();
    // Opens history filtered by the current job's name; BackupHistory passes an empty name
    // instead.
    ui::Hooks().openHistory(this, s.JobTable.At(s.CurrentJob).JobName());
}

void MainWindow::FindFile() {
    if (!ui::Hooks().openFind)
        return NotAvailable();
    const QList<int> jobs = SelectedJobs();
    // 0 is passed when no job is selected.
    ui::Hooks().openFind(this, jobs.isEmpty() ? 0 : jobs.first());
}

void MainWindow::WarningsChanged() {
    model_->RefreshWarnings();
}

void MainWindow::BackupHistory() {
    if (!ui::Hooks().openHistory)
        return NotAvailable();
    ui::Hooks().openHistory(this, QString());
}

void MainWindow::RestoreBackup() {
    if (!ui::Hooks().openRestore)
        return NotAvailable();
    ui::Hooks().openRestore(this, QString());
}

void MainWindow::Preferences() {
    PreferencesDialog dialog(this);
    dialog.exec();
}

void MainWindow::ClearLog() {
    if (!Ask(QString::fromLatin1(jobcmd::kClearLogQuestion)))
        return;
    Message(jobcmd::ClearLog().message);
}

void MainWindow::ViewLog() {
    // Opened by the desktop's handler for a local file URL.
    DefaultServices().openUrl(QUrl::fromLocalFile(jobcmd::LogFilePath()));
}

void MainWindow::HelpContents() {
    DefaultServices().openHelp(this, QStringLiteral("contents"));
}

void MainWindow::HelpIndex() {
    DefaultServices().openHelp(this, QStringLiteral("index"));
}

void MainWindow::HelpUsing() {
    DefaultServices().openHelp(this, QStringLiteral("using"));
}

void MainWindow::WebSite() {
    DefaultServices().openUrl(QUrl(ui::ProgramHomePage()));
}

void MainWindow::About() {
    DefaultServices().showAbout(this);
}

void MainWindow::SmallIcons() {
    views_->setCurrentWidget(lvMain_);
}

void MainWindow::LargeIcons() {
    views_->setCurrentWidget(lvIcons_);
}

void MainWindow::TimerActive() {
    emit timerToggleRequested();
}

void MainWindow::Exit() {
    if (ConfirmExit(this, runs_))
        emit exitConfirmed();
}

void MainWindow::PanelDoubleClicked(int panel) {
    ProgramState& s = State();
    // Panel 1 (the job count) does nothing. Panel 2 asks for a timer toggle through the signal,
    // and panels 3 and 4 reset their counters in the state and then their texts.
    switch (panel) {
    case 2:
        TimerActive();
        break;
    case 3:
        s.SuccessCount = 0;
        StatusPanelChanged(3, joblist::SuccessText(0));
        break;
    case 4:
        s.ErrorCount = 0;
        StatusPanelChanged(4, joblist::ErrorText(0));
        break;
    default:
        break;
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // Only the four status panels are handled here. A double click, or Return, Enter or Space on a
    // focused panel, runs the panel's action and the event is consumed; every other event goes to
    // the base class.
    for (int i = 0; i < 4; ++i) {
        if (watched != panels_[i])
            continue;
        if (event->type() == QEvent::MouseButtonDblClick) {
            PanelDoubleClicked(i + 1);
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
                PanelDoubleClicked(i + 1);
                return true;
            }
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Hides to the tray when minimized, with the Minimize setting at 2 and a tray available. The
    // hide is posted so it runs after the state change has been handled.
    if (event->type() == QEvent::WindowStateChange && isMinimized() && State().Minimize == 2 &&
        trayAvailable_)
        QTimer::singleShot(0, this, [this] { hide(); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // With a tray, closing only hides the window and the program keeps running.
    if (trayAvailable_) {
        event->accept();
        return;
    }
    // Without a tray icon a closed window would leave the program running unseen.
    if (ConfirmExit(this, runs_)) {
        event->accept();
        emit exitConfirmed();
    } else {
        event->ignore();
    }
}
