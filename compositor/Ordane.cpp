/*
 * Keeps a Wayland compositor's views in step with what clients create, draw and destroy, and
 * passes the window's input to them. A surface gets a view in m_views when it is created; the
 * shell signals arrive later, look that view up with findView() and attach the role to it. List
 * order is stacking order with the front at the end, and raise() changes it together with the
 * keyboard focus. Input enters through handleMouseEvent(), handleTouchEvent() and handleDrag(),
 * while setRotation() turns screen, clients and cursor together. create() must run before the seat
 * or output is used.
 */
#include "Ordane.h"

#include "OrdaneView.h"
#include "OrdaneWin.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPixmap>
#include <QScreen>
#include <QTouchEvent>
#include <QTransform>
#include <QWaylandClient>
#include <QWaylandDrag>
#include <QWaylandOutput>
#include <QWaylandSeat>
#include <QWaylandSurface>
#include <QWaylandWlShell>
#include <QWaylandXdgShell>

#ifdef TVX_HAVE_CURSOR_ROTATION
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/private/qinputdevicemanager_p.h>
#endif

#include <algorithm>
#include <cmath>

namespace {

// Tells which surfaces may take the keyboard: wl_shell windows and xdg toplevels. Subsurfaces, xdg
// popups, cursors, drag icons and surfaces still without a role do not qualify, and neither does
// null.
bool isFocusRole(const QWaylandSurface* surface)
{
    return surface && (surface->role() == QWaylandWlShellSurface::role() ||
                       surface->role() == QWaylandXdgToplevel::role());
}

} // namespace

Ordane::Ordane(OrdaneWin* window)
    : m_window(window), m_wlShell(new QWaylandWlShell(this)), m_xdgShell(new QWaylandXdgShell(this))
{
    connect(m_wlShell, &QWaylandWlShell::wlShellSurfaceCreated, this, &Ordane::onWlShellSurfaceCreated);
    connect(m_xdgShell, &QWaylandXdgShell::xdgSurfaceCreated, this, &Ordane::onXdgSurfaceCreated);
    connect(m_xdgShell, &QWaylandXdgShell::toplevelCreated, this, &Ordane::onXdgToplevelCreated);
    connect(m_xdgShell, &QWaylandXdgShell::popupCreated, this, &Ordane::onXdgPopupCreated);
}

Ordane::~Ordane()
{
    // Views first: they hold buffer references, and their surfaces' signals
    // must not reach a half-destroyed compositor.
    const auto views = m_views;
    // The list is emptied before the first delete, so a lookup made while the views go down finds
    // nothing rather than a dangling pointer.
    m_views.clear();
    for (OrdaneView* v : views) {
        disconnect(v, nullptr, this, nullptr);
        delete v;
    }
    if (m_cursorView.surface())
        disconnect(m_cursorView.surface(), nullptr, this, nullptr);
    m_cursorView.setSurface(nullptr);
    delete m_wlShell;
    delete m_xdgShell;
    // The base class leaves its seat behind; it goes once no client is left
    // to hold its keyboard, pointer or touch.
    closeClients();
    delete defaultSeat();
}

QWaylandOutput* Ordane::windowOutput()
{
    return m_window ? outputFor(m_window) : nullptr;
}

void Ordane::create()
{
    // The output and both its modes are set up before the base create(). Refresh rates are in
    // millihertz, so 60000 is 60 Hz. A 1920x1080 screen gets that mode and a 1080x1920 one for the
    // quarter turns; without a window or screen both sizes are 0x0.
    auto* output = new QWaylandOutput(this, m_window);
    m_screenSize = m_window && m_window->screen() ? m_window->screen()->size() : QSize(0, 0);
    m_normalMode = QWaylandOutputMode(m_screenSize, 60000);
    m_rotatedMode = QWaylandOutputMode(m_screenSize.transposed(), 60000);
    output->addMode(m_normalMode, true);
    output->addMode(m_rotatedMode, false);
    QWaylandCompositor::create();
    output->setCurrentMode(m_normalMode);

    connect(this, &QWaylandCompositor::surfaceCreated, this, &Ordane::onSurfaceCreated);
    // These connections need the default seat and its drag object, so they come after the base
    // create().
    connect(defaultSeat(), &QWaylandSeat::cursorSurfaceRequest, this, &Ordane::onCursorSurfaceRequest);
    connect(defaultSeat()->drag(), &QWaylandDrag::dragStarted, this, &Ordane::startDrag);
    connect(this, &QWaylandCompositor::subsurfaceChanged, this, &Ordane::onSubsurfaceChanged);
}

// Linear search. Null means that no view shows the surface; the calls that set a parent view pass
// that null on as "no parent".
OrdaneView* Ordane::findView(const QWaylandSurface* surface) const
{
    for (OrdaneView* v : m_views)
        if (v->surface() == surface)
            return v;
    return nullptr;
}

void Ordane::triggerRender()
{
    if (m_window)
        m_window->triggerRender();
}

// Runs before the surface has a role, so the shell handlers can count on finding a view. New views
// go to the front of the stack, but without the keyboard focus: that waits for content in
// surfaceHasContentChanged().
void Ordane::onSurfaceCreated(QWaylandSurface* pSurface)
{
    connect(pSurface, &QWaylandSurface::hasContentChanged, this, &Ordane::surfaceHasContentChanged);
    connect(pSurface, &QWaylandSurface::redraw, this, &Ordane::triggerRender);
    connect(pSurface, &QWaylandSurface::subsurfacePositionChanged, this, &Ordane::onSubsurfacePositionChanged);
    auto* view = new OrdaneView;
    view->setOutput(windowOutput());
    view->setSurface(pSurface);
    m_views << view;
    connect(view, &QWaylandView::surfaceDestroyed, this, &Ordane::viewSurfaceDestroyed);
    connect(pSurface, &QWaylandSurface::offsetForNextFrame, view, &OrdaneView::onOffsetForNextFrame);
}

void Ordane::surfaceHasContentChanged()
{
    auto* surface = qobject_cast<QWaylandSurface*>(sender());
    // The signal fires both when content appears and when it goes away. Only its appearance ends
    // the mapping phase and may move the focus; either way the screen is drawn again.
    if (surface && surface->hasContent())
        if (OrdaneView* view = findView(surface))
            view->endMapping();
    if (surface && surface->hasContent() && isFocusRole(surface))
        defaultSeat()->setKeyboardFocus(surface);
    triggerRender();
}

void Ordane::viewSurfaceDestroyed()
{
    auto* view = qobject_cast<OrdaneView*>(sender());
    if (!view)
        return;
    view->setBufferLocked(true);
    m_views.removeAll(view);
    // After a toplevel closes, the others are raised in their old order, which keeps that order
    // among them, lifts them over views of other kinds and hands the keyboard to the last. With A,
    // P, B left, P being no toplevel, raising A gives P, B, A and raising B gives P, A, B. The
    // loop runs over a copy because raise() reorders m_views.
    if (view->toplevel()) {
        const auto remaining = m_views;
        for (OrdaneView* v : remaining)
            if (v->toplevel())
                raise(v);
    }
    delete view;
    triggerRender();
}

void Ordane::raise(OrdaneView* view)
{
    if (!view)
        return;
    // A parent never goes over its own child dialog.
    if (!m_views.isEmpty() && view->toplevel()) {
        // Looks only at the frontmost view and its direct parent. When that view is a child of the
        // one to be raised, neither the order nor the keyboard focus changes.
        QWaylandXdgToplevel* top = m_views.last()->toplevel();
        if (top && top->parentToplevel() == view->toplevel())
            return;
    }
    // Moving the view to the end puts it in front; removing it first keeps it from being listed
    // twice. The focus follows without a role check, so a popup raised by placeNextToParent() gets
    // the keyboard too.
    m_views.removeAll(view);
    m_views << view;
    defaultSeat()->setKeyboardFocus(view->surface());
    triggerRender();
}

// ---- wl_shell -----------------------------------------------------------------

void Ordane::onWlShellSurfaceCreated(QWaylandWlShellSurface* pWlShellSurface)
{
    connect(pWlShellSurface, &QWaylandWlShellSurface::startMove, this, &Ordane::onStartMove);
    connect(pWlShellSurface, &QWaylandWlShellSurface::startResize, this, &Ordane::onWlStartResize);
    connect(pWlShellSurface, &QWaylandWlShellSurface::setTransient, this, &Ordane::onSetTransient);
    connect(pWlShellSurface, &QWaylandWlShellSurface::setPopup, this, &Ordane::onSetPopup);
    if (OrdaneView* view = findView(pWlShellSurface->surface())) {
        view->setWlShellSurface(pWlShellSurface);
        // The window is announced but has nothing to show yet. The mapping started here ends with
        // its first content, and mappingHoldLeft() counts it until then.
        if (!pWlShellSurface->surface()->hasContent())
            view->startMapping();
    }
}

// Raises the view even when the parent has none; in that case its position stays as it was.
void Ordane::placeNextToParent(QWaylandSurface* surface, QWaylandSurface* parent, QPoint relativeToParent)
{
    OrdaneView* view = findView(surface);
    if (!view)
        return;
    raise(view);
    if (OrdaneView* parentView = findView(parent))
        view->setPosition(parentView->position() + relativeToParent);
}

void Ordane::onSetTransient(QWaylandSurface* pParentSurface, QPoint relativeToParent, bool)
{
    if (auto* shellSurface = qobject_cast<QWaylandWlShellSurface*>(sender()))
        placeNextToParent(shellSurface->surface(), pParentSurface, relativeToParent);
}

void Ordane::onSetPopup(QWaylandSeat*, QWaylandSurface* pParent, QPoint relativeToParent)
{
    if (auto* shellSurface = qobject_cast<QWaylandWlShellSurface*>(sender()))
        placeNextToParent(shellSurface->surface(), pParent, relativeToParent);
}

// ---- xdg-shell ----------------------------------------------------------------

void Ordane::onXdgSurfaceCreated(QWaylandXdgSurface* pXdgSurface)
{
    if (OrdaneView* view = findView(pXdgSurface->surface()))
        view->setXdgSurface(pXdgSurface);
}

// Centres by the buffer's size as it appears on the screen, so width and height swap on a quarter
// turn. On a 1920x1080 screen an 800x600 buffer goes to (560, 240) unrotated and to (660, 140) at
// rotation 1. A buffer larger than the screen gets negative coordinates.
void Ordane::centre(OrdaneView* view)
{
    if (!view->surface())
        return;
    const int W = m_screenSize.width(), H = m_screenSize.height();
    const QSize b = view->surface()->bufferSize();
    const int w = b.width(), h = b.height();
    if (m_rotation % 2)
        view->setPosition(QPointF(W / 2 - h / 2, H / 2 - w / 2));
    else
        view->setPosition(QPointF(W / 2 - w / 2, H / 2 - h / 2));
}

void Ordane::onXdgToplevelCreated(QWaylandXdgToplevel* pToplevel, QWaylandXdgSurface* pXdgSurface)
{
    connect(pToplevel, &QWaylandXdgToplevel::startMove, this, &Ordane::onStartMove);
    connect(pToplevel, &QWaylandXdgToplevel::startResize, this, &Ordane::onXdgStartResize);
    OrdaneView* view = findView(pXdgSurface->surface());
    if (!view)
        return;
    view->setToplevel(pToplevel);
    if (!view->surface()->hasContent())
        view->startMapping();
    // The view is the receiver or context of the connections from here on, so they end with it and
    // the lambdas below cannot run on a deleted view.
    connect(pToplevel, &QWaylandXdgToplevel::setMaximized, view, &OrdaneView::onXdgSetMaximized);
    connect(pToplevel, &QWaylandXdgToplevel::setFullscreen, view, &OrdaneView::onXdgSetFullscreen);
    connect(pToplevel, &QWaylandXdgToplevel::unsetMaximized, view, &OrdaneView::onXdgUnsetMaximized);
    connect(pToplevel, &QWaylandXdgToplevel::unsetFullscreen, view, &OrdaneView::onXdgUnsetFullscreen);
    connect(pToplevel, &QWaylandXdgToplevel::showWindowMenu, view, &OrdaneView::onXdgShowWindowMenu);
    connect(pToplevel, &QWaylandXdgToplevel::fullscreenChanged, view, &OrdaneView::onXdgFullscreenChanged);
    // Raised when it becomes the active window, unless the keyboard went
    // elsewhere meanwhile: a client acknowledges its activation late (a busy
    // one, well after the compositor gave the focus to a newer window), and
    // that late acknowledgement must not put it back over the newer one.
    connect(pToplevel, &QWaylandXdgToplevel::activatedChanged, view, [this, view, pToplevel] {
        if (pToplevel->activated() && defaultSeat()->keyboardFocus() == view->surface())
            raise(view);
    });
    // Centres the window again whenever its buffer changes size, which undoes an earlier move; a
    // fullscreen one keeps its position.
    connect(view->surface(), &QWaylandSurface::bufferSizeChanged, view, [this, view] {
        if (!view->isFullscreen())
            centre(view);
    });
}

void Ordane::onXdgPopupCreated(QWaylandXdgPopup* pPopup, QWaylandXdgSurface* pXdgSurface)
{
    OrdaneView* view = findView(pXdgSurface->surface());
    if (!view)
        return;
    view->setPopup(pPopup);
    QWaylandXdgSurface* parent = pPopup->parentXdgSurface();
    view->setParentView(parent ? findView(parent->surface()) : nullptr);
    // Called once by hand for the geometry the popup already has, and only after its parent view
    // is set; later changes come through the signal.
    view->onHandleGeometryChanged();
    connect(pPopup, &QWaylandXdgPopup::configuredGeometryChanged, view, &OrdaneView::onHandleGeometryChanged);
}

// ---- subsurfaces --------------------------------------------------------------

void Ordane::onSubsurfaceChanged(QWaylandSurface* pChild, QWaylandSurface* pParent)
{
    if (OrdaneView* child = findView(pChild))
        child->setParentView(findView(pParent));
}

void Ordane::onSubsurfacePositionChanged(QPoint position)
{
    auto* surface = qobject_cast<QWaylandSurface*>(sender());
    if (!surface)
        return;
    // The protocol gives a subsurface's position relative to its parent surface, and it is stored
    // that way, unlike the screen position centre() gives a toplevel.
    if (OrdaneView* view = findView(surface))
        view->setPosition(position);
    triggerRender();
}

// ---- move, resize, drag -------------------------------------------------------

void Ordane::onStartMove()
{
    closePopups();
    emit startMove();
}

void Ordane::onWlStartResize(QWaylandSeat*, QWaylandWlShellSurface::ResizeEdge edges)
{
    closePopups();
    // The flag tells the receiver which shell the edge number belongs to, as the two count
    // differently: 2 is the bottom edge in wl_shell but the left one in Qt::Edges.
    emit startResize(int(edges), false);
}

void Ordane::onXdgStartResize(QWaylandSeat*, Qt::Edges edges)
{
    emit startResize(int(edges), true);
}

// Computes the new size from the size at the start and the whole distance moved since, so rounding
// does not add up: 400x300 pulled by (50, 0) at the right edge asks for 450x300. The edge number
// is cast back to the type of the view's own shell. The size is only a request; the view changes
// when the client draws a buffer to match.
void Ordane::handleResize(OrdaneView* view, const QSize& initialSize, const QPoint& delta, int edge)
{
    if (!view)
        return;
    if (QWaylandWlShellSurface* wl = view->wlShellSurface()) {
        const auto edges = QWaylandWlShellSurface::ResizeEdge(edge);
        const QSize size = wl->sizeForResize(QSizeF(initialSize), QPointF(delta), edges);
        wl->sendConfigure(size, edges);
    } else if (QWaylandXdgToplevel* top = view->toplevel()) {
        const QSize size = top->sizeForResize(QSizeF(initialSize), QPointF(delta), Qt::Edges(edge));
        top->sendResizing(size);
    }
}

void Ordane::startDrag()
{
    QWaylandDrag* drag = defaultSeat()->drag();
    // A drag without an icon surface has no view to move, so dragStarted is not emitted for it.
    OrdaneView* iconView = findView(drag->icon());
    if (!iconView)
        return;
    if (m_window)
        iconView->setPosition(m_window->mapFromGlobal(QCursor::pos()));
    emit dragStarted(iconView);
}

void Ordane::handleDrag(OrdaneView* view, QMouseEvent* event)
{
    QPointF point = event->localPos();
    // The drag target expects coordinates of its own: a pointer at (300, 200) over a view at (100,
    // 50) becomes (200, 150).
    if (view)
        point -= view->position();
    QWaylandDrag* drag = defaultSeat()->drag();
    drag->dragMove(view ? view->surface() : nullptr, point);
    if (event->buttons())
        return;
    // The last button is up. The icon's view leaves the list so that it is no longer found or
    // stacked; viewSurfaceDestroyed() deletes it once the client destroys the surface.
    m_views.removeAll(findView(drag->icon()));
    drag->drop();
}

// ---- input --------------------------------------------------------------------

void Ordane::closePopups()
{
    m_wlShell->closeAllPopups();
}

QWaylandClient* Ordane::popupClient() const
{
    return m_wlShell ? m_wlShell->popupClient() : nullptr;
}

void Ordane::handleMouseEvent(OrdaneView* view, QMouseEvent* event)
{
    if (view && event->type() == QEvent::MouseButtonPress) {
        QWaylandClient* popup = popupClient();
        // A press on another client's view dismisses the open popups before the press is
        // delivered. A press within the popup's own client leaves them to that client.
        if (popup && (!view->surface() || popup != view->surface()->client()))
            closePopups();
    }
    QWaylandSeat* seat = defaultSeat();
    QWaylandSurface* surface = view ? view->surface() : nullptr;
    switch (event->type()) {
    case QEvent::MouseButtonRelease:
        // Presses and releases carry no position: the seat sends them to the view that the last
        // move event made the pointer's focus.
        seat->sendMouseReleaseEvent(event->button());
        break;
    case QEvent::MouseMove:
        seat->sendMouseMoveEvent(view, event->localPos(),
                                 QPointF(std::round(event->screenPos().x()), std::round(event->screenPos().y())));
        break;
    case QEvent::MouseButtonPress:
        seat->sendMousePressEvent(event->button());
        // A press on empty space clears the keyboard focus. One on a popup or subsurface leaves it
        // where it is, since those may not hold it.
        if (seat->keyboardFocus() != surface && (!surface || isFocusRole(surface)))
            seat->setKeyboardFocus(surface);
        break;
    default:
        break;
    }
}

void Ordane::handleTouchEvent(OrdaneView* view, QTouchEvent* event)
{
    if (!view)
        return;
    QWaylandSeat* seat = defaultSeat();
    QWaylandSurface* surface = view->surface();
    // Popups and focus are dealt with on the first touch only, so a finger sliding along does not
    // move the keyboard. The rules are those of a mouse press.
    if (event->type() == QEvent::TouchBegin) {
        QWaylandClient* popup = popupClient();
        if (popup && (!surface || popup != surface->client()))
            closePopups();
        if (seat->keyboardFocus() != surface) {
            if (!surface) {
                seat->setKeyboardFocus(nullptr);
                return;
            }
            if (isFocusRole(surface))
                seat->setKeyboardFocus(surface);
        }
    }
    if (!surface)
        return;
    seat->sendFullTouchEvent(surface, event);
}

// ---- rotation and cursor ------------------------------------------------------

void Ordane::setRotation(unsigned rotation)
{
    // Rotation counts quarter turns from 0 to 3. A negative number converted to unsigned is far
    // above 3 and is turned away here too.
    if (rotation > 3 || int(rotation) == m_rotation)
        return;
    const int r = int(rotation);
    if (m_window)
        m_window->setRotation(r);
    QWaylandOutput* output = windowOutput();
    const QSize size = r % 2 ? m_screenSize.transposed() : m_screenSize;
    if (output)
        output->setCurrentMode(r % 2 ? m_rotatedMode : m_normalMode);
    // Each toplevel is told the turned screen size, 1080x1920 for a 1920x1080 screen at 1 or 3,
    // and keeps the states it had.
    for (OrdaneView* v : qAsConst(m_views))
        if (QWaylandXdgToplevel* top = v->toplevel())
            top->sendConfigure(size, top->states());
    // Stored before updateCursor(), which reads it to turn the image and the hotspot.
    m_rotation = r;
    updateCursor();
}

void Ordane::onCursorSurfaceRequest(QWaylandSurface* surface, int hotspotX, int hotspotY)
{
    if (surface != m_cursorView.surface()) {
        if (m_cursorView.surface())
            disconnect(m_cursorView.surface(), &QWaylandSurface::redraw, this, &Ordane::updateCursor);
        if (!surface)
            return;
        // Follows later commits of the new surface, so an image that arrives after the request, or
        // an animated one, still reaches the window.
        connect(surface, &QWaylandSurface::redraw, this, &Ordane::updateCursor);
        m_cursorView.setSurface(surface);
    } else if (!surface) {
        return;
    }
    // The hotspot belongs to the request even when the image comes later.
    m_cursorHotspotX = hotspotX;
    m_cursorHotspotY = hotspotY;
    if (surface->hasContent())
        updateCursor();
}

void Ordane::updateCursor()
{
    // Takes the newest committed buffer first; without this the cursor would show the previous
    // image.
    m_cursorView.advance();
    const QImage image = m_cursorView.currentBuffer().image();
    if (!image.isNull() && m_window) {
        const int w = image.width(), h = image.height();
        const int hx = m_cursorHotspotX, hy = m_cursorHotspotY;
        QTransform turn;
        turn.rotate(m_rotation * 90);
        const QPixmap pixmap = QPixmap::fromImage(image.transformed(turn, Qt::FastTransformation));
        QPoint hot(hx, hy);
        // The hotspot turns clockwise with the image. For one 24 wide and 32 high with its hotspot
        // at (4, 2), the results are (30, 4), (20, 30) and (2, 20) for rotations 1 to 3.
        switch (m_rotation) {
        case 1: hot = QPoint(h - hy, hx); break;
        case 2: hot = QPoint(w - hx, h - hy); break;
        case 3: hot = QPoint(hy, w - hx); break;
        default: break;
        }
        m_window->applyCursor(QCursor(pixmap, hot.x(), hot.y()));
    }
#ifdef TVX_HAVE_CURSOR_ROTATION
    if (QInputDeviceManager* idm = QGuiApplicationPrivate::inputDeviceManager())
        idm->setCursorRotation(m_rotation * 90);
#endif
}

void Ordane::closeClients()
{
    // Works on a list of its own, because closing a client takes it out of the compositor's.
    const auto connected = clients();
    for (QWaylandClient* c : connected)
        c->close();
}

// Gives the longest wait still open among the views being mapped, or 0 when there is none. A view
// 30 ms into its mapping outlasts one at 80 ms; negative times and those past the limit do not
// count.
int Ordane::mappingHoldLeft() const
{
    qint64 left = 0;
    for (const OrdaneView* v : m_views) {
        const qint64 t = v->mappingFor();
        if (t >= 0 && t < scmMappingHoldMs)
            left = std::max(left, scmMappingHoldMs - t);
    }
    return static_cast<int>(left);
}

// Belongs before a frame is drawn, with sendFrameCallbacks() after it: the callbacks tell clients
// that they may draw their next frame.
void Ordane::startFrame()
{
    if (QWaylandOutput* out = defaultOutput())
        out->frameStarted();
}

void Ordane::sendFrameCallbacks()
{
    if (QWaylandOutput* out = defaultOutput())
        out->sendFrameCallbacks();
}
