// The boot-logo files on arbitrary bytes. An even first byte: the rest is a
// compressed logo, inflated with a small limit and decoded for a small
// screen. An odd one: the rest is an animation, cut after its GIF trailer,
// checked and then read frame by frame. Nothing may crash or allocate beyond
// the limits; what is accepted keeps them.
#include "BootLogo.h"

#include <QBuffer>
#include <QImageReader>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

const QSize kScreen(320, 240);
constexpr qint64 kMaxInflated = 1 << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray input(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    if ((data[0] & 1) == 0) {
        QByteArray inflated;
        QString error;
        if (!bootlogo::inflate(input, &inflated, &error, kMaxInflated)) {
            if (error.isEmpty())
                std::abort();
            return 0;
        }
        if (inflated.size() > kMaxInflated)
            std::abort();
        QImage image;
        if (bootlogo::decodeImage(inflated, kScreen, &image, &error) &&
            (image.isNull() || image.width() > kScreen.width() || image.height() > kScreen.height()))
            std::abort();
        return 0;
    }
    const qint64 kept = bootlogo::gifLength(input);
    if (kept < 0 || kept > input.size())
        std::abort();
    QBuffer buffer;
    buffer.setData(input.left(static_cast<int>(kept)));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QString error;
    if (!bootlogo::checkAnimation(reader, kScreen, &error))
        return 0;
    for (int i = 0; i < 16; ++i) {
        const QImage frame = reader.read();
        if (frame.isNull())
            break;
        if (frame.width() > kScreen.width() || frame.height() > kScreen.height())
            std::abort();
    }
    return 0;
}
