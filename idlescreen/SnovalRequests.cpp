#include "SnovalRequests.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QMetaObject>
#include <QThread>

SnovalRequests::SnovalRequests(QObject* target, const char* slot, int maxTextChars)
    : target(target), slot(slot), maxTextChars(maxTextChars)
{
}

SnovalRequests::~SnovalRequests() = default;

QThread* SnovalRequests::sessionBusThread()
{
    // The connection's own object lives in the thread that reads the
    // connection.
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    QThread* thread = bus ? bus->thread() : nullptr;
    return thread == QThread::currentThread() ? nullptr : thread;
}

void SnovalRequests::setText(const QString& text)
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.hasText = true;
    if (text.size() > maxTextChars) {
        pending.text = text.left(maxTextChars);
        ++pending.textsCut;
        pending.lastCutLength = text.size();
    } else {
        pending.text = text;
    }
    askForUpdate();
}

void SnovalRequests::setAnimation(bool on)
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.hasAnimation = true;
    pending.animation = on;
    askForUpdate();
}

void SnovalRequests::setZrStatus(int status)
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.hasZrStatus = true;
    pending.zrStatus = status;
    askForUpdate();
}

void SnovalRequests::exit()
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.exit = true;
    askForUpdate();
}

SnovalRequests::Pending SnovalRequests::take()
{
    const std::lock_guard<std::mutex> hold(lock);
    Pending taken = pending;
    pending = Pending();
    updateAsked = false;
    return taken;
}

void SnovalRequests::detach()
{
    const std::lock_guard<std::mutex> hold(lock);
    target = nullptr;
}

void SnovalRequests::askForUpdate()
{
    if (updateAsked || !target)
        return;
    updateAsked = QMetaObject::invokeMethod(target, slot, Qt::QueuedConnection);
}
