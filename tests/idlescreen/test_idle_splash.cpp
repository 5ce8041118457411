// The idle screen's view on its own: the state words and colours with the
// button they allow, the waiting screen's layout on an 800 x 480 screen,
// message wrapping, the status items (hidden and shown again), the loading
// animation's rules and pictures, and the diagnostics button pressed with a
// real X click, checked on screenshots.
#include "CompositorTestSupport.h"
#include "GuiTestSupport.h"
#include "ImageFiles.h"
#include "GifViewer.h"
#include "SplashScreen.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QImageReader>
#include <QPushButton>
#include <QSignalSpy>
#include <QWindow>

#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace tvx::test;

namespace {

bool spin(const std::function<bool()>& cond, int ms = 10000)
{
    return tvx::test::spinUntil(cond, ms);
}

const QSize kScreen(800, 480);
// The button's enabled and disabled backgrounds as the screen shows them.
constexpr Rgb kEnabledGrey{0x60, 0x60, 0x60};
constexpr Rgb kDisabledGrey{0xbd, 0xc3, 0xc7};

std::unique_ptr<SplashScreen> newScreen(QSize size = kScreen)
{
    auto s = std::make_unique<SplashScreen>(nullptr);
    s->setSize(size);
    return s;
}

bool inScene(SplashScreen& s, QGraphicsItem* item) { return item && s.scene()->items().contains(item); }

// Shows the view at the screen's top-left corner and waits until the X
// server shows it.
bool showOnScreen(SplashScreen& s)
{
    s.show();
    s.raise();
    return spin([&] { return s.windowHandle() && s.windowHandle()->isExposed(); });
}

// Screenshots until check holds, letting the view paint in between.
bool waitForShot(const std::function<bool(const Screenshot&)>& check, int ms = 15000)
{
    return spin(
        [&] {
            Screenshot shot;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            return shot.grab() && check(shot);
        },
        ms);
}

// Pixels near the colour inside the rectangle.
long countIn(const Screenshot& s, const QRect& r, const Rgb& c, int tolerance = 24)
{
    long n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += near(s.at(x, y), c, tolerance);
    return n;
}

QRect onScreen(SplashScreen& s, QGraphicsItem* item)
{
    const QRect r = s.mapFromScene(item->sceneBoundingRect()).boundingRect();
    return QRect(s.mapToGlobal(r.topLeft()), r.size());
}

} // namespace

TEST(IdleSplash, StateWordsColoursAndTheButtonTheyAllow)
{
    struct Case {
        int code;
        const char* word;
        QRgb rgb;
        bool active;
    };
    const Case cases[] = {
        {0, "N/A", 0x000000, false},  {1, "BOOT", 0xff0000, true},  {2, "DIAG", 0xff0000, true},
        {3, "SERV", 0x808000, true},  {4, "RUN", 0x008000, true},   {5, "INIT", 0xa0a0a4, false},
        {-1, "INIT", 0xa0a0a4, false}, {255, "INIT", 0xa0a0a4, false}, {INT_MIN, "INIT", 0xa0a0a4, false},
    };
    auto s = newScreen();
    s->toggleZrStatusItems(true, 0);
    ASSERT_TRUE(s->zrStatusItemsCreated());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        s->updateZrStatusText(c.code);
        EXPECT_EQ(s->statusValueItem()->toPlainText(), c.word);
        EXPECT_EQ(s->statusValueItem()->defaultTextColor().rgb() & 0xffffff, c.rgb);
        EXPECT_EQ(s->isStatusActive(), c.active);
        // The page answering enables the button only in an active state.
        s->enableWdxButton(true);
        EXPECT_EQ(s->wdxButtonItem()->isEnabled(), c.active);
        EXPECT_EQ(s->wdxButton()->isEnabled(), c.active);
        s->enableWdxButton(false);
        EXPECT_FALSE(s->wdxButtonItem()->isEnabled());
    }
    // The state items were made for the first code given.
    auto fresh = newScreen();
    fresh->toggleZrStatusItems(true, 3);
    EXPECT_EQ(fresh->statusValueItem()->toPlainText(), "SERV");
    EXPECT_TRUE(fresh->isStatusActive());
    EXPECT_EQ(fresh->statusLabelItem()->toPlainText(), "Zr status:");
    EXPECT_EQ(fresh->statusLabelItem()->defaultTextColor(), QColor(Qt::black));
    EXPECT_TRUE(fresh->statusValueItem()->toHtml().contains("background-color:rgba(255,255,255"))
        << fresh->statusValueItem()->toHtml().toStdString();
    // The button starts disabled even in an active state.
    EXPECT_FALSE(fresh->wdxButtonItem()->isEnabled());
}

TEST(IdleSplash, WaitingScreenOn800x480)
{
    auto s = newScreen();
    ASSERT_TRUE(s->showWaitingScreen(true, "Waiting for configuration..."));
    EXPECT_EQ(s->scene()->backgroundBrush().color(), QColor(Qt::white));
    // The loading animation sits centred on the bottom edge.
    ASSERT_NE(s->animationProxy(), nullptr);
    EXPECT_EQ(s->animationProxy()->pos(), QPointF(300, 270));
    EXPECT_EQ(s->animationViewer()->size(), QSize(200, 210));
    // The message: centred, its top at a quarter of the height.
    QGraphicsTextItem* t = s->statusTextItem();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->toPlainText(), "Waiting for configuration...");
    EXPECT_EQ(t->pos().y(), 120);
    EXPECT_EQ(int(t->pos().x()), 400 - int(t->boundingRect().width()) / 2);
    EXPECT_EQ(t->font().family(), "Dejavu Sans");
    EXPECT_EQ(t->font().pointSize(), 18);
    EXPECT_EQ(t->defaultTextColor(), QColor(Qt::black));
    EXPECT_TRUE(inScene(*s, t));

    // Without the animation: only the message.
    auto plain = newScreen();
    EXPECT_TRUE(plain->showWaitingScreen(false, "x"));
    EXPECT_EQ(plain->animationViewer(), nullptr);
    EXPECT_NE(plain->statusTextItem(), nullptr);
}

TEST(IdleSplash, LongMessagesWrapAndShortOnesAreCentredAgain)
{
    auto s = newScreen();
    s->showWaitingScreen(false, "short");
    const QString longText = QString("Please check your terminal configuration. ").repeated(6);
    s->setStatusText(longText);
    QGraphicsTextItem* t = s->statusTextItem();
    // Wrapped to the screen's width, not to a narrower column.
    EXPECT_EQ(t->textWidth(), 800);
    EXPECT_EQ(t->boundingRect().width(), 800);
    EXPECT_GT(t->boundingRect().height(), 2 * QFontMetrics(t->font()).height()) << "wrapped onto several lines";
    EXPECT_EQ(t->pos(), QPointF(0, 120));

    // However long, it fills the screen's width and no more.
    for (int chars : {170, 1000, 5000}) {
        s->setStatusText(QString("word ").repeated(chars / 5));
        EXPECT_EQ(t->textWidth(), 800) << chars;
        EXPECT_EQ(t->boundingRect().width(), 800) << chars;
        EXPECT_EQ(t->pos().x(), 0) << chars;
    }

    // 170 characters on a 1280-pixel screen.
    auto wide = newScreen(QSize(1280, 800));
    wide->showWaitingScreen(false, QString("Please check the configuration of this terminal. ").repeated(4).left(170));
    EXPECT_EQ(wide->statusTextItem()->boundingRect().width(), 1280);
    EXPECT_EQ(wide->statusTextItem()->pos(), QPointF(0, 200));

    s->setStatusText("Starting Wdx...");
    EXPECT_LT(t->boundingRect().width(), 400);
    EXPECT_EQ(int(t->pos().x()), 400 - int(t->boundingRect().width()) / 2) << "centred, not left in the old width";

    // Without a message item (logos shown) nothing is shown.
    auto logos = newScreen();
    logos->setStatusText("Starting Wdx...");
    EXPECT_EQ(logos->statusTextItem(), nullptr);
    EXPECT_TRUE(logos->scene()->items().isEmpty());
}

TEST(IdleSplash, StatusItemsLayoutHideAndShowAgain)
{
    auto s = newScreen();
    s->toggleZrStatusItems(false, 4);
    EXPECT_FALSE(s->zrStatusItemsCreated()) << "hiding what does not exist creates nothing";
    EXPECT_EQ(s->wdxButtonItem(), nullptr);

    s->toggleZrStatusItems(true, 4);
    QGraphicsProxyWidget* button = s->wdxButtonItem();
    QGraphicsTextItem* label = s->statusLabelItem();
    QGraphicsTextItem* value = s->statusValueItem();
    ASSERT_TRUE(button && label && value);
    EXPECT_TRUE(inScene(*s, button) && inScene(*s, label) && inScene(*s, value));
    // The button in the bottom-right corner, 5 pixels from both edges.
    const QRectF b = button->sceneBoundingRect();
    EXPECT_EQ(int(b.x()), 800 - int(b.width()) - 5);
    EXPECT_EQ(int(b.y()), 480 - int(b.height()) - 5);
    EXPECT_EQ(s->wdxButton()->iconSize(), QSize(40, 40));
    EXPECT_TRUE(s->wdxButton()->styleSheet().contains("QPushButton:disabled{ background-color: #bdc3c7; }"));
    // The value column fits "DIAG" and ends 25 pixels before the button;
    // the label is left of it; both sit on the bottom edge.
    const int x0 = 800 - int(b.width()) - QFontMetrics(QFont("Dejavu Sans", 16)).horizontalAdvance("DIAG") - 25;
    EXPECT_EQ(int(value->pos().x()), x0);
    EXPECT_EQ(int(value->pos().y()), 480 - int(value->boundingRect().height()));
    EXPECT_EQ(int(label->pos().x()), x0 - int(label->boundingRect().width()));
    EXPECT_EQ(int(label->pos().y()), 480 - int(label->boundingRect().height()));
    EXPECT_EQ(value->font().pointSize(), 16);

    // Hiding keeps them with their word; showing again does not recreate.
    s->toggleZrStatusItems(false, 1);
    EXPECT_FALSE(button->isVisible() || label->isVisible() || value->isVisible());
    EXPECT_TRUE(inScene(*s, button) && inScene(*s, value));
    s->toggleZrStatusItems(true, 1);
    EXPECT_TRUE(button->isVisible() && label->isVisible() && value->isVisible());
    EXPECT_EQ(s->wdxButtonItem(), button);
    EXPECT_EQ(s->statusValueItem(), value);
    EXPECT_EQ(value->toPlainText(), "RUN");
}

TEST(IdleSplash, LoadingAnimationRules)
{
    auto s = newScreen();
    s->showWaitingScreen(true, "m");
    QGraphicsProxyWidget* first = s->animationProxy();
    ASSERT_NE(first, nullptr);
    // A second one changes nothing.
    EXPECT_FALSE(s->showLoadingAnimation());
    EXPECT_EQ(s->animationProxy(), first);
    s->removeLoadingAnimation();
    EXPECT_EQ(s->animationProxy(), nullptr);
    EXPECT_EQ(s->animationViewer(), nullptr);
    EXPECT_FALSE(inScene(*s, first));
    s->removeLoadingAnimation(); // nothing left: nothing happens
    EXPECT_TRUE(s->showLoadingAnimation());
    EXPECT_NE(s->animationProxy(), nullptr);

    // A screen too small for it: no animation, the message stays.
    auto small = newScreen(QSize(150, 150));
    EXPECT_FALSE(small->showWaitingScreen(true, "m"));
    EXPECT_EQ(small->animationViewer(), nullptr);
    EXPECT_NE(small->statusTextItem(), nullptr);

    // With the boot animation placed, the loading animation is refused and
    // removing takes the boot animation away.
    TempDir dir("idlegif");
    ASSERT_TRUE(writeBytes(dir.file("a.gif"), makeSolidGif(QSize(40, 30), {Qt::red, Qt::blue}, 10)));
    auto logos = newScreen();
    ASSERT_TRUE(logos->setSplashAnimation(QString::fromStdString(dir.file("a.gif")), 10, 20, 0));
    QGraphicsProxyWidget* boot = logos->animationProxy();
    ASSERT_NE(boot, nullptr);
    EXPECT_EQ(boot->pos(), QPointF(10, 20));
    EXPECT_FALSE(logos->showLoadingAnimation());
    EXPECT_EQ(logos->animationProxy(), boot);
    logos->removeLoadingAnimation();
    EXPECT_FALSE(inScene(*logos, boot));
    EXPECT_EQ(logos->animationViewer(), nullptr);
}

// Removed and shown again any number of times in a row, with no event
// handled in between (calls that came together): the one loading animation
// comes back, stopped while it is away, and no viewer (each a window of its
// own) is made or left waiting for its deletion.
TEST(IdleSplash, LoadingAnimationRemovedAndShownAgainInARow)
{
    auto s = newScreen();
    ASSERT_TRUE(s->showWaitingScreen(true, "m"));
    QCoreApplication::processEvents();
    GifViewer* viewer = s->animationViewer();
    ASSERT_NE(viewer, nullptr);
    const QPointF at = s->animationProxy()->pos();
    const int windows = QGuiApplication::allWindows().size();
    for (int i = 0; i < 500; ++i) {
        s->removeLoadingAnimation();
        ASSERT_EQ(s->animationViewer(), nullptr);
        ASSERT_TRUE(s->showLoadingAnimation());
    }
    EXPECT_EQ(s->animationViewer(), viewer);
    EXPECT_EQ(QGuiApplication::allWindows().size(), windows);
    EXPECT_TRUE(inScene(*s, s->animationProxy()));
    EXPECT_EQ(s->animationProxy()->pos(), at);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_TRUE(viewer->isPlaying());
    s->removeLoadingAnimation();
    EXPECT_FALSE(viewer->isPlaying());
    EXPECT_FALSE(viewer->isVisible());
    EXPECT_EQ(QGuiApplication::allWindows().size(), windows);
}

TEST(IdleSplash, ThePictures)
{
    QImageReader loading(SplashScreen::kLoadingAnimation);
    ASSERT_TRUE(loading.canRead());
    EXPECT_TRUE(loading.supportsAnimation());
    EXPECT_EQ(loading.size(), QSize(200, 210));
    int frames = 0;
    bool every40 = true;
    while (true) {
        const QImage f = loading.read();
        if (f.isNull())
            break;
        ++frames;
        if (loading.nextImageDelay() != 40)
            every40 = false;
    }
    EXPECT_EQ(frames, 61);
    EXPECT_TRUE(every40);
    EXPECT_EQ(QImage(SplashScreen::kGearIcon).size(), QSize(128, 128));
}

TEST(IdleSplash, ButtonPressedOnTheScreen)
{
    auto s = newScreen();
    s->showWaitingScreen(false, "Waiting for configuration...");
    s->toggleZrStatusItems(true, 4);
    ASSERT_TRUE(showOnScreen(*s));
    QSignalSpy asked(s.get(), &SplashScreen::showWdx);
    const QRect buttonRect = onScreen(*s, s->wdxButtonItem());
    const QRect valueRect = onScreen(*s, s->statusValueItem());
    const std::string at = std::to_string(buttonRect.center().x()) + " " + std::to_string(buttonRect.center().y());

    // Disabled: the grey of a disabled button, the state word in green; a
    // click does nothing.
    EXPECT_TRUE(waitForShot([&](const Screenshot& shot) {
        return countIn(shot, valueRect, Rgb{0, 128, 0}, 40) > 20 && countIn(shot, buttonRect, kDisabledGrey, 8) > 100;
    }));
    xdo("mousemove " + at + " click 1");
    spin([&] { return false; }, 300);
    EXPECT_EQ(asked.count(), 0);
    EXPECT_TRUE(s->wdxButtonItem()->isVisible());

    // Enabled: dark grey (the style shades it); a click hides the button, shows "Starting Wdx..."
    // and asks for the page.
    s->enableWdxButton(true);
    ASSERT_TRUE(s->wdxButtonItem()->isEnabled());

    EXPECT_TRUE(waitForShot([&](const Screenshot& shot) {
        return countIn(shot, buttonRect, kEnabledGrey, 20) > 100;
    }));
    xdo("mousemove " + at + " click 1");
    EXPECT_TRUE(spin([&] { return asked.count() == 1; }));
    EXPECT_FALSE(s->wdxButtonItem()->isVisible());
    EXPECT_EQ(s->statusTextItem()->toPlainText(), "Starting Wdx...");
    const QRect inside = buttonRect.adjusted(1, 1, -1, -1);
    EXPECT_TRUE(waitForShot([&](const Screenshot& shot) {
        return countIn(shot, inside, Rgb{255, 255, 255}, 4) == long(inside.width()) * inside.height();
    })) << "the button is gone from the screen";
    EXPECT_TRUE(s->wdxButtonItem()->isEnabled()) << "hidden, not disabled";
}

int main(int argc, char** argv)
{
    if (tvx::test::initGuiTests(argc, argv))
        return RUN_ALL_TESTS();
    // No GL under Xvfb: Mesa's software driver is unloaded before the leak
    // check and leaves allocations it can no longer attribute.
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
