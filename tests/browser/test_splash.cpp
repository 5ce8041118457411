// The boot-logo screen and the animated-image viewer, without a web engine:
// the compressed-logo table (gzip and zlib streams, BMP and other images,
// broken, cut, oversized and inflating files), the animation's fit on the
// screen, its frame interval and loop, the browser's start screens, and
// the hide key with a screenshot under Xvfb.
#include "BlockingFileAt.h"
#include "BootLogo.h"
#include "FifoAt.h"
#include "GifViewer.h"
#include "GuiTestSupport.h"
#include "ImageFiles.h"
#include "MessageLog.h"
#include "SplashScreen.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QGraphicsPixmapItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QScreen>
#include <QSignalSpy>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace tvx::test;
using namespace browsertest;

namespace {


// Fills in a wait of 10000 ms for spinUntil, so the waits on frame timers, the X server and the
// key event below give only their condition.
bool spin(const std::function<bool()>& cond, int ms = 10000)
{
    return tvx::test::spinUntil(cond, ms);
}

// The expected messages ("larger than 800 x 480") and the edge cases (801 x 480, position 600,380)
// are worked out from this size; change it and those rows must change with it.
const QSize kScreen(800, 480);

// Picks items by dynamic_cast, so objects of a derived class count as well. The pointers still
// belong to the scene and are good only while the SplashScreen of the case lives.
template <class T> QList<T*> itemsOf(QGraphicsScene* scene)
{
    QList<T*> out;
    for (QGraphicsItem* i : scene->items())
        if (auto* t = dynamic_cast<T*>(i))
            out << t;
    return out;
}

QByteArray bmp(QSize size, QColor colour = Qt::red) { return imageBytes(solidImage(size, colour), "BMP"); }

// A BMP header (file and info header) that announces a size and nothing else.
QByteArray bmpHeader(int width, int height, int bits = 24)
{
    // 54 bytes are the 14 of the file header and the 40 of the info header. Starting from zeros
    // leaves the compression field at 0 (plain RGB) and the fields not set below empty.
    QByteArray h(54, '\0');
    // BMP numbers are little-endian: 4000 is 0x0FA0 and goes in as A0 0F 00 00. The quint32 keeps
    // the shifts well defined whatever the sign of the int passed in.
    auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            h[at + i] = char((v >> (8 * i)) & 0xff);
    };
    h[0] = 'B';
    h[1] = 'M';
    // The file's size and, at offset 10, the start of the pixels are both 54: the pixels would
    // begin exactly where the data ends.
    put32(2, 54);
    put32(10, 54);
    put32(14, 40);
    put32(18, quint32(width));
    put32(22, quint32(height));
    // Colour planes, which the format fixes at 1. This field and the bit depth at 28 are 16 bits
    // wide; the high bytes stay zero, so one byte is enough for each.
    h[26] = 1;
    h[28] = char(bits);
    return h;
}

// A FIFO where the file is read (or a symbolic link there to one), or a
// file that fstat calls regular but whose read waits (a reader held in it
// is let go, so that the test fails instead of hanging).
enum class Special { None, Fifo, LinkToFifo, Blocking };
// Owns whatever stands at the path; at most one pointer is set, and neither for Special::None. The
// caller must keep the object for as long as the code under test may look at the path.
struct SpecialFile {
    std::unique_ptr<FifoAt> fifo;
    std::unique_ptr<BlockingFileAt> blocking;
};
// Call it once the path has been cleared or written for the case, since it puts its own file
// there. For LinkToFifo the FIFO itself gets the name with ".fifo" added and the link takes the
// path under test.
SpecialFile specialFile(Special special, const std::string& file)
{
    SpecialFile out;
    if (special == Special::Fifo)
        out.fifo = std::make_unique<FifoAt>(file);
    else if (special == Special::LinkToFifo)
        out.fifo = std::make_unique<FifoAt>(file + ".fifo", file);
    else if (special == Special::Blocking)
        out.blocking = std::make_unique<BlockingFileAt>(file, true);
    // EXPECT and not ASSERT: a failing ASSERT does a plain return, which does not compile in a
    // function that returns a value.
    if (out.fifo) {
        EXPECT_TRUE(out.fifo->ok());
    }
    if (out.blocking) {
        EXPECT_TRUE(out.blocking->ok()) << "neither tracefs nor /proc/kmsg";
    }
    return out;
}

// gtest builds a new fixture for each test, so each has its own folder. The message log is shared
// by the whole process and has to be emptied by hand, or a line from an earlier test could satisfy
// an expectation.
class Splash : public ::testing::Test {
protected:
    void SetUp() override { clearLog(); }
    std::string path(const std::string& name) const { return dir.file(name); }
    QString qpath(const std::string& name) const { return QString::fromStdString(dir.file(name)); }
    TempDir dir{"splash"};
};

} // namespace

// ---- compressed boot logo ---------------------------------------------------

TEST_F(Splash, CompressedLogoTable)
{
    // A row puts its file in place through make, whose false means the preparation itself failed;
    // special then adds what make cannot do alone, because its holder has to outlive the call.
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;
        bool shown;
        const char* log; // expected in the log line when not shown
        Special special = Special::None;
    };
    // The inner lambda holds its own copy of the bytes, as the temporaries passed in the table are
    // gone by the time the row runs.
    auto bytes = [](QByteArray b) { return [b](const std::string& p) { return writeBytes(p, b); }; };
    // Leaves the path empty for specialFile to fill; true says that nothing went wrong.
    auto nothing = [](const std::string&) { return true; };
    const QByteArray screenBmp = bmp(kScreen);
    const QByteArray gz = compress(screenBmp);
    // The limit in the messages is 32 << 20 = 33554432 bytes and applies on both sides: 33 << 20
    // zeros make a small file that inflates past it, while the sparse file is over it before
    // anything is inflated.
    const std::vector<Case> cases = {
        {"gzip BMP of the screen's size", bytes(gz), true, ""},
        {"plain zlib stream", bytes(compress(screenBmp, Wrap::Zlib)), true, ""},
        {"gzip followed by other bytes", bytes(gz + QByteArray("trailing garbage after the stream")), true, ""},
        {"PNG inside", bytes(compress(imageBytes(solidImage({40, 30}, Qt::red), "PNG"))), true, ""},
        {"one pixel wider than the screen", bytes(compress(bmp({801, 480}))), false, "801 x 480 pixels, larger than 800 x 480"},
        {"one pixel taller than the screen", bytes(compress(bmp({800, 481}))), false, "800 x 481 pixels, larger than"},
        // Refused from the header, before any pixel is decoded.
        {"header announcing 4000 x 3000", bytes(compress(bmpHeader(4000, 3000))), false,
         "4000 x 3000 pixels, larger than 800 x 480"},
        {"header announcing 30000 x 30000", bytes(compress(bmpHeader(30000, 30000))), false,
         "size cannot be told before decoding"},
        {"stream cut short", bytes(gz.left(gz.size() / 2)), false, "compressed data cut short"},
        {"empty file", bytes(QByteArray()), false, "empty file"},
        {"missing file", [](const std::string&) { return true; }, false, "cannot open"},
        {"not compressed", bytes(screenBmp), false, "damaged compressed data"},
        {"compressed text", bytes(compress("just some words, no picture")), false, "not an image"},
        {"BMP of an unknown bit depth", bytes(compress(bmpHeader(10, 10, 13) + QByteArray(400, 'x'))), false,
         "size cannot be told before decoding"},
        {"inflates beyond the limit", bytes(compress(QByteArray(33 << 20, '\0'))), false,
         "inflates to more than the 33554432 bytes allowed"},
        {"compressed file over the limit",
         [](const std::string& p) {
             // ftruncate makes a sparse file of 33554433 bytes, one over the limit, without
             // writing them to the disk.
             const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
             const bool ok = fd >= 0 && ::ftruncate(fd, (32 << 20) + 1) == 0;
             if (fd >= 0)
                 ::close(fd);
             return ok;
         },
         false, "33554433 bytes, more than the 33554432 allowed"},
        // Not waited on: refused as it is.
        {"FIFO", nothing, false, "not a regular file", Special::Fifo},
        {"symbolic link to a FIFO", nothing, false, "not a regular file", Special::LinkToFifo},
        {"regular file whose read waits", nothing, false, "cannot read: its read would wait for data",
         Special::Blocking},
        {"folder", [](const std::string& p) { return ::mkdir(p.c_str(), 0755) == 0; }, false, "not a regular file"},
        {"character device", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }, false,
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows use one path, so a line left from the row before would carry the same prefix.
        clearLog();
        // Clears what the last row left: unlink takes files, links and FIFOs but not the folder,
        // for which rmdir is there. Their results are ignored, since at least one of them fails in
        // any case.
        const std::string file = path("QXALogo.bmp.gz");
        ::unlink(file.c_str());
        ::rmdir(file.c_str());
        ASSERT_TRUE(c.make(file));
        // Not read again, but it must keep its name: an unnamed result would be destroyed at once
        // and the FIFO's owner with it. Declared before the screen, it is also destroyed after it.
        const auto fifo = specialFile(c.special, file);
        SplashScreen screen(nullptr);
        screen.setSize(kScreen);
        EXPECT_EQ(screen.setSplashImage(QString::fromStdString(file)), c.shown);
        const auto pixmaps = itemsOf<QGraphicsPixmapItem>(screen.scene());
        if (c.shown) {
            // ASSERT, because first() on an empty list is not allowed.
            ASSERT_EQ(pixmaps.size(), 1);
            EXPECT_EQ(pixmaps.first()->pos(), QPointF(0, 0));
            // A pixel is compared as well as the item's presence, so an image of the right size
            // that was never decoded would fail. (1, 1) lies inside the smallest picture shown, 40
            // x 30.
            EXPECT_EQ(pixmaps.first()->pixmap().toImage().pixelColor(1, 1), QColor(Qt::red));
            EXPECT_FALSE(screen.logoImage().isNull());
        } else {
            EXPECT_TRUE(pixmaps.isEmpty());
            // Ties the reason to the path of this row; the reason alone could come from some other
            // message.
            const QString line = QStringLiteral("SplashScreen: boot logo %1: ").arg(QString::fromStdString(file));
            EXPECT_TRUE(loggedLine(line, QString::fromLatin1(c.log))) << loggedLines().join('\n').toStdString();
        }
    }
}

// ---- animation: fit, refusals ---------------------------------------------------

TEST_F(Splash, AnimationFitsTheScreenEntirely)
{
    // At 200 x 100 the last position that fits is 800 - 200 = 600 across and 480 - 100 = 380 down,
    // which gives the edge rows below.
    ASSERT_TRUE(writeBytes(path("a.gif"), makeSolidGif({200, 100}, {Qt::blue, Qt::green}, 5)));
    struct Case {
        int x, y;
        bool shown;
    };
    // 600,380 touches both far edges and fits; one pixel more on either axis does not. With
    // INT_MAX, x + 200 leaves the range of int, so a check that adds in int could wrap to a
    // negative sum and let it pass.
    for (const Case& c : std::vector<Case>{{600, 380, true}, {601, 0, false}, {0, 381, false}, {-1, 0, false},
                                           {0, -1, false}, {INT_MAX, 0, false}, {0, 0, true}}) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        clearLog();
        SplashScreen screen(nullptr);
        screen.setSize(kScreen);
        EXPECT_EQ(screen.setSplashAnimation(qpath("a.gif"), c.x, c.y, 0), c.shown);
        if (c.shown) {
            ASSERT_NE(screen.animationViewer(), nullptr);
            ASSERT_NE(screen.animationProxy(), nullptr);
            // The proxy carries the position in the scene, while the viewer inside it carries the
            // size.
            EXPECT_EQ(screen.animationProxy()->pos(), QPointF(c.x, c.y));
            EXPECT_EQ(screen.animationViewer()->size(), QSize(200, 100));
            EXPECT_TRUE(screen.animationViewer()->isPlaying());
        } else {
            EXPECT_EQ(screen.animationViewer(), nullptr);
            EXPECT_TRUE(itemsOf<QGraphicsProxyWidget>(screen.scene()).isEmpty());
            EXPECT_TRUE(logged("does not fit the screen of 800 x 480")) << loggedLines().join('\n').toStdString();
        }
    }
}

// A refusal must leave the scene as it was, with no viewer and no proxy, and say why in a line of
// the viewer that names the file.
TEST_F(Splash, AnimationsThatCannotBePlayedAreRefused)
{
    GifSpec huge; // a 5000 x 5000 logical screen around a 1 x 1 frame
    huge.screen = QSize(5000, 5000);
    huge.frames.push_back(GifFrame{solidImage({1, 1}, Qt::blue), 5, {0, 0}});
    struct Case {
        const char* name;
        QByteArray data; // empty: no file
        const char* log;
        Special special = Special::None;
    };
    const std::vector<Case> cases = {
        {"missing", QByteArray(), "cannot read"},
        {"not animated (PNG)", imageBytes(solidImage({20, 20}, Qt::blue), "PNG"), "the png format has no animation"},
        {"garbage", QByteArray("GIF89a\x01"), "size unknown"},
        {"logical screen larger than the screen", makeGif(huge),
         "logical screen of 5000 x 5000 pixels, larger than 800 x 480"},
        {"cut after its palette", makeSolidGif({20, 20}, {Qt::blue}, 5).left(800), "size unknown"},
        // Not waited on: refused as it is.
        {"FIFO", QByteArray(), "cannot read: not a regular file", Special::Fifo},
        {"symbolic link to a FIFO", QByteArray(), "cannot read: not a regular file", Special::LinkToFifo},
        {"regular file whose read waits", QByteArray(), "cannot read: its read would wait for data",
         Special::Blocking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        const std::string file = path("b.gif");
        ::unlink(file.c_str());
        // With no data the path stays empty: that is the "missing" row itself, and for the special
        // rows specialFile fills it next.
        if (!c.data.isEmpty()) {
            ASSERT_TRUE(writeBytes(file, c.data));
        }
        const auto fifo = specialFile(c.special, file);
        SplashScreen screen(nullptr);
        screen.setSize(kScreen);
        EXPECT_FALSE(screen.setSplashAnimation(QString::fromStdString(file), 0, 0, 0));
        EXPECT_EQ(screen.animationViewer(), nullptr);
        EXPECT_TRUE(itemsOf<QGraphicsProxyWidget>(screen.scene()).isEmpty());
        EXPECT_TRUE(loggedLine(QStringLiteral("GifViewer: %1: ").arg(QString::fromStdString(file)), c.log))
            << loggedLines().join('\n').toStdString();
    }
}

// ---- animation: interval and loop -------------------------------------------------

TEST_F(Splash, FrameIntervalFromTheCallerTheFileOrTheDefault)
{
    // GIF delays count hundredths of a second, so 5 means 50 ms. The -1 is for a file that gives
    // no delay, which leads to the 100 ms row.
    ASSERT_TRUE(writeBytes(path("d5.gif"), makeSolidGif({20, 20}, {Qt::blue, Qt::green}, 5)));
    ASSERT_TRUE(writeBytes(path("none.gif"), makeSolidGif({20, 20}, {Qt::blue, Qt::green}, -1)));
    struct Case {
        const char* file;
        quint64 delay;
        int interval; // 0: not playing
    };
    // The delay is unsigned, so a -1 from the caller arrives as 18446744073709551615. INT_MAX + 1
    // = 2147483648 is the first value an int of milliseconds cannot hold. Zero means that the
    // caller leaves the choice to the file.
    const std::vector<Case> cases = {
        {"d5.gif", 0, 50},                     // the file's 5 hundredths
        {"d5.gif", 30, 30},                    // the caller's
        {"none.gif", 0, 100},                  // neither: 100 ms
        {"d5.gif", quint64(qint64(-1)), 0},    // a negative int widened: the first frame stays
        {"d5.gif", quint64(INT_MAX) + 1, 0},   // beyond a timer's range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.delay));
        SplashScreen screen(nullptr);
        screen.setSize(kScreen);
        // True for the out-of-range delays too: the animation is accepted and its first frame is
        // shown, it just does not move.
        ASSERT_TRUE(screen.setSplashAnimation(qpath(c.file), 10, 10, c.delay));
        GifViewer* v = screen.animationViewer();
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->isPlaying(), c.interval != 0);
        if (c.interval)
            EXPECT_EQ(v->frameInterval(), c.interval);
        else
            EXPECT_TRUE(logged("ms out of range; the animation stands"));
        // The timer moves the frames on by itself.
        if (c.interval) {
            // Nobody calls nextImage here, so frame 1 can be reached only through the viewer's
            // timer, which needs the event loop that spin runs.
            EXPECT_TRUE(spin([&] { return v->currentFrame() == 1; }));
        }
    }
}

// Steps the viewer by hand. setGif alone does not start it playing, so no timer moves a frame
// between a step and its check.
TEST_F(Splash, AfterTheLastFrameTheFirstAgainEvenForASingleRun)
{
    // No loop extension: the file asks for one run.
    ASSERT_TRUE(writeBytes(path("once.gif"), makeSolidGif({20, 20}, {Qt::red, Qt::green, Qt::blue}, 1, -1)));
    GifViewer v;
    ASSERT_TRUE(v.setGif(qpath("once.gif")));
    EXPECT_FALSE(v.isPlaying());
    EXPECT_EQ(v.animationSize(), QSize(20, 20));
    // The frames are one solid colour each, so a single pixel tells which of them is drawn.
    auto colour = [&] { return v.pixmap(Qt::ReturnByValue).toImage().pixelColor(5, 5); };
    EXPECT_EQ(colour(), QColor(Qt::red));
    // Starts with green because setGif already shows red as frame 0. The third step (i = 2) gives
    // (2 + 1) % 3 = 0, red again: the wrap a file with a single run would not make by itself.
    const QVector<QColor> expected = {Qt::green, Qt::blue, Qt::red, Qt::green, Qt::blue, Qt::red};
    for (int i = 0; i < expected.size(); ++i) {
        v.nextImage();
        EXPECT_EQ(v.currentFrame(), (i + 1) % 3);
        EXPECT_EQ(colour(), expected[i]) << i;
    }
}

TEST_F(Splash, AnimationReplacedWhilePlayingLoopsOnFromWhatWasRead)
{
    // Whatever is put at the path while the animation plays, the loop goes
    // on from the bytes read at the start: the path is not opened again, so
    // nothing there can hold the viewer or stop the animation.
    GifSpec huge;
    // Far above the screen's size, so this file would be turned down if the viewer opened the path
    // again.
    huge.screen = QSize(8000, 8000);
    huge.frames.push_back(GifFrame{solidImage({1, 1}, Qt::blue), 5, {0, 0}});
    struct Case {
        const char* name;
        QByteArray renamedOver; // another file renamed over the path
        Special special = Special::None;
        bool removed = false;
        bool grown = false; // to 10 GiB (sparse) in place
    };
    const std::vector<Case> cases = {
        {"removed", QByteArray(), Special::None, true},
        {"grown beyond the byte limit", QByteArray(), Special::None, false, true},
        {"another animation", makeSolidGif({20, 20}, {Qt::blue, Qt::yellow}, 1, -1)},
        {"an animation too large", makeGif(huge)},
        {"a FIFO", QByteArray(), Special::Fifo},
        {"a regular file whose read waits", QByteArray(), Special::Blocking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        const std::string file = path("playing.gif");
        ::unlink(file.c_str());
        ASSERT_TRUE(writeBytes(file, makeSolidGif({20, 20}, {Qt::red, Qt::green}, 1, -1)));
        GifViewer v;
        ASSERT_TRUE(v.setGif(QString::fromStdString(file)));
        // Moves to the last of the two frames before the path is touched, so the very next step
        // has to go round to the start, the moment at which a decoder working from the file would
        // read it anew.
        v.nextImage();
        ASSERT_EQ(v.currentFrame(), 1);
        if (c.removed)
            ::unlink(file.c_str());
        // Changes the same file in place, where a rename puts another one under the name. A
        // descriptor still open on the old file would notice this row but not the renamed ones.
        if (c.grown) {
            ASSERT_EQ(::truncate(file.c_str(), 10LL << 30), 0);
        }
        // Written beside the path and then renamed over it, so the name passes from the old file
        // to the new one in one step and the old bytes are never overwritten.
        if (!c.renamedOver.isEmpty()) {
            ASSERT_TRUE(writeBytes(path("next.gif"), c.renamedOver));
            ASSERT_EQ(::rename(path("next.gif").c_str(), file.c_str()), 0);
        }
        const auto special = specialFile(c.special, file);
        // Goes on from frame 1, so the first step gives frame 0, red. Yellow or blue here would
        // mean that the replacement had been read.
        const QVector<QColor> expected = {Qt::red, Qt::green, Qt::red, Qt::green};
        for (int i = 0; i < expected.size(); ++i) {
            v.nextImage();
            EXPECT_EQ(v.currentFrame(), i % 2) << i;
            EXPECT_EQ(v.pixmap(Qt::ReturnByValue).toImage().pixelColor(5, 5), expected[i]) << i;
        }
        // The log was emptied at the start of the row, so even a retry or a refusal that did not
        // disturb the picture would show up here.
        EXPECT_TRUE(loggedLines().filter("GifViewer").isEmpty()) << loggedLines().join('\n').toStdString();
    }
}

// Checks gifLength on bytes alone first, then plays a file with a tail to see that the viewer
// really cuts it.
TEST_F(Splash, NothingAfterTheAnimationsTrailerIsRead)
{
    // The decoder would read on through whatever follows the trailer, at
    // every loop: the viewer keeps the GIF's own blocks only.
    const QByteArray own = makeSolidGif({20, 20}, {Qt::red, Qt::green, Qt::blue}, 1, -1);
    // 0x3b is the GIF trailer, one byte long. The rows below remove or repeat it by position, so
    // they rest on it being the last byte.
    ASSERT_EQ(own.right(1), QByteArray("\x3b"));
    const QByteArray other = makeSolidGif({20, 20}, {Qt::yellow}, 1, -1);
    // Byte 10 follows the 6-byte signature and the 2-byte width and height; it holds the flags of
    // the logical screen.
    const int flags = static_cast<unsigned char>(other.at(10));
    // The top bit says that a global colour table follows, and the low three bits n give it
    // 2^(n+1) entries of 3 bytes: n = 7 makes 3 << 8 = 768, n = 1 makes 3 << 2 = 12.
    const int table = (flags & 0x80) ? 3 << ((flags & 0x07) + 1) : 0;
    // Takes what lies between the colour table and the trailer: 13 bytes of signature and screen
    // descriptor in front and 1 of trailer behind make the 14 taken off the length.
    const QByteArray otherFrame = other.mid(13 + table, other.size() - 14 - table);
    const QByteArray open = own.left(own.size() - 1);
    // kept is the length gifLength should return: up to and including the trailer, or up to the
    // first byte that starts no block. Data that is cut inside a block, or is no GIF at all, keeps
    // its full length and is left for the decoder to judge.
    struct Case {
        const char* name;
        QByteArray bytes;
        qint64 kept;
    } cases[] = {
        {"zeros after the trailer", own + QByteArray(1 << 20, '\0'), own.size()},
        {"a frame after the trailer", own + otherFrame + ";", own.size()},
        {"no trailer, then bytes that start no block", open + QByteArray(4096, '\x55'), open.size()},
        {"no trailer, nothing after", open, open.size()},
        {"cut inside a frame", own.left(own.size() - 3), own.size() - 3},
        {"no GIF", QByteArray(4096, '\0'), 4096},
        {"short", QByteArray("GIF89a"), 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bootlogo::gifLength(c.bytes), c.kept) << c.name;
    // Played from such a file: its three frames, round and round.
    ASSERT_TRUE(writeBytes(path("tail.gif"), cases[0].bytes));
    // Without the cut, the 1 MiB of zeros behind the trailer would be in the decoder's way at each
    // wrap, which the six steps below reach twice.
    GifViewer v;
    ASSERT_TRUE(v.setGif(qpath("tail.gif")));
    auto colour = [&] { return v.pixmap(Qt::ReturnByValue).toImage().pixelColor(5, 5); };
    const QVector<QColor> expected = {Qt::green, Qt::blue, Qt::red, Qt::green, Qt::blue, Qt::red};
    for (int i = 0; i < expected.size(); ++i) {
        v.nextImage();
        EXPECT_EQ(colour(), expected[i]) << i;
        EXPECT_EQ(v.currentFrame(), (i + 1) % 3) << i;
    }
}

TEST_F(Splash, AnAnimationFileBeyondTheByteLimitIsRefusedUnread)
{
    // A valid GIF followed by a tail of 10 GiB (sparse): refused by its size,
    // neither read nor played.
    ASSERT_TRUE(writeBytes(path("big.gif"), makeSolidGif({20, 20}, {Qt::red, Qt::green, Qt::blue}, 1, -1)));
    ASSERT_EQ(::truncate(path("big.gif").c_str(), 10LL << 30), 0);
    GifViewer v;
    EXPECT_FALSE(v.setGif(qpath("big.gif")));
    EXPECT_TRUE(loggedLine(QStringLiteral("GifViewer: ") + qpath("big.gif"), "more than the 33554432 allowed"))
        << loggedLines().join('\n').toStdString();
}

// ---- the browser's start screens ----------------------------------------------

TEST_F(Splash, StartScreenWithBootLogosOrTheErrorText)
{
    // 200 x 100 at the corner leaves the animation's place at 300,200 free, so the two pictures do
    // not cover each other.
    ASSERT_TRUE(writeBytes(path("logo.gz"), compress(bmp({200, 100}))));
    ASSERT_TRUE(writeBytes(path("anim.gif"), makeSolidGif({60, 40}, {Qt::blue, Qt::green}, 5)));
    ASSERT_TRUE(writeBytes(path("bad.gz"), QByteArray("not gzip")));
    struct Case {
        const char* logo;
        const char* anim;
        quint64 x;
        bool logoShown, animShown;
    };
    // The four pairings of good and bad files, then a position of 4294967306: cut to 32 bits it
    // would be 10, a place where the animation fits. It goes with the bad logo, so the error text
    // has to appear as well.
    const std::vector<Case> cases = {
        {"logo.gz", "anim.gif", 300, true, true},
        {"logo.gz", "missing.gif", 300, true, false},
        {"bad.gz", "anim.gif", 300, false, true},
        {"bad.gz", "missing.gif", 300, false, false},
        // A position beyond int is off the screen, not wrapped onto it.
        {"bad.gz", "anim.gif", (quint64(1) << 32) + 10, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.logo) + " " + c.anim + " " + std::to_string(c.x));
        SplashScreen screen(nullptr);
        plumex::StartSplash what;
        what.showBootLogo = true;
        what.logoPath = qpath(c.logo);
        what.animationPath = qpath(c.anim);
        what.x = c.x;
        what.y = 200;
        // Does the whole set-up from the description: geometry, scene rectangle, background and
        // items. The screen is not shown here, so the checks read the scene and not pixels.
        plumex::fillStartSplash(&screen, kScreen, what);
        EXPECT_EQ(screen.geometry(), QRect(QPoint(0, 0), kScreen));
        EXPECT_EQ(screen.sceneRect(), QRectF(0, 0, 800, 480));
        EXPECT_EQ(screen.scene()->backgroundBrush().color(), QColor(Qt::black));
        EXPECT_EQ(itemsOf<QGraphicsPixmapItem>(screen.scene()).size(), c.logoShown ? 1 : 0);
        EXPECT_EQ(screen.animationViewer() != nullptr, c.animShown);
        if (c.animShown) {
            EXPECT_EQ(screen.animationProxy()->pos(), QPointF(300, 200));
        }
        const auto texts = itemsOf<QGraphicsTextItem>(screen.scene());
        // One picture is enough to keep the warning away; it appears only when both have failed.
        if (c.logoShown || c.animShown) {
            EXPECT_TRUE(texts.isEmpty());
        } else {
            ASSERT_EQ(texts.size(), 1);
            EXPECT_EQ(texts.first()->toPlainText(), "Warning: Error loading boot logos!");
            EXPECT_EQ(texts.first()->defaultTextColor(), QColor(Qt::white));
            EXPECT_EQ(texts.first()->font().pointSize(), 12);
            EXPECT_EQ(texts.first()->pos(), QPointF(0, 0));
        }
    }
}

// The odd size 801 x 481 pins the rounding of the centre: (801 - 100) / 2 = 350 and (481 - 100) /
// 2 = 190, both halves dropped.
TEST_F(Splash, StartScreenWithoutBootLogosShowsTheLoadingCircleOnWhite)
{
    SplashScreen screen(nullptr);
    plumex::StartSplash what; // no boot logo: the paths are not read
    what.logoPath = qpath("never-read.gz");
    plumex::fillStartSplash(&screen, QSize(801, 481), what);
    EXPECT_EQ(screen.scene()->backgroundBrush().color(), QColor(Qt::white));
    ASSERT_NE(screen.animationViewer(), nullptr);
    EXPECT_EQ(screen.animationViewer()->animationSize(), QSize(100, 100));
    EXPECT_EQ(screen.animationProxy()->pos(), QPointF(350, 190));
    EXPECT_EQ(screen.animationViewer()->frameInterval(), 100);
    EXPECT_TRUE(itemsOf<QGraphicsPixmapItem>(screen.scene()).isEmpty());
    EXPECT_TRUE(itemsOf<QGraphicsTextItem>(screen.scene()).isEmpty());
    // The circle has its 18 frames.
    GifViewer* v = screen.animationViewer();
    // The test does not go back to the event loop between these steps, so the timer adds none of
    // its own and 18 steps end on frame 0.
    for (int i = 0; i < 18; ++i)
        v->nextImage();
    EXPECT_EQ(v->currentFrame(), 0);
}

TEST_F(Splash, ShownFullScreenAndHiddenByF11)
{
    ASSERT_TRUE(writeBytes(path("logo.gz"), compress(bmp({200, 100}, Qt::red))));
    ASSERT_TRUE(writeBytes(path("anim.gif"), makeSolidGif({60, 40}, {Qt::blue, Qt::green}, 5)));
    // The real size of the X screen and not kScreen: the window covers it, and the screenshot
    // below is measured in its pixels.
    const QSize desktop = QGuiApplication::primaryScreen()->size();
    auto screen = std::make_unique<SplashScreen>(nullptr);
    plumex::StartSplash what;
    what.showBootLogo = true;
    what.logoPath = qpath("logo.gz");
    what.animationPath = qpath("anim.gif");
    what.x = 300;
    what.y = 200;
    plumex::fillStartSplash(screen.get(), desktop, what);
    screen->resize(desktop);
    screen->showFullScreen();
    screen->raise();
    ASSERT_TRUE(spin([&] { return screen->isVisible(); }));

    // What the X server shows: the logo at the top-left corner, the
    // animation at its place, black around them.
    QImage shot;
    // Takes a new screenshot on each try, as a visible window need not be painted yet. The last
    // one stays in shot for the checks after the wait. 330,220 is the middle of the 60 x 40
    // animation; it is playing, so either colour will do.
    auto painted = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        const QColor a = shot.pixelColor(330, 220);
        return shot.pixelColor(5, 5) == QColor(Qt::red) && shot.pixelColor(195, 95) == QColor(Qt::red) &&
               (a == QColor(Qt::blue) || a == QColor(Qt::green));
    };
    ASSERT_TRUE(spin(painted)) << "logo and animation not on the screen";
    // Each point lies 5 pixels past an edge: 205 beyond the logo's width of 200, and 365,245
    // beyond the animation's corner at 360,240. A picture that was scaled or moved would cover one
    // of them.
    EXPECT_EQ(shot.pixelColor(205, 50), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(desktop.width() - 5, desktop.height() - 5), QColor(Qt::black));
    EXPECT_EQ(shot.pixelColor(365, 245), QColor(Qt::black));
    // Kept for people to look at; no check reads it back.
    shot.save(QStringLiteral(TVX_BUILD_DIR "/tests/browser/splash-bootlogo.png"));

    // The screen asks its owner to hide it; it does not hide itself.
    QSignalSpy hideAsked(screen.get(), &SplashScreen::hideSplashScreen);
    // Under X11 winId is the server's own window number, which xdotool takes to address this
    // window.
    const QString id = QString::number(screen->winId());
    // Blocks until xdotool ends; the key then waits in the X connection's queue until the next
    // spin handles it. --sync holds the key back until the window has the focus. Output is thrown
    // away, so a missing xdotool shows up as the failed wait below.
    std::system(("xdotool windowfocus --sync " + id.toStdString() + " key --clearmodifiers F11 > /dev/null 2>&1").c_str());
    // The spy had to be set up before the key was sent, since it counts only signals emitted after
    // it was made.
    EXPECT_TRUE(spin([&] { return hideAsked.count() == 1; }));
    EXPECT_TRUE(screen->isVisible());
    EXPECT_EQ(screen->hideAction()->text(), "Hide");
}

// The order matters: the environment is set before QApplication reads it, the sandbox is entered
// before Qt can start a thread, and QApplication exists before a test makes a widget.
int main(int argc, char** argv)
{
    // A true result goes straight to the tests, past the sandbox and the QApplication set up
    // below.
    if (tvx::test::initGuiTests(argc, argv))
        return RUN_ALL_TESTS();
    // No GL under Xvfb: Mesa's software driver is unloaded before the leak
    // check and leaves allocations it can no longer attribute.
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    // The tracing file system the blocking-file cases mount stays in a
    // mount namespace of the test's own (before any thread).
    std::string sandboxError;
    // Ends with a failure code and runs no test, so the blocking-file cases never mount anything
    // outside a namespace of their own.
    if (!enterMountSandbox({}, &sandboxError)) {
        std::fprintf(stderr, "cannot enter the mount sandbox (%s)\n", sandboxError.c_str());
        return 1;
    }
    QApplication app(argc, argv);
    // Feeds the log that clearLog and loggedLines work on; without it the expectations on messages
    // would find nothing. Whatever Qt prints while QApplication is being built still goes to its
    // usual handler.
    qInstallMessageHandler(captureMessages);
    return RUN_ALL_TESTS();
}
