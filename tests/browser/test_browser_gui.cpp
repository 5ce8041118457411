// The browser in this process: one application object and one web engine
// for all cases, pages from a local HTTP server (and an HTTPS one from
// openssl s_server for certificate errors), the daemon's identity from a
// dbusmock peer on a private system bus, keys and clicks through xdotool,
// /mnt/user on a private tmpfs for downloads and opened files.
// Run as "--set=dev" (default: start address, shortcuts, developer mode and
// a viewport override) and as "--set=kiosk" (full screen and nothing else).
#include "BlockingFileAt.h"
#include "BrowserWin.h"
#include "FifoAt.h"
#include "GuiTestSupport.h"
#include "HttpServer.h"
#include "MessageLog.h"
#include "Plumex.h"
#include "PlumexDialog.h"
#include "SplashScreen.h"
#include "StartEnv.h"
#include "TestSupport.h"
#include "UrlEditLine.h"
#include "WebPage.h"
#include "WebView.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QAction>
#include <QAuthenticator>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QWebEngineCertificateError>
#include <QWebEngineDownloadItem>
#include <QWindow>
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

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

using browsertest::captureMessages;
using browsertest::logged;
using tvx::test::DbusMock;
using tvx::test::HeldPort;
using tvx::test::HttpServer;

namespace {

std::string gSet = "dev";
HttpServer* gServer = nullptr;
std::unique_ptr<DbusMock> gDaemon;

// The viewport override of the "dev" set: quotes, a backslash and a script
// end that must reach the page as text.
const QString kViewport = QStringLiteral("width=device-width', x='1');window.pwned=1;//\\\"</script>");
const char* kAgentComment = " KvrPanel/1.0 (abc;portrait;480x800;modx;)";


// Runs the event loop until the condition holds.
bool spin(const std::function<bool()>& cond, int ms = 20000)
{
    return tvx::test::spinUntil(cond, ms);
}

Plumex* app() { return Plumex::app(); }
BrowserWin* win() { return app()->getBrowserWin(); }
WebView* view() { return win()->getWebView(); }

// The result of a script run in a view's page, invalid when none came within
// ms (a page that goes meanwhile may never answer; a late answer finds its
// place still there).
QVariant runJsIn(QWebEngineView* v, const QString& script, int ms = 10000)
{
    auto answer = std::make_shared<std::optional<QVariant>>();
    v->page()->runJavaScript(script, [answer](const QVariant& r) { *answer = r; });
    spin([&] { return answer->has_value(); }, ms);
    return answer->value_or(QVariant());
}

// Loads an address once the view has no load in flight: the end of an
// earlier load cut short by this one would otherwise pass for this one's
// end, and a reload right after it would reload the earlier page. The end
// of an earlier load can still come after this one was asked for, so only
// an end that follows a start seen after the call counts (the loads' own
// signals, by serial: the last start seen and the start the last end came
// after), and then only once nothing loads, the view shows the address
// and, unless the caller asks whether it failed (then an error page may
// stand for it), the document is that address's, fully read. A page that
// came back after its renderer was killed may not answer scripts for a
// while: then this load's own end has to do.
bool loadAndWait(BrowserWin* w, const QUrl& url, bool* ok = nullptr)
{
    QWebEngineView* v = w->getWebView();
    QAction* stop = v->pageAction(QWebEnginePage::Stop);
    if (!spin([&] { return !stop->isEnabled(); })) {
        ADD_FAILURE() << "the view is still loading " << v->url().toString().toStdString();
        return false;
    }
    int started = 0;    // loads started since the call
    int endedAfter = 0; // the serial of the start that the last end followed
    auto cs = QObject::connect(v, &QWebEngineView::loadStarted, [&] { ++started; });
    auto cf = QObject::connect(v, &QWebEngineView::loadFinished, [&](bool success) {
        if (started == 0)
            return; // an earlier load's end
        endedAfter = started;
        if (ok)
            *ok = success;
    });
    w->loadPage(url);
    const QString wanted = QString::fromUtf8(url.toEncoded());
    QString document;
    const bool r = spin([&] {
        if (started == 0 || endedAfter != started || stop->isEnabled() ||
            QString::fromUtf8(v->url().toEncoded()) != wanted)
            return false;
        if (ok)
            return true;
        const QVariant d = runJsIn(v, QStringLiteral("location.href + ' ' + document.readyState"), 1000);
        document = d.isValid() ? d.toString() : QStringLiteral("(no answer to a script)");
        return !d.isValid() || document == wanted + QStringLiteral(" complete");
    });
    QObject::disconnect(cs);
    QObject::disconnect(cf);
    if (!r)
        ADD_FAILURE() << "the load of " << wanted.toStdString() << " never ended there (" << started
                      << " loads started since, the last end after start " << endedAfter << "); the view shows "
                      << v->url().toString().toStdString() << ", its document " << document.toStdString();
    return r;
}

QVariant runJs(const QString& script) { return runJsIn(view(), script); }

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
    if (!spin([&] { return QApplication::activeWindow() == w; }))
        ADD_FAILURE() << "the window never became active";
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


// ---- dialogs ----------------------------------------------------------------

// Acts on the first visible dialog of type T once the X server shows it. A
// timer does it: the dialog runs an event loop of its own inside the call
// that opened it (a script, a load, a download), which the test waits on.
template <class T> class OnDialog {
public:
    explicit OnDialog(std::function<void(T*)> act) : action(std::move(act))
    {
        timer.setInterval(50);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* d = qobject_cast<T*>(w);
                if (!d || !d->isVisible() || !d->windowHandle() || !d->windowHandle()->isExposed())
                    continue;
                timer.stop();
                action(d);
                done = true;
                return;
            }
        });
        timer.start();
    }
    bool done = false;

private:
    QTimer timer;
    std::function<void(T*)> action;
};

QPoint centreOf(QWidget* w) { return w->mapToGlobal(w->rect().center()); }

void clickAt(QPoint p, int clicks = 1)
{
    xdotool(QStringLiteral("mousemove --sync %1 %2 click --repeat %3 --delay 80 1").arg(p.x()).arg(p.y()).arg(clicks));
}

QPushButton* button(QDialogButtonBox* box, QDialogButtonBox::StandardButton which) { return box->button(which); }

// Types into a line edit of a shown dialog: the dialog gets the X focus,
// the line edit the click, its old text is selected and replaced.
void typeInto(QWidget* dialog, QLineEdit* edit, const QString& text)
{
    xdotool(QStringLiteral("windowfocus --sync %1").arg(dialog->winId()));
    clickAt(centreOf(edit));
    // Keys come after the click, in order: select all, then replace.
    xdotool(QStringLiteral("key ctrl+a BackSpace"));
    if (!text.isEmpty())
        xdotool(QStringLiteral("type --delay 5 '%1'").arg(text));
    if (!spin([&] { return edit->text() == text; }))
        ADD_FAILURE() << "typed " << text.toStdString() << ", the line holds " << edit->text().toStdString()
                      << (edit->hasFocus() ? " (focused)" : " (not focused)");
}

int darkPixels(const QImage& img, const QRect& r)
{
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (QRect(QPoint(0, 0), img.size()).contains(x, y) && img.pixelColor(x, y).lightness() < 110)
                ++n;
    return n;
}

// The X server's picture of a dialog: a white panel with a one-pixel black
// frame, dark text in the title; saved beside the test binary.
void checkPanelShot(QWidget* panel, QWidget* title, const QString& name)
{
    const QRect r(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    QImage shot;
    const bool painted = spin(
        [&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            return shot.pixelColor(r.left(), r.center().y()) == QColor(Qt::black) &&
                   shot.pixelColor(r.left() + 3, r.top() + 3) == QColor(Qt::white);
        },
        20000);
    shot.copy(r.adjusted(-30, -30, 30, 30)).save(QStringLiteral(TVX_BUILD_DIR "/tests/browser/dialog-%1.png").arg(name));
    EXPECT_TRUE(painted) << name.toStdString() << ": no white panel with a black frame on the screen";
    EXPECT_EQ(shot.pixelColor(r.right(), r.center().y()), QColor(Qt::black)) << name.toStdString();
    EXPECT_EQ(shot.pixelColor(r.center().x(), r.top()), QColor(Qt::black)) << name.toStdString();
    EXPECT_EQ(shot.pixelColor(r.right() - 3, r.bottom() - 3), QColor(Qt::white)) << name.toStdString();
    const QRect t(title->mapToGlobal(QPoint(0, 0)), title->size());
    EXPECT_GT(darkPixels(shot, t), 20) << name.toStdString() << ": no title text";
}

int gridRow(PlumexDialog* d, QWidget* w)
{
    int row = -1, col, rs, cs;
    const int i = d->panelLayout()->indexOf(w);
    if (i >= 0)
        d->panelLayout()->getItemPosition(i, &row, &col, &rs, &cs);
    return row;
}

bool accepts(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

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
    ASSERT_TRUE(spin([&] { return w->windowState() & Qt::WindowFullScreen; }));
    EXPECT_FALSE(w->menuBar()->isVisible());
    EXPECT_FALSE(w->navigationBar()->isVisible());
    EXPECT_FALSE(w->statusBar()->isVisible());
    // The full-screen key works while the menu bar is hidden.
    key(w, "F11");
    ASSERT_TRUE(spin([&] { return !(w->windowState() & Qt::WindowFullScreen); }));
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

TEST_F(Dev, HomePassesOverASettingsFileThatCannotBeRead)
{
    // The user's file and a system one: a FIFO, a file whose read would wait
    // or one beyond the size bound is not read (a FIFO or such a file would
    // hold the window, a huge one its memory) but passed over, with a
    // warning, as the store passes over a file it cannot open: in the
    // user's place, the system's files count (none here: the program's home
    // address); in a system place, after the user's own file, the user's
    // home address. The file is left as it is.
    gServer->setPage("/home.html", page("Home", "home"));
    QSettings().setValue("MainWindow/home", QString::fromStdString(gServer->url("/home.html")));
    tvx::test::TempDir system("plxsys");
    const QByteArray oldDirs = qgetenv("XDG_CONFIG_DIRS");
    qputenv("XDG_CONFIG_DIRS", QByteArray::fromStdString(system.path()));
    ::mkdir(system.file("Kestrova").c_str(), 0755);
    const std::string user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
                             "/Kestrova/Plumex.conf";
    QSettings().sync();
    const std::string saved = tvx::test::readFile(user);
    ASSERT_FALSE(saved.empty());
    enum Kind { Fifo, Blocking, TooLarge };
    struct Case {
        const char* name;
        Kind kind;
        const char* log;
    };
    const off_t tooLarge = (1 << 20) + 1;
    const std::vector<Case> kinds = {
        {"FIFO", Fifo, "not a regular file; skipped"},
        {"regular file whose read waits", Blocking,
         "cannot read: its read would wait for data (not a file on a disk); skipped"},
        {"sparse file one byte beyond 1 MiB", TooLarge, "1048577 bytes, more than the 1048576 allowed; skipped"},
    };
    for (const Case& c : kinds) {
        for (const std::string& at : {user, system.file("Kestrova/Plumex.conf")}) {
            SCOPED_TRACE(std::string(c.name) + " at " + at);
            browsertest::clearLog();
            gServer->setPage("/away.html", page("Away", "a"));
            ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/away.html")))));
            const int homes = gServer->count("/home.html");
            if (c.kind == Fifo) {
                tvx::test::FifoAt fifo(at);
                ASSERT_TRUE(fifo.ok());
                win()->slotHome();
            } else if (c.kind == Blocking) {
                // A reader held in it is let go: a fault fails on the log.
                tvx::test::BlockingFileAt blocking(at, true);
                ASSERT_TRUE(blocking.ok()) << "neither tracefs nor /proc/kmsg";
                win()->slotHome();
            } else {
                ::unlink(at.c_str());
                const int fd = ::open(at.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::ftruncate(fd, tooLarge), 0);
                ::close(fd);
                struct stat before {};
                ASSERT_EQ(::stat(at.c_str(), &before), 0);
                win()->slotHome();
                struct stat after {};
                ASSERT_EQ(::stat(at.c_str(), &after), 0);
                EXPECT_EQ(after.st_size, tooLarge);
                EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
                EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
                ::unlink(at.c_str());
            }
            if (at == user) {
                // The program's own home address (no server answers it here).
                const QUrl fallback(app()->homeAddress());
                EXPECT_TRUE(spin([&] { return win()->getWebView()->url() == fallback; }))
                    << win()->getWebView()->url().toString().toStdString();
                EXPECT_EQ(gServer->count("/home.html"), homes);
                EXPECT_TRUE(browsertest::loggedLine(QStringLiteral("BrowserWin: ") + QString::fromStdString(at), c.log))
                    << browsertest::loggedLines().join('\n').toStdString();
            } else {
                EXPECT_TRUE(spin([&] { return gServer->count("/home.html") == homes + 1; }));
            }
            tvx::test::writeFile(user, saved);
        }
    }
    qputenv("XDG_CONFIG_DIRS", oldDirs);
    if (oldDirs.isNull())
        qunsetenv("XDG_CONFIG_DIRS");
    // Back to a regular file: read again.
    const int homes = gServer->count("/home.html");
    win()->slotHome();
    EXPECT_TRUE(spin([&] { return gServer->count("/home.html") == homes + 1; }));
}

TEST_F(Dev, HomeWhileTheSettingsFileIsSwappedWithAFifoNeverHoldsTheWindow)
{
    // The user's file and a FIFO trade places over and over while Home is
    // pressed: each press reads the file or warns of the FIFO, and comes
    // back at once. A watchdog lets go a press held longer than any read
    // of a small file could take, and says so.
    gServer->setPage("/home.html", page("Home", "home"));
    QSettings().setValue("MainWindow/home", QString::fromStdString(gServer->url("/home.html")));
    QSettings().sync();
    const std::string user = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
                             "/Kestrova/Plumex.conf";
    const std::string spare = user + ".spare";
    ::unlink(spare.c_str());
    ASSERT_EQ(::mkfifo(spare.c_str(), 0644), 0);
    std::atomic<bool> done{false}, inPress{false}, held{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!done) {
            if (::renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps;
            ::usleep(50);
        }
    });
    std::thread watchdog([&] {
        QElapsedTimer pressed;
        bool timing = false;
        while (!done) {
            if (!inPress) {
                timing = false;
            } else if (!timing) {
                pressed.start();
                timing = true;
            } else if (pressed.elapsed() > 20000) {
                held = true;
                for (const std::string& p : {user, spare}) {
                    const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
            ::usleep(1000);
        }
    });
    browsertest::clearLog();
    const int presses = 50;
    for (int i = 0; i < presses && !held; ++i) {
        inPress = true;
        win()->slotHome();
        inPress = false;
        QCoreApplication::processEvents();
    }
    done = true;
    swapper.join();
    watchdog.join();
    struct stat st {};
    if (::stat(user.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, user.c_str(), AT_FDCWD, spare.c_str(), RENAME_EXCHANGE), 0);
    }
    ::unlink(spare.c_str());
    EXPECT_FALSE(held) << "a press of Home was held in the settings file";
    EXPECT_GT(swaps.load(), presses);
    // The file is read again now that it stays.
    gServer->setPage("/away.html", page("Away", "a"));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/away.html")))));
    const int homes = gServer->count("/home.html");
    win()->slotHome();
    EXPECT_TRUE(spin([&] { return gServer->count("/home.html") == homes + 1; }));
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
    ASSERT_TRUE(spin([&] { return line->hasFocus(); }));
    edit->clear();
    view()->setFocus();
    ASSERT_TRUE(spin([&] { return !line->hasFocus(); }));
    EXPECT_EQ(edit->text(), QString::fromUtf8(cafe.toEncoded()));
    line->setFocus();
    edit->setText("typed");
    view()->setFocus();
    ASSERT_TRUE(spin([&] { return !line->hasFocus(); }));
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
    ASSERT_TRUE(spin([&] { return !line->hasFocus(); }));
    const QRect r = line->contentsRect();
    const QPoint left(r.left() + r.width() / 4, r.center().y());
    const QPoint right(r.left() + r.width() * 3 / 4, r.center().y());

    QMetaObject::invokeMethod(view(), "setProgress", Q_ARG(int, 50));
    EXPECT_TRUE(bluish(pixel(line, left)));
    EXPECT_FALSE(bluish(pixel(line, right)));
    line->setFocus();
    ASSERT_TRUE(spin([&] { return line->hasFocus(); }));
    EXPECT_FALSE(bluish(pixel(line, left)));
    view()->setFocus();
    QMetaObject::invokeMethod(view(), "setProgress", Q_ARG(int, 0));
    EXPECT_FALSE(bluish(pixel(line, left)));
    EXPECT_FALSE(yellowish(pixel(line, right)));

    // A secure address (here one that does not answer) gets the yellow base;
    // its load fails, so the error page stands for its document.
    bool loaded = true;
    loadAndWait(win(), QUrl("https://127.0.0.1:1/"), &loaded);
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

// ---- the browser's dialogs --------------------------------------------------

TEST_F(Dev, JavaScriptAlertInThePlainTextDialog)
{
    gServer->setPage("/js.html", page("js", "js"));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/js.html")))));
    // Markup from the page is shown as it is written; a long text wraps.
    const QString msg = QStringLiteral("<b>Pump 3</b> <a href='x'>stopped</a>: the pressure dropped below the "
                                       "limit set for the second stage of the line");
    PlumexDialog* seen = nullptr;
    OnDialog<PlumexDialog> driver([&](PlumexDialog* d) {
        seen = d;
        EXPECT_EQ(d->kind(), PlumexDialog::eAlert);
        EXPECT_EQ(d->titleLabel()->text(), "Javascript Alert:");
        EXPECT_EQ(d->infoLabel()->text(), msg);
        EXPECT_EQ(d->infoLabel()->textFormat(), Qt::PlainText);
        EXPECT_GT(d->infoLabel()->height(), 2 * d->infoLabel()->fontMetrics().height());
        EXPECT_EQ(d->buttonBox()->buttons().size(), 1);
        EXPECT_EQ(gridRow(d, d->buttonBox()), 2);
        EXPECT_EQ(d->inputLine(), nullptr);
        EXPECT_EQ(d->parentWidget(), view());
        EXPECT_TRUE(d->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(d->windowFlags() & Qt::BypassWindowManagerHint);
        // The names the on-screen keyboard's input method looks for.
        for (const char* name : {"vkbdLayout", "subLayout", "sub2Layout"})
            EXPECT_NE(d->findChild<QLayout*>(name), nullptr) << name;
        EXPECT_EQ(d->layout()->objectName(), "vkbdLayout");
        EXPECT_EQ(d->panel()->objectName(), "SubWidget");
        EXPECT_EQ(d->buttonBox()->objectName(), "buttonBox");
        checkPanelShot(d->panel(), d->titleLabel(), "alert");
        clickAt(centreOf(button(d->buttonBox(), QDialogButtonBox::Ok)));
    });
    EXPECT_EQ(runJs("alert(" + WebPage::jsStringLiteral(msg) + "); 'after'").toString(), "after");
    EXPECT_TRUE(driver.done);
    EXPECT_NE(seen, nullptr);
}

TEST_F(Dev, JavaScriptConfirmOkAndCancel)
{
    for (const bool ok : {false, true}) {
        SCOPED_TRACE(ok ? "Ok" : "Cancel");
        OnDialog<PlumexDialog> driver([&](PlumexDialog* d) {
            EXPECT_EQ(d->kind(), PlumexDialog::eConfirm);
            EXPECT_EQ(d->titleLabel()->text(), "Javascript Confirm:");
            EXPECT_EQ(d->infoLabel()->text(), "Start the <i>line</i>?");
            EXPECT_EQ(d->buttonBox()->buttons().size(), 2);
            EXPECT_EQ(gridRow(d, d->buttonBox()), 2);
            if (ok)
                checkPanelShot(d->panel(), d->titleLabel(), "confirm");
            clickAt(centreOf(button(d->buttonBox(), ok ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)));
        });
        EXPECT_EQ(runJs("confirm('Start the <i>line</i>?')"), QVariant(ok));
        EXPECT_TRUE(driver.done);
    }
}

TEST_F(Dev, JavaScriptPromptTypedEmptyAndCancelled)
{
    struct Case {
        const char* name;
        QString typed; // null: Escape
        QVariant result;
    };
    const std::vector<Case> cases = {
        {"typed", "Line 7", QVariant("Line 7")},
        {"emptied and accepted", "", QVariant("")},
        {"escape", QString(), QVariant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnDialog<PlumexDialog> driver([&](PlumexDialog* d) {
            EXPECT_EQ(d->kind(), PlumexDialog::ePrompt);
            EXPECT_EQ(d->titleLabel()->text(), "Javascript Prompt:");
            EXPECT_EQ(d->inputLabel()->text(), "Name of the <u>line</u>:");
            EXPECT_EQ(d->inputLabel()->textFormat(), Qt::PlainText);
            EXPECT_EQ(d->getInput(), "Line 1");
            EXPECT_EQ(gridRow(d, d->buttonBox()), 3);
            // Over the first window's web view, the panel in its middle.
            EXPECT_EQ(d->parentWidget(), win());
            EXPECT_EQ(d->geometry(), view()->geometry());
            if (c.typed.isNull()) {
                xdotool(QStringLiteral("windowfocus --sync %1 key Escape").arg(d->winId()));
                return;
            }
            typeInto(d, d->inputLine(), c.typed);
            if (!c.typed.isEmpty())
                checkPanelShot(d->panel(), d->titleLabel(), "prompt");
            clickAt(centreOf(button(d->buttonBox(), QDialogButtonBox::Ok)));
        });
        const QVariant result = runJs("prompt('Name of the <u>line</u>:', 'Line 1')");
        EXPECT_EQ(result, c.result) << result.toString().toStdString() << " valid " << result.isValid();
        EXPECT_TRUE(driver.done);
    }
}

TEST_F(Dev, HttpLogInCancelledThenGiven)
{
    HttpServer::Page secret;
    secret.body = page("Secret", "inside");
    secret.credentials = "panel:s3cret pw";
    secret.realm = "<i>Plant</i> net";
    gServer->setPage("/auth.html", secret);
    const QUrl url(QString::fromStdString(gServer->url("/auth.html")));
    for (const bool give : {false, true}) {
        SCOPED_TRACE(give ? "given" : "cancelled");
        OnDialog<PlumexDialog> driver([&](PlumexDialog* d) {
            EXPECT_EQ(d->kind(), PlumexDialog::ePassword);
            EXPECT_EQ(d->titleLabel()->text(), "Authentication required");
            // The server's realm and the address, as plain text.
            EXPECT_EQ(d->infoLabel()->text(),
                      "Enter username and password for <i>Plant</i> net at " + url.toString());
            EXPECT_EQ(d->inputLabel()->text(), "Username");
            EXPECT_EQ(d->passwordLine()->echoMode(), QLineEdit::Password);
            EXPECT_EQ(gridRow(d, d->buttonBox()), 4);
            EXPECT_EQ(d->parentWidget(), win());
            EXPECT_EQ(d->geometry(), view()->geometry());
            if (!give) {
                clickAt(centreOf(button(d->buttonBox(), QDialogButtonBox::Cancel)));
                return;
            }
            typeInto(d, d->inputLine(), "panel");
            typeInto(d, d->passwordLine(), "s3cret pw");
            checkPanelShot(d->panel(), d->titleLabel(), "password");
            clickAt(centreOf(button(d->buttonBox(), QDialogButtonBox::Ok)));
        });
        ASSERT_TRUE(loadAndWait(win(), url));
        EXPECT_TRUE(driver.done);
        EXPECT_TRUE(jsBecomes("document.title", give ? "Secret" : "Unauthorized"));
    }
    EXPECT_EQ(gServer->lastHeaders("/auth.html")["authorization"], "Basic cGFuZWw6czNjcmV0IHB3");
}

TEST_F(Dev, ProxyLogInAskedInThePasswordDialog)
{
    for (const bool give : {false, true}) {
        SCOPED_TRACE(give ? "given" : "cancelled");
        QAuthenticator auth;
        auth.setUser("old");
        OnDialog<PlumexDialog> driver([&](PlumexDialog* d) {
            EXPECT_EQ(d->infoLabel()->text(), "Connect to proxy <b>proxy</b>.plant using:");
            if (!give) {
                clickAt(centreOf(button(d->buttonBox(), QDialogButtonBox::Cancel)));
                return;
            }
            typeInto(d, d->inputLine(), "relay");
            typeInto(d, d->passwordLine(), "pw");
            clickAt(centreOf(button(d->buttonBox(), QDialogButtonBox::Ok)));
        });
        QMetaObject::invokeMethod(view()->page(), "handleProxyAuthenticationRequired",
                                  Q_ARG(QUrl, QUrl("http://example.invalid/")), Q_ARG(QAuthenticator*, &auth),
                                  Q_ARG(QString, "<b>proxy</b>.plant"));
        EXPECT_TRUE(driver.done);
        EXPECT_EQ(auth.isNull(), !give);
        EXPECT_EQ(auth.user(), give ? "relay" : "");
        EXPECT_EQ(auth.password(), give ? "pw" : "");
    }
}

TEST_F(Dev, CertificateErrorsAskBeforeOverriding)
{
    // A self-signed certificate on a local HTTPS server: an error the user
    // may override.
    tvx::test::TempDir certs("plxcert");
    const std::string key = certs.file("key.pem"), cert = certs.file("cert.pem");
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=panel.test -keyout " + key +
                           " -out " + cert + " > /dev/null 2>&1")
                              .c_str()),
              0);
    const HeldPort held;
    const int port = held.port();
    ASSERT_GT(port, 0);
    tvx::test::Process https;
    ASSERT_TRUE(https.start({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
                             "-key", key, "-www", "-quiet"}));
    ASSERT_TRUE(tvx::test::waitFor([&] { return accepts(port); })) << https.err();

    // Refused on one host name, accepted on the other (the engine keeps an
    // accepted override per host).
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        const QUrl url(QStringLiteral("https://%1:%2/").arg(accept ? "127.0.0.1" : "localhost").arg(port));
        OnDialog<PlumexDialog> driver([&](PlumexDialog* d) {
            EXPECT_EQ(d->kind(), PlumexDialog::eConfirm);
            EXPECT_FALSE(d->titleLabel()->text().isEmpty());
            EXPECT_TRUE(d->infoLabel()->text().startsWith("If you wish so, you may continue with an unverified "
                                                         "certificate."));
            EXPECT_TRUE(d->infoLabel()->text().contains("connect to.\nDo you wish to override"));
            if (accept)
                checkPanelShot(d->panel(), d->titleLabel(), "certificate");
            clickAt(centreOf(button(d->buttonBox(), accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)));
        });
        bool ok = !accept;
        ASSERT_TRUE(loadAndWait(win(), url, &ok));
        EXPECT_TRUE(driver.done);
        EXPECT_EQ(ok, accept);
        if (accept) {
            EXPECT_TRUE(jsBecomes("document.body.innerText.indexOf('s_server') >= 0", true));
        }
    }
    EXPECT_TRUE(logged("certificate error not overridden:"));
    EXPECT_TRUE(logged("certificate error overridden:"));

    // One that cannot be overridden: the window stops loading, the user is
    // told, the page is not shown.
    auto* pg = qobject_cast<WebPage*>(view()->page());
    ASSERT_NE(pg, nullptr);
    QSignalSpy stopped(pg, &WebPage::certError);
    const QWebEngineCertificateError error(QWebEngineCertificateError::CertificateRevoked,
                                           QUrl("https://revoked.test/"), false, "The certificate <b>was revoked</b>.");
    OnDialog<PlumexDialog> driver([&](PlumexDialog* d) {
        EXPECT_EQ(d->kind(), PlumexDialog::eAlert);
        EXPECT_EQ(d->titleLabel()->text(), "Certificate Error");
        EXPECT_EQ(d->infoLabel()->text(), "The certificate <b>was revoked</b>.");
        EXPECT_EQ(stopped.count(), 1);
        clickAt(centreOf(button(d->buttonBox(), QDialogButtonBox::Ok)));
    });
    EXPECT_FALSE(pg->certificateError(error));
    EXPECT_TRUE(driver.done);
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_TRUE(logged("certificate error"));
}

TEST_F(Dev, DownloadsSavedInTheFileFrameOrCancelled)
{
    HttpServer::Page file;
    file.contentType = "application/octet-stream";
    file.body = "pump log\n";
    gServer->setPage("/report.bin", file);
    gServer->setPage("/dl.html", page("dl", "<a id=dl href='/report.bin' download='report.txt'>get</a>"));
    ASSERT_TRUE(loadAndWait(win(), QUrl(QString::fromStdString(gServer->url("/dl.html")))));

    QPointer<QWebEngineDownloadItem> last;
    auto c = QObject::connect(app()->webProfile(), &QWebEngineProfile::downloadRequested,
                              [&](QWebEngineDownloadItem* d) { last = d; });
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "saved" : "cancelled");
        last = nullptr;
        OnDialog<PlumexFileDialog> driver([&](PlumexFileDialog* d) {
            QFileDialog* files = d->getFileDialog();
            EXPECT_EQ(files->acceptMode(), QFileDialog::AcceptSave);
            EXPECT_EQ(files->fileMode(), QFileDialog::AnyFile);
            EXPECT_EQ(files->directory().absolutePath(), "/mnt/user");
            EXPECT_TRUE(files->testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_NE(d->findChild<QWidget*>("FileWidget"), nullptr);
            EXPECT_NE(d->findChild<QWidget*>("TitleWidget"), nullptr);
            EXPECT_EQ(d->layout()->objectName(), "vkbdLayout");
            EXPECT_NE(d->findChild<QLayout*>("subLayout"), nullptr);
            auto* name = d->findChild<QLineEdit*>("fileNameEdit");
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(name->text(), "report.txt");
            QLabel* title = nullptr;
            for (QLabel* l : d->findChildren<QLabel*>())
                if (l->text() == "Save File")
                    title = l;
            ASSERT_NE(title, nullptr);
            auto* box = d->findChild<QWidget*>("FileWidget")->findChild<QDialogButtonBox*>();
            ASSERT_NE(box, nullptr);
            if (!save) {
                clickAt(centreOf(box->button(QDialogButtonBox::Cancel)));
                return;
            }
            checkPanelShot(d->findChild<QWidget*>("TitleWidget"), title, "save-file-title");
            // The whole frame: title and file controls in one black border.
            QWidget* fileWidget = d->findChild<QWidget*>("FileWidget");
            const QRect frame(fileWidget->mapToGlobal(QPoint(0, 0)), fileWidget->size());
            const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            shot.copy(d->panel()->geometry().translated(d->panel()->mapToGlobal(QPoint(0, 0)) - d->panel()->pos()))
                .save(QStringLiteral(TVX_BUILD_DIR "/tests/browser/dialog-save-file.png"));
            EXPECT_EQ(shot.pixelColor(frame.left(), frame.center().y()), QColor(Qt::black));
            EXPECT_EQ(shot.pixelColor(frame.center().x(), frame.bottom()), QColor(Qt::black));
            typeInto(d, name, "saved.txt");
            QPushButton* saveButton = box->button(QDialogButtonBox::Save);
            if (!saveButton)
                saveButton = box->button(QDialogButtonBox::Open);
            ASSERT_NE(saveButton, nullptr);
            clickAt(centreOf(saveButton));
        });
        runJs("document.getElementById('dl').click()");
        ASSERT_TRUE(spin([&] { return driver.done; }));
        ASSERT_TRUE(spin([&] { return last != nullptr; }));
        if (save) {
            ASSERT_TRUE(spin([&] { return last && last->isFinished(); }));
            EXPECT_EQ(tvx::test::readFile("/mnt/user/saved.txt"), "pump log\n");
        } else {
            EXPECT_TRUE(spin([&] { return last && last->state() == QWebEngineDownloadItem::DownloadCancelled; }));
            EXPECT_FALSE(tvx::test::fileExists("/mnt/user/report.txt"));
        }
    }
    QObject::disconnect(c);
}

TEST_F(Dev, OpenFileByDoubleClickInTheFileFrame)
{
    tvx::test::writeFile("/mnt/user/local.html", page("Local file", "from /mnt/user"));
    OnDialog<PlumexFileDialog> driver([&](PlumexFileDialog* d) {
        QFileDialog* files = d->getFileDialog();
        EXPECT_EQ(files->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(files->supportedSchemes(), QStringList({"file"}));
        EXPECT_EQ(files->directory().absolutePath(), "/mnt/user");
        QAbstractItemView* list = nullptr;
        for (QAbstractItemView* v : d->findChildren<QAbstractItemView*>())
            if (v->isVisible() && v->model() && v->objectName().endsWith("View"))
                list = v;
        ASSERT_NE(list, nullptr);
        QModelIndex item;
        ASSERT_TRUE(spin([&] {
            const QModelIndex root = list->rootIndex();
            for (int r = 0; r < list->model()->rowCount(root); ++r)
                if (list->model()->index(r, 0, root).data().toString() == "local.html")
                    item = list->model()->index(r, 0, root);
            return item.isValid();
        }));
        list->scrollTo(item);
        const QRect cell = list->visualRect(item);
        clickAt(list->viewport()->mapToGlobal(cell.center()), 2);
    });
    // The menu's key (shortcuts are on in this set).
    key(win(), "ctrl+o");
    ASSERT_TRUE(spin([&] { return driver.done; }));
    EXPECT_TRUE(spin([] { return view()->title() == "Local file"; }));
    EXPECT_EQ(view()->url(), QUrl("file:///mnt/user/local.html"));
}

// ---- last: the daemon goes away -------------------------------------------

TEST_F(Dev, ZZWindowAfterTheDaemonLeftHasAnEmptyComment)
{
    gDaemon.reset();
    ASSERT_TRUE(spin([] { return !tvx::test::nameHasOwner(true, "com.kestrova.tavrix"); }));
    BrowserWin* w = app()->createBrowserWin();
    const std::string ua = app()->webProfile()->httpUserAgent().toStdString();
    EXPECT_EQ(ua.substr(ua.size() - std::strlen(" KvrPanel/1.0 (;;;;)")), " KvrPanel/1.0 (;;;;)") << ua;
    EXPECT_EQ(ua.find("KvrPanel"), ua.rfind("KvrPanel")) << ua;
    w->close();
}

TEST_F(Kiosk, ZZClosingTheLastWindowEndsTheProgram)
{
    QTimer::singleShot(0, [] { win()->close(); });
    // Only a program that never ends is stopped, after a wait that holds
    // on the slowest run; it names the windows still shown.
    QTimer guard;
    guard.setSingleShot(true);
    std::string shown;
    bool lastClosed = false;
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] { lastClosed = true; });
    QObject::connect(&guard, &QTimer::timeout, [&] {
        for (QWindow* w : QGuiApplication::topLevelWindows())
            shown += std::string(" ") + w->metaObject()->className() + " " + w->objectName().toStdString() + "(" +
                     w->title().toStdString() + (w->isVisible() ? ", shown)" : ", hidden)");
        QCoreApplication::exit(99);
    });
    guard.start(120000);
    EXPECT_EQ(QCoreApplication::exec(), 0) << "last window closed: " << lastClosed << "; windows:" << shown;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    app()->clean();
    EXPECT_TRUE(app()->windows().isEmpty());
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--set=", 0) == 0)
            gSet = a.substr(6);
    }
    // Listing the cases needs none of the set-up below (GoogleTest has
    // taken its own options out of argv).
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // The toolkit would abort without a display.
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr, "no X display (DISPLAY is not set): run this under tests/support/with-xvfb\n");
        return 1;
    }

    // Downloads and opened files on a private tmpfs (before any thread).
    std::string sandboxError;
    if (!tvx::test::enterMountSandbox({"/mnt/user"}, &sandboxError)) {
        std::fprintf(stderr, "cannot enter the mount sandbox (%s)\n", sandboxError.c_str());
        return 1;
    }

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
