// The browser's start-up screen: the boot logos (or a loading animation on
// white) over the whole screen until the first page has loaded. F11 asks
// the owner to hide it; the screen never hides itself.
#pragma once

#include "SplashScreenBase.h"

#include <QSize>
#include <QString>

class QAction;

class SplashScreen : public SplashScreenBase {
    Q_OBJECT

public:
    explicit SplashScreen(QWidget* parent);
    ~SplashScreen() override;

    // White text on the top-left corner when neither boot logo could be shown.
    void setErrorMsg();

    QAction* hideAction() const { return hideAct; }

signals:
    void hideSplashScreen();

public slots:
    void slotHide();

private:
    QAction* hideAct = nullptr;
};

namespace plumex {

inline constexpr const char* kLoadingAnimation = ":/assets/loading_circle.gif";
inline constexpr const char* kBootLogoError = "Warning: Error loading boot logos!";

// What the window shows on its start-up screen.
struct StartSplash {
    bool showBootLogo = false;
    QString logoPath;
    QString animationPath;
    quint64 x = 0, y = 0, delay = 0;
};

// Fills a screen of the desktop's size: the boot logo and the boot
// animation (the error text when neither shows), or the loading animation
// centred on white.
void fillStartSplash(SplashScreen* screen, const QSize& desktop, const StartSplash& what);

} // namespace plumex
