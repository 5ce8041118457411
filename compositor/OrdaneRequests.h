// What callers of the compositor's bus interface ask for, taken on the bus
// library's own thread and applied by the application in the order sent,
// each call answered once applied (see BusRequests.h): a method checks its
// arguments and stores its request; the properties answer from the state
// the application publishes once the requests received before them are
// applied; the application sends the interface's signals through it.
//
// Requests wait as a list of entries. A request is folded into one waiting
// only where one at a time would leave the same state and send the same
// signals in the same order:
// - a rotation of the orientation the last one pending ends with replaces
//   its value (no signal either way); one that turns the orientation adds a
//   turn to it when nothing after it sends a signal;
// - a screensaver switch the same as the one in effect at the end is no
//   change; an opposite one right after it adds a switch (each sends its
//   own IdleNotify when it ends the screensaver);
// - an idle time replaces the one pending unless a switch that turns the
//   screensaver on (which depends on it) came after it;
// - emulated input after input or after switching off is no change;
// - a display power state replaces the one pending (it sends no signal and
//   nothing else depends on it).
// Every turn and every switch counts as a request waiting (BusRequests.h).
#pragma once

#include <BusRequests.h>

#include <QVariant>

#include <vector>

class OrdaneRequests : public tvx::BusRequests {
    Q_OBJECT

public:
    static constexpr const char* kInterface = "com.kestrova.Ordane";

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

    enum class Kind { IdleTime, ScreenSaver, Wake, Rotation, DpmsState };
    // One entry of the list; the fields of its kind only.
    struct Entry {
        Kind kind = Kind::Wake;
        quint64 seq = 0; // the request that added it
        qint64 idleTimeMs = 0;
        uint dpmsState = 0;
        // Switches, alternating, the first one `on`.
        bool on = false;
        quint64 switches = 1;
        // The rotations applied in turn: `first`, then `other` and `first`
        // alternating `turns` times in all, the last one being `last`
        // (alone when there are no turns).
        uint first = 0;
        uint other = 0;
        uint last = 0;
        quint64 turns = 0;
        // The requests that made the switches or turns after the first.
        std::vector<quint64> later;

        // The switch in effect after the entry (ScreenSaver).
        bool lastSwitch() const { return (switches % 2 == 1) == on; }
        // The rotation applied at step k of 0 to turns (Rotation).
        uint rotationAt(quint64 k) const { return k == turns ? last : (k % 2 == 0 ? first : other); }
    };
    // What the application takes for one update.
    struct Batch {
        std::vector<Entry> entries;
        quint64 end = 0; // the last request taken
        // The last request entry i stands for: those folded into it or
        // into entries before it, up to the request of the next entry.
        quint64 through(size_t i) const { return i + 1 < entries.size() ? entries[i + 1].seq - 1 : end; }
        // The same for step k (a switch or a turn) of entry i.
        quint64 through(size_t i, quint64 k) const
        {
            return k < entries[i].later.size() ? entries[i].later[size_t(k)] - 1 : through(i);
        }
    };

    // target's slot `slot` (no arguments) is called, queued, for each update.
    OrdaneRequests(QObject* target, const char* slot, Limits limits = Limits());
    ~OrdaneRequests() override;

    // From the bus interface, on the bus thread; values already checked.
    void setIdleTime(qint64 ms, const char* what);
    void setScreenSaverEnabled(bool enabled);
    void wake();
    void setRotation(uint rotation);
    void setDpmsState(uint state);
    // A call refused for its arguments.
    void refuseArguments(const QString& text);
    // org.freedesktop.DBus.Properties of the interface.
    void getProperty(const QString& interface, const QString& name);
    void getAllProperties(const QString& interface);
    void setProperty(const QString& interface, const QString& name, const QVariant& value);

    // From the application's thread.
    Batch take();
    // The requests up to `seq` are applied (their signals emitted) and
    // left `state`.
    void applied(quint64 seq, const State& state);
    State state() const;
    // A change of the state made by the application itself.
    void publish(const State& state);

private:
    // With the lock held: the index of the last entry that may still
    // change, skipping back over entries of the kinds `over`; -1 when the
    // entry found may not change or there is none.
    int lastChangeable(std::initializer_list<Kind> over, bool overLoneSwitchOff = false) const;
    // The same for the last entry of a kind, over any other.
    int lastOf(Kind kind) const;
    bool quietAfter(size_t index) const;
    Stored add(bool mayAdd, const Entry& entry);
    bool interfaceMatches(const QString& interface);
    QVariant value(const State& s, const QString& name) const;

    std::vector<Entry> pending;
    State published;
};
