// The splash screen: a borderless picture shown at start that closes itself on the second tick
// of its timer (about two seconds with the normal one-second tick). It ignores clicks and keys.
#pragma once

#include <QDialog>

#include <cstdint>

class QTimer;

class SplashScreen : public QDialog {
    Q_OBJECT

public:
    // `tickMs` is the timer's interval; tests pass a short one.
    explicit SplashScreen(QWidget* parent = nullptr, int tickMs = 1000);

    QTimer* Timer() const { return timer_; }

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Tick();

    QTimer* timer_ = nullptr;
    uint16_t ticks_ = 0;
};
