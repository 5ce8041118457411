#include "OrdaneApp.h"

#include "Ordane.h"
#include "OrdaneAdaptor.h"
#include "OrdaneRequests.h"
#include "OrdaneWin.h"

#include <BusThread.h>

#include <QAbstractEventDispatcher>
#include <QDBusConnection>
#include <QDebug>
#include <QFile>
#include <QOpenGLContext>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kRuntimeDirRetryMs = 1000;
constexpr unsigned kRuntimeDirRetries = 4;
constexpr int kBusRetryMs = 100;
// The output window cannot be drawn without OpenGL.
constexpr int kNoGlExitCode = 1;
// The Wayland socket cannot be made.
constexpr int kSocketExitCode = -1;
// Without a socket name the library tries "wayland-0" up to this one.
constexpr int kLastAutoSocket = 32;

// What a handler that ends a failed start needs, made ready before the
// compositor is made: the socket's path and its lock file's (as the socket
// check found them), the checked lock file's descriptor (kept, unlocked,
// so it can be locked again without a new descriptor), the folder the
// keyboard's keymap goes into, and which descriptors were open before
// (the compositor's socket is one made after; a socket the program
// inherited is never touched).
char gSocketPath[sizeof(sockaddr_un::sun_path)];
char gLockPath[sizeof(sockaddr_un::sun_path) + sizeof ".lock"];
int gCheckedLockFd = -1;
char gKeymapDir[PATH_MAX];
constexpr int kScannedDescriptors = 65536;
unsigned char gOpenBefore[kScannedDescriptors / 8];
int gScanLimit = 0;

QString errnoText(const QByteArray& path)
{
    return QStringLiteral("%1: %2").arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(std::strerror(errno)));
}

// The socket name the compositor is given (Qt's --wayland-socket-name);
// empty when it takes the first free "wayland-N".
QString requestedSocketName(const QStringList& args)
{
    const int i = args.indexOf(QStringLiteral("--wayland-socket-name"));
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

// The socket's lock file made (when missing) and locked as the Wayland
// library does it: its descriptor, or -1 with errno set.
int lockSocket(const QByteArray& lock)
{
    const int fd = ::open(lock.constData(), O_CREAT | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// What stands at path, for a message.
QString entryKind(const struct stat& st)
{
    switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
        return QStringLiteral("a folder");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFLNK:
        return QStringLiteral("a symbolic link");
    case S_IFCHR:
        return QStringLiteral("a character device");
    case S_IFBLK:
        return QStringLiteral("a block device");
    default:
        return QStringLiteral("a file");
    }
}

bool writableMode(const struct stat& st) { return st.st_mode & (S_IWUSR | S_IWGRP); }

// The rest of the library's steps once it holds the socket's lock: an entry
// under the socket's name is removed when it is writable (a socket left by a
// compositor that ended), then the socket is bound there, which needs a
// folder this process may write. A read-only entry is left there, and so is
// a symbolic link to a read-only one: the library would remove the link
// (a link's own mode is always writable) and so replace what the read-only
// target protects. Nothing is made under the socket's name here: a client
// that waits for the socket to appear must find the compositor's, never one
// that is gone again. Empty when the steps can work.
QString bindProblem(const QByteArray& path)
{
    const QString file = QString::fromLocal8Bit(path);
    struct stat st = {};
    if (::lstat(path.constData(), &st) == 0) {
        if (!writableMode(st))
            return QStringLiteral("%1 is in the socket's place: %2 that is read-only, which is left there")
                .arg(file, entryKind(st));
        struct stat target = {};
        if (S_ISLNK(st.st_mode) && ::stat(path.constData(), &target) == 0 && !writableMode(target))
            return QStringLiteral("%1 is in the socket's place: a symbolic link to %2 that is read-only, which is "
                                  "left there")
                .arg(file, entryKind(target));
        if (::unlink(path.constData()) != 0)
            return QStringLiteral("%1 is in the socket's place: %2 that cannot be removed (%3)")
                .arg(file, entryKind(st), QString::fromLocal8Bit(std::strerror(errno)));
    } else if (errno != ENOENT) {
        return errnoText(path);
    }
    const int slash = path.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? path.left(slash) : QByteArray("/");
    if (::faccessat(AT_FDCWD, folder.constData(), W_OK | X_OK, AT_EACCESS) != 0)
        return QStringLiteral("cannot make the socket %1 in its folder ").arg(file) + errnoText(folder);
    return QString();
}

// Why the Wayland socket cannot be made now, empty when it can. It goes
// into XDG_RUNTIME_DIR (Qt's own fall-back folder does not count), which
// must be an absolute path (the Wayland library takes no other) of a folder
// this process can write; an absolute socket name is the socket's path
// itself, as the library takes it (the runtime folder is still asked for:
// the keyboard's keymap file goes there). Qt ends the program at once when
// the library fails to make the socket, so the library's steps are tried
// here first and a failure is named by its step and file: the lock file
// beside the socket made and locked (held by another compositor when
// locked), then the socket's place made free in a folder it may write. A
// lock this check got is removed again when a later step fails, as the
// library does. Without a name the library takes the first "wayland-N"
// whose lock it gets. A name ending in "/" names a folder, where the library
// never makes a socket.
QString socketProblem(const QString& socketName, int* checkedLockFd)
{
    if (socketName.endsWith(QLatin1Char('/')))
        return QStringLiteral("the socket name %1 ends in \"/\": a socket cannot be a folder").arg(socketName);
    const QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
    if (dir.isEmpty())
        return QStringLiteral("XDG_RUNTIME_DIR is not set");
    if (!dir.startsWith('/'))
        return QStringLiteral("XDG_RUNTIME_DIR %1 is not an absolute path").arg(QString::fromLocal8Bit(dir));
    // Qt makes the folder when its parent exists.
    QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    struct stat st = {};
    if (::stat(dir.constData(), &st) != 0)
        return errnoText(dir);
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is not a folder").arg(QString::fromLocal8Bit(dir));
    if (::access(dir.constData(), W_OK | X_OK) != 0)
        return errnoText(dir);
    QStringList names;
    if (!socketName.isEmpty())
        names << socketName;
    else
        for (int n = 0; n <= kLastAutoSocket; ++n)
            names << QStringLiteral("wayland-%1").arg(n);
    QString problem;
    for (const QString& name : names) {
        const QByteArray path = name.startsWith(QLatin1Char('/')) ? name.toLocal8Bit() : dir + '/' + name.toLocal8Bit();
        if (size_t(path.size()) >= sizeof(sockaddr_un::sun_path))
            return QStringLiteral("the socket path %1 is too long").arg(QString::fromLocal8Bit(path));
        const QByteArray lock = path + ".lock";
        const int fd = lockSocket(lock);
        if (fd < 0) {
            problem = errno == EWOULDBLOCK ? QStringLiteral("the socket %1 is in use (%2 is locked)")
                                                 .arg(QString::fromLocal8Bit(path), QString::fromLocal8Bit(lock))
                                           : QStringLiteral("cannot make the socket's lock file ") + errnoText(lock);
            continue;
        }
        problem = bindProblem(path);
        if (!problem.isEmpty()) {
            ::unlink(lock.constData());
            ::close(fd);
            return problem;
        }
        // The lock is given back for the library to take; the descriptor is
        // kept, so the lock file can be removed again without a new one.
        ::flock(fd, LOCK_UN);
        std::memcpy(gSocketPath, path.constData(), size_t(path.size()) + 1);
        std::memcpy(gLockPath, lock.constData(), size_t(lock.size()) + 1);
        *checkedLockFd = fd;
        return problem;
    }
    return socketName.isEmpty() ? QStringLiteral("no free socket name: ") + problem : problem;
}

bool sameText(const char* a, const char* b) noexcept
{
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

void markOpenBefore(int fd)
{
    if (fd >= 0 && fd < kScannedDescriptors)
        gOpenBefore[fd / 8] |= (unsigned char)(1u << (fd % 8));
}

// The descriptors open now, recorded for ownSocketMade(): as the process's
// descriptor folder lists them (a look at every possible descriptor, one
// system call each, would take tens of milliseconds of the start with a
// limit of many thousands), else by that look.
void recordOpenDescriptors()
{
    struct rlimit files = {};
    gScanLimit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < rlim_t(kScannedDescriptors)
        ? int(files.rlim_cur)
        : kScannedDescriptors;
    std::memset(gOpenBefore, 0, sizeof gOpenBefore);
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(fds);
        while (const dirent* entry = ::readdir(fds)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd != own && fd <= INT_MAX)
                markOpenBefore(int(fd));
        }
        ::closedir(fds);
        return;
    }
    for (int fd = 0; fd < gScanLimit; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            markOpenBefore(fd);
}

// True when a descriptor made since recordOpenDescriptors() is a listening
// Unix socket bound to the socket's path: the compositor made its socket.
// Async-signal-safe.
bool ownSocketMade() noexcept
{
    if (gSocketPath[0] == '\0')
        return false;
    for (int fd = 0; fd < gScanLimit; ++fd) {
        if (gOpenBefore[fd / 8] & (1u << (fd % 8)))
            continue;
        sockaddr_un addr = {};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
            len <= offsetof(sockaddr_un, sun_path))
            continue;
        char path[sizeof addr.sun_path + 1];
        const size_t max = len - offsetof(sockaddr_un, sun_path);
        size_t n = 0;
        for (; n < max && n < sizeof addr.sun_path && addr.sun_path[n] != '\0'; ++n)
            path[n] = addr.sun_path[n];
        path[n] = '\0';
        int listening = 0;
        socklen_t optLen = sizeof listening;
        if (sameText(path, gSocketPath) && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 &&
            listening)
            return true;
    }
    return false;
}

// The checked lock file removed when it can be locked again through the
// kept descriptor (nobody else holds it) and is still the file that
// descriptor opened. Async-signal-safe.
void removeCheckedLockFile() noexcept
{
    if (gCheckedLockFd < 0)
        return;
    struct stat kept = {};
    struct stat there = {};
    if (::flock(gCheckedLockFd, LOCK_EX | LOCK_NB) == 0 && ::fstat(gCheckedLockFd, &kept) == 0 &&
        ::stat(gLockPath, &there) == 0 && kept.st_dev == there.st_dev && kept.st_ino == there.st_ino)
        ::unlink(gLockPath);
    ::close(gCheckedLockFd);
    gCheckedLockFd = -1;
}

// What a failed start leaves under the socket's name removed: the socket
// and its lock file when this process made the socket, else the lock file
// the socket check made. Async-signal-safe, no allocation.
void removeOwnSocket() noexcept
{
    if (ownSocketMade()) {
        ::unlink(gSocketPath);
        ::unlink(gLockPath);
        if (gCheckedLockFd >= 0)
            ::close(gCheckedLockFd);
        gCheckedLockFd = -1;
        return;
    }
    removeCheckedLockFile();
}

// A write into a file the compositor mapped into memory can fail while it
// is made: the keyboard writes its keymap into a mapped file of the runtime
// folder, and on a full file system (tmpfs hands out a page only when it is
// first written) that write faults with SIGBUS, where a write(2) would have
// returned an error. No check beforehand makes the space certain (any other
// writer may take it in between), so while the compositor is made a SIGBUS
// of the thread that makes it ends the program here, as any failed start
// does: a message that names the folder of the keymap and its free space,
// the socket and lock file this process made removed, exit code 255. A
// memory fault cannot be recorded and returned from (the faulting write
// would run again), so this handler ends the program itself, with
// async-signal-safe calls only (write, statfs, getsockname, getsockopt,
// flock, fstat, stat, unlink, close, _exit, and gettid, sigaction and tgkill
// for other threads' faults) on data made ready before.
constexpr const char* kBusFaultText = "Ordane: the compositor could not be made, giving up: a write into a "
                                      "memory-mapped file failed (SIGBUS); the keyboard's keymap goes into the "
                                      "runtime folder ";

void writeText(const char* text) noexcept
{
    size_t n = 0;
    while (text[n] != '\0')
        ++n;
    while (n > 0) {
        const ssize_t done = ::write(STDERR_FILENO, text, n);
        if (done <= 0 && errno != EINTR)
            return;
        if (done > 0) {
            text += done;
            n -= size_t(done);
        }
    }
}

// The thread that makes the compositor, and what SIGBUS did before.
pid_t gGuardThread = 0;
struct sigaction gBusBefore = {};

void onBusFault(int, siginfo_t* info, void*)
{
    // The bus library's and the GL loader's threads run meanwhile: a fault
    // of theirs has nothing to do with the keymap, and goes as it would
    // without this handler (a fault happens again once the handler
    // returns; a signal sent is sent again).
    if (pid_t(::syscall(SYS_gettid)) != gGuardThread) {
        ::sigaction(SIGBUS, &gBusBefore, nullptr);
        if (info && info->si_code <= 0)
            ::syscall(SYS_tgkill, ::getpid(), ::syscall(SYS_gettid), SIGBUS);
        return;
    }
    writeText(kBusFaultText);
    writeText(gKeymapDir);
    struct statfs fs = {};
    if (::statfs(gKeymapDir, &fs) == 0) {
        const unsigned long long free = (unsigned long long)fs.f_bavail * (unsigned long long)fs.f_bsize;
        if (free == 0) {
            writeText(", which is full");
        } else {
            char digits[24];
            size_t i = sizeof digits;
            digits[--i] = '\0';
            unsigned long long v = free;
            do
                digits[--i] = char('0' + v % 10);
            while ((v /= 10) != 0 && i > 0);
            writeText(", which has ");
            writeText(digits + i);
            writeText(" bytes free");
        }
    }
    writeText("\n");
    removeOwnSocket();
    ::_exit(kSocketExitCode);
}

// The folder Qt puts the keyboard's keymap into: its runtime location,
// which is not XDG_RUNTIME_DIR when Qt refuses that folder (a symbolic
// link, another owner, a mode other than 0700).
QByteArray keymapFolder()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return dir.isEmpty() ? qgetenv("XDG_RUNTIME_DIR") : QFile::encodeName(dir);
}

// Set for the guard's lifetime (while the compositor is made): the SIGBUS
// handler above, with SIGBUS let through to this thread even when the
// parent blocked it (a blocked fault kills at once); SIGXFSZ ignored, so a
// file beyond the size limit fails with EFBIG, which Qt reports (see
// gKeymapFailure) instead of ending the program. What was set before comes
// back after.
class StartGuard {
public:
    StartGuard()
    {
        std::snprintf(gKeymapDir, sizeof gKeymapDir, "%s", keymapFolder().constData());
        recordOpenDescriptors();
        gGuardThread = pid_t(::syscall(SYS_gettid));
        struct sigaction sa = {};
        sa.sa_sigaction = onBusFault;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        m_busSet = ::sigaction(SIGBUS, &sa, &gBusBefore) == 0;
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        m_sizeSet = ::sigaction(SIGXFSZ, &ignore, &m_sizeBefore) == 0;
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        m_maskSet = ::pthread_sigmask(SIG_UNBLOCK, &bus, &m_maskBefore) == 0;
    }
    ~StartGuard()
    {
        if (m_maskSet)
            ::pthread_sigmask(SIG_SETMASK, &m_maskBefore, nullptr);
        if (m_sizeSet)
            ::sigaction(SIGXFSZ, &m_sizeBefore, nullptr);
        if (m_busSet)
            ::sigaction(SIGBUS, &gBusBefore, nullptr);
    }
    StartGuard(const StartGuard&) = delete;
    StartGuard& operator=(const StartGuard&) = delete;

private:
    struct sigaction m_sizeBefore = {};
    sigset_t m_maskBefore;
    bool m_busSet = false;
    bool m_sizeSet = false;
    bool m_maskSet = false;
};

// While the compositor is created: Qt's fatal message when its socket could
// not be made after all (something changed since the check), or any other
// fatal message while it is made, ends the program with the code of a failed
// start instead of an abort, and removes the socket and lock file when the
// socket was made. Qt's warning that the keyboard's keymap could not be
// made is recorded: the compositor goes on without it, and every client
// that takes the keyboard is then dropped, so it is a failed start too.
// Other messages (also of other threads) go on to the handler before.
std::atomic<QtMessageHandler> gQtMessages{nullptr};
std::mutex gKeymapFailureLock;
QString gKeymapFailure;

bool isKeymapFailure(const QString& text)
{
    static const char* const kTexts[] = {"Failed to create anonymous file", "Failed to map shared memory segment",
                                         "Failed to compile global XKB keymap", "Failed to create XKB state"};
    for (const char* t : kTexts)
        if (text.startsWith(QLatin1String(t)))
            return true;
    return text.startsWith(QLatin1String("Failed to load the '")) && text.endsWith(QLatin1String("XKB keymap."));
}

void watchCreate(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (QtMessageHandler before = gQtMessages.load())
        before(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    if (type == QtWarningMsg && isKeymapFailure(text)) {
        const std::lock_guard<std::mutex> hold(gKeymapFailureLock);
        if (gKeymapFailure.isEmpty())
            gKeymapFailure = text;
    }
    if (type != QtFatalMsg)
        return;
    std::fprintf(stderr, "Ordane: the compositor could not be made, giving up\n");
    std::fflush(stdout);
    removeOwnSocket();
    ::_exit(kSocketExitCode);
}

// Why the keymap file may have failed: the folder's free space and inodes,
// and the file size limit when there is one.
QString keymapFolderState(const char* dir)
{
    QString state;
    struct statfs fs = {};
    if (::statfs(dir, &fs) == 0)
        state = QStringLiteral(", which has %1 bytes and %2 inodes free")
                    .arg(qulonglong(fs.f_bavail) * qulonglong(fs.f_bsize))
                    .arg(qulonglong(fs.f_ffree));
    struct rlimit size = {};
    if (::getrlimit(RLIMIT_FSIZE, &size) == 0 && size.rlim_cur != RLIM_INFINITY)
        state += QStringLiteral("; the file size limit is %1 bytes").arg(qulonglong(size.rlim_cur));
    return state;
}

} // namespace

OrdaneApp::OrdaneApp(int& argc, char** argv) : QGuiApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Ordane"));
    setApplicationVersion(QStringLiteral("0.1.0"));
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--wayland-socket-name") == 0) {
            m_rawSocketName = argv[i + 1];
            break;
        }
    // The interface is served on the bus library's thread (see
    // OrdaneRequests.h), once the connection tells which thread that is;
    // this object applies the requests.
    m_requests = new OrdaneRequests(this, "applyBusRequests");
    new OrdaneAdaptor(m_requests);
    new OrdaneProperties(m_requests);
    // The signals go out after the state they tell of is published, so a
    // caller that reads the properties on a signal reads the new state, and
    // before the answers of the calls that caused them.
    connect(this, &OrdaneApp::IdleNotify, this, [this](bool state) {
        publishState();
        if (m_requests)
            m_requests->announce(QStringLiteral("IdleNotify"), {state});
    });
    connect(this, &OrdaneApp::OrientationChanged, this, [this] {
        publishState();
        if (m_requests)
            m_requests->announce(QStringLiteral("OrientationChanged"));
    });
    connect(this, &OrdaneApp::ReadyNotify, this, [this] {
        publishState();
        if (m_requests)
            m_requests->announce(QStringLiteral("ReadyNotify"));
    });
    // Whatever changed the state (a call, a timer, input, the start-up
    // settings) is published before the GUI thread waits again.
    if (QAbstractEventDispatcher* dispatcher = eventDispatcher())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &OrdaneApp::publishState);
}

OrdaneApp::~OrdaneApp()
{
    if (m_glLoader)
        m_glLoader->finish();
    m_requests->clearSignalBus();
    if (m_bus) {
        tvx::releaseNameNoWait(*m_bus, QString::fromLatin1(kService));
        m_bus->unregisterObject(QString::fromLatin1(kPath));
    }
    if (QAbstractEventDispatcher* dispatcher = eventDispatcher())
        disconnect(dispatcher, nullptr, this, nullptr);
    // A call under way on the bus thread asks this object for nothing more;
    // the requests go in their own thread, after it.
    m_requests->detach();
    tvx::deleteBusObject(m_requests);
    m_requests = nullptr;
    if (m_compositor) {
        if (m_window && m_window->isValid())
            m_window->makeCurrent();
        m_compositor->closeClients();
    }
    delete m_window;
    m_window = nullptr;
    delete m_compositor;
    m_compositor = nullptr;
    if (m_bus) {
        delete m_bus;
        QDBusConnection::disconnectFromBus(QString::fromLatin1(kConnectionName));
    }
}

void OrdaneApp::init(OrdaneGlLoader* glLoader)
{
    if (glLoader)
        m_glLoader = glLoader;
    const QString socketName = requestedSocketName(arguments());
    // The toolkit hands the name on as decoded from the command line: bytes
    // that do not survive that would name another socket than was asked.
    if (m_startAttempts == 0 && socketName.toLocal8Bit() != m_rawSocketName) {
        qCritical().noquote() << "Ordane: cannot make the Wayland socket, giving up: the socket name"
                              << QString::fromLatin1(m_rawSocketName.toPercentEncoding("/"))
                              << "is not valid in the locale's encoding";
        QMetaObject::invokeMethod(this, [] { exit(kSocketExitCode); }, Qt::QueuedConnection);
        return;
    }
    // Qt's compositor aborts the program when it cannot make its socket:
    // its steps are tried first, and waited for a while until they work.
    const QString problem = socketProblem(socketName, &gCheckedLockFd);
    if (!problem.isEmpty()) {
        if (m_startAttempts == 0)
            qWarning().noquote() << "Ordane: waiting until the Wayland socket can be made:" << problem;
        QTimer::singleShot(kRuntimeDirRetryMs, this, [this, problem] {
            if (m_startAttempts > kRuntimeDirRetries) {
                qCritical().noquote() << "Ordane: cannot make the Wayland socket, giving up:" << problem;
                exit(kSocketExitCode);
                return;
            }
            ++m_startAttempts;
            init(m_glLoader);
        });
        return;
    }

    connectDBus();

    m_window = new OrdaneWin;
    connect(m_window, &OrdaneWin::IdleNotify, this, &OrdaneApp::IdleNotify);
    // Without a context the window's first frame would crash: the program
    // ends before the compositor is made (its parts would still be set up
    // by the event loop that ends the program).
    const bool gl = canMakeGlContext();
    // The window's GL display holds the driver from here on.
    if (m_glLoader)
        m_glLoader->finish();
    if (!gl) {
        removeCheckedLockFile();
        QMetaObject::invokeMethod(this, [] { exit(kNoGlExitCode); }, Qt::QueuedConnection);
        return;
    }
    m_compositor = new Ordane(m_window);
    connect(m_window, &OrdaneWin::OrientationChanged, this, &OrdaneApp::OrientationChanged);
    m_window->setCompositor(m_compositor);
    gQtMessages = qInstallMessageHandler(watchCreate);
    {
        const StartGuard guard;
        m_compositor->create();
    }
    qInstallMessageHandler(gQtMessages);
    // A keyboard without its keymap has every client that takes it dropped:
    // the compositor is not usable, and not announced.
    QString keymapFailure;
    {
        const std::lock_guard<std::mutex> hold(gKeymapFailureLock);
        keymapFailure = gKeymapFailure;
    }
    if (!keymapFailure.isEmpty()) {
        qCritical().noquote() << "Ordane: the compositor could not be made, giving up: the keyboard's keymap could "
                                 "not be made (" + keymapFailure + "); it goes into the runtime folder " +
                QFile::decodeName(gKeymapDir) + keymapFolderState(gKeymapDir);
        std::fflush(stdout);
        removeOwnSocket();
        ::_exit(kSocketExitCode);
    }
    if (gCheckedLockFd >= 0)
        ::close(gCheckedLockFd);
    gCheckedLockFd = -1;
    connect(m_compositor, &QWaylandCompositor::createdChanged, this, &OrdaneApp::ReadyNotify);
    if (m_compositor->isCreated())
        emit ReadyNotify();
    // Without a window manager nobody sizes a full-screen window.
    m_window->setGeometry(m_window->screen()->geometry());
    m_window->showFullScreen();
    // Started: the reads and calls that came meanwhile are served by the
    // event loop, from the started state.
    m_started = true;
    QMetaObject::invokeMethod(this, "applyBusRequests", Qt::QueuedConnection);
}

bool OrdaneApp::canMakeGlContext() const
{
    QOpenGLContext probe;
    probe.setFormat(m_window->requestedFormat());
    if (probe.create() && probe.isValid())
        return true;
    qCritical().noquote() << "Ordane: no OpenGL context can be made on the platform" << platformName()
                          << "(QT_XCB_GL_INTEGRATION=" + qEnvironmentVariable("QT_XCB_GL_INTEGRATION") + ");"
                          << "the output window needs one";
    return false;
}

void OrdaneApp::connectDBus()
{
    const QString name = QString::fromLatin1(kConnectionName);
    if (!m_bus)
        m_bus = new QDBusConnection(name);
    *m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    registerOnBus();
}

void OrdaneApp::registerOnBus()
{
    const QString service = QString::fromLatin1(kService);
    const QString path = QString::fromLatin1(kPath);
    const QString name = QString::fromLatin1(kConnectionName);
    if (m_bus->isConnected() && m_requests->thread() == thread()) {
        if (QThread* busThread = tvx::busThread(*m_bus))
            tvx::moveToBusThread(m_requests, busThread);
        else
            qWarning().noquote() << "Ordane: the bus library's thread is not known; its calls are taken in the GUI "
                                    "thread";
    }
    if (m_bus->isConnected() && m_bus->registerObject(path, m_requests, QDBusConnection::ExportAdaptors) &&
        m_bus->registerService(service)) {
        m_requests->setSignalBus(*m_bus, path, QString::fromLatin1(OrdaneRequests::kInterface));
        return;
    }
    m_requests->clearSignalBus();
    // Not connected, or the path or the name is taken: start over on a new
    // connection a little later. The display works meanwhile.
    m_bus->unregisterService(service);
    m_bus->unregisterObject(path);
    QDBusConnection::disconnectFromBus(name);
    QTimer::singleShot(kBusRetryMs, this, [this, name] {
        *m_bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        registerOnBus();
    });
}

void OrdaneApp::applyBusRequests()
{
    // What was asked before the start waits for it (see OrdaneRequests.h).
    if (!m_requests || !m_started)
        return;
    // In the order received (see OrdaneRequests.h); each request's answer
    // goes out once it is applied and the signals it caused were sent.
    class ToApp : public OrdaneRequests::Applier {
    public:
        explicit ToApp(OrdaneApp& app) : app(app) {}
        void setIdleTime(qint64 ms) override { app.setIdleTime(ms); }
        void setScreenSaverEnabled(bool enabled) override
        {
            if (enabled)
                app.EnableScrSaver();
            else
                app.DisableScrSaver();
        }
        void wake() override { app.EmulateInputEvent(); }
        uint rotation() const override { return app.rotation(); }
        void setRotation(uint rotation) override { app.SetRotation(rotation); }
        void setDpmsState(uint state) override { app.SetDpmsState(state); }
        void applied(quint64 seq) override
        {
            app.m_published = app.currentState();
            app.m_requests->applied(seq, app.m_published);
        }

    private:
        OrdaneApp& app;
    };
    ToApp to(*this);
    OrdaneRequests::apply(m_requests->take(), to);
}

OrdaneRequests::State OrdaneApp::currentState() const
{
    OrdaneRequests::State now;
    now.dpmsState = dpmsState();
    now.idleTime = idleTime();
    now.ready = ready();
    now.rotation = rotation();
    now.scrSaverState = scrSaverState();
    now.screenHeight = screenHeight();
    now.screenWidth = screenWidth();
    return now;
}

void OrdaneApp::publishState()
{
    if (!m_requests)
        return;
    const OrdaneRequests::State now = currentState();
    if (now != m_published) {
        m_published = now;
        m_requests->publish(now);
    }
}

bool OrdaneApp::scrSaverState() const { return m_window && m_window->isScreenSaverActive(); }
uint OrdaneApp::idleTime() const { return m_window ? uint(m_window->idleTime()) : 0u; }
void OrdaneApp::setIdleTime(qint64 ms)
{
    if (m_window)
        m_window->setIdleTime(ms);
}
bool OrdaneApp::ready() const { return m_compositor && m_compositor->isCreated(); }
uint OrdaneApp::rotation() const { return m_compositor ? m_compositor->rotation() : 0u; }
uint OrdaneApp::screenHeight() const { return m_compositor ? m_compositor->screenHeight() : 0u; }
uint OrdaneApp::screenWidth() const { return m_compositor ? m_compositor->screenWidth() : 0u; }
uint OrdaneApp::dpmsState() const { return m_window ? uint(m_window->dpmsState()) : 0u; }

void OrdaneApp::EnableScrSaver()
{
    if (m_window)
        m_window->setScreenSaverEnabled(true);
}

void OrdaneApp::DisableScrSaver()
{
    if (m_window)
        m_window->setScreenSaverEnabled(false);
}

void OrdaneApp::SetIdleTimeSec(uint idle)
{
    if (m_window)
        m_window->setIdleTime(qint64(idle) * 1000);
}

void OrdaneApp::SetRotation(uint rotation)
{
    if (m_compositor)
        m_compositor->setRotation(rotation);
}

void OrdaneApp::EmulateInputEvent()
{
    if (m_window)
        m_window->wakeUp();
}

void OrdaneApp::SetDpmsState(uint state)
{
    if (m_window && state <= 3)
        m_window->setDpmsState(int(state));
}
