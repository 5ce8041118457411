// What the compositor's bus requests fold into (OrdaneRequests), against
// the compositor one call at a time: sequences of screensaver switches,
// idle times, emulated input, rotations and power states, from every
// screensaver state, leave the same state and the same signals in the same
// order when taken together as when applied one by one; runs of turns and
// switches wait as one entry.
#include "OrdaneRequests.h"
#include "ScreenModel.h"

#include <gtest/gtest.h>

#include <QObject>

#include <algorithm>
#include <climits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace ordanetest;

namespace {

// A target for the requests' update (never run: the test takes them).
class Target : public QObject {
    Q_OBJECT
public slots:
    void update() {}
};

// The calls stored together, then taken and applied as the application
// applies a batch.
Screen together(Screen s, const std::vector<Call>& calls, size_t* entries = nullptr)
{
    Target target;
    OrdaneRequests requests(&target, "update");
    for (const Call& c : calls) {
        switch (c.op) {
        case 'I': requests.setIdleTime(c.value, "SetIdleTimeSec"); break;
        case 'T': requests.setIdleTime(c.value, "IdleTime"); break;
        case 'E': requests.setScreenSaverEnabled(true); break;
        case 'D': requests.setScreenSaverEnabled(false); break;
        case 'W': requests.wake(); break;
        case 'R': requests.setRotation(uint(c.value)); break;
        case 'P': requests.setDpmsState(uint(c.value)); break;
        }
    }
    const OrdaneRequests::Batch batch = requests.take();
    if (entries)
        *entries = batch.entries.size();
    for (const OrdaneRequests::Entry& e : batch.entries) {
        switch (e.kind) {
        case OrdaneRequests::Kind::IdleTime:
            s.setIdleTime(e.idleTimeMs);
            break;
        case OrdaneRequests::Kind::ScreenSaver:
            for (quint64 i = 0; i < e.switches; ++i)
                s.setScreenSaverEnabled((i % 2 == 0) == e.on);
            break;
        case OrdaneRequests::Kind::Wake:
            s.wakeUp();
            break;
        case OrdaneRequests::Kind::Rotation:
            for (quint64 k = 0; k <= e.turns; ++k) {
                uint rotations[2];
                for (int n = 0, count = e.rotationsAt(k, rotations); n < count; ++n)
                    s.setRotation(rotations[n]);
            }
            break;
        case OrdaneRequests::Kind::DpmsState:
            s.power = e.dpmsState;
            break;
        }
    }
    return s;
}

// The screensaver states a sequence may start from, each with the
// rotations 0 and 1, and with the window turned by a start-up rotation of 1
// or 2 (the compositor's still 0).
std::vector<Screen> starts()
{
    std::vector<Screen> out;
    for (const qint64 idle : {qint64(0), qint64(600000)})
        for (const int rotation : {0, 1, -1, -2}) {
            Screen off = rotation < 0 ? Screen::started(uint(-rotation)) : Screen();
            off.idleMs = idle;
            if (rotation >= 0)
                off.rotation = off.window = uint(rotation);
            out.push_back(off);
            if (idle == 0) {
                // Switched on, then the idle time set to 0.
                Screen on = off;
                on.enabled = true;
                out.push_back(on);
                continue;
            }
            Screen counting = off;
            counting.enabled = true;
            out.push_back(counting);
            Screen active = counting;
            active.active = true;
            out.push_back(active);
        }
    return out;
}

} // namespace

// The cases and others, each from every state.
TEST(OrdaneRequests, SequencesLeaveWhatOneCallAtATimeLeaves)
{
    std::vector<std::pair<const char*, std::vector<Call>>> rows = {
        {"switched off, then on", {{'D'}, {'E'}}},
        {"idle times folded around switches", {{'I', 5000}, {'E'}, {'I', 0}, {'E'}, {'I', 1000}}},
        {"on, off, on, off", {{'E'}, {'D'}, {'E'}, {'D'}}},
        {"input, off, input, on", {{'W'}, {'D'}, {'W'}, {'E'}}},
        {"an idle time between inputs", {{'W'}, {'I', 0}, {'W'}, {'I', 600000}, {'E'}}},
        {"turns and their signals", {{'R', 1}, {'R', 0}, {'R', 1}, {'R', 3}, {'R', 2}, {'R', 0}}},
        {"turns around input", {{'R', 1}, {'W'}, {'R', 0}, {'D'}, {'R', 3}}},
        {"turns around power states", {{'R', 1}, {'P', 3}, {'R', 0}, {'P', 0}, {'R', 3}, {'P', 3}}},
        {"a turn after switching on", {{'E'}, {'R', 1}, {'I', 0}, {'R', 2}, {'E'}}},
    };
    // Enable, Disable, an idle time and input in every order.
    for (const qint64 idle : {qint64(0), qint64(600000)}) {
        std::vector<Call> four = {{'D'}, {'E'}, {'I', idle}, {'W'}};
        std::sort(four.begin(), four.end(), [](const Call& a, const Call& b) { return a.op < b.op; });
        do
            rows.push_back({"every order", four});
        while (std::next_permutation(four.begin(), four.end(),
                                     [](const Call& a, const Call& b) { return a.op < b.op; }));
    }
    for (const auto& [name, calls] : rows)
        for (const Screen& start : starts()) {
            Screen expected = start;
            for (const Call& c : calls)
                oneByOne(expected, c);
            EXPECT_EQ(together(start, calls), expected) << name << ": " << describe(calls) << "from " << start;
        }
}

// Rotations after the daemon reported a start-up rotation, which turned
// only the window: pairs and triples that come back to the compositor's
// rotation, alone, followed by a turn, and beside input, switches and power
// states; from a start-up rotation of 1 and of 2, with every screensaver
// state.
TEST(OrdaneRequests, RotationsAfterAStartUpRotationTurnTheWindowAsOneAtATime)
{
    const std::vector<std::pair<const char*, std::vector<Call>>> rows = {
        {"half a turn and back", {{'R', 2}, {'R', 0}}},
        {"back, half a turn and back", {{'R', 0}, {'R', 2}, {'R', 0}}},
        {"half a turn twice and back", {{'R', 2}, {'R', 2}, {'R', 0}}},
        {"half a turn, back, a quarter", {{'R', 2}, {'R', 0}, {'R', 1}}},
        {"half a turn, back, three quarters", {{'R', 2}, {'R', 0}, {'R', 3}}},
        {"half a turn and back beside input", {{'R', 2}, {'W'}, {'R', 0}}},
        {"half a turn and back beside switching off", {{'R', 2}, {'D'}, {'R', 0}}},
        {"half a turn and back beside a power state", {{'R', 2}, {'P', 3}, {'R', 0}}},
        {"back, input, half a turn", {{'R', 0}, {'W'}, {'R', 2}}},
        {"back, switched off, half a turn and back", {{'R', 0}, {'D'}, {'R', 2}, {'R', 0}}},
    };
    for (const auto& [name, calls] : rows)
        for (const Screen& start : starts()) {
            if (start.window == start.rotation)
                continue;
            Screen expected = start;
            for (const Call& c : calls)
                oneByOne(expected, c);
            EXPECT_EQ(together(start, calls), expected) << name << ": " << describe(calls) << "from " << start;
        }
}

// Random sequences of every kind of call: the same as one at a time.
TEST(OrdaneRequests, RandomSequencesLeaveWhatOneCallAtATimeLeaves)
{
    std::mt19937 random(61);
    const Call kinds[] = {{'I', 0},  {'I', 1000}, {'I', 600000}, {'E'}, {'D'}, {'W'},
                          {'R', 0},  {'R', 1},    {'R', 2},      {'R', 3}, {'P', 0}, {'P', 3}};
    const std::vector<Screen> from = starts();
    for (int round = 0; round < 20000; ++round) {
        std::vector<Call> calls(size_t(1 + random() % 12));
        for (Call& c : calls)
            c = kinds[random() % std::size(kinds)];
        const Screen& start = from[random() % from.size()];
        Screen expected = start;
        for (const Call& c : calls)
            oneByOne(expected, c);
        const Screen got = together(start, calls);
        ASSERT_EQ(got, expected) << describe(calls) << "from " << start;
    }
}

// Floods that send a signal per call still wait as one entry (beside the
// power states, which wait as one).
TEST(OrdaneRequests, RunsOfTurnsAndSwitchesWaitAsOneEntry)
{
    std::vector<Call> turns, switches;
    for (int i = 0; i < 2000; ++i) {
        turns.push_back({'R', i % 2});
        turns.push_back({'P', i % 4});
        switches.push_back({i % 2 ? 'E' : 'D'});
    }
    turns.push_back({'P', 3});
    Screen start;
    start.idleMs = 600000;
    start.enabled = start.active = true;
    for (const auto& calls : {turns, switches}) {
        size_t entries = 0;
        Screen expected = start;
        for (const Call& c : calls)
            oneByOne(expected, c);
        EXPECT_EQ(together(start, calls, &entries), expected);
        EXPECT_LE(entries, 2u) << "the turns, and the power state";
    }
}

#include "test_ordane_requests.moc"
