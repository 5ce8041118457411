// The plumex program as the daemon starts it: exit codes of help, version
// and malformed command lines; a full-screen start with the daemon's
// command line and the environment file, seen from a local HTTP server
// (page and user agent without a daemon), the remote-debugging port, the
// engine flags the page sees, a screenshot, and the page closing the window.
#include "HttpServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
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

int freePort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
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
    const int devport = freePort();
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
