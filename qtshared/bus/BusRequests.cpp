/*
 * Keeps bus calls in one ordered queue of answers until the GUI thread has applied the requests
 * before them. holdAnswer() stamps each answer with the current request count, done() marks as
 * ready those whose stamp is reached, and postSend() queues sendAnswers(), which sends them from
 * this object's thread. One mutex guards the counters, shares and queues; replies and signals go
 * out after it is released. The GUI thread calls take() first and later passes the number it got
 * to done().
 */
#include "BusRequests.h"

#include <QDebug>
#include <QMetaObject>

#include <algorithm>
#include <vector>

namespace tvx {

// The timer is a child of this object, so it moves along to the bus thread and its timeouts run
// there.
BusRequests::BusRequests(QObject* target, const char* slot, const char* name, Limits limits)
    : target(target), slot(slot), name(name), limits(limits), dropLog(this)
{
    dropLog.setSingleShot(true);
    dropLog.setInterval(kDropLogIntervalMs);
    connect(&dropLog, &QTimer::timeout, this, &BusRequests::logDropped);
}

BusRequests::~BusRequests()
{
    // Deleted in the bus thread after the last use of another thread.
    const std::lock_guard<std::mutex> hold(mutex);
    answers.clear();
}

// askForUpdate() reads target under the same lock, so once this returns no further update call is
// queued to it.
void BusRequests::detach()
{
    const std::lock_guard<std::mutex> hold(mutex);
    target = nullptr;
}

quint64 BusRequests::received() const
{
    const std::lock_guard<std::mutex> hold(mutex);
    return requests;
}

quint64 BusRequests::applied() const
{
    const std::lock_guard<std::mutex> hold(mutex);
    return appliedUpTo;
}

BusRequests::Held BusRequests::held() const
{
    const std::lock_guard<std::mutex> hold(mutex);
    return Held{waitingCount, waitingBytes, largeBytes};
}

void BusRequests::setSignalBus(const QDBusConnection& bus, const QString& path, const QString& interface)
{
    const std::lock_guard<std::mutex> hold(mutex);
    signalBus = std::make_unique<QDBusConnection>(bus);
    signalPath = path;
    signalInterface = interface;
}

void BusRequests::clearSignalBus()
{
    // Declared before the guard and so destroyed after it: the connection is given up with the
    // mutex already released.
    std::unique_ptr<QDBusConnection> gone;
    const std::lock_guard<std::mutex> hold(mutex);
    gone.swap(signalBus);
}

void BusRequests::announce(const QString& member, const QVariantList& args)
{
    std::unique_ptr<QDBusConnection> bus;
    QDBusMessage signal;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (!signalBus)
            return;
        // Sending from a copy needs no lock, and clearSignalBus() may run meanwhile.
        bus = std::make_unique<QDBusConnection>(*signalBus);
        signal = QDBusMessage::createSignal(signalPath, signalInterface, member);
    }
    signal.setArguments(args);
    bus->send(signal);
}

BusRequests::Caller BusRequests::currentCaller(qint64 bytes) const
{
    Caller caller;
    caller.bytes = kMessageBytes + std::max<qint64>(bytes, 0);
    // With the default limits, 1048320 bytes of arguments make exactly 1048576 and are still
    // ordinary; one byte more is large.
    caller.large = caller.bytes > limits.perCallerBytes;
    if (!calledFromDBus())
        return caller;
    const QDBusMessage& m = message();
    caller.sender = m.service();
    caller.wantsAnswer = m.type() == QDBusMessage::MethodCallMessage && m.isReplyRequired() && !m.isDelayedReply();
    return caller;
}

bool BusRequests::mayHold(const Caller& caller) const
{
    // No allowance takes it; the ordinary calls keep their room.
    if (caller.large)
        return waitingCount < limits.waiting && largeBytes + caller.bytes <= limits.waitingBytes;
    // An unknown sender yields an empty share and inserts nothing. A caller within its own
    // allowance gets in even when the common room is full, so waitingCount and waitingBytes can
    // exceed their limits.
    const Share s = shares.value(caller.sender);
    if (s.entries + s.answers < limits.perCaller && s.bytes + caller.bytes <= limits.perCallerBytes)
        return true;
    return waitingCount < limits.waiting && waitingBytes + caller.bytes <= limits.waitingBytes;
}

// Only counts matter here, as entries carry no bytes in the accounts. A request that adds an entry
// and wants an answer counts twice: with perCaller 16, a caller at 15 passes and ends at 17.
bool BusRequests::mayAdd(const Caller& caller) const
{
    const Share s = shares.value(caller.sender);
    return s.entries + s.answers < limits.perCaller || waitingCount < limits.waiting;
}

void BusRequests::countEntry(const Caller& caller)
{
    ++shares[caller.sender].entries;
    ++waitingCount;
}

// Clears the entries of all callers, which fits only because take() has just moved out everything
// pending. Shares with answers still waiting stay until sendAnswers() settles them.
void BusRequests::forgetEntries()
{
    for (auto it = shares.begin(); it != shares.end();) {
        waitingCount -= it->entries;
        it->entries = 0;
        if (it->answers == 0)
            it = shares.erase(it);
        else
            ++it;
    }
}

void BusRequests::holdAnswer(const Caller& caller, const QDBusMessage& reply, std::function<void(QDBusMessage&)> fill)
{
    message().setDelayedReply(true);
    Share& s = shares[caller.sender];
    ++s.answers;
    ++waitingCount;
    if (caller.large) {
        largeBytes += caller.bytes;
    } else {
        s.bytes += caller.bytes;
        waitingBytes += caller.bytes;
    }
    // For a stored request the count already includes the request itself; for a read or a refusal
    // it covers those received before. It is never lower for a later answer, so the deque stays
    // sorted by `after`.
    answers.push_back(
        Answer{requests, caller.sender, caller.bytes, caller.large, connection(), reply, std::move(fill)});
    // Everything before it applied already: it goes out after the answers
    // still on their way.
    if (requests <= appliedUpTo && releaseAnswers(appliedUpTo))
        postSend(appliedUpTo, nullptr, nullptr);
}

// With answers waiting for 3, 5, 5 and 7, a seq of 5 readies the first three and stops at the
// fourth. Each fill runs under the lock, so it must not call anything that takes it.
bool BusRequests::releaseAnswers(quint64 seq)
{
    bool any = false;
    for (Answer& a : answers) {
        if (a.ready)
            continue;
        if (a.after > seq)
            break;
        if (a.fill) {
            a.fill(a.reply);
            a.fill = nullptr;
        }
        a.ready = true;
        a.readyAt = seq;
        any = true;
    }
    return any;
}

void BusRequests::askForUpdate()
{
    if (updateAsked || !target)
        return;
    // If the call cannot be queued the flag stays false, and the next request tries again;
    // otherwise take() clears it.
    updateAsked = QMetaObject::invokeMethod(target, slot, Qt::QueuedConnection);
}

// Each entry in sends is paired with one queued sendAnswers() call, both made under the lock, so
// they match in order. `then` is a plain pointer and must outlive that call.
void BusRequests::postSend(quint64 upTo, QObject* then, const char* thenSlot)
{
    sends.push_back(Send{upTo, then, thenSlot ? QByteArray(thenSlot) : QByteArray()});
    QMetaObject::invokeMethod(this, "sendAnswers", Qt::QueuedConnection);
}

void BusRequests::read(qint64 bytes, std::function<void(QDBusMessage&)> fill)
{
    const Caller caller = currentCaller(bytes);
    if (!caller.wantsAnswer)
        return;
    std::unique_lock<std::mutex> hold(mutex);
    // Applied is not enough: while older answers are still queued, a reply sent now would overtake
    // them.
    if (answers.empty() && appliedUpTo == requests) {
        QDBusMessage reply = message().createReply();
        fill(reply);
        hold.unlock();
        message().setDelayedReply(true);
        connection().send(reply);
        return;
    }
    if (!mayHold(caller)) {
        hold.unlock();
        answerAtOnce(caller, QDBusError::LimitsExceeded, tooManyWaiting(caller));
        return;
    }
    // With 4 requests received, mayChange() now refuses entry 4 and allows entry 5, so later
    // requests cannot alter what this read reports.
    readFloor = requests;
    holdAnswer(caller, message().createReply(), std::move(fill));
    // Requests the GUI thread has not taken yet have asked for an update.
    if (requests > takenUpTo)
        askForUpdate();
}

void BusRequests::refuse(QDBusError::ErrorType type, const QString& text)
{
    const Caller caller = currentCaller(text.size());
    if (!caller.wantsAnswer)
        return;
    std::unique_lock<std::mutex> hold(mutex);
    // Without room to wait, the error gives up its place in the order and goes out at once.
    if ((answers.empty() && appliedUpTo == requests) || !mayHold(caller)) {
        hold.unlock();
        answerAtOnce(caller, type, text);
        return;
    }
    holdAnswer(caller, message().createErrorReply(type, text), nullptr);
}

void BusRequests::done(quint64 seq, const std::function<void()>& publish, QObject* then, const char* thenSlot)
{
    const std::lock_guard<std::mutex> hold(mutex);
    // State is published before answers are released, because the reads' fill functions run in
    // releaseAnswers() and must see it.
    if (publish)
        publish();
    appliedUpTo = std::max(appliedUpTo, seq);
    if (releaseAnswers(seq) || then)
        postSend(seq, then, thenSlot);
}

void BusRequests::sendAnswers()
{
    std::vector<Answer> out;
    Send send{0, nullptr, QByteArray()};
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (sends.empty())
            return;
        send = sends.front();
        sends.pop_front();
        // If done(5) and done(8) both ran before this call, it sends only the answers released by
        // the first; the others wait for their own Send, behind the first one's `then`.
        while (!answers.empty() && answers.front().ready && answers.front().readyAt <= send.upTo) {
            Answer& a = answers.front();
            auto share = shares.find(a.sender);
            if (share != shares.end()) {
                --share->answers;
                if (!a.large)
                    share->bytes -= a.bytes;
                if (share->answers == 0 && share->entries == 0)
                    shares.erase(share);
            }
            // Undoes what holdAnswer() added; entries are taken off separately by forgetEntries().
            --waitingCount;
            (a.large ? largeBytes : waitingBytes) -= a.bytes;
            out.push_back(std::move(a));
            answers.pop_front();
        }
    }
    for (Answer& a : out)
        a.bus.send(a.reply);
    // The calls' messages go here, on the bus thread.
    out.clear();
    if (send.then)
        QMetaObject::invokeMethod(send.then, send.thenSlot.constData(), Qt::QueuedConnection);
}

void BusRequests::answerAtOnce(const Caller& caller, QDBusError::ErrorType type, const QString& text)
{
    if (caller.wantsAnswer)
        sendErrorReply(type, text);
}

QString BusRequests::tooManyWaiting(const Caller& caller) const
{
    // Such a call would not fit even with nothing else waiting, so the text does not suggest
    // trying again.
    if (caller.bytes > limits.waitingBytes)
        return QStringLiteral("%1: the call is too large to be kept until it is applied (%2 bytes, at most %3)")
            .arg(QString::fromLatin1(name))
            .arg(caller.bytes)
            .arg(limits.waitingBytes);
    return QStringLiteral("%1: too many requests wait to be applied; try again").arg(QString::fromLatin1(name));
}

void BusRequests::dropped(const char* what)
{
    {
        const std::lock_guard<std::mutex> hold(mutex);
        ++droppedCount;
        lastDropped = what;
    }
    // The first drop is logged at once and starts the interval; later ones only add to the count
    // until the timer fires.
    if (!dropLog.isActive())
        logDropped();
}

void BusRequests::logDropped()
{
    int count = 0;
    QByteArray last;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        count = droppedCount;
        last = lastDropped;
        droppedCount = 0;
    }
    // An interval without drops leaves the timer stopped, so the next drop is logged immediately.
    if (count == 0)
        return;
    qWarning().noquote() << QStringLiteral("%1: %2 request%3 without an answer dropped, too many were waiting to be "
                                           "applied (the last: %4)")
                                .arg(QString::fromLatin1(name))
                                .arg(count)
                                .arg(count == 1 ? "" : "s")
                                .arg(QString::fromLatin1(last));
    dropLog.start();
}

} // namespace tvx
