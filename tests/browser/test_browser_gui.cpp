// The browser in this process: one application object and one web engine
// for all cases, pages from a local HTTP server, the daemon's identity from
// a dbusmock peer on a private system bus, keys and clicks through xdotool.
// Run as "--set=dev" (default: start address, shortcuts, developer mode and
// a viewport override) and as "--set=kiosk" (full screen and nothing else).
#include "BrowserWin.h"
#include "HttpServer.h"
#include "Plumex.h"
#include "StartEnv.h"
#include "TestSupport.h"
#include "UrlEditLine.h"
#include "WebPage.h"
#include "WebView.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDesktopServices>
#include <QDrag>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QMouseEvent>
#include <QSettings>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>
#include <QWebEngineHistory>
#include <QWebEngineProfile>

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

using tvx::test::DbusMock;
using tvx::test::HttpServer;

namespace {

std::string gSet = "dev";
HttpServer* gServer = nullptr;
std::unique_ptr<DbusMock> gDaemon;
std::mutex gLogLock;
QStringList gLog;

// The viewport override of the "dev" set: quotes, a backslash and a script
// end that must reach the page as text.
const QString kViewport = QStringLiteral("width=device-width', x='1');window.pwned=1;//\\\"</script>");
const char* kAgentComment = " KvrPanel/1.0 (abc;portrait;480x800;modx;)";

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    {
        std::lock_guard<std::mutex> g(gLogLock);
        gLog << msg;
    }
    std::fprintf(stderr, "%s\n", qPrintable(msg));
}

bool logged(const QString& text)
{
    std::lock_guard<std::mutex> g(gLogLock);
    for (const QString& l : gLog)
        if (l.contains(text))
            return true;
    return false;
}

// Runs the event loop until the condition holds.
bool spin(const std::function<bool()>& cond, int ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

Plumex* app() { return Plumex::app(); }
BrowserWin* win() { return app()->getBrowserWin(); }
WebView* view() { return win()->getWebView(); }

bool loadAndWait(BrowserWin* w, const QUrl& url, bool* ok = nullptr)
{
    bool done = false;
    auto c = QObject::connect(w->getWebView(), &QWebEngineView::loadFinished, [&](bool success) {
        done = true;
        if (ok)
            *ok = success;
    });
    w->loadPage(url);
    const bool r = spin([&] { return done; });
    QObject::disconnect(c);
    return r;
}

QVariant runJs(const QString& script)
{
    QVariant result;
    bool done = false;
    view()->page()->runJavaScript(script, [&](const QVariant& v) {
        result = v;
        done = true;
    });
    spin([&] { return done; }, 10000);
    return result;
}

bool jsBecomes(const QString& script, const QVariant& expected)
{
    return spin([&] { return runJs(script) == expected; });
}

int xdotool(const QString& args)
{
    return std::system(("xdotool " + args.toStdString() + " > /dev/null 2>&1").c_str());
}

// Window and pointer on the window, so that keys reach it.
void focusWindow(QWidget* w)
{
    w->raise();
    w->activateWindow();
    xdotool(QStringLiteral("windowfocus --sync %1").arg(w->winId()));
    spin([&] { return QApplication::activeWindow() == w; }, 5000);
}

void key(QWidget* w, const char* keys)
{
    focusWindow(w);
    xdotool(QStringLiteral("key --window %1 --clearmodifiers %2").arg(w->winId()).arg(keys));
}

// Clicks the centre of a page element, in the window's coordinates.
void clickElement(const QString& id)
{
    const QVariantList r =
        runJs(QStringLiteral("(function(){var r=document.getElementById('%1').getBoundingClientRect();"
                             "return [r.left+r.width/2, r.top+r.height/2];})()")
                  .arg(id))
            .toList();
    ASSERT_EQ(r.size(), 2);
    const QPoint inWin = view()->mapTo(win(), QPoint(int(r[0].toDouble()), int(r[1].toDouble())));
    focusWindow(win());
    xdotool(QStringLiteral("mousemove --window %1 %2 %3 click 1").arg(win()->winId()).arg(inWin.x()).arg(inWin.y()));
}

QColor pixel(QWidget* w, QPoint p) { return w->grab().toImage().pixelColor(p); }

bool bluish(const QColor& c) { return c.blue() > c.red() + 40; }
bool yellowish(const QColor& c) { return c.red() > c.blue() + 15 && c.green() > c.blue() + 15; }

class Dev : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (gSet != "dev")
            GTEST_SKIP() << "needs the dev option set";
    }
};

class Kiosk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (gSet != "kiosk")
            GTEST_SKIP() << "needs the kiosk option set";
    }
};

std::string page(const std::string& title, const std::string& body, const std::string& head = std::string())
{
    return "<!DOCTYPE html><html><head><title>" + title + "</title>" + head + "</head><body>" + body +
           "</body></html>";
}

} // namespace

// ---- start, user agent --------------------------------------------------

TEST_F(Dev, FirstWindowLoadsTheStartAddressWithTheDeviceUserAgent)
{
    ASSERT_TRUE(spin([] { return gServer->count("/start.html") >= 1; }));
    const std::string ua = gServer->lastHeaders("/start.html")["user-agent"];
    EXPECT_NE(ua.find("QtWebEngine/"), std::string::npos) << ua;
    EXPECT_EQ(ua.substr(ua.size() - std::strlen(kAgentComment)), kAgentComment) << ua;
    EXPECT_EQ(win()->getWebView()->url(), QUrl(QString::fromStdString(gServer->url("/start.html"))));
    // The daemon was asked the five values.
    const auto calls = gDaemon->calls();
    for (const char* v : {"ShortModulID", "ModulID", "ScreenRotation", "ScreenWidth", "ScreenHeight"})
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& c) {
            return c.find(v) != std::string::npos;
        })) << v;
}

TEST_F(Kiosk, FirstWindowOpensTheMissingAddressPage)
{
    EXPECT_EQ(view()->url(), QUrl(QString::fromLatin1(plumex::kMissingUrlPage)));
}

// ---- window -------------------------------------------------------------

TEST_F(Dev, WindowTitleFollowsThePage)
{
    gServer->setPage("/titled.html", page("First", "x"));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/titled.html")))));
    ASSERT_TRUE(spin([] { return win()->windowTitle() == "First - Plumex"; })) << win()->windowTitle().toStdString();
    QMetaObject::invokeMethod(win(), "slotUpdateWindowTitle", Q_ARG(QString, QString()));
    EXPECT_EQ(win()->windowTitle(), "Plumex");
}

TEST_F(Dev, BarsShownAndFullScreenToggledByKey)
{
    BrowserWin* w = win();
    EXPECT_FALSE(w->isFullScreen());
    EXPECT_TRUE(w->menuBar()->isVisible());
    EXPECT_TRUE(w->navigationBar()->isVisible());
    EXPECT_TRUE(w->statusBar()->isVisible());
    key(w, "F11");
    ASSERT_TRUE(spin([&] { return w->windowState() & Qt::WindowFullScreen; }, 10000));
    EXPECT_FALSE(w->menuBar()->isVisible());
    EXPECT_FALSE(w->navigationBar()->isVisible());
    EXPECT_FALSE(w->statusBar()->isVisible());
    // The full-screen key works while the menu bar is hidden.
    key(w, "F11");
    ASSERT_TRUE(spin([&] { return !(w->windowState() & Qt::WindowFullScreen); }, 10000));
    EXPECT_TRUE(w->menuBar()->isVisible());
    EXPECT_TRUE(w->navigationBar()->isVisible());
    EXPECT_TRUE(w->statusBar()->isVisible());
}

TEST_F(Kiosk, StartsFullScreenWithoutBars)
{
    BrowserWin* w = win();
    EXPECT_TRUE(w->windowState() & Qt::WindowFullScreen);
    EXPECT_FALSE(w->menuBar()->isVisible());
    EXPECT_FALSE(w->navigationBar()->isVisible());
    EXPECT_FALSE(w->statusBar()->isVisible());
    EXPECT_EQ(view()->contextMenuPolicy(), Qt::PreventContextMenu);
}

TEST_F(Dev, PageFullScreenRequestLeavesTheWindowAlone)
{
    gServer->setPage("/fs.html", page("fs", "<button id=b style='width:200px;height:80px' "
                                            "onclick='document.documentElement.requestFullscreen()'>fs</button>"));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/fs.html")))));
    const Qt::WindowStates before = win()->windowState();
    clickElement("b");
    EXPECT_TRUE(jsBecomes("document.fullscreenElement !== null", true));
    EXPECT_EQ(win()->windowState(), before);
    runJs("document.exitFullscreen()");
    EXPECT_TRUE(jsBecomes("document.fullscreenElement === null", true));
}

TEST_F(Dev, MenuAndToolBarKeysWithShortcutsAndDeveloperMode)
{
    QStringList keyed;
    for (QAction* menu : win()->menuBar()->actions())
        for (QAction* a : menu->menu()->actions())
            if (!a->shortcut().isEmpty())
                keyed << a->text();
    EXPECT_TRUE(keyed.contains("&New Window"));
    EXPECT_TRUE(keyed.contains("&Quit"));
    EXPECT_TRUE(keyed.contains("&Full Screen"));
    EXPECT_TRUE(keyed.contains("Reset &Zoom"));
    QStringList toolKeys;
    for (QAction* a : win()->actions())
        if (!a->shortcuts().isEmpty())
            toolKeys << a->text();
    EXPECT_TRUE(toolKeys.contains("Back"));
    EXPECT_TRUE(toolKeys.contains("Reload Page"));
    EXPECT_EQ(view()->contextMenuPolicy(), Qt::DefaultContextMenu);
}

TEST_F(Kiosk, OnlyResetZoomHasAKey)
{
    QStringList keyed;
    for (QAction* menu : win()->menuBar()->actions())
        for (QAction* a : menu->menu()->actions())
            if (!a->shortcut().isEmpty())
                keyed << a->text();
    EXPECT_EQ(keyed, QStringList({"Reset &Zoom"}));
    for (QAction* a : win()->actions())
        EXPECT_TRUE(a->shortcuts().isEmpty()) << a->text().toStdString();
}

// ---- home, reload, new windows --------------------------------------------

TEST_F(Dev, HomeReloadAndTheStopReloadButton)
{
    gServer->setPage("/home.html", page("Home", "home"));
    gServer->setPage("/reload.html", page("Reload", "r"));
    QSettings().setValue("MainWindow/home", QString::fromStdString(gServer->url("/home.html")));
    const int homes = gServer->count("/home.html");
    win()->slotHome();
    ASSERT_TRUE(spin([&] { return gServer->count("/home.html") == homes + 1; }));

    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/reload.html")))));
    key(win(), "F5");
    ASSERT_TRUE(spin([] { return gServer->count("/reload.html") == 2; }));

    QAction* button = win()->stopReloadButton();
    QMetaObject::invokeMethod(win(), "slotLoadProgress", Q_ARG(int, 50));
    EXPECT_EQ(button->toolTip(), "Stop loading the current page");
    QMetaObject::invokeMethod(win(), "slotLoadProgress", Q_ARG(int, 100));
    EXPECT_EQ(button->toolTip(), "Reload the current page");
    QMetaObject::invokeMethod(win(), "slotLoadProgress", Q_ARG(int, 0));
    button->trigger();
    ASSERT_TRUE(spin([] { return gServer->count("/reload.html") == 3; }));
    // Reported twice as idle, the button still reloads once per press.
    EXPECT_TRUE(spin([] { return view()->progress() == 0; }));
    QMetaObject::invokeMethod(win(), "slotLoadProgress", Q_ARG(int, 0));
    button->trigger();
    ASSERT_TRUE(spin([] { return gServer->count("/reload.html") == 4; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(gServer->count("/reload.html"), 4);
}

TEST_F(Dev, NewWindowGoesHomeAndHttpAddressesOpenWindows)
{
    BrowserWin* first = win();
    const int starts = gServer->count("/start.html");
    const int homes = gServer->count("/home.html");
    key(first, "ctrl+n");
    ASSERT_TRUE(spin([&] { return win() != first; }));
    BrowserWin* second = win();
    EXPECT_EQ(app()->windows().first(), second);
    ASSERT_TRUE(spin([&] { return gServer->count("/home.html") == homes + 1; }));
    EXPECT_GE(gServer->count("/start.html"), starts);
    // Its user agent is built anew and carries one product token.
    const std::string ua = gServer->lastHeaders("/home.html")["user-agent"];
    EXPECT_EQ(ua.find("KvrPanel"), ua.rfind("KvrPanel")) << ua;

    gServer->setPage("/opened.html", page("Opened", "o"));
    QDesktopServices::openUrl(QUrl(QString::fromStdString(gServer->url("/opened.html"))));
    BrowserWin* third = win();
    EXPECT_NE(third, second);
    ASSERT_TRUE(spin([] { return gServer->count("/opened.html") == 1; }));

    third->close();
    second->close();
    ASSERT_TRUE(spin([&] {
        app()->clean();
        return app()->windows().size() == 1;
    }));
    EXPECT_EQ(win(), first);
}

// ---- history --------------------------------------------------------------

TEST_F(Dev, HistoryMenusGoToTheEntryTheyShow)
{
    for (const char* p : {"a", "b", "c", "d"})
        gServer->setPage(std::string("/h") + p + ".html", page(std::string("Page ") + p, p));
    for (const char* p : {"a", "b", "c", "d"})
        ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url(std::string("/h") + p + ".html")))));
    QWebEngineHistory* h = view()->history();
    const int top = h->currentItemIndex();
    key(win(), "alt+Left");
    ASSERT_TRUE(spin([&] { return h->currentItemIndex() == top - 1; }));
    key(win(), "alt+Left");
    ASSERT_TRUE(spin([&] { return h->currentItemIndex() == top - 2 && view()->title() == "Page b"; }));

    QMenu* back = nullptr;
    for (QAction* a : win()->actions())
        if (a->text() == "Back")
            back = a->menu();
    ASSERT_NE(back, nullptr);
    QMetaObject::invokeMethod(win(), "slotAboutToShowBackMenu");
    ASSERT_GE(back->actions().size(), 1);
    EXPECT_EQ(back->actions().first()->text(), "Page a");

    QMenu* forward = nullptr;
    for (QAction* a : win()->actions())
        if (a->text() == "Forward")
            forward = a->menu();
    ASSERT_NE(forward, nullptr);
    QMetaObject::invokeMethod(win(), "slotAboutToShowForwardMenu");
    ASSERT_EQ(forward->actions().size(), 2);
    EXPECT_EQ(forward->actions().at(0)->text(), "Page c");
    EXPECT_EQ(forward->actions().at(1)->text(), "Page d");
    forward->actions().at(1)->trigger();
    ASSERT_TRUE(spin([&] { return view()->title() == "Page d"; }));
    EXPECT_EQ(h->currentItemIndex(), top);

    // Opening the menu again replaces its entries, and frees the old ones.
    QMetaObject::invokeMethod(win(), "slotAboutToShowBackMenu");
    const int owned = back->findChildren<QAction*>().size();
    QMetaObject::invokeMethod(win(), "slotAboutToShowBackMenu");
    EXPECT_EQ(back->actions().size(), top);
    EXPECT_EQ(back->findChildren<QAction*>().size(), owned);
}

// ---- kiosk rules ------------------------------------------------------------

TEST_F(Dev, PagesOpenNoNewWindows)
{
    gServer->setPage("/popup.html", page("Popup", "p"));
    gServer->setPage("/opener.html",
                     page("Opener",
                          "<a id=link target=_blank href='/popup.html?link' style='display:block;width:200px;"
                          "height:60px'>new</a><button id=btn style='width:200px;height:60px' "
                          "onclick=\"window.open('/popup.html?script');fetch('/after.html')\">open</button>"));
    gServer->setPage("/after.html", page("after", ""));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/opener.html")))));
    const int windows = app()->windows().size();
    clickElement("link");
    clickElement("btn");
    ASSERT_TRUE(spin([] { return gServer->count("/after.html") >= 1; }));
    // Something after the clicks that needs a round trip through the engine.
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/after.html")))));
    EXPECT_EQ(gServer->count("/popup.html"), 0);
    app()->clean();
    EXPECT_EQ(app()->windows().size(), windows);
}

TEST_F(Dev, ViewportContentReachesThePageAsText)
{
    gServer->setPage("/vp-meta.html", page("vp", "x", "<meta name='viewport' content='width=1'>"));
    gServer->setPage("/vp-none.html", page("vp", "x", "<meta charset='utf-8'>"));
    const QString content = "document.getElementsByTagName('meta').namedItem('viewport').getAttribute('content')";

    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/vp-meta.html")))));
    EXPECT_TRUE(jsBecomes(content, kViewport));
    EXPECT_EQ(runJs("document.querySelectorAll('meta[name=viewport]').length").toInt(), 1);

    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/vp-none.html")))));
    EXPECT_TRUE(jsBecomes(content, kViewport));
    EXPECT_EQ(runJs("document.head.lastElementChild.name").toString(), "viewport");
    EXPECT_EQ(runJs("typeof window.pwned").toString(), "undefined");

    // A failed load still gets the override, on the error page.
    bool ok = true;
    ASSERT_TRUE(loadAndWait(win(), QUrl("http://127.0.0.1:1/unreachable.html"), &ok));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(jsBecomes("document.querySelectorAll('meta[name=viewport]').length > 0", true));
}

TEST_F(Dev, KilledRendererComesBackWithGrowingDelays)
{
    gServer->setPage("/renderer.html", page("renderer", "r"));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/renderer.html")))));
    for (int round = 1; round <= 2; ++round) {
        const qint64 pid = view()->page()->renderProcessPid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
        ASSERT_TRUE(spin([&] { return gServer->count("/renderer.html") == round + 1; })) << "round " << round;
        ASSERT_TRUE(spin([&] { return view()->page()->renderProcessPid() > 0 && view()->page()->renderProcessPid() != pid; }));
    }
    EXPECT_TRUE(logged("Render process exited with code"));
    EXPECT_TRUE(logged("(killed)"));
    EXPECT_TRUE(logged("reloading in 500 ms"));
}

// ---- address line ---------------------------------------------------------

TEST_F(Dev, AddressLineFollowsTheView)
{
    UrlEditLine* line = win()->urlLine();
    QLineEdit* edit = line->lineEdit();
    gServer->setPage("/caf%C3%A9.html", page("cafe", "c"));
    const QUrl cafe(QString::fromStdString(gServer->url("/café.html")));
    ASSERT_TRUE(loadAndWait(win(), cafe));
    ASSERT_TRUE(spin([&] { return edit->text().contains("caf%C3%A9.html"); })) << edit->text().toStdString();
    EXPECT_EQ(edit->cursorPosition(), 0);

    // Cleared and left: the page's address comes back; left with text: kept.
    line->setFocus();
    ASSERT_TRUE(spin([&] { return line->hasFocus(); }, 5000));
    edit->clear();
    view()->setFocus();
    ASSERT_TRUE(spin([&] { return !line->hasFocus(); }, 5000));
    EXPECT_EQ(edit->text(), QString::fromUtf8(cafe.toEncoded()));
    line->setFocus();
    edit->setText("typed");
    view()->setFocus();
    ASSERT_TRUE(spin([&] { return !line->hasFocus(); }, 5000));
    EXPECT_EQ(edit->text(), "typed");

    // A navigation while the user edits replaces the text.
    line->setFocus();
    edit->setText("half typed");
    edit->setCursorPosition(5);
    gServer->setPage("/next.html", page("next", "n"));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/next.html")))));
    ASSERT_TRUE(spin([&] { return edit->text().endsWith("/next.html"); }));
    EXPECT_EQ(edit->cursorPosition(), 0);

    // Typed and entered.
    gServer->setPage("/typed.html", page("typed", "t"));
    focusWindow(win());
    line->setFocus();
    edit->selectAll();
    xdotool(QStringLiteral("type --window %1 '%2'").arg(win()->winId()).arg(
        QString::fromStdString(gServer->url("/typed.html"))));
    xdotool(QStringLiteral("key --window %1 Return").arg(win()->winId()));
    ASSERT_TRUE(spin([] { return gServer->count("/typed.html") == 1; }));
    view()->setFocus();
}

TEST_F(Dev, AddressLinePaintsProgressAndSecurePages)
{
    UrlEditLine* line = win()->urlLine();
    view()->setFocus();
    ASSERT_TRUE(spin([&] { return !line->hasFocus(); }, 5000));
    const QRect r = line->contentsRect();
    const QPoint left(r.left() + r.width() / 4, r.center().y());
    const QPoint right(r.left() + r.width() * 3 / 4, r.center().y());

    QMetaObject::invokeMethod(view(), "setProgress", Q_ARG(int, 50));
    EXPECT_TRUE(bluish(pixel(line, left)));
    EXPECT_FALSE(bluish(pixel(line, right)));
    line->setFocus();
    ASSERT_TRUE(spin([&] { return line->hasFocus(); }, 5000));
    EXPECT_FALSE(bluish(pixel(line, left)));
    view()->setFocus();
    QMetaObject::invokeMethod(view(), "setProgress", Q_ARG(int, 0));
    EXPECT_FALSE(bluish(pixel(line, left)));
    EXPECT_FALSE(yellowish(pixel(line, right)));

    // A secure address (here one that does not answer) gets the yellow base.
    loadAndWait(win(), QUrl("https://127.0.0.1:1/"));
    ASSERT_EQ(view()->url().scheme(), "https");
    EXPECT_TRUE(yellowish(pixel(line, right)));
    line->setFocus();
    EXPECT_TRUE(yellowish(pixel(line, right)));
    view()->setFocus();
}

TEST_F(Dev, SiteIconDragCarriesTheAddress)
{
    gServer->setPage("/drag.html", page("drag", "d"));
    const QUrl url(QString::fromStdString(gServer->url("/drag.html")));
    ASSERT_TRUE(loadAndWait(win(), url));
    UrlWebIcon* icon = win()->urlLine()->iconLabel();
    auto send = [&](QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent e(type, pos, icon->mapToGlobal(pos), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(icon, &e);
    };
    const int far = QApplication::startDragDistance() + 4;

    // Short moves, or other buttons held with the left one, start nothing.
    send(QEvent::MouseButtonPress, QPoint(2, 2), Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(3, 3), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseMove, QPoint(2 + far, 2), Qt::NoButton, Qt::LeftButton | Qt::RightButton);
    EXPECT_TRUE(icon->findChildren<QDrag*>().isEmpty());

    QString text;
    QList<QUrl> urls;
    QTimer::singleShot(200, [&] {
        const auto drags = icon->findChildren<QDrag*>();
        if (!drags.isEmpty()) {
            text = drags.first()->mimeData()->text();
            urls = drags.first()->mimeData()->urls();
        }
        QDrag::cancel();
    });
    send(QEvent::MouseMove, QPoint(2 + far, 2), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(text, QString::fromUtf8(url.toEncoded()));
    EXPECT_EQ(urls, QList<QUrl>({url}));
}

// ---- last: the daemon goes away -------------------------------------------

TEST_F(Dev, ZZWindowAfterTheDaemonLeftHasAnEmptyComment)
{
    gDaemon.reset();
    ASSERT_TRUE(spin([] { return !tvx::test::nameHasOwner(true, "com.kestrova.tavrix"); }, 10000));
    BrowserWin* w = app()->createBrowserWin();
    const std::string ua = app()->webProfile()->httpUserAgent().toStdString();
    EXPECT_EQ(ua.substr(ua.size() - std::strlen(" KvrPanel/1.0 (;;;;)")), " KvrPanel/1.0 (;;;;)") << ua;
    EXPECT_EQ(ua.find("KvrPanel"), ua.rfind("KvrPanel")) << ua;
    w->close();
}

TEST_F(Kiosk, ZZClosingTheLastWindowEndsTheProgram)
{
    QTimer::singleShot(0, [] { win()->close(); });
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    guard.start(20000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app()->clean();
    EXPECT_TRUE(app()->windows().isEmpty());
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--set=", 0) == 0)
            gSet = a.substr(6);
        if (a == "--gtest_list_tests")
            listing = true;
    }
    if (listing)
        return RUN_ALL_TESTS();

    // Settings store and web profile in a folder of their own.
    tvx::test::TempDir home("plxhome");
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
        const std::string d = home.file(v);
        ::mkdir(d.c_str(), 0700);
        setenv(v, d.c_str(), 1);
    }

    tvx::test::PrivateBuses buses;
    if (!buses.ok()) {
        std::fprintf(stderr, "private buses did not start\n");
        return 1;
    }
    gDaemon = std::make_unique<DbusMock>();
    const std::string iface = "com.kestrova.tavrix";
    if (!gDaemon->startPlain(iface, "/com/kestrova/tavrix", iface, DbusMock::Bus::System) ||
        !gDaemon->addMethod("/com/kestrova/tavrix", iface, "GetCfgString", "s", "s",
                            "ret = {'ShortModulID': 'Zabc', 'ModulID': 'modx', 'ScreenWidth': '800', "
                            "'ScreenHeight': '480'}.get(args[0], '')") ||
        !gDaemon->addMethod("/com/kestrova/tavrix", iface, "GetCfgInt", "s", "i",
                            "ret = {'ScreenRotation': 90}.get(args[0], 0)")) {
        std::fprintf(stderr, "daemon peer did not start\n");
        return 1;
    }

    HttpServer server;
    if (!server.start()) {
        std::fprintf(stderr, "HTTP server did not start\n");
        return 1;
    }
    gServer = &server;
    server.setPage("/start.html", page("Start", "start"));

    std::vector<std::string> args = {"plumex"};
    if (gSet == "kiosk")
        args.push_back("-f=true");
    else
        args.insert(args.end(), {"--url=" + server.url("/start.html"), "-c=true", "-d=true",
                                 "--viewport=" + kViewport.toStdString()});
    std::vector<char*> cargs;
    for (auto& a : args)
        cargs.push_back(a.data());
    cargs.push_back(nullptr);
    int cargc = static_cast<int>(args.size());

    setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    // Frames reach the X server through Qt Quick's software renderer: the
    // GL path loads Mesa's software driver, which is unloaded before the
    // leak check and leaves allocations it can no longer attribute.
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    QStringList warnings;
    plumex::prepareEnvironment(plumex::preScanArguments(cargc, cargs.data()),
                              QString::fromStdString(home.file("no-env-file")), &warnings);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    qInstallMessageHandler(captureMessages);

    int rc;
    {
        Plumex plumexApp(cargc, cargs.data());
        plumexApp.getBrowserWin();
        spin([] { return win()->isVisible(); });
        rc = RUN_ALL_TESTS();
        for (const QPointer<BrowserWin>& w : plumexApp.windows())
            if (w)
                w->close();
        QCoreApplication::processEvents();
    }
    gDaemon.reset();
    server.stop();
    gServer = nullptr;
    return rc;
}
