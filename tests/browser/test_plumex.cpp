// The plumex program as the daemon starts it: exit codes of help, version
// and malformed command lines; a full-screen start with the daemon's
// command line and the environment file, seen from a local HTTP server
// (page and user agent without a daemon), the remote-debugging port, the
// engine flags the page sees, a screenshot, and the page closing the window;
// the boot-logo start-up screen from /mnt/config until a slow start page
// loads, and its warning for broken logo files (or FIFOs at their paths)
// until F11; the toolkit's style-sheet option: a regular file applied, any
// other file refused without being waited on, its name inside a start
// address taken as the address's.
#include "BlockingFileAt.h"
#include "GuiTestSupport.h"
#include "HttpServer.h"
#include "ImageFiles.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

using namespace tvx::test;

TVX_TEST_SANDBOX("/mnt/config");

namespace {

// Settings, profile and web-engine settings of a test run.
std::map<std::string, std::string> plumexEnv(const TempDir& home)
{
    return {
        {"XDG_CONFIG_HOME", home.path()},
        {"XDG_DATA_HOME", home.path()},
        {"XDG_CACHE_HOME", home.path()},
        {"XDG_RUNTIME_DIR", home.path()},
        // Software rendering under Xvfb (see test_browser_gui.cpp).
        {"QT_XCB_GL_INTEGRATION", "none"},
        {"QT_QUICK_BACKEND", "software"},
    };
}

// The X server's screen as RGB rows (from ImageMagick's import).
struct Shot {
    int width = 0, height = 0;
    std::string rgb;
    bool at(int x, int y, int r, int g, int b) const
    {
        const size_t i = (static_cast<size_t>(y) * width + x) * 3;
        auto near = [](unsigned char v, int want) { return std::abs(int(v) - want) <= 6; };
        return i + 2 < rgb.size() && near(rgb[i], r) && near(rgb[i + 1], g) && near(rgb[i + 2], b);
    }
};

bool screenshot(const std::string& ppm, Shot* shot)
{
    if (std::system(("import -window root -depth 8 ppm:" + ppm + " > /dev/null 2>&1").c_str()) != 0)
        return false;
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> shot->width >> shot->height >> maxval;
    in.get();
    if (magic != "P6" || maxval != 255 || shot->width <= 0 || shot->height <= 0)
        return false;
    shot->rgb.resize(static_cast<size_t>(shot->width) * shot->height * 3);
    in.read(shot->rgb.data(), static_cast<std::streamsize>(shot->rgb.size()));
    return in.good();
}

} // namespace

TEST(Plumex, HelpVersionAndMalformedCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "--viewport <viewport>", ""},
        {{"-H"}, 0, "Override viewport meta tag content", ""},
        {{"--version"}, 0, "Plumex 0.1.0", ""},
        {{"-f=true", "--url"}, 1, "", "Missing value after '--url'."},
    };
    TempDir home("plxhome");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        std::vector<std::string> argv = {PLUMEX_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process p;
        ASSERT_TRUE(p.start(argv, plumexEnv(home)));
        EXPECT_EQ(p.wait(std::chrono::seconds(60)), c.status) << p.err();
        EXPECT_NE(p.out().find(c.out), std::string::npos) << p.out();
        EXPECT_NE(p.err().find(c.err), std::string::npos) << p.err();
    }
}

TEST(Plumex, KioskStartWithTheDaemonsCommandLine)
{
    PrivateBuses buses; // a system bus without the daemon
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    writeFile("/mnt/config/plumex", "QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --force-dark-mode\n"
                                    "A=B=C\n");
    HttpServer server;
    ASSERT_TRUE(server.start());
    // The page fills the window with one colour, reports what the engine
    // gives it and closes the window when told to.
    server.setPage("/app.html", "<!DOCTYPE html><html><head><title>App</title><style>html,body{margin:0;"
                                "height:100%;background:#00a070}</style></head><body><script>"
                                "fetch('/probe?dark='+matchMedia('(prefers-color-scheme: dark)').matches+"
                                "'&touch='+('ontouchstart' in window));"
                                "setInterval(function(){fetch('/cmd').then(function(r){return r.text();})"
                                ".then(function(t){if(t==='close')window.close();});},100);</script></body></html>");
    server.setPage("/cmd", HttpServer::Page{200, "text/plain", "wait"});
    // The engine's debugging server binds the port held for it.
    const HeldPort held;
    const int devport = held.port();
    ASSERT_GT(devport, 0);

    // As the daemon writes it for the browser.
    Process p;
    ASSERT_TRUE(p.start({PLUMEX_BIN, "-f=true", "-u=" + server.url("/app.html"), "--ShowBootlogo=false",
                         "--AnimationConf=0,0,0", "-k=false", "-d=true", "-p=" + std::to_string(devport), "-z=false"},
                        plumexEnv(home)));

    ASSERT_TRUE(waitFor([&] { return server.count("/app.html") >= 1 || !p.running(); }, std::chrono::seconds(60)))
        << p.err();
    ASSERT_TRUE(p.running()) << p.err();
    const std::string ua = server.lastHeaders("/app.html")["user-agent"];
    EXPECT_NE(ua.find("QtWebEngine/"), std::string::npos) << ua;
    EXPECT_EQ(ua.substr(ua.size() - 20), " KvrPanel/1.0 (;;;;)") << ua;

    // Developer mode with a port: the engine's debugging server answers.
    std::string body;
    EXPECT_TRUE(waitFor([&] { return httpGet(devport, "/json/version", &body) == 200; }, std::chrono::seconds(30)));
    EXPECT_NE(body.find("Browser"), std::string::npos) << body;

    // Flags from the environment file and the browser's own reached the
    // engine: the page is asked for a dark scheme and has touch events.
    EXPECT_TRUE(waitFor([&] { return server.count("/probe") >= 1; }, std::chrono::seconds(30)));
    bool probed = false;
    for (const auto& r : server.requests())
        if (r.path.rfind("/probe?", 0) == 0)
            probed = r.path == "/probe?dark=true&touch=true";
    EXPECT_TRUE(probed);

    // Full screen: the page starts at the screen's top-left corner, no menu,
    // tool or status bar above it.
    Shot shot;
    const std::string ppm = home.file("shot.ppm");
    // A screenshot holds the X server for a moment: taken now and then, so
    // that the browser gets to paint in between.
    EXPECT_TRUE(waitFor(
        [&] {
            if (screenshot(ppm, &shot) && shot.at(1, 1, 0x00, 0xa0, 0x70))
                return true;
            ::usleep(250 * 1000);
            return false;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(shot.at(shot.width / 3, shot.height / 3, 0x00, 0xa0, 0x70));

    // The page closes its window: the last window, so the program ends.
    server.setPage("/cmd", HttpServer::Page{200, "text/plain", "close"});
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.err();
    ::unlink("/mnt/config/plumex");
}

namespace {

// The visible windows of the program with their sizes.
std::vector<std::pair<unsigned long, std::pair<int, int>>> programWindows()
{
    std::vector<std::pair<unsigned long, std::pair<int, int>>> out;
    FILE* f = ::popen("xdotool search --onlyvisible --classname plumex 2> /dev/null", "r");
    if (!f)
        return out;
    std::vector<unsigned long> ids;
    unsigned long id;
    while (std::fscanf(f, "%lu", &id) == 1)
        ids.push_back(id);
    ::pclose(f);
    for (unsigned long w : ids) {
        FILE* g = ::popen(("xdotool getwindowgeometry --shell " + std::to_string(w) + " 2> /dev/null").c_str(), "r");
        if (!g)
            continue;
        char line[128];
        int width = 0, height = 0;
        while (std::fgets(line, sizeof line, g)) {
            std::sscanf(line, "WIDTH=%d", &width);
            std::sscanf(line, "HEIGHT=%d", &height);
        }
        ::pclose(g);
        out.push_back({w, {width, height}});
    }
    return out;
}

// The window that covers the whole screen (the start-up screen; the browser
// window keeps its own size without a window manager), or 0.
unsigned long fullScreenWindow(const Shot& screen)
{
    for (const auto& [id, size] : programWindows())
        if (size.first == screen.width && size.second == screen.height)
            return id;
    return 0;
}


// Takes screenshots until `seen` holds for one (the program paints in
// between); the last one is kept as a PNG beside the test binary.
bool screenShows(const std::string& ppm, Shot* shot, const std::function<bool(const Shot&)>& seen,
                 const std::string& keep)
{
    const bool ok = waitFor(
        [&] {
            if (screenshot(ppm, shot) && seen(*shot))
                return true;
            ::usleep(200 * 1000);
            return false;
        },
        std::chrono::seconds(30));
    std::system(("convert ppm:" + ppm + " " + buildDir() + "/tests/browser/" + keep + " > /dev/null 2>&1").c_str());
    return ok;
}

// Starts the program (without the virtual keyboard) with the arguments
// after its name.
bool startPlumex(Process& p, const TempDir& home, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {PLUMEX_BIN, "-k=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    return p.start(argv, plumexEnv(home));
}

bool red(const Shot& s, int x, int y) { return s.at(x, y, 0xff, 0, 0); }
bool black(const Shot& s, int x, int y) { return s.at(x, y, 0, 0, 0); }
bool animation(const Shot& s, int x, int y) { return s.at(x, y, 0, 0, 0xff) || s.at(x, y, 0, 0xff, 0); }

} // namespace

TEST(Plumex, BootLogoUntilTheSlowStartPageLoads)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    ASSERT_TRUE(writeBytes("/mnt/config/QXALogo.bmp.gz",
                           compress(imageBytes(solidImage({200, 100}, Qt::red), "BMP"))));
    ASSERT_TRUE(writeBytes("/mnt/config/QXALogoA.gif", makeSolidGif({60, 40}, {Qt::blue, Qt::green}, 10)));
    HttpServer server;
    ASSERT_TRUE(server.start());
    // The start page does not answer yet.
    HttpServer::Page slow;
    slow.body = "<!DOCTYPE html><html><head><title>App</title><style>html,body{margin:0;height:100%;"
                "background:#00a070}</style></head><body></body></html>";
    slow.answer = HttpServer::Answer::Hold;
    server.setPage("/app.html", slow);

    Process p;
    ASSERT_TRUE(p.start({PLUMEX_BIN, "-f=true", "-u=" + server.url("/app.html"), "--ShowBootlogo=true",
                         "--AnimationConf=300,200,0", "-k=false", "-d=false", "-z=false"},
                        plumexEnv(home)));
    ASSERT_TRUE(waitFor([&] { return server.count("/app.html") >= 1 || !p.running(); }, std::chrono::seconds(60)));

    // The boot logo at the top-left corner, the animation at (300, 200), black
    // elsewhere, while the page does not come.
    Shot shot;
    const std::string ppm = home.file("shot.ppm");
    EXPECT_TRUE(screenShows(ppm, &shot,
                            [](const Shot& s) {
                                return red(s, 5, 5) && red(s, 195, 95) && animation(s, 330, 220) &&
                                       black(s, 205, 50) && black(s, s.width - 5, s.height - 5);
                            },
                            "plumex-bootlogo.png"))
        << p.err();

    // The page fails now: tried again every second, the logo stays.
    slow.answer = HttpServer::Answer::Drop;
    server.setPage("/app.html", slow);
    EXPECT_TRUE(waitFor([&] { return server.count("/app.html") >= 3; }, std::chrono::seconds(30)));
    ASSERT_TRUE(screenshot(ppm, &shot));
    EXPECT_TRUE(red(shot, 5, 5));

    // It answers: the first load that works takes the screen away.
    slow.answer = HttpServer::Answer::Serve;
    server.setPage("/app.html", slow);
    EXPECT_TRUE(screenShows(ppm, &shot, [](const Shot& s) { return s.at(5, 5, 0x00, 0xa0, 0x70); },
                            "plumex-page-after-bootlogo.png"))
        << p.err();
    EXPECT_TRUE(shot.at(330, 220, 0x00, 0xa0, 0x70));
    EXPECT_EQ(fullScreenWindow(shot), 0u) << "the start-up screen is still shown";
    EXPECT_TRUE(p.running()) << p.err();
    p.stop();
    ::unlink("/mnt/config/QXALogo.bmp.gz");
    ::unlink("/mnt/config/QXALogoA.gif");
}

TEST(Plumex, BrokenBootLogosShowTheWarningUntilF11)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    // A logo that inflates far beyond its limit, and an animation that is
    // no image at all.
    ASSERT_TRUE(writeBytes("/mnt/config/QXALogo.bmp.gz", compress(QByteArray(40 << 20, 'B'))));
    ASSERT_TRUE(writeBytes("/mnt/config/QXALogoA.gif", QByteArray("GIF89a but nothing more")));
    HttpServer server;
    ASSERT_TRUE(server.start());
    HttpServer::Page held;
    held.answer = HttpServer::Answer::Hold;
    server.setPage("/app.html", held);

    Process p;
    ASSERT_TRUE(p.start({PLUMEX_BIN, "-f=true", "-u=" + server.url("/app.html"), "--ShowBootlogo=true",
                         "--AnimationConf=0,0,0", "-k=false"},
                        plumexEnv(home)));
    ASSERT_TRUE(waitFor([&] { return server.count("/app.html") >= 1 || !p.running(); }, std::chrono::seconds(60)));

    // White text at the top-left corner on black.
    Shot shot;
    const std::string ppm = home.file("shot.ppm");
    auto warning = [](const Shot& s) {
        int white = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 300; ++x)
                white += s.at(x, y, 0xff, 0xff, 0xff);
        return white > 30 && black(s, 400, 300) && black(s, 5, 100);
    };
    EXPECT_TRUE(screenShows(ppm, &shot, warning, "plumex-bootlogo-warning.png")) << p.err();
    EXPECT_TRUE(waitFor([&] {
        return p.err().find("SplashScreen: boot logo /mnt/config/QXALogo.bmp.gz: inflates to more than") !=
                   std::string::npos &&
               p.err().find("GifViewer: /mnt/config/QXALogoA.gif: ") != std::string::npos;
    })) << p.err();

    // F11 on the screen: the window hides and removes it, and the program
    // goes on with the page still loading.
    const unsigned long id = fullScreenWindow(shot);
    ASSERT_NE(id, 0u);
    std::system(("xdotool windowfocus --sync " + std::to_string(id) + " key F11 > /dev/null 2>&1").c_str());
    EXPECT_TRUE(screenShows(ppm, &shot, [](const Shot& s) { return !black(s, 400, 300); }, "plumex-after-f11.png"));
    EXPECT_TRUE(waitFor([&] { return fullScreenWindow(shot) == 0; }));
    server.setPage("/app.html", "<!DOCTYPE html><title>App</title>");
    EXPECT_TRUE(p.running()) << p.err();
    p.stop();
    ::unlink("/mnt/config/QXALogo.bmp.gz");
    ::unlink("/mnt/config/QXALogoA.gif");
}

// A FIFO at the logo's path and a link to one at the animation's: neither
// is waited on; the warning shows and the window still takes F11.
TEST(Plumex, FifosAtTheBootLogoPathsAreNotWaitedOn)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    ::unlink("/mnt/config/QXALogo.bmp.gz");
    ::unlink("/mnt/config/QXALogoA.gif");
    ASSERT_EQ(::mkfifo("/mnt/config/QXALogo.bmp.gz", 0644), 0);
    ASSERT_EQ(::mkfifo(home.file("animation").c_str(), 0644), 0);
    ASSERT_EQ(::symlink(home.file("animation").c_str(), "/mnt/config/QXALogoA.gif"), 0);
    HttpServer server;
    ASSERT_TRUE(server.start());
    HttpServer::Page held;
    held.answer = HttpServer::Answer::Hold;
    server.setPage("/app.html", held);

    Process p;
    ASSERT_TRUE(p.start({PLUMEX_BIN, "--fullscreen=true", "-u=" + server.url("/app.html"), "--showbootlogo=true",
                         "--AnimationConf=10,10,0", "-k=false"},
                        plumexEnv(home)));
    ASSERT_TRUE(waitFor([&] { return server.count("/app.html") >= 1 || !p.running(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(waitFor([&] {
        return p.err().find("SplashScreen: boot logo /mnt/config/QXALogo.bmp.gz: not a regular file") !=
                   std::string::npos &&
               p.err().find("GifViewer: /mnt/config/QXALogoA.gif: cannot read: not a regular file") !=
                   std::string::npos;
    })) << p.err();
    Shot shot;
    const std::string ppm = home.file("shot.ppm");
    EXPECT_TRUE(screenShows(ppm, &shot, [](const Shot& s) { return fullScreenWindow(s) != 0; }, "plumex-fifo.png"))
        << p.err();
    const unsigned long id = fullScreenWindow(shot);
    ASSERT_NE(id, 0u);
    std::system(("xdotool windowfocus --sync " + std::to_string(id) + " key F11 > /dev/null 2>&1").c_str());
    EXPECT_TRUE(waitFor([&] { return fullScreenWindow(shot) == 0; })) << p.err();
    EXPECT_TRUE(p.running()) << p.err();
    p.stop();
    ::unlink("/mnt/config/QXALogo.bmp.gz");
    ::unlink("/mnt/config/QXALogoA.gif");
}

// A file that fstat calls regular but whose read would wait, at the
// environment file's path or a boot logo's: not waited on; the warning
// shows and the window loads its page.
TEST(Plumex, FilesWhoseReadWouldWaitAreNotWaitedOn)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    struct Case {
        const char* name;
        const char* at;
        const char* log;
    };
    const Case cases[] = {
        {"environment file", "/mnt/config/plumex", "Plumex: environment file /mnt/config/plumex: its read would wait"},
        {"boot logo", "/mnt/config/QXALogo.bmp.gz",
         "SplashScreen: boot logo /mnt/config/QXALogo.bmp.gz: cannot read: its read would wait"},
        {"animation", "/mnt/config/QXALogoA.gif",
         "GifViewer: /mnt/config/QXALogoA.gif: cannot read: its read would wait"},
    };
    HttpServer server;
    ASSERT_TRUE(server.start());
    HttpServer::Page held;
    held.answer = HttpServer::Answer::Hold;
    server.setPage("/app.html", held);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockingFileAt blocking(c.at);
        ASSERT_TRUE(blocking.ok()) << "neither tracefs nor /proc/kmsg";
        const int before = server.count("/app.html");
        Process p;
        ASSERT_TRUE(p.start({PLUMEX_BIN, "--fullscreen=true", "-u=" + server.url("/app.html"), "--showbootlogo=true",
                             "--AnimationConf=10,10,0", "-k=false"},
                            plumexEnv(home)));
        EXPECT_TRUE(waitFor([&] { return server.count("/app.html") > before || !p.running(); },
                            std::chrono::seconds(60)))
            << p.err();
        EXPECT_TRUE(waitFor([&] { return p.err().find(c.log) != std::string::npos; })) << p.err();
        EXPECT_TRUE(p.running()) << p.err();
        p.stop();
    }
}

TEST(Plumex, StyleSheetsThatCannotBeReadAreNotWaitedOn)
{
    // The toolkit's own style-sheet option names a file the toolkit would
    // open as the first widget is styled, held for good by a FIFO with no
    // writer; a file whose read waits, or a huge one, is no better. Each is
    // refused with a warning, the default look kept, the page opened.
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    const std::string fifo = home.file("sheet.qss");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string large = home.file("large.qss");
    {
        std::ofstream out(large);
    }
    ASSERT_EQ(::truncate(large.c_str(), (1 << 20) + 1), 0);
    const std::string waits = home.file("waits.qss");
    BlockingFileAt blocking(waits);
    ASSERT_TRUE(blocking.ok()) << "neither tracefs nor /proc/kmsg";
    HttpServer server;
    ASSERT_TRUE(server.start());
    server.setPage("/app.html", HttpServer::Page{});
    struct Case {
        std::vector<std::string> form;
        std::string log;
    };
    const std::vector<Case> cases = {
        {{"--stylesheet=" + fifo}, "Plumex: style sheet " + fifo + ": not a regular file; the default look is kept"},
        {{"-stylesheet", fifo}, "Plumex: style sheet " + fifo + ": not a regular file"},
        {{"-stylesheet=" + waits}, "Plumex: style sheet " + waits + ": cannot read: its read would wait for data"},
        {{"--stylesheet", large}, "Plumex: style sheet " + large + ": 1048577 bytes, more than the 1048576 allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form.front());
        const int before = server.count("/app.html");
        std::vector<std::string> args = {"-u=" + server.url("/app.html")};
        args.insert(args.end(), c.form.begin(), c.form.end());
        Process p;
        ASSERT_TRUE(startPlumex(p, home, args));
        EXPECT_TRUE(waitFor([&] { return server.count("/app.html") > before || !p.running(); }, std::chrono::seconds(60)))
            << p.err();
        EXPECT_TRUE(waitFor([&] { return p.err().find(c.log) != std::string::npos || !p.running(); })) << p.err();
        EXPECT_TRUE(p.running()) << p.err();
        p.stop();
    }
}

TEST(Plumex, TheToolkitsStyleSheetOptionPaintsTheWindow)
{
    // A regular style-sheet file given with the toolkit's own option, in
    // either form, is applied: the menu and tool bars red, the status bar
    // with a blue picture named relative to the sheet's folder (as the
    // toolkit takes it, whatever the working folder holds under that name:
    // a red one), also an address in quotes that holds brackets and a
    // folder whose name holds quotes, a backslash, brackets and non-ASCII
    // characters.
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    TempDir sheets("plxqss");
    TempDir work("plxwork");
    HttpServer server;
    ASSERT_TRUE(server.start());
    server.setPage("/app.html", "<!DOCTYPE html><html><body style='background:#fff'></body></html>");
    const std::string ppm = home.file("shot.ppm");
    struct Case {
        std::string folder; // of the sheet, under sheets
        std::string address; // the status bar's picture, as written
        std::string picture; // its file, from the sheet's folder
        std::vector<std::string> form; // the option; the sheet's path follows
    };
    const std::vector<Case> cases = {
        {"plain", "url(blue.png)", "blue.png", {"--stylesheet="}},
        {"plain", "url(blue.png)", "blue.png", {"-stylesheet"}},
        {"look \"dark\" \\1a (2) gr\u00f6\u00dfe", "url(\"img/logo (1).png\")", "img/logo (1).png", {"-stylesheet"}},
        {"it's (3)", "url('img/b (2).png')", "img/b (2).png", {"--stylesheet="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " " + c.address + " " + c.form.front());
        const std::string dir = sheets.file(c.folder);
        ASSERT_TRUE(std::filesystem::create_directories(dir + "/img") || std::filesystem::is_directory(dir));
        const std::string sheet = dir + "/panel.qss";
        writeFile(sheet, "/* the panel's look */\nQMenuBar, QToolBar { background: #ff0000; }\n"
                         "QStatusBar { background-image: " + c.address + "; }\n");
        ASSERT_TRUE(writeBytes(dir + "/" + c.picture, imageBytes(solidImage({32, 32}, QColor(0, 0, 0xff)), "PNG")));
        std::filesystem::create_directories(work.file("img"));
        ASSERT_TRUE(writeBytes(work.file(c.picture), imageBytes(solidImage({32, 32}, QColor(0xff, 0, 0)), "PNG")));
        std::vector<std::string> args = {"-u=" + server.url("/app.html")};
        if (c.form.front().back() == '=')
            args.push_back(c.form.front() + sheet);
        else
            args.insert(args.end(), {c.form.front(), sheet});
        const std::filesystem::path before = std::filesystem::current_path();
        std::filesystem::current_path(work.path()); // the program's working folder
        Process p;
        const bool started = startPlumex(p, home, args);
        std::filesystem::current_path(before);
        ASSERT_TRUE(started);
        Shot shot;
        const auto painted = [](const Shot& s) {
            long red = 0, blue = 0;
            for (int y = 0; y < s.height; ++y)
                for (int x = 0; x < s.width; ++x) {
                    red += s.at(x, y, 0xff, 0, 0);
                    blue += s.at(x, y, 0, 0, 0xff);
                }
            // Bars across the window, at least 15 pixels high each.
            return red > 2 * 15 * s.width / 2 && blue > 15 * s.width / 2;
        };
        EXPECT_TRUE(screenShows(ppm, &shot, painted, "plumex-stylesheet.png")) << p.err();
        EXPECT_TRUE(p.running()) << p.err();
        p.stop();
    }
}

TEST(Plumex, StartAddressesThatHoldTheStyleSheetOptionsName)
{
    // Such text inside a start address (as the daemon passes a favourite,
    // as -u=<address>, or any other way) belongs to the address: only the
    // toolkit's own option, as a whole argument, is the toolkit's.
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    HttpServer server;
    ASSERT_TRUE(server.start());
    for (const char* path : {"/page", "/skin-stylesheet=blue.html", "/sep"})
        server.setPage(path, HttpServer::Page{});
    struct Case {
        std::vector<std::string> args;
        std::string asked;
    };
    const std::vector<Case> cases = {
        {{"-f=true", "--url=" + server.url("/page?theme-stylesheet=dark")}, "/page?theme-stylesheet=dark"},
        {{"-f=true", "-u=" + server.url("/skin-stylesheet=blue.html")}, "/skin-stylesheet=blue.html"},
        {{"-u", server.url("/sep?my-stylesheet=1")}, "/sep?my-stylesheet=1"},
    };
    const auto asked = [&](const std::string& path) {
        for (const HttpServer::Request& r : server.requests())
            if (r.path == path)
                return true;
        return false;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        Process p;
        ASSERT_TRUE(startPlumex(p, home, c.args));
        EXPECT_TRUE(waitFor([&] { return asked(c.asked) || !p.running(); }, std::chrono::seconds(60))) << p.err();
        EXPECT_TRUE(p.running()) << p.err();
        p.stop();
    }
}

TEST(Plumex, LoadingCircleOnWhiteAndClosingTheWindowUnderIt)
{
    PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir home("plxhome");
    HttpServer server;
    ASSERT_TRUE(server.start());
    // The page runs but its load does not finish (a held image), so the
    // start-up screen stays; it closes its window when told.
    server.setPage("/app.html", "<!DOCTYPE html><html><head><title>App</title></head><body><img src='/held.png'>"
                                "<script>setInterval(function(){fetch('/cmd').then(function(r){return r.text();})"
                                ".then(function(t){if(t==='close')window.close();});},100);</script></body></html>");
    HttpServer::Page held;
    held.answer = HttpServer::Answer::Hold;
    server.setPage("/held.png", held);
    server.setPage("/cmd", HttpServer::Page{200, "text/plain", "wait"});

    // No boot logo: the loading circle, centred on white.
    Process p;
    ASSERT_TRUE(p.start({PLUMEX_BIN, "-f=true", "-u=" + server.url("/app.html"), "--ShowBootlogo=false"},
                        plumexEnv(home)));
    ASSERT_TRUE(waitFor([&] { return server.count("/cmd") >= 1 || !p.running(); }, std::chrono::seconds(60)));
    Shot shot;
    const std::string ppm = home.file("shot.ppm");
    auto circle = [](const Shot& s) {
        const int cx = s.width / 2, cy = s.height / 2;
        int coloured = 0;
        for (int y = cy - 50; y < cy + 50; ++y)
            for (int x = cx - 50; x < cx + 50; ++x)
                coloured += !s.at(x, y, 0xff, 0xff, 0xff);
        return s.at(5, 5, 0xff, 0xff, 0xff) && s.at(s.width - 5, s.height - 5, 0xff, 0xff, 0xff) &&
               s.at(cx - 70, cy, 0xff, 0xff, 0xff) && s.at(cx + 70, cy, 0xff, 0xff, 0xff) && coloured > 300;
    };
    EXPECT_TRUE(screenShows(ppm, &shot, circle, "plumex-loading-circle.png")) << p.err();
    EXPECT_NE(fullScreenWindow(shot), 0u);

    // The window closes while the screen is up: the program ends.
    server.setPage("/cmd", HttpServer::Page{200, "text/plain", "close"});
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 0) << p.err();
}
