// What the idle screen's messages fold into (SnovalRequests), against the
// application one message at a time: random sequences of calls, the link
// daemon's changes and logo signals and the compositor's turns leave the
// same screen, state and reads of the animation's settings when taken
// together; the runtime's state and its items in every order; logos and
// turns in cycles, long texts; and what waits stays within its bound.
#include "SnovalRequests.h"

#include <gtest/gtest.h>

#include <QObject>

#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The application's screen and state as the messages change them (its
// rebuilds, the logo flag, what the waiting screen shows, the animation
// placed last, the runtime's state and its items).
struct App {
    bool filesUsable = true;
    bool logos = false; // show logos
    bool logoScreen = false;
    QString text;
    // The animation placed last is up: the loading animation of the
    // waiting screen, or the boot animation of the logos.
    bool animation = true;
    QString statusMsg = QStringLiteral("Start");
    bool animationOn = true;
    int zr = 0;
    bool showZr = true;
    // The runtime's state on the screen: the items made, shown, the word.
    bool items = false;
    bool itemsShown = false;
    int word = 0;
    int reads = 0;

    void rebuild()
    {
        if (logos && !filesUsable)
            logos = false;
        logoScreen = logos;
        animation = logos || animationOn;
        if (!logos)
            text = statusMsg;
        items = itemsShown = showZr;
        word = zr;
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
        if (before && on)
            animation = false;
        else if (before && !on)
            rebuild();
    }
    void finished()
    {
        if (!logos)
            return;
        ++reads;
        rebuild();
    }
    void setZr(int status)
    {
        zr = status;
        if (showZr)
            word = status;
    }
    void showItems(bool show)
    {
        showZr = show;
        if (show && !items) {
            items = true;
            word = zr;
        }
        if (items)
            itemsShown = show;
    }
    void apply(const SnovalRequests::Changes& c)
    {
        if (c.hasStatusText)
            statusMsg = c.statusText;
        if (c.hasAnimationEnabled)
            animationOn = c.animationEnabled;
        for (const SnovalRequests::StatusStep& step : c.status) {
            if (step.show)
                showItems(step.value != 0);
            else
                setZr(step.value);
        }
        if (c.hasAnimation)
            setAnimation(c.animation);
        if (c.hasText)
            setText(c.text);
    }
    bool operator==(const App& o) const
    {
        return logos == o.logos && logoScreen == o.logoScreen && animation == o.animation &&
            (logoScreen || text == o.text) && statusMsg == o.statusMsg && animationOn == o.animationOn &&
            zr == o.zr && showZr == o.showZr && items == o.items &&
            (!items || (itemsShown == o.itemsShown && word == o.word));
    }
};

std::ostream& operator<<(std::ostream& out, const App& a)
{
    return out << (a.logoScreen ? "logo screen" : "waiting screen \"" + a.text.toStdString() + "\"")
               << ", animation " << a.animation << ", logos " << a.logos << ", StatusText \""
               << a.statusMsg.toStdString() << "\", AnimationEnabled " << a.animationOn << ", zr " << a.zr
               << ", shown " << a.showZr << ", items " << a.items << " shown " << a.itemsShown << " word "
               << a.word << ", reads " << a.reads;
}

// T SetTextMsg, S StatusText, A/a DisableAnimation/EnableAnimation,
// E/e AnimationEnabled false/true, Z SetZrStatus, R StatusZr, V
// ShowZrStatus (on for odd numbers), N/F ShowLogos on/off, L
// LogosFinished, O OrientationChanged.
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
    case 'Z':
    case 'R': app.setZr(m.n); break;
    case 'V': app.showItems(m.n % 2); break;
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
    case 'R': r.propertiesChanged(melvok, {{QStringLiteral("StatusZr"), m.n}}, {}); break;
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

// The messages stored, taken together and applied, against one at a time
// from `start`; the steps within their bound.
void expectAsOneByOne(const App& start, const std::vector<Message>& messages)
{
    App expected = start;
    for (const Message& m : messages)
        oneByOne(expected, m);
    Target target;
    SnovalRequests requests(&target, "update", 1000);
    for (const Message& m : messages)
        store(requests, m);
    const SnovalRequests::Pending pending = requests.take();
    ASSERT_LE(pending.steps.size(), SnovalRequests::kMaxSteps) << describe(messages);
    for (const SnovalRequests::Step& step : pending.steps)
        ASSERT_LE(step.after.status.size(), SnovalRequests::kMaxStatusSteps) << describe(messages);
    ASSERT_LE(pending.first.status.size(), SnovalRequests::kMaxStatusSteps) << describe(messages);
    App got = start;
    together(got, pending);
    ASSERT_EQ(got, expected) << describe(messages) << " from " << start;
    // The animation's settings read again when one at a time read them
    // (a screen rebuilt for a turn that found the logo files unusable
    // may leave one more read).
    if (start.filesUsable)
        ASSERT_EQ(got.reads > start.reads, expected.reads > start.reads) << describe(messages) << " from " << start;
}

} // namespace

TEST(SnovalRequests, RandomSequencesLeaveWhatOneMessageAtATimeLeaves)
{
    std::mt19937 random(61);
    const char kinds[] = "TSAaEeZRVNFLO";
    for (int round = 0; round < 20000; ++round) {
        App start;
        start.filesUsable = random() % 4 != 0;
        start.logos = random() % 2;
        start.showZr = random() % 2;
        start.rebuild();
        std::vector<Message> messages(size_t(1 + random() % 16));
        for (size_t i = 0; i < messages.size(); ++i)
            messages[i] = {kinds[random() % (sizeof kinds - 1)], int(i + 1)};
        expectAsOneByOne(start, messages);
        if (HasFatalFailure())
            return;
    }
}

// The runtime's state set by calls (Z) and by the link daemon (R), and its
// items switched off and on (V), in every order up to six messages, from
// items shown, hidden, and never made: the same word, items and state. A
// state set while the items are hidden is not shown when they come back.
TEST(SnovalRequests, StatusStatesAndSwitchesInEveryOrder)
{
    struct Start {
        const char* name;
        bool showZr;
        bool hideAfterBuild;
    };
    const Start starts[] = {{"items shown", true, false}, {"items hidden", true, true}, {"no items", false, false}};
    // Switch off, state 4, switch on, state 3 from the link daemon, state 0.
    const Message alphabet[] = {{'V', 0}, {'Z', 4}, {'V', 1}, {'R', 3}, {'Z', 0}};
    for (const Start& st : starts) {
        SCOPED_TRACE(st.name);
        App start;
        start.zr = 2;
        start.showZr = st.showZr;
        start.rebuild();
        if (st.hideAfterBuild)
            start.showItems(false);
        for (size_t length = 1; length <= 6; ++length) {
            std::vector<size_t> digits(length, 0);
            for (;;) {
                std::vector<Message> messages;
                for (size_t d : digits)
                    messages.push_back(alphabet[d]);
                expectAsOneByOne(start, messages);
                if (HasFatalFailure())
                    return;
                size_t i = 0;
                while (i < length && ++digits[i] == std::size(alphabet))
                    digits[i++] = 0;
                if (i == length)
                    break;
            }
        }
    }
}

// Logos on, a turn, logos off (and the end of the sequence, the runtime's
// address) again and again: the steps waiting stay few and the end is what
// one at a time leaves, from the logos and from the waiting screen.
TEST(SnovalRequests, LogosAndTurnsInCycles)
{
    for (const std::string& cycle :
         {std::string("NOF"), std::string("NOFI"), std::string("NOLF"), std::string("ONF"), std::string("NLOF"),
          std::string("NNOF"), std::string("LNOTF"), std::string("FLNO"), std::string("NOZVF")}) {
        for (const bool logos : {false, true}) {
            SCOPED_TRACE(cycle + (logos ? " from the logos" : " from the waiting screen"));
            App start;
            start.logos = logos;
            start.rebuild();
            std::vector<Message> messages;
            for (int i = 0; i < 1000; ++i)
                for (const char k : cycle)
                    messages.push_back({k == 'I' ? 'S' : k, int(messages.size())});
            expectAsOneByOne(start, messages);
        }
    }
    // A long runtime's address each cycle: what waits is the latest few.
    Target target;
    SnovalRequests requests(&target, "update", 1000);
    const QString melvok = QStringLiteral("com.kestrova.melvok");
    const QString address(64 * 1024, QChar('1'));
    for (int i = 0; i < 1000; ++i) {
        requests.propertiesChanged(melvok, {{QStringLiteral("ShowLogos"), true}}, {});
        requests.orientationChanged();
        requests.propertiesChanged(melvok, {{QStringLiteral("ShowLogos"), false}}, {});
        requests.propertiesChanged(melvok, {{QStringLiteral("IpAddrZr"), address + QString::number(i)}}, {});
    }
    const SnovalRequests::Pending pending = requests.take();
    EXPECT_LE(pending.steps.size(), 3u);
    ASSERT_FALSE(pending.steps.empty());
    EXPECT_EQ(pending.steps.back().event, SnovalRequests::Event::LogosOff);
    EXPECT_EQ(pending.steps.back().after.ipAddr, address + QString::number(999));
}

// ShowLogos true while it is true already removes the animation placed
// last: the boot animation of the logos, or the loading animation of a
// waiting screen still up while the logos wait for the end of the
// sequence; a third time changes nothing more.
TEST(SnovalRequests, LogosOnTwice)
{
    struct Case {
        const char* messages;
        bool fromLogos;
    };
    for (const Case& c : {Case{"N", true}, Case{"NN", false}, Case{"NNN", false}, Case{"NTNa", false},
                          Case{"NaNL", false}, Case{"NLN", false}, Case{"NNF", true}, Case{"FNN", true}}) {
        SCOPED_TRACE(std::string(c.messages) + (c.fromLogos ? " from the logos" : " from the waiting screen"));
        App start;
        start.logos = c.fromLogos;
        start.rebuild();
        std::vector<Message> messages;
        for (const char* k = c.messages; *k; ++k)
            messages.push_back({*k, int(messages.size() + 1)});
        expectAsOneByOne(start, messages);
    }
}

// Texts longer than the screen shows are kept cut to what it shows,
// counted once each, the last one's length told.
TEST(SnovalRequests, LongTextsAreKeptCut)
{
    Target target;
    SnovalRequests requests(&target, "update", 1000);
    requests.setText(QString(5000, QChar('x')));
    requests.propertiesChanged(QStringLiteral("com.kestrova.melvok"),
                               {{QStringLiteral("StatusText"), QString(3000, QChar('y'))}}, {});
    requests.setText(QString(1000, QChar('z')));
    const SnovalRequests::Pending pending = requests.take();
    EXPECT_EQ(pending.first.text, QString(1000, QChar('z')));
    EXPECT_EQ(pending.first.statusText, QString(1000, QChar('y')));
    EXPECT_EQ(pending.textsCut, 2);
    EXPECT_EQ(pending.lastCutLength, 3000);
    // What a text takes in its message: one to four bytes a character.
    EXPECT_EQ(SnovalRequests::messageBytes(QStringLiteral("abc")), 3);
    EXPECT_EQ(SnovalRequests::messageBytes(QString::fromUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")), 2 + 3 + 4);
}

// Floods of each event leave few steps.
TEST(SnovalRequests, FloodsOfEventsWaitAsFewSteps)
{
    for (const std::string& flood : {std::string("NF"), std::string("L"), std::string("O"), std::string("NLFO"),
                                     std::string("LN"), std::string("OLNF"), std::string("NOF"),
                                     std::string("NOFL"), std::string("LLOF")}) {
        Target target;
        SnovalRequests requests(&target, "update", 1000);
        for (int i = 0; i < 1000; ++i)
            store(requests, {flood[size_t(i) % flood.size()], i});
        EXPECT_LE(requests.take().steps.size(), SnovalRequests::kMaxSteps) << flood;
    }
}

#include "test_snoval_requests.moc"
