// ordane: the panel's Wayland compositor.
#include "OrdaneApp.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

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

void onStopSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (!enoughDescriptors())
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
    glLoader.start(argc, argv);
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
