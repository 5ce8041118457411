#include "GifViewer.h"

#include "BootLogo.h"
#include "RegularFile.h"

#include <QBuffer>
#include <QDebug>
#include <QImageReader>
#include <QPixmap>
#include <QTimer>

#include <climits>

GifViewer::GifViewer() : QLabel(nullptr)
{
    frameTimer = new QTimer(this);
    frameTimer->stop();
    connect(frameTimer, &QTimer::timeout, this, &GifViewer::nextImage);
}

GifViewer::~GifViewer()
{
    // The timer goes with the viewer, its child.
    frameTimer->stop();
}

bool GifViewer::open(const QString& fileName, QString* error)
{
    // The file is read whole, once, bounded, without waiting on a FIFO or a
    // device at the path; the frames are decoded from memory. What follows
    // the GIF's trailer is dropped: the decoder would read on through it
    // after the last frame.
    QByteArray bytes;
    const regularfile::Result read = regularfile::readRegular(fileName, bootlogo::kMaxAnimationBytes, &bytes);
    if (!read.ok()) {
        if (error) {
            const QString why = regularfile::describe(read, bootlogo::kMaxAnimationBytes);
            *error = read.outcome == regularfile::Outcome::ReadError ? why : QStringLiteral("cannot read: ") + why;
        }
        return false;
    }
    bytes.truncate(static_cast<int>(bootlogo::gifLength(bytes)));
    if (!startReader(bytes, QByteArray(), error))
        return false;
    animation = bytes;
    return true;
}

bool GifViewer::startReader(const QByteArray& bytes, const QByteArray& format, QString* error)
{
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(bytes);
    buffer->open(QIODevice::ReadOnly);
    auto next = std::make_unique<QImageReader>(buffer.get(), format);
    if (!bootlogo::checkAnimation(*next, sizeLimit, error))
        return false;
    reader.reset();
    source = std::move(buffer);
    reader = std::move(next);
    return true;
}

bool GifViewer::setGif(const QString& fileName)
{
    QString error;
    if (!open(fileName, &error)) {
        qWarning().noquote() << "GifViewer:" << fileName + ":" << error;
        return false;
    }
    const QImage first = reader->read();
    if (first.isNull() || !withinLimit(first)) {
        qWarning().noquote() << "GifViewer:" << fileName + ":"
                             << (first.isNull() ? QStringLiteral("the first frame does not decode: ") + reader->errorString()
                                                : QStringLiteral("frames larger than the limit"));
        reader.reset();
        animation.clear();
        return false;
    }
    sourceName = fileName;
    sourceFormat = reader->format();
    animSize = reader->size();
    setPixmap(QPixmap::fromImage(first));
    frameNo = 0;
    // The file's interval after the first frame, its sign kept.
    delayMs = static_cast<quint64>(static_cast<qint64>(reader->nextImageDelay()));
    setAttribute(Qt::WA_NoSystemBackground);
    resize(animSize);
    return true;
}

void GifViewer::setDelay(unsigned long ms)
{
    if (ms != 0)
        delayMs = ms;
    else if (delayMs == 0)
        delayMs = 100;
    const auto interval = static_cast<qint64>(delayMs);
    if (interval < 1 || interval > INT_MAX) {
        // A timer cannot run at such an interval: the first frame stays.
        qWarning().noquote() << "GifViewer: frame interval" << interval << "ms out of range; the animation stands";
        frameTimer->stop();
        return;
    }
    frameTimer->setInterval(static_cast<int>(interval));
    frameTimer->start();
}

void GifViewer::pause() { frameTimer->stop(); }

bool GifViewer::withinLimit(const QImage& frame) const
{
    return frame.width() <= sizeLimit.width() && frame.height() <= sizeLimit.height();
}

int GifViewer::frameInterval() const { return frameTimer->interval(); }

bool GifViewer::isPlaying() const { return frameTimer->isActive(); }

void GifViewer::nextImage()
{
    if (sourceName.isEmpty())
        return;
    QImage frame;
    if (reader)
        frame = reader->read();
    if (!withinLimit(frame))
        frame = QImage();
    int number = frameNo + 1;
    if (frame.isNull()) {
        // After the last frame, or on a frame that does not decode: from the
        // start again, at the same interval, whatever the file's loop count.
        // The bytes read at the start are played again; the path is not
        // opened again, whatever has been put there since.
        reader.reset();
        QString error;
        if (startReader(animation, sourceFormat, &error)) {
            frame = reader->read();
            if (frame.isNull() || !withinLimit(frame)) {
                error = frame.isNull() ? QStringLiteral("the first frame does not decode: ") + reader->errorString()
                                       : QStringLiteral("frames larger than the limit");
                frame = QImage();
                reader.reset();
            }
        }
        if (frame.isNull()) {
            // The picture stays; tried again at the next frame.
            if (!rereadFailing)
                qWarning().noquote() << "GifViewer:" << sourceName + ": cannot play the animation again:" << error;
            rereadFailing = true;
            return;
        }
        number = 0;
    }
    rereadFailing = false;
    frameNo = number;
    setPixmap(QPixmap::fromImage(frame));
}
