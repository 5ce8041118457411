// The compositor's screensaver, rotation and power state as one call at a
// time changes them, with the signals it sends: what its bus requests must
// leave, however they are taken.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <climits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace ordanetest {

// The output window's screensaver, rotation and power state as the
// compositor changes them one call at a time, with the signals sent.
// `rotation` is the compositor's (the property), `window` the picture's:
// the start-up rotation turns only the window (started()), and the first
// rotation that changes the compositor's turns both.
struct Screen {
    bool enabled = false;
    bool active = false;
    qint64 idleMs = 0;
    uint rotation = 0;
    uint window = 0;
    uint power = 0;
    std::vector<std::string> sent;

    // The daemon reported rotation r at start-up (the compositor's stays 0).
    static Screen started(uint r)
    {
        Screen s;
        s.window = r;
        return s;
    }

    void setIdleTime(qint64 ms) { idleMs = std::clamp<qint64>(ms, 0, INT_MAX); }
    void setScreenSaverEnabled(bool on)
    {
        if (on == enabled)
            return;
        if (!on) {
            enabled = active = false;
            sent.push_back("IdleNotify false");
            return;
        }
        if (idleMs != 0)
            enabled = true;
    }
    void wakeUp()
    {
        if (!active)
            return;
        active = false;
        sent.push_back("IdleNotify false");
    }
    void setRotation(uint r)
    {
        if (r == rotation)
            return;
        if ((r & 1) != (window & 1))
            sent.push_back("OrientationChanged");
        rotation = window = r;
    }
    bool operator==(const Screen& o) const
    {
        return enabled == o.enabled && active == o.active && idleMs == o.idleMs && rotation == o.rotation &&
            window == o.window && power == o.power && sent == o.sent;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Screen& s)
{
    out << "enabled " << s.enabled << ", active " << s.active << ", idle " << s.idleMs << " ms, rotation "
        << s.rotation << ", window " << s.window << ", power " << s.power << ", sent:";
    for (const std::string& x : s.sent)
        out << " [" << x << "]";
    return out;
}

struct Call {
    // I idle time (SetIdleTimeSec, in ms here), T idle time (the property
    // written), E enable, D disable, W input, R rotation, P power state
    char op;
    qint64 value = 0;
};

inline std::string describe(const std::vector<Call>& calls)
{
    std::ostringstream out;
    for (const Call& c : calls) {
        out << c.op;
        if (c.op == 'I' || c.op == 'T' || c.op == 'R' || c.op == 'P')
            out << c.value;
        out << ' ';
    }
    return out.str();
}

inline void oneByOne(Screen& s, const Call& c)
{
    switch (c.op) {
    case 'I':
    case 'T': s.setIdleTime(c.value); break;
    case 'E': s.setScreenSaverEnabled(true); break;
    case 'D': s.setScreenSaverEnabled(false); break;
    case 'W': s.wakeUp(); break;
    case 'R': s.setRotation(uint(c.value)); break;
    case 'P': s.power = uint(c.value); break;
    }
}

// The log's line for the answer of call i.
inline std::string answer(size_t i) { return "answer " + std::to_string(i); }

// One call applied to the model: the signals it caused, then its answer
// (answer i), as a caller sees them one call at a time.
inline std::vector<std::string> sentFor(Screen& s, const Call& c, size_t i)
{
    const size_t before = s.sent.size();
    oneByOne(s, c);
    std::vector<std::string> out(s.sent.begin() + long(before), s.sent.end());
    out.push_back(answer(i));
    return out;
}

// The calls one at a time, each answered after the signals it caused: the
// signals and answers in `sent`, in order.
inline Screen answeredOneByOne(Screen s, const std::vector<Call>& calls)
{
    for (size_t i = 0; i < calls.size(); ++i) {
        oneByOne(s, calls[i]);
        s.sent.push_back(answer(i));
    }
    return s;
}

} // namespace ordanetest
