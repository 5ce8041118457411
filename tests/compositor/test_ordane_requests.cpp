// What the compositor's bus requests fold into (OrdaneRequests), against
// the compositor one call at a time: sequences of screensaver switches,
// idle times, emulated input, rotations and power states, from every
// screensaver state, leave the same state and send the same signals and
// answers in the same order (each answer after the signals its call caused,
// before those of the calls after it) when taken together as when applied
// one by one; runs of turns and switches wait as one entry.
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

// The model applied as the application applies a batch, each call's answer
// logged among the signals once it is reported applied.
class ModelApplier : public OrdaneRequests::Applier {
public:
    // seqs: each call's request number, in the order sent.
    ModelApplier(Screen& s, const std::vector<quint64>& seqs) : s(s), seqs(seqs) {}
    void setIdleTime(qint64 ms) override { s.setIdleTime(ms); }
    void setScreenSaverEnabled(bool enabled) override { s.setScreenSaverEnabled(enabled); }
    void wake() override { s.wakeUp(); }
    uint rotation() const override { return s.rotation; }
    void setRotation(uint rotation) override { s.setRotation(rotation); }
    void setDpmsState(uint state) override { s.power = state; }
    void applied(quint64 seq) override
    {
        for (; answered < seqs.size() && seqs[answered] <= seq; ++answered)
            s.sent.push_back(answer(answered));
    }

private:
    Screen& s;
    const std::vector<quint64>& seqs;
    size_t answered = 0;
};

// The calls stored together, then taken and applied as the application
// applies a batch: the state, and the signals and answers in order.
Screen together(Screen s, const std::vector<Call>& calls, size_t* entries = nullptr)
{
    Target target;
    OrdaneRequests requests(&target, "update");
    std::vector<quint64> seqs;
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
        seqs.push_back(requests.received());
    }
    const OrdaneRequests::Batch batch = requests.take();
    if (entries)
        *entries = batch.entries.size();
    ModelApplier to(s, seqs);
    OrdaneRequests::apply(batch, to);
    return s;
}

// The screensaver states a sequence may start from, each with the
// rotations 0 and 1, and with the window turned by a start-up rotation of 1,
// 2 or 3 (the compositor's still 0).
std::vector<Screen> starts()
{
    std::vector<Screen> out;
    for (const qint64 idle : {qint64(0), qint64(600000)})
        for (const int rotation : {0, 1, -1, -2, -3}) {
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
            EXPECT_EQ(together(start, calls), answeredOneByOne(start, calls))
                << name << ": " << describe(calls) << "from " << start;
        }
}

// Rotations after the daemon reported a start-up rotation, which turned
// only the window: pairs and triples that come back to the compositor's
// rotation, alone, followed by a turn, and beside input, switches, idle
// times and power states; from a start-up rotation of 1, 2 and 3, with
// every screensaver state: the state, and the signals and answers in the
// order one call at a time sends them.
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
        // The window turned by a call after the first, whose answer comes
        // after those of the calls before it and after the signal.
        {"back and half a turn", {{'R', 0}, {'R', 2}}},
        {"back, an idle time, half a turn", {{'R', 0}, {'I', 5000}, {'R', 2}}},
        {"back, standby, half a turn", {{'R', 0}, {'P', 1}, {'R', 2}}},
        {"off, back, on, half a turn, off", {{'D'}, {'R', 0}, {'E'}, {'R', 2}, {'D'}}},
        {"back twice, half a turn, back, half a turn", {{'R', 0}, {'R', 0}, {'R', 2}, {'R', 0}, {'R', 2}}},
        {"back, the idle time written, half a turn, a quarter", {{'R', 0}, {'T', 5000}, {'R', 2}, {'R', 1}}},
        {"back, display off, half a turn, display on, back, half a turn",
         {{'R', 0}, {'P', 3}, {'R', 2}, {'P', 0}, {'R', 0}, {'R', 2}}},
    };
    for (const auto& [name, calls] : rows)
        for (const Screen& start : starts()) {
            if (start.window == start.rotation)
                continue;
            EXPECT_EQ(together(start, calls), answeredOneByOne(start, calls))
                << name << ": " << describe(calls) << "from " << start;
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
        ASSERT_EQ(together(start, calls), answeredOneByOne(start, calls)) << describe(calls) << "from " << start;
    }
}

// Floods that send a signal per call still wait as one entry (beside the
// power states, which wait as one); rotations of one orientation between
// power states wait as two (the second rotation asked for, after a power
// state, begins an entry of its own).
TEST(OrdaneRequests, RunsOfTurnsAndSwitchesWaitAsOneEntry)
{
    std::vector<Call> turns, switches, halfTurns;
    for (int i = 0; i < 2000; ++i) {
        turns.push_back({'R', i % 2});
        turns.push_back({'P', i % 4});
        switches.push_back({i % 2 ? 'E' : 'D'});
        halfTurns.push_back({'R', i % 2 ? 2 : 0});
        halfTurns.push_back({'P', i % 4});
    }
    turns.push_back({'P', 3});
    Screen idle;
    idle.idleMs = 600000;
    idle.enabled = idle.active = true;
    const struct {
        const std::vector<Call>& calls;
        size_t entries;
    } rows[] = {{turns, 2}, {switches, 1}, {halfTurns, 3}};
    for (const auto& row : rows)
        for (const Screen& start : {idle, Screen::started(1)}) {
            size_t entries = 0;
            EXPECT_EQ(together(start, row.calls, &entries), answeredOneByOne(start, row.calls));
            EXPECT_LE(entries, row.entries);
        }
}

#include "test_ordane_requests.moc"
