/*
 * Turns incoming bus calls into entries of the shared requests object, the parent of both
 * adaptors. The slots forward and return without applying anything themselves.
 */
#include "OrdaneAdaptor.h"

#include "OrdaneRequests.h"

OrdaneAdaptor::OrdaneAdaptor(OrdaneRequests* parent) : QDBusAbstractAdaptor(parent), requests(parent) {}

OrdaneAdaptor::~OrdaneAdaptor() = default;

bool OrdaneAdaptor::inRange(uint value, const char* what)
{
    // The value is unsigned, so the upper bound is enough: 3 passes, 4 is refused. On false the
    // error is already handed over, so callers just skip their request.
    if (value <= 3)
        return true;
    requests->refuseArguments(QStringLiteral("%1 %2 is out of range 0 to 3").arg(QLatin1String(what)).arg(value));
    return false;
}

void OrdaneAdaptor::DisableScrSaver() { requests->setScreenSaverEnabled(false); }
void OrdaneAdaptor::EmulateInputEvent() { requests->wake(); }
void OrdaneAdaptor::EnableScrSaver() { requests->setScreenSaverEnabled(true); }

void OrdaneAdaptor::SetDpmsState(uint state)
{
    if (inRange(state, "power state"))
        requests->setDpmsState(state);
}

// Widened before multiplying: 4294968 seconds give 4294968000 ms, which would wrap in 32 bits.
void OrdaneAdaptor::SetIdleTimeSec(uint idle) { requests->setIdleTime(qint64(idle) * 1000, "SetIdleTimeSec"); }

void OrdaneAdaptor::SetRotation(uint rotation)
{
    if (inRange(rotation, "rotation"))
        requests->setRotation(rotation);
}

OrdaneProperties::OrdaneProperties(OrdaneRequests* parent) : QDBusAbstractAdaptor(parent), requests(parent) {}

OrdaneProperties::~OrdaneProperties() = default;

QDBusVariant OrdaneProperties::Get(const QString& interface, const QString& name)
{
    requests->getProperty(interface, name);
    // Only a placeholder to satisfy the signature; the requests object answers with the real value
    // later.
    return QDBusVariant();
}

QVariantMap OrdaneProperties::GetAll(const QString& interface)
{
    requests->getAllProperties(interface);
    return QVariantMap();
}

void OrdaneProperties::Set(const QString& interface, const QString& name, const QDBusVariant& value)
{
    // Unwraps the bus variant, so the request carries the plain value.
    requests->setProperty(interface, name, value.variant());
}
