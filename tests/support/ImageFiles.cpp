/*
 * Builds image data for tests in memory: GIFs put together byte by byte, images saved through Qt,
 * and zlib or gzip streams of given bytes. A GIF passes through three stages: each pixel is mapped
 * to the nearest entry of one fixed palette, the indices are packed as LZW codes, and the codes
 * are cut into blocks that start with their length. No state is kept between calls; the results
 * are returned by value, and only the last function touches the file system.
 */
#include "ImageFiles.h"

#include <QBuffer>
#include <QFile>

#include <zlib.h>

#include <vector>

namespace tvx::test {

namespace {

QVector<QRgb> palette()
{
    // Entries 0 to 215 are the colour cube, where 5 * 51 reaches 255 exactly. The other 40 are
    // greys from black to white: entry 216 is 0, entry 235 is 19 * 255 / 39 = 124 and entry 255 is
    // 255.
    QVector<QRgb> p;
    for (int r = 0; r < 6; ++r)
        for (int g = 0; g < 6; ++g)
            for (int b = 0; b < 6; ++b)
                p << qRgb(r * 51, g * 51, b * 51);
    while (p.size() < 256) {
        const int v = (p.size() - 216) * 255 / 39;
        p << qRgb(v, v, v);
    }
    return p;
}

// Compares squared RGB distances. On a tie the lowest index wins, so black gives entry 0 of the
// cube and not the equal grey at 216.
int nearest(const QVector<QRgb>& pal, QRgb c)
{
    int best = 0;
    long bestD = -1;
    for (int i = 0; i < pal.size(); ++i) {
        const long dr = qRed(pal[i]) - qRed(c), dg = qGreen(pal[i]) - qGreen(c), db = qBlue(pal[i]) - qBlue(c);
        const long d = dr * dr + dg * dg + db * db;
        if (bestD < 0 || d < bestD) {
            bestD = d;
            best = i;
        }
    }
    return best;
}

void put16(QByteArray& out, int v)
{
    out.append(char(v & 0xff));
    out.append(char((v >> 8) & 0xff));
}

// LZW with 8-bit literals only: a clear code every 250 codes keeps every
// code 9 bits wide.
QByteArray lzw(const std::vector<unsigned char>& pixels)
{
    QByteArray bytes;
    unsigned long acc = 0;
    int bits = 0;
    // Packs codes with the lowest bit first, carrying at most 7 bits over to the next call. The
    // opening 256, for example, writes a 0x00 byte and leaves a single 1 bit in acc.
    auto put = [&](int code) {
        acc |= static_cast<unsigned long>(code) << bits;
        bits += 9;
        while (bits >= 8) {
            bytes.append(char(acc & 0xff));
            acc >>= 8;
            bits -= 8;
        }
    };
    int sinceClear = 0;
    put(256);
    for (unsigned char p : pixels) {
        // After a clear, a decoder adds one entry per code from the second code on, starting at
        // 258. 250 codes fill it up to 506, short of the 512 at which codes would grow to 10 bits.
        if (sinceClear == 250) {
            put(256);
            sinceClear = 0;
        }
        put(p);
        ++sinceClear;
    }
    put(257);
    if (bits > 0)
        bytes.append(char(acc & 0xff));
    return bytes;
}

} // namespace

QByteArray makeGif(const GifSpec& spec)
{
    const QVector<QRgb> pal = palette();
    // isEmpty() is true as soon as one side is 0 or less; the first frame's size then replaces
    // both sides.
    const QSize screen = spec.screen.isEmpty() && !spec.frames.isEmpty() ? spec.frames.first().image.size() : spec.screen;
    QByteArray out("GIF89a");
    put16(out, screen.width());
    put16(out, screen.height());
    out.append(char(0xf7)); // global table of 256 entries
    // Background colour index and pixel aspect ratio.
    out.append(char(0));
    out.append(char(0));
    for (QRgb c : pal) {
        out.append(char(qRed(c)));
        out.append(char(qGreen(c)));
        out.append(char(qBlue(c)));
    }
    if (spec.loops >= 0) {
        out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
        put16(out, spec.loops);
        out.append(char(0));
    }
    for (const GifFrame& f : spec.frames) {
        if (f.delayCs >= 0) {
            // The length is given because the literal holds a zero byte, at which an append
            // without a length would stop.
            out.append("\x21\xf9\x04\x00", 4);
            put16(out, f.delayCs);
            out.append(char(0));
            out.append(char(0));
        }
        out.append(char(0x2c));
        put16(out, f.offset.x());
        put16(out, f.offset.y());
        put16(out, f.image.width());
        put16(out, f.image.height());
        out.append(char(0));
        std::vector<unsigned char> pixels;
        pixels.reserve(static_cast<size_t>(f.image.width()) * f.image.height());
        QRgb lastColour = 0;
        int lastIndex = -1;
        for (int y = 0; y < f.image.height(); ++y)
            for (int x = 0; x < f.image.width(); ++x) {
                const QRgb c = f.image.pixel(x, y);
                // Runs of one colour reuse the last lookup, so a solid frame searches the palette
                // once. The -1 forces the first search even if that pixel equals the initial 0.
                if (lastIndex < 0 || c != lastColour) {
                    lastColour = c;
                    lastIndex = nearest(pal, c);
                }
                pixels.push_back(static_cast<unsigned char>(lastIndex));
            }
        // The LZW minimum code size; 8 makes 256 the clear code and 257 the end code, as lzw
        // writes them.
        out.append(char(8));
        const QByteArray data = lzw(pixels);
        // A block's length must fit in one byte: 600 bytes become blocks of 255, 255 and 90, and
        // the zero after the loop ends the chain.
        for (int i = 0; i < data.size(); i += 255) {
            const int n = qMin(255, data.size() - i);
            out.append(char(n));
            out.append(data.mid(i, n));
        }
        out.append(char(0));
    }
    out.append(char(0x3b));
    return out;
}

QByteArray makeSolidGif(QSize size, const QVector<QColor>& colours, int delayCs, int loops)
{
    GifSpec spec;
    spec.loops = loops;
    for (const QColor& c : colours)
        spec.frames.push_back(GifFrame{solidImage(size, c), delayCs, {0, 0}});
    return makeGif(spec);
}

QImage solidImage(QSize size, QColor colour)
{
    QImage img(size, QImage::Format_RGB32);
    img.fill(colour);
    return img;
}

QByteArray imageBytes(const QImage& image, const char* format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray compress(const QByteArray& data, Wrap wrap)
{
    // Window bits of 15 give a zlib wrapper; adding 16 makes zlib write a gzip header and trailer
    // instead.
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, wrap == Wrap::Gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
    // deflateBound needs the initialised stream and gives an upper limit for the output, so one
    // deflate call with Z_FINISH can take all the input. total_out then gives the real length.
    QByteArray out(static_cast<int>(deflateBound(&zs, static_cast<uLong>(data.size()))), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(static_cast<int>(zs.total_out));
    deflateEnd(&zs);
    return out;
}

bool writeBytes(const std::string& path, const QByteArray& data)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace tvx::test
