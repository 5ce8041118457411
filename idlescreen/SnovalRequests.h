// What callers of the idle screen's bus interface ask for, and what the
// link daemon and the compositor signal, kept on the bus library's own
// thread. Any client of the session bus may send calls as fast as it likes
// without waiting for the answers, and the link daemon's name may be owned
// by any program that then signals as fast as it likes: the library reads
// the messages on its thread, and a message handled by an object of the GUI
// thread stays in that thread's queue, whole, until the GUI thread gets to
// it. Such a queue grows without bound, and once the messages held exceed
// the bus library's limit it stops reading the connection, for good (it
// would start again from the thread that frees the message, which the
// toolkit refuses for the GUI thread). Here every call and every followed
// signal is taken on the bus thread, where its message is freed at once:
// it only stores the latest state asked for (texts already cut to their
// bound) and asks the GUI thread for one update whenever none is pending,
// so that the GUI thread's work for a burst of messages is one update, with
// at most one rebuild of the screen for the logo state.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <mutex>
#include <vector>

class QThread;

class SnovalRequests : public QObject {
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

    // A change of the logo state: ShowLogos set, or LogosFinished.
    enum class Logos { On, Off, Finished };
    struct Step {
        Logos logos;
        Changes after;
    };

    // What has come since the GUI thread last took it: the changes, then
    // the logo steps in order, each with the changes that followed it.
    // Steps that the ones after them make void (the screen they would
    // build is replaced before anything shows on it, or they change no
    // state) are folded away as they come, so that at most three remain
    // and at most one of them rebuilds the screen.
    struct Pending {
        Changes first;
        std::vector<Step> steps;
        // The compositor turned its output (applied before the rest).
        bool orientation = false;
        // Texts that were cut, and the length of the last of them.
        int textsCut = 0;
        int lastCutLength = 0;
        bool exit = false;
    };
    static constexpr size_t kMaxSteps = 3;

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
    // No update is asked for any more (before the target goes).
    void detach();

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
    void addLogos(Logos logos);
    // Asks for an update unless one is pending.
    void askForUpdate();

    std::mutex lock;
    Pending pending;
    bool updateAsked = false;
    QObject* target;
    const char* const slot;
    const int maxTextChars;
};
