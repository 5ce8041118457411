// The bus library's own thread, for objects that serve a bus interface
// there. The library reads every connection on that thread; a call handled
// by an object of another thread waits in that thread's queue, with its
// whole message, until that thread gets to it. Once the messages held
// exceed the library's limit it stops reading the connection, and it would
// start again only from the thread that frees the message that brings them
// under it, which the toolkit refuses for any thread but the bus thread:
// the connection is never read again. An object on the bus thread is
// called at once there, and the message is freed when the call returns.
#pragma once

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QEvent>
#include <QObject>
#include <QThread>

namespace tvx {

// The thread that reads and dispatches the connection's messages (the
// connection's own bus object lives there); null when it cannot be told or
// is the calling thread.
inline QThread* busThread(const QDBusConnection& bus)
{
    QDBusConnectionInterface* iface = bus.interface();
    QThread* thread = iface ? iface->thread() : nullptr;
    return thread == QThread::currentThread() ? nullptr : thread;
}

// Moves an object that serves the bus, with its adaptors, to the bus
// thread (see busThread). The toolkit completes an object's adaptors in a
// call it queues to the object's thread, and again when the object is
// registered, in the registering thread, each only once; moved with that
// call still queued, the two could run at the same time on the two threads,
// and both would add the adaptors: the object's description then names
// each interface twice (which callers' tools refuse). The queued call is
// made here, before the move.
inline void moveToBusThread(QObject* object, QThread* thread)
{
    for (QObject* child : object->children())
        QCoreApplication::sendPostedEvents(child, QEvent::MetaCall);
    object->moveToThread(thread);
}

// Deletes an object that served the bus, once unregistered: at once in its
// own thread, else in its thread after the call under way there. The bus
// library follows the end of every object it serves from, and would have
// the bus thread wait for itself to hear of it: that is disconnected first.
inline void deleteBusObject(QObject* object)
{
    if (!object)
        return;
    if (object->thread() == QThread::currentThread()) {
        delete object;
        return;
    }
    QObject::disconnect(object, &QObject::destroyed, nullptr, nullptr);
    object->deleteLater();
}

// Gives up a name of the bus without waiting for the bus's answer: at the
// end, behind a flood of calls, that answer would come only once the bus
// has handed them all over (or after the call's time-out). The name goes
// with the connection in any case.
inline void releaseNameNoWait(const QDBusConnection& bus, const QString& name)
{
    QDBusMessage release =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("ReleaseName"));
    release << name;
    bus.send(release);
}

} // namespace tvx
