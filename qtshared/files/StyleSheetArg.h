// The toolkit's own style-sheet option (-stylesheet <path>, -stylesheet=<path>,
// also with two dashes). The application object takes it out of the command
// line as it always has, so the programs' own parsers and the toolkit's
// other options see the same arguments as ever; but the toolkit would open
// the file at its path the first time a widget is styled, and a FIFO there
// held the program for good. applyStyleSheetOption(), called once the
// application object exists and before any widget does, reads that file
// instead with the non-blocking reader (a regular file of at most
// kMaxStyleSheetBytes; a FIFO, a device, a folder, a file whose read would
// wait or a larger one is refused with a warning, and the default look is
// kept) and gives the toolkit its text, read as the toolkit would read it
// (StyleSheetText.h). Header-only, beside RegularFile.h; needs Qt Widgets.
#pragma once

#include "RegularFile.h"
#include "StyleSheetText.h"

#include <QApplication>
#include <QDebug>
#include <QLatin1String>
#include <QString>

namespace regularfile {

inline constexpr qint64 kMaxStyleSheetBytes = 1 << 20;

// who names the program in the warning ("Plumex").
inline void applyStyleSheetOption(const QString& who)
{
    // What the toolkit keeps of the option: "file:///" and the path given.
    const QLatin1String kFromOption("file:///");
    const QString given = qApp->styleSheet();
    if (!given.startsWith(kFromOption))
        return;
    const QString path = given.mid(kFromOption.size());
    QByteArray bytes;
    const Result read = readRegular(path, kMaxStyleSheetBytes, &bytes);
    if (!read.ok()) {
        qWarning().noquote() << who + QLatin1String(": style sheet") << path + QLatin1Char(':')
                             << describe(read, kMaxStyleSheetBytes) + QLatin1String("; the default look is kept");
        qApp->setStyleSheet(QString());
        return;
    }
    qApp->setStyleSheet(styleSheetText(bytes, path));
}

} // namespace regularfile
