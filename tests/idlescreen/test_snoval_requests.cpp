// What the idle screen's messages fold into (SnovalRequests), against the
// application one message at a time: random sequences of calls, the link
// daemon's changes and logo signals and the compositor's turns leave the
// same screen, state and reads of the animation's settings when taken
// together, and what waits stays within its bound.
#include "SnovalRequests.h"

#include <gtest/gtest.h>

#include <QObject>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The application's screen and state as the messages change them (its
// rebuilds, the logo flag, what the waiting screen shows).
struct App {
    bool filesUsable = true;
    bool logos = false; // show logos
    bool logoScreen = false;
    QString text;
    bool animation = true;
    QString statusMsg = QStringLiteral("Start");
    bool animationOn = true;
    int zr = 0;
    bool showZr = true;
    int reads = 0;

    void rebuild()
    {
        if (logos && !filesUsable)
            logos = false;
        logoScreen = logos;
        if (!logos) {
            text = statusMsg;
            animation = animationOn;
        }
    }
    void setText(const QString& t)
    {
        if (!logos)
            text = t;
    }
    void setAnimation(bool on)
    {
        if (!logos)
            animation = on;
    }
    void logosOn(bool on)
    {
        const bool before = logos;
        logos = on;
        if (before && !on)
            rebuild();
    }
    void finished()
    {
        if (!logos)
            return;
        ++reads;
        rebuild();
    }
    void apply(const SnovalRequests::Changes& c)
    {
        if (c.hasStatusText)
            statusMsg = c.statusText;
        if (c.hasAnimationEnabled)
            animationOn = c.animationEnabled;
        if (c.hasShowZrStatus)
            showZr = c.showZrStatus;
        if (c.hasZrStatus)
            zr = c.zrStatus;
        if (c.hasAnimation)
            setAnimation(c.animation);
        if (c.hasText)
            setText(c.text);
    }
    bool operator==(const App& o) const
    {
        return logos == o.logos && logoScreen == o.logoScreen && (logoScreen || (text == o.text && animation == o.animation)) &&
            statusMsg == o.statusMsg && animationOn == o.animationOn && zr == o.zr && showZr == o.showZr;
    }
};

std::ostream& operator<<(std::ostream& out, const App& a)
{
    return out << (a.logoScreen ? "logo screen" : "waiting screen \"" + a.text.toStdString() + "\"")
               << ", animation " << a.animation << ", logos " << a.logos << ", StatusText \""
               << a.statusMsg.toStdString() << "\", AnimationEnabled " << a.animationOn << ", zr " << a.zr
               << ", shown " << a.showZr << ", reads " << a.reads;
}

// T SetTextMsg, S StatusText, A/a DisableAnimation/EnableAnimation,
// E/e AnimationEnabled false/true, Z SetZrStatus, V ShowZrStatus, N/F
// ShowLogos on/off, L LogosFinished, O OrientationChanged.
struct Message {
    char kind;
    int n;
};

void oneByOne(App& app, const Message& m)
{
    const QString t = QString::number(m.n);
    switch (m.kind) {
    case 'T': app.setText(t); break;
    case 'S':
        app.statusMsg = t;
        app.setText(t);
        break;
    case 'A':
    case 'a': app.setAnimation(m.kind == 'a'); break;
    case 'E':
    case 'e':
        app.animationOn = m.kind == 'e';
        app.setAnimation(m.kind == 'e');
        break;
    case 'Z': app.zr = m.n; break;
    case 'V': app.showZr = m.n % 2; break;
    case 'N':
    case 'F': app.logosOn(m.kind == 'N'); break;
    case 'L': app.finished(); break;
    case 'O': app.rebuild(); break;
    }
}

class Target : public QObject {
    Q_OBJECT
public slots:
    void update() {}
};

void store(SnovalRequests& r, const Message& m)
{
    const QString t = QString::number(m.n);
    const QString melvok = QStringLiteral("com.kestrova.melvok");
    switch (m.kind) {
    case 'T': r.setText(t); break;
    case 'S': r.propertiesChanged(melvok, {{QStringLiteral("StatusText"), t}}, {}); break;
    case 'A':
    case 'a': r.setAnimation(m.kind == 'a'); break;
    case 'E':
    case 'e': r.propertiesChanged(melvok, {{QStringLiteral("AnimationEnabled"), m.kind == 'e'}}, {}); break;
    case 'Z': r.setZrStatus(m.n); break;
    case 'V': r.propertiesChanged(melvok, {{QStringLiteral("ShowZrStatus"), m.n % 2 == 1}}, {}); break;
    case 'N':
    case 'F': r.propertiesChanged(melvok, {{QStringLiteral("ShowLogos"), m.kind == 'N'}}, {}); break;
    case 'L': r.logosFinished(); break;
    case 'O': r.orientationChanged(); break;
    }
}

// As the application applies what it takes.
void together(App& app, const SnovalRequests::Pending& p)
{
    if (app.logos ? p.readsIfShown : p.readsIfHidden)
        ++app.reads;
    app.apply(p.first);
    for (const SnovalRequests::Step& step : p.steps) {
        switch (step.event) {
        case SnovalRequests::Event::LogosOn: app.logosOn(true); break;
        case SnovalRequests::Event::LogosOff: app.logosOn(false); break;
        case SnovalRequests::Event::LogosFinished: app.finished(); break;
        case SnovalRequests::Event::Turned: app.rebuild(); break;
        }
        app.apply(step.after);
    }
}

std::string describe(const std::vector<Message>& ms)
{
    std::string out;
    for (const Message& m : ms)
        out += m.kind;
    return out;
}

} // namespace

TEST(SnovalRequests, RandomSequencesLeaveWhatOneMessageAtATimeLeaves)
{
    std::mt19937 random(61);
    const char kinds[] = "TSAaEeZVNFLO";
    for (int round = 0; round < 20000; ++round) {
        App start;
        start.filesUsable = random() % 4 != 0;
        start.logos = random() % 2;
        start.rebuild();
        std::vector<Message> messages(size_t(1 + random() % 16));
        for (size_t i = 0; i < messages.size(); ++i)
            messages[i] = {kinds[random() % (sizeof kinds - 1)], int(i + 1)};
        App expected = start;
        for (const Message& m : messages)
            oneByOne(expected, m);
        Target target;
        SnovalRequests requests(&target, "update", 1000);
        for (const Message& m : messages)
            store(requests, m);
        const SnovalRequests::Pending pending = requests.take();
        ASSERT_LE(pending.steps.size(), SnovalRequests::kMaxSteps) << describe(messages);
        App got = start;
        together(got, pending);
        ASSERT_EQ(got, expected) << describe(messages) << " from " << start;
        // The animation's settings read again when one at a time read them
        // (a screen rebuilt for a turn that found the logo files unusable
        // may leave one more read).
        if (start.filesUsable)
            ASSERT_EQ(got.reads > start.reads, expected.reads > start.reads) << describe(messages) << " from " << start;
    }
}

// Floods of each event leave few steps.
TEST(SnovalRequests, FloodsOfEventsWaitAsFewSteps)
{
    for (const std::string& flood : {std::string("NF"), std::string("L"), std::string("O"), std::string("NLFO"),
                                     std::string("LN"), std::string("OLNF")}) {
        Target target;
        SnovalRequests requests(&target, "update", 1000);
        for (int i = 0; i < 1000; ++i)
            store(requests, {flood[size_t(i) % flood.size()], i});
        EXPECT_LE(requests.take().steps.size(), SnovalRequests::kMaxSteps) << flood;
    }
}

#include "test_snoval_requests.moc"
