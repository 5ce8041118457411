// Loads the GL driver in a thread of its own from the program's start, so
// that the GUI thread, which meanwhile sets up the toolkit and connects to
// the X server, finds it loaded when the output window's EGL display is
// initialised. On X11 with EGL the driver's loading, for a software driver
// well over a hundred milliseconds (mostly the dynamic linker relocating
// it), would otherwise come after the toolkit's set-up, before the socket
// and the first client frame.
//
// The toolkit's X connection is made only while the application object is
// built, so the thread initialises EGL on an X connection of its own; the
// driver stays loaded once the window's display has taken it too, and the
// thread's display is then ended (finish()).
#pragma once

#include <string>
#include <thread>

class OrdaneGlLoader {
public:
    OrdaneGlLoader() = default;
    ~OrdaneGlLoader();
    OrdaneGlLoader(const OrdaneGlLoader&) = delete;
    OrdaneGlLoader& operator=(const OrdaneGlLoader&) = delete;

    // Starts where it helps: the X11 platform with EGL (the default, see
    // main.cpp), as the toolkit will choose it from the command line and
    // the environment. Does nothing elsewhere or when started before.
    void start(int argc, char** argv);
    // Waits until the thread has ended, then ends its display and X
    // connection. Called once the window's EGL display is initialised
    // (earlier, the driver would be unloaded and loaded again there).
    void finish();

private:
    struct Loaded {
        void* xDisplay = nullptr;
        void* eglDisplay = nullptr;
    };
    static void initialise(Loaded* loaded, std::string displayName);

    std::thread m_thread;
    Loaded m_loaded;
};
