// The compositor: serves wl_shell and xdg-shell, keeps one view per client
// surface in stacking order (first = bottom), decides keyboard focus, hands
// pointer and touch input to the seat and switches the output between its
// normal and its rotated mode.
#pragma once

#include <QList>
#include <QPointer>
#include <QSize>
#include <QWaylandCompositor>
#include <QWaylandOutputMode>
#include <QWaylandView>
#include <QWaylandWlShellSurface>

class OrdaneView;
class OrdaneWin;
class QMouseEvent;
class QTouchEvent;
class QWaylandClient;
class QWaylandOutput;
class QWaylandSeat;
class QWaylandSurface;
class QWaylandWlShell;
class QWaylandXdgPopup;
class QWaylandXdgShell;
class QWaylandXdgSurface;
class QWaylandXdgToplevel;

class Ordane : public QWaylandCompositor {
    Q_OBJECT
public:
    explicit Ordane(OrdaneWin* window);
    ~Ordane() override;

    void create() override;

    // Quarter turns 0 to 3; other values are ignored.
    void setRotation(unsigned rotation);
    unsigned rotation() const { return static_cast<unsigned>(m_rotation); }
    unsigned screenWidth() const { return m_screenSize.width() < 0 ? 0u : static_cast<unsigned>(m_screenSize.width()); }
    unsigned screenHeight() const { return m_screenSize.height() < 0 ? 0u : static_cast<unsigned>(m_screenSize.height()); }

    OrdaneView* findView(const QWaylandSurface* surface) const;
    QList<OrdaneView*> views() const { return m_views; }
    void raise(OrdaneView* view);

    void handleMouseEvent(OrdaneView* view, QMouseEvent* event);
    void handleTouchEvent(OrdaneView* view, QTouchEvent* event);
    void handleDrag(OrdaneView* view, QMouseEvent* event);
    void handleResize(OrdaneView* view, const QSize& initialSize, const QPoint& delta, int edge);
    void closePopups();
    QWaylandClient* popupClient() const;
    // Milliseconds a frame due now should still wait for the first buffer of
    // a window being put on the screen (at most scmMappingHoldMs after its
    // role); 0 when none is awaited.
    int mappingHoldLeft() const;
    static constexpr int scmMappingHoldMs = 16;

    void startFrame();
    void sendFrameCallbacks();
    // Disconnects every client; their views go with their surfaces. Runs
    // with the output's GL context current, so textures are freed in it.
    void closeClients();

signals:
    void startMove();
    void startResize(int edge, bool anchored);
    void dragStarted(OrdaneView* pDragIcon);

public slots:
    void triggerRender();

private slots:
    void surfaceHasContentChanged();
    void viewSurfaceDestroyed();
    void onStartMove();
    void onWlStartResize(QWaylandSeat* seat, QWaylandWlShellSurface::ResizeEdge edges);
    void onXdgStartResize(QWaylandSeat* seat, Qt::Edges edges);
    void startDrag();
    void onSurfaceCreated(QWaylandSurface* pSurface);
    void onWlShellSurfaceCreated(QWaylandWlShellSurface* pWlShellSurface);
    void onXdgSurfaceCreated(QWaylandXdgSurface* pXdgSurface);
    void onXdgToplevelCreated(QWaylandXdgToplevel* pToplevel, QWaylandXdgSurface* pXdgSurface);
    void onXdgPopupCreated(QWaylandXdgPopup* pPopup, QWaylandXdgSurface* pXdgSurface);
    void onSetTransient(QWaylandSurface* pParentSurface, QPoint relativeToParent, bool inactive);
    void onSetPopup(QWaylandSeat* pSeat, QWaylandSurface* pParent, QPoint relativeToParent);
    void onSubsurfaceChanged(QWaylandSurface* pChild, QWaylandSurface* pParent);
    void onSubsurfacePositionChanged(QPoint position);
    void onCursorSurfaceRequest(QWaylandSurface* surface, int hotspotX, int hotspotY);
    void updateCursor();

private:
    void centre(OrdaneView* view);
    void placeNextToParent(QWaylandSurface* shellSurface, QWaylandSurface* parent, QPoint relativeToParent);
    QWaylandOutput* windowOutput();

    QPointer<OrdaneWin> m_window;
    QList<OrdaneView*> m_views;
    QWaylandWlShell* m_wlShell = nullptr;
    QWaylandXdgShell* m_xdgShell = nullptr;
    QWaylandView m_cursorView;
    int m_cursorHotspotX = 0;
    int m_cursorHotspotY = 0;
    QSize m_screenSize{-1, -1};
    int m_rotation = 0;
    QWaylandOutputMode m_normalMode;
    QWaylandOutputMode m_rotatedMode;
};
