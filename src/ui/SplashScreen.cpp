#include "SplashScreen.h"

#include "Pictures.h"

#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTimer>

SplashScreen::SplashScreen(QWidget* parent, int tickMs) : QDialog(parent) {
    setObjectName(QStringLiteral("Splash"));
    // Borderless and without a taskbar entry.
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
    setModal(true);
    setFixedSize(386, 229);
    setAccessibleName(QStringLiteral("Tavro Backup is starting"));

    auto* pic = new QLabel(this);
    pic->setObjectName(QStringLiteral("pic"));
    pic->setGeometry(0, 0, 386, 229);
    pic->setPixmap(ui::RenderPicture(QStringLiteral(":/pictures/splash.svg"), QSize(386, 229),
                                     devicePixelRatioF()));
    pic->setAccessibleName(QStringLiteral("Tavro Backup"));

    timer_ = new QTimer(this);
    timer_->setObjectName(QStringLiteral("Timer1"));
    timer_->setInterval(tickMs);
    connect(timer_, &QTimer::timeout, this, &SplashScreen::Tick);

    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

void SplashScreen::showEvent(QShowEvent* event) {
    // The timer runs from the showing, and the count starts there, once: the splash always
    // closes two ticks later, however often the window manager activates it in between.
    ticks_ = 0;
    timer_->start();
    QDialog::showEvent(event);
}

void SplashScreen::keyPressEvent(QKeyEvent* event) {
    // Neither Escape nor Enter closes the splash; it goes on its own.
    event->accept();
}

void SplashScreen::Tick() {
    if (ticks_++ == 1) {
        timer_->stop();
        accept();
    }
}
