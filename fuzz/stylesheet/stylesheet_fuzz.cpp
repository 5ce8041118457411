// A style-sheet file's bytes through the text the programs give the
// toolkit. Nothing may crash; the text never begins as a file name would
// (the toolkit would open that file); addresses made absolute stay so (a
// second pass changes nothing); a sheet without "url(" keeps its text.
#include "StyleSheetText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const QString path = QStringLiteral("/etc/panel/look/sheet.qss");
    const QString text = regularfile::styleSheetText(bytes, path);
    if (text.startsWith(QLatin1String("file:///")))
        std::abort();
    if (regularfile::absoluteUrls(text, QStringLiteral("/etc/panel/look/")) != text)
        std::abort();
    if (!text.contains(QLatin1String("url("))) {
        QTextStream in(bytes, QIODevice::ReadOnly);
        QString plain = in.readAll();
        if (plain.startsWith(QLatin1String("file:///")))
            plain.prepend(QLatin1Char('\n'));
        if (plain != text)
            std::abort();
    }
    return 0;
}
