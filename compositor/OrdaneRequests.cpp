#include "OrdaneRequests.h"

#include <QDBusVariant>
#include <QVariantMap>

#include <algorithm>

namespace {

const char* const kProperties[] = {"DpmsState", "IdleTime", "Ready", "Rotation", "ScrSaverState", "ScreenHeight",
                                   "ScreenWidth"};

bool isProperty(const QString& name)
{
    return std::any_of(std::begin(kProperties), std::end(kProperties),
                       [&](const char* p) { return name == QLatin1String(p); });
}

// A name a caller gave, as an error text repeats it: no name of the bus is
// longer than 255 characters, and a longer one is cut there rather than
// copied whole into the answer.
QString shown(const QString& name)
{
    constexpr int kNameMax = 255;
    return name.size() <= kNameMax ? name : name.left(kNameMax) + QStringLiteral("...");
}

} // namespace

OrdaneRequests::OrdaneRequests(QObject* target, const char* slot, Limits limits)
    : BusRequests(target, slot, "Ordane", limits)
{
    // The start: taken by the application's first update once it has
    // started (see the header).
    request("start", 0, [](bool) { return Stored::Folded; });
}

OrdaneRequests::~OrdaneRequests() = default;

int OrdaneRequests::lastChangeable(std::initializer_list<Kind> over, bool overLoneSwitchOff) const
{
    for (int i = int(pending.size()) - 1; i >= 0; --i) {
        const Entry& e = pending[size_t(i)];
        // Nothing depends on the power state.
        const bool skipped = e.kind == Kind::DpmsState || std::find(over.begin(), over.end(), e.kind) != over.end() ||
            (overLoneSwitchOff && e.kind == Kind::ScreenSaver && !e.on && e.switches == 1);
        if (skipped)
            continue;
        return mayChange(e.seq) ? i : -1;
    }
    return -1;
}

int OrdaneRequests::lastOf(Kind kind) const
{
    for (int i = int(pending.size()) - 1; i >= 0; --i)
        if (pending[size_t(i)].kind == kind)
            return mayChange(pending[size_t(i)].seq) ? i : -1;
    return -1;
}

bool OrdaneRequests::quietAfter(size_t index) const
{
    for (size_t i = index + 1; i < pending.size(); ++i) {
        const Entry& e = pending[i];
        if (e.kind != Kind::IdleTime && e.kind != Kind::DpmsState &&
            !(e.kind == Kind::ScreenSaver && e.on && e.switches == 1))
            return false;
    }
    return true;
}

OrdaneRequests::Stored OrdaneRequests::add(bool mayAdd, const Entry& entry)
{
    if (!mayAdd)
        return Stored::Refused;
    pending.push_back(entry);
    pending.back().seq = sequence();
    return Stored::Added;
}

void OrdaneRequests::setIdleTime(qint64 ms, const char* what)
{
    request(what, 8, [&](bool mayAdd) {
        // The last idle time, unless a switch that turns the screensaver
        // on came after it (input and switching off take no idle time).
        const int i = lastChangeable({Kind::Wake, Kind::Rotation}, true);
        if (i >= 0 && pending[size_t(i)].kind == Kind::IdleTime) {
            pending[size_t(i)].idleTimeMs = ms;
            return Stored::Folded;
        }
        Entry e;
        e.kind = Kind::IdleTime;
        e.idleTimeMs = ms;
        return add(mayAdd, e);
    });
}

void OrdaneRequests::setScreenSaverEnabled(bool enabled)
{
    request(enabled ? "EnableScrSaver" : "DisableScrSaver", 0, [&](bool mayAdd) {
        if (!pending.empty() && pending.back().kind == Kind::ScreenSaver && mayChange(pending.back().seq)) {
            Entry& e = pending.back();
            if (e.lastSwitch() == enabled)
                return Stored::Folded;
            if (!mayAdd)
                return Stored::Refused;
            ++e.switches;
            e.later.push_back(sequence());
            return Stored::Added;
        }
        // The same switch again changes nothing, also after requests that
        // leave the switch and (turning it on) the idle time as they were.
        const int i = enabled ? lastChangeable({Kind::Rotation, Kind::Wake})
                              : lastChangeable({Kind::IdleTime, Kind::Wake, Kind::Rotation});
        if (i >= 0 && pending[size_t(i)].kind == Kind::ScreenSaver && pending[size_t(i)].lastSwitch() == enabled)
            return Stored::Folded;
        Entry e;
        e.kind = Kind::ScreenSaver;
        e.on = enabled;
        return add(mayAdd, e);
    });
}

void OrdaneRequests::wake()
{
    request("EmulateInputEvent", 0, [&](bool mayAdd) {
        // After input, or with the screensaver switched off, input restarts
        // nothing and ends nothing.
        const int i = lastChangeable({Kind::IdleTime, Kind::Rotation});
        if (i >= 0 && (pending[size_t(i)].kind == Kind::Wake ||
                       (pending[size_t(i)].kind == Kind::ScreenSaver && !pending[size_t(i)].lastSwitch())))
            return Stored::Folded;
        Entry e;
        e.kind = Kind::Wake;
        return add(mayAdd, e);
    });
}

OrdaneRequests::Entry OrdaneRequests::rotationEntry(uint rotation)
{
    Entry e;
    e.kind = Kind::Rotation;
    e.first = e.last = e.asked = rotation;
    return e;
}

void OrdaneRequests::setRotation(uint rotation)
{
    request("SetRotation", 4, [&](bool mayAdd) {
        // Into the last rotation waiting when nothing after it sends a
        // signal: the first rotation that changes anything may turn the
        // window (and signal), whatever its orientation.
        const int i = lastOf(Kind::Rotation);
        if (i >= 0 && quietAfter(size_t(i))) {
            Entry& e = pending[size_t(i)];
            if ((rotation & 1) != (e.last & 1)) {
                if (!mayAdd)
                    return Stored::Refused;
                ++e.turns;
                if (e.turns % 2 == 1)
                    e.other = rotation;
                e.last = rotation;
                e.later.push_back(sequence());
                return Stored::Added;
            }
            // The first call of the first step that asks for the other
            // rotation of its orientation may be the one that turns the
            // window, and the calls before it are answered before that
            // (apply()): it joins the entry only when no entry follows,
            // whose calls would then be answered before their effects.
            const bool firstOfOther = e.turns == 0 && e.bothAt == 0 && rotation != e.asked;
            if (!firstOfOther || size_t(i) + 1 == pending.size()) {
                if (e.turns == 0) {
                    if (firstOfOther)
                        e.bothAt = sequence();
                    e.first = rotation;
                }
                e.last = rotation;
                return Stored::Folded;
            }
        }
        return add(mayAdd, rotationEntry(rotation));
    });
}

void OrdaneRequests::setDpmsState(uint state)
{
    request("SetDpmsState", 4, [&](bool mayAdd) {
        const int i = lastOf(Kind::DpmsState);
        if (i >= 0) {
            pending[size_t(i)].dpmsState = state;
            return Stored::Folded;
        }
        Entry e;
        e.kind = Kind::DpmsState;
        e.dpmsState = state;
        return add(mayAdd, e);
    });
}

void OrdaneRequests::refuseArguments(const QString& text) { refuse(QDBusError::InvalidArgs, text); }

bool OrdaneRequests::interfaceMatches(const QString& interface)
{
    if (interface.isEmpty() || interface == QLatin1String(kInterface))
        return true;
    refuse(QDBusError::UnknownInterface,
           QStringLiteral("Interface %1 was not found in object %2").arg(shown(interface), message().path()));
    return false;
}

QVariant OrdaneRequests::value(const State& s, const QString& name) const
{
    if (name == QLatin1String("DpmsState"))
        return s.dpmsState;
    if (name == QLatin1String("IdleTime"))
        return s.idleTime;
    if (name == QLatin1String("Ready"))
        return s.ready;
    if (name == QLatin1String("Rotation"))
        return s.rotation;
    if (name == QLatin1String("ScrSaverState"))
        return s.scrSaverState;
    if (name == QLatin1String("ScreenHeight"))
        return s.screenHeight;
    return s.screenWidth;
}

void OrdaneRequests::getProperty(const QString& interface, const QString& name)
{
    if (!interfaceMatches(interface))
        return;
    if (!isProperty(name)) {
        // As the toolkit answers: without an interface named, the one of
        // an unknown property is not found.
        if (interface.isEmpty())
            refuse(QDBusError::UnknownInterface,
                   QStringLiteral("Interface  was not found in object %1").arg(message().path()));
        else
            refuse(QDBusError::UnknownProperty,
                   QStringLiteral("Property %1.%2 was not found in object %3")
                       .arg(shown(interface), shown(name), message().path()));
        return;
    }
    read(interface.size() + name.size(), [this, name](QDBusMessage& reply) {
        reply.setArguments({QVariant::fromValue(QDBusVariant(value(published, name)))});
    });
}

void OrdaneRequests::getAllProperties(const QString& interface)
{
    if (!interfaceMatches(interface))
        return;
    read(interface.size(), [this](QDBusMessage& reply) {
        QVariantMap all;
        for (const char* p : kProperties)
            all.insert(QLatin1String(p), value(published, QLatin1String(p)));
        reply.setArguments({all});
    });
}

void OrdaneRequests::setProperty(const QString& interface, const QString& name, const QVariant& value)
{
    if (!interfaceMatches(interface))
        return;
    const QString full = shown(interface) + (interface.isEmpty() ? "" : ".") + shown(name);
    if (name != QLatin1String("IdleTime")) {
        if (isProperty(name))
            refuse(QDBusError::PropertyReadOnly, QStringLiteral("Property %1 is read-only").arg(full));
        else
            refuse(QDBusError::UnknownProperty,
                   QStringLiteral("Property %1 was not found in object %2").arg(full, message().path()));
        return;
    }
    // As the toolkit writes a property: converted, or refused.
    QVariant ms = value;
    if (!ms.convert(QMetaType::UInt)) {
        refuse(QDBusError::InternalError, QStringLiteral("Internal error"));
        return;
    }
    setIdleTime(qint64(ms.toUInt()), "IdleTime");
}

void OrdaneRequests::apply(const Batch& batch, Applier& to)
{
    for (size_t i = 0; i < batch.entries.size(); ++i) {
        const Entry& e = batch.entries[i];
        switch (e.kind) {
        case Kind::IdleTime:
            to.setIdleTime(e.idleTimeMs);
            break;
        case Kind::ScreenSaver:
            // Each switch answered before the next.
            for (quint64 n = 0; n < e.switches; ++n) {
                to.setScreenSaverEnabled((n % 2 == 0) == e.on);
                if (n + 1 < e.switches)
                    to.applied(batch.through(i, n));
            }
            break;
        case Kind::Wake:
            to.wake();
            break;
        case Kind::Rotation:
            for (quint64 k = 0; k <= e.turns; ++k) {
                // The compositor at the rotation asked for first: the calls
                // that asked for it again change nothing, and the first
                // that asked for the other one of its orientation turns the
                // window (the first call of any later step does).
                if (k == 0 && e.bothAt != 0 && to.rotation() == e.asked)
                    to.applied(e.bothAt - 1);
                uint rotations[2];
                for (int n = 0, count = e.rotationsAt(k, rotations); n < count; ++n)
                    to.setRotation(rotations[n]);
                if (k < e.turns)
                    to.applied(batch.through(i, k));
            }
            break;
        case Kind::DpmsState:
            to.setDpmsState(e.dpmsState);
            break;
        }
        to.applied(batch.through(i));
    }
    to.applied(batch.end);
}

OrdaneRequests::Batch OrdaneRequests::take()
{
    Batch batch;
    batch.end = BusRequests::take([&] { batch.entries.swap(pending); });
    return batch;
}

void OrdaneRequests::applied(quint64 seq, const State& state)
{
    done(seq, [&] { published = state; });
}

OrdaneRequests::State OrdaneRequests::state() const
{
    const std::lock_guard<std::mutex> hold(lock());
    return published;
}

void OrdaneRequests::publish(const State& state)
{
    const std::lock_guard<std::mutex> hold(lock());
    published = state;
}
