// Image files for the boot-logo tests, made in the test: animated GIFs
// (frames of one colour each, with delays, loop count and a logical screen
// of any size), BMP images and their zlib or gzip streams.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QVector>

#include <string>

namespace tvx::test {

struct GifFrame {
    QImage image;          // drawn with the palette's nearest colours
    int delayCs = -1;      // hundredths of a second; -1: no control block
    QPoint offset{0, 0};
};

struct GifSpec {
    QSize screen;          // logical screen; the first frame's size when empty
    QVector<GifFrame> frames;
    int loops = -1;        // -1: no loop extension (one run); 0: forever
};

// A GIF89a file with a 256-colour global palette (6x6x6 cube and greys).
QByteArray makeGif(const GifSpec& spec);
// Frames of one colour each.
QByteArray makeSolidGif(QSize size, const QVector<QColor>& colours, int delayCs, int loops = 0);

QByteArray imageBytes(const QImage& image, const char* format);
QImage solidImage(QSize size, QColor colour);

enum class Wrap { Gzip, Zlib };
QByteArray compress(const QByteArray& data, Wrap wrap = Wrap::Gzip);

bool writeBytes(const std::string& path, const QByteArray& data);

} // namespace tvx::test
