#include "OrdaneGlLoader.h"

#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <dlfcn.h>

#include <cstring>

OrdaneGlLoader::~OrdaneGlLoader()
{
    wait();
}

void OrdaneGlLoader::start()
{
    if (m_thread.joinable() || QGuiApplication::platformName() != QLatin1String("xcb") ||
        qgetenv("QT_XCB_GL_INTEGRATION") != "xcb_egl")
        return;
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    // The platform's Xlib display, which its GL integration hands to EGL
    // (the platform made Xlib safe for threads).
    void* xDisplay = native ? native->nativeResourceForIntegration(QByteArrayLiteral("display")) : nullptr;
    if (!xDisplay)
        return;
    m_thread = std::thread(&OrdaneGlLoader::initialise, xDisplay);
}

void OrdaneGlLoader::wait()
{
    if (m_thread.joinable())
        m_thread.join();
}

void OrdaneGlLoader::initialise(void* xDisplay)
{
    // EGL is looked up here, not linked: a system without it still runs
    // the compositor (on another platform or GL integration). libEGL stays
    // loaded; the GL integration uses it.
    void* egl = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!egl)
        return;
    auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(egl, "eglGetProcAddress"));
    auto queryString = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(::dlsym(egl, "eglQueryString"));
    auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(::dlsym(egl, "eglInitialize"));
    auto releaseThread = reinterpret_cast<PFNEGLRELEASETHREADPROC>(::dlsym(egl, "eglReleaseThread"));
    if (!getProc || !queryString || !initialize || !releaseThread)
        return;
    // Null when EGL has no client extensions.
    const char* clientExtensions = queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(getProc("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay && clientExtensions && std::strstr(clientExtensions, "EGL_EXT_platform_x11")) {
        // The display the window's GL integration asks for in the same way:
        // EGL hands out one display per native display, and initialising
        // it again there costs nothing. It is ended there as well.
        EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_X11_EXT, xDisplay, nullptr);
        EGLint major = 0, minor = 0;
        if (display != EGL_NO_DISPLAY)
            initialize(display, &major, &minor);
    }
    releaseThread();
}
