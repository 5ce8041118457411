// The panel's boot-logo files: a compressed static logo (one zlib or gzip
// stream around an image) and an animation. Reading is bounded: the
// compressed and the inflated sizes have limits, and an image's size is read
// from its header and checked before any pixel is decoded.
// Shared by every program that shows the boot logo; needs QtGui and zlib only.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

class QImageReader;

namespace bootlogo {

// Room for a 32-bit bitmap of a 3840 x 2160 screen with its headers.
inline constexpr qint64 kMaxCompressedBytes = 32LL << 20;
inline constexpr qint64 kMaxInflatedBytes = 32LL << 20;
// The animation file is read whole into memory, at most this many bytes.
inline constexpr qint64 kMaxAnimationBytes = 32LL << 20;
// Input and output steps of the inflation.
inline constexpr int kChunkBytes = 32768;

// Reads a compressed logo file whole. A missing, unreadable or empty file,
// anything but a regular file at the path (a FIFO is not waited on), or a
// file larger than maxBytes, is an error.
bool readCompressed(const QString& fileName, QByteArray* data, QString* error,
                    qint64 maxBytes = kMaxCompressedBytes);

// Inflates the first zlib or gzip stream of `in` (the header kind is
// detected); bytes after its end are ignored. A damaged or cut stream, or
// one that inflates to more than maxOut bytes, is an error.
bool inflate(const QByteArray& in, QByteArray* out, QString* error, qint64 maxOut = kMaxInflatedBytes);

// Decodes an image in any format the toolkit recognises from the content.
// Its size is read first: an image whose size cannot be told, or that is
// wider or higher than maxSize, is not decoded. An image that does not
// decode is an error.
bool decodeImage(const QByteArray& bytes, const QSize& maxSize, QImage* image, QString* error);

// Checks an animation before its first frame is read: readable, of a format
// with animation, of a known size no wider or higher than maxSize (for a
// GIF also its logical screen, the size of every decoded frame).
bool checkAnimation(QImageReader& reader, const QSize& maxSize, QString* error);

// The number of bytes of a GIF's own blocks, up to and with its trailer, or
// up to where its block structure breaks: what follows is not read by the
// decoder (the toolkit's GIF reader reads on to the end of its input after
// the last frame). The whole size for bytes that are no GIF or whose last
// block is cut short.
qint64 gifLength(const QByteArray& bytes);

} // namespace bootlogo
