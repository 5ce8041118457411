// What callers of the compositor's bus interface ask for, taken on the bus
// library's own thread and applied by the application in the order sent,
// each call answered once applied (see BusRequests.h): a method checks its
// arguments and stores its request; the properties answer from the state
// the application publishes once the requests received before them are
// applied; the application sends the interface's signals through it.
//
// The program's start counts as the first request: the interface is on the
// bus before the compositor is made, and a read sent as the name appears
// waits until the program has started and answers its state (Ready, the
// screen's size); calls sent then are applied after the start, in order.
//
// Requests wait as a list of entries, applied in the order they came. A
// request is folded into one waiting only where one at a time would leave
// the same state (the compositor's and the window's), send the same signals
// in the same order and answer each call after its own signals and before
// those of the calls after it (apply()); a fold moves an effect ahead only
// of entries that neither depend on it nor send a signal. By kind:
// - SetRotation: into the last rotation waiting, when nothing after it
//   sends a signal (else a new entry). One of the orientation that entry
//   ends with replaces its value; in the entry's first step both rotations
//   of the orientation asked for are remembered and applied, the other one
//   first, since the first rotation that changes the compositor turns the
//   window too, which the start-up rotation may have left elsewhere. That
//   first step keeps which call first asked for the other rotation: when
//   the compositor stands at the rotation asked for first, the calls before
//   that one change nothing, and their answers go out before the
//   OrientationChanged it may cause. Such a call joins only an entry that
//   is the last one (else a new entry), since the calls of the entries
//   after it would be answered before their effects.
//   One of the other orientation adds a turn (its own OrientationChanged,
//   its own answer). Clients are told their size, and the cursor turned,
//   once per rotation applied, not once per rotation folded into it.
// - EnableScrSaver, DisableScrSaver: the switch in effect at the end again
//   is no change; an opposite one right after a switch adds a switch (each
//   sends its own IdleNotify when it ends the screensaver).
// - SetIdleTimeSec, the IdleTime property written: replaces the idle time
//   waiting unless a switch that turns the screensaver on (which takes it)
//   came after it.
// - EmulateInputEvent: after input, or with the screensaver switched off,
//   no change.
// - SetDpmsState: replaces the state waiting (no signal, nothing depends on
//   it).
// - Get, GetAll: wait behind every request before them, and the start;
//   nothing after them changes what they answer. A refused call keeps its
//   place among the answers.
// Bounds (BusRequests.h): every entry, every turn, every switch and every
// answer waiting counts as a request waiting; a request folded into an
// entry adds nothing to what is kept.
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
        // The first step: the rotation its first call asked for, and the
        // request that first asked for the other rotation of that
        // orientation (0: none did).
        uint asked = 0;
        quint64 bothAt = 0;
        // The requests that made the switches or turns after the first.
        std::vector<quint64> later;

        // The switch in effect after the entry (ScreenSaver).
        bool lastSwitch() const { return (switches % 2 == 1) == on; }
        // The rotation applied at step k of 0 to turns (Rotation).
        uint rotationAt(quint64 k) const { return k == turns ? last : (k % 2 == 0 ? first : other); }
        // The rotations step k applies, in order, into `out`; how many
        // (a first step asked for both rotations of its orientation applies
        // the other one first: one at a time, whichever of the two differs
        // from the compositor's turns the window).
        int rotationsAt(quint64 k, uint out[2]) const
        {
            const uint r = rotationAt(k);
            if (k == 0 && bothAt != 0) {
                out[0] = r ^ 2u;
                out[1] = r;
                return 2;
            }
            out[0] = r;
            return 1;
        }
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

    // What applying a batch does, in order: the application's operations
    // and the requests reported applied (their answers go out after the
    // signals sent until then).
    class Applier {
    public:
        virtual ~Applier() = default;
        virtual void setIdleTime(qint64 ms) = 0;
        virtual void setScreenSaverEnabled(bool enabled) = 0;
        virtual void wake() = 0;
        // The compositor's rotation now.
        virtual uint rotation() const = 0;
        virtual void setRotation(uint rotation) = 0;
        virtual void setDpmsState(uint state) = 0;
        // The requests up to `seq` are applied.
        virtual void applied(quint64 seq) = 0;
    };
    // Applies a batch as one call at a time would: each call's answer
    // after the signals it caused and before those of the calls after it.
    static void apply(const Batch& batch, Applier& to);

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
    static Entry rotationEntry(uint rotation);
    Stored add(bool mayAdd, const Entry& entry);
    bool interfaceMatches(const QString& interface);
    QVariant value(const State& s, const QString& name) const;

    std::vector<Entry> pending;
    State published;
};
