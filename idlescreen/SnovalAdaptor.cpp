/*
 * Hands each bus call on to the SnovalRequests object that owns this adaptor, where it waits until
 * the GUI thread applies it; no request is held here.
 */
#include "SnovalAdaptor.h"

#include "SnovalRequests.h"

SnovalAdaptor::SnovalAdaptor(SnovalRequests* parent) : QDBusAbstractAdaptor(parent), requests(parent)
{
    setAutoRelaySignals(true);
}

SnovalAdaptor::~SnovalAdaptor() = default;

void SnovalAdaptor::DisableAnimation() { requests->setAnimation(false); }

void SnovalAdaptor::EnableAnimation() { requests->setAnimation(true); }

void SnovalAdaptor::Exit() { requests->exit(); }

void SnovalAdaptor::SetZrStatus(int status) { requests->setZrStatus(status); }

void SnovalAdaptor::SetTextMsg(const QString& msg) { requests->setText(msg); }
