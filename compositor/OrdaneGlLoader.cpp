#include "OrdaneGlLoader.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace {

// Xlib is looked up, not linked, like EGL below.
using XOpenDisplayFn = void* (*)(const char*);
using XCloseDisplayFn = int (*)(void*);
using XInitThreadsFn = int (*)();

void* xlib()
{
    static void* const handle = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    return handle;
}

void* egl()
{
    static void* const handle = ::dlopen("libEGL.so.1", RTLD_LAZY | RTLD_LOCAL);
    return handle;
}

// The value of the toolkit's option `name` (as "-name value" or
// "--name value", or "-name=value"), null when not given.
const char* optionValue(int argc, char** argv, const char* name)
{
    const size_t n = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '-')
            continue;
        a += a[1] == '-' ? 2 : 1;
        if (std::strncmp(a, name, n) != 0)
            continue;
        if (a[n] == '=')
            return a + n + 1;
        if (a[n] == '\0' && i + 1 < argc)
            return argv[i + 1];
    }
    return nullptr;
}

} // namespace

OrdaneGlLoader::~OrdaneGlLoader()
{
    finish();
}

void OrdaneGlLoader::start(int argc, char** argv)
{
    if (m_thread.joinable())
        return;
    // The platform the toolkit takes: its option, else the environment,
    // else its default (X11 in this build); of a list the first (the others
    // only when that one fails), with its settings after a colon.
    const char* platform = optionValue(argc, argv, "platform");
    if (!platform)
        platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && (std::strcspn(platform, ":;") != 3 || std::strncmp(platform, "xcb", 3) != 0))
        return;
    const char* gl = std::getenv("QT_XCB_GL_INTEGRATION");
    if (!gl || std::strcmp(gl, "xcb_egl") != 0)
        return;
    // The X server the toolkit connects to.
    const char* displayName = optionValue(argc, argv, "display");
    if (!displayName)
        displayName = std::getenv("DISPLAY");
    if (!displayName || !*displayName || !xlib())
        return;
    // Xlib is made safe for threads before a second thread uses it (the
    // toolkit's platform does the same).
    if (auto initThreads = reinterpret_cast<XInitThreadsFn>(::dlsym(xlib(), "XInitThreads")))
        initThreads();
    // A thread may not be had (a process limit): the window's display then
    // loads the driver itself, on the GUI thread, as it would without this.
    try {
        m_thread = std::thread(&OrdaneGlLoader::initialise, &m_loaded, std::string(displayName));
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Ordane: no thread can be started to load the GL driver (%s); it loads with the "
                             "output window\n",
                     e.what());
    }
}

void OrdaneGlLoader::finish()
{
    if (!m_thread.joinable())
        return;
    m_thread.join();
    if (m_loaded.eglDisplay) {
        if (auto terminate = reinterpret_cast<PFNEGLTERMINATEPROC>(::dlsym(egl(), "eglTerminate")))
            terminate(m_loaded.eglDisplay);
        m_loaded.eglDisplay = nullptr;
    }
    if (m_loaded.xDisplay) {
        if (auto closeDisplay = reinterpret_cast<XCloseDisplayFn>(::dlsym(xlib(), "XCloseDisplay")))
            closeDisplay(m_loaded.xDisplay);
        m_loaded.xDisplay = nullptr;
    }
}

void OrdaneGlLoader::initialise(Loaded* loaded, std::string displayName)
{
    auto openDisplay = reinterpret_cast<XOpenDisplayFn>(::dlsym(xlib(), "XOpenDisplay"));
    // EGL is looked up here, not linked: a system without it still runs
    // the compositor (on another platform or GL integration). libEGL stays
    // loaded; the GL integration uses it.
    if (!openDisplay || !egl())
        return;
    auto getProc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(::dlsym(egl(), "eglGetProcAddress"));
    auto queryString = reinterpret_cast<PFNEGLQUERYSTRINGPROC>(::dlsym(egl(), "eglQueryString"));
    auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(::dlsym(egl(), "eglInitialize"));
    auto releaseThread = reinterpret_cast<PFNEGLRELEASETHREADPROC>(::dlsym(egl(), "eglReleaseThread"));
    if (!getProc || !queryString || !initialize || !releaseThread)
        return;
    // Null when EGL has no client extensions.
    const char* clientExtensions = queryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(getProc("eglGetPlatformDisplayEXT"));
    if (getPlatformDisplay && clientExtensions && std::strstr(clientExtensions, "EGL_EXT_platform_x11")) {
        // The kind of display the window's GL integration asks for, so
        // EGL picks the same driver for both.
        loaded->xDisplay = openDisplay(displayName.c_str());
        if (loaded->xDisplay) {
            EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_X11_EXT, loaded->xDisplay, nullptr);
            EGLint major = 0, minor = 0;
            if (display != EGL_NO_DISPLAY && initialize(display, &major, &minor))
                loaded->eglDisplay = display;
        }
    }
    releaseThread();
}
