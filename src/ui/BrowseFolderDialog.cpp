/*
 * Builds a fixed-size tool dialog whose look depends on its purpose. A sources picker gets a white
 * band of wildcard examples and a wildcard box; a target picker gets a grey title band. A
 * QFileSystemModel that lists only folders feeds a one-column tree, which opens on the folder kept
 * in the program state. Ok writes the chosen path back to that state whatever happens, then lets
 * folderchoice::AcceptFolder judge it. A refusal goes through the replaceable ErrorMessage handler
 * and the dialog stays open. BrowseForSources and BrowseForTarget run the dialog modally and turn
 * its outcome into a return value.
 */
#include "BrowseFolderDialog.h"

#include "app/ProgramState.h"

#include <QBoxLayout>
#include <QFileSystemModel>
#include <QFontDatabase>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QTreeView>

namespace {

// Gives each label an object name, as the dialog's other widgets have, so any of them can be found
// by name with findChild.
QLabel* MakeLabel(const QString& name, const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    return label;
}

// Starts from the widget's current font, so family and size follow the dialog's font, and only
// turns bold on.
QFont BoldFont(const QWidget* w) {
    QFont f = w->font();
    f.setBold(true);
    return f;
}

} // namespace

// A function-local static, so one handler serves every dialog; assigning through the returned
// reference replaces it for all later refusals. The default runs a critical message box modally
// over the dialog.
std::function<void(QWidget*, const QString&)>& BrowseFolderDialog::ErrorMessage() {
    static std::function<void(QWidget*, const QString&)> show = [](QWidget* parent,
                                                                   const QString& text) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Tavro backup"), text,
                        QMessageBox::Ok, parent);
        box.exec();
    };
    return show;
}

BrowseFolderDialog::BrowseFolderDialog(folderchoice::Purpose purpose, QWidget* parent)
    : QDialog(parent), purpose_(purpose) {
    // The purpose decides the object name, title, band and whether the wildcard box exists. For a
    // target picker wildcard_ stays null, which OnOk checks.
    const bool sources = purpose == folderchoice::Purpose::Sources;
    setObjectName(sources ? QStringLiteral("Browsewildcards") : QStringLiteral("BrowseforFolders"));
    setWindowTitle(sources ? QStringLiteral("Browse for folder")
                           : QStringLiteral("Browse for folders"));
    // CustomizeWindowHint limits the title bar to the hints listed, so only the close button shows
    // on a fixed-size tool window.
    setWindowFlags(Qt::Tool | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    // Tahoma where installed, otherwise the system's sans-serif font at the same size.
    QFont f = font();
    f.setFamily(QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                    ? QStringLiteral("Tahoma")
                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    f.setPointSizeF(8.25);
    setFont(f);

    auto* layout = new QVBoxLayout(this);
    if (sources) {
        // White band with the examples.
        auto* band = new QWidget(this);
        band->setObjectName(QStringLiteral("Shape1"));
        band->setAutoFillBackground(true);
        QPalette p = band->palette();
        p.setColor(QPalette::Window, Qt::white);
        p.setColor(QPalette::WindowText, Qt::black);
        band->setPalette(p);
        auto* grid = new QGridLayout(band);
        grid->addWidget(
            MakeLabel(QStringLiteral("Label22"), QStringLiteral("Wildcard example:"), band), 0, 0);
        auto* ex1 = MakeLabel(QStringLiteral("Label14"), QStringLiteral("*.doc"), band);
        auto* ex2 = MakeLabel(QStringLiteral("Label3"), QStringLiteral("sample??.bmp"), band);
        ex1->setFont(BoldFont(ex1));
        ex2->setFont(BoldFont(ex2));
        grid->addWidget(ex1, 0, 1);
        grid->addWidget(ex2, 1, 1);
        // The empty third column takes the spare width, so the examples stay beside their caption.
        grid->setColumnStretch(2, 1);
        layout->addWidget(band);
        layout->addWidget(
            MakeLabel(QStringLiteral("Label1"),
                      QStringLiteral("Please select a folder to include in the backup"), this));
    } else {
        // Grey band with the title.
        auto* band = new QWidget(this);
        band->setObjectName(QStringLiteral("Shape1"));
        band->setAutoFillBackground(true);
        QPalette p = band->palette();
        p.setColor(QPalette::Window, QColor(128, 128, 128));
        p.setColor(QPalette::WindowText, Qt::white);
        band->setPalette(p);
        auto* row = new QHBoxLayout(band);
        row->setContentsMargins(4, 3, 4, 3);
        auto* icon = new QLabel(band);
        icon->setObjectName(QStringLiteral("Image1"));
        icon->setPixmap(style()->standardIcon(QStyle::SP_DirIcon).pixmap(16, 16));
        row->addWidget(icon);
        row->addWidget(MakeLabel(QStringLiteral("Label1"),
                                 QStringLiteral("Please select a folder to create backup"), band),
                       1);
        layout->addWidget(band);
    }

    model_ = new QFileSystemModel(this);
    // Folders only, without the . and .. entries; hidden folders and, where the platform has them,
    // drives are included.
    model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives | QDir::Hidden);
    model_->setRootPath(QStringLiteral("/"));
    tree_ = new QTreeView(this);
    tree_->setObjectName(QStringLiteral("FolderT"));
    tree_->setAccessibleName(QStringLiteral("Folders"));
    tree_->setModel(model_);
    // Column 0 is the name; every later column is hidden, so the tree shows names only.
    for (int c = 1; c < model_->columnCount(); ++c)
        tree_->hideColumn(c);
    tree_->setHeaderHidden(true);
    tree_->setMinimumSize(298, 212);
    layout->addWidget(tree_, 1);

    auto* buttons = new QHBoxLayout;
    if (sources) {
        auto* column = new QVBoxLayout;
        auto* label =
            MakeLabel(QStringLiteral("Label2"), QStringLiteral("Wildcard &grouping"), this);
        wildcard_ = new QLineEdit(this);
        wildcard_->setObjectName(QStringLiteral("txtWildcard"));
        // Typing is capped at folderchoice::kMaxWildcardLength. "*.*" is the starting text, the
        // same as selectedWildcard_'s default.
        wildcard_->setMaxLength(folderchoice::kMaxWildcardLength);
        wildcard_->setText(QStringLiteral("*.*"));
        label->setBuddy(wildcard_);
        wildcard_->setAccessibleName(QStringLiteral("Wildcard grouping"));
        column->addWidget(label);
        column->addWidget(wildcard_);
        buttons->addLayout(column);
    }
    buttons->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("Ok"), this);
    ok->setObjectName(QStringLiteral("cmdOk"));
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cmdCancel"));
    // No button presses itself on Enter when focused; only Ok is the default, so Enter reaches Ok
    // rather than whichever button has focus.
    for (QPushButton* b : {ok, cancel}) {
        b->setFont(BoldFont(b));
        b->setAutoDefault(false);
        buttons->addWidget(b, 0, Qt::AlignBottom);
    }
    ok->setDefault(true);
    layout->addLayout(buttons);
    // SetFixedSize pins the dialog to its layout's size hint, which together with the tree's
    // minimum size sets the window's dimensions.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(ok, &QPushButton::clicked, this, &BrowseFolderDialog::OnOk);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

    // Opens on the folder saved by the last Ok; a path the model cannot find leaves nothing
    // selected.
    SelectFolder(State().LastFolder);
    tree_->setFocus();
}

// Trailing separators are stripped, but a lone one is kept so "/" stays the root; e.g. "C:/Data//"
// becomes "C:/Data" before the lookup. An unresolved path gives an invalid index and is ignored.
void BrowseFolderDialog::SelectFolder(const QString& path) {
    QString p = path;
    while (p.size() > 1 && (p.endsWith(u'/') || p.endsWith(u'\\')))
        p.chop(1);
    const QModelIndex index = model_->index(p);
    if (index.isValid()) {
        tree_->setCurrentIndex(index);
        tree_->scrollTo(index);
    }
}

// The current path is saved to State().LastFolder before it is judged, so even a refused choice is
// where the next dialog opens.
void BrowseFolderDialog::OnOk() {
    const QModelIndex current = tree_->currentIndex();
    // With no current row an empty string goes on to AcceptFolder, which judges it like any other
    // path.
    const QString selected = current.isValid() ? model_->filePath(current) : QString();
    State().LastFolder = selected;
    if (wildcard_)
        selectedWildcard_ = folderchoice::WildcardOrDefault(wildcard_->text());
    const folderchoice::Result r = folderchoice::AcceptFolder(
        selected, QStandardPaths::writableLocation(QStandardPaths::DesktopLocation), purpose_);
    if (r.accepted) {
        selectedFolder_ = r.folder;
        accept();
        return;
    }
    // Clearing here keeps SelectedFolder empty after a refusal, even when an earlier part of the
    // same session stored nothing.
    selectedFolder_.clear();
    ErrorMessage()(this, r.message);
}

// An accepted dialog with an empty folder still counts as no choice; the wildcard is read only
// when a folder came back.
std::optional<SourcePick> BrowseForSources(QWidget* parent) {
    BrowseFolderDialog dialog(folderchoice::Purpose::Sources, parent);
    if (dialog.exec() != QDialog::Accepted || dialog.SelectedFolder().isEmpty())
        return std::nullopt;
    return SourcePick{dialog.SelectedFolder(), dialog.SelectedWildcard()};
}

// Cancel gives empty text; an accepted folder comes back as AcceptFolder shaped it.
QString BrowseForTarget(QWidget* parent) {
    BrowseFolderDialog dialog(folderchoice::Purpose::TargetFolder, parent);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.SelectedFolder();
}
