/*
 * Turns a client's committed buffers into GL textures and answers its shell requests for size and
 * place. getTexture() advances the view, then either takes the texture the buffer provides or
 * copies shared-memory pixels through uploadShm(), so it needs a current GL context. The maximise
 * and full-screen slots go through leaveNormalState(), which records the normal size and position
 * before the client is told its new size. The unset slots send that size back, and
 * onXdgFullscreenChanged() restores the position once the toplevel's state has changed.
 */
#include "OrdaneView.h"

#include <QDebug>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLTexture>
#include <QWaylandOutput>
#include <QWaylandSurface>

#include <cmath>

namespace {

// Not in every GL header (GL ES names them with _EXT; the values agree).
constexpr GLenum kGlBgra = 0x80E1;            // GL_BGRA, GL_BGRA_EXT
constexpr GLenum kGlUnpackRowLength = 0x0CF2; // GL_UNPACK_ROW_LENGTH(_EXT)

} // namespace

OrdaneView::OrdaneView() = default;

OrdaneView::~OrdaneView()
{
    // m_texture is left alone: it is either this same object or one that belongs to the client's
    // buffer.
    delete m_shmTexture;
}

QOpenGLTexture* OrdaneView::getTexture()
{
    // Must come before currentBuffer(): advancing is what makes the newest commit the current one.
    // False means nothing newer was committed.
    const bool newBuffer = advance();
    QWaylandBufferRef buf = currentBuffer();
    // A surface that lost its content drops the cached pointer too, so its last picture is not
    // drawn again.
    if (!buf.hasContent())
        m_texture = nullptr;
    if (!newBuffer)
        return m_texture;
    if (!buf.isSharedMemory()) {
        m_hasAlpha = true;
        m_texture = buf.toOpenGLTexture(0);
        return m_texture;
    }
    QImage image = buf.image();
    // Asked of the client's own format here, because uploadShm() may convert its copy to RGBA,
    // which would report alpha even for XRGB.
    m_hasAlpha = image.hasAlphaChannel();
    if (!uploadShm(m_shmTexture, m_shmStorage, image)) {
        // m_shmTexture may still hold the previous picture; returning null leaves the view undrawn
        // until its next buffer instead of showing old pixels.
        m_texture = nullptr;
        return m_texture;
    }
    m_texture = m_shmTexture;
    return m_texture;
}

bool OrdaneView::uploadShm(QOpenGLTexture*& texture, ShmStorage& storage, QImage image)
{
    QOpenGLContext* ctx = QOpenGLContext::currentContext();
    if (!ctx || image.isNull())
        return false;
    QOpenGLFunctions* f = ctx->functions();
    const bool es = ctx->isOpenGLES();
    // 32-bit RGB and (premultiplied) ARGB are B, G, R, A bytes in memory on
    // a little-endian machine and go up as they are; other formats, and
    // these where GL ES cannot take BGRA, are converted.
    const bool bgra = !es || ctx->hasExtension(QByteArrayLiteral("GL_EXT_texture_format_BGRA8888"));
    GLenum format = kGlBgra;
    if (Q_BYTE_ORDER != Q_LITTLE_ENDIAN || !bgra ||
        (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied &&
         image.format() != QImage::Format_ARGB32)) {
        // Premultiplied pixels stay premultiplied and are only reordered; RGB32 gets an alpha of
        // 255.
        image = image.convertToFormat(image.format() == QImage::Format_ARGB32_Premultiplied
                                          ? QImage::Format_RGBA8888_Premultiplied
                                          : QImage::Format_RGBA8888);
        format = GL_RGBA;
        if (image.isNull())
            return false;
    }
    // Rows longer than the width need GL_UNPACK_ROW_LENGTH, which GL ES 2
    // lacks: there the rows are packed first.
    int rowPixels = image.bytesPerLine() / 4;
    // With four bytes a pixel, a stride of 1024 gives rowPixels 256. At a width of 250 the copy
    // packs the rows to 1000 bytes and rowPixels becomes 250.
    if (rowPixels != image.width() && es && ctx->format().majorVersion() < 3) {
        image = image.copy();
        rowPixels = image.bytesPerLine() / 4;
    }
    if (!texture) {
        texture = new QOpenGLTexture(QOpenGLTexture::Target2D);
        if (!texture->create()) {
            delete texture;
            texture = nullptr;
            return false;
        }
        // A new texture has no storage yet. The reset record matches no image, so the branch below
        // allocates with glTexImage2D before anything uses glTexSubImage2D.
        storage = ShmStorage();
    }
    texture->bind();
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (rowPixels != image.width())
        f->glPixelStorei(kGlUnpackRowLength, rowPixels);
    if (storage.size != image.size() || storage.format != format) {
        // The storage takes the pixels' own layout (chosen from the format
        // given here), so the upload is a copy, not a conversion of every
        // pixel. Drawn at its own size whatever the rotation, texel on
        // pixel: the nearest texel is the exact one and the simplest to
        // sample.
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // GL ES wants the internal format to equal the pixel format here, while desktop GL takes
        // GL_RGBA for both layouts.
        f->glTexImage2D(GL_TEXTURE_2D, 0, GLint(es ? format : GL_RGBA), image.width(), image.height(), 0, format,
                        GL_UNSIGNED_BYTE, image.constBits());
        storage.size = image.size();
        storage.format = format;
    } else {
        f->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width(), image.height(), format, GL_UNSIGNED_BYTE,
                           image.constBits());
    }
    // The row length is context state: left set, it would skew later uploads made by other code in
    // this context.
    if (rowPixels != image.width())
        f->glPixelStorei(kGlUnpackRowLength, 0);
    texture->release();
    return true;
}

bool OrdaneView::isCursor() const
{
    return surface() && surface()->isCursorSurface();
}

QPointF OrdaneView::parentPosition() const
{
    if (!m_parentView)
        return QPointF();
    // The view's own position is not included. A grandparent at (100, 50) and a parent at (10, 20)
    // give (110, 70).
    return m_parentView->parentPosition() + m_parentView->position();
}

QSize OrdaneView::windowSize() const
{
    // Window geometry leaves out what the client draws around its window, such as shadows; other
    // surfaces count their whole buffer.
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
    // Also kept by itself, since a drag icon is placed at the pointer plus offset() on each move.
    m_offset = offset;
    m_position += offset;
}

void OrdaneView::saveNormalGeometry()
{
    // Needs m_toplevel, which leaveNormalState() has checked. Going from maximised to full screen
    // keeps the values saved earlier, so the maximised size never becomes the normal one.
    const auto states = m_toplevel->states();
    if (!states.contains(QWaylandXdgToplevel::FullscreenState) &&
        !states.contains(QWaylandXdgToplevel::MaximizedState)) {
        m_normalSize = m_xdgSurface ? m_xdgSurface->windowGeometry().size() : QSize();
        m_normalPosition = m_position;
    }
}

bool OrdaneView::leaveNormalState()
{
    if (!isPrimary() || !m_toplevel || !output())
        return false;
    saveNormalGeometry();
    return true;
}

QSize OrdaneView::inSurfaceUnits(const QSize& outputSize) const
{
    // At a scale of 2, 1920x1080 becomes 960x540; a fraction is rounded to the nearest unit.
    const QSizeF s = QSizeF(outputSize) / output()->scaleFactor();
    return QSize(static_cast<int>(std::lround(s.width())), static_cast<int>(std::lround(s.height())));
}

void OrdaneView::onXdgSetMaximized()
{
    if (leaveNormalState())
        m_toplevel->sendMaximized(inSurfaceUnits(output()->availableGeometry().size()));
}

void OrdaneView::onXdgSetFullscreen(QWaylandOutput*)
{
    // The output the client names is not used: the view takes the full size of its own, not the
    // available area as when maximised.
    if (leaveNormalState())
        m_toplevel->sendFullscreen(inSurfaceUnits(output()->geometry().size()));
}

void OrdaneView::onXdgUnsetMaximized()
{
    if (isPrimary() && m_toplevel)
        m_toplevel->sendUnmaximized(m_normalSize);
}

void OrdaneView::onXdgUnsetFullscreen()
{
    // Both states end in the normal size.
    onXdgUnsetMaximized();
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
    // The popup's position counts from the parent's window geometry, so the geometry's corner is
    // added to count from the parent surface. A corner at (10, 10), a popup at (5, 20) and a scale
    // of 2 give (30, 60).
    if (QWaylandXdgSurface* parent = m_popup->parentXdgSurface())
        parentTopLeft = parent->windowGeometry().topLeft();
    const float scale = static_cast<float>(output()->scaleFactor());
    const float x = (static_cast<float>(parentTopLeft.x()) + static_cast<float>(m_popup->unconstrainedPosition().x())) * scale;
    const float y = (static_cast<float>(parentTopLeft.y()) + static_cast<float>(m_popup->unconstrainedPosition().y())) * scale;
    m_position = QPointF(std::lround(x), std::lround(y));
}
