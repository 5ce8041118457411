// libgrelm: the synthetic keyboard through which the daemon emits emulated
// key events.
//
// This build records what it is asked to emit instead of creating an input
// device: every call becomes one line of its event record ("init 250 33",
// "usesem", "stroke F1", "press F1", "release F1"), kept in memory and,
// when the folder /run/grelm exists, appended to /run/grelm/events.log.
#pragma once

#include <string>
#include <vector>

class Grelm {
public:
    Grelm();
    virtual ~Grelm();
    Grelm(const Grelm&) = delete;
    Grelm& operator=(const Grelm&) = delete;

    bool InitKeys(int keyCount, int delayMs);
    // Callers on several threads share the keyboard from now on.
    void UseSem();
    // Name of the keyboard's own input device.
    std::string getDeviceName() const;
    // One complete key stroke; a press or a release.
    bool SendGrelmEvent(const std::string& key);
    bool SendGrelmEvent(const std::string& key, bool pressed);

    // Record and device name of this build, for tests.
    static std::vector<std::string> recordedEvents();
    static void clearRecordedEvents();
    static void setDeviceName(const std::string& name);
    static constexpr const char* kDefaultDeviceName = "grelm synthetic keyboard";
    static constexpr const char* kEventLog = "/run/grelm/events.log";

private:
    static void record(const std::string& line);
};
