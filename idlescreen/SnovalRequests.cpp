#include "SnovalRequests.h"

#include <QMetaObject>

#include <algorithm>
#include <optional>

std::vector<SnovalRequests::StatusStep> SnovalRequests::foldStatus(const std::vector<StatusStep>& steps)
{
    // Until the items are shown for the first time in these steps, whether
    // they exist and are shown depends on the screen: a state set before
    // they are hidden is written when they were shown, one set after is not
    // (only the last of each counts). Once shown, they exist and the rest
    // depends on these steps alone: the word written last while they were
    // shown, the state set last, the switch set last.
    std::vector<StatusStep> out;
    const StatusStep hide{true, 0};
    const StatusStep show{true, 1};
    size_t i = 0;
    std::optional<int> beforeHidden, afterHidden;
    bool hidden = false;
    for (; i < steps.size() && !(steps[i].show && steps[i].value); ++i) {
        if (steps[i].show)
            hidden = true;
        else
            (hidden ? afterHidden : beforeHidden) = steps[i].value;
    }
    if (beforeHidden)
        out.push_back({false, *beforeHidden});
    if (hidden)
        out.push_back(hide);
    if (afterHidden)
        out.push_back({false, *afterHidden});
    if (i == steps.size())
        return out;
    out.push_back(show);
    bool shown = true;
    std::optional<int> written, last;
    for (++i; i < steps.size(); ++i) {
        if (steps[i].show) {
            shown = steps[i].value != 0;
            continue;
        }
        last = steps[i].value;
        if (shown)
            written = last;
    }
    bool nowShown = true;
    if (written)
        out.push_back({false, *written});
    if (last && last != written) {
        // Set while hidden after the last word written (a different one).
        out.push_back(hide);
        out.push_back({false, *last});
        nowShown = false;
    }
    if (shown != nowShown)
        out.push_back(shown ? show : hide);
    return out;
}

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
    if (later.hasIpAddr) {
        hasIpAddr = true;
        ipAddr = later.ipAddr;
    }
    if (!later.status.empty()) {
        status.insert(status.end(), later.status.begin(), later.status.end());
        status = foldStatus(status);
    }
}

bool SnovalRequests::Changes::empty() const
{
    return !hasText && !hasStatusText && !hasAnimation && !hasAnimationEnabled && !hasIpAddr && status.empty();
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

SnovalRequests::Cut SnovalRequests::cutText(const QString& text, int maxChars)
{
    Cut c;
    const QChar* d = text.constData();
    const int units = text.size();
    int end = units;
    for (int i = 0; i < units; ++i) {
        // A character beyond the 16 bits is a pair of units.
        if (d[i].isHighSurrogate() && i + 1 < units && d[i + 1].isLowSurrogate())
            ++i;
        if (++c.characters == maxChars)
            end = i + 1;
    }
    c.text = c.characters > maxChars ? text.left(end) : text;
    return c;
}

void SnovalRequests::keep(QString& into, const Cut& cut)
{
    into = cut.text;
    if (cut.characters <= maxTextChars)
        return;
    ++pending.textsCut;
    pending.lastCutLength = cut.characters;
}

qint64 SnovalRequests::messageBytes(const QString& text)
{
    qint64 bytes = 0;
    for (const QChar c : text) {
        const ushort u = c.unicode();
        // A surrogate is half of a character of four bytes.
        bytes += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return bytes;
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
    // What waits: the call's message, which its answer holds until the
    // screen has applied it, and the text the screen will show (measured
    // before the lock is taken). A message larger than all that may wait
    // takes all of the room of the large calls (it waits alone there).
    const Cut shown = cutText(text, maxTextChars);
    const qint64 room = Limits().waitingBytes - kMessageBytes;
    const qint64 kept = messageBytes(text) + 2 * qint64(shown.text.size());
    change("SetTextMsg", std::min(kept, room), [&] {
        Changes& c = current();
        c.hasText = true;
        keep(c.text, shown);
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
        c.status.push_back({false, status});
        c.status = foldStatus(c.status);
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
    const QLatin1String k(key);
    const QVariant value = changed.value(k);
    if (k == QLatin1String("ShowLogos")) {
        storeEvent("PropertiesChanged", value.toBool() ? Event::LogosOn : Event::LogosOff);
        return;
    }
    const Cut shown = k == QLatin1String("StatusText") ? cutText(value.toString(), maxTextChars) : Cut();
    change("PropertiesChanged", 0, [&] {
        Changes& c = current();
        if (k == QLatin1String("StatusText")) {
            c.hasStatusText = c.hasText = true;
            keep(c.text, shown);
            c.statusText = c.text;
        } else if (k == QLatin1String("AnimationEnabled")) {
            c.hasAnimationEnabled = c.hasAnimation = true;
            c.animationEnabled = c.animation = value.toBool();
        } else if (k == QLatin1String("IpAddrZr")) {
            c.hasIpAddr = true;
            c.ipAddr = value.toString();
        } else {
            const bool show = k == QLatin1String("ShowZrStatus");
            c.status.push_back({show, show ? int(value.toBool()) : value.toInt()});
            c.status = foldStatus(c.status);
        }
    });
}

void SnovalRequests::logosFinished() { storeEvent("LogosFinished", Event::LogosFinished); }

void SnovalRequests::orientationChanged() { storeEvent("OrientationChanged", Event::Turned); }

namespace {

using Event = SnovalRequests::Event;
using Pending = SnovalRequests::Pending;

// What came before step `on` (logos switched on, then a rebuild) counts by
// the state it left only: it goes into the first changes, with whether an
// end of the sequence among it read the animation's settings, for either
// logo state the GUI thread starts from (a turn reads nothing).
void foldBefore(Pending& p, size_t on)
{
    for (const bool shown : {true, false}) {
        bool logos = shown;
        bool reads = false;
        for (size_t i = 0; i < on; ++i) {
            const Event e = p.steps[i].event;
            if (e == Event::LogosOn)
                logos = true;
            else if (e == Event::LogosOff)
                logos = false;
            else if (e == Event::LogosFinished && logos)
                reads = true;
        }
        (shown ? p.readsIfShown : p.readsIfHidden) |= reads;
    }
    for (size_t i = 0; i < on; ++i)
        p.first.add(p.steps[i].after);
    p.steps.erase(p.steps.begin(), p.steps.begin() + long(on));
}

// The changes before step i.
SnovalRequests::Changes& before(Pending& p, size_t i) { return i == 0 ? p.first : p.steps[i - 1].after; }

// Steps i and i + 1 as one step of the first's event: the second does
// nothing after the first, or what the screen shows between them is
// replaced by a later rebuild.
void merge(Pending& p, size_t i)
{
    p.steps[i].after.add(p.steps[i + 1].after);
    p.steps.erase(p.steps.begin() + long(i) + 1);
}

bool foldsAway(const std::vector<SnovalRequests::Step>& steps, size_t i)
{
    const Event a = steps[i].event;
    const Event b = steps[i + 1].event;
    const bool third = i + 2 < steps.size();
    const Event c = third ? steps[i + 2].event : a;
    // Without logos, off and the end of the sequence do nothing.
    if (a == Event::LogosOff && (b == Event::LogosOff || b == Event::LogosFinished))
        return true;
    // Two ends of the sequence with nothing between, or followed by
    // another, off or a turn: with logos the second and the event after it
    // rebuild the screen, without all of them do nothing (the first may
    // find the logo files unusable: the waiting screen then stays up with
    // what came after it).
    if (a == Event::LogosFinished && b == Event::LogosFinished &&
        (steps[i].after.empty() || (third && c != Event::LogosOn)))
        return true;
    // On a third time: the second removed the animation already, and
    // nothing places one while the logos are on.
    return a == Event::LogosOn && b == Event::LogosOn && third && c == Event::LogosOn;
}

// The steps the GUI thread takes in turn (logos on: shown at the end of the
// sequence, the animation placed last removed when they were on already;
// off: the waiting screen at once, when they were on; the end of the
// sequence: the logos anew, when on; a turn: the screen rebuilt at the new
// size), with `e` added and folded (see SnovalRequests.h).
void addEvent(Pending& p, Event e)
{
    std::vector<SnovalRequests::Step>& steps = p.steps;
    // The later turn rebuilds the screen: an earlier one is left out, the
    // changes after it go before it.
    if (e == Event::Turned)
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].event == Event::Turned) {
                before(p, i).add(steps[i].after);
                steps.erase(steps.begin() + long(i));
                break;
            }
    steps.push_back({e, SnovalRequests::Changes()});
    for (size_t i = 0; i + 1 < steps.size();) {
        if (foldsAway(steps, i)) {
            // Logos on a third time goes into the second.
            merge(p, steps[i].event == Event::LogosOn ? i + 1 : i);
            i = 0;
        } else {
            ++i;
        }
    }
    // Logos on followed by a rebuild (off, the end of the sequence or a
    // turn): what came before counts only by the state it left.
    for (size_t i = steps.size() - 1; i-- > 1;)
        if (steps[i].event == Event::LogosOn && steps[i + 1].event != Event::LogosOn) {
            foldBefore(p, i);
            break;
        }
}

} // namespace

void SnovalRequests::storeEvent(const char* what, Event e)
{
    request(what, 0, [&](bool mayAdd) {
        Pending next = pending;
        addEvent(next, e);
        if (next.steps.size() <= pending.steps.size()) {
            pending = std::move(next);
            return Stored::Folded;
        }
        // A step more waits: an entry of the bound of requests.
        if (!mayAdd || next.steps.size() > kMaxSteps)
            return Stored::Refused;
        pending = std::move(next);
        return Stored::Added;
    });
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
