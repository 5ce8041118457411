#include "OrdaneView.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLPixelTransferOptions>
#include <QOpenGLTexture>
#include <QWaylandOutput>
#include <QWaylandSurface>

#include <cmath>

OrdaneView::OrdaneView() = default;

OrdaneView::~OrdaneView()
{
    delete m_shmTexture;
}

QOpenGLTexture* OrdaneView::getTexture()
{
    const bool newBuffer = advance();
    QWaylandBufferRef buf = currentBuffer();
    if (!buf.hasContent())
        m_texture = nullptr;
    if (!newBuffer)
        return m_texture;
    if (!buf.isSharedMemory()) {
        m_texture = buf.toOpenGLTexture(0);
        return m_texture;
    }
    // 32-bit RGB and premultiplied ARGB are B, G, R, A bytes in memory on a
    // little-endian machine and go up as they are; other formats are
    // converted.
    QImage image = buf.image();
    QOpenGLTexture::PixelFormat format = QOpenGLTexture::BGRA;
    if (Q_BYTE_ORDER != Q_LITTLE_ENDIAN ||
        (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied &&
         image.format() != QImage::Format_ARGB32)) {
        image = image.convertToFormat(QImage::Format_RGBA8888);
        format = QOpenGLTexture::RGBA;
    }
    if (image.isNull()) {
        m_texture = nullptr;
        return m_texture;
    }
    if (!m_shmTexture || m_shmTexture->width() != image.width() || m_shmTexture->height() != image.height()) {
        delete m_shmTexture;
        m_shmTexture = new QOpenGLTexture(QOpenGLTexture::Target2D);
        m_shmTexture->setSize(image.width(), image.height());
        m_shmTexture->setFormat(QOpenGLTexture::RGBA8_UNorm);
        m_shmTexture->setMinMagFilters(QOpenGLTexture::Linear, QOpenGLTexture::Linear);
        m_shmTexture->setWrapMode(QOpenGLTexture::ClampToEdge);
        m_shmTexture->allocateStorage(format, QOpenGLTexture::UInt8);
    }
    QOpenGLPixelTransferOptions options;
    options.setAlignment(4);
    options.setRowLength(image.bytesPerLine() / 4);
    m_shmTexture->setData(format, QOpenGLTexture::UInt8, image.constBits(), &options);
    m_texture = m_shmTexture;
    return m_texture;
}

bool OrdaneView::isCursor() const
{
    return surface() && surface()->isCursorSurface();
}

QPointF OrdaneView::parentPosition() const
{
    if (!m_parentView)
        return QPointF();
    return m_parentView->parentPosition() + m_parentView->position();
}

QSize OrdaneView::windowSize() const
{
    if (m_xdgSurface)
        return m_xdgSurface->windowGeometry().size();
    return surface() ? surface()->bufferSize() : QSize();
}

bool OrdaneView::isFullscreen() const
{
    return m_toplevel && m_toplevel->fullscreen();
}

void OrdaneView::onOffsetForNextFrame(QPoint offset)
{
    m_offset = offset;
    m_position += offset;
}

void OrdaneView::saveNormalGeometry()
{
    const auto states = m_toplevel->states();
    if (!states.contains(QWaylandXdgToplevel::FullscreenState) &&
        !states.contains(QWaylandXdgToplevel::MaximizedState)) {
        m_normalSize = m_xdgSurface ? m_xdgSurface->windowGeometry().size() : QSize();
        m_normalPosition = m_position;
    }
}

static QSize roundedSize(const QSizeF& s)
{
    return QSize(static_cast<int>(std::lround(s.width())), static_cast<int>(std::lround(s.height())));
}

void OrdaneView::onXdgSetMaximized()
{
    if (!isPrimary() || !m_toplevel || !output())
        return;
    saveNormalGeometry();
    m_toplevel->sendMaximized(roundedSize(QSizeF(output()->availableGeometry().size()) / output()->scaleFactor()));
}

void OrdaneView::onXdgSetFullscreen(QWaylandOutput*)
{
    if (!isPrimary() || !m_toplevel || !output())
        return;
    saveNormalGeometry();
    m_toplevel->sendFullscreen(roundedSize(QSizeF(output()->geometry().size()) / output()->scaleFactor()));
}

void OrdaneView::onXdgUnsetMaximized()
{
    if (isPrimary() && m_toplevel)
        m_toplevel->sendUnmaximized(m_normalSize);
}

void OrdaneView::onXdgUnsetFullscreen()
{
    if (isPrimary() && m_toplevel)
        m_toplevel->sendUnmaximized(m_normalSize);
}

void OrdaneView::onXdgShowWindowMenu(QWaylandSeat*, QPoint localSurfacePosition)
{
    qDebug() << "OrdaneView: window menu requested at" << localSurfacePosition;
}

void OrdaneView::onXdgFullscreenChanged()
{
    if (!m_toplevel)
        return;
    if (m_toplevel->fullscreen()) {
        if (output())
            m_position = output()->geometry().topLeft() + output()->position();
    } else {
        m_position = m_normalPosition;
    }
}

void OrdaneView::onHandleGeometryChanged()
{
    if (!m_popup)
        return;
    if (!output()) {
        qWarning("XdgPopupV6: popup item without output");
        return;
    }
    QPointF parentTopLeft;
    if (QWaylandXdgSurface* parent = m_popup->parentXdgSurface())
        parentTopLeft = parent->windowGeometry().topLeft();
    const float scale = static_cast<float>(output()->scaleFactor());
    const float x = (static_cast<float>(parentTopLeft.x()) + static_cast<float>(m_popup->unconstrainedPosition().x())) * scale;
    const float y = (static_cast<float>(parentTopLeft.y()) + static_cast<float>(m_popup->unconstrainedPosition().y())) * scale;
    m_position = QPointF(std::lround(x), std::lround(y));
}
