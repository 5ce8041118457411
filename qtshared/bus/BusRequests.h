// What the callers of a bus interface ask of the GUI thread, taken on the
// bus library's own thread (see BusThread.h): the bus is read there at any
// pace, and every message received is freed there. A request is stored (the
// subclass folds it into what is pending, under this object's lock), the
// GUI thread is asked for one update whenever none is pending, and it takes
// everything pending at once and applies it.
//
// A call is answered once the GUI thread has applied it: its answer is made
// on the bus thread when the call comes and kept until then. The answer
// holds the call's whole message (the toolkit makes a reply from the call's
// own message, the only place that holds the serial the reply must name,
// and has no other way to make one), which is therefore freed on the bus
// thread as well, when the answer has been sent. The GUI thread reports
// each request applied (done()) after it sent the signals the request
// caused (announce()), so that a call's answer follows them, and publishes
// the state it left for reads. A read (a property) waits behind the
// requests received before it and answers from the state they left;
// nothing received after it may change that state.
//
// What waits is bounded: the requests and answers of all callers together,
// and the bytes of the calls whose answers wait, all callers together. A
// call larger than a caller's allowance (a long text) waits in a room of its
// own of the same size, beside the ordinary calls: a long call never shuts
// out the ordinary ones, its own caller's included. Beyond the bound a call
// gets the error LimitsExceeded at once and changes nothing; a request
// without answer (a call that asks for none, a signal) is dropped, which a
// line of the log tells, at most one a minute with a count. A caller with
// few requests waiting always gets in, so that a caller that floods cannot
// make another's ordinary calls fail.
#pragma once

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tvx {

// How much may wait for the GUI thread.
struct BusRequestLimits {
    // Requests and answers waiting, all callers together.
    int waiting = 65536;
    // Bytes of the calls whose answers wait (each keeps its message): of
    // the ordinary calls, and again of the calls larger than a caller's
    // allowance, each of them larger than perCallerBytes.
    qint64 waitingBytes = qint64(16) << 20;
    // A caller with fewer waiting than this, and fewer bytes of its
    // ordinary calls, gets in whatever the others hold.
    int perCaller = 16;
    qint64 perCallerBytes = qint64(1) << 20;
};

class BusRequests : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    using Limits = BusRequestLimits;
    // What a message costs beyond its arguments.
    static constexpr qint64 kMessageBytes = 256;
    static constexpr int kDropLogIntervalMs = 60 * 1000;

    // target's slot `slot` (no arguments) is called, queued, for each
    // update; `name` begins the log lines.
    BusRequests(QObject* target, const char* slot, const char* name, Limits limits = Limits());
    ~BusRequests() override;

    // No update is asked for any more (before the target goes). Any thread.
    void detach();

    // Requests received so far; the last one the GUI thread reported
    // applied. Any thread.
    quint64 received() const;
    quint64 applied() const;
    // What waits now: requests and answers, the bytes of the ordinary calls
    // and of the large ones. Any thread.
    struct Held {
        int waiting = 0;
        qint64 bytes = 0;
        qint64 largeBytes = 0;
    };
    Held held() const;

    // Where the interface's signals go out (the object's connection, path
    // and interface); none, and they are not sent. Any thread.
    void setSignalBus(const QDBusConnection& bus, const QString& path, const QString& interface);
    void clearSignalBus();
    // GUI thread: sends a signal of the interface, ahead of the answers of
    // the requests it applies after (a signal relayed from an object of
    // the bus thread would go out after them).
    void announce(const QString& member, const QVariantList& args = QVariantList());

protected:
    // What the subclass did with a request.
    enum class Stored { Folded, Added, Refused };

    // Stores a request from the bus thread (or, in tests, any thread). With
    // the lock held, store(mayAdd) folds it into what is pending (Folded),
    // or adds a new entry, which it may only when mayAdd (Added), or
    // refuses it (Refused). `bytes` is what the call's arguments take. True
    // when it was stored; a call that wants an answer then gets it once the
    // GUI thread has applied it. `what` names the request in the log.
    template <typename Store>
    bool request(const char* what, qint64 bytes, Store store)
    {
        const Caller caller = currentCaller(bytes);
        std::unique_lock<std::mutex> hold(mutex);
        if (caller.wantsAnswer && !mayHold(caller)) {
            hold.unlock();
            answerAtOnce(caller, QDBusError::LimitsExceeded, tooManyWaiting(caller));
            return false;
        }
        ++requests;
        const Stored stored = store(mayAdd(caller));
        if (stored == Stored::Refused) {
            --requests;
            hold.unlock();
            if (caller.wantsAnswer)
                answerAtOnce(caller, QDBusError::LimitsExceeded, tooManyWaiting(caller));
            else
                dropped(what);
            return false;
        }
        if (stored == Stored::Added)
            countEntry(caller);
        if (caller.wantsAnswer)
            holdAnswer(caller, message().createReply(), nullptr);
        askForUpdate();
        return true;
    }

    // Answers a read from the bus thread: fill(reply) sets the reply's
    // arguments from the state the requests received before it left; it
    // runs with the lock held, at once when they have all been applied,
    // else on the GUI thread when they have.
    void read(qint64 bytes, std::function<void(QDBusMessage&)> fill);
    // An error answer that keeps its place among the answers (a call
    // refused for its arguments). From the bus thread.
    void refuse(QDBusError::ErrorType type, const QString& text);

    // With the lock held (inside store): the number the request being
    // stored will have, which an entry it adds keeps.
    quint64 sequence() const { return requests; }
    // With the lock held: an entry with this number may still change (no
    // read came after it).
    bool mayChange(quint64 entry) const { return entry > readFloor; }

    // GUI thread. Takes what is pending: take() runs with the lock held and
    // moves it out. The number of the last request taken is returned;
    // done() with it once all of them are applied.
    template <typename Take>
    quint64 take(Take takeOut)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        takeOut();
        updateAsked = false;
        takenUpTo = requests;
        forgetEntries();
        return requests;
    }
    // GUI thread: the requests up to `seq` are applied and the signals
    // they cause emitted; publish() runs with the lock held and stores the
    // state the reads answer from. Their answers go out after those
    // signals. With `then`, then->thenSlot is called (queued) once they
    // have gone out.
    void done(quint64 seq, const std::function<void()>& publish, QObject* then = nullptr,
              const char* thenSlot = nullptr);

    // The lock of what is pending, for the subclass's own state.
    std::mutex& lock() const { return mutex; }

private slots:
    void sendAnswers();
    void logDropped();

private:
    struct Caller {
        bool wantsAnswer = false;
        QString sender;
        qint64 bytes = 0;
        // Larger than any caller's allowance: waits in the room of its own.
        bool large = false;
    };
    struct Share {
        int entries = 0;
        int answers = 0;
        qint64 bytes = 0; // of its ordinary calls
    };
    struct Answer {
        quint64 after; // the requests it waits for
        QString sender;
        qint64 bytes;
        bool large;
        QDBusConnection bus;
        QDBusMessage reply;
        std::function<void(QDBusMessage&)> fill; // a read's, until filled
        bool ready = false;
        quint64 readyAt = 0; // done() that released it
    };
    struct Send {
        quint64 upTo;
        QObject* then;
        QByteArray thenSlot;
    };

    Caller currentCaller(qint64 bytes) const;
    // With the lock held.
    bool mayHold(const Caller& caller) const;
    bool mayAdd(const Caller& caller) const;
    void countEntry(const Caller& caller);
    void forgetEntries();
    void holdAnswer(const Caller& caller, const QDBusMessage& reply, std::function<void(QDBusMessage&)> fill);
    bool releaseAnswers(quint64 seq);
    void askForUpdate();
    void postSend(quint64 upTo, QObject* then, const char* thenSlot);
    // Without the lock.
    void answerAtOnce(const Caller& caller, QDBusError::ErrorType type, const QString& text);
    // The text of a refusal for room: a call that can never fit says so.
    QString tooManyWaiting(const Caller& caller) const;
    void dropped(const char* what);

    mutable std::mutex mutex;
    QObject* target;
    const char* const slot;
    const QByteArray name;
    const Limits limits;
    bool updateAsked = false;
    quint64 requests = 0;   // received and stored
    quint64 takenUpTo = 0;  // taken by the GUI thread
    quint64 appliedUpTo = 0;
    quint64 readFloor = 0;  // the last request a read waits for
    QHash<QString, Share> shares;
    int waitingCount = 0;
    qint64 waitingBytes = 0;
    qint64 largeBytes = 0;
    std::unique_ptr<QDBusConnection> signalBus;
    QString signalPath;
    QString signalInterface;
    std::deque<Answer> answers;
    std::deque<Send> sends;
    // Dropped requests not told of yet, the last one's name.
    int droppedCount = 0;
    QByteArray lastDropped;
    QTimer dropLog;
};

} // namespace tvx
