#include "OrdaneAdaptor.h"

#include "OrdaneApp.h"
#include "OrdaneRequests.h"

#include <QDBusConnection>
#include <QDBusError>

OrdaneAdaptor::OrdaneAdaptor(OrdaneRequests* parent) : QDBusAbstractAdaptor(parent), requests(parent)
{
    setAutoRelaySignals(true);
}

OrdaneAdaptor::~OrdaneAdaptor() = default;

uint OrdaneAdaptor::dpmsState() const { return requests->state().dpmsState; }
uint OrdaneAdaptor::idleTime() const { return requests->state().idleTime; }
void OrdaneAdaptor::setIdleTime(uint value) { requests->setIdleTime(qint64(value)); }
bool OrdaneAdaptor::ready() const { return requests->state().ready; }
uint OrdaneAdaptor::rotation() const { return requests->state().rotation; }
bool OrdaneAdaptor::scrSaverState() const { return requests->state().scrSaverState; }
uint OrdaneAdaptor::screenHeight() const { return requests->state().screenHeight; }
uint OrdaneAdaptor::screenWidth() const { return requests->state().screenWidth; }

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

void OrdaneAdaptor::DisableScrSaver() { requests->setScreenSaverEnabled(false); }
void OrdaneAdaptor::EmulateInputEvent() { requests->wake(); }
void OrdaneAdaptor::EnableScrSaver() { requests->setScreenSaverEnabled(true); }

void OrdaneAdaptor::SetDpmsState(uint state, const QDBusMessage& msg)
{
    if (inRange(state, "power state", msg))
        requests->setDpmsState(state);
}

void OrdaneAdaptor::SetIdleTimeSec(uint idle) { requests->setIdleTime(qint64(idle) * 1000); }

void OrdaneAdaptor::SetRotation(uint rotation, const QDBusMessage& msg)
{
    if (inRange(rotation, "rotation", msg))
        requests->setRotation(rotation);
}
