/*
 * Shows a still boot logo and an animation in one borderless scene as large as the view, and
 * refuses content that does not fit. setSize must come first, as the checks compare against the
 * view's current width and height. An animation passes through openAnimation and placeAnimation,
 * after which the scene owns it through its proxy. removeAnimation deletes it, while parkAnimation
 * and restoreAnimation take the same proxy out of the scene and put it back.
 */
#include "SplashScreenBase.h"

#include "BootLogo.h"
#include "GifViewer.h"

#include <QBrush>
#include <QDebug>
#include <QGraphicsPixmapItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QPixmap>

SplashScreenBase::SplashScreenBase(QWidget* parent) : QGraphicsView(parent)
{
    splashScene = new QGraphicsScene(this);
    splashScene->setBackgroundBrush(QBrush(Qt::black, Qt::SolidPattern));
    setScene(splashScene);
    setStyleSheet(QStringLiteral("QGraphicsView { border-style: none; }"));
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

SplashScreenBase::~SplashScreenBase()
{
    // A placed viewer belongs to its proxy item and goes with the scene; a
    // kept one is outside it.
    if (viewer && !proxy)
        viewer->deleteLater();
    // Outside the scene, the parked proxy is not deleted along with it. Deleting it here also
    // deletes the viewer embedded in it.
    delete parkedProxy.data();
}

void SplashScreenBase::setSize(const QSize& size)
{
    setGeometry(0, 0, size.width(), size.height());
    splashScene->setSceneRect(0, 0, size.width(), size.height());
}

bool SplashScreenBase::decompressSplashImage(const QString& fileName)
{
    QByteArray compressed;
    QByteArray inflated;
    QImage image;
    QString error;
    const QSize screen(width(), height());
    // The chain stops at the first step that fails, and that step's error text is logged. The logo
    // member is assigned only after all three succeed, so a failed call keeps the earlier image.
    if (!bootlogo::readCompressed(fileName, &compressed, &error) || !bootlogo::inflate(compressed, &inflated, &error) ||
        !bootlogo::decodeImage(inflated, screen, &image, &error)) {
        qWarning().noquote() << "SplashScreen: boot logo" << fileName + ":" << error;
        return false;
    }
    logo = std::move(image);
    return true;
}

bool SplashScreenBase::setSplashImage(const QString& fileName)
{
    if (!decompressSplashImage(fileName))
        return false;
    if (logo.width() > width() || logo.height() > height()) {
        qWarning().noquote() << "SplashScreen: boot logo" << fileName + ":" << logo.width() << "x" << logo.height()
                             << "pixels, larger than the screen";
        return false;
    }
    QGraphicsPixmapItem* item = splashScene->addPixmap(QPixmap::fromImage(logo));
    item->setPos(0, 0);
    setScene(splashScene);
    return true;
}

GifViewer* SplashScreenBase::openAnimation(const QString& fileName)
{
    // Has no parent because addWidget in placeAnimation needs a top-level widget. Until it is
    // placed, the caller owns it.
    auto* opened = new GifViewer;
    opened->setSizeLimit(QSize(width(), height()));
    if (!opened->setGif(fileName)) {
        opened->deleteLater();
        return nullptr;
    }
    return opened;
}

bool SplashScreenBase::placeAnimation(GifViewer* opened, int x, int y, quint64 delay)
{
    viewer = opened;
    // Entirely on the screen: no negative position, right and bottom edges
    // within the view (in 64 bits, so that nothing wraps).
    const qint64 right = qint64(x) + opened->width();
    const qint64 bottom = qint64(y) + opened->height();
    // Touching the edge is allowed: in a view 800 wide, an animation 200 wide fits at x = 600
    // (right edge 800) but not at x = 601.
    if (x < 0 || y < 0 || right > width() || bottom > height()) {
        qWarning().noquote() << "SplashScreen: animation of" << opened->width() << "x" << opened->height()
                             << "pixels at" << x << "," << y << "does not fit the screen of" << width() << "x"
                             << height();
        opened->deleteLater();
        viewer = nullptr;
        return false;
    }
    opened->setDelay(static_cast<unsigned long>(delay));
    // From here the scene owns the proxy and the proxy owns the viewer.
    proxy = splashScene->addWidget(opened);
    proxy->setPos(x, y);
    opened->show();
    opened->raise();
    return true;
}

bool SplashScreenBase::setSplashAnimation(const QString& fileName, int x, int y, quint64 delay)
{
    GifViewer* opened = openAnimation(fileName);
    if (!opened) {
        viewer = nullptr;
        return false;
    }
    return placeAnimation(opened, x, y, delay);
}

void SplashScreenBase::removeAnimation()
{
    if (proxy) {
        // Hidden first: a viewer waiting for its deletion outside the scene
        // is a window of its own that must not be shown or painted.
        proxy->hide();
        // removeItem hands the proxy back to the caller, so it has to be deleted here; the viewer
        // goes with it.
        splashScene->removeItem(proxy);
        proxy->deleteLater();
    }
    proxy = nullptr;
    viewer = nullptr;
}

void SplashScreenBase::parkAnimation()
{
    // With nothing placed, an animation parked earlier stays parked.
    if (!proxy || !viewer)
        return;
    delete parkedProxy.data();
    viewer->pause();
    proxy->hide();
    splashScene->removeItem(proxy);
    // The proxy keeps its position while outside the scene, so restoreAnimation needs no
    // coordinates.
    parkedProxy = proxy;
    parkedViewer = viewer;
    proxy = nullptr;
    viewer = nullptr;
}

bool SplashScreenBase::restoreAnimation()
{
    if (!parkedProxy || !parkedViewer)
        return false;
    // Must run before the pointers are overwritten below, or the placed animation would stay in
    // the scene with nothing pointing to it.
    if (proxy)
        removeAnimation();
    proxy = parkedProxy;
    viewer = parkedViewer;
    parkedProxy = nullptr;
    parkedViewer = nullptr;
    splashScene->addItem(proxy);
    proxy->show();
    viewer->setDelay(0);
    viewer->raise();
    return true;
}

void SplashScreenBase::setWhiteBackground() { splashScene->setBackgroundBrush(QBrush(Qt::white, Qt::SolidPattern)); }
