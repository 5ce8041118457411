#include "BootLogo.h"

#include "RegularFile.h"

#include <QBuffer>
#include <QImageReader>

#include <zlib.h>

#include <vector>

namespace bootlogo {

namespace {

bool failWith(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

QString sizeText(const QSize& s) { return QStringLiteral("%1 x %2").arg(s.width()).arg(s.height()); }

} // namespace

bool readCompressed(const QString& fileName, QByteArray* data, QString* error, qint64 maxBytes)
{
    // Only a regular file is read: a FIFO or a device at the path is
    // refused without waiting on it. Its size is checked before anything is
    // read; a file that grows while it is read is refused at the limit.
    QByteArray bytes;
    const regularfile::Result read = regularfile::readRegular(fileName, maxBytes, &bytes);
    if (!read.ok())
        return failWith(error, regularfile::describe(read, maxBytes));
    if (bytes.isEmpty())
        return failWith(error, QStringLiteral("empty file"));
    *data = std::move(bytes);
    return true;
}

bool inflate(const QByteArray& in, QByteArray* out, QString* error, qint64 maxOut)
{
    z_stream zs{};
    // 15 window bits with 32 added: a 32 KiB window, zlib or gzip header
    // detected from the stream.
    if (inflateInit2(&zs, 47) != Z_OK)
        return failWith(error, QStringLiteral("cannot start inflating"));
    QByteArray result;
    std::vector<unsigned char> buffer(kChunkBytes);
    const auto* input = reinterpret_cast<const unsigned char*>(in.constData());
    qint64 offset = 0;
    const qint64 total = in.size();
    int ret = Z_OK;
    while (ret != Z_STREAM_END && offset < total) {
        const qint64 step = qMin<qint64>(kChunkBytes, total - offset);
        zs.next_in = const_cast<unsigned char*>(input + offset);
        zs.avail_in = static_cast<uInt>(step);
        offset += step;
        do {
            zs.next_out = buffer.data();
            zs.avail_out = kChunkBytes;
            ret = ::inflate(&zs, Z_NO_FLUSH);
            switch (ret) {
            case Z_NEED_DICT:
            case Z_STREAM_ERROR:
            case Z_DATA_ERROR:
            case Z_MEM_ERROR: {
                const QString why = zs.msg ? QString::fromLatin1(zs.msg) : QStringLiteral("error %1").arg(ret);
                inflateEnd(&zs);
                return failWith(error, QStringLiteral("damaged compressed data (%1)").arg(why));
            }
            default:
                break;
            }
            const qint64 produced = kChunkBytes - zs.avail_out;
            if (result.size() + produced > maxOut) {
                inflateEnd(&zs);
                return failWith(error, QStringLiteral("inflates to more than the %1 bytes allowed").arg(maxOut));
            }
            result.append(reinterpret_cast<const char*>(buffer.data()), static_cast<int>(produced));
        } while (ret != Z_STREAM_END && zs.avail_out == 0);
    }
    inflateEnd(&zs);
    if (ret != Z_STREAM_END)
        return failWith(error, QStringLiteral("compressed data cut short"));
    *out = std::move(result);
    return true;
}

bool decodeImage(const QByteArray& bytes, const QSize& maxSize, QImage* image, QString* error)
{
    QBuffer buffer;
    buffer.setData(bytes);
    if (!buffer.open(QIODevice::ReadOnly))
        return failWith(error, QStringLiteral("cannot read the inflated data"));
    QImageReader reader(&buffer);
    if (!reader.canRead())
        return failWith(error, QStringLiteral("not an image: %1").arg(reader.errorString()));
    const QSize size = reader.size();
    if (!size.isValid())
        return failWith(error, QStringLiteral("the image's size cannot be told before decoding"));
    if (size.width() > maxSize.width() || size.height() > maxSize.height())
        return failWith(error, QStringLiteral("%1 pixels, larger than %2").arg(sizeText(size), sizeText(maxSize)));
    QImage decoded = reader.read();
    if (decoded.isNull())
        return failWith(error, QStringLiteral("the %1 image does not decode: %2")
                                   .arg(QString::fromLatin1(reader.format()), reader.errorString()));
    // A header that announced less than the decoder produced.
    if (decoded.width() > maxSize.width() || decoded.height() > maxSize.height())
        return failWith(error, QStringLiteral("%1 pixels, larger than %2")
                                   .arg(sizeText(decoded.size()), sizeText(maxSize)));
    *image = std::move(decoded);
    return true;
}

bool checkAnimation(QImageReader& reader, const QSize& maxSize, QString* error)
{
    if (!reader.canRead())
        return failWith(error, QStringLiteral("cannot read: %1").arg(reader.errorString()));
    if (!reader.supportsAnimation())
        return failWith(error, QStringLiteral("the %1 format has no animation")
                                   .arg(QString::fromLatin1(reader.format())));
    const QSize size = reader.size();
    if (size.width() < 0 || size.height() < 0)
        return failWith(error, QStringLiteral("size unknown"));
    if (size.width() > maxSize.width() || size.height() > maxSize.height())
        return failWith(error, QStringLiteral("%1 pixels, larger than %2").arg(sizeText(size), sizeText(maxSize)));
    // A GIF's frames are as large as its logical screen, which the reader
    // does not always report: read from the header.
    if (QIODevice* device = reader.device()) {
        const QByteArray head = device->peek(10);
        if (head.size() == 10 && head.startsWith("GIF8")) {
            const auto byte = [&](int i) { return static_cast<unsigned char>(head[i]); };
            const QSize screen(byte(6) | byte(7) << 8, byte(8) | byte(9) << 8);
            if (screen.width() > maxSize.width() || screen.height() > maxSize.height())
                return failWith(error, QStringLiteral("logical screen of %1 pixels, larger than %2")
                                           .arg(sizeText(screen), sizeText(maxSize)));
        }
    }
    return true;
}

qint64 gifLength(const QByteArray& bytes)
{
    const qint64 n = bytes.size();
    const auto at = [&](qint64 i) { return static_cast<unsigned char>(bytes[static_cast<int>(i)]); };
    // Header (6 bytes) and logical screen descriptor (7 bytes).
    if (n < 13 || !bytes.startsWith("GIF8"))
        return n;
    qint64 pos = 13;
    const auto colourTable = [&](unsigned char flags) {
        return (flags & 0x80) ? qint64(3) << ((flags & 0x07) + 1) : qint64(0);
    };
    pos += colourTable(at(10));
    // A chain of data sub-blocks, each led by its length, ended by a 0; false
    // when the input ends first.
    const auto skipSubBlocks = [&]() {
        while (pos < n) {
            const unsigned char len = at(pos);
            pos += 1 + len;
            if (len == 0)
                return pos <= n;
        }
        return false;
    };
    while (pos < n) {
        switch (at(pos)) {
        case 0x3B: // trailer
            return pos + 1;
        case 0x21: // extension: label, then sub-blocks
            pos += 2;
            if (!skipSubBlocks())
                return n;
            break;
        case 0x2C: // image descriptor (10 bytes), colour table, code size
            if (pos + 10 > n)
                return n;
            pos += 10 + colourTable(at(pos + 9));
            pos += 1;
            if (!skipSubBlocks())
                return n;
            break;
        default: // no block starts here: nothing further is a frame
            return pos;
        }
    }
    return n;
}

} // namespace bootlogo
