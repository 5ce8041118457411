// One client surface as the compositor shows it: its position, the shell
// objects attached to it and the texture of its current buffer.
#pragma once

#include <QElapsedTimer>
#include <QImage>
#include <QPointF>
#include <QPointer>
#include <QSize>
#include <QWaylandView>
#include <QWaylandWlShellSurface>
#include <QWaylandXdgShell>

class QOpenGLTexture;

class OrdaneView : public QWaylandView {
    Q_OBJECT
public:
    OrdaneView();
    ~OrdaneView() override;

    // Advances to the newest committed buffer and returns its texture (null
    // when the surface has no content). Needs the window's GL context.
    QOpenGLTexture* getTexture();
    // Whether the texture of getTexture has an alpha channel that counts:
    // false for shared-memory buffers without one (XRGB), whose fourth byte
    // is undefined and must not be blended with.
    bool hasAlpha() const { return m_hasAlpha; }
    // Where a texture of shared-memory pixels stands: its size and layout.
    struct ShmStorage {
        QSize size;
        unsigned format = 0;
    };
    // Uploads 32-bit pixels into texture (made here when null) with the
    // current GL context, allocating storage when size or layout changed.
    // False when there is no context or the pixels cannot be used.
    static bool uploadShm(QOpenGLTexture*& texture, ShmStorage& storage, QImage image);

    bool isCursor() const;
    // Sum of the positions of all ancestors (popups and subsurfaces).
    QPointF parentPosition() const;
    QSize windowSize() const;
    bool isFullscreen() const;

    QPointF position() const { return m_position; }
    void setPosition(const QPointF& pos) { m_position = pos; }
    QPoint offset() const { return m_offset; }

    QWaylandWlShellSurface* wlShellSurface() const { return m_wlShellSurface; }
    QWaylandXdgToplevel* toplevel() const { return m_toplevel; }
    QWaylandXdgPopup* popup() const { return m_popup; }
    OrdaneView* parentView() const { return m_parentView; }

    void setWlShellSurface(QWaylandWlShellSurface* s) { m_wlShellSurface = s; }
    void setXdgSurface(QWaylandXdgSurface* s) { m_xdgSurface = s; }
    void setToplevel(QWaylandXdgToplevel* t) { m_toplevel = t; }
    void setPopup(QWaylandXdgPopup* p) { m_popup = p; }
    void setParentView(OrdaneView* v) { m_parentView = v; }

    // A window the client is putting on the screen: from its role until its
    // first buffer (or the end of the wait for it).
    void startMapping() { m_mapping.start(); }
    void endMapping() { m_mapping.invalidate(); }
    // Milliseconds since startMapping; -1 when not being mapped.
    qint64 mappingFor() const { return m_mapping.isValid() ? m_mapping.elapsed() : -1; }

public slots:
    void onOffsetForNextFrame(QPoint offset);
    void onXdgSetMaximized();
    void onXdgUnsetMaximized();
    void onXdgSetFullscreen(QWaylandOutput* output);
    void onXdgUnsetFullscreen();
    void onXdgShowWindowMenu(QWaylandSeat* seat, QPoint localSurfacePosition);
    void onXdgFullscreenChanged();
    void onHandleGeometryChanged();

private:
    void saveNormalGeometry();
    // Before a maximised or full-screen state: false when the view cannot
    // take one (not the surface's primary view, no toplevel or no output),
    // else the normal geometry is saved.
    bool leaveNormalState();
    // A size on the output in the surface's units (the output's scale).
    QSize inSurfaceUnits(const QSize& outputSize) const;

    QOpenGLTexture* m_texture = nullptr; // the buffer's, or m_shmTexture
    // Shared-memory buffers are uploaded into a texture of the view's own:
    // the one Qt makes for such a buffer is never freed.
    QOpenGLTexture* m_shmTexture = nullptr;
    ShmStorage m_shmStorage;
    bool m_hasAlpha = true;
    QElapsedTimer m_mapping;
    QPointF m_position;
    // Shell objects can go before the surface does (a client may drop a
    // role and keep its surface), so they are guarded.
    QPointer<QWaylandWlShellSurface> m_wlShellSurface;
    QPointer<QWaylandXdgSurface> m_xdgSurface;
    QPointer<QWaylandXdgToplevel> m_toplevel;
    QPointer<QWaylandXdgPopup> m_popup;
    QPointer<OrdaneView> m_parentView;
    QPoint m_offset;
    QSize m_normalSize{-1, -1};
    QPointF m_normalPosition;
};
