#include "OrdaneApp.h"

#include "Ordane.h"
#include "OrdaneAdaptor.h"
#include "OrdaneWin.h"

#include <QDBusConnection>
#include <QDebug>
#include <QOpenGLContext>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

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
QString socketProblem(const QString& socketName, QByteArray* checkedLock)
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
        // The lock is given back with the descriptor; the library takes it again.
        problem = bindProblem(path);
        if (!problem.isEmpty())
            ::unlink(lock.constData());
        else
            *checkedLock = lock;
        ::close(fd);
        return problem;
    }
    return socketName.isEmpty() ? QStringLiteral("no free socket name: ") + problem : problem;
}

// Removes the Wayland socket this process made, and its lock file beside
// it: the listening Unix sockets bound to a path among the descriptors
// below gDescriptorLimit (the compositor's are its only ones). Safe in a
// signal handler: only async-signal-safe calls, no allocation.
int gDescriptorLimit = 1024;

void removeOwnSockets() noexcept
{
    for (int fd = 0; fd < gDescriptorLimit; ++fd) {
        sockaddr_un addr = {};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX ||
            len <= offsetof(sockaddr_un, sun_path) || addr.sun_path[0] == '\0')
            continue;
        int listening = 0;
        socklen_t optLen = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0 || !listening)
            continue;
        char path[sizeof addr.sun_path + sizeof ".lock"];
        const size_t max = len - offsetof(sockaddr_un, sun_path);
        size_t n = 0;
        for (; n < max && n < sizeof addr.sun_path && addr.sun_path[n] != '\0'; ++n)
            path[n] = addr.sun_path[n];
        path[n] = '\0';
        ::unlink(path);
        for (const char c : ".lock")
            path[n++] = c;
        ::unlink(path);
    }
}

// A write into a file the compositor mapped into memory can fail while it
// is made: the keyboard writes its keymap into a mapped file of the runtime
// folder, and on a full file system (tmpfs hands out a page only when it is
// first written) that write faults with SIGBUS, where a write(2) would have
// returned an error. No check beforehand makes the space certain (any other
// writer may take it in between), so while the compositor is made a SIGBUS
// ends the program here, as any failed start does: a message that names the
// runtime folder and its free space, the socket and lock file this process
// made removed, exit code 255. A memory fault cannot be recorded and
// returned from (the faulting write would run again), so this handler ends
// the program itself, with async-signal-safe calls only (write, statfs,
// getsockname, getsockopt, unlink, _exit) on data made ready before.
char gRuntimeDir[PATH_MAX];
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

void onBusFault(int)
{
    writeText(kBusFaultText);
    writeText(gRuntimeDir);
    struct statfs fs = {};
    if (::statfs(gRuntimeDir, &fs) == 0) {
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
    removeOwnSockets();
    ::_exit(kSocketExitCode);
}

// The SIGBUS handler above, set for the guard's lifetime (while the
// compositor is made); the handler before comes back after it.
class BusFaultGuard {
public:
    BusFaultGuard()
    {
        const QByteArray dir = qgetenv("XDG_RUNTIME_DIR");
        std::snprintf(gRuntimeDir, sizeof gRuntimeDir, "%s", dir.constData());
        struct rlimit files = {};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
            gDescriptorLimit = files.rlim_cur > 65536 ? 65536 : int(files.rlim_cur);
        struct sigaction sa = {};
        sa.sa_handler = onBusFault;
        sigemptyset(&sa.sa_mask);
        m_set = ::sigaction(SIGBUS, &sa, &m_before) == 0;
    }
    ~BusFaultGuard()
    {
        if (m_set)
            ::sigaction(SIGBUS, &m_before, nullptr);
    }
    BusFaultGuard(const BusFaultGuard&) = delete;
    BusFaultGuard& operator=(const BusFaultGuard&) = delete;

private:
    struct sigaction m_before = {};
    bool m_set = false;
};

// While the compositor is created: Qt's fatal message when its socket could
// not be made after all (something changed since the check), or any other
// fatal message while it is made, ends the program with the code of a failed
// start instead of an abort, and removes the socket and lock file when the
// socket was made. Other messages (also of other threads) go on to the
// handler before.
std::atomic<QtMessageHandler> gQtMessages{nullptr};

void endOnFatal(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (QtMessageHandler before = gQtMessages.load())
        before(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
    if (type != QtFatalMsg)
        return;
    std::fprintf(stderr, "Ordane: the compositor could not be made, giving up\n");
    std::fflush(stdout);
    removeOwnSockets();
    ::_exit(kSocketExitCode);
}

// The lock file the socket check left for the library, removed when the
// program ends before the compositor is made (unless another compositor
// holds it by now).
void removeCheckedLock(const QByteArray& lock)
{
    if (lock.isEmpty())
        return;
    const int fd = lockSocket(lock);
    if (fd < 0)
        return;
    ::unlink(lock.constData());
    ::close(fd);
}

} // namespace

OrdaneApp::OrdaneApp(int& argc, char** argv) : QGuiApplication(argc, argv)
{
    setApplicationName(QStringLiteral("Ordane"));
    setApplicationVersion(QStringLiteral("0.1.0"));
    new OrdaneAdaptor(this);
}

OrdaneApp::~OrdaneApp()
{
    // Before the platform (and its display) goes.
    m_glLoader.wait();
    if (m_bus) {
        m_bus->unregisterService(QString::fromLatin1(kService));
        m_bus->unregisterObject(QString::fromLatin1(kPath));
    }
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

void OrdaneApp::init()
{
    // Qt's compositor aborts the program when it cannot make its socket:
    // its steps are tried first, and waited for a while until they work.
    const QString problem = socketProblem(requestedSocketName(arguments()), &m_checkedLock);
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
            init();
        });
        return;
    }

    // The window's GL display is made ready meanwhile.
    m_glLoader.start();
    connectDBus();

    m_window = new OrdaneWin;
    connect(m_window, &OrdaneWin::IdleNotify, this, &OrdaneApp::IdleNotify);
    m_compositor = new Ordane(m_window);
    connect(m_compositor, &QWaylandCompositor::createdChanged, this, &OrdaneApp::ReadyNotify);
    connect(m_window, &OrdaneWin::OrientationChanged, this, &OrdaneApp::OrientationChanged);
    m_window->setCompositor(m_compositor);
    // Without a context the window's first frame would crash: the program
    // ends before the compositor is announced.
    if (!canMakeGlContext()) {
        removeCheckedLock(m_checkedLock);
        QMetaObject::invokeMethod(this, [] { exit(kNoGlExitCode); }, Qt::QueuedConnection);
        return;
    }
    gQtMessages = qInstallMessageHandler(endOnFatal);
    {
        const BusFaultGuard guard;
        m_compositor->create();
    }
    qInstallMessageHandler(gQtMessages);
    // Without a window manager nobody sizes a full-screen window.
    m_window->setGeometry(m_window->screen()->geometry());
    m_window->showFullScreen();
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
    if (m_bus->isConnected() && m_bus->registerObject(path, this, QDBusConnection::ExportAdaptors) &&
        m_bus->registerService(service))
        return;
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

bool OrdaneApp::scrSaverState() const { return m_window && m_window->isScreenSaverActive(); }
uint OrdaneApp::idleTime() const { return m_window ? uint(m_window->idleTime()) : 0u; }
void OrdaneApp::setIdleTime(uint ms)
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
