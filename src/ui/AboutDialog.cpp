/*
 * Builds the about box entirely in code. A sunken frame holds a white panel with the logo, a grid
 * of program and library versions, two link rows and two lines of text, and an Ok button sits
 * beneath it. Helper functions make named labels, and pictures drawn from SVG resources at the
 * widget's pixel ratio. LinkLabel opens its address on a click or on Enter or Space, and draws a
 * focus frame. The static text helpers make the version strings the grid shows. The box takes a
 * fixed size from its layout and is centred on its screen once built.
 */
#include "AboutDialog.h"

#include "Branding.h"
#include "Pictures.h"
#include "backup/ArchiverLibrary.h"

#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Bold is set on a copy of the label's own font, so the family and size it inherited from the
// dialog stay.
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

// A picture label drawn from the program's SVG pictures at the screen's scale.
QLabel* MakePicture(const QString& name, const QString& resource, QSize size, QWidget* parent,
                    const QString& tip = {}) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    // The parent's pixel ratio sets the pixmap's real size; for example, 16x16 at ratio 2 is drawn
    // as 32x32 pixels.
    const qreal scale = parent->devicePixelRatioF();
    label->setPixmap(ui::RenderPicture(resource, size, scale));
    // The label is fixed to the logical size, so layouts cannot stretch or squash the picture.
    label->setFixedSize(size);
    if (!tip.isEmpty()) {
        label->setToolTip(tip);
        // The tip also serves as the accessible name, so a screen reader announces what the
        // picture shows.
        label->setAccessibleName(tip);
    }
    return label;
}

// A link: blue, bold and underlined, with a hand pointer. Tab reaches it and Enter or Space
// opens it, as a click does; a focus frame shows where the keyboard is. Whether the desktop
// could open the address is not reported.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& name, const QString& text, const QString& url,
              const QString& accessibleName, QWidget* parent)
        : QLabel(parent), url_(url) {
        setObjectName(name);
        // The address and the text are both HTML-escaped before they go into the rich text, so a
        // quote or "<" in either cannot break the anchor markup.
        setText(QStringLiteral("<a href=\"%1\" style=\"color:#0000ff; font-weight:bold; "
                               "text-decoration:underline\">%2</a>")
                    .arg(url.toHtmlEscaped(), text.toHtmlEscaped()));
        setTextFormat(Qt::RichText);
        // Only mouse handling is given to the text. Keyboard opening comes from keyPressEvent, and
        // StrongFocus lets Tab reach the label.
        setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        // The label does not open links itself; linkActivated goes to Open, so a click and a key
        // press take the same path.
        setOpenExternalLinks(false);
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(accessibleName);
        setAccessibleDescription(url);
        setToolTip(url);
        // The small margins keep the text clear of the focus frame that paintEvent draws along the
        // label's edge.
        setContentsMargins(2, 1, 2, 1);
        connect(this, &QLabel::linkActivated, this, [this] { Open(); });
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            Open();
            // The key is accepted so it does not travel on to the dialog, where Enter would also
            // press the default Ok button.
            event->accept();
            return;
        default:
            // Other keys go to QLabel and on up, so Escape still reaches the dialog.
            QLabel::keyPressEvent(event);
        }
    }

    void paintEvent(QPaintEvent* event) override {
        // The frame is painted after the label draws itself, so it lies on top, and only while the
        // label has focus.
        QLabel::paintEvent(event);
        if (!hasFocus())
            return;
        QStylePainter painter(this);
        QStyleOptionFocusRect option;
        option.initFrom(this);
        option.rect = rect();
        painter.drawPrimitive(QStyle::PE_FrameFocusRect, option);
    }

private:
    void Open() { QDesktopServices::openUrl(QUrl(url_)); }

    QString url_;
};

} // namespace

QString AboutDialog::ProgramVersionText(int major, int minor, int revision) {
    return QStringLiteral("%1.%2 Build %3").arg(major).arg(minor).arg(revision);
}

QString AboutDialog::LibraryVersionText(std::optional<uint16_t> version) {
    if (!version)
        return QStringLiteral("not found");
    // 'g' with enough digits writes only the decimals the value needs.
    return QLocale().toString(double(*version) / 100.0, 'g', 8);
}

QString AboutDialog::ContactMail() {
    // QStringLiteral needs TAVRO_CONTACT_MAIL to expand to a string literal at build time.
    return QStringLiteral(TAVRO_CONTACT_MAIL);
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("About"));
    setWindowTitle(QStringLiteral("About "));
    // CustomizeWindowHint with only the title, system menu and close flags leaves out the minimise
    // and maximise buttons.
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    setModal(true);
    // Tahoma where installed, otherwise the system's sans-serif font at the same size.
    QFont f = font();
    f.setFamily(QFontDatabase::hasFamily(QStringLiteral("Tahoma"))
                    ? QStringLiteral("Tahoma")
                    : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
    f.setPointSizeF(8.25);
    setFont(f);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(15, 7, 15, 9);
    outer->setSpacing(11);
    // SetFixedSize makes the dialog take its layout's size hint and prevents resizing.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    auto* frame = new QFrame(this);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setFrameShadow(QFrame::Sunken);
    // The frame stays at least 271x239 even when its content asks for less.
    frame->setMinimumSize(271, 239);
    auto* frameLayout = new QVBoxLayout(frame);
    // The 1-pixel margins let the frame's sunken border show around the white panel.
    frameLayout->setContentsMargins(1, 1, 1, 1);
    outer->addWidget(frame);

    auto* white = new QWidget(frame);
    white->setObjectName(QStringLiteral("WhiteShape"));
    // The panel fills its background with the palette's Window colour, set to white. WindowText is
    // set to black so the text stays readable under a dark theme.
    white->setAutoFillBackground(true);
    QPalette p = white->palette();
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    white->setPalette(p);
    frameLayout->addWidget(white);

    auto* body = new QVBoxLayout(white);
    body->setContentsMargins(8, 13, 8, 8);
    body->setSpacing(6);

    body->addWidget(MakePicture(QStringLiteral("Image3"), QStringLiteral(":/pictures/logo.svg"),
                                QSize(250, 49), white, QStringLiteral("Tavro Backup")),
                    0, Qt::AlignHCenter);

    auto* versions = new QGridLayout;
    versions->setContentsMargins(24, 0, 8, 0);
    versions->setHorizontalSpacing(12);
    versions->setVerticalSpacing(2);
    auto addRow = [&](int row, const QString& labelName, const QString& text,
                      const QString& valueName, const QString& value, bool bold) {
        auto* label = MakeLabel(labelName, text, white, bold);
        auto* shown = MakeLabel(valueName, value, white, bold);
        // The values can be selected so they can be copied. Each value's accessible name is its
        // row's label text, so a screen reader says what the value is.
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        shown->setAccessibleName(text);
        label->setBuddy(shown);
        versions->addWidget(label, row, 0);
        versions->addWidget(shown, row, 1);
    };
    addRow(0, QStringLiteral("Label2"), QStringLiteral("Tavro Backup Version"),
           QStringLiteral("lblTavroVer"),
           ProgramVersionText(TAVRO_VERSION_MAJOR, TAVRO_VERSION_MINOR, TAVRO_VERSION_REVISION),
           true);
    // The version calls return a constant without touching any archive, so they are safe to
    // make here even while a run is in progress on the worker thread.
    addRow(1, QStringLiteral("Label1"), QStringLiteral("Unlha32 library Version"),
           QStringLiteral("lblLhaVer"),
           LibraryVersionText(ArchiverLibrary::For(ArchiverKind::Lzh).GetVersion()), false);
    addRow(2, QStringLiteral("Label7"), QStringLiteral("Cab32 library Version"),
           QStringLiteral("lblCabVer"),
           LibraryVersionText(ArchiverLibrary::For(ArchiverKind::Cab).GetVersion()), false);
    addRow(3, QStringLiteral("Label5"), QStringLiteral("Zip/7Z library Version"),
           QStringLiteral("lbl7zipVer"),
           LibraryVersionText(ArchiverLibrary::For(ArchiverKind::SevenZip).GetVersion()), false);
    // Column 2 holds nothing and takes all spare width, keeping the label and value columns packed
    // to the left.
    versions->setColumnStretch(2, 1);
    body->addLayout(versions);
    body->addSpacing(6);

    auto addLink = [&](const QString& imageName, const QString& picture, const QString& tip,
                       const QString& linkName, const QString& text, const QString& url) {
        auto* row = new QHBoxLayout;
        row->setSpacing(3);
        row->addStretch(1);
        row->addWidget(MakePicture(imageName, picture, QSize(16, 16), white, tip));
        row->addWidget(new LinkLabel(linkName, text, url, tip, white));
        row->addStretch(1);
        body->addLayout(row);
    };
    const QString site = ui::ProgramHomePage();
    QString siteText = site;
    // The shown text drops an http or https prefix and one closing slash; the link keeps the full
    // address.
    siteText.remove(QStringLiteral("https://")).remove(QStringLiteral("http://"));
    if (siteText.endsWith(u'/'))
        siteText.chop(1);
    addLink(QStringLiteral("Image1"), QStringLiteral(":/pictures/web.svg"),
            QStringLiteral("Web site"), QStringLiteral("lblWeb"), siteText, site);
    addLink(QStringLiteral("Image4"), QStringLiteral(":/pictures/mail.svg"),
            QStringLiteral("E-mail"), QStringLiteral("lblMail"), ContactMail(),
            QStringLiteral("mailto:") + ContactMail());
    // The stretch pushes the makers' lines and picture to the bottom of the panel.
    body->addStretch(1);

    auto* makers = new QHBoxLayout;
    makers->setSpacing(8);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    // The stretch above the two lines lines them up with the bottom of the picture beside them.
    lines->addStretch(1);
    lines->addWidget(MakeLabel(QStringLiteral("Label4"),
                               QStringLiteral("Written by the Tavro Backup developers."), white));
    lines->addWidget(MakeLabel(QStringLiteral("Label6"),
                               QStringLiteral("Your files, kept safe on your schedule."), white));
    makers->addLayout(lines, 1);
    makers->addWidget(MakePicture(QStringLiteral("Image2"), QStringLiteral(":/pictures/keeper.svg"),
                                  QSize(56, 40), white,
                                  QStringLiteral("Backups made while you work")),
                      0, Qt::AlignBottom);
    body->addLayout(makers);

    auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("cmdOk"));
    QFont okFont = ok->font();
    okFont.setPointSizeF(9);
    okFont.setBold(true);
    ok->setFont(okFont);
    ok->setMinimumSize(74, 26);
    ok->setDefault(true);
    ok->setAutoDefault(true);
    // Ok is both the default and the cancel button: Enter and Escape close the box alike.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    outer->addWidget(ok, 0, Qt::AlignHCenter);
    // Focus starts on Ok, so Enter acts on it at once rather than on a link.
    ok->setFocus();

    // Centred on the screen when it loads.
    adjustSize();
    // With no screen, the position is left to the window system.
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}
