// What callers of the compositor's bus interface ask for, and the state
// they read, kept on the bus library's own thread (see BusThread.h). Every
// call is answered there, where its message is freed at once, whatever its
// size or signature: a method checks its arguments, stores what it asks
// for (the latest of each kind) and asks the GUI thread for one update
// whenever none is pending, so that the GUI thread's work for a burst of
// calls is one update. The properties are read from the state the GUI
// thread publishes whenever a part of it changes; the interface's signals
// are sent from here too.
#pragma once

#include <QObject>

#include <mutex>

class OrdaneRequests : public QObject {
    Q_OBJECT

public:
    // What the properties read.
    struct State {
        uint dpmsState = 0;
        uint idleTime = 0; // milliseconds
        bool ready = false;
        uint rotation = 0;
        bool scrSaverState = false;
        uint screenHeight = 0;
        uint screenWidth = 0;
        bool operator==(const State& o) const
        {
            return dpmsState == o.dpmsState && idleTime == o.idleTime && ready == o.ready && rotation == o.rotation &&
                scrSaverState == o.scrSaverState && screenHeight == o.screenHeight && screenWidth == o.screenWidth;
        }
        bool operator!=(const State& o) const { return !(*this == o); }
    };

    // What has been asked for since the GUI thread last took it. The
    // screensaver's switch depends on the idle time when it is turned on:
    // the idle time asked for before the switch is kept for it, and
    // whether a later one came after it.
    struct Pending {
        bool hasIdleTime = false;
        qint64 idleTimeMs = 0;
        bool hasScreenSaver = false;
        bool screenSaver = false;
        bool hasIdleTimeBeforeScreenSaver = false;
        qint64 idleTimeBeforeScreenSaverMs = 0;
        bool idleTimeAfterScreenSaver = false;
        bool wake = false; // input emulated: any number of them is one
        bool hasRotation = false;
        uint rotation = 0;
        bool hasDpmsState = false;
        uint dpmsState = 0;
    };

    // target's slot `slot` (no arguments) is called, queued, for each update.
    OrdaneRequests(QObject* target, const char* slot);
    ~OrdaneRequests() override;

    // From the bus interface (any thread); values already checked.
    void setIdleTime(qint64 ms);
    void setScreenSaverEnabled(bool enabled);
    void wake();
    void setRotation(uint rotation);
    void setDpmsState(uint state);

    // From the target's thread: what is pending, which is then cleared; a
    // later request asks for a new update.
    Pending take();
    // No update is asked for any more (before the target goes).
    void detach();

    State state() const;
    void publish(const State& state);

signals:
    void IdleNotify(bool state);
    void OrientationChanged();
    void ReadyNotify();

private:
    // With the lock held: asks for an update unless one is pending.
    void askForUpdate();

    mutable std::mutex lock;
    Pending pending;
    bool updateAsked = false;
    State published;
    QObject* target;
    const char* const slot;
};
