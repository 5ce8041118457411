// ordane: the panel's Wayland compositor.
#include "OrdaneApp.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int gSignalPipe[2] = {-1, -1};

// The compositor's own descriptors (display, event loop, GL, bus, X) and
// each client's take more than a low soft limit allows; Qt and the Wayland
// library crash where a descriptor cannot be made. The soft limit is
// raised to the hard one; below this the program does not start.
constexpr rlim_t kMinDescriptors = 64;

bool enoughDescriptors()
{
    struct rlimit files = {};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return true;
    if (files.rlim_cur < files.rlim_max) {
        struct rlimit raised = files;
        raised.rlim_cur = files.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    if (files.rlim_cur >= kMinDescriptors)
        return true;
    std::fprintf(stderr,
                 "Ordane: cannot start, giving up: the descriptor limit (RLIMIT_NOFILE) is %llu, below the %llu the "
                 "compositor needs\n",
                 (unsigned long long)files.rlim_cur, (unsigned long long)kMinDescriptors);
    return false;
}

// Qt reads the X server and the user bus in threads of its own, and the GL
// driver's loader takes a third while it runs. A process limit
// (RLIMIT_NPROC, which counts every thread of the user) can leave no room
// for them: Qt's bus connection then waits for a thread that never runs,
// and nothing else can end the program. Without room for the toolkit's two
// threads beside this one the program does not start; with room for just
// those, the GL driver loads on the GUI thread, with the output window.
constexpr int kToolkitThreads = 2;
constexpr int kWantedThreads = kToolkitThreads + 1;

pthread_mutex_t gProbeHold = PTHREAD_MUTEX_INITIALIZER;

void* probeThread(void*)
{
    pthread_mutex_lock(&gProbeHold);
    pthread_mutex_unlock(&gProbeHold);
    return nullptr;
}

// How many of the wanted threads can run beside this one now (all of them
// without a process limit, and for root, whom it does not hold); `error` is
// what refused the first that could not.
int threadRoom(int* error)
{
    struct rlimit procs = {};
    if (::getuid() == 0 || ::getrlimit(RLIMIT_NPROC, &procs) != 0 || procs.rlim_cur == RLIM_INFINITY)
        return kWantedThreads;
    pthread_t threads[kWantedThreads];
    int room = 0;
    pthread_mutex_lock(&gProbeHold);
    for (; room < kWantedThreads; ++room) {
        *error = pthread_create(&threads[room], nullptr, probeThread, nullptr);
        if (*error != 0)
            break;
    }
    pthread_mutex_unlock(&gProbeHold);
    for (int i = 0; i < room; ++i)
        pthread_join(threads[i], nullptr);
    return room;
}

// False (and said why) when the toolkit's threads cannot run; `loaderRoom`
// tells whether the GL loader's may run beside them.
bool enoughThreads(bool* loaderRoom)
{
    int error = 0;
    const int room = threadRoom(&error);
    *loaderRoom = room > kToolkitThreads;
    if (room >= kToolkitThreads)
        return true;
    struct rlimit procs = {};
    ::getrlimit(RLIMIT_NPROC, &procs);
    std::fprintf(stderr,
                 "Ordane: cannot start, giving up: %s beside the program's own (the process limit RLIMIT_NPROC is "
                 "%llu: %s); the toolkit reads the X server and the user bus in threads of its own\n",
                 room == 0 ? "no thread can be started" : "only one thread can be started",
                 (unsigned long long)procs.rlim_cur, std::strerror(error));
    return false;
}

void onStopSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    bool loaderRoom = true;
    if (!enoughDescriptors() || !enoughThreads(&loaderRoom))
        return 255;
    // Frames are drawn as soon as the event loop is free (Qt's platform
    // windows hold every update back by 5 ms unless told otherwise).
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    // On X11 the output window's GL goes through EGL, which comes up faster
    // than GLX; Qt falls back to GLX where EGL does not work.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
    // The GL driver loads while the toolkit is set up.
    OrdaneGlLoader glLoader;
    if (loaderRoom)
        glLoader.start(argc, argv);
    else
        std::fprintf(stderr, "Ordane: the process limit leaves no room for a thread to load the GL driver first; it "
                             "loads with the output window\n");
    OrdaneApp app(argc, argv);

    // SIGTERM and SIGINT end the event loop, so the bus name is given back
    // and the clients are closed in order.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        struct sigaction sa = {};
        sa.sa_handler = onStopSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGTERM, &sa, nullptr);
        sigaction(SIGINT, &sa, nullptr);
    }
    QSocketNotifier stopNotifier(gSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [] {
        char buf[16];
        while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
        }
        QCoreApplication::quit();
    });

    app.init(&glLoader);
    return app.exec();
}
