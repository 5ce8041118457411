// The idle screen application in this process against a dbusmock link
// daemon (property types, reads at the start, the change signal's first-key
// rule, the logo sequence, signals taken together), the compositor's
// orientation signal, its own bus interface, and the diagnostics poll
// against a local HTTP server (page, 404, refused, no address, a stalled
// server), with the diagnostics button pressed by a real X click.
#include "BusThread.h"
#include "CompositorTestSupport.h"
#include "FifoAt.h"
#include "GuiTestSupport.h"
#include "HttpServer.h"
#include "IdleTest.h"
#include "ImageFiles.h"
#include "Snoval.h"
#include "SnovalOptions.h"
#include "SplashScreen.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QGraphicsPixmapItem>
#include <QGraphicsProxyWidget>
#include <QGraphicsScene>
#include <QGraphicsTextItem>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWindow>
#include <QThread>

#include <systemd/sd-bus.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>

using idletest::MelvokMock;
using idletest::OrdaneMock;
using idletest::Props;
using idletest::Value;
using namespace tvx::test;

TVX_TEST_SANDBOX("/mnt/config");

namespace {

// One pair of buses for the process: the application's bus connection
// outlives each application object.
PrivateBuses* gBuses = nullptr;

bool spin(const std::function<bool()>& cond, int ms = 15000)
{
    return tvx::test::spinUntil(cond, ms);
}

// A call of the application's bus interface from a connection of its own,
// answered while the event loop runs here. Empty on success, else the error.
std::string callSnoval(const QString& member, const QVariantList& args = {})
{
    QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "tester");
    QDBusMessage m = QDBusMessage::createMethodCall(Snoval::kService, Snoval::kPath, Snoval::kService, member);
    m.setArguments(args);
    QDBusPendingCall p = c.asyncCall(m);
    if (!spin([&] { return p.isFinished(); }))
        return "no answer";
    // Answered once this thread has applied it (while it waited here).
    return p.isError() ? p.error().name().toStdString() : std::string();
}

// True once the calls sent on the connection so far have been taken by the
// program's bus thread: a ping sent after them is answered there, in
// order, without this thread running (the calls are answered only once
// this thread has applied them).
bool taken(const QDBusConnection& caller)
{
    const QDBusMessage ping = QDBusMessage::createMethodCall(Snoval::kService, Snoval::kPath,
                                                             QStringLiteral("org.freedesktop.DBus.Peer"),
                                                             QStringLiteral("Ping"));
    return caller.call(ping, QDBus::Block).type() == QDBusMessage::ReplyMessage;
}

// The Qt messages logged while it lives (echoed to stderr as well).
class Messages {
public:
    Messages()
    {
        lines().clear();
        previous = qInstallMessageHandler(&Messages::record);
    }
    ~Messages() { qInstallMessageHandler(previous); }
    bool contain(const QString& text) const { return !lines().filter(text).isEmpty(); }
    int count(const QString& text) const { return lines().filter(text).size(); }
    std::string all() const { return lines().join('\n').toStdString(); }

private:
    static QStringList& lines()
    {
        static QStringList l;
        return l;
    }
    static void record(QtMsgType, const QMessageLogContext&, const QString& msg)
    {
        lines() << msg;
        std::fprintf(stderr, "%s\n", qPrintable(msg));
    }
    QtMessageHandler previous = nullptr;
};

const std::vector<std::string> kStatusReads = {"AnimationEnabled", "StatusText", "StatusZr", "IpAddrZr"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Holds a thread (its event loop does nothing else) while it lives.
class HeldThread {
public:
    explicit HeldThread(QThread* thread) : object(new QObject), released(release.get_future().share())
    {
        object->moveToThread(thread);
        std::future<void> isRunning = running.get_future();
        QMetaObject::invokeMethod(
            object,
            [this, done = released] {
                running.set_value();
                done.wait();
            },
            Qt::QueuedConnection);
        isRunning.wait();
    }
    ~HeldThread()
    {
        release.set_value();
        object->deleteLater();
    }
    HeldThread(const HeldThread&) = delete;
    HeldThread& operator=(const HeldThread&) = delete;

private:
    QObject* object;
    std::promise<void> running;
    std::promise<void> release;
    std::shared_future<void> released;
};

class SnovalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(gBuses && gBuses->ok());
        ::unlink(Snoval::kLogoPath);
        ::unlink(Snoval::kAnimationPath);
    }
    void TearDown() override { stop(); }

    // Ends the application object after the work it left for its event
    // loop (the bus library's and the screen's deferred deletions).
    void stop()
    {
        if (!app)
            return;
        for (int i = 0; i < 2; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
        app.reset();
    }

    Snoval* start(const std::vector<std::string>& args = {})
    {
        stop();
        argStore = {"snoval"};
        argStore.insert(argStore.end(), args.begin(), args.end());
        argv.clear();
        for (std::string& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(argStore.size());
        app = std::make_unique<Snoval>(argc, argv.data());
        return app.get();
    }
    Snoval* startShown(const std::vector<std::string>& args = {})
    {
        start(args);
        app->buildSplashScreen();
        return app.get();
    }
    SplashScreen* screen() const { return app->splashScreen(); }
    QString shownText() const
    {
        return screen() && screen()->statusTextItem() ? screen()->statusTextItem()->toPlainText() : QString();
    }
    QString shownWord() const
    {
        return screen() && screen()->statusValueItem() ? screen()->statusValueItem()->toPlainText() : QString();
    }
    bool buttonEnabled() const { return screen()->wdxButtonItem() && screen()->wdxButtonItem()->isEnabled(); }

    // The boot logo (red, 200 x 100) and animation (blue and green, 40 x 30).
    void writeLogoFiles()
    {
        ASSERT_TRUE(writeBytes(Snoval::kLogoPath, compress(imageBytes(solidImage(QSize(200, 100), Qt::red), "BMP"))));
        ASSERT_TRUE(writeBytes(Snoval::kAnimationPath, makeSolidGif(QSize(40, 30), {Qt::blue, Qt::green}, 10)));
    }
    static QGraphicsPixmapItem* logoItem(SplashScreen* s)
    {
        for (QGraphicsItem* i : s->scene()->items())
            if (auto* p = dynamic_cast<QGraphicsPixmapItem*>(i))
                return p;
        return nullptr;
    }

    MelvokMock melvok;
    std::vector<std::string> argStore;
    std::vector<char*> argv;
    int argc = 0;
    std::unique_ptr<Snoval> app;
};

} // namespace

// ---- start ------------------------------------------------------------------------

TEST_F(SnovalTest, StartedPlainReadsItsSettingsFromTheLinkDaemon)
{
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"ShowZrStatus", Value::b(false)},
                            {"AnimationEnabled", Value::b(false)},
                            {"StatusText", Value::s("Booting the runtime")},
                            {"StatusZr", Value::y(3)},
                            {"IpAddrZr", Value::s("10.1.2.3")},
                            {"GifOffsetX", Value::i(7)}}));
    start();
    EXPECT_EQ(melvok.reads(), concat({"ShowZrStatus", "ShowLogos"}, kStatusReads)) << "no animation reads without logos";
    EXPECT_FALSE(app->showZrStatus());
    EXPECT_FALSE(app->showLogos());
    EXPECT_EQ(app->animationX(), 0);
    EXPECT_FALSE(app->animationEnabled());
    EXPECT_EQ(app->statusText(), "Booting the runtime");
    EXPECT_EQ(app->zrStatus(), 3);
    EXPECT_EQ(app->zrIpAddr(), "10.1.2.3");

    app->buildSplashScreen();
    EXPECT_EQ(app->builtSize(), QGuiApplication::screens().first()->size());
    EXPECT_EQ(screen()->size(), app->builtSize());
    EXPECT_EQ(screen()->scene()->backgroundBrush().color(), QColor(Qt::white));
    EXPECT_EQ(shownText(), "Booting the runtime");
    EXPECT_EQ(screen()->animationViewer(), nullptr) << "animation disabled";
    EXPECT_FALSE(screen()->zrStatusItemsCreated());
    EXPECT_EQ(app->pollTimer(), nullptr);
    EXPECT_TRUE(screen()->isVisible());

    // With logos: the animation's place and speed are read too.
    melvok.clearCalls();
    ASSERT_TRUE(melvok.set({{"ShowZrStatus", Value::b(true)},
                            {"ShowLogos", Value::b(true)},
                            {"GifOffsetX", Value::i(10)},
                            {"GifOffsetY", Value::i(20)},
                            {"GifDelayMS", Value::i(-5)}}));
    writeLogoFiles();
    startShown();
    EXPECT_EQ(melvok.reads(),
              concat({"ShowZrStatus", "ShowLogos", "GifOffsetX", "GifOffsetY", "GifDelayMS"}, kStatusReads));
    EXPECT_TRUE(app->showLogos());
    EXPECT_EQ(app->animationDelay(), -5);
    ASSERT_NE(logoItem(screen()), nullptr);
    EXPECT_EQ(logoItem(screen())->pixmap().size(), QSize(200, 100));
    ASSERT_NE(screen()->animationProxy(), nullptr);
    EXPECT_EQ(screen()->animationProxy()->pos(), QPointF(10, 20));
    EXPECT_FALSE(screen()->animationViewer()->isPlaying()) << "a negative delay leaves the first frame standing";
    EXPECT_EQ(screen()->statusTextItem(), nullptr);
    EXPECT_TRUE(screen()->zrStatusItemsCreated()) << "the state is shown on the logos too";
    EXPECT_NE(app->pollTimer(), nullptr);
}

TEST_F(SnovalTest, StartedWithArgumentsReadsOnlyTheState)
{
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"ShowZrStatus", Value::b(false)}, {"ShowLogos", Value::b(true)}, {"StatusZr", Value::y(4)}}));
    start({"--showbootlogo=false"});
    EXPECT_EQ(melvok.reads(), kStatusReads);
    EXPECT_TRUE(app->showZrStatus());
    EXPECT_FALSE(app->showLogos());
    EXPECT_EQ(app->zrStatus(), 4);

    // The browser's spelling rules and the animation numbers; neither logo
    // file exists, so the waiting screen comes instead.
    melvok.clearCalls();
    startShown({"--ShowBootLogo=true", "-A=5,6,70", "--unknown=1"});
    EXPECT_EQ(melvok.reads(), kStatusReads);
    EXPECT_EQ(app->animationX(), 5);
    EXPECT_EQ(app->animationY(), 6);
    EXPECT_EQ(app->animationDelay(), 70);
    EXPECT_FALSE(app->showLogos()) << "both logo files failed";
    EXPECT_EQ(shownText(), "Waiting for configuration...");
}

TEST_F(SnovalTest, OptionTable)
{
    struct Case {
        std::vector<std::string> args;
        bool logos;
        int x, y;
        quint64 delay;
    };
    const Case cases[] = {
        {{"--showbootlogo=true", "--animationconf=1,2,3"}, true, 1, 2, 3},
        {{"-b=true", "-a=-4,x,9"}, true, -4, 0, 9},
        {{"-b=TRUE", "-a=1,2,3"}, false, 0, 0, 0},
        {{"--showbootlogo=false", "--animationconf=1,2,3"}, false, 0, 0, 0},
        {{"-b=true", "-a=1,2"}, true, 0, 0, 0},
        {{"-b=true", "-a=1,2,3,"}, true, 0, 0, 0},
        {{"-b=true", "-a=,,"}, true, 0, 0, 0},
        {{"-b=true", "-a=1,2,-3"}, true, 1, 2, 0},
        {{"-b=true", "-a=1,2,99999999999999999999"}, true, 1, 2, 0},
        {{"--ShowBootLogo=true", "--AnimationConf=7,8,9", "--vkeyboard=true"}, true, 7, 8, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        snoval::OptionParser p;
        QStringList args = {"snoval"};
        for (const std::string& a : c.args)
            args << QString::fromStdString(a);
        ASSERT_EQ(p.parse(args), snoval::OptionParser::Outcome::Run) << p.errorText().toStdString();
        EXPECT_EQ(p.options().showLogos, c.logos);
        EXPECT_EQ(p.options().animationX, c.x);
        EXPECT_EQ(p.options().animationY, c.y);
        EXPECT_EQ(p.options().animationDelay, c.delay);
    }
    snoval::OptionParser p;
    EXPECT_EQ(p.parse({"snoval", "--help"}), snoval::OptionParser::Outcome::Help);
    EXPECT_EQ(p.parse({"snoval", "--VERSION"}), snoval::OptionParser::Outcome::Version);
    EXPECT_EQ(p.parse({"snoval", "-b"}), snoval::OptionParser::Outcome::Error);
    EXPECT_EQ(p.errorText(), "Missing value after '-b'.");
}

TEST_F(SnovalTest, WithoutTheLinkDaemon)
{
    startShown();
    EXPECT_TRUE(app->showZrStatus());
    EXPECT_FALSE(app->showLogos());
    EXPECT_TRUE(app->animationEnabled());
    EXPECT_EQ(app->statusText(), "Waiting for configuration...");
    EXPECT_EQ(app->zrStatus(), 0);
    EXPECT_EQ(app->zrIpAddr(), "");
    EXPECT_EQ(shownText(), "Waiting for configuration...");
    EXPECT_NE(screen()->animationViewer(), nullptr);
    EXPECT_EQ(shownWord(), "N/A");
    EXPECT_FALSE(buttonEnabled());
    ASSERT_NE(app->pollTimer(), nullptr);
    EXPECT_TRUE(app->pollTimer()->isActive());
    EXPECT_EQ(app->pollTimer()->interval(), 1000);
}

TEST_F(SnovalTest, PropertyTypesAreConverted)
{
    ASSERT_TRUE(melvok.start());
    // Each property in a type other than the link daemon's.
    ASSERT_TRUE(melvok.set({{"ShowZrStatus", Value::s("false")},
                            {"ShowLogos", Value::y(1)},
                            {"GifOffsetX", Value::d(12.0)},
                            {"GifOffsetY", Value::u(3)},
                            {"GifDelayMS", Value::s("fast")},
                            {"AnimationEnabled", Value::i(0)},
                            {"StatusText", Value::u(42)},
                            {"StatusZr", Value::s("2")},
                            {"IpAddrZr", Value::as({"10.0.0.1", "10.0.0.2"})}}));
    start();
    EXPECT_FALSE(app->showZrStatus());
    EXPECT_TRUE(app->showLogos());
    EXPECT_EQ(app->animationX(), 12);
    EXPECT_EQ(app->animationY(), 3);
    EXPECT_EQ(app->animationDelay(), 0);
    EXPECT_FALSE(app->animationEnabled());
    EXPECT_EQ(app->statusText(), "42");
    EXPECT_EQ(app->zrStatus(), 2);
    EXPECT_EQ(app->zrIpAddr(), "") << "no text in an array: the empty string";

    // Reads that fail: the text and the animation switch fall back, the
    // others keep what they had.
    ASSERT_TRUE(melvok.set({{"ShowZrStatus", Value::b(true)}, {"ShowLogos", Value::b(false)}}));
    ASSERT_TRUE(melvok.remove({"ShowZrStatus", "ShowLogos", "AnimationEnabled", "StatusText", "StatusZr", "IpAddrZr"}));
    start();
    EXPECT_TRUE(app->showZrStatus());
    EXPECT_FALSE(app->showLogos());
    EXPECT_TRUE(app->animationEnabled());
    EXPECT_EQ(app->statusText(), "Waiting for configuration...");
    EXPECT_EQ(app->zrStatus(), 0);
    EXPECT_EQ(app->zrIpAddr(), "");
}

// ---- following the link daemon ------------------------------------------------------

TEST_F(SnovalTest, ChangeSignalsApplyTheirFirstKnownKeyOnly)
{
    ASSERT_TRUE(melvok.start());
    startShown();
    ASSERT_NE(screen()->animationViewer(), nullptr);
    SplashScreen* first = screen();

    // StatusText comes before ShowLogos.
    ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(true)}, {"StatusText", Value::s("Configuring")}}));
    EXPECT_TRUE(spin([&] { return shownText() == "Configuring"; }));
    EXPECT_EQ(app->statusText(), "Configuring");
    EXPECT_FALSE(app->showLogos());

    // AnimationEnabled before StatusZr.
    ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(4)}, {"AnimationEnabled", Value::b(false)}}));
    EXPECT_TRUE(spin([&] { return screen()->animationViewer() == nullptr; }));
    EXPECT_FALSE(app->animationEnabled());
    EXPECT_EQ(shownWord(), "N/A");

    // StatusZr before IpAddrZr.
    ASSERT_TRUE(melvok.change({{"IpAddrZr", Value::s("1.2.3.4")}, {"StatusZr", Value::y(4)}}));
    EXPECT_TRUE(spin([&] { return shownWord() == "RUN"; }));
    EXPECT_EQ(app->zrStatus(), 4);
    EXPECT_EQ(app->zrIpAddr(), "");

    // IpAddrZr before ShowZrStatus.
    ASSERT_TRUE(melvok.change({{"ShowZrStatus", Value::b(false)}, {"IpAddrZr", Value::s("1.2.3.4")}}));
    EXPECT_TRUE(spin([&] { return app->zrIpAddr() == "1.2.3.4"; }));
    EXPECT_TRUE(app->showZrStatus());
    EXPECT_TRUE(screen()->statusValueItem()->isVisible());

    // ShowZrStatus before ShowLogos: the items hide, the poll goes on.
    ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(true)}, {"ShowZrStatus", Value::b(false)}}));
    EXPECT_TRUE(spin([&] { return !screen()->statusValueItem()->isVisible(); }));
    EXPECT_FALSE(screen()->wdxButtonItem()->isVisible());
    EXPECT_FALSE(app->showLogos());
    EXPECT_TRUE(app->pollTimer() && app->pollTimer()->isActive());

    // The interface named in the signal is not examined; a key of no
    // interest changes nothing.
    ASSERT_TRUE(melvok.change({{"Unrelated", Value::b(true)}, {"AnimationEnabled", Value::b(true)}}, "org.example.Other"));
    EXPECT_TRUE(spin([&] { return screen()->animationViewer() != nullptr; }));
    ASSERT_TRUE(melvok.change({{"Unrelated", Value::b(true)}}));
    ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(1)}}));
    EXPECT_TRUE(spin([&] { return app->zrStatus() == 1; }));
    EXPECT_EQ(screen(), first) << "no change rebuilt the screen";
}

TEST_F(SnovalTest, LogosFollowTheLinkDaemon)
{
    ASSERT_TRUE(melvok.start());
    writeLogoFiles();
    startShown();
    SplashScreen* waiting = screen();
    ASSERT_NE(waiting->statusTextItem(), nullptr);
    QGraphicsProxyWidget* loading = waiting->animationProxy();

    // Logos wanted: the waiting screen stays until the sequence has ended,
    // and text and animation requests are no longer taken.
    ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(true)}}));
    EXPECT_TRUE(spin([&] { return app->showLogos(); }));
    EXPECT_EQ(screen(), waiting);
    EXPECT_EQ(callSnoval("SetTextMsg", {QString("ignored")}), "");
    EXPECT_EQ(callSnoval("DisableAnimation"), "");
    ASSERT_TRUE(melvok.change({{"StatusText", Value::s("Applying")}}));
    EXPECT_TRUE(spin([&] { return app->statusText() == "Applying"; }));
    EXPECT_EQ(shownText(), "Waiting for configuration...");
    EXPECT_EQ(screen()->animationProxy(), loading);

    // The sequence has ended: the animation's numbers are read again and
    // the logos are shown.
    ASSERT_TRUE(melvok.set({{"GifOffsetX", Value::i(30)}, {"GifOffsetY", Value::i(40)}, {"GifDelayMS", Value::i(50)}}));
    melvok.clearCalls();
    ASSERT_TRUE(melvok.sendLogosFinished());
    EXPECT_TRUE(spin([&] { return screen() != waiting; }));
    EXPECT_EQ(melvok.reads(), (std::vector<std::string>{"GifOffsetX", "GifOffsetY", "GifDelayMS"}));
    ASSERT_NE(logoItem(screen()), nullptr);
    EXPECT_EQ(screen()->statusTextItem(), nullptr);
    ASSERT_NE(screen()->animationProxy(), nullptr);
    EXPECT_EQ(screen()->animationProxy()->pos(), QPointF(30, 40));
    EXPECT_EQ(screen()->animationViewer()->frameInterval(), 50);
    EXPECT_TRUE(screen()->zrStatusItemsCreated());

    // Still logos (the link daemon sets the value it holds): the boot
    // animation goes, the logo stays, the screen is not rebuilt (signals of
    // one sender come in order: the next change shows it was handled).
    SplashScreen* logos = screen();
    QGraphicsProxyWidget* boot = logos->animationProxy();
    ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(true)}}));
    ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(3)}}));
    EXPECT_TRUE(spin([&] { return shownWord() == "SERV"; }));
    EXPECT_EQ(logos->animationProxy(), nullptr);
    EXPECT_FALSE(logos->scene()->items().contains(boot));
    EXPECT_NE(logoItem(logos), nullptr);
    EXPECT_EQ(screen(), logos);

    // No more logos: the waiting screen again, with the latest text.
    ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(false)}}));
    EXPECT_TRUE(spin([&] { return screen() != logos; }));
    EXPECT_EQ(shownText(), "Applying");
    EXPECT_EQ(logoItem(screen()), nullptr);

    // The end of a sequence without logos changes nothing (signals of one
    // sender come in order: the next change shows it was handled).
    SplashScreen* again = screen();
    ASSERT_TRUE(melvok.sendLogosFinished());
    ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(2)}}));
    EXPECT_TRUE(spin([&] { return shownWord() == "DIAG"; }));
    EXPECT_EQ(screen(), again);
}

// ShowLogos true while it is true already removes the animation placed
// last: the loading animation of the waiting screen still up while the
// logos wait for the end of the sequence, the boot animation of the logos
// shown; the screen stays. Sent one at a time and back to back.
TEST_F(SnovalTest, LogosSwitchedOnWhileOnRemoveTheAnimation)
{
    ASSERT_TRUE(melvok.start());
    writeLogoFiles();
    struct Case {
        const char* name;
        bool fromLogos;
        bool together;
    };
    const Case cases[] = {
        {"waiting screen, one at a time", false, false},
        {"waiting screen, back to back", false, true},
        {"logos, one at a time", true, false},
        {"logos, back to back", true, true},
    };
    int marker = 0;
    const auto applied = [&] {
        ++marker;
        ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(uint8_t(marker % 5))}}));
        ASSERT_TRUE(spin([&] { return app->zrStatus() == marker % 5; }));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(melvok.set({{"ShowLogos", Value::b(c.fromLogos)}}));
        startShown();
        SplashScreen* first = screen();
        ASSERT_NE(first->animationProxy(), nullptr);
        ASSERT_EQ(logoItem(first) != nullptr, c.fromLogos);
        // From the waiting screen the first switch only makes the logos
        // wait for the end of the sequence; from the logos it removes the
        // boot animation, and the second changes nothing more.
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(true)}}));
            if (c.together)
                continue;
            applied();
            if (i == 0)
                EXPECT_EQ(first->animationProxy() == nullptr, c.fromLogos) << "after the first switch";
        }
        applied();
        EXPECT_EQ(screen(), first);
        EXPECT_TRUE(app->showLogos());
        EXPECT_EQ(first->animationProxy(), nullptr);
        EXPECT_EQ(first->animationViewer(), nullptr);
        EXPECT_EQ(logoItem(first) != nullptr, c.fromLogos);
        if (!c.fromLogos)
            EXPECT_EQ(shownText(), "Waiting for configuration...");
    }
}

// The link daemon's signals and others' calls that come together, before
// the screen has taken any of them, leave what they would have left one by
// one, with the screen rebuilt once at most (one by one, each "off" after
// "on" and each end of the sequence with the logos on rebuilt it).
TEST_F(SnovalTest, SignalsTakenTogetherLeaveWhatTheyWouldOneByOne)
{
    ASSERT_TRUE(melvok.start());
    writeLogoFiles();
    struct Message {
        Props change; // empty: the end of the logo sequence, or the call
        const char* call = nullptr;
        QString text = QString();
    };
    const Message off{{{"ShowLogos", Value::b(false)}}};
    const Message on{{{"ShowLogos", Value::b(true)}}};
    const Message end{{}};
    const auto statusText = [](const char* t) { return Message{{{"StatusText", Value::s(t)}}}; };
    const auto message = [](const char* t) { return Message{{}, "SetTextMsg", QString(t)}; };
    std::vector<Message> toggles, ends;
    for (int i = 0; i < 50; ++i) {
        toggles.push_back(off);
        toggles.push_back(on);
        ends.push_back(end);
    }
    struct Case {
        const char* name;
        std::vector<Message> messages;
        bool logoShown;
        QString shown; // on the waiting screen
        QString statusText;
        bool showLogos;
        int screens = 1;
    };
    // From the logos shown, and the link daemon's text "Start". The end of
    // the sequence before "off" still shows the logos anew (reading the
    // animation's settings) before "off" replaces them.
    const Case cases[] = {
        {"off, a text, on, a text", {off, statusText("B"), on, statusText("C")}, false, "B", "C", true},
        {"off, on, the end", {off, on, end}, true, "", "Start", true},
        {"the end, a message, off", {end, message("D"), off}, false, "Start", "Start", false, 2},
        {"off, a message, a text", {off, message("E"), statusText("F")}, false, "F", "F", false},
        {"off, a text, a message", {off, statusText("G"), message("H")}, false, "H", "G", false},
        {"on and off again and again", toggles, false, "Start", "Start", true},
        {"ends again and again", ends, true, "", "Start", true},
    };
    QDBusConnection caller = QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "caller");
    int marker = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(melvok.set({{"ShowLogos", Value::b(true)}, {"StatusText", Value::s("Start")}}));
        startShown();
        ASSERT_NE(logoItem(screen()), nullptr);
        // The end of the sequence is followed from the first change of the
        // logo state on; the marker shows the change taken.
        ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(true)}}));
        ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(uint8_t(++marker % 5))}}));
        ASSERT_TRUE(spin([&] { return app->zrStatus() == marker % 5; }));
        Messages log;
        // Sent without this thread taking any of them meanwhile: a call is
        // answered once applied, and taken once its caller's next call is
        // answered (a ping, which needs no update).
        const quint64 before = app->busRequests()->received();
        std::vector<QDBusPendingCall> calls;
        for (const Message& m : c.messages) {
            if (m.call) {
                QDBusMessage call = QDBusMessage::createMethodCall(Snoval::kService, Snoval::kPath, Snoval::kService,
                                                                   m.call);
                call << m.text;
                calls.push_back(caller.asyncCall(call));
                ASSERT_TRUE(taken(caller));
            } else if (m.change.empty()) {
                ASSERT_TRUE(melvok.sendLogosFinished());
            } else {
                ASSERT_TRUE(melvok.change(m.change));
            }
        }
        ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(uint8_t(++marker % 5))}}));
        // All of them, the marker too, taken by the bus thread before this
        // thread applies any: the signals reach it a while after the link
        // daemon has sent them, and the screen would otherwise apply the
        // first ones alone (as one at a time does) when the bus thread lags.
        ASSERT_TRUE(tvx::test::waitFor(
            [&] { return app->busRequests()->received() >= before + c.messages.size() + 1; }));
        ASSERT_TRUE(spin([&] {
            return app->zrStatus() == marker % 5 &&
                std::all_of(calls.begin(), calls.end(), [](const QDBusPendingCall& p) { return p.isFinished(); });
        }));
        for (const QDBusPendingCall& p : calls)
            EXPECT_FALSE(p.isError()) << p.error().message().toStdString();
        EXPECT_EQ(logoItem(screen()) != nullptr, c.logoShown);
        EXPECT_EQ(shownText(), c.shown);
        EXPECT_EQ(app->statusText(), c.statusText);
        EXPECT_EQ(app->showLogos(), c.showLogos);
        EXPECT_EQ(log.count("Snoval: screen"), c.screens) << log.all();
    }
    QDBusConnection::disconnectFromBus("caller");
}

namespace {

// Messages run against the application one at a time (each applied, and a
// call answered only then) and all sent together, from the waiting screen
// or the logos, with the runtime's state shown or not: the same shown at
// the end, and the animation's settings read again when one at a time read
// them. A message is one letter: T SetTextMsg, A DisableAnimation, Z
// SetZrStatus 4, S the link daemon's StatusText, N and F its ShowLogos on
// and off, L the end of its logo sequence, R its StatusZr 3, H and V its
// ShowZrStatus off and on.
class SnovalSequences : public SnovalTest {
protected:
    enum class From { Waiting, Logos };
    struct Shown {
        bool logos;
        QString text;
        bool animation;
        QString statusText;
        bool showLogos;
        // The runtime's state: its items made and shown, the word, the
        // state and the switch.
        bool items;
        bool itemsShown;
        QString word;
        int zr;
        bool showZr;
        bool operator==(const Shown& o) const
        {
            return logos == o.logos && text == o.text && animation == o.animation && statusText == o.statusText &&
                showLogos == o.showLogos && items == o.items && itemsShown == o.itemsShown && word == o.word &&
                zr == o.zr && showZr == o.showZr;
        }
    };
    friend std::ostream& operator<<(std::ostream& out, const Shown& s)
    {
        return out << (s.logos ? "logos" : "waiting screen") << ", text \"" << s.text.toStdString()
                   << "\", animation " << s.animation << ", StatusText \"" << s.statusText.toStdString()
                   << "\", showLogos " << s.showLogos << ", state items " << s.items << " shown " << s.itemsShown
                   << " \"" << s.word.toStdString() << "\", state " << s.zr << " shown " << s.showZr;
    }
    Shown shown() const
    {
        const bool items = screen()->zrStatusItemsCreated();
        return {logoItem(screen()) != nullptr,
                shownText(),
                screen()->animationViewer() != nullptr,
                app->statusText(),
                app->showLogos(),
                items,
                items && screen()->statusValueItem()->isVisible(),
                shownWord(),
                app->zrStatus(),
                app->showZrStatus()};
    }
    static bool isCall(char m) { return m == 'T' || m == 'A' || m == 'Z'; }

    void prepare(From from)
    {
        ASSERT_TRUE(melvok.set({{"ShowLogos", Value::b(false)},
                                {"StatusText", Value::s("Start")},
                                {"AnimationEnabled", Value::b(true)},
                                {"ShowZrStatus", Value::b(zrShownAtStart)},
                                {"StatusZr", Value::y(0)}}));
        startShown();
        // The end of the sequence is followed from the first change of the
        // logo state on; the logos come with their animation at its end.
        ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(from == From::Logos)}}));
        applied();
        if (from == From::Logos) {
            ASSERT_TRUE(melvok.sendLogosFinished());
            applied();
        }
        ASSERT_EQ(logoItem(screen()) != nullptr, from == From::Logos);
        ASSERT_NE(screen()->animationViewer(), nullptr);
        melvok.clearCalls();
    }
    // The link daemon's signals sent so far are applied: a change of the
    // runtime's address (which nothing else here reads) after them is.
    void applied()
    {
        const std::string address = "#" + std::to_string(++marker);
        ASSERT_TRUE(melvok.change({{"IpAddrZr", Value::s(address)}}));
        ASSERT_TRUE(spin([&] { return app->zrIpAddr().toStdString() == address; }));
    }
    QDBusPendingCall send(char m, QDBusConnection& caller)
    {
        const char* member = m == 'T' ? "SetTextMsg" : m == 'Z' ? "SetZrStatus" : "DisableAnimation";
        QDBusMessage call = QDBusMessage::createMethodCall(Snoval::kService, Snoval::kPath, Snoval::kService, member);
        if (m == 'T')
            call << QStringLiteral("Told");
        else if (m == 'Z')
            call << 4;
        return caller.asyncCall(call);
    }
    void signal(char m)
    {
        if (m == 'S')
            ASSERT_TRUE(melvok.change({{"StatusText", Value::s("Status")}}));
        else if (m == 'N' || m == 'F')
            ASSERT_TRUE(melvok.change({{"ShowLogos", Value::b(m == 'N')}}));
        else if (m == 'R')
            ASSERT_TRUE(melvok.change({{"StatusZr", Value::y(3)}}));
        else if (m == 'H' || m == 'V')
            ASSERT_TRUE(melvok.change({{"ShowZrStatus", Value::b(m == 'V')}}));
        else
            ASSERT_TRUE(melvok.sendLogosFinished());
    }
    size_t configReads() const
    {
        const std::vector<std::string> r = melvok.reads();
        return size_t(std::count(r.begin(), r.end(), "GifOffsetX"));
    }

    void run(const std::string& messages, From from)
    {
        SCOPED_TRACE(messages + (from == From::Logos ? " from the logos" : " from the waiting screen") +
                     (zrShownAtStart ? ", the state shown" : ", the state not shown"));
        QDBusConnection caller =
            QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "sequence");
        // One at a time: a call is taken, not answered until this thread
        // applied it, then answered.
        prepare(from);
        for (const char m : messages) {
            if (isCall(m)) {
                QDBusPendingCall p = send(m, caller);
                ASSERT_TRUE(taken(caller));
                EXPECT_FALSE(p.isFinished()) << m << " answered before it was applied";
                ASSERT_TRUE(spin([&] { return p.isFinished(); }));
                EXPECT_FALSE(p.isError()) << p.error().message().toStdString();
            } else {
                signal(m);
                applied();
            }
        }
        applied();
        const Shown expected = shown();
        const size_t reads = configReads();
        // Together: none applied before the last was sent.
        prepare(from);
        std::vector<QDBusPendingCall> calls;
        for (const char m : messages) {
            if (isCall(m)) {
                calls.push_back(send(m, caller));
                ASSERT_TRUE(taken(caller));
            } else {
                signal(m);
            }
        }
        applied();
        ASSERT_TRUE(spin([&] {
            return std::all_of(calls.begin(), calls.end(), [](const QDBusPendingCall& p) { return p.isFinished(); });
        }));
        EXPECT_EQ(shown(), expected);
        EXPECT_EQ(configReads() > 0, reads > 0) << "the animation's settings read " << configReads() << " times, one "
                                                 << "at a time " << reads;
        QDBusConnection::disconnectFromBus("sequence");
    }
    // Every order of the messages that begins with one of `first`.
    void everyOrder(std::string messages, From from, const std::string& first)
    {
        std::sort(messages.begin(), messages.end());
        do
            if (first.find(messages[0]) != std::string::npos)
                run(messages, from);
        while (std::next_permutation(messages.begin(), messages.end()));
    }

    int marker = 0;
    bool zrShownAtStart = true;
};

} // namespace

// The end of the logo sequence followed by the logos switched on (again):
// the logos are shown anew, as one at a time.
TEST_F(SnovalSequences, TheEndOfTheSequenceThenLogosOn)
{
    ASSERT_TRUE(melvok.start());
    writeLogoFiles();
    run("LN", From::Logos);
    run("LNT", From::Logos);
    run("LN", From::Waiting);
}

// Text, animation, logo and runtime-state messages in every order (each
// test a part of the orders: those that begin with one of the letters
// given).
struct EveryOrder {
    const char* messages;
    bool fromLogos;
    const char* first;
    bool zrShown = true;
};

class SnovalMessagesInEveryOrder : public SnovalSequences, public ::testing::WithParamInterface<EveryOrder> {
};

TEST_P(SnovalMessagesInEveryOrder, From)
{
    ASSERT_TRUE(melvok.start());
    writeLogoFiles();
    zrShownAtStart = GetParam().zrShown;
    everyOrder(GetParam().messages, GetParam().fromLogos ? From::Logos : From::Waiting, GetParam().first);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SnovalMessagesInEveryOrder,
    ::testing::Values(EveryOrder{"TANL", false, "AL"}, EveryOrder{"TANL", false, "NT"}, EveryOrder{"TAFL", true, "AF"},
                      EveryOrder{"TAFL", true, "LT"}, EveryOrder{"TSNF", false, "FN"}, EveryOrder{"TSNF", false, "ST"},
                      EveryOrder{"TSNF", true, "FN"}, EveryOrder{"TSNF", true, "ST"}, EveryOrder{"HVZ", false, "HVZ"},
                      EveryOrder{"HVZ", false, "HVZ", false}, EveryOrder{"HRVZ", false, "HR"},
                      EveryOrder{"HRVZ", false, "VZ"}, EveryOrder{"HVZF", true, "HV"}, EveryOrder{"HVZF", true, "ZF"}),
    [](const ::testing::TestParamInfo<EveryOrder>& info) {
        return std::string(info.param.messages) + (info.param.fromLogos ? "FromLogos" : "FromWaiting") +
            (info.param.zrShown ? "" : "StateHidden") + "First" + info.param.first;
    });

TEST_F(SnovalTest, UnusableLogoFilesGiveTheWaitingScreen)
{
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"ShowLogos", Value::b(true)}}));
    ASSERT_TRUE(writeBytes(Snoval::kLogoPath, "not compressed"));
    ASSERT_TRUE(writeBytes(Snoval::kAnimationPath, "GIF89a broken"));
    startShown();
    EXPECT_FALSE(app->showLogos());
    EXPECT_EQ(shownText(), "Waiting for configuration...");
    // Text requests are honoured again.
    EXPECT_EQ(callSnoval("SetTextMsg", {QString("Now shown")}), "");
    EXPECT_EQ(shownText(), "Now shown");
}

TEST_F(SnovalTest, LogoPathsThatAreNotRegularFilesAreNotWaitedOn)
{
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"ShowLogos", Value::b(true)}}));
    TempDir dir("snofifo");
    struct Case {
        const char* name;
        bool link;
    };
    for (const Case& c : {Case{"FIFOs", false}, Case{"symbolic links to FIFOs", true}}) {
        SCOPED_TRACE(c.name);
        FifoAt logo(c.link ? dir.file("logo") : Snoval::kLogoPath, c.link ? Snoval::kLogoPath : "");
        FifoAt animation(c.link ? dir.file("animation") : Snoval::kAnimationPath, c.link ? Snoval::kAnimationPath : "");
        ASSERT_TRUE(logo.ok() && animation.ok());
        Messages log;
        startShown();
        EXPECT_FALSE(app->showLogos());
        EXPECT_EQ(shownText(), "Waiting for configuration...");
        EXPECT_TRUE(log.contain(QStringLiteral("boot logo %1: not a regular file").arg(Snoval::kLogoPath))) << log.all();
        EXPECT_TRUE(log.contain(QStringLiteral("GifViewer: %1: cannot read: not a regular file").arg(Snoval::kAnimationPath)))
            << log.all();
        EXPECT_EQ(callSnoval("SetTextMsg", {QString("Answered")}), "");
        EXPECT_EQ(shownText(), "Answered");
        stop();
    }
}

// ---- its own bus interface -------------------------------------------------------------

TEST_F(SnovalTest, BusInterface)
{
    startShown();
    EXPECT_EQ(callSnoval("SetZrStatus", {2}), "");
    EXPECT_EQ(shownWord(), "DIAG");
    EXPECT_EQ(app->zrStatus(), 2);
    EXPECT_EQ(callSnoval("SetZrStatus", {-1}), "");
    EXPECT_EQ(shownWord(), "INIT");

    EXPECT_EQ(callSnoval("SetTextMsg", {QString("Hello")}), "");
    EXPECT_EQ(shownText(), "Hello");
    EXPECT_EQ(app->statusText(), "Waiting for configuration...") << "the field keeps the link daemon's text";
    // A message beyond the bound is cut.
    EXPECT_EQ(callSnoval("SetTextMsg", {QString(20000, QChar('x'))}), "");
    EXPECT_EQ(shownText().size(), Snoval::kMaxTextChars);

    EXPECT_EQ(callSnoval("DisableAnimation"), "");
    EXPECT_EQ(screen()->animationViewer(), nullptr);
    EXPECT_EQ(callSnoval("EnableAnimation"), "");
    EXPECT_NE(screen()->animationViewer(), nullptr);
    EXPECT_TRUE(app->animationEnabled()) << "the field is not changed by the methods";

    EXPECT_EQ(callSnoval("SetTextMsg"), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(callSnoval("SetZrStatus", {QString("4")}), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_EQ(callSnoval("Frobnicate"), "org.freedesktop.DBus.Error.UnknownMethod");

    // Exit ends the event loop.
    QTimer::singleShot(0, [] { callSnoval("Exit"); });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    watchdog.start(20000);
    EXPECT_EQ(app->exec(), 0);
}

// Calls that come while the program is being started, before its event
// loop has run, and calls that come as it starts running take effect in the
// order sent. The toolkit's thread that reads the bus is held while the
// loop's first work is done (so that the later call is read only then).
TEST_F(SnovalTest, CallsThatComeAsTheProgramStartsKeepTheirOrder)
{
    startShown();
    sd_bus* caller = nullptr;
    ASSERT_GE(sd_bus_open_user(&caller), 0);
    struct Answer {
        bool done = false;
        std::string error;
    };
    const auto onAnswer = [](sd_bus_message* m, void* data, sd_bus_error*) {
        auto* a = static_cast<Answer*>(data);
        a->done = true;
        if (const sd_bus_error* e = sd_bus_message_get_error(m))
            a->error = e->name;
        return 0;
    };
    const auto setZrStatus = [&](int status, Answer* answer) {
        return sd_bus_call_method_async(caller, nullptr, Snoval::kService, Snoval::kPath, Snoval::kService,
                                        "SetZrStatus", onAnswer, answer, "i", status);
    };
    // The first call reaches the program before its loop has run: a ping
    // after it, answered by the bus library as it reads, shows it read.
    Answer first, second;
    ASSERT_GE(setZrStatus(2, &first), 0);
    ASSERT_GE(sd_bus_call_method(caller, Snoval::kService, Snoval::kPath, "org.freedesktop.DBus.Peer", "Ping",
                                 nullptr, nullptr, ""),
              0);
    {
        // The bus library's thread held: the loop's first work is done, and
        // the second call reaches the program (the bus answers a call after
        // it) before that thread reads it.
        QDBusConnection probe = QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "probe");
        QThread* busThread = tvx::busThread(probe);
        ASSERT_NE(busThread, nullptr);
        HeldThread held(busThread);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        ASSERT_GE(setZrStatus(3, &second), 0);
        ASSERT_GE(sd_bus_call_method(caller, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetId", nullptr, nullptr, ""),
                  0);
    }
    EXPECT_TRUE(spin([&] {
        while (sd_bus_process(caller, nullptr) > 0) {
        }
        return first.done && second.done;
    }));
    EXPECT_EQ(first.error, "");
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(app->zrStatus(), 3);
    EXPECT_EQ(shownWord(), "SERV");
    sd_bus_flush_close_unref(caller);
    QDBusConnection::disconnectFromBus("probe");
}

// Texts far longer than the screen shows, of one to four bytes a
// character in the message, up to one larger than all that may wait for the
// screen: each is taken and shown cut to its first 1000 characters (a
// character of four bytes, two UTF-16 units, is never split), and the line
// that tells of it counts its characters.
TEST_F(SnovalTest, LongTextsAreShownCut)
{
    const QString e = QString::fromUtf8("\xc3\xa9");
    const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80");
    struct Case {
        const char* name;
        QString text;
        QString shown;
        const char* logged; // null: no line
    };
    const Case cases[] = {
        {"6 Mi characters of one byte", QString(6 << 20, QChar('a')), QString(1000, QChar('a')),
         "Snoval: message of 6291456 characters cut to 1000"},
        {"6 Mi characters of two bytes", e.repeated(6 << 20), e.repeated(1000),
         "Snoval: message of 6291456 characters cut to 1000"},
        {"3 Mi characters of four bytes", smile.repeated(3 << 20), smile.repeated(1000),
         "Snoval: message of 3145728 characters cut to 1000"},
        {"a character of four bytes on the 1000th unit", QString(999, QChar('c')) + smile.repeated(10),
         QString(999, QChar('c')) + smile, "Snoval: message of 1009 characters cut to 1000"},
        {"1000 characters of four bytes", smile.repeated(1000), smile.repeated(1000), nullptr},
        {"more than all that may wait", QString(17 << 20, QChar('b')), QString(1000, QChar('b')),
         "Snoval: message of 17825792 characters cut to 1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A program of its own: the first cut is told at once.
        startShown();
        Messages log;
        EXPECT_EQ(callSnoval("SetTextMsg", {c.text}), "");
        EXPECT_EQ(shownText(), c.shown);
        if (c.logged)
            EXPECT_EQ(log.count(c.logged), 1) << log.all();
        else
            EXPECT_FALSE(log.contain("cut to")) << log.all();
    }
}

namespace {

// A text of `count` times `unit`, made when its row runs.
struct LongText {
    const char* name;
    const char* unit; // UTF-8
    int count;
    QString text() const { return QString::fromUtf8(unit).repeated(count); }
};

// The long texts of the rows below: 17 and 60 MiB in the message, of
// characters of one, three and four bytes.
const LongText kLongTexts[] = {
    {"17 MiB of one byte a character", "a", 17 << 20},
    {"17 MiB of three bytes a character", "\xe2\x82\xac", (17 << 20) / 3},
    {"17 MiB of four bytes a character", "\xf0\x9f\x98\x80", (17 << 20) / 4},
    {"60 MiB of one byte a character", "b", 60 << 20},
    {"60 MiB of three bytes a character", "\xe2\x82\xac", 20 << 20},
    {"60 MiB of four bytes a character", "\xf0\x9f\x98\x80", 15 << 20},
};

QDBusMessage snovalCall(const char* member, const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(Snoval::kService, Snoval::kPath, Snoval::kService, member);
    m.setArguments(args);
    return m;
}

bool allFinished(const std::vector<QDBusPendingCall>& calls)
{
    return std::all_of(calls.begin(), calls.end(), [](const QDBusPendingCall& p) { return p.isFinished(); });
}

} // namespace

// A long text and behind it, on the same connection and without waiting
// for its answer, SetZrStatus and a short SetTextMsg, all taken before the
// screen applies any of them: each is answered, and the screen shows what
// the calls one at a time leave. While they wait, the long text's message
// (which its answer holds) waits in the room of the large calls; the room
// of the ordinary calls holds what the two others take.
TEST_F(SnovalTest, CallsBehindALongTextAreTaken)
{
    startShown();
    QDBusConnection caller = QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "longtext");
    int row = 0;
    for (const LongText& t : kLongTexts) {
        SCOPED_TRACE(t.name);
        const int status = 1 + row++ % 4;
        std::vector<QDBusPendingCall> calls;
        calls.push_back(caller.asyncCall(snovalCall("SetTextMsg", {t.text()})));
        calls.push_back(caller.asyncCall(snovalCall("SetZrStatus", {status})));
        calls.push_back(caller.asyncCall(snovalCall("SetTextMsg", {QStringLiteral("Small")})));
        // Taken, and none answered: this thread applies them only now.
        ASSERT_TRUE(taken(caller));
        const tvx::BusRequests::Held held = app->busRequests()->held();
        EXPECT_EQ(held.waiting, 3);
        EXPECT_LE(held.bytes, 2 * 1024) << "the two ordinary calls";
        EXPECT_GT(held.largeBytes, qint64(1) << 20) << "the long text";
        EXPECT_LE(held.largeBytes, tvx::BusRequestLimits().waitingBytes);
        ASSERT_TRUE(spin([&] { return allFinished(calls); }));
        for (const QDBusPendingCall& p : calls)
            EXPECT_FALSE(p.isError()) << p.error().message().toStdString();
        EXPECT_EQ(shownText(), "Small");
        EXPECT_EQ(app->zrStatus(), status);
        EXPECT_EQ(shownWord(), (QStringList{"", "BOOT", "DIAG", "SERV", "RUN"}[status]));
        EXPECT_EQ(app->busRequests()->held().waiting, 0);
    }
    QDBusConnection::disconnectFromBus("longtext");
}

// A caller that sends long texts one after another without waiting: the
// texts that wait together (each holding its message) stay within the room
// of the large calls, those beyond it are refused at once, to be sent again;
// its own ordinary call behind them and another caller's are taken and
// answered, and the screen shows what they leave.
TEST_F(SnovalTest, AFloodOfLongTextsIsBoundedAndLocksNoCallOut)
{
    startShown();
    struct Case {
        const char* name;
        int mib;
        int texts;
        int taken; // as many as the room holds (16 MiB), or one larger than it alone
    };
    const Case cases[] = {{"20 texts of 2 MiB", 2, 20, 7}, {"4 texts of 17 MiB", 17, 4, 1}};
    const qint64 room = tvx::BusRequestLimits().waitingBytes;
    QDBusConnection flooder = QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "flooder");
    QDBusConnection other = QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "other");
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = 2 + row++ % 2;
        const QString text(c.mib << 20, QChar('f'));
        std::vector<QDBusPendingCall> texts;
        for (int i = 0; i < c.texts; ++i)
            texts.push_back(flooder.asyncCall(snovalCall("SetTextMsg", {text})));
        const QDBusPendingCall own = flooder.asyncCall(snovalCall("SetZrStatus", {status}));
        ASSERT_TRUE(taken(flooder));
        const QDBusPendingCall others = other.asyncCall(snovalCall("SetTextMsg", {QStringLiteral("Other")}));
        ASSERT_TRUE(taken(other));
        // None applied yet (this thread has not run).
        const tvx::BusRequests::Held held = app->busRequests()->held();
        EXPECT_GT(held.largeBytes, 0);
        EXPECT_LE(held.largeBytes, room);
        EXPECT_LE(held.bytes, 2 * 1024) << "the two ordinary calls";
        std::vector<QDBusPendingCall> all = texts;
        all.push_back(own);
        all.push_back(others);
        ASSERT_TRUE(spin([&] { return allFinished(all); }));
        int taken = 0;
        for (const QDBusPendingCall& p : texts) {
            if (!p.isError()) {
                ++taken;
                continue;
            }
            EXPECT_EQ(p.error().type(), QDBusError::LimitsExceeded);
            EXPECT_TRUE(p.error().message().contains("try again")) << p.error().message().toStdString();
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_FALSE(own.isError()) << own.error().message().toStdString();
        EXPECT_FALSE(others.isError()) << others.error().message().toStdString();
        EXPECT_EQ(shownText(), "Other");
        EXPECT_EQ(app->zrStatus(), status);
        EXPECT_EQ(app->busRequests()->held().largeBytes, 0);
    }
    QDBusConnection::disconnectFromBus("flooder");
    QDBusConnection::disconnectFromBus("other");
}

// Calls sent together, none waiting for the one before, leave what they
// would have left one by one: the latest of each kind; calls the interface
// refuses change nothing. One line tells of the messages cut.
TEST_F(SnovalTest, CallsSentTogetherLeaveTheLatestOfEachKind)
{
    startShown();
    Messages log;
    const QString tooLong(20000, QChar('x'));
    struct Call {
        const char* member;
        QVariantList args;
    };
    struct Case {
        const char* name;
        std::vector<Call> calls;
        QString word, text;
        bool animation;
    };
    const Case cases[] = {
        {"each kind twice",
         {{"SetZrStatus", {2}}, {"SetTextMsg", {QString("first")}}, {"DisableAnimation", {}}, {"SetZrStatus", {3}},
          {"SetTextMsg", {QString("second")}}, {"EnableAnimation", {}}, {"DisableAnimation", {}}},
         "SERV", "second", false},
        {"long messages",
         {{"SetTextMsg", {tooLong}}, {"EnableAnimation", {}}, {"SetTextMsg", {tooLong + "y"}}, {"SetZrStatus", {-1}},
          {"SetTextMsg", {QString(1500, QChar('z'))}}},
         "INIT", QString(Snoval::kMaxTextChars, QChar('z')), true},
        {"refused calls between",
         {{"SetTextMsg", {QString("third")}}, {"Frobnicate", {}}, {"SetZrStatus", {QString("4")}},
          {"EnableAnimation", {QString("on")}}, {"SetTextMsg", {}}},
         "INIT", "third", true},
    };
    QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(gBuses->userAddress()), "together");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<QDBusPendingCall> sent;
        for (const Call& call : k.calls) {
            QDBusMessage m = QDBusMessage::createMethodCall(Snoval::kService, Snoval::kPath, Snoval::kService,
                                                            call.member);
            m.setArguments(call.args);
            sent.push_back(c.asyncCall(m));
        }
        ASSERT_TRUE(spin([&] {
            return std::all_of(sent.begin(), sent.end(), [](const QDBusPendingCall& p) { return p.isFinished(); });
        }));
        EXPECT_EQ(shownWord(), k.word);
        EXPECT_EQ(shownText(), k.text);
        EXPECT_EQ(screen()->animationViewer() != nullptr, k.animation);
    }
    EXPECT_EQ(log.count("cut to"), 1) << log.all();
    QDBusConnection::disconnectFromBus("together");
}

TEST_F(SnovalTest, StatusItemsSwitchedOnLaterAndTheCompositorsOrientationSignal)
{
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"ShowZrStatus", Value::b(false)}, {"StatusZr", Value::y(4)}}));
    OrdaneMock ordane;
    ASSERT_TRUE(ordane.start());
    startShown();
    EXPECT_FALSE(screen()->zrStatusItemsCreated());

    // Switched on: the items and a disabled button, but no poll until the
    // screen is rebuilt.
    ASSERT_TRUE(melvok.change({{"ShowZrStatus", Value::b(true)}}));
    EXPECT_TRUE(spin([&] { return screen()->zrStatusItemsCreated(); }));
    EXPECT_EQ(shownWord(), "RUN");
    EXPECT_FALSE(buttonEnabled());
    EXPECT_EQ(app->pollTimer(), nullptr);

    SplashScreen* before = screen();
    ASSERT_TRUE(ordane.sendOrientationChanged());
    EXPECT_TRUE(spin([&] { return screen() != before; }));
    EXPECT_EQ(app->builtSize(), QGuiApplication::screens().first()->size());
    EXPECT_TRUE(screen()->zrStatusItemsCreated());
    EXPECT_EQ(shownWord(), "RUN");
    ASSERT_NE(app->pollTimer(), nullptr);
    EXPECT_TRUE(app->pollTimer()->isActive());
    EXPECT_EQ(app->pollTimer()->parent(), screen());
}

// ---- the diagnostics page --------------------------------------------------------------

TEST_F(SnovalTest, DiagnosticsPageAnswers)
{
    HttpServer server;
    ASSERT_TRUE(server.start());
    server.setPage("/wdx/index.html", "<html>diagnostics</html>");
    const QString page = QString("127.0.0.1:%1").arg(server.port());
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"StatusZr", Value::y(4)}, {"IpAddrZr", Value::s(page.toStdString())}}));
    startShown();
    EXPECT_FALSE(buttonEnabled()) << "disabled until the first answer";

    // The page answers: enabled.
    EXPECT_TRUE(spin([&] { return buttonEnabled(); }));
    EXPECT_GE(server.count("/wdx/index.html"), 1);

    // A 404 without a body: disabled; with one: enabled (the status code is
    // not looked at).
    server.setPage("/wdx/index.html", HttpServer::Page{404, "text/html", ""});
    EXPECT_TRUE(spin([&] { return !buttonEnabled(); }));
    server.setPage("/wdx/index.html", HttpServer::Page{404, "text/html", "not found"});
    EXPECT_TRUE(spin([&] { return buttonEnabled(); }));

    // Nobody listening: disabled.
    const HeldPort held;
    const int port = held.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(melvok.change({{"IpAddrZr", Value::s("127.0.0.1:" + std::to_string(port))}}));
    EXPECT_TRUE(spin([&] { return !buttonEnabled(); }));

    // Back on the page.
    ASSERT_TRUE(melvok.change({{"IpAddrZr", Value::s(page.toStdString())}}));
    EXPECT_TRUE(spin([&] { return buttonEnabled(); }));
}

TEST_F(SnovalTest, NoDiagnosticsWithoutAnActiveStateOrAnAddress)
{
    HttpServer server;
    ASSERT_TRUE(server.start());
    server.setPage("/wdx/index.html", "<html>diagnostics</html>");
    const QString page = QString("127.0.0.1:%1").arg(server.port());
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set({{"StatusZr", Value::y(4)}, {"IpAddrZr", Value::s(page.toStdString())}}));
    startShown();
    EXPECT_TRUE(spin([&] { return buttonEnabled(); }));

    // A state that allows no diagnostics: the page still answers, the
    // button stays disabled.
    for (int state : {0, -1}) {
        SCOPED_TRACE(state);
        EXPECT_EQ(callSnoval("SetZrStatus", {state}), "");
        EXPECT_TRUE(spin([&] { return !buttonEnabled(); }));
        const int seen = server.count("/wdx/index.html");
        EXPECT_TRUE(spin([&] { return server.count("/wdx/index.html") > seen && !app->pollInFlight(); }));
        EXPECT_FALSE(buttonEnabled());
    }

    // "0.0.0.0", then no address: no request, disabled at each poll.
    EXPECT_EQ(callSnoval("SetZrStatus", {4}), "");
    EXPECT_TRUE(spin([&] { return buttonEnabled(); }));
    for (const char* none : {"0.0.0.0", ""}) {
        SCOPED_TRACE(none);
        ASSERT_TRUE(melvok.change({{"IpAddrZr", Value::s(none)}}));
        EXPECT_TRUE(spin([&] { return app->zrIpAddr() == none && !buttonEnabled() && !app->pollInFlight(); }));
        const int seen = server.count("/wdx/index.html");
        int ticks = 0;
        auto counting = QObject::connect(app->pollTimer(), &QTimer::timeout, [&] { ++ticks; });
        EXPECT_TRUE(spin([&] { return ticks >= 2; }));
        QObject::disconnect(counting);
        EXPECT_EQ(server.count("/wdx/index.html"), seen);
        EXPECT_FALSE(buttonEnabled());
    }
}

TEST_F(SnovalTest, AStalledPageHasOneRequestAtATime)
{
    HttpServer server;
    ASSERT_TRUE(server.start());
    server.setPage("/wdx/index.html", "<html>diagnostics</html>");
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set(
        {{"StatusZr", Value::y(1)}, {"IpAddrZr", Value::s("127.0.0.1:" + std::to_string(server.port()))}}));
    startShown();
    EXPECT_TRUE(spin([&] { return buttonEnabled(); }));

    // The server holds its answers: one request is under way and no other
    // is sent while it waits; its time-out disables the button.
    server.setPage("/wdx/index.html", HttpServer::Page{200, "text/html", "late", HttpServer::Answer::Hold});
    const int before = server.count("/wdx/index.html");
    EXPECT_TRUE(spin([&] { return server.count("/wdx/index.html") == before + 1 && app->pollInFlight(); }));
    int ticks = 0;
    auto counting = QObject::connect(app->pollTimer(), &QTimer::timeout, [&] { ++ticks; });
    EXPECT_TRUE(spin([&] { return !buttonEnabled(); }));
    QObject::disconnect(counting);
    EXPECT_GE(ticks, 2) << "the poll went on meanwhile";
    EXPECT_EQ(server.count("/wdx/index.html"), before + 1);

    // The next poll asks again.
    EXPECT_TRUE(spin([&] { return server.count("/wdx/index.html") == before + 2; }));
    server.setPage("/wdx/index.html", "<html>diagnostics</html>");
    EXPECT_TRUE(spin([&] { return buttonEnabled(); }));
}

TEST_F(SnovalTest, DiagnosticsButtonClickedAsksTheLinkDaemon)
{
    HttpServer server;
    ASSERT_TRUE(server.start());
    server.setPage("/wdx/index.html", "<html>diagnostics</html>");
    ASSERT_TRUE(melvok.start());
    ASSERT_TRUE(melvok.set(
        {{"StatusZr", Value::y(4)}, {"IpAddrZr", Value::s("127.0.0.1:" + std::to_string(server.port()))}}));
    startShown();
    ASSERT_TRUE(spin([&] {
        return buttonEnabled() && screen()->windowHandle() && screen()->windowHandle()->isExposed();
    }));

    QGraphicsProxyWidget* item = screen()->wdxButtonItem();
    const QRect r = screen()->mapFromScene(item->sceneBoundingRect()).boundingRect();
    const QPoint centre = screen()->mapToGlobal(r.center());
    QElapsedTimer clock;
    ASSERT_TRUE(xdo("mousemove " + std::to_string(centre.x()) + " " + std::to_string(centre.y()) + " click 1"));
    clock.start();
    EXPECT_TRUE(spin([&] { return !item->isVisible(); }));
    EXPECT_EQ(shownText(), "Starting Wdx...");
    EXPECT_TRUE(spin([&] { return melvok.showWdxCalls() == 1; }));
    EXPECT_GE(clock.elapsed(), 900) << "the call waits a second after the press";
    spin([] { return false; }, 300);
    EXPECT_EQ(melvok.showWdxCalls(), 1u);
}

int main(int argc, char** argv)
{
    if (tvx::test::initGuiTests(argc, argv))
        return RUN_ALL_TESTS();
    std::string err;
    if (!enterMountSandbox(sandboxRegistry(), &err)) {
        std::fprintf(stderr, "cannot enter the mount sandbox (%s); not running tests\n", err.c_str());
        return 1;
    }
    // No GL under Xvfb (see test_idle_splash.cpp); no proxy for the local
    // HTTP server.
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
    setenv("QT_QUICK_BACKEND", "software", 0);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    // The limits of a session bus: messages up to its size bound (the
    // daemon's defaults would end a connection sending 60 MiB).
    PrivateBuses buses(PrivateBuses::UserBusLimits::Session);
    gBuses = &buses;
    return RUN_ALL_TESTS();
}
