// The keyboard widget: key layout, pages and shift, key texts, touch, repeat,
// style sheet and what ends up on screen.
#include "BlockingFileAt.h"
#include "FifoAt.h"
#include "KeyboardHost.h"
#include "TestSupport.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QGridLayout>
#include <QSet>
#include <QTest>
#include <QTouchDevice>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>

using namespace klavro_test;

namespace {

struct KeyRow {
    const char* name;
    const char* letters;
    const char* numbers1;
    const char* numbers2;
    int row, column, rowSpan, columnSpan;
    bool special;
};

// The key layout: texts of the letters page and the two number pages, and the
// place in the grid.
const KeyRow keyRows[] = {
    {"Bnt0", "q", "1", "\u20ac", 0, 0, 1, 1, false},
    {"Bnt1", "w", "2", "\u00a3", 0, 1, 1, 1, false},
    {"Bnt2", "e", "3", "$", 0, 2, 1, 1, false},
    {"Bnt3", "r", "4", "\u00a5", 0, 3, 1, 1, false},
    {"Bnt4", "t", "5", "\u00b5", 0, 4, 1, 1, false},
    {"Bnt5", "y", "6", "\u00a7", 0, 5, 1, 1, false},
    {"Bnt6", "u", "7", "<", 0, 6, 1, 1, false},
    {"Bnt7", "i", "8", ">", 0, 7, 1, 1, false},
    {"Bnt8", "o", "9", "[", 0, 8, 1, 1, false},
    {"Bnt9", "p", "0", "]", 0, 9, 1, 1, false},
    {"Bnt10", "a", "*", "\u00b0", 1, 0, 1, 1, false},
    {"Bnt11", "s", "#", "^", 1, 1, 1, 1, false},
    {"Bnt12", "d", "+", "|", 1, 2, 1, 1, false},
    {"Bnt13", "f", "-", "_", 1, 3, 1, 1, false},
    {"Bnt14", "g", "=", "{", 1, 4, 1, 1, false},
    {"Bnt15", "h", "(", "}", 1, 5, 1, 1, false},
    {"Bnt16", "j", ")", "!", 1, 6, 1, 1, false},
    {"Bnt17", "k", "\"", "?", 1, 7, 1, 1, false},
    {"Bnt18", "l", "~", "`", 1, 8, 1, 1, false},
    {"Bnt19", "z", "@", "\u00b4", 2, 1, 1, 1, false},
    {"Bnt20", "x", "&&", "%", 2, 2, 1, 1, false},
    {"Bnt21", "c", "/", "\u2030", 2, 3, 1, 1, false},
    {"Bnt22", "v", "\\", "\u2211", 2, 4, 1, 1, false},
    {"Bnt23", "b", "'", "\u2205", 2, 5, 1, 1, false},
    {"Bnt24", "n", ":", "\u00b7", 2, 6, 1, 1, false},
    {"Bnt25", "m", ";", "\u00b1", 2, 7, 1, 1, false},
    {"BtnBackspace", "\u21d0", "\u21d0", "\u21d0", 2, 8, 1, 1, true},
    {"BtnDot", ".", ".", ".", 3, 1, 1, 1, false},
    {"BtnComma", ",", ",", ",", 3, 6, 1, 1, false},
    {"BtnHide", "\u25bc", "\u25bc", "\u25bc", 3, 0, 1, 1, true},
    {"BtnSpace", "", "", "", 3, 2, 1, 4, true},
    {"BtnNumbers", "?123", "ABC", "ABC", 3, 7, 1, 1, true},
    {"BtnEnter", "\u21b5", "\u21b5", "\u21b5", 1, 9, 2, 1, true},
    {"BtnShift", "\u21e7", "1/2", "2/2", 2, 0, 1, 1, true},
    {"BtnCursorRight", "\u2192", "\u2192", "\u2192", 3, 9, 1, 1, true},
    {"BtnCursorLeft", "\u2190", "\u2190", "\u2190", 3, 8, 1, 1, true},
};

enum class Page { Letters, Shifted, Numbers1, Numbers2 };

const char* pageName(Page p)
{
    switch (p) {
    case Page::Letters:
        return "letters";
    case Page::Shifted:
        return "shifted letters";
    case Page::Numbers1:
        return "numbers 1";
    case Page::Numbers2:
        return "numbers 2";
    }
    return "?";
}

// What a button reads on a page.
QString label(const KeyRow& k, Page p)
{
    switch (p) {
    case Page::Letters:
        return QString::fromUtf8(k.letters);
    case Page::Shifted:
        return k.special ? QString::fromUtf8(k.letters) : QString::fromUtf8(k.letters).toUpper();
    case Page::Numbers1:
        return QString::fromUtf8(k.numbers1);
    case Page::Numbers2:
        return QString::fromUtf8(k.numbers2);
    }
    return {};
}

// What a key sends on a page; empty for the page keys.
std::string sent(const KeyRow& k, Page p)
{
    const std::string name = k.name;
    if (name == "BtnSpace")
        return " ";
    if (name == "BtnBackspace")
        return "KEY_BACKSPACE";
    if (name == "BtnCursorRight")
        return "KEY_RIGHT";
    if (name == "BtnCursorLeft")
        return "KEY_LEFT";
    if (name == "BtnEnter")
        return "KEY_ENTER";
    if (name == "BtnHide")
        return "KEY_HIDE";
    if (name == "BtnShift" || name == "BtnNumbers")
        return "";
    QString text = label(k, p);
    if (text == QLatin1String("&&"))
        text = QStringLiteral("&");
    return text.toStdString();
}

// Clicks that lead from a fresh keyboard to the page.
QStringList pathTo(Page p)
{
    switch (p) {
    case Page::Letters:
        return {};
    case Page::Shifted:
        return {"BtnShift"};
    case Page::Numbers1:
        return {"BtnNumbers"};
    case Page::Numbers2:
        return {"BtnNumbers", "BtnShift"};
    }
    return {};
}

const Page allPages[] = {Page::Letters, Page::Shifted, Page::Numbers1, Page::Numbers2};

QSet<QRgb> colours(const QImage& img)
{
    QSet<QRgb> set;
    for (int y = 0; y < img.height(); y += 2)
        for (int x = 0; x < img.width(); x += 2)
            set.insert(img.pixel(x, y));
    return set;
}

class KeyboardWidget : public KeyboardHost {
protected:
    QGridLayout* grid() const { return qobject_cast<QGridLayout*>(keyboardWidget()->layout()); }
    std::string labels(Page p) const
    {
        std::string out;
        for (const KeyRow& k : keyRows) {
            const QString have = button(k.name)->text();
            const QString want = label(k, p);
            if (have != want)
                out += std::string(k.name) + " reads \"" + have.toStdString() + "\", not \"" + want.toStdString() +
                       "\"; ";
        }
        return out;
    }
};

} // namespace

TEST_F(KeyboardWidget, LayoutTable)
{
    showKeyboard();
    QWidget* kb = keyboardWidget();
    EXPECT_TRUE(kb->testAttribute(Qt::WA_AcceptTouchEvents));
    EXPECT_TRUE(kb->sizePolicy().hasHeightForWidth());
    QGridLayout* g = grid();
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->spacing(), 2);
    EXPECT_EQ(g->contentsMargins(), QMargins(0, 0, 0, 0));
    ASSERT_EQ(g->count(), int(std::size(keyRows)));
    EXPECT_EQ(kb->findChildren<QPushButton*>().size(), int(std::size(keyRows)));

    for (int i = 0; i < g->count(); ++i) {
        const KeyRow& k = keyRows[i];
        SCOPED_TRACE(k.name);
        auto* b = qobject_cast<QPushButton*>(g->itemAt(i)->widget());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->objectName(), k.name);
        EXPECT_EQ(b->parentWidget(), kb);
        int row, column, rowSpan, columnSpan;
        g->getItemPosition(i, &row, &column, &rowSpan, &columnSpan);
        EXPECT_EQ(row, k.row);
        EXPECT_EQ(column, k.column);
        EXPECT_EQ(rowSpan, k.rowSpan);
        EXPECT_EQ(columnSpan, k.columnSpan);
        EXPECT_EQ(g->itemAt(i)->alignment(), Qt::Alignment());
        EXPECT_EQ(b->text(), QString::fromUtf8(k.letters));
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(b->minimumSize(), QSize(15, 15));
        EXPECT_TRUE(b->sizePolicy().hasHeightForWidth());
        EXPECT_TRUE(b->autoRepeat());
        EXPECT_EQ(b->autoRepeatDelay(), 660);
        EXPECT_EQ(b->autoRepeatInterval(), 25);
    }
}

// Every key on every page: what it reads and what it sends.
TEST_F(KeyboardWidget, EveryKeyOnEveryPage)
{
    for (Page p : allPages) {
        SCOPED_TRACE(pageName(p));
        showKeyboard();
        clickAll(pathTo(p));
        rec.keys.clear();
        EXPECT_EQ(labels(p), "");
        for (const KeyRow& k : keyRows) {
            const std::string name = k.name;
            if (name == "BtnShift" || name == "BtnNumbers" || name == "BtnHide")
                continue;
            rec.keys.clear();
            click(k.name);
            EXPECT_EQ(rec.keys, std::vector<std::string>{sent(k, p)}) << k.name;
        }
        // The page keys send nothing.
        rec.keys.clear();
        clickAll({"BtnShift", "BtnShift", "BtnNumbers", "BtnNumbers"});
        EXPECT_TRUE(rec.keys.empty());
        click("BtnHide");
        EXPECT_EQ(rec.keys, std::vector<std::string>{"KEY_HIDE"});
        delete keyboardWidget();
    }
}

TEST_F(KeyboardWidget, ShiftStaysUntilToggled)
{
    showKeyboard();
    clickAll({"Bnt0", "BtnShift", "Bnt0", "Bnt10", "BtnDot", "BtnShift", "Bnt0"});
    EXPECT_EQ(rec.keys, (std::vector<std::string>{"q", "Q", "A", ".", "q"}));
    EXPECT_EQ(labels(Page::Letters), "");
}

TEST_F(KeyboardWidget, PageSwitching)
{
    showKeyboard();
    // Numbers: ampersand; second page: percent; back to letters without shift.
    clickAll({"BtnShift", "BtnNumbers", "Bnt20", "BtnShift", "Bnt20"});
    EXPECT_EQ(labels(Page::Numbers2), "");
    clickAll({"BtnNumbers", "Bnt20"});
    EXPECT_EQ(rec.keys, (std::vector<std::string>{"&", "%", "x"}));
    EXPECT_EQ(labels(Page::Letters), "");

    // The second page is kept while the letters are shown.
    rec.keys.clear();
    clickAll({"BtnNumbers", "Bnt0"});
    EXPECT_EQ(labels(Page::Numbers2), "");
    clickAll({"BtnShift", "Bnt0"});
    EXPECT_EQ(labels(Page::Numbers1), "");
    clickAll({"BtnNumbers", "BtnNumbers"});
    EXPECT_EQ(labels(Page::Numbers1), "");
    EXPECT_EQ(rec.keys, (std::vector<std::string>{"\u20ac", "1"}));
}

TEST_F(KeyboardWidget, NumbersKeyFullOnTallDesktop)
{
    ASSERT_GT(QApplication::desktop()->height(), 399);
    showKeyboard();
    EXPECT_EQ(button("BtnNumbers")->text(), "?123");
    click("BtnNumbers");
    EXPECT_EQ(button("BtnNumbers")->text(), "ABC");
}

// Run by ctest under a 800 x 399 screen (KeyboardSmallDesktop).
TEST_F(KeyboardWidget, SmallDesktopNumbersKeyShortened)
{
    if (QApplication::desktop()->height() > 399)
        GTEST_SKIP() << "needs a desktop at most 399 pixels high (ctest KeyboardSmallDesktop runs it)";
    showKeyboard();
    EXPECT_EQ(button("BtnNumbers")->text(), "?1");
    click("BtnNumbers");
    EXPECT_EQ(button("BtnNumbers")->text(), "AB");
    EXPECT_EQ(button("Bnt0")->text(), "1");
    click("BtnShift");
    EXPECT_EQ(button("BtnNumbers")->text(), "AB");
    click("BtnNumbers");
    EXPECT_EQ(button("BtnNumbers")->text(), "?1");
    EXPECT_TRUE(rec.keys.empty());
}

// ---- touch -------------------------------------------------------------

struct TouchCase {
    const char* what;
    // Steps: "press N key", "move N key", "release N key", "off N" (move of
    // point N to a place without a key), "lift-off N" (release there).
    std::vector<std::string> steps;
    std::vector<std::string> keys;
};

class KeyboardTouch : public KeyboardWidget {
protected:
    // Positions of the points still down, for the stationary ones.
    std::map<int, QPoint> down;

    void step(const std::string& s)
    {
        std::istringstream in(s);
        std::string verb, key;
        int id = 0;
        in >> verb >> id >> key;
        QPoint pos;
        if (verb == "off" || verb == "lift-off")
            pos = QPoint(window->width() / 2, 5); // above the keys, in the host window
        else
            pos = centre(QString::fromStdString(key));
        auto seq = QTest::touchEvent(window.get(), touchScreen());
        for (const auto& [other, at] : down)
            if (other != id)
                seq.stationary(other);
        if (verb == "press") {
            seq.press(id, pos, window.get());
            down[id] = pos;
        } else if (verb == "move" || verb == "off") {
            seq.move(id, pos, window.get());
            down[id] = pos;
        } else {
            seq.release(id, pos, window.get());
            down.erase(id);
        }
        seq.commit();
    }

    void showKeyboardAboveGap()
    {
        // The host has a strip without keys above the keyboard.
        layout->insertSpacing(0, 40);
        showKeyboard();
        ASSERT_TRUE(tvx::test::waitFor([&] {
            QApplication::processEvents();
            return keyboardWidget()->y() >= 40;
        }));
    }
};

TEST_F(KeyboardTouch, Cases)
{
    const TouchCase cases[] = {
        {"tap", {"press 0 Bnt10", "release 0 Bnt10"}, {"a"}},
        {"slide to another key and lift: nothing", {"press 0 Bnt10", "move 0 Bnt11", "release 0 Bnt11"}, {}},
        {"slide off and back on", {"press 0 Bnt10", "move 0 Bnt11", "move 0 Bnt10", "release 0 Bnt10"}, {"a"}},
        {"a point without a key is ignored", {"press 0 Bnt10", "off 0", "lift-off 0"}, {"a"}},
        {"moves on the key itself", {"press 0 Bnt10", "move 0 Bnt10", "release 0 Bnt10"}, {"a"}},
        {"second finger takes over", {"press 0 Bnt10", "press 1 Bnt11", "release 0 Bnt10", "release 1 Bnt11"},
         {"a", "s"}},
        {"second finger after sliding away", {"press 0 Bnt10", "move 0 Bnt12", "press 1 Bnt11", "release 1 Bnt11",
                                              "release 0 Bnt12"},
         {"s"}},
        {"moves of the first finger no longer count",
         {"press 0 Bnt10", "press 1 Bnt11", "move 0 Bnt12", "release 1 Bnt11", "release 0 Bnt12"},
         {"a", "s"}},
        {"second finger on the same key", {"press 0 Bnt10", "press 1 Bnt10", "release 1 Bnt10", "release 0 Bnt10"},
         {"a"}},
        {"shift by touch", {"press 0 BtnShift", "release 0 BtnShift", "press 0 Bnt0", "release 0 Bnt0"}, {"Q"}},
    };
    showKeyboardAboveGap();
    for (const TouchCase& c : cases) {
        SCOPED_TRACE(c.what);
        rec.keys.clear();
        down.clear();
        for (const std::string& s : c.steps)
            step(s);
        EXPECT_EQ(rec.keys, c.keys);
        for (QPushButton* b : keyboardWidget()->findChildren<QPushButton*>())
            EXPECT_FALSE(b->isDown()) << b->objectName().toStdString();
        if (c.keys == std::vector<std::string>{"Q"})
            click("BtnShift");
    }
}

TEST_F(KeyboardTouch, HeldKeyRepeats)
{
    showKeyboard();
    const qint64 pressed = rec.clock.elapsed();
    step("press 0 Bnt10");
    ASSERT_TRUE(tvx::test::waitFor([&] {
        QApplication::processEvents();
        return rec.keys.size() >= 8;
    }));
    const size_t before = rec.keys.size();
    step("release 0 Bnt10");
    ASSERT_EQ(rec.keys.size(), before + 1);
    for (const std::string& k : rec.keys)
        EXPECT_EQ(k, "a");
    EXPECT_FALSE(button("Bnt10")->isDown());
    // Repeats never come sooner than set (coarse timers may fire 5 % early).
    EXPECT_GE(rec.times[0] - pressed, 620);
    const double gap = double(rec.times[before - 1] - rec.times[0]) / double(before - 1);
    EXPECT_GE(gap, 23.0);
}

TEST_F(KeyboardTouch, CancelReleasesWithoutClick)
{
    showKeyboard();
    step("press 0 Bnt10");
    ASSERT_TRUE(button("Bnt10")->isDown());
    QWidget* kb = keyboardWidget();
    QTouchEvent cancel(QEvent::TouchCancel, touchScreen());
    QApplication::sendEvent(kb, &cancel);
    EXPECT_TRUE(cancel.isAccepted());
    EXPECT_FALSE(button("Bnt10")->isDown());
    EXPECT_TRUE(rec.keys.empty());

    // The next touch starts afresh.
    down.clear();
    step("press 0 Bnt11");
    step("release 0 Bnt11");
    EXPECT_EQ(rec.keys, std::vector<std::string>{"s"});
}

// ---- look --------------------------------------------------------------

TEST_F(KeyboardWidget, StyleSheetAbsent)
{
    ::unlink("/usr/share/klavro/dark.qss");
    showKeyboard();
    EXPECT_EQ(keyboardWidget()->styleSheet(), QString());
    EXPECT_TRUE(messages().contains(
        QStringLiteral("Failed to load application's stylesheet from \"/usr/share/klavro/dark.qss\"")))
        << messages().join('\n').toStdString();
    click("Bnt0");
    EXPECT_EQ(rec.keys, std::vector<std::string>{"q"});
}

// What sits at the style sheet's path but is not a regular file the
// keyboard reads whole: not waited on, not read; the keyboard keeps the
// default look and works.
struct UnreadableStyleSheet {
    const char* name;
    // 0 FIFO, 1 link to a FIFO, 2 folder, 3 larger than the limit, 4 a
    // regular file whose read waits (a reader held in it is let go, so that
    // a keyboard that waited fails on its style instead of hanging)
    int kind;
};

class KeyboardStyleSheet : public KeyboardWidget, public ::testing::WithParamInterface<UnreadableStyleSheet> {};

TEST_P(KeyboardStyleSheet, NotARegularFileOrTooLarge)
{
    const std::string path = "/usr/share/klavro/dark.qss";
    ::unlink(path.c_str());
    std::unique_ptr<tvx::test::FifoAt> fifo;
    std::unique_ptr<tvx::test::BlockingFileAt> blocking;
    switch (GetParam().kind) {
    case 0: fifo = std::make_unique<tvx::test::FifoAt>(path); break;
    case 1: fifo = std::make_unique<tvx::test::FifoAt>("/usr/share/klavro/fifo", path); break;
    case 2: ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); break;
    case 4:
        blocking = std::make_unique<tvx::test::BlockingFileAt>(path, true);
        ASSERT_TRUE(blocking->ok()) << "neither tracefs nor /proc/kmsg";
        break;
    default: {
        std::ofstream f(path, std::ios::binary);
        const std::string rule = "QPushButton { background-color: rgb(200, 30, 30); }\n";
        // One byte more than the 1 MiB the keyboard reads.
        f << rule << std::string((size_t(1) << 20) + 1 - rule.size(), ' ');
    }
    }
    if (fifo)
        ASSERT_TRUE(fifo->ok());
    showKeyboard();
    EXPECT_EQ(keyboardWidget()->styleSheet(), QString());
    EXPECT_TRUE(messages().contains(
        QStringLiteral("Failed to load application's stylesheet from \"/usr/share/klavro/dark.qss\"")))
        << messages().join('\n').toStdString();
    click("Bnt0");
    EXPECT_EQ(rec.keys, std::vector<std::string>{"q"});
    fifo.reset();
    blocking.reset();
    ::rmdir(path.c_str());
    ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, KeyboardStyleSheet,
                         ::testing::Values(UnreadableStyleSheet{"Fifo", 0}, UnreadableStyleSheet{"LinkToAFifo", 1},
                                           UnreadableStyleSheet{"Folder", 2}, UnreadableStyleSheet{"TooLarge", 3},
                                           UnreadableStyleSheet{"ReadWaits", 4}),
                         [](const ::testing::TestParamInfo<UnreadableStyleSheet>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(KeyboardWidget, StyleSheetPresent)
{
    const std::string applied = "QPushButton { background-color: rgb(20, 30, 40); color: white; border: none; }\n"
                                "QPushButton#Bnt0 { background-color: rgb(200, 30, 30); } /* \u00e9t\u00e9 */\n";
    const std::string afterZero = "QPushButton { background-color: rgb(0, 255, 0); }\n";
    {
        std::ofstream f("/usr/share/klavro/dark.qss", std::ios::binary);
        f << applied << '\0' << afterZero;
    }
    showKeyboard();
    ::unlink("/usr/share/klavro/dark.qss");
    EXPECT_EQ(keyboardWidget()->styleSheet(), QString::fromStdString(applied));
    EXPECT_FALSE(messages().join('\n').contains("stylesheet"));

    // On screen: the key named in the style sheet has its own colour.
    const QImage shot = screenshot();
    auto colourOf = [&](const char* name) {
        QPushButton* b = button(name);
        return QColor(shot.pixel(b->mapTo(window.get(), QPoint(3, 3)))).name().toStdString();
    };
    EXPECT_EQ(colourOf("Bnt0"), "#c81e1e");
    EXPECT_EQ(colourOf("Bnt1"), "#141e28");
    EXPECT_EQ(colourOf("BtnEnter"), "#141e28");
}

TEST_F(KeyboardWidget, ScreenshotsOfThePages)
{
    showKeyboard();
    QDir().mkpath(QStringLiteral(TVX_BUILD_DIR "/tests/keyboard"));
    std::vector<QImage> shots;
    std::vector<QImage> firstKey;
    const Page pages[] = {Page::Letters, Page::Numbers1, Page::Numbers2};
    const QStringList clicks[] = {{}, {"BtnNumbers"}, {"BtnShift"}};
    for (int i = 0; i < 3; ++i) {
        clickAll(clicks[i]);
        EXPECT_EQ(labels(pages[i]), "");
        const QImage shot = screenshot();
        ASSERT_FALSE(shot.isNull());
        EXPECT_GT(colours(shot).size(), 10) << pageName(pages[i]) << ": the screenshot is nearly uniform";
        shot.save(QStringLiteral(TVX_BUILD_DIR "/tests/keyboard/keyboard-page%1.png").arg(i + 1));
        shots.push_back(shot);
        QPushButton* b = button("Bnt0");
        firstKey.push_back(shot.copy(QRect(b->mapTo(window.get(), QPoint(0, 0)), b->size())));
    }
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) {
            EXPECT_NE(shots[i], shots[j]) << pageName(pages[i]) << " and " << pageName(pages[j]);
            EXPECT_NE(firstKey[i], firstKey[j]) << "the first key looks the same on " << pageName(pages[i])
                                                 << " and " << pageName(pages[j]);
        }
}

// Held, the hide key repeats and hides the keyboard under the finger; the
// lift still reaches the key and ends the repeat.
TEST_F(KeyboardTouch, HeldHideKeyStopsAtTheLift)
{
    showKeyboard();
    step("press 0 BtnHide");
    ASSERT_TRUE(tvx::test::waitFor([&] {
        QApplication::processEvents();
        return rec.keys.size() >= 2;
    }));
    EXPECT_FALSE(kbd->isVisible());
    step("release 0 BtnHide");
    EXPECT_FALSE(button("BtnHide")->isDown());
    const size_t after = rec.keys.size();
    for (const std::string& k : rec.keys)
        EXPECT_EQ(k, "KEY_HIDE");
    // No repeat is left running: a click elsewhere is the next key.
    kbd->showInputPanel();
    click("Bnt0");
    ASSERT_EQ(rec.keys.size(), after + 1);
    EXPECT_EQ(rec.keys.back(), "q");
}
