// The daemon's input thread: touch screen, keys and pointer buttons through
// libinput on the udev seat "seat0".
//
// Key presses become key states in the real-time side's shared memory and
// KeyActivity signals (client-hardware service); a key pressed while the
// screensaver runs wakes the screen instead; key names go to the synthetic
// keyboard; touches beep. The user asks for the service application with
// the service gesture (a one-finger swipe from the top edge down to the
// bottom edge in a central band), a long press of the home key, both mouse
// buttons held, or an input plug-in's request flag; the request is posted to
// the main loop as SysCtrlEventE::ServiceRequest unless the service
// application already runs.
//
// Threads: the main thread constructs, calls Init once, starts and stops the
// thread and marks the service application (setServiceApp,
// clearServiceApp); the input thread runs Run and every handler. Input
// plug-ins set the request flag from their own threads. A stop request
// (stopThread, requestStop) wakes the thread's poll at once.
//
// The handlers take the plain values of an event (InputEvent).
#pragma once

#include "core/ThreadBase.h"
#include "input/InputEvent.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Grelm;
class KeyEventThread;
namespace Plugin {
class InputHdlIf;
}
struct libinput;
struct udev;

class EvDevParser : public ThreadBase {
public:
    // Touch coordinates are taken in 0 to 100 of the screen's width and
    // height.
    static constexpr double scmMaxTouch = 100.0;
    // The poll time-out when EvDevTimeout is missing, 0 or negative.
    static constexpr int32_t scmDefaultTimeoutSec = 1;
    // CLOCK_MONOTONIC now (tests give their own).
    using Clock = std::function<timespec()>;

    EvDevParser();
    // Stops and joins the thread, then releases the contexts.
    ~EvDevParser() override;

    // Reads the input settings and creates the udev and libinput contexts
    // on seat "seat0"; registers MaxTouchPoints (121). True on success.
    bool Init();
    // The settings that may change between runs, and the per-run state.
    bool runSetup();
    void Run() override;
    // The start of a run (runSetup, the input plug-ins set up, initialised
    // and started, the emulated home key prepared) and its end (the plug-ins
    // stopped); Run calls both.
    void beginRun();
    void endRun();
    // Waits at most `limit` until the first run has done its start (or
    // ended without one). The daemon's first application is forked after
    // it, not while the input thread is still setting up.
    bool waitFirstRunStarted(std::chrono::milliseconds limit);

    void setServiceApp();
    void clearServiceApp();
    void disableMouse();

    // Handlers of the events' plain values.
    void handlePointerButtonEvents(const InputEvent& ev);
    void handleKeyboardKeyEvents(const InputEvent& ev);
    void handleTouchDownEvents(const InputEvent& ev);
    void handleTouchMotionEvents(const InputEvent& ev);
    void handleTouchUpEvents(const InputEvent& ev);
    // One event of the loop, by its type: its debug line and its handler.
    void handleEvent(const InputEvent& ev);
    // The rotation in effect applied to a touch position, in place.
    void calcTouchRotation(double& x, double& y) const;

    // The end of a pass of the loop: the hold checks of the home key and
    // the mouse buttons, then a pending request (this thread's or a
    // plug-in's) is taken and, unless the service application runs, posted.
    // True when a request was posted (the loop then pauses a second).
    bool finishPass();
    // A service request raised by the handlers is pending.
    bool requestPending() const { return mServiceRequest; }

    void setClock(Clock clock);

protected:
    // Writes the wake-up descriptor, so that the poll returns at once.
    void wakeForStop() override;

private:
    timespec now() const;
    // Releases the libinput and udev contexts (when made).
    void releaseContexts();
    void checkHolds(const timespec& now);
    // The next poll's time-out: EvDevTimeout while something can only be
    // noticed by looking (a plug-in's request flag, a held key or buttons),
    // else none (-1): input and a stop wake the poll.
    int pollTimeoutMs() const;
    void raiseRequest();
    void postRequest();
    void readGestureGeometry();
    // No gesture in progress.
    void resetGesture();
    void prepareHomeKey();
    void touchCount(const InputEvent& ev);

    libinput* mpLibinput = nullptr;
    udev* mpUdev = nullptr;
    std::unique_ptr<KeyEventThread> mpKeyEventThread;
    std::unique_ptr<Grelm> mpSynthKbd;
    bool mGestureOn = false;
    uint8_t mRotation = 0;
    double mDeviation = 0.0;
    double mAreaMinX = 0.0;
    double mAreaMaxX = 0.0;
    double mStartMaxY = 0.0;
    double mEndMinY = 0.0;
    bool mGestureStarted = false;
    bool mGestureDone = false;
    double mStartX = 0.0;
    double mLastY = 0.0;
    bool mServiceRequest = false;
    bool mBeepOnTouch = false;
    timespec mRightPressTime{};
    timespec mLeftPressTime{};
    timespec mHomePressTime{};
    bool mLeftHeld = false;
    bool mRightHeld = false;
    int32_t mHomeBtnSec = 0;
    int32_t mMouseHomeSec = 0;
    int32_t mTimeoutSec = scmDefaultTimeoutSec;
    bool mHomeBtnSupport = false;
    int64_t mHomeBtnKey = 0;
    bool mBadTouchKeySupport = false;
    int64_t mBadTouchKey = 0;
    int64_t mBadTouchKeyPos = 0;
    bool mTouchKeySupport = false;
    int64_t mTouchKeyOffset = 0;
    bool mWakeSwallow = false;
    bool mHomeHeld = false;
    bool mButtonUsage = false;
    bool mOpenService = false;
    // Handed to the input plug-ins by address; they set it from their own
    // threads (atomic built-ins on both sides).
    bool mPluginRequest = false;
    // An input plug-in of this run holds mPluginRequest (input thread).
    bool mPluginFlagOut = false;
    std::atomic<bool> mServiceApp{false};
    std::atomic<bool> mMouseOn{true};

    std::vector<Plugin::InputHdlIf*> mInputs;
    int mWakeFd = -1;
    // Set once the first run's start is over (under mStartedMtx).
    std::mutex mStartedMtx;
    std::condition_variable mStartedCv;
    bool mFirstRunStarted = false;
    void markRunStarted();
    Clock mClock;
};
