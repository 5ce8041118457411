/*
 * Binds F11 to a request signal and fills the screen in one of two ways. The key triggers the
 * action, whose slot only emits hideSplashScreen, so the owner decides what follows. The fill
 * function draws through the base class and adds the error text as an item in the same scene.
 */
#include "SplashScreen.h"

#include <QAction>
#include <QFont>
#include <QGraphicsScene>
#include <QGraphicsTextItem>

#include <climits>

SplashScreen::SplashScreen(QWidget* parent) : SplashScreenBase(parent)
{
    hideAct = new QAction(tr("Hide"), this);
    hideAct->setShortcut(QKeySequence(Qt::Key_F11));
    // The shortcut works only once a widget holds the action.
    addAction(hideAct);
    connect(hideAct, &QAction::triggered, this, &SplashScreen::slotHide);
}

SplashScreen::~SplashScreen() = default;

void SplashScreen::setErrorMsg()
{
    QGraphicsTextItem* text = scene()->addText(QString::fromLatin1(plumex::kBootLogoError),
                                               QFont(QStringLiteral("Dejavu Sans"), 12));
    text->setDefaultTextColor(Qt::white);
    text->setPos(0, 0);
}

void SplashScreen::slotHide() { emit hideSplashScreen(); }

namespace plumex {

namespace {

// Positions beyond int are off any screen: kept off it rather than wrapped.
int toPosition(quint64 v) { return v > quint64(INT_MAX) ? INT_MAX : int(v); }

} // namespace

void fillStartSplash(SplashScreen* screen, const QSize& desktop, const StartSplash& what)
{
    screen->setSize(desktop);
    if (what.showBootLogo) {
        const bool logo = screen->setSplashImage(what.logoPath);
        // Tried even when the logo failed, so either can show alone.
        const bool animation =
            screen->setSplashAnimation(what.animationPath, toPosition(what.x), toPosition(what.y), what.delay);
        if (!logo && !animation)
            screen->setErrorMsg();
    } else {
        screen->setWhiteBackground();
        // A 1920x1080 desktop gives position 910, 490.
        screen->setSplashAnimation(QString::fromLatin1(kLoadingAnimation), desktop.width() / 2 - 50,
                                   desktop.height() / 2 - 50, 0);
    }
}

} // namespace plumex
