// The text the programs hand the toolkit for a style-sheet file (the
// toolkit's -stylesheet option, read without blocking), against the toolkit
// itself: what it reads in that text is what it reads in the sheet read
// from its file (every rule, declaration and value; the files it opens),
// and what a widget shows (under Xvfb) is what it shows for the file: the sheet
// folder's image, never the working folder's. Addresses with quotes,
// brackets, escapes, blanks and non-ASCII characters; folders whose names
// hold such characters.
#include "QtStyleSheetReading.h"
#include "StyleSheetText.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTextStream>

#include <unistd.h>

using tvx::test::TempDir;
using tvx::test::qtStyleSheetAddresses;
using tvx::test::qtStyleSheetReading;

namespace {

// Folders of a sheet ("/" at the end) whose names hold what a quoted
// address must escape, brackets, blanks, hex digits after backslashes,
// comment marks, line breaks and non-ASCII characters.
const char* const kFolders[] = {
    "/etc/look/",
    "/data/look and feel (2)/",
    "/data/say \"hi\"/it's/",
    "/data/back\\slash\\1f\\\\a/",
    "/data/gr\u00f6\u00dfe/\u5916\u89c2/",
    "/data/x\\\"y)(}{;/*c*/\n\r\f\t/",
};

// A literal's bytes, a NUL inside included.
template <size_t N>
QByteArray literal(const char (&text)[N])
{
    return QByteArray(text, static_cast<int>(N - 1));
}

QString decoded(const QByteArray& bytes)
{
    QTextStream in(bytes, QIODevice::ReadOnly);
    return in.readAll();
}

// The toolkit for the widget cases (on the test's X server): file names and
// sheets in UTF-8; widgets paint without OpenGL (the X server's GL driver,
// unloaded at exit, leaves an allocation the leak check cannot attribute).
struct Toolkit {
    int argc = 1;
    char name[24] = "test_stylesheet_text";
    char* argv[2] = {name, nullptr};
    bool set = [] {
        qputenv("QT_XCB_GL_INTEGRATION", "none");
        qputenv("LC_ALL", "C.UTF-8");
        return true;
    }();
    QApplication app{argc, argv};
};

bool writeImage(const QString& path, QColor colour)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QImage image(16, 16, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path, "PNG");
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && f.open(QIODevice::WriteOnly) &&
           f.write(bytes) == bytes.size();
}

// What the label draws under the application's style sheet.
QImage drawn(QLabel& label, const QString& styleSheet)
{
    qApp->setStyleSheet(styleSheet);
    QApplication::processEvents();
    return label.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The working folder for a while.
class InFolder {
public:
    explicit InFolder(const QString& path) : before_(QDir::currentPath()) { ok_ = QDir::setCurrent(path); }
    ~InFolder() { QDir::setCurrent(before_); }
    bool ok() const { return ok_; }

private:
    QString before_;
    bool ok_ = false;
};

} // namespace

// Each sheet in each folder: the toolkit reads the text handed over as it
// reads the file itself. The sheets are the places where the engine's
// reading of an address is not its plain text, and the places where
// url(...) is no address of the sheet.
TEST(StyleSheetText, ReadAsTheToolkitReadsTheFile)
{
    const struct {
        const char* what;
        QByteArray sheet;
    } rows[] = {
        {"quoted, with brackets", literal("a { b: url(\"img/logo (1).png\") } c { d: url('img/b (2).png') }")},
        {"escaped quotes", literal("a { b: url(\"say \\\"hi\\\".png\") url('it\\'s.png') url(\\\"q.png) }")},
        {"escaped blank and dot", literal("a { b: url(my\\ logo.png) url(g\\.png) url(h\\(1\\).png) }")},
        {"hex escapes (a blank after them stays)",
         literal("a { b: url(logo\\28 1\\29.png) url(\"\\000028x\\000029.png\") url(\\000075rl.png) }")},
        {"a backslash pair, before a hex digit too", literal("a { b: url(\"b\\\\g.png\") url(\"b\\\\1.png\") }")},
        {"unquoted brackets", literal("a { b: url(h(1).png) url(i[2].png) }")},
        {"blanks, comments, nothing", literal("a { b: url( e.png ) url(i/*j*/.png) url() url(\"\") url(\"s\" ) }")},
        {"line breaks", literal("a { b: url(\"l\\\nm.png\") url(n\r\n o.png) }")},
        {"non-ASCII", literal("a { b: url(\"bilder/gr\u00f6\u00dfe (1).png\") url(\u56fe/\u6807.png) }")},
        {"non-ASCII below U+0100 unquoted: the engine reads no further",
         literal("a { b: url(gr\u00f6\u00dfe.png) } c { d: url(e.png) }")},
        {"an escaped name", literal("a { b: u\\rl(k.png) u\\72l(m.png) }")},
        {"brackets closing out of turn, also before a declaration the engine skips",
         literal("x { y: url(i{x)y}z) } a { e: url(i{x)y}z); g; h: url(k) }")},
        {"an escape beyond 16 bits ends the sheet", literal("a { b: url('k (1)') } c { d: url(\\10000x) } e { f: url(l) }")},
        {"NUL in a comment", literal("a { b: url(g/*\0*/h) } c { d: url(i) }")},
        {"a plain address (wrong only in folders with quotes or backslashes)", literal("a { b: url(b.png) }")},
        // Where url(...) is no address of the sheet.
        {"a pseudo-class function", literal("QLabel:url(x) { b: url(y) } QLabel:!url(z) { c: url(w) }")},
        {"inside another function", literal("a { b: foo(url(z.png)) url(\"k.png\") }")},
        {"@import, @media, @page",
         literal("@import url(i.qss); @media screen { e { f: url(g) } } @page :first { h: url(k) } l { m: url(n) }")},
        {"after a declaration dropped, with and without !important",
         literal("a { b: #zz url(p); c: url(\"r (1)\") !important } d { e: url(s) ! x }")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QByteArray& bytes = row.sheet;
        for (const char* folderName : kFolders) {
            const QString folder = QString::fromUtf8(folderName);
            SCOPED_TRACE(folder.toStdString());
            const QString text = regularfile::styleSheetText(bytes, folder + QStringLiteral("s.qss"));
            const QString fromFile = qtStyleSheetReading(decoded(bytes), folder);
            EXPECT_EQ(qtStyleSheetReading(text).toStdString(), fromFile.toStdString()) << text.toStdString();
        }
    }
}

// A sheet read from its file shows its folder's image, whatever the
// working folder holds under the same name; the text handed over draws
// exactly what the file draws. Each row: the sheet's folder, the sheet,
// and the image file it names in that folder as the toolkit reads it.
TEST(StyleSheetText, TheSheetFoldersImagesAreShown)
{
    Toolkit toolkit;
    const struct {
        const char* folder;
        const char* address; // the url(...) term as written in the sheet
        const char* file;    // what the toolkit opens, from the sheet's folder
        bool shown;          // false: the toolkit shows no image for the file itself
    } rows[] = {
        {"look", "url(\"img/logo (1).png\")", "img/logo (1).png", true},
        {"look and feel", "url('img/b (2).png')", "img/b (2).png", true},
        {"it's (1)", "url(\"say \\\"hi\\\".png\")", "say \"hi\".png", true},
        {"gr\u00f6\u00dfe", "url('it\\'s.png')", "it's.png", true},
        {"say \"hi\"", "url(img/b.png)", "img/b.png", true},
        {"back\\slash", "url(b.png)", "b.png", true},
        {"dir\\1a \"x\" (2)", "url(\"c (3).png\")", "c (3).png", true},
        {"\u5916\u89c2", "url(logo\\28 1\\29.png)", "logo( 1).png", true},
        {"look", "url(img/my\\ logo.png)", "img/my logo.png", true},
        {"look", "url(h(1).png)", "h(1).png", true},
        {"look", "url(\"bilder/gr\u00f6\u00dfe (1).png\")", "bilder/gr\u00f6\u00dfe (1).png", true},
        {"look", "url(gr\u00f6\u00dfe.png)", "gr\u00f6\u00dfe.png", false},
    };
    TempDir base("plxsheets");
    const QString root = QString::fromStdString(base.path());
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.folder) + " " + row.address);
        const QString dir = QStringLiteral("%1/%2/%3").arg(root).arg(++n).arg(QString::fromUtf8(row.folder));
        const QString work = QStringLiteral("%1/%2/work").arg(root).arg(n);
        const QString file = QString::fromUtf8(row.file);
        const QString sheetPath = dir + QStringLiteral("/panel.qss");
        const QByteArray sheet =
            QByteArray("#probe { background-image: ") + row.address + QByteArray("; }\n");
        ASSERT_TRUE(writeFile(sheetPath, sheet));
        ASSERT_TRUE(writeImage(dir + QLatin1Char('/') + file, Qt::blue));
        ASSERT_TRUE(writeImage(work + QLatin1Char('/') + file, Qt::red)); // the working folder's
        InFolder inWork(work);
        ASSERT_TRUE(inWork.ok());
        QLabel label;
        label.setObjectName(QStringLiteral("probe"));
        label.setFixedSize(16, 16);
        label.show();
        const QImage fromFile = drawn(label, QStringLiteral("file:///") + sheetPath);
        const QImage fromText = drawn(label, regularfile::styleSheetText(sheet, sheetPath));
        qApp->setStyleSheet(QString());
        EXPECT_EQ(fromFile.pixelColor(8, 8) == QColor(Qt::blue), row.shown)
            << "the toolkit itself shows " << fromFile.pixelColor(8, 8).name().toStdString();
        EXPECT_EQ(fromText.pixelColor(8, 8).name().toStdString(), fromFile.pixelColor(8, 8).name().toStdString());
        EXPECT_TRUE(fromText == fromFile);
        // The same addresses, as the toolkit opens them.
        EXPECT_EQ(qtStyleSheetAddresses(regularfile::styleSheetText(sheet, sheetPath)),
                  qtStyleSheetAddresses(decoded(sheet), dir + QLatin1Char('/')));
    }
}
