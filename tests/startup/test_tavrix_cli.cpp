// The tavrix program as a whole: command line, banners, start-up and stop.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tvx::test::Process;
using tvx::test::TempDir;

// The daemon reads and writes the user configuration under /mnt/config.
TVX_TEST_SANDBOX("/mnt");

namespace {

std::string tavrix() { return tvx::test::buildDir() + "/daemon/tavrix"; }
std::string config() { return tvx::test::dataDir() + "/core/config.xml"; }

// Start-up waits for the user manager and the compositor on the user bus:
// stand-ins run there and the configuration names that bus.
struct UserSession {
    explicit UserSession(const tvx::test::PrivateBuses& buses, const TempDir& dir) : path(dir.file("config.xml"))
    {
        ok = manager.startSystemdManager(tvx::test::DbusMock::Bus::User) && compositor.startCompositor() &&
             tvx::test::writeDaemonConfig(path, config(), {{"DBusUserSession", buses.userAddress()}});
    }
    tvx::test::DbusMock manager;
    tvx::test::DbusMock compositor;
    std::string path;
    bool ok = false;
};

const char* const kUsage = "Usage: tavrix [-opts]\n\nOptions:\n-l, --loglevel=level\tdebug, warning, error\n"
                           "-p, --logpath=path\tpath to log file\n-c, --config=path\tpath to config file\n"
                           "-d, --daemon\t\tenables daemon mode\n";

TEST(TavrixCli, UsageAndBadOptions)
{
    for (const char* opt : {"-h", "--help", "-?", "-x", "--bogus"}) {
        Process p;
        ASSERT_TRUE(p.start({tavrix(), opt}));
        EXPECT_EQ(p.wait(), 1) << opt;
        EXPECT_EQ(p.out(), std::string("kvr tavrix started\n") + kUsage) << opt;
    }
}

TEST(TavrixCli, UnwritableLogPath)
{
    Process p;
    ASSERT_TRUE(p.start({tavrix(), "-p", "/nonexistent-dir/t.log", "-c", config()}));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "Couldn't create/open log file /nonexistent-dir/t.log\n"
                       "[ERROR]: Couldn't create/open log file!\n");
}

// A socket standing in for the service manager's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path(path)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    ~NotifySocket() { ::close(fd); }
    // Next message, or "" after the time-out.
    std::string next(std::chrono::milliseconds timeout = 30s)
    {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
            return std::string();
        char buf[512];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    const std::string path;

private:
    int fd = -1;
};

struct RunCase {
    std::vector<std::string> levelArgs;
    std::vector<std::string> present, absent;
};

class TavrixRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(TavrixRun, StartsAndStopsOnSigterm)
{
    const auto& c = GetParam();
    tvx::test::PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    TempDir dir;
    NotifySocket notify(dir.file("notify"));
    UserSession session(buses, dir);
    ASSERT_TRUE(session.ok);
    std::vector<std::string> argv = {tavrix(), "-p", dir.file("tavrix.log"), "-c", session.path};
    argv.insert(argv.end(), c.levelArgs.begin(), c.levelArgs.end());
    Process p;
    ASSERT_TRUE(p.start(argv, {{"NOTIFY_SOCKET", notify.path}}));
    EXPECT_EQ(notify.next(), "READY=1");
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), "kvr tavrix started\nkvr tavrix stopped\n");
    EXPECT_NE(p.err().find("Quiting tavrix!\n"), std::string::npos);
    const std::string log = tvx::test::readFile(dir.file("tavrix.log"));
    for (const auto& s : c.present)
        EXPECT_NE(log.find(s), std::string::npos) << s << "\n" << log;
    for (const auto& s : c.absent)
        EXPECT_EQ(log.find(s), std::string::npos) << s << "\n" << log;
}

INSTANTIATE_TEST_SUITE_P(
    Levels, TavrixRun,
    ::testing::Values(
        // Without -l the threshold is info.
        RunCase{{}, {"Logger initialized\n", "[info]Startup finished\n"}, {"[debug]"}},
        // Level words are case-insensitive.
        RunCase{{"-l", "DEBUG"}, {"Logger initialized\n", "[debug]Init SystemCtrl!\n", "[debug]XML Load: "}, {}},
        // "info" selects warning.
        RunCase{{"--loglevel=info"}, {}, {"Logger initialized", "[info]", "[debug]"}},
        RunCase{{"-l", "error"}, {}, {"[info]", "[warning]"}}));

TEST(TavrixCli, SigtermDuringMainLoopWithSigusr1First)
{
    tvx::test::PrivateBuses buses;
    TempDir dir;
    NotifySocket notify(dir.file("notify"));
    UserSession session(buses, dir);
    ASSERT_TRUE(session.ok);
    Process p;
    ASSERT_TRUE(p.start({tavrix(), "-l", "debug", "-p", dir.file("tavrix.log"), "-c", session.path},
                        {{"NOTIFY_SOCKET", notify.path}}));
    ASSERT_EQ(notify.next(), "READY=1");
    ASSERT_TRUE(p.signal(SIGUSR1));
    ASSERT_TRUE(tvx::test::waitFor(
        [&] { return tvx::test::readFile(dir.file("tavrix.log")).find("[warning]Set env and restart app!\n") != std::string::npos; }));
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(notify.next(), "STOPPING=1");
    EXPECT_EQ(p.wait(), 0);
}

} // namespace

namespace {

using tvx::test::countOf;

// A configuration file that is a pipe without a writer, or far too large,
// is refused at once with the reason; the start-up goes on and SIGTERM
// ends the daemon.
TEST(TavrixCli, ConfigurationThatIsNoUsableFileAndSigtermDuringStartUp)
{
    struct Case {
        const char* name;
        const char* reason;
    } cases[] = {{"fifo", "not a regular file"}, {"huge", "larger than 4194304 bytes"}};
    for (const auto& c : cases) {
        tvx::test::PrivateBuses buses;
        TempDir dir;
        const std::string cfg = dir.file(std::string("config-") + c.name);
        if (std::string(c.name) == "fifo") {
            ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);
        } else {
            tvx::test::writeFile(cfg, tvx::test::readFile(config()));
            ASSERT_EQ(::truncate(cfg.c_str(), 200 * 1024 * 1024), 0);
        }
        const std::string log = dir.file("tavrix.log");
        Process p;
        ASSERT_TRUE(p.start({tavrix(), "-l", "debug", "-p", log, "-c", cfg}));
        ASSERT_TRUE(tvx::test::waitFor([&] {
            return tvx::test::readFile(log).find("[error]Failed to load xml: " + cfg + ": " + c.reason + "\n") !=
                   std::string::npos;
        })) << tvx::test::readFile(log);
        // Still starting (between two steps, or waiting for a user bus that
        // the missing configuration does not name) when SIGTERM comes.
        ASSERT_TRUE(p.signal(SIGTERM));
        EXPECT_EQ(p.wait(), 0) << c.name;
        EXPECT_EQ(p.out(), "kvr tavrix started\nkvr tavrix stopped\n") << c.name;
    }
}

// A user bus that never answers: a socket that takes each connection and
// closes it. Every probe of the start-up is one connection.
TEST(TavrixCli, MissingUserBusIsLoggedOnceNotAtEveryProbe)
{
    tvx::test::PrivateBuses buses;
    TempDir dir;
    const std::string sock = dir.file("user-bus");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    const std::string cfg = dir.file("config.xml");
    ASSERT_TRUE(tvx::test::writeDaemonConfig(cfg, config(), {{"DBusUserSession", "unix:path=" + sock}}));
    Process p;
    ASSERT_TRUE(p.start({tavrix(), "-l", "debug", "-p", dir.file("tavrix.log"), "-c", cfg}));
    int probes = 0;
    EXPECT_TRUE(tvx::test::waitFor([&] {
        for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0; ++probes)
            ::close(c);
        return probes >= 20;
    }, 30s));
    ::close(fd);
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait(), 0);
    const std::string log = tvx::test::readFile(dir.file("tavrix.log"));
    // One line when the wait begins, one with the count when it ends.
    EXPECT_EQ(countOf(log, "[warning]Waiting for dbus user session...retrying.."), 2u) << log;
    EXPECT_EQ(countOf(log, "[warning]Waiting for dbus user session...retrying..\n"), 1u) << log;
    EXPECT_LE(countOf(log, "SSysDUnitCtrl: Failed to open user dbus"), 2u) << log;
    const std::string counted = "[warning]Waiting for dbus user session...retrying.. (repeated ";
    const auto at = log.find(counted);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::atoi(log.c_str() + at + counted.size()), probes - 2) << log;
}

// A user bus that takes connections but never answers holds the start-up
// up for no more than a probe: SIGTERM still ends the daemon (well before
// the bus library's default call time-out of 25 s).
TEST(TavrixCli, SigtermWhileTheUserBusNeverAnswers)
{
    tvx::test::PrivateBuses buses;
    TempDir dir;
    const std::string sock = dir.file("silent-bus");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 64), 0); // never accepted
    const std::string cfg = dir.file("config.xml");
    ASSERT_TRUE(tvx::test::writeDaemonConfig(cfg, config(), {{"DBusUserSession", "unix:path=" + sock}}));
    const std::string log = dir.file("tavrix.log");
    Process p;
    ASSERT_TRUE(p.start({tavrix(), "-l", "debug", "-p", log, "-c", cfg}));
    ASSERT_TRUE(tvx::test::waitFor([&] {
        return tvx::test::readFile(log).find("[warning]Waiting for dbus user session...retrying..") != std::string::npos;
    }, 30s)) << tvx::test::readFile(log);
    ASSERT_TRUE(p.signal(SIGTERM));
    EXPECT_EQ(p.wait(10s), 0);
    ::close(fd);
}

} // namespace
