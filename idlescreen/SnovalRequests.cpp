#include "SnovalRequests.h"

#include <QCoreApplication>
#include <QMetaObject>

void SnovalRequests::Changes::add(const Changes& later)
{
    if (later.hasText) {
        hasText = true;
        text = later.text;
    }
    if (later.hasStatusText) {
        hasStatusText = true;
        statusText = later.statusText;
    }
    if (later.hasAnimation) {
        hasAnimation = true;
        animation = later.animation;
    }
    if (later.hasAnimationEnabled) {
        hasAnimationEnabled = true;
        animationEnabled = later.animationEnabled;
    }
    if (later.hasZrStatus) {
        hasZrStatus = true;
        zrStatus = later.zrStatus;
    }
    if (later.hasIpAddr) {
        hasIpAddr = true;
        ipAddr = later.ipAddr;
    }
    if (later.hasShowZrStatus) {
        hasShowZrStatus = true;
        showZrStatus = later.showZrStatus;
    }
}

SnovalRequests::SnovalRequests(QObject* target, const char* slot, int maxTextChars)
    : target(target), slot(slot), maxTextChars(maxTextChars)
{
}

SnovalRequests::~SnovalRequests() = default;

SnovalRequests::Changes& SnovalRequests::current()
{
    return pending.steps.empty() ? pending.first : pending.steps.back().after;
}

QString SnovalRequests::cut(const QString& text)
{
    if (text.size() <= maxTextChars)
        return text;
    ++pending.textsCut;
    pending.lastCutLength = text.size();
    return text.left(maxTextChars);
}

void SnovalRequests::setText(const QString& text)
{
    const std::lock_guard<std::mutex> hold(lock);
    Changes& c = current();
    c.hasText = true;
    c.text = cut(text);
    askForUpdate();
}

void SnovalRequests::setAnimation(bool on)
{
    const std::lock_guard<std::mutex> hold(lock);
    Changes& c = current();
    c.hasAnimation = true;
    c.animation = on;
    askForUpdate();
}

void SnovalRequests::setZrStatus(int status)
{
    const std::lock_guard<std::mutex> hold(lock);
    Changes& c = current();
    c.hasZrStatus = true;
    c.zrStatus = status;
    askForUpdate();
}

void SnovalRequests::exit()
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.exit = true;
    askForUpdate();
}

void SnovalRequests::propertiesChanged(const QString&, const QVariantMap& changed, const QStringList&)
{
    const std::lock_guard<std::mutex> hold(lock);
    Changes& c = current();
    if (changed.contains(QStringLiteral("StatusText"))) {
        c.hasStatusText = c.hasText = true;
        c.statusText = c.text = cut(changed.value(QStringLiteral("StatusText")).toString());
    } else if (changed.contains(QStringLiteral("AnimationEnabled"))) {
        c.hasAnimationEnabled = c.hasAnimation = true;
        c.animationEnabled = c.animation = changed.value(QStringLiteral("AnimationEnabled")).toBool();
    } else if (changed.contains(QStringLiteral("StatusZr"))) {
        c.hasZrStatus = true;
        c.zrStatus = changed.value(QStringLiteral("StatusZr")).toInt();
    } else if (changed.contains(QStringLiteral("IpAddrZr"))) {
        c.hasIpAddr = true;
        c.ipAddr = changed.value(QStringLiteral("IpAddrZr")).toString();
    } else if (changed.contains(QStringLiteral("ShowZrStatus"))) {
        c.hasShowZrStatus = true;
        c.showZrStatus = changed.value(QStringLiteral("ShowZrStatus")).toBool();
    } else if (changed.contains(QStringLiteral("ShowLogos"))) {
        addLogos(changed.value(QStringLiteral("ShowLogos")).toBool() ? Logos::On : Logos::Off);
    } else {
        return;
    }
    askForUpdate();
}

void SnovalRequests::logosFinished()
{
    const std::lock_guard<std::mutex> hold(lock);
    addLogos(Logos::Finished);
    askForUpdate();
}

void SnovalRequests::orientationChanged()
{
    const std::lock_guard<std::mutex> hold(lock);
    pending.orientation = true;
    askForUpdate();
}

void SnovalRequests::addLogos(Logos logos)
{
    // The GUI thread takes each step in turn (logos on: shown at the end of
    // the sequence; off: the waiting screen at once, when they were on; the
    // end of the sequence: the logos, when on). Folded away here:
    std::vector<Step>& steps = pending.steps;
    while (!steps.empty()) {
        const Logos last = steps.back().logos;
        // The same again, or an end after the logos went off: no change.
        if ((last == logos && logos != Logos::Finished) || (last == Logos::Off && logos == Logos::Finished))
            return;
        // An end followed by another end or by "off": the screen it would
        // build is replaced at once; what came after it counts before it.
        if (last == Logos::Finished) {
            const Changes after = steps.back().after;
            steps.pop_back();
            current().add(after);
            continue;
        }
        // "On" followed by "off" or an end rebuilds the screen for sure:
        // nothing before "on" shows but the state it left.
        if (last == Logos::On && steps.size() > 1) {
            Step on = steps.back();
            steps.pop_back();
            for (const Step& s : steps)
                pending.first.add(s.after);
            steps.clear();
            steps.push_back(on);
        }
        break;
    }
    steps.push_back({logos, Changes()});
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
