// ordane: the panel's Wayland compositor.
#include "OrdaneApp.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int gSignalPipe[2] = {-1, -1};

void onStopSignal(int)
{
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}

} // namespace

int main(int argc, char** argv)
{
    // Frames are drawn as soon as the event loop is free (Qt's platform
    // windows hold every update back by 5 ms unless told otherwise).
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME"))
        qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    // On X11 the output window's GL goes through EGL, which comes up faster
    // than GLX; Qt falls back to GLX where EGL does not work.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "xcb_egl");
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

    app.init();
    return app.exec();
}
