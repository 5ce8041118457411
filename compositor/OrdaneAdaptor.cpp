#include "OrdaneAdaptor.h"

#include "OrdaneApp.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QVariant>

OrdaneAdaptor::OrdaneAdaptor(OrdaneApp* parent) : QDBusAbstractAdaptor(parent)
{
    setAutoRelaySignals(true);
}

uint OrdaneAdaptor::uintProperty(const char* name) const
{
    bool ok = false;
    const uint v = parent()->property(name).toUInt(&ok);
    return ok ? v : 0;
}

bool OrdaneAdaptor::boolProperty(const char* name) const
{
    const QVariant v = parent()->property(name);
    return v.canConvert<bool>() ? v.toBool() : false;
}

uint OrdaneAdaptor::dpmsState() const { return uintProperty("DpmsState"); }
uint OrdaneAdaptor::idleTime() const { return uintProperty("IdleTime"); }
void OrdaneAdaptor::setIdleTime(uint value) { parent()->setProperty("IdleTime", QVariant::fromValue(value)); }
bool OrdaneAdaptor::ready() const { return boolProperty("Ready"); }
uint OrdaneAdaptor::rotation() const { return uintProperty("Rotation"); }
bool OrdaneAdaptor::scrSaverState() const { return boolProperty("ScrSaverState"); }
uint OrdaneAdaptor::screenHeight() const { return uintProperty("ScreenHeight"); }
uint OrdaneAdaptor::screenWidth() const { return uintProperty("ScreenWidth"); }

bool OrdaneAdaptor::inRange(uint value, const char* what, const QDBusMessage& msg)
{
    if (value <= 3)
        return true;
    msg.setDelayedReply(true);
    QDBusConnection(QString::fromLatin1(OrdaneApp::kConnectionName))
        .send(msg.createErrorReply(QDBusError::InvalidArgs,
                                   QStringLiteral("%1 %2 is out of range 0 to 3").arg(QLatin1String(what)).arg(value)));
    return false;
}

void OrdaneAdaptor::DisableScrSaver() { static_cast<OrdaneApp*>(parent())->DisableScrSaver(); }
void OrdaneAdaptor::EmulateInputEvent() { static_cast<OrdaneApp*>(parent())->EmulateInputEvent(); }
void OrdaneAdaptor::EnableScrSaver() { static_cast<OrdaneApp*>(parent())->EnableScrSaver(); }

void OrdaneAdaptor::SetDpmsState(uint state, const QDBusMessage& msg)
{
    if (inRange(state, "power state", msg))
        static_cast<OrdaneApp*>(parent())->SetDpmsState(state);
}

void OrdaneAdaptor::SetIdleTimeSec(uint idle) { static_cast<OrdaneApp*>(parent())->SetIdleTimeSec(idle); }

void OrdaneAdaptor::SetRotation(uint rotation, const QDBusMessage& msg)
{
    if (inRange(rotation, "rotation", msg))
        static_cast<OrdaneApp*>(parent())->SetRotation(rotation);
}
