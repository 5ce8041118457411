#include "SnovalAdaptor.h"

#include "Snoval.h"

#include <QMetaObject>

SnovalAdaptor::SnovalAdaptor(Snoval* parent) : QDBusAbstractAdaptor(parent) { setAutoRelaySignals(true); }

SnovalAdaptor::~SnovalAdaptor() = default;

void SnovalAdaptor::DisableAnimation() { QMetaObject::invokeMethod(parent(), "DisableAnimation", Qt::AutoConnection); }

void SnovalAdaptor::EnableAnimation() { QMetaObject::invokeMethod(parent(), "EnableAnimation", Qt::AutoConnection); }

void SnovalAdaptor::Exit() { QMetaObject::invokeMethod(parent(), "Exit", Qt::AutoConnection); }

void SnovalAdaptor::SetZrStatus(int status)
{
    QMetaObject::invokeMethod(parent(), "SetZrStatus", Qt::AutoConnection, Q_ARG(int, status));
}

void SnovalAdaptor::SetTextMsg(const QString& msg)
{
    QMetaObject::invokeMethod(parent(), "SetTextMsg", Qt::AutoConnection, Q_ARG(QString, msg));
}
