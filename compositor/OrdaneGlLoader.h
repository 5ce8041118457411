// Initialises the output window's EGL display in a thread of its own, so
// that the window, whose first GL use would otherwise do it on the GUI
// thread, finds it ready. On X11 with EGL that loads the GL driver, which for
// a software driver takes tens of milliseconds (mostly the dynamic linker
// relocating it) that the first client frame waited for; meanwhile the GUI
// thread connects to the bus and sets up the compositor.
#pragma once

#include <thread>

class OrdaneGlLoader {
public:
    OrdaneGlLoader() = default;
    ~OrdaneGlLoader();
    OrdaneGlLoader(const OrdaneGlLoader&) = delete;
    OrdaneGlLoader& operator=(const OrdaneGlLoader&) = delete;

    // Starts where it helps: the X11 platform with EGL (the default, see
    // main.cpp). Does nothing elsewhere or when started before.
    void start();
    // Waits until the thread has ended.
    void wait();

private:
    static void initialise(void* xDisplay);

    std::thread m_thread;
};
