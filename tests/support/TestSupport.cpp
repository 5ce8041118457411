/*
 * Gives a test its private surroundings and the means to watch them: temporary folders, child
 * processes, D-Bus daemons with mock peers, and a mount sandbox. PrivateBuses starts two buses and
 * puts their addresses into the environment, where openBus and later child processes look for
 * them, so it has to exist before a DbusMock is launched. DbusMock runs its peer through Process,
 * waits until the peer's name is on the bus, and is then set up by calls over that bus. Waits made
 * with waitFor are cut short by a deadline for the whole test process.
 */
#include "TestSupport.h"


#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace tvx::test {

std::string dataDir() { return TVX_TEST_DATA_DIR; }
std::string buildDir() { return TVX_BUILD_DIR; }

// A file that is missing or cannot be opened reads as empty text, so a log can be polled before
// its writer has created it.
std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". An empty what gives 0; without
// that check find would match at the same place for ever.
size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t p = 0; !what.empty() && (p = text.find(what, p)) != std::string::npos; p += what.size())
        ++n;
    return n;
}

// Adds the plain lines and the numbers from the "(repeated N" lines: one plain line and one with
// "(repeated 3" make 4. The text is matched at any column, so a longer line that ends in the same
// words counts as well.
size_t timesLogged(const std::string& log, const std::string& line)
{
    size_t n = countOf(log, line + "\n");
    const std::string repeated = line + " (repeated ";
    for (size_t at = log.find(repeated); at != std::string::npos; at = log.find(repeated, at + repeated.size()))
        n += std::strtoul(log.c_str() + at + repeated.size(), nullptr, 10);
    return n;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
bool fileExists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// When this test process started (as near as static initialisation comes).
const Deadline::Clock::time_point gProcessStart = Deadline::Clock::now();

// The test's deadline: its limit in ctest less a fifth of it, and at least
// 20 s, for its end (tear-down, the sanitizers' checks at exit, an X server
// started before the process).
Deadline::Clock::time_point testDeadline()
{
    // Worked out once, at the first use. With TVX_TEST_TIMEOUT=300 the margin is 60 and the
    // deadline 240 s after the start; with 60 the margin is 20 and the deadline 40 s; with 20 or
    // less no time is left at all. A value that is unset, not wholly a number, or not positive
    // means no deadline.
    static const Deadline::Clock::time_point at = [] {
        const char* text = std::getenv("TVX_TEST_TIMEOUT");
        char* end = nullptr;
        const long seconds = text ? std::strtol(text, &end, 10) : 0;
        if (!text || end == text || *end || seconds <= 0)
            return Deadline::Clock::time_point::max();
        const long margin = std::max(20L, seconds / 5);
        return gProcessStart + std::chrono::seconds(std::max(0L, seconds - margin));
    }();
    return at;
}

} // namespace

// Starts from the test's deadline and only moves it nearer. The timeout is compared with the time
// left before it is added to now, so a huge timeout cannot overflow the clock's range. Once the
// test's deadline is past, the new one has passed from the outset.
Deadline::Deadline(std::chrono::milliseconds timeout) : when(testDeadline())
{
    const Clock::time_point now = Clock::now();
    if (when <= now)
        when = now;
    else if (timeout < std::chrono::duration_cast<std::chrono::milliseconds>(when - now))
        when = now + timeout;
}

std::chrono::milliseconds Deadline::left() const
{
    const Clock::time_point now = Clock::now();
    if (now >= when)
        return std::chrono::milliseconds(0);
    // No deadline stays the largest value, instead of becoming a large but finite difference.
    if (when == Clock::time_point::max())
        return std::chrono::milliseconds::max();
    // Rounded up, so that 0.3 ms left is reported as 1 ms and 0 means that the time is really
    // over.
    return std::chrono::ceil<std::chrono::milliseconds>(when - now);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    return waitFor(cond, Deadline(timeout));
}

// The condition is tried before the clock, so it runs at least once even with a deadline already
// past, and a result that comes during the last pause still counts. A condition that blocks is not
// interrupted; the deadline is looked at only between calls, about 5 ms apart.
bool waitFor(const std::function<bool()>& cond, const Deadline& deadline)
{
    for (;;) {
        if (cond())
            return true;
        if (deadline.passed())
            return false;
        ::poll(nullptr, 0, 5);
    }
}

TempDir::TempDir(const std::string& prefix)
{
    // The path operator drops the temporary folder when prefix is itself an absolute path, which
    // lets a caller place the folder elsewhere. mkdtemp then replaces the X characters in tmpl
    // itself, hence the writable data().
    std::string tmpl = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    char* p = ::mkdtemp(tmpl.data());
    // An empty dir marks a failed creation, and the destructor then removes nothing.
    dir = p ? std::string(p) : std::string();
}

TempDir::~TempDir()
{
    // With an error code, remove_all reports file system errors there instead of throwing out of
    // the destructor.
    std::error_code ec;
    if (!dir.empty())
        fs::remove_all(dir, ec);
}

Process::~Process() { stop(); }

// Runs argv with the current environment, in which entries of env replace those of the same name,
// and with its output going to two files. True means only that the fork worked: a program that
// cannot be run shows up later as exit status 127.
bool Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    io = std::make_unique<TempDir>("tvxproc");
    std::string outPath = io->file("stdout");
    std::string errPath = io->file("stderr");
    std::vector<std::string> envStrings;
    // Inherited entries that env also names are left out, since with two entries of one name it
    // would be up to the program which one it sees.
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        auto eq = s.find('=');
        if (eq != std::string::npos && env.count(s.substr(0, eq)))
            continue;
        envStrings.push_back(s);
    }
    for (auto& kv : env)
        envStrings.push_back(kv.first + "=" + kv.second);
    // These arrays point into the strings of argv and envStrings, so neither may change from here
    // until the child has run execvpe.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envStrings)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    // The files are opened here, not in the child: under umockdev's
    // preload a path call takes its lock, which another thread of this
    // process may have held at the fork, and the child would wait for ever.
    // The child only sets up descriptors and signals and runs the program.
    const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    status = -1;
    child = ::fork();
    if (child == 0) {
        // A process group of its own: what the program forks and leaves
        // behind goes with it (stop).
        ::setpgid(0, 0);
        // The copy made by dup2 lacks the close-on-exec flag, so descriptors 1 and 2 survive the
        // exec while the originals are closed by it.
        if (o >= 0)
            ::dup2(o, 1);
        if (e >= 0)
            ::dup2(e, 2);
        // A signal mask passes through exec. Signals blocked in the test's thread, SIGTERM
        // perhaps, would otherwise stay blocked in the program, and stop could not end it
        // politely.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        // _exit skips the exit handlers and the flushing of stdio buffers, which are copies of the
        // test's own.
        _exit(127);
    }
    if (o >= 0)
        ::close(o);
    if (e >= 0)
        ::close(e);
    if (child < 0)
        return false;
    ::setpgid(child, child);
    // Parent and child both call setpgid because either may run first after the fork. The group
    // therefore exists by now, and stop can signal it.
    group = child;
    return true;
}

// More than a query: it also collects the ended child. The first call after the end stores the
// status and sets child to -1, after which signal refuses and wait returns the stored status. A
// program ended by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
bool Process::running()
{
    if (child <= 0)
        return false;
    int st;
    pid_t r = ::waitpid(child, &st, WNOHANG);
    if (r == child) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        child = -1;
        return false;
    }
    return true;
}

bool Process::signal(int sig) { return child > 0 && ::kill(child, sig) == 0; }

// Returns -1 when the time runs out; the program then goes on running. If it was collected
// earlier, its stored status comes back at once.
int Process::wait(std::chrono::milliseconds timeout)
{
    if (child <= 0)
        return status;
    if (!waitFor([this] { return !running(); }, timeout))
        return -1;
    return status;
}

void Process::stop()
{
    // The second wait is there to collect the killed child, so that no zombie stays. Once the
    // test's deadline has passed, each wait checks a single time, and SIGKILL follows SIGTERM
    // almost at once.
    if (child > 0) {
        ::kill(child, SIGTERM);
        if (wait(std::chrono::seconds(5)) < 0) {
            ::kill(child, SIGKILL);
            wait(std::chrono::seconds(5));
        }
    }
    // Whatever of its process group outlived it: a child it forked that
    // never reached its exec (it holds copies of the program's descriptors,
    // sockets of umockdev's testbed among them), or an application it no
    // longer followed.
    if (group > 0) {
        ::kill(-group, SIGKILL);
        // Forgotten after use, so that a second stop, such as the one from the destructor, cannot
        // hit a later group that was given the same number.
        group = -1;
    }
}

// The output files belong to io and not to the running program, so they can be read after its end,
// until the next start or the destruction of this object.
std::string Process::out() const { return io ? readFile(io->file("stdout")) : std::string(); }
std::string Process::err() const { return io ? readFile(io->file("stderr")) : std::string(); }
std::string Process::outPath() const { return io ? io->file("stdout") : std::string(); }

// ---- private buses ---------------------------------------------------------

PrivateBuses::PrivateBuses(UserBusLimits userLimits) : dir("tvxbus")
{
    // The sockets are made in this folder: other users reach them too.
    ::chmod(dir.path().c_str(), 0755);
    // The flag is kept apart from the text so that the destructor can tell a variable that was
    // unset from one that was set but empty.
    if (const char* s = getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
        hadSys = true;
        oldSys = s;
    }
    if (const char* s = getenv("DBUS_SESSION_BUS_ADDRESS")) {
        hadUser = true;
        oldUser = s;
    }
    // startBus fills in the process id by reference, also when it returns an empty address, so the
    // destructor can still end a bus that did not report itself.
    sysAddr = startBus("system", sysPid);
    userAddr = startBus("session", userPid, std::string(),
                        userLimits == UserBusLimits::Session
                            ? "  <limit name=\"max_incoming_bytes\">1000000000</limit>\n"
                              "  <limit name=\"max_outgoing_bytes\">1000000000</limit>\n"
                              "  <limit name=\"max_message_size\">1000000000</limit>\n"
                            : "");
    // sd-bus reads these variables when it opens a system or user bus, and children started from
    // now on inherit them.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", sysAddr.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", userAddr.c_str(), 1);
}

PrivateBuses::~PrivateBuses()
{
    // A bus that does not end on SIGTERM within a few seconds is killed:
    // the test ends either way.
    for (pid_t p : {sysPid, userPid}) {
        // killUserBus and killSystemBus leave -1 behind. Passed to kill, that would signal every
        // process this one may signal.
        if (p <= 0)
            continue;
        ::kill(p, SIGTERM);
        // waitpid both asks and collects. A bus still held by pauseSystemBus does not act on
        // SIGTERM, so it takes the SIGKILL after the wait.
        if (!waitFor([p] { return ::waitpid(p, nullptr, WNOHANG) == p; }, std::chrono::seconds(5))) {
            ::kill(p, SIGKILL);
            ::waitpid(p, nullptr, 0);
        }
    }
    if (hadSys)
        setenv("DBUS_SYSTEM_BUS_ADDRESS", oldSys.c_str(), 1);
    else
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (hadUser)
        setenv("DBUS_SESSION_BUS_ADDRESS", oldUser.c_str(), 1);
    else
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void PrivateBuses::killUserBus()
{
    if (userPid > 0) {
        ::kill(userPid, SIGKILL);
        ::waitpid(userPid, nullptr, 0);
        // The process is already collected, so its number may be given to another one; -1 keeps
        // the destructor from signalling that.
        userPid = -1;
    }
}

// A stopped bus keeps its sockets open: clients stay connected and can send, but get no answers
// until it is continued. That differs from killSystemBus, where they lose the connection.
void PrivateBuses::pauseSystemBus(bool paused)
{
    if (sysPid > 0)
        ::kill(sysPid, paused ? SIGSTOP : SIGCONT);
}

void PrivateBuses::killSystemBus()
{
    if (sysPid > 0) {
        ::kill(sysPid, SIGKILL);
        ::waitpid(sysPid, nullptr, 0);
        sysPid = -1;
    }
}

void PrivateBuses::restartSystemBus()
{
    killSystemBus();
    // The same socket, as the system's bus has after a restart: the new bus
    // listens beside it and then takes its path.
    const std::string prefix = "unix:path=";
    // Needs an address with a socket path. With any other, an empty one included, the old bus is
    // gone by now and no new one is started.
    if (sysAddr.compare(0, prefix.size(), prefix) != 0)
        return;
    const std::string path = sysAddr.substr(prefix.size());
    const std::string beside = path + ".new";
    ::unlink(beside.c_str());
    // The rename replaces the old socket file in one step, so a client finds either the dead
    // socket or one that already listens. A listening socket is not disturbed by it, and sysAddr
    // and the environment stay valid because the path is the same. If the new bus gave no address,
    // the old file is left in place.
    if (!startBus("system", sysPid, "unix:path=" + beside).empty())
        ::rename(beside.c_str(), path.c_str());
}

// Listens at path and has a thread close each connection right after accepting it. When a step of
// the setup fails, no thread is started and the object does nothing more than clean up.
ClosingSocket::ClosingSocket(const std::string& path) : at(path)
{
    sockaddr_un sa{};
    // The path has to fit into sun_path together with its terminating zero, which the copy below
    // includes.
    if (path.size() >= sizeof sa.sun_path || ::pipe2(stopFds, O_CLOEXEC) != 0)
        return;
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // Non-blocking, because take accepts until none is waiting and must then return to its poll.
    listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Connecting to a Unix socket needs write permission on its file; mode 0666 lets other users
    // in, such as a caller started by runAs.
    if (listenFd >= 0 && (::bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                          ::chmod(path.c_str(), 0666) != 0 || ::listen(listenFd, 64) != 0)) {
        ::close(listenFd);
        listenFd = -1;
    }
    struct stat st {};
    if (listenFd >= 0 && ::stat(path.c_str(), &st) == 0) {
        // The inode number identifies this socket's file, so the destructor can tell it from a
        // file that someone else has since put at the same path.
        node = st.st_ino;
        taker = std::thread([this] { take(); });
    }
}

ClosingSocket::~ClosingSocket()
{
    // The byte wakes the thread from its endless poll. The join comes before the closing below
    // because the thread still uses these descriptors.
    if (taker.joinable()) {
        (void)!::write(stopFds[1], "x", 1);
        taker.join();
    }
    for (int fd : {listenFd, stopFds[0], stopFds[1]})
        if (fd >= 0)
            ::close(fd);
    // Only while the path is still this socket's (not taken over since).
    struct stat st {};
    if (node && ::lstat(at.c_str(), &st) == 0 && st.st_ino == node)
        ::unlink(at.c_str());
}

bool ClosingSocket::moveTo(const std::string& target)
{
    if (::rename(at.c_str(), target.c_str()) != 0)
        return false;
    // The socket goes on listening under its new name; at follows so that the destructor looks for
    // the file there.
    at = target;
    return true;
}

void ClosingSocket::take()
{
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {stopFds[0], POLLIN, 0}};
    while (::poll(fds, 2, -1) >= 0 || errno == EINTR) {
        // Checked before accepting, so a steady stream of connections cannot hold up the end
        // beyond the ones already waiting.
        if (fds[1].revents)
            return;
        // One wake-up may stand for several waiting connections, so all of them are taken. The
        // count rises after the close: a client may see its connection end slightly before count
        // includes it.
        for (int c; (c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
            ::close(c);
            ++count;
        }
    }
}

// Writes a configuration, runs dbus-daemon with it and returns the address the daemon prints, or
// empty text when none arrives. An empty listen lets the daemon create a socket in the temporary
// folder; limits is inserted as ready XML.
std::string PrivateBuses::startBus(const std::string& type, pid_t& pid, const std::string& listen,
                                   const std::string& limits)
{
    const std::string conf = dir.file(type + ".conf");
    writeFile(conf,
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>" + type + "</type>\n"
              "  <listen>" + (listen.empty() ? "unix:dir=" + dir.path() : listen) + "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow user=\"*\"/>\n"
              "    <allow own=\"*\"/>\n"
              "    <allow send_type=\"method_call\"/>\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow receive_sender=\"*\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "  </policy>\n" +
                  limits + "</busconfig>\n");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    // Taken before the fork for the child to compare. If the parent ended before prctl took
    // effect, no death signal would come, but getppid then gives another number and the child
    // leaves.
    const pid_t parent = ::getpid();
    // Made before the fork: the child neither allocates nor opens a path
    // (see Process::start).
    const std::string configArg = "--config-file=" + conf;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid = ::fork();
    if (pid == 0) {
        // The bus goes with the test however the test ends (a crash or an
        // abort runs no destructor); its clients (dbusmock peers) end with
        // their bus.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)
            _exit(127);
        ::dup2(fds[1], 3);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile", "--print-address=3",
                 static_cast<char*>(nullptr));
        _exit(127);
    }
    if (devnull >= 0)
        ::close(devnull);
    ::close(fds[1]);
    std::string addr;
    char buf[512];
    pollfd pfd{fds[0], POLLIN, 0};
    // The address may arrive in pieces, so reading goes on to the newline. The 10 s limit applies
    // to each poll, not to the whole. A daemon that ends without printing closes the last write
    // end, as the parent has closed its own, and read then returns 0.
    while (addr.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        addr.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    // For example, "unix:path=/tmp/a,guid=12ab" followed by a newline becomes "unix:path=/tmp/a".
    auto nl = addr.find('\n');
    if (nl != std::string::npos)
        addr.resize(nl);
    // Without the bus's id, so that clients also take a bus started again
    // on the same socket.
    auto guid = addr.find(",guid=");
    if (guid != std::string::npos)
        addr.resize(guid);
    return addr;
}

namespace {

// Closes the sockets the child inherited from the test's process: the
// connections of a daemon the test hosts among them, which the child would
// otherwise keep open after the daemon closed them (the bus would not see
// it leave). Pipes and files stay.
void closeInheritedSockets()
{
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return;
    const int own = ::dirfd(d);
    // Collected first and closed afterwards, because closing descriptors while reading this folder
    // would change the listing being read.
    std::vector<int> sockets;
    while (dirent* e = ::readdir(d)) {
        const int fd = std::atoi(e->d_name);
        struct stat st {};
        // Descriptors 0 to 2 are kept even if they are sockets, and the folder's own descriptor is
        // left to closedir.
        if (fd > 2 && fd != own && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            sockets.push_back(fd);
    }
    ::closedir(d);
    for (int fd : sockets)
        ::close(fd);
}

} // namespace

// Runs fn in a forked child under other ids and returns its exit status, of which only the low 8
// bits survive: 256 comes back as 0. Status 255 is reserved for failure, so an fn that returns 255
// or throws gives -1, as do a failed fork, refused ids and an end by signal. What fn changes in
// memory is not seen by the caller.
int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn)
{
    pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        closeInheritedSockets();
        // The user id goes last, since without the privileges of the old user the groups could no
        // longer be changed. Setting the real, effective and saved ids leaves no way back.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(255);
        // An exception must not unwind into the child's copy of the test's stack, where the test
        // would run on a second time. _exit likewise avoids running the test's exit handlers in
        // the child.
        int rc = 255;
        try {
            rc = fn();
        } catch (...) {
        }
        ::_exit(rc & 0xff);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
        return -1;
    return WEXITSTATUS(status);
}

// ---- dbusmock --------------------------------------------------------------

namespace {

// Opens a new connection for each call, or gives null on failure. The caller owns it and has to
// close it; the functions below do so with sd_bus_flush_close_unref.
sd_bus* openBus(DbusMock::Bus bus)
{
    sd_bus* b = nullptr;
    int r = bus == DbusMock::Bus::System ? sd_bus_open_system(&b) : sd_bus_open_user(&b);
    return r < 0 ? nullptr : b;
}

} // namespace

// Asks the bus itself, so the named peer need not answer. A bus that cannot be reached counts as
// no owner, which suits the polling in launch.
bool nameHasOwner(bool systemBus, const std::string& name)
{
    sd_bus* b = openBus(systemBus ? DbusMock::Bus::System : DbusMock::Bus::User);
    if (!b)
        return false;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // An int and not a bool, because sd-bus stores a value of type "b" in an int.
    int has = 0;
    int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err, &reply, "s", name.c_str());
    if (r >= 0)
        sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0 && has;
}

namespace {

// What a stress caller met first (its exit code).
enum StressFault { eStressOk, eStressNoBus, eStressRead, eStressCopy, eStressCount };
// Indexed by StressFault, so the order must follow the enum. A caller's exit status is such an
// index as well, which is how workerStress finds the text.
const char* const kStressFaults[eStressCount] = {
    "", "the connection to the system bus failed", "GetParamInt 22 was not answered",
    "UpdateLogoPath was answered with neither false nor LimitsExceeded"};

// One caller: pairs of calls, kPipelined pairs in flight at a time, so that
// the bus thread always has the next call to dispatch while the worker lets
// go of the last one.
struct StressCaller {
    static constexpr uint64_t kPipelined = 8;
    uint64_t answered = 0; // calls answered as they should be
    int fault = eStressOk;

    // Runs from sd_bus_process in stressCaller. An error reply, a time-out's included, or a reply
    // of another type sets the fault, unless an earlier one is already noted; the first cause is
    // the one reported.
    static int onRead(sd_bus_message* m, void* user, sd_bus_error*)
    {
        auto* self = static_cast<StressCaller*>(user);
        int32_t value = 0;
        if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "i", &value) < 0)
            self->fault = self->fault ? self->fault : eStressRead;
        else
            ++self->answered;
        return 0;
    }
    static int onCopy(sd_bus_message* m, void* user, sd_bus_error*)
    {
        auto* self = static_cast<StressCaller*>(user);
        int copied = 1;
        // For the path that is sent, both false and a LimitsExceeded error are expected answers;
        // true or some other error is a fault.
        const bool ok = sd_bus_message_is_method_error(m, nullptr)
                            ? sd_bus_message_is_method_error(m, SD_BUS_ERROR_LIMITS_EXCEEDED)
                            : sd_bus_message_read(m, "b", &copied) >= 0 && !copied;
        if (!ok)
            self->fault = self->fault ? self->fault : eStressCopy;
        else
            ++self->answered;
        return 0;
    }
};

int stressCaller(int out, uint64_t rounds, std::chrono::steady_clock::time_point until)
{
    sd_bus* b = nullptr;
    if (sd_bus_open_system(&b) < 0)
        return eStressNoBus;
    StressCaller c;
    // Each round sends two calls, so 2 * sent - answered is the number in flight. After 8 rounds
    // without an answer it is 16 and sending pauses; one reply brings it to 15 and the next round
    // goes out.
    uint64_t sent = 0; // rounds
    while (c.fault == eStressOk) {
        const bool more = sent < rounds && std::chrono::steady_clock::now() < until;
        // Once the rounds or the time are used up, the loop runs on until the calls already sent
        // have been answered.
        if (!more && c.answered == 2 * sent)
            break;
        if (more && 2 * sent - c.answered < 2 * StressCaller::kPipelined) {
            // Each call's own time-out (the library's) ends it with an error
            // reply when the daemon does not answer.
            if (sd_bus_call_method_async(b, nullptr, "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                         "com.kestrova.tavrix", "GetParamInt", StressCaller::onRead, &c, "u",
                                         22u) < 0 ||
                sd_bus_call_method_async(b, nullptr, "com.kestrova.tavrix", "/com/kestrova/tavrix/fileops",
                                         "com.kestrova.tavrix.fileops", "UpdateLogoPath", StressCaller::onCopy, &c,
                                         "s", "/nonexistent/folder") < 0) {
                c.fault = eStressNoBus;
                break;
            }
            ++sent;
            continue;
        }
        const int r = sd_bus_process(b, nullptr);
        if (r < 0) {
            c.fault = eStressNoBus;
            break;
        }
        // A positive result from sd_bus_process means that it did some work and there may be more,
        // so waiting is right only after 0. sd_bus_wait also wakes for the time-outs of pending
        // calls, so the unlimited wait still ends if the daemon is silent.
        if (r == 0 && sd_bus_wait(b, UINT64_MAX) < 0) {
            c.fault = eStressNoBus;
            break;
        }
    }
    // Slots of calls still in flight go with the connection.
    sd_bus_close_unref(b);
    // The callers share one pipe. A write this small is not split up, so their records cannot mix.
    // A caller that found no bus has returned earlier and leaves no record.
    const uint64_t done = c.answered / 2;
    (void)!::write(out, &done, sizeof done);
    return c.fault;
}

} // namespace

// Forks the callers, lets them load the daemon at the same time and adds up their rounds. A failed
// caller's rounds count too if it got as far as reporting them.
WorkerStress workerStress(uid_t uid, gid_t gid, int callers, uint64_t rounds,
                          std::chrono::steady_clock::time_point until)
{
    WorkerStress result;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.failed = callers;
        result.firstFault = "no pipe";
        return result;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < callers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // eStressCount is no fault of its own; it makes the parent report that the caller did
            // not run to its end.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
                ::_exit(eStressCount);
            ::_exit(stressCaller(fds[1], rounds, until));
        }
        if (pid > 0)
            children.push_back(pid);
    }
    ::close(fds[1]);
    for (pid_t pid : children) {
        int status = 0;
        const bool ended = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        const int code = ended ? WEXITSTATUS(status) : eStressCount;
        if (code == eStressOk)
            continue;
        // The callers are collected in the order they were started, so firstFault belongs to the
        // first failed one in that order, not to the earliest in time.
        if (result.failed++ == 0)
            result.firstFault = code < eStressCount ? kStressFaults[code] : "the caller did not run to its end";
    }
    // Callers that could not be forked have no status to collect, so they are added to the
    // failures here.
    if (static_cast<int>(children.size()) < callers) {
        result.failed += callers - static_cast<int>(children.size());
        if (result.firstFault.empty())
            result.firstFault = "a caller could not be started";
    }
    // The records have waited in the pipe's buffer. The loop ends at end of file, which comes only
    // because the parent closed its own write end and the callers have ended.
    uint64_t done = 0;
    while (::read(fds[0], &done, sizeof done) == static_cast<ssize_t>(sizeof done))
        result.rounds += done;
    ::close(fds[0]);
    return result;
}

DbusMock::~DbusMock() { proc.stop(); }

bool DbusMock::launch(const std::vector<std::string>& extra, Bus bus, const std::string& waitName)
{
    // Kept for addMethod and the property functions, which send their calls to this name on this
    // bus.
    which = bus;
    name = waitName;
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock",
                                     bus == Bus::System ? "--system" : "--session", "-l", dir.file("calls.log")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // A mock is a peer on the bus, not code under test: it runs without
    // umockdev's preload (the test's own /sys and /dev are not its).
    std::map<std::string, std::string> env;
    // LD_PRELOAD may be separated by colons or spaces, so it is brought to spaces first. From
    // "libx.so:/usr/lib/libumockdev-preload.so.0" only "libx.so" is kept. An empty remainder is
    // still set, as it has to replace the inherited value.
    if (const char* preload = getenv("LD_PRELOAD")) {
        std::string kept;
        std::string list = preload;
        std::replace(list.begin(), list.end(), ':', ' ');
        std::istringstream in(list);
        for (std::string lib; in >> lib;)
            if (lib.find("libumockdev-preload") == std::string::npos)
                kept += (kept.empty() ? "" : " ") + lib;
        env["LD_PRELOAD"] = kept;
    }
    if (!proc.start(argv, env)) {
        std::fprintf(stderr, "dbusmock for %s could not be started\n", waitName.c_str());
        return false;
    }
    // Also ends the wait when the process has ended, so a broken mock fails at once instead of
    // after the full time. Since either event makes it true, running is asked again below.
    const bool seen = waitFor([&] { return nameHasOwner(bus == Bus::System, waitName) || !proc.running(); });
    if (seen && proc.running())
        return true;
    // Why, for the failed test's output.
    std::fprintf(stderr, "dbusmock for %s %s; its output:\n%s\n", waitName.c_str(),
                 proc.running() ? "did not take its name in time" : "ended before it took its name",
                 proc.err().c_str());
    return false;
}

bool DbusMock::startTemplate(const std::string& tmpl, Bus bus, const std::string& params)
{
    static const std::map<std::string, std::string> names = {
        {"systemd", "org.freedesktop.systemd1"},
        {"logind", "org.freedesktop.login1"},
    };
    // A template that is not in the map is waited for under its own text as bus name, which fits
    // only if the mock takes that name; startTemplateFile lets the caller give both.
    auto it = names.find(tmpl);
    std::vector<std::string> args = {"-t", tmpl};
    if (!params.empty()) {
        args.push_back("-p");
        args.push_back(params);
    }
    return launch(args, bus, it != names.end() ? it->second : tmpl);
}

bool DbusMock::startTemplateFile(const std::string& path, const std::string& busName, Bus bus,
                                 const std::string& params)
{
    std::vector<std::string> args = {"-t", path};
    if (!params.empty()) {
        args.push_back("-p");
        args.push_back(params);
    }
    return launch(args, bus, busName);
}

std::string connmanTemplate() { return TVX_SUPPORT_DIR "/connman.py"; }

bool DbusMock::startPlain(const std::string& busName, const std::string& path, const std::string& iface, Bus bus)
{
    return launch({busName, path, iface}, bus, busName);
}

bool DbusMock::startSystemdManager(Bus bus)
{
    if (!startTemplate("systemd", bus))
        return false;
    const std::string path = "/org/freedesktop/systemd1";
    const std::string iface = "org.freedesktop.systemd1.Manager";
    // These calls go to the running mock, hence after the template's start. The chain stops at the
    // first failure. RestartUnit answers with the same job path each time and starts nothing.
    return addMethod(path, iface, "RestartUnit", "ss", "o", "ret = '/org/freedesktop/systemd1/job/1'") &&
           addMethod(path, iface, "SetEnvironment", "as", "", "") &&
           addMethod(path, iface, "UnsetEnvironment", "as", "", "") &&
           addPropertyBool(path, iface, "ShowStatus", true);
}

bool DbusMock::startCompositor(bool wayland, const std::string& params)
{
    const std::string dir = std::string(TVX_SUPPORT_DIR) + "/dbusmock/";
    return wayland ? startTemplateFile(dir + "ordane.py", "com.kestrova.Ordane", Bus::User, params)
                   : startTemplateFile(dir + "zorvel.py", "com.kestrova.zorvel", Bus::User, params);
}

// Adds a method to the running mock. inSig and outSig are D-Bus type signatures, and code is
// Python that the mock runs at each call, where ret becomes the reply. Empty code with an empty
// outSig accepts the call and returns nothing.
bool DbusMock::addMethod(const std::string& path, const std::string& iface, const std::string& method,
                         const std::string& inSig, const std::string& outSig, const std::string& code)
{
    sd_bus* b = openBus(which);
    if (!b)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(b, name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock", "AddMethod", &err,
                               nullptr, "sssss", iface.c_str(), method.c_str(), inSig.c_str(), outSig.c_str(),
                               code.c_str());
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

// The type decides how value is read: 'b' takes it as a pointer to int, anything else as a C
// string, so the caller must pass the matching kind. The value travels as a variant, for which
// sd-bus wants the inner type ahead of the value.
static bool addProperty(DbusMock::Bus which, const std::string& name, const std::string& path,
                        const std::string& iface, const std::string& prop, char type, const void* value)
{
    sd_bus* b = openBus(which);
    if (!b)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r;
    if (type == 'b')
        r = sd_bus_call_method(b, name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock", "AddProperty", &err,
                               nullptr, "ssv", iface.c_str(), prop.c_str(), "b", *static_cast<const int*>(value));
    else
        r = sd_bus_call_method(b, name.c_str(), path.c_str(), "org.freedesktop.DBus.Mock", "AddProperty", &err,
                               nullptr, "ssv", iface.c_str(), prop.c_str(), "s", static_cast<const char*>(value));
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

bool DbusMock::addPropertyBool(const std::string& path, const std::string& iface, const std::string& prop, bool v)
{
    // Widened to int because addProperty reads the value through an int pointer.
    int iv = v ? 1 : 0;
    return addProperty(which, name, path, iface, prop, 'b', &iv);
}

bool DbusMock::addPropertyString(const std::string& path, const std::string& iface, const std::string& prop,
                                 const std::string& v)
{
    return addProperty(which, name, path, iface, prop, 's', v.c_str());
}

std::vector<std::string> DbusMock::calls() const
{
    std::vector<std::string> out;
    std::istringstream in(readFile(dir.file("calls.log")));
    std::string line;
    while (std::getline(in, line)) {
        // Each log line starts with a time stamp, which is cut off at the first space: "12.345
        // RestartUnit" becomes "RestartUnit". A line without a space is kept whole.
        auto sp = line.find(' ');
        out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
}

void DbusMock::clearCalls() { writeFile(dir.file("calls.log"), ""); }

// ---- daemon configuration --------------------------------------------------

std::string xmlEscape(const std::string& in)
{
    // A single pass, so the ampersands it inserts are not escaped again. Single quotes stay as
    // they are; the result is meant for attributes in double quotes, like those of
    // writeDaemonConfig.
    std::string out;
    for (char c : in) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

bool writeDaemonConfig(const std::string& path, const std::string& base,
                       const std::vector<std::pair<std::string, std::string>>& vars)
{
    std::string text = readFile(base);
    auto root = text.find("<TavrixConfig");
    // A root that was not found is passed on as npos, so the check below covers both searches. It
    // also catches a base that is missing, since that reads as empty text, and nothing is written
    // then.
    auto end = root == std::string::npos ? root : text.find('>', root);
    if (end == std::string::npos)
        return false;
    std::string lines = "\n";
    for (const auto& [name, value] : vars)
        lines += "  <Var Name=\"" + xmlEscape(name) + "\" Value=\"" + xmlEscape(value) + "\"/>\n";
    // Right behind the root's start tag, so the given variables come before the ones base already
    // has.
    text.insert(end + 1, lines);
    writeFile(path, text);
    return fileExists(path);
}

// ---- mount sandbox ---------------------------------------------------------

bool enterMountSandbox(const std::vector<std::string>& dirs, std::string* error)
{
    // Reads errno, so it must be called directly after the step that failed.
    auto fail = [&](const std::string& what) {
        if (error)
            *error = what + ": " + std::strerror(errno);
        return false;
    };
    // Needs the privilege to administer mounts. The new namespace holds for the calling thread and
    // for what it starts later; threads already running keep the old one, so this belongs at the
    // start of the program.
    if (::unshare(CLONE_NEWNS) != 0)
        return fail("unshare(CLONE_NEWNS)");
    // Must come before the mounts below: on a shared root they would spread back to the namespace
    // the process came from.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("make / private");
    for (const auto& d : dirs) {
        // The error is not looked at here, because a folder that could not be made lets the mount
        // fail, and that is reported. An existing folder's contents are hidden by the tmpfs. A
        // folder has to be listed before those inside it, or its tmpfs would cover theirs.
        std::error_code ec;
        fs::create_directories(d, ec);
        if (::mount("tmpfs", d.c_str(), "tmpfs", 0, "mode=0755") != 0)
            return fail("tmpfs on " + d);
    }
    return true;
}

std::vector<std::string>& sandboxRegistry()
{
    // A static inside the function is created at the first call, so SandboxDirs objects in other
    // source files can register during static initialisation, whatever order they are built in.
    static std::vector<std::string> dirs;
    return dirs;
}

SandboxDirs::SandboxDirs(std::initializer_list<const char*> dirs)
{
    // Only notes the folders; nothing is mounted until enterMountSandbox is given a list.
    for (const char* d : dirs)
        sandboxRegistry().push_back(d);
}

} // namespace tvx::test
