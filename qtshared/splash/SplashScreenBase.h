// The full-screen boot-logo view that a program shows while it starts: the
// static boot logo at the top-left corner, the boot animation at a given
// position, on black (or on white for a waiting screen).
//
// Each program derives its own SplashScreen from this class and adds what
// it shows besides the logos (the browser: a hide key and an error text).
// A subclass reaches the scene with scene(), the animation it placed with
// animationViewer() and animationProxy(), and places animations of its own
// with openAnimation() and placeAnimation(), the two steps of
// setSplashAnimation.
#pragma once

#include "GifViewer.h"

#include <QGraphicsProxyWidget>
#include <QGraphicsView>
#include <QImage>
#include <QPointer>
#include <QSize>
#include <QString>

class QGraphicsScene;

class SplashScreenBase : public QGraphicsView {
    Q_OBJECT

public:
    explicit SplashScreenBase(QWidget* parent);
    ~SplashScreenBase() override;

    // View geometry (0, 0, width, height) and scene rectangle alike. Logos
    // and animations are checked against this size, so it comes first.
    void setSize(const QSize& size);
    // Shows the compressed boot logo unscaled at the top-left corner; false
    // (and nothing shown) when it cannot be read or is larger than the view.
    bool setSplashImage(const QString& fileName);
    // Shows an animation with its top-left corner at (x, y), playing at
    // `delay` ms per frame (0: the file's own). False, and the viewer
    // discarded, when it cannot be played or does not fit the view entirely.
    bool setSplashAnimation(const QString& fileName, int x, int y, quint64 delay);
    void setWhiteBackground();
    // Reads and decodes the compressed boot logo into logoImage(); false for
    // a missing, empty, damaged, oversized or undecodable file, with a log
    // line. Images larger than the view are not decoded.
    bool decompressSplashImage(const QString& fileName);

    const QImage& logoImage() const { return logo; }
    // The animation placed last, none when there is none.
    GifViewer* animationViewer() const { return viewer; }
    QGraphicsProxyWidget* animationProxy() const { return proxy; }

protected:
    // Opens an animation for this view (no larger than the view); none, with
    // a log line, when it cannot be played.
    GifViewer* openAnimation(const QString& fileName);
    // Places an opened viewer at (x, y) and starts it, or discards it when it
    // does not fit the view entirely. The viewer placed becomes
    // animationViewer(); a discarded one leaves none.
    bool placeAnimation(GifViewer* opened, int x, int y, quint64 delay);
    // Removes the placed animation from the scene and deletes it.
    void removeAnimation();
    // Takes the placed animation out of the scene, stopped, and keeps it
    // for restoreAnimation; it is no longer animationViewer(). One that was
    // kept before is deleted.
    void parkAnimation();
    // Puts the kept animation back where it was, playing again, as
    // animationViewer(); false when none is kept.
    bool restoreAnimation();

private:
    QImage logo;
    QGraphicsScene* splashScene = nullptr;
    QPointer<GifViewer> viewer;
    QPointer<QGraphicsProxyWidget> proxy;
    // Kept by parkAnimation, outside the scene (owned by the view).
    QPointer<GifViewer> parkedViewer;
    QPointer<QGraphicsProxyWidget> parkedProxy;
};
