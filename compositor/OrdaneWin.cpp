/*
 * Draws the client views into one window and keeps the power, screensaver and rotation state that
 * decides what is shown and where input goes. A frame runs from update() through event(), which
 * may hold it for a new window's first buffer, to paintGL(); handleFrameSwapped() then applies a
 * power state that waited for the swap. With the display off, triggerRender() takes the clients'
 * buffers without drawing. Input handlers call wakeUp() first, drop the event if it ended the
 * screensaver, and otherwise map its position into a view. m_mouseView and m_grabState carry a
 * press through to the last button's release.
 */
#include "OrdaneWin.h"

#include "Ordane.h"
#include "OrdaneView.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMatrix4x4>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLTexture>
#include <QScreen>
#include <QTimerEvent>
#include <QTouchEvent>
#include <QWaylandSeat>
#include <QWaylandSurface>
#include <QWheelEvent>
#include <qpa/qplatformscreen.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

namespace {

// The daemon's parameters read at start-up.
constexpr uint32_t kParamRotation = 141;       // rotation in effect, quarter turns
constexpr uint32_t kParamScreensaverWait = 22; // screensaver waiting time, minutes
constexpr uint32_t kParamScreensaver = 21;     // screensaver switch
// A daemon that does not answer must not keep the display dark for long.
constexpr int kDaemonCallTimeoutMs = 5000;

} // namespace

OrdaneWin::OrdaneWin() : QOpenGLWindow(QOpenGLWindow::NoPartialUpdate) {}

OrdaneWin::~OrdaneWin()
{
    // The blitter's GL objects can be freed only with this window's context current, and a window
    // that never got a context has none to free.
    if (isValid()) {
        makeCurrent();
        m_blitter.destroy();
        doneCurrent();
    }
}

void OrdaneWin::setCompositor(Ordane* compositor)
{
    // Meant for one call: connections are added without dropping earlier ones, so a second call
    // would run the slots twice.
    m_compositor = compositor;
    connect(compositor, &Ordane::startMove, this, &OrdaneWin::startMove);
    connect(compositor, &Ordane::startResize, this, &OrdaneWin::startResize);
    connect(compositor, &Ordane::dragStarted, this, &OrdaneWin::startDrag);
    connect(this, &QOpenGLWindow::frameSwapped, this, &OrdaneWin::handleFrameSwapped);
}

// ---- GL ---------------------------------------------------------------------

void OrdaneWin::initializeGL()
{
    if (!m_blitter.isCreated())
        m_blitter.create();
    // Read once even if GL is initialised again, since a second read would overwrite a rotation or
    // idle time set in the meantime.
    if (!m_settingsRead) {
        m_settingsRead = true;
        readDaemonSettings();
    }
}

void OrdaneWin::readDaemonSettings()
{
    QDBusConnection bus = QDBusConnection::systemBus();
    auto get = [&bus](const char* method, uint32_t id, const char* signature, QVariant* value) {
        QDBusMessage msg = QDBusMessage::createMethodCall("com.kestrova.tavrix", "/com/kestrova/tavrix",
                                                          "com.kestrova.tavrix", method);
        msg << id;
        // Blocks this thread, for 5 seconds at most per call. An error, another signature or more
        // than one value leaves *value untouched, and the setting stays as it was.
        const QDBusMessage reply = bus.call(msg, QDBus::Block, kDaemonCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String(signature) ||
            reply.arguments().size() != 1)
            return false;
        *value = reply.arguments().first();
        return true;
    };
    QVariant v;
    if (get("GetParamInt", kParamRotation, "i", &v))
        setRotation(v.toInt());
    // Must come before the switch below, because setScreenSaverEnabled(true) does nothing while
    // the idle time is 0. Ten minutes become 600000 ms; the product is taken in 64 bits so that a
    // large value reaches the clamp in setIdleTime() without overflowing.
    if (get("GetParamInt", kParamScreensaverWait, "i", &v))
        setIdleTime(qint64(v.toInt()) * 60000);
    if (get("GetParamBool", kParamScreensaver, "b", &v))
        setScreenSaverEnabled(v.toBool());
}

void OrdaneWin::paintGL()
{
    QOpenGLFunctions* f = context()->functions();
    // Paired with sendFrameCallbacks() at the end, so clients are asked for their next frame only
    // after this one has taken their buffers.
    if (m_compositor)
        m_compositor->startFrame();
    // The background is black everywhere: a clear gives it without a
    // screen-sized texture to upload at the start and to draw every frame.
    f->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

    const QRect viewport(0, 0, width(), height());
    GLenum bound = GL_TEXTURE_2D;
    m_blitter.bind(bound);
    f->glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    f->glDisable(GL_BLEND);
    bool blending = false;
    if (m_compositor) {
        const auto views = m_compositor->views();
        // Drawn in list order, later views over earlier ones; viewAt() counts on the same order to
        // find the topmost.
        for (OrdaneView* view : views) {
            if (view->isCursor())
                continue;
            // Comes before the screensaver test on purpose: clients' buffers go on being taken
            // while the screen is blank, so the clients do not stall.
            QOpenGLTexture* texture = view->getTexture();
            if (!texture || m_screenSaverActive)
                continue;
            // Client buffers may use another texture target than GL_TEXTURE_2D, and the blitter
            // needs the program for that target bound.
            if (GLenum(texture->target()) != bound) {
                bound = GLenum(texture->target());
                m_blitter.bind(bound);
            }
            QWaylandSurface* surface = view->surface();
            if (!surface || !surface->hasContent())
                continue;
            QSize size = surface->bufferSize();
            if (size.width() <= 0 || size.height() <= 0)
                continue;
            // On a turned screen an 800x600 buffer covers 600x800 window pixels.
            if (orientation() == 1)
                size.transpose();
            const QRectF rect(viewPosition(view), size);
            const auto origin = view->currentBuffer().origin() == QWaylandSurface::OriginTopLeft
                                    ? QOpenGLTextureBlitter::OriginTopLeft
                                    : QOpenGLTextureBlitter::OriginBottomLeft;
            QMatrix4x4 matrix = QOpenGLTextureBlitter::targetTransform(rect, viewport);
            // Multiplied on the right, the turn acts on the blitter's unit square before it is
            // scaled and moved to rect. The turned picture therefore fills the transposed box
            // exactly; a turn applied after the scaling would miss it.
            matrix.rotate(float(m_rotation * -90), 0, 0, 1);
            // Buffers without alpha are opaque whatever their fourth byte holds.
            if (view->hasAlpha() != blending) {
                blending = view->hasAlpha();
                if (blending)
                    f->glEnable(GL_BLEND);
                else
                    f->glDisable(GL_BLEND);
            }
            m_blitter.blit(texture->textureId(), matrix, origin);
        }
    }
    f->glDisable(GL_BLEND);
    m_blitter.release();
    if (m_compositor)
        m_compositor->sendFrameCallbacks();
}

void OrdaneWin::exposeEvent(QExposeEvent*)
{
    // Exposures are folded into the next frame instead of each drawing one
    // at once: a window that is mapped and then resized is exposed twice,
    // and clients wait while the GUI thread draws.
    if (isExposed())
        update();
}

bool OrdaneWin::event(QEvent* event)
{
    // A frame due while a client puts a new window on the screen waits a
    // little for its first buffer: drawn earlier, it would show nothing new
    // and hold the client's buffer up while it is drawn.
    if (event->type() == QEvent::UpdateRequest && m_compositor) {
        const int left = m_compositor->mappingHoldLeft();
        if (left > 0) {
            // A running timer is left alone, so further update requests do not stretch the wait.
            if (!m_mappingTimer.isActive())
                m_mappingTimer.start(left, this);
            if (!m_drawingPrepared && isValid())
                prepareDrawing();
            // Swallows the request. The frame is not lost: timerEvent() calls update() when the
            // wait ends, and this test is then made again.
            return true;
        }
        m_mappingTimer.stop();
    }
    return QOpenGLWindow::event(event);
}

void OrdaneWin::prepareDrawing()
{
    // Done once, while a frame waits for a client's first buffer anyway: a
    // few pixels of an opaque shared-memory buffer are drawn as such a
    // buffer will be. A software GL builds its code for that drawing at the
    // first draw, which would otherwise hold up the client's first frame.
    // The whole window is cleared first and the drawing sent off (not
    // shown): the software GL's threads then touch the window's pixels for
    // the first time while the GUI thread goes on, not during that frame.
    // The next frame clears all it leaves.
    m_drawingPrepared = true;
    makeCurrent();
    if (!m_blitter.isCreated())
        return;
    QOpenGLFunctions* f = context()->functions();
    f->glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    QImage pixels(3, 3, QImage::Format_RGB32); // no power of two, as client buffers
    pixels.fill(Qt::black);
    QOpenGLTexture* texture = nullptr;
    OrdaneView::ShmStorage storage;
    if (OrdaneView::uploadShm(texture, storage, pixels)) {
        f->glDisable(GL_BLEND);
        m_blitter.bind(GL_TEXTURE_2D);
        m_blitter.blit(texture->textureId(),
                       QOpenGLTextureBlitter::targetTransform(QRectF(0, 0, 3, 3), QRect(0, 0, width(), height())),
                       QOpenGLTextureBlitter::OriginTopLeft);
        m_blitter.release();
    }
    // The context is still current here, as freeing the GL texture needs. After a failed upload
    // the pointer is null and nothing happens.
    delete texture;
    f->glFlush();
}

void OrdaneWin::triggerRender()
{
    // While a power state waits for a swap, drawing must go on, since only the swap applies it.
    if (m_powerState == 0 || m_powerStatePending) {
        update();
        return;
    }
    consumeBuffers();
}

void OrdaneWin::consumeBuffers()
{
    // Nothing is drawn, but clients get their buffers back. Textures are
    // made with this window's context, which must be current for that.
    if (!m_compositor || !isValid())
        return;
    makeCurrent();
    const auto views = m_compositor->views();
    // The textures are not used here: the call itself advances each view past its old buffer.
    for (OrdaneView* view : views)
        if (!view->isCursor())
            view->getTexture();
}

// ---- display power ----------------------------------------------------------

void OrdaneWin::setDpmsState(int state)
{
    // 0 is on; 1 to 3 are the standby, suspend and off states of QPlatformScreen::PowerState, to
    // which the value is cast.
    if (state < 0 || state > 3) {
        qWarning("OrdaneWin: setDpmsState: power state %d ignored", state);
        return;
    }
    // The state asked for is recorded at once, so triggerRender() and applyCursor() go by it even
    // while the screen itself still waits for the swap.
    const int old = m_powerState;
    m_powerState = state;
    if (old == 0) {
        // Applied after the next swapped frame; a static screen needs one.
        m_powerStatePending = true;
        update();
        return;
    }
    if (screen() && screen()->handle())
        screen()->handle()->setPowerState(QPlatformScreen::PowerState(state));
    m_refreshTimer.stop();
    // A cursor held back while the display was off is shown now. Under the screensaver it stays
    // hidden until wakeUp() sets it.
    if (state == 0 && m_cursorWaiting && !m_screenSaverActive) {
        m_cursorWaiting = false;
        setCursor(m_savedCursor);
    }
    triggerRender();
}

int OrdaneWin::dpmsState() const
{
    // Answers from the screen itself, so between setDpmsState() and the swap this still gives the
    // old state. Without a platform screen it counts as on.
    QScreen* s = screen();
    return s && s->handle() ? int(s->handle()->powerState()) : 0;
}

void OrdaneWin::handleFrameSwapped()
{
    // Runs after every swap, but acts only on the first one after setDpmsState() left the on
    // state.
    if (!m_powerStatePending)
        return;
    m_powerStatePending = false;
    if (screen() && screen()->handle())
        screen()->handle()->setPowerState(QPlatformScreen::PowerState(m_powerState));
    // Starts the one-second ticks by which timerEvent() keeps clients going while nothing is
    // drawn.
    m_refreshTimer.start(1000, this);
}

// ---- screensaver ------------------------------------------------------------

void OrdaneWin::restartIdleTimer()
{
    // An idle time of 0 means no screensaver; a timer started with 0 would fire at once instead.
    if (m_idleTime > 0)
        m_idleTimer.start(m_idleTime, this);
    else
        m_idleTimer.stop();
}

void OrdaneWin::setIdleTime(qint64 ms)
{
    // The timer takes an int, so the time is capped at INT_MAX ms, nearly 25 days, and a negative
    // one becomes 0.
    m_idleTime = int(std::clamp<qint64>(ms, 0, INT_MAX));
    // While the screensaver shows, the new time is only stored; wakeUp() starts the timer with it.
    if (m_screenSaverEnabled && !m_screenSaverActive)
        restartIdleTimer();
}

void OrdaneWin::setScreenSaverEnabled(bool enabled)
{
    // Asking for the switch already in effect sends no second IdleNotify.
    if (enabled == m_screenSaverEnabled)
        return;
    if (!enabled) {
        m_screenSaverEnabled = false;
        m_idleTimer.stop();
        if (m_screenSaverActive) {
            m_screenSaverActive = false;
            // Shown now, or when the display comes back on.
            if (m_powerState == 0) {
                m_cursorWaiting = false;
                setCursor(m_savedCursor);
            } else {
                // setDpmsState(0) finds this flag and puts the saved cursor back.
                m_cursorWaiting = true;
            }
        }
        // Sent whether or not the screensaver was showing.
        emit IdleNotify(false);
        triggerRender();
        return;
    }
    // Without an idle time the request is dropped and the switch stays off, so a later
    // setIdleTime() does not start the timer by itself.
    if (m_idleTime == 0)
        return;
    m_screenSaverEnabled = true;
    restartIdleTimer();
}

bool OrdaneWin::wakeUp()
{
    // Input restarts the wait from its full length, even when nothing was showing.
    if (m_screenSaverEnabled)
        restartIdleTimer();
    if (!m_screenSaverActive)
        return false;
    m_screenSaverActive = false;
    m_cursorWaiting = false;
    setCursor(m_savedCursor);
    emit IdleNotify(false);
    triggerRender();
    // Tells the caller that the event was used up by waking the screen and must not reach a
    // client.
    return true;
}

void OrdaneWin::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_mappingTimer.timerId()) {
        // Timers of this kind repeat until stopped. The update() goes through event(), which may
        // hold the frame again if another window is being mapped.
        m_mappingTimer.stop();
        update();
        return;
    }
    if (event->timerId() == m_idleTimer.timerId()) {
        // Stopped so that the screensaver starts, and IdleNotify(true) goes out, once per idle
        // period.
        m_idleTimer.stop();
        m_screenSaverActive = true;
        // When a cursor is already waiting, m_savedCursor is newer than the one on the window and
        // must not be overwritten.
        if (!m_cursorWaiting)
            m_savedCursor = cursor();
        setCursor(Qt::BlankCursor);
        emit IdleNotify(true);
    }
    if (event->timerId() == m_refreshTimer.timerId() && m_powerState != 0 && !m_powerStatePending && m_compositor) {
        // While the display is off, clients that pace themselves by frame
        // callbacks go on at the pace of these ticks instead of stopping.
        m_compositor->startFrame();
        triggerRender();
        m_compositor->sendFrameCallbacks();
        return;
    }
    // After the idle timer this is the frame that blanks the screen: paintGL() clears it and skips
    // the views.
    triggerRender();
}

void OrdaneWin::applyCursor(const QCursor& cursor)
{
    if (m_powerState == 0 && !m_screenSaverActive) {
        setCursor(cursor);
        return;
    }
    // Shown when the screen comes back.
    m_savedCursor = cursor;
    m_cursorWaiting = true;
}

// ---- rotation and mapping ---------------------------------------------------

void OrdaneWin::setRotation(int rotation)
{
    if (rotation < 0 || rotation > 3 || rotation == m_rotation)
        return;
    // The lowest bit tells upright from sideways. Going from 0 to 1 sends OrientationChanged;
    // going from 0 to 2 swaps no sides and sends nothing, though it is still redrawn.
    const bool changed = (rotation & 1) != (m_rotation & 1);
    m_rotation = rotation;
    if (changed)
        emit OrientationChanged();
    triggerRender();
}

QPointF OrdaneWin::rotatePoint(const QSizeF& size, int r, const QPointF& p)
{
    // size is the box before the turn. In a box of 800x600 the point (100, 50) becomes (50, 700)
    // for r = 1, (700, 550) for r = 2 and (550, 100) for r = 3.
    const qreal sw = size.width(), sh = size.height();
    switch (r) {
    case 1: return QPointF(p.y(), sw - p.x());
    case 2: return QPointF(sw - p.x(), sh - p.y());
    case 3: return QPointF(sh - p.y(), p.x());
    default: return p;
    }
}

QPointF OrdaneWin::mapWindowPoint(const QSizeF* size, const QPointF& p) const
{
    return rotatePoint(size ? *size : QSizeF(width(), height()), m_rotation, p);
}

QPointF OrdaneWin::viewPosition(const OrdaneView* view) const
{
    // Other views keep their position in window pixels; a popup's is in the client's turned
    // coordinates and has to be turned back below.
    if (!view->popup())
        return view->position();
    const QPointF p = view->parentPosition() + view->position();
    const qreal px = p.x(), py = p.y();
    const QSize b = view->surface() ? view->surface()->bufferSize() : QSize();
    const qreal w = b.width(), h = b.height();
    const qreal W = width(), H = height();
    // Gives the window's top-left corner of the turned popup, which is another corner in the
    // client's eyes. With W = 800, a popup at (100, 50) that is 40 high lands at (710, 100) for
    // rotation 1: its bottom-left corner comes out on top.
    switch (m_rotation) {
    case 1: return QPointF(W - py - h, px);
    case 2: return QPointF(W - px - w, H - py - h);
    case 3: return QPointF(py, H - px - w);
    default: return p;
    }
}

OrdaneView* OrdaneWin::viewAt(const QPointF& point) const
{
    if (!m_compositor)
        return nullptr;
    OrdaneView* hit = nullptr;
    const auto views = m_compositor->views();
    for (OrdaneView* view : views) {
        // The drag icon follows the pointer and would otherwise hide the view to drop on.
        if (view == m_dragIconView || view->isCursor() || !view->surface())
            continue;
        QSize size = view->surface()->bufferSize();
        if (orientation() == 1)
            size.transpose();
        // The search goes on after a hit, so the last one, drawn on top, wins.
        if (QRectF(view->parentPosition() + view->position(), size).contains(point))
            hit = view;
    }
    return hit;
}

QPointF OrdaneWin::mapToView(const OrdaneView* view, const QPointF& windowPoint) const
{
    const QPointF local = windowPoint - view->parentPosition();
    if (view->popup())
        return mapWindowPoint(nullptr, local) - view->position();
    QSizeF size = view->surface() ? QSizeF(view->surface()->bufferSize()) : QSizeF();
    if (orientation() == 1)
        size.transpose();
    // The point is turned inside the view's own box as shown on the window. An 800x600 buffer at
    // rotation 1 shows as 600x800, and (100, 50) from its corner becomes (50, 500) in the buffer.
    return mapWindowPoint(&size, local - view->position());
}

// ---- input ------------------------------------------------------------------

void OrdaneWin::sendMouseToView(QMouseEvent* event, OrdaneView* view)
{
    if (!m_compositor)
        return;
    const QPointF local = view ? mapToView(view, event->localPos()) : event->localPos();
    // The copy carries two positions: the one inside the view, and the one in the turned window as
    // its screen position. Without a view, the local one stays in window pixels.
    QMouseEvent mapped(event->type(), local, mapWindowPoint(nullptr, event->localPos()), event->button(),
                       event->buttons(), event->modifiers());
    m_compositor->handleMouseEvent(view, &mapped);
}

void OrdaneWin::keyPressEvent(QKeyEvent* event)
{
    if (wakeUp() || !m_compositor)
        return;
    m_compositor->defaultSeat()->sendKeyPressEvent(event->nativeScanCode());
}

void OrdaneWin::keyReleaseEvent(QKeyEvent* event)
{
    if (wakeUp() || !m_compositor)
        return;
    m_compositor->defaultSeat()->sendKeyReleaseEvent(event->nativeScanCode());
}

void OrdaneWin::wheelEvent(QWheelEvent* event)
{
    if (wakeUp() || !m_compositor)
        return;
    QWaylandSeat* seat = m_compositor->defaultSeat();
    // A client gets one axis per event; when both have moved, the horizontal one is sent.
    if (event->angleDelta().x() != 0)
        seat->sendMouseWheelEvent(Qt::Horizontal, event->angleDelta().x());
    else
        seat->sendMouseWheelEvent(Qt::Vertical, event->angleDelta().y());
    event->accept();
}

void OrdaneWin::mousePressEvent(QMouseEvent* event)
{
    if (wakeUp() || !m_compositor || m_grabState != GrabNone)
        return;
    // A further button pressed while one is held goes to the same view, wherever the pointer is,
    // without raising it.
    if (m_mouseView) {
        sendMouseToView(event, m_mouseView);
        return;
    }
    m_mouseView = viewAt(event->localPos());
    if (!m_mouseView) {
        m_compositor->closePopups();
        return;
    }
    // Compared for equality, so Alt or Meta must be held alone: Alt with Shift is an ordinary
    // press.
    if (event->modifiers() == Qt::AltModifier || event->modifiers() == Qt::MetaModifier)
        m_grabState = GrabMove;
    else
        m_compositor->raise(m_mouseView);
    m_initialMousePos = mapWindowPoint(nullptr, event->localPos());
    // Keeps the grabbed spot under the pointer. A press at (120, 80) on a view at (100, 50) gives
    // (20, 30), and moving to (150, 90) then puts the view at (130, 60).
    m_mouseOffset = m_initialMousePos - m_mouseView->position();
    const QPointF screenPos(std::round(event->screenPos().x()), std::round(event->screenPos().y()));
    // A motion goes out ahead of the press, so the client knows where the pointer is before it
    // hears of the button.
    QMouseEvent motion(QEvent::MouseMove, event->localPos(), screenPos, Qt::NoButton, Qt::NoButton,
                       event->modifiers());
    sendMouseToView(&motion, m_mouseView);
    sendMouseToView(event, m_mouseView);
}

void OrdaneWin::mouseMoveEvent(QMouseEvent* event)
{
    if (wakeUp() || !m_compositor)
        return;
    switch (m_grabState) {
    case GrabMove:
        if (m_mouseView) {
            m_mouseView->setPosition(mapWindowPoint(nullptr, event->localPos()) - m_mouseOffset);
            update();
        }
        break;
    case GrabResize:
        if (m_mouseView) {
            // Measured from the press, not from the last move, and handed over with the size at
            // the start, so rounding does not add up over a long resize.
            const QPointF d = mapWindowPoint(nullptr, event->localPos()) - m_initialMousePos;
            m_compositor->handleResize(m_mouseView, m_initialSize, QPoint(int(std::lround(d.x())), int(std::lround(d.y()))),
                                       m_resizeEdge);
        }
        break;
    case GrabDrag:
        // The target is looked up anew on each move, as a drag passes from one view to another.
        m_compositor->handleDrag(viewAt(event->localPos()), event);
        if (m_dragIconView) {
            m_dragIconView->setPosition(mapWindowPoint(nullptr, event->localPos()) + m_dragIconView->offset());
            update();
        }
        break;
    default: {
        // While a button is held, the view it was pressed on keeps getting the moves, even outside
        // its edges.
        OrdaneView* view = m_mouseView ? m_mouseView.data() : viewAt(event->localPos());
        if (!view)
            setCursor(Qt::ArrowCursor);
        sendMouseToView(event, view);
        break;
    }
    }
}

void OrdaneWin::mouseReleaseEvent(QMouseEvent* event)
{
    if (wakeUp() || !m_compositor)
        return;
    // During a move, resize or drag the client does not get the release.
    if (m_grabState == GrabNone)
        sendMouseToView(event, m_mouseView);
    // buttons() no longer holds the one just released, so the press and its grab last until the
    // final button is up.
    if (event->buttons())
        return;
    if (m_grabState == GrabDrag)
        m_compositor->handleDrag(viewAt(event->localPos()), event);
    m_mouseView = nullptr;
    m_grabState = GrabNone;
}

void OrdaneWin::touchEvent(QTouchEvent* event)
{
    if (wakeUp() || !m_compositor)
        return;
    const auto points = event->touchPoints();
    if (points.isEmpty())
        return;
    // The first finger picks the view for the whole event; the others are mapped into that same
    // view even when they lie outside it.
    OrdaneView* view = viewAt(points.first().pos());
    if (!view)
        return;
    QList<QTouchEvent::TouchPoint> mapped = points;
    for (auto& p : mapped)
        p.setPos(mapToView(view, p.pos()));
    QTouchEvent local(event->type(), event->device(), event->modifiers(), event->touchPointStates(), mapped);
    m_compositor->handleTouchEvent(view, &local);
}

// ---- grabs ------------------------------------------------------------------

void OrdaneWin::startMove()
{
    // Builds on the press before it: mouseMoveEvent() uses the m_mouseView and m_mouseOffset
    // recorded there.
    m_grabState = GrabMove;
}

void OrdaneWin::startResize(int edge, bool)
{
    // Without a pressed view there is nothing to resize, and no grab may begin.
    if (!m_mouseView)
        return;
    m_initialSize = m_mouseView->windowSize();
    m_resizeEdge = edge;
    m_grabState = GrabResize;
}

void OrdaneWin::startDrag(OrdaneView* pDragIcon)
{
    // From here moves go to handleDrag() instead of the pressed view, until the last button is
    // released.
    m_grabState = GrabDrag;
    m_dragIconView = pDragIcon;
    if (m_compositor)
        m_compositor->raise(pDragIcon);
}
