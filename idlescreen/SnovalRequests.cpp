#include "SnovalRequests.h"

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
    : BusRequests(target, slot, "Snoval"), maxTextChars(maxTextChars)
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

template <typename Change>
void SnovalRequests::change(const char* what, qint64 bytes, Change apply)
{
    request(what, bytes, [&](bool) {
        apply();
        return Stored::Folded;
    });
}

void SnovalRequests::setText(const QString& text)
{
    // A character takes up to three bytes in the message.
    change("SetTextMsg", qint64(text.size()) * 3, [&] {
        Changes& c = current();
        c.hasText = true;
        c.text = cut(text);
    });
}

void SnovalRequests::setAnimation(bool on)
{
    change(on ? "EnableAnimation" : "DisableAnimation", 0, [&] {
        Changes& c = current();
        c.hasAnimation = true;
        c.animation = on;
    });
}

void SnovalRequests::setZrStatus(int status)
{
    change("SetZrStatus", 4, [&] {
        Changes& c = current();
        c.hasZrStatus = true;
        c.zrStatus = status;
    });
}

void SnovalRequests::exit()
{
    change("Exit", 0, [&] { pending.exit = true; });
}

void SnovalRequests::propertiesChanged(const QString&, const QVariantMap& changed, const QStringList&)
{
    const char* const keys[] = {"StatusText", "AnimationEnabled", "StatusZr", "IpAddrZr", "ShowZrStatus", "ShowLogos"};
    const char* key = nullptr;
    for (const char* k : keys)
        if (changed.contains(QLatin1String(k))) {
            key = k;
            break;
        }
    if (!key)
        return;
    const QVariant value = changed.value(QLatin1String(key));
    change("PropertiesChanged", 0, [&] {
        Changes& c = current();
        const QLatin1String k(key);
        if (k == QLatin1String("StatusText")) {
            c.hasStatusText = c.hasText = true;
            c.statusText = c.text = cut(value.toString());
        } else if (k == QLatin1String("AnimationEnabled")) {
            c.hasAnimationEnabled = c.hasAnimation = true;
            c.animationEnabled = c.animation = value.toBool();
        } else if (k == QLatin1String("StatusZr")) {
            c.hasZrStatus = true;
            c.zrStatus = value.toInt();
        } else if (k == QLatin1String("IpAddrZr")) {
            c.hasIpAddr = true;
            c.ipAddr = value.toString();
        } else if (k == QLatin1String("ShowZrStatus")) {
            c.hasShowZrStatus = true;
            c.showZrStatus = value.toBool();
        } else {
            addEvent(value.toBool() ? Event::LogosOn : Event::LogosOff);
        }
    });
}

void SnovalRequests::logosFinished()
{
    change("LogosFinished", 0, [&] { addEvent(Event::LogosFinished); });
}

void SnovalRequests::orientationChanged()
{
    change("OrientationChanged", 0, [&] { addEvent(Event::Turned); });
}

void SnovalRequests::addEvent(Event event)
{
    // The GUI thread takes each step in turn (logos on: shown at the end of
    // the sequence; off: the waiting screen at once, when they were on; the
    // end of the sequence: the logos, when on; a turn: the screen rebuilt
    // at the new size). Folded away here (see SnovalRequests.h):
    std::vector<Step>& steps = pending.steps;
    if (event == Event::Turned) {
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].event == Event::Turned) {
                const Changes after = steps[i].after;
                steps.erase(steps.begin() + long(i));
                (i == 0 ? pending.first : steps[i - 1].after).add(after);
                break;
            }
        steps.push_back({event, Changes()});
        return;
    }
    if (!steps.empty()) {
        const Event last = steps.back().event;
        if (last == event || (last == Event::LogosOff && event == Event::LogosFinished))
            return;
    }
    steps.push_back({event, Changes()});
    const size_t n = steps.size();
    if (n > 2 && steps[n - 2].event == Event::LogosOn && event != Event::LogosOn)
        foldBefore(n - 2);
}

void SnovalRequests::foldBefore(size_t on)
{
    // Whether an end of the sequence before "on" found the logos on, for
    // either state the GUI thread starts from (a turn reads nothing).
    for (const bool shown : {true, false}) {
        bool logos = shown;
        bool reads = false;
        for (size_t i = 0; i < on; ++i) {
            const Event e = pending.steps[i].event;
            if (e == Event::LogosOn)
                logos = true;
            else if (e == Event::LogosOff)
                logos = false;
            else if (e == Event::LogosFinished && logos)
                reads = true;
        }
        (shown ? pending.readsIfShown : pending.readsIfHidden) |= reads;
    }
    for (size_t i = 0; i < on; ++i)
        pending.first.add(pending.steps[i].after);
    pending.steps.erase(pending.steps.begin(), pending.steps.begin() + long(on));
}

SnovalRequests::Pending SnovalRequests::take()
{
    Pending taken;
    const quint64 end = BusRequests::take([&] {
        taken = pending;
        pending = Pending();
    });
    taken.end = end;
    return taken;
}

void SnovalRequests::applied(quint64 end, QObject* quit)
{
    done(end, nullptr, quit, "quit");
}
