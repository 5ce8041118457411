// The compositor built into the test process with its output window:
// stacking and keyboard focus, child dialogs, centring, touch mapping, and
// the rotatePoint table. Clients are test-client processes on its socket.
#include "CompositorTestSupport.h"

#include "Ordane.h"
#include "OrdaneView.h"
#include "OrdaneWin.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QTouchEvent>
#include <QWaylandSeat>
#include <QWaylandSurface>
#include <QWaylandXdgShell>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

using namespace tvx::test;

// Pins the mapping from window coordinates into a turned client. With a 1280x800 window, rotation
// 1 takes (x, y) to (y, 1280 - x), so (100, 50) becomes (50, 1180); rotation 2 gives (1280 - x,
// 800 - y), and rotation 3 gives (800 - y, x). Values outside 0 to 3 leave the point as it is. The
// corner rows show that the full width is subtracted, not the width less one.
TEST(OrdaneRotatePoint, Table)
{
    struct Case {
        int r;
        QPointF in, out;
    };
    const QSizeF size(1280, 800);
    const Case cases[] = {
        {0, {100, 50}, {100, 50}},  {1, {100, 50}, {50, 1180}}, {2, {100, 50}, {1180, 750}},
        {3, {100, 50}, {750, 100}}, {4, {100, 50}, {100, 50}},  {-1, {100, 50}, {100, 50}},
        {1, {0, 0}, {0, 1280}},     {3, {1280, 800}, {0, 1280}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(OrdaneWin::rotatePoint(size, c.r, c.in), c.out) << "rotation " << c.r;
}

namespace {

// QTest::qWaitFor up to the time-out given, and not beyond the test's
// deadline.
template <typename Predicate>
bool qWaitFor(Predicate predicate, int ms)
{
    // Qualified, because the bare name would find this template and recurse.
    return QTest::qWaitFor(predicate, static_cast<int>(Deadline(std::chrono::milliseconds(ms)).left().count()));
}

// One application object for the process, deleted after the last test.
class AppEnvironment : public ::testing::Environment {
public:
    // Created on first use, so the first fixture test can set XDG_RUNTIME_DIR beforehand and the
    // rotatePoint table runs without an application.
    static QGuiApplication* app()
    {
        if (!sApp) {
            // Static, because QGuiApplication keeps references to argc and argv for as long as it
            // lives.
            static int argc = 1;
            static char name[] = "test_compositor";
            static char* argv[] = {name, nullptr};
            sApp = new QGuiApplication(argc, argv);
        }
        return sApp;
    }
    void TearDown() override
    {
        pinGlDriver();
        delete sApp;
        sApp = nullptr;
    }

private:
    static QGuiApplication* sApp;
};
QGuiApplication* AppEnvironment::sApp = nullptr;
// Registered during static initialisation, before the tests run; googletest takes ownership of the
// environment and deletes it.
[[maybe_unused]] auto* const gAppEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// Gives each test its own buses, runtime directory, window and compositor, while the application
// object is shared. The compositor runs on the test's own thread, so a test has to wait through
// qWaitFor, which keeps the event loop turning; a blocking wait would stall the clients too.
class OrdaneViews : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        ::chmod(runtime.path().c_str(), 0700);
        // Has to precede create(), since the Wayland socket is placed in this directory;
        // clientEnv() gives the clients the same path.
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        AppEnvironment::app();
        win = std::make_unique<OrdaneWin>();
        // The two refer to each other: the compositor takes the window when constructed, and the
        // window is handed the compositor before either is started.
        comp = std::make_unique<Ordane>(win.get());
        win->setCompositor(comp.get());
        comp->setSocketName("ordane-views");
        comp->create();
        win->setGeometry(win->screen()->geometry());
        win->showFullScreen();
        ASSERT_TRUE(qWaitFor([&] { return win->settingsRead(); }, 20000));
    }

    // The order matters: client processes stop first, their connections are closed while window
    // and compositor both still exist, and then the window goes before the compositor it points
    // to.
    void TearDown() override
    {
        for (auto& c : clients)
            c->process().stop();
        // Makes the GL context current, if there is one, so that graphics resources released along
        // with the clients' surfaces have a context to be freed in.
        if (win->isValid())
            win->makeCurrent();
        comp->closeClients();
        win.reset();
        comp.reset();
    }

    // Environment of the clients: the compositor's socket.
    std::map<std::string, std::string> clientEnv() const
    {
        // Decorations are off because a frame drawn by the client would enlarge its buffer and
        // shift the centred positions and local coordinates the tests expect.
        return {{"QT_QPA_PLATFORM", "wayland"},
                {"WAYLAND_DISPLAY", "ordane-views"},
                {"XDG_RUNTIME_DIR", runtime.path()},
                {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"}};
    }

    // Starts a client and waits until its window is drawn.
    Process& startClient(const std::vector<std::string>& args, const std::string& name,
                         const std::map<std::string, std::string>& extraEnv = {})
    {
        // Stored before the start, so TearDown stops the process even if a later step fails; its
        // index here is the number send() takes.
        clients.push_back(std::make_unique<TestClientProcess>());
        auto& c = *clients.back();
        std::vector<std::string> argv = {buildDir() + "/tests/compositor/ordane_testclient", "--name", name,
                                         "--control", c.fifo()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto env = clientEnv();
        // insert() keeps existing keys, so extraEnv can add variables but not replace those from
        // clientEnv().
        env.insert(extraEnv.begin(), extraEnv.end());
        EXPECT_TRUE(c.process().start(argv, env));
        EXPECT_TRUE(waitOut(c.process(), name + " painted")) << c.process().out();
        return c.process();
    }

    // A touch of the window at the points (window coordinates, also as
    // screen positions), pressed and released.
    void touch(const QList<QPointF>& points)
    {
        // Kept in the fixture because the events carry a plain pointer to the device.
        if (!touchDevice)
            touchDevice = std::make_unique<QTouchDevice>();
        QList<QTouchEvent::TouchPoint> tps;
        int id = 0;
        for (const QPointF& p : points) {
            QTouchEvent::TouchPoint tp(id++);
            tp.setState(Qt::TouchPointPressed);
            tp.setPos(p);
            tp.setScreenPos(p);
            tps << tp;
        }
        QTouchEvent begin(QEvent::TouchBegin, touchDevice.get(), Qt::NoModifier, Qt::TouchPointPressed, tps);
        // sendEvent() delivers before it returns, so an event on the stack is enough and the press
        // is handled before the release is built.
        QCoreApplication::sendEvent(win.get(), &begin);
        for (auto& tp : tps)
            tp.setState(Qt::TouchPointReleased);
        QTouchEvent end(QEvent::TouchEnd, touchDevice.get(), Qt::NoModifier, Qt::TouchPointReleased, tps);
        QCoreApplication::sendEvent(win.get(), &end);
    }

    // Searches everything the process has printed so far, so text from an earlier step matches at
    // once; wait for something that has not been printed yet.
    bool waitOut(Process& p, const std::string& text, int ms = 20000)
    {
        return qWaitFor([&] { return p.out().find(text) != std::string::npos; }, ms);
    }

    void send(size_t client, const std::string& line)
    {
        writeFile(clients[client]->fifo(), line + "\n");
    }

    // Keeps the stacking order of views(), bottom first, and leaves out views without an xdg
    // toplevel, such as wl_shell ones.
    std::vector<OrdaneView*> toplevels() const
    {
        std::vector<OrdaneView*> out;
        for (OrdaneView* v : comp->views())
            if (v->toplevel())
                out.push_back(v);
        return out;
    }

    // The position is set when the compositor has the client's buffer.
    bool waitPosition(OrdaneView* view, const QPointF& pos)
    {
        const bool ok = qWaitFor([&] { return view->position() == pos; }, 20000);
        if (!ok)
            ADD_FAILURE() << "position " << view->position().x() << "," << view->position().y();
        return ok;
    }

    QWaylandSurface* focus() const { return comp->defaultSeat()->keyboardFocus(); }

    // Waits for the exact number, so it serves for windows that close as well as for new ones.
    bool waitToplevels(size_t n)
    {
        return qWaitFor([&] { return toplevels().size() == n; }, 20000);
    }

    // The FIFO is made in the constructor body, once dir exists. As proc is declared after dir, it
    // is destroyed first, while the directory is still there.
    struct TestClientProcess {
        TestClientProcess() { ::mkfifo(dir.file("control").c_str(), 0600); }
        Process& process() { return proc; }
        std::string fifo() const { return dir.file("control"); }
        TempDir dir{"tvxviewclient"};
        Process proc;
    };

    // Declared first and so destroyed last, after whatever may still be using the buses.
    PrivateBuses buses;
    TempDir runtime{"tvxviews"};
    std::unique_ptr<QTouchDevice> touchDevice; // a touch screen
    std::unique_ptr<OrdaneWin> win;
    std::unique_ptr<Ordane> comp;
    std::vector<std::unique_ptr<TestClientProcess>> clients;
};

} // namespace

TEST_F(OrdaneViews, StackingAndFocus)
{
    // Clients start one at a time, each awaited, so that the newest is on top and its index in
    // toplevels() is known.
    startClient({}, "a");
    ASSERT_TRUE(waitToplevels(1));
    OrdaneView* a = toplevels()[0];
    startClient({}, "b");
    ASSERT_TRUE(waitToplevels(2));
    OrdaneView* b = toplevels()[1];
    startClient({}, "c");
    ASSERT_TRUE(waitToplevels(3));
    OrdaneView* c = toplevels()[2];
    EXPECT_TRUE(qWaitFor([&] { return focus() == c->surface(); }, 10000));

    // Raising the bottom one puts it on top with focus.
    comp->raise(a);
    EXPECT_EQ(toplevels(), (std::vector<OrdaneView*>{b, c, a}));
    EXPECT_EQ(focus(), a->surface());

    // The top one goes: the others keep their order, the upper has focus.
    send(0, "quit");
    // Client 0 is a, the view just raised to the top.
    ASSERT_TRUE(waitToplevels(2));
    EXPECT_EQ(toplevels(), (std::vector<OrdaneView*>{b, c}));
    EXPECT_EQ(focus(), c->surface());
}

TEST_F(OrdaneViews, ParentIsNotRaisedOverItsDialog)
{
    startClient({}, "a");
    ASSERT_TRUE(waitToplevels(1));
    OrdaneView* a = toplevels()[0];
    send(0, "dialog #0000ff");
    ASSERT_TRUE(waitOut(clients[0]->process(), "a-dialog painted"));
    ASSERT_TRUE(waitToplevels(2));
    OrdaneView* dialog = toplevels()[1];
    ASSERT_EQ(dialog->toplevel()->parentToplevel(), a->toplevel());
    EXPECT_TRUE(qWaitFor([&] { return focus() == dialog->surface(); }, 10000));
    // The raise must leave the dialog above its parent and still focused; order and focus are read
    // without waiting, as raise() takes effect before it returns.
    comp->raise(a);
    EXPECT_EQ(toplevels(), (std::vector<OrdaneView*>{a, dialog}));
    EXPECT_EQ(focus(), dialog->surface());
}

TEST_F(OrdaneViews, ToplevelsAreCentredForTheRotation)
{
    startClient({"--size", "400x300"}, "a");
    ASSERT_TRUE(waitToplevels(1));
    // Centred on a 1280x800 screen: (1280 - 400) / 2 = 440 and (800 - 300) / 2 = 250.
    EXPECT_TRUE(waitPosition(toplevels()[0], QPointF(440, 250)));

    comp->setRotation(1);
    EXPECT_EQ(comp->rotation(), 1u);
    EXPECT_EQ(win->rotation(), 1);
    // The same size, now turned, covers 300 across and 400 down, so its corner belongs at (490,
    // 200).
    startClient({"--size", "400x300"}, "b");
    ASSERT_TRUE(waitToplevels(2));
    // Portrait: the buffer's height runs along the screen's width.
    EXPECT_TRUE(waitPosition(toplevels()[1], QPointF(640 - 150, 400 - 200)));

    // Values above 3 change nothing.
    comp->setRotation(5);
    EXPECT_EQ(comp->rotation(), 1u);
    EXPECT_EQ(win->rotation(), 1);
}

TEST_F(OrdaneViews, TouchIsMappedIntoTheTurnedClient)
{
    // Turned before the client starts, so its first full-screen buffer is already 800x1280.
    comp->setRotation(1);
    Process& client = startClient({"--fullscreen"}, "a");
    ASSERT_TRUE(waitOut(client, "a painted #00ff00 800x1280")) << client.out();
    ASSERT_TRUE(waitToplevels(1));
    // The client may report painting before the compositor has the buffer, and the touch must not
    // be sent until it does.
    ASSERT_TRUE(qWaitFor([&] { return toplevels()[0]->surface()->bufferSize() == QSize(800, 1280); }, 10000));

    touch({QPointF(100, 50)});
    // Rotation 1 maps (100, 50) to (50, 1280 - 100), as in the rotatePoint table.
    EXPECT_TRUE(waitOut(client, "a touch 50 1180")) << client.out();
}

TEST_F(OrdaneViews, TouchOutsideEveryViewIsDropped)
{
    Process& client = startClient({"--size", "400x300"}, "a");
    ASSERT_TRUE(waitToplevels(1));
    ASSERT_TRUE(waitPosition(toplevels()[0], QPointF(440, 250)));
    // First point outside (the second on the view): dropped. Then one on
    // the view arrives, mapped to the view's corner.
    touch({QPointF(10, 10), QPointF(500, 300)});
    // The view's corner is at (440, 250), so this point arrives as (10, 10).
    touch({QPointF(450, 260)});
    EXPECT_TRUE(waitOut(client, "a touch 10 10")) << client.out();
    // Had the first touch been delivered, its point would read (-430, -240). It was sent earlier,
    // so once the second touch has shown up, the missing minus sign proves the drop.
    EXPECT_EQ(client.out().find("a touch -"), std::string::npos) << client.out();
}

TEST_F(OrdaneViews, AltPressMovesTheView)
{
    Process& client = startClient({"--size", "400x300"}, "a");
    ASSERT_TRUE(waitToplevels(1));
    OrdaneView* view = toplevels()[0];
    ASSERT_TRUE(waitPosition(view, QPointF(440, 250)));
    auto mouse = [&](QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
        QMouseEvent e(type, pos, pos, pos, Qt::LeftButton, buttons, Qt::AltModifier);
        QCoreApplication::sendEvent(win.get(), &e);
    };
    // The press still reaches the client; the motion moves the view and the
    // release ends the move, neither reaching the client.
    mouse(QEvent::MouseButtonPress, QPointF(500, 300), Qt::LeftButton);
    // Local position: 500 - 440 = 60 and 300 - 250 = 50.
    EXPECT_TRUE(waitOut(client, "a press 60 50")) << client.out();
    mouse(QEvent::MouseMove, QPointF(600, 420), Qt::LeftButton);
    // The pointer went 100 right and 120 down, and the view moves by the same amount from (440,
    // 250).
    EXPECT_EQ(view->position(), QPointF(540, 370));
    mouse(QEvent::MouseButtonRelease, QPointF(600, 420), Qt::NoButton);
    // A plain press afterwards lands in the moved view.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(545, 375), QPointF(545, 375), QPointF(545, 375), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(win.get(), &press);
    // 545 - 540 = 5 and 375 - 370 = 5, which also shows that input follows the moved view.
    EXPECT_TRUE(waitOut(client, "a press 5 5")) << client.out();
    // Checked after the later press has arrived, since a forwarded release would have been printed
    // before it.
    EXPECT_EQ(client.out().find("a release"), std::string::npos) << client.out();
}

TEST_F(OrdaneViews, WlShellSurfacesTakeFocusAndStack)
{
    startClient({}, "xdg");
    ASSERT_TRUE(waitToplevels(1));
    startClient({}, "wl", {{"QT_WAYLAND_SHELL_INTEGRATION", "wl-shell"}});
    OrdaneView* wl = nullptr;
    // toplevels() skips wl_shell views, so this looks through views() and accepts one only once
    // its surface has content.
    ASSERT_TRUE(qWaitFor(
        [&] {
            for (OrdaneView* v : comp->views())
                if (v->wlShellSurface() && v->surface() && v->surface()->hasContent())
                    wl = v;
            return wl != nullptr;
        },
        20000));
    EXPECT_EQ(comp->views().last(), wl);
    EXPECT_TRUE(qWaitFor([&] { return focus() == wl->surface(); }, 10000));
    // Raised under a toplevel without parent, a wl_shell view goes on top.
    comp->raise(toplevels()[0]);
    comp->raise(wl);
    EXPECT_EQ(comp->views().last(), wl);
    EXPECT_EQ(focus(), wl->surface());
}
