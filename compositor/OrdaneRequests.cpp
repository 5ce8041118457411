#include "OrdaneRequests.h"

#include <QMetaObject>

OrdaneRequests::OrdaneRequests(QObject* target, const char* slot) : target(target), slot(slot) {}

OrdaneRequests::~OrdaneRequests() = default;

void OrdaneRequests::setIdleTime(qint64 ms)
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.hasIdleTime = true;
    pending.idleTimeMs = ms;
    pending.idleTimeAfterScreenSaver = pending.hasScreenSaver;
    askForUpdate();
}

void OrdaneRequests::setScreenSaverEnabled(bool enabled)
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.hasScreenSaver = true;
    pending.screenSaver = enabled;
    pending.hasIdleTimeBeforeScreenSaver = pending.hasIdleTime;
    pending.idleTimeBeforeScreenSaverMs = pending.idleTimeMs;
    pending.idleTimeAfterScreenSaver = false;
    askForUpdate();
}

void OrdaneRequests::wake()
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.wake = true;
    askForUpdate();
}

void OrdaneRequests::setRotation(uint rotation)
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.hasRotation = true;
    pending.rotation = rotation;
    askForUpdate();
}

void OrdaneRequests::setDpmsState(uint state)
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.hasDpmsState = true;
    pending.dpmsState = state;
    askForUpdate();
}

OrdaneRequests::Pending OrdaneRequests::take()
{
    const std::lock_guard<std::mutex> hold(lock);
    const Pending taken = pending;
    pending = Pending();
    updateAsked = false;
    return taken;
}

void OrdaneRequests::detach()
{
    const std::lock_guard<std::mutex> hold(lock);
    target = nullptr;
}

OrdaneRequests::State OrdaneRequests::state() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return published;
}

void OrdaneRequests::publish(const State& state)
{
    const std::lock_guard<std::mutex> hold(lock);
    published = state;
}

void OrdaneRequests::askForUpdate()
{
    if (updateAsked || !target)
        return;
    updateAsked = QMetaObject::invokeMethod(target, slot, Qt::QueuedConnection);
}
