// The full-screen output window: draws the compositor's views, turns the
// picture and the input by the rotation, runs the idle timer and the
// screensaver, and holds the display power state.
#pragma once

#include <QBasicTimer>
#include <QCursor>
#include <QOpenGLTextureBlitter>
#include <QOpenGLWindow>
#include <QPointF>
#include <QPointer>
#include <QSize>

class Ordane;
class OrdaneView;
class QOpenGLTexture;

class OrdaneWin : public QOpenGLWindow {
    Q_OBJECT
public:
    OrdaneWin();
    ~OrdaneWin() override;

    void setCompositor(Ordane* compositor);

    // Restarts the idle count; true when it ended an active screensaver
    // (the input that woke the screen is then consumed).
    bool wakeUp();
    void setScreenSaverEnabled(bool enabled);
    bool isScreenSaverActive() const { return m_screenSaverActive; }
    // Milliseconds, clamped to the timer's range (negative values count as
    // 0). 0 stops the count.
    void setIdleTime(qint64 ms);
    int idleTime() const { return m_idleTime; }

    // Qt platform power states: 0 on, 1 standby, 2 suspend, 3 off.
    void setDpmsState(int state);
    // The state the platform screen reports now.
    int dpmsState() const;

    // Quarter turns 0 to 3 of picture and input; other values are ignored.
    void setRotation(int rotation);
    int rotation() const { return m_rotation; }
    // 1 (portrait) for an odd rotation, 2 (landscape) for an even one.
    int orientation() const { return (m_rotation & 1) ? 1 : 2; }

    void triggerRender();
    void applyCursor(const QCursor& cursor);

    // (x, y) in a box of the given size turned by r quarter turns.
    static QPointF rotatePoint(const QSizeF& size, int r, const QPointF& p);
    QPointF mapWindowPoint(const QSizeF* size, const QPointF& p) const;
    QPointF viewPosition(const OrdaneView* view) const;
    OrdaneView* viewAt(const QPointF& point) const;

    // Whether the settings were read from the daemon (once, at the first
    // GL initialisation).
    bool settingsRead() const { return m_settingsRead; }

signals:
    void IdleNotify(bool state);
    void OrientationChanged();

private slots:
    void startMove();
    void startResize(int edge, bool anchored);
    void startDrag(OrdaneView* pDragIcon);
    void handleFrameSwapped();

protected:
    void timerEvent(QTimerEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void touchEvent(QTouchEvent* event) override;
    void initializeGL() override;
    void paintGL() override;
    void exposeEvent(QExposeEvent* event) override;
    bool event(QEvent* event) override;

private:
    enum GrabState { GrabNone = 0, GrabMove = 1, GrabResize = 2, GrabDrag = 3 };

    void readDaemonSettings();
    void prepareDrawing();
    void restartIdleTimer();
    void consumeBuffers();
    QPointF mapToView(const OrdaneView* view, const QPointF& windowPoint) const;
    void sendMouseToView(QMouseEvent* event, OrdaneView* view);

    QOpenGLTextureBlitter m_blitter;
    Ordane* m_compositor = nullptr;
    QPointer<OrdaneView> m_mouseView;
    int m_grabState = GrabNone;
    QSize m_initialSize{-1, -1};
    int m_resizeEdge = 0;
    QPointF m_mouseOffset;
    QPointF m_initialMousePos;
    QPointer<OrdaneView> m_dragIconView;
    QBasicTimer m_idleTimer;
    QBasicTimer m_refreshTimer;
    QBasicTimer m_mappingTimer; // a frame waits for a new window's first buffer
    bool m_screenSaverEnabled = false;
    int m_idleTime = 0;
    bool m_screenSaverActive = false;
    int m_powerState = 0;
    bool m_powerStatePending = false;
    int m_rotation = 0;
    QCursor m_savedCursor;
    bool m_cursorWaiting = false; // a client cursor arrived while the display was off
    bool m_settingsRead = false;
    bool m_drawingPrepared = false;
};
