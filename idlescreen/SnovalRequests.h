// What callers of the idle screen's bus interface ask for, and what the
// link daemon and the compositor signal, taken on the bus library's own
// thread (see BusRequests.h). Any client of the session bus may send calls
// as fast as it likes without waiting for the answers, and the link
// daemon's name may be owned by any program that then signals as fast as it
// likes: every call and every followed signal is taken on the bus thread,
// where its message is freed (a call's once it is answered, after the GUI
// thread applied it). Each stores what it asks for, folded with what is
// pending as below, and the GUI thread is asked for one update whenever
// none is pending, so that its work for a burst of messages is one update,
// with few rebuilds of the screen.
//
// What a fold keeps, for each kind (the end state and every effect the
// messages one by one would have left, and the order between kinds where
// it changes the picture):
// - SetTextMsg and the link daemon's StatusText: the message shown is the
//   latest of the two, StatusText kept for the next waiting screen; only
//   what the screen shows is kept (the first 1000 characters, a character
//   of four bytes never split), and the texts cut are counted for the log.
// - DisableAnimation, EnableAnimation and AnimationEnabled: the latest
//   switch of the loading animation (AnimationEnabled kept for the next
//   waiting screen).
// - SetZrStatus, StatusZr and ShowZrStatus: their order, folded to at most
//   8 steps that leave the same state, switch and word: a state set while
//   the items are hidden is not written into them, and items shown again
//   keep the word they had (foldStatus below).
// - IpAddrZr: the latest address.
// - The logos switched on or off, the end of the logo sequence, a turn of
//   the output: in their order, each with the changes that followed it.
//   Only what one at a time leaves without a trace is folded: off, or the
//   end of the sequence, after off (without logos both do nothing); on a
//   third time in a row (the second removed the animation already); two
//   ends of the sequence with nothing between, and the changes between two
//   that are followed by a third, by off or by a turn (with logos the later
//   rebuild replaces what they showed; without, none of these does
//   anything); an earlier turn (the later one rebuilds the screen);
//   everything before logos switched on that are then switched off, ended
//   or turned, which rebuilds the screen for sure: it counts only by the
//   state it left and by the animation's settings an end of the sequence
//   among it read. At most kMaxSteps remain, whatever comes (a logo-turn
//   cycle after another keeps the same few).
// - Exit: the program ends once everything before it is applied.
// What is bounded, and how: each call waits for its answer, which holds its
// whole message (the toolkit makes a reply only from it, BusRequests.h), and
// is counted with the bytes that message takes and the text kept against
// the bound of all that waits for the GUI thread. A text larger than a
// caller's allowance waits in the room of the large calls, beside the
// ordinary ones: the calls its caller sends after it still get in. A
// message larger than that whole room (the bus carries up to 128 MiB) is
// taken when no other large call waits, and fills the room while it waits;
// another long text meanwhile gets LimitsExceeded (try again), an ordinary
// call does not. Each step is an entry counted against the bound of
// requests waiting; the steps never exceed kMaxSteps (a request that would
// need more is refused, which the folds above never let happen).
#pragma once

#include <BusRequests.h>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <vector>

class SnovalRequests : public tvx::BusRequests {
    Q_OBJECT

public:
    // The runtime's state (SetZrStatus, StatusZr) and whether its items are
    // shown (ShowZrStatus), in their order; `show` false: the state, true:
    // the switch (value 0 or 1).
    struct StatusStep {
        bool show;
        int value;
    };
    // Steps that leave the same as `steps` from any screen: the state word
    // is written by a state set while the items are shown and by items
    // shown the first time; items shown again keep theirs. At most
    // kMaxStatusSteps.
    static std::vector<StatusStep> foldStatus(const std::vector<StatusStep>& steps);
    static constexpr size_t kMaxStatusSteps = 8;

    // What a stretch of messages between two changes of the logo state
    // leaves: the latest of each kind, as the messages one by one would
    // have left it, the runtime's state and its items in their order.
    struct Changes {
        // The message to show: from SetTextMsg or the link daemon's
        // StatusText, whichever came last.
        bool hasText = false;
        QString text;
        // The link daemon's StatusText (kept for the next waiting screen).
        bool hasStatusText = false;
        QString statusText;
        // The loading animation: from the methods or AnimationEnabled.
        bool hasAnimation = false;
        bool animation = false;
        bool hasAnimationEnabled = false;
        bool animationEnabled = false;
        bool hasIpAddr = false;
        QString ipAddr;
        std::vector<StatusStep> status;

        // These changes followed by `later`.
        void add(const Changes& later);
        bool empty() const;
    };

    // An event that may rebuild the screen: ShowLogos set, LogosFinished,
    // the compositor's turn.
    enum class Event { LogosOn, LogosOff, LogosFinished, Turned };
    struct Step {
        Event event;
        Changes after;
    };

    // What has come since the GUI thread last took it: the changes, then
    // the events in order, each with the changes that followed it. At most
    // kMaxSteps remain (see above).
    struct Pending {
        Changes first;
        // An end of the logo sequence folded into `first` with the logos on
        // read the animation's settings; whether that happened depended on
        // the logos being shown when the GUI thread takes this, or not.
        bool readsIfShown = false;
        bool readsIfHidden = false;
        std::vector<Step> steps;
        // Texts that were cut, and the length of the last of them in
        // characters.
        int textsCut = 0;
        qint64 lastCutLength = 0;
        bool exit = false;
        quint64 end = 0; // the last request taken
    };
    static constexpr size_t kMaxSteps = 8;

    // target's slot `slot` (no arguments) is called, queued, for each update.
    SnovalRequests(QObject* target, const char* slot, int maxTextChars);
    ~SnovalRequests() override;

    // From the bus interface (any thread).
    void setText(const QString& text);
    void setAnimation(bool on);
    void setZrStatus(int status);
    void exit();

    // From the target's thread: what is pending, which is then cleared; a
    // later request asks for a new update.
    Pending take();
    // Everything taken is applied: the calls are answered. With `quit`,
    // quit() of that object follows the answers (Exit).
    void applied(quint64 end, QObject* quit = nullptr);

    // What a text takes in the message that carries it (UTF-8).
    static qint64 messageBytes(const QString& text);
    // A text as the screen keeps it: its first `maxChars` characters (a
    // character of four bytes in UTF-8 is a pair of UTF-16 units, never
    // split), and how many characters it had.
    struct Cut {
        QString text;
        qint64 characters = 0;
    };
    static Cut cutText(const QString& text, int maxChars);

public slots:
    // The link daemon's PropertiesChanged: only the first of its keys
    // that the idle screen follows counts (StatusText, AnimationEnabled,
    // StatusZr, IpAddrZr, ShowZrStatus, ShowLogos, in this order); the
    // interface named is not examined.
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void logosFinished();
    void orientationChanged();

private:
    // With the lock held.
    Changes& current();
    // Keeps a text cut (counting it for the log when it was).
    void keep(QString& into, const Cut& cut);
    // Stores a change of the current changes.
    template <typename Change>
    void change(const char* what, qint64 bytes, Change apply);
    // Stores an event: a step more, or folded (see above).
    void storeEvent(const char* what, Event e);

    Pending pending;
    const int maxTextChars;
};
