// What callers of the idle screen's bus interface ask for, and what the
// link daemon and the compositor signal, taken on the bus library's own
// thread (see BusRequests.h). Any client of the session bus may send calls
// as fast as it likes without waiting for the answers, and the link
// daemon's name may be owned by any program that then signals as fast as it
// likes: every call and every followed signal is taken on the bus thread,
// where its message is freed (a call's once it is answered, after the GUI
// thread applied it). Each stores what it asks for (texts already cut to
// their bound), folded with what is pending as below, and the GUI thread is
// asked for one update whenever none is pending, so that its work for a
// burst of messages is one update, with few rebuilds of the screen.
//
// Folding keeps what the messages one by one would have left:
// - between two events that may rebuild the screen (the logos switched on
//   or off, the end of the logo sequence, a turn of the output), the latest
//   message of each kind counts (texts, the loading animation, the
//   runtime's state and address, whether that state is shown);
// - the same logo event twice in a row is one (the second changes nothing),
//   and so is the end of the sequence right after the logos went off;
// - the logos switched on and then off or ended rebuild the screen for
//   sure: what came before "on" counts only by the state it left (and the
//   logo sequence's end among it reads the animation's settings as it would
//   have);
// - a turn rebuilds the screen at the new size: an earlier turn pending is
//   replaced by it.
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
    // What a stretch of messages between two changes of the logo state
    // leaves: the latest of each kind, as the messages one by one would
    // have left it (for each kind, only its last message is seen).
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
        // SetZrStatus or StatusZr.
        bool hasZrStatus = false;
        int zrStatus = 0;
        bool hasIpAddr = false;
        QString ipAddr;
        bool hasShowZrStatus = false;
        bool showZrStatus = false;

        // These changes followed by `later`.
        void add(const Changes& later);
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
        // Texts that were cut, and the length of the last of them.
        int textsCut = 0;
        int lastCutLength = 0;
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
    QString cut(const QString& text);
    void addEvent(Event event);
    void foldBefore(size_t on);
    // Stores a change of the current changes.
    template <typename Change>
    void change(const char* what, qint64 bytes, Change apply);

    Pending pending;
    const int maxTextChars;
};
