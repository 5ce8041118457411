// A style-sheet file's bytes through the text the programs give the
// toolkit, checked against the toolkit's own parser: the text read as a
// sheet handed over (no folder) is read exactly as the file's text read as
// a sheet from its file (the file's folder) — same rules, selectors,
// declarations and values, the same addresses opened — also when the
// folder's name holds quotes, backslashes, parentheses, blanks, hex digits
// or non-ASCII. Besides: nothing crashes; the text never begins as a file
// name would (the toolkit would open that file); a second pass changes
// nothing.
#include "QtStyleSheetReading.h"
#include "StyleSheetText.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// The folder comes from the input's first byte, so that each input is
// tried in one folder and the corpus covers them all.
const char* const kFolders[] = {
    "/etc/panel/look/",
    "/etc/panel/look and feel (2)/",
    "/data/say \"hi\"/it's/",
    "/data/back\\slash\\1f\\\\a/",
    "/data/gr\u00f6\u00dfe/\u5916\u89c2/",
    "/data/x\\\"y)(}{;/*c*/\n\r\f\t/",
};

void mismatch(const QString& text, const QString& sheet, const QString& fromFile, const QString& fromText)
{
    std::fprintf(stderr, "sheet:\n%s\ntext given:\n%s\nread from the file:\n%s\nread from the text:\n%s\n",
                 qPrintable(sheet), qPrintable(text), qPrintable(fromFile), qPrintable(fromText));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parser's warnings (unknown colours) are no finding.
    static const QtMessageHandler quiet = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    (void)quiet;
    if (size == 0)
        return 0;
    const QString folder =
        QString::fromUtf8(kFolders[data[0] % (sizeof kFolders / sizeof kFolders[0])]);
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
    const QString path = folder + QStringLiteral("sheet.qss");
    const QString text = regularfile::styleSheetText(bytes, path);
    if (text.startsWith(QLatin1String("file:///")))
        std::abort();
    QTextStream in(bytes, QIODevice::ReadOnly);
    const QString sheet = in.readAll();
    const QString fromFile = tvx::test::qtStyleSheetReading(sheet, folder);
    const QString fromText = tvx::test::qtStyleSheetReading(text);
    if (fromFile != fromText)
        mismatch(text, sheet, fromFile, fromText);
    if (regularfile::absoluteUrls(text, folder) != text)
        std::abort();
    return 0;
}
