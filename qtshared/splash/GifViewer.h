// A label that plays an animated image at one fixed frame interval, looping
// forever: after the last frame (or a frame that cannot be read) it is
// played again from its first frame. The file is read once, whole (at most
// bootlogo::kMaxAnimationBytes, only a regular file), and every loop is
// decoded from those bytes in memory, up to the GIF's trailer: whatever is
// put at the path later is not read.
#pragma once

#include <QByteArray>
#include <QLabel>
#include <QSize>
#include <QString>

#include <memory>

class QBuffer;
class QImageReader;
class QTimer;

class GifViewer : public QLabel {
    Q_OBJECT

public:
    // Larger animations are refused unless a caller allows more.
    static constexpr int kDefaultMaxSide = 4096;

    GifViewer();
    ~GifViewer() override;

    // Opens the animation and shows its first frame; true when it can be
    // played. The frame timer does not run until setDelay.
    bool setGif(const QString& fileName);
    // Sets the frame interval in milliseconds and starts the frame timer.
    // 0 keeps the interval the file gave for its first frame, or 100 ms when
    // it gave none. An interval outside 1 ms to INT_MAX ms (a negative
    // number widened) leaves the first frame standing.
    void setDelay(unsigned long ms);
    // Stops the frame timer; setDelay(0) starts it again at the same
    // interval.
    void pause();

    // The largest animation setGif accepts; checked before a frame is read.
    void setSizeLimit(const QSize& limit) { sizeLimit = limit; }
    // The animation's size as its reader reported it; (-1, -1) before setGif.
    QSize animationSize() const { return animSize; }
    // The frame interval in milliseconds; 0 until known.
    quint64 delay() const { return delayMs; }
    // Interval of the frame timer and whether it runs.
    int frameInterval() const;
    bool isPlaying() const;
    // Number of the frame shown, 0 for the first.
    int currentFrame() const { return frameNo; }

public slots:
    void nextImage();

private:
    bool open(const QString& fileName, QString* error);
    bool startReader(const QByteArray& bytes, const QByteArray& format, QString* error);
    bool withinLimit(const QImage& frame) const;

    // The file's bytes as read by setGif, and a buffer over them with its
    // reader (which goes first) for the loop being played.
    QByteArray animation;
    std::unique_ptr<QBuffer> source;
    std::unique_ptr<QImageReader> reader;
    QString sourceName;
    QByteArray sourceFormat;
    QTimer* frameTimer = nullptr;
    QSize animSize{-1, -1};
    quint64 delayMs = 0;
    QSize sizeLimit{kDefaultMaxSide, kDefaultMaxSide};
    int frameNo = 0;
    bool rereadFailing = false;
};
