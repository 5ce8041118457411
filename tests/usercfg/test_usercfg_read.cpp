// Reading the user configuration file.
#include "UserCfgFixture.h"

#include "core/Log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace usercfg;
using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

// Feeds configuration texts to a parser that is already running and checks what arrives in the
// key, LED and favourites lists, in the parameter map, in the two callbacks and in the log.
// Reading starts the parser on one file in a temporary folder; its read() writes the text to a
// second file and passes that to readCfg(), and the results are then inspected through the shared
// Panel members. Tables of file contents build a new Reading for each row, because lists, values
// and flags would otherwise carry over from one row to the next.
constexpr uint64_t kMinus(uint64_t n) { return ~n + 1; } // -n as a 64-bit position

// A started parser whose file is then replaced by the text given.
struct Reading {
    // The handlers are installed before init(), so calls made during start-up land in the
    // recorders too; they are cleared afterwards so that a test counts just its own readings. The
    // handlers capture this, so a Reading must stay where it was built and not be copied or moved.
    explicit Reading(const std::string& model = "4QXA74", std::vector<Entry> daemonCfg = {})
        : p(model, std::move(daemonCfg))
    {
        p.parser->setReadHandlers([this](uint8_t r) { rotations.push_back(r); }, [this] { ++userHwCalls; });
        p.parser->init(file());
        rotations.clear();
        userHwCalls = 0;
    }
    std::string file() const { return dir.file("qxaconfig.xml"); }
    // With isDefault true the values count as stored and stay unmodified; with false they are
    // treated as an import and marked modified. The parser's own path remains file(), which is the
    // name its messages carry.
    bool read(const std::string& text, bool isDefault = true)
    {
        tvx::test::writeFile(other, text);
        return p.parser->readCfg(other, isDefault);
    }

    TempDir dir;
    // Built from dir, so it has to be declared after it.
    std::string other = dir.file("other.xml");
    Panel p;
    std::vector<uint8_t> rotations;
    int userHwCalls = 0;
};

TEST(ReadKeys, SecondKeyOnlyGivesTwoKeys)
{
    Reading r;
    ASSERT_TRUE(r.read(cfgText({{"Key2", "KeyA"}})));
    auto keys = userKeys(r.p.dev->getTouchKeys());
    ASSERT_EQ(keys.size(), 2u);
    // A number is an index into the list: Key2 alone needs two elements, and the gap before it is
    // filled with a key that has no name, no text and position 0.
    EXPECT_EQ(keys[0], (KeyState{"", 0, "", false, 0}));
    EXPECT_EQ(keys[1], (KeyState{"Key2", 0, "KEYA", true, 0}));
    EXPECT_TRUE(r.p.dev->getTouchKeys()->fakeKbdUser);
    // The flag belongs to one holder: text on a touch key does not set it for the serial keys.
    EXPECT_FALSE(r.p.dev->getSerialKeys()->fakeKbdUser);
    const auto out = entriesOf(r.p.parser->renderCfg());
    // The filler becomes explicit on saving: a key without text is written as Bit, together with
    // its position.
    EXPECT_EQ(valueOf(out, "Key1"), "Bit");
    EXPECT_EQ(valueOf(out, "Key1_Position"), "0");
    EXPECT_EQ(valueOf(out, "Key2"), "KEYA");
    // One call for the whole reading; a refused file causes none, as FailuresChangeNothing checks.
    EXPECT_EQ(r.userHwCalls, 1);
}

TEST(ReadKeys, EntriesTable)
{
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::vector<KeyState> touch;
        std::vector<KeyState> serial;
        std::vector<uint64_t> leds;
        std::vector<std::string> logged; // lines (with level) expected
        bool quiet;                      // no warning or error at all
    };
    // Lists are indexed by the number in the ID, whatever the document order: SLed3=5 followed by
    // SLed1=2 gives {2, 0, 5}. 255 is the highest number taken; 256 adds nothing and logs a
    // warning. Bit leaves a text set earlier alone, so a, b, Bit ends with b. Positions wrap to 64
    // bits: -5 and 18446744073709551611 are the same value, as 2^64 - 5 shows. Key1_SerialPosition
    // still makes the list one key long, although it is then reported as an unknown parameter.
    const Case cases[] = {
        {"SkippedSilently", {{"Key0", "A"}, {"KeyX", "A"}, {"Key", "A"}, {"Key_Position", "3"}, {"SKey0", "A"},
                             {"SLed", "1"}, {"SLedX", "1"}, {"SLed0", "4"}, {"", "x"}},
         {}, {}, {}, {}, true},
        {"HugeNumber", {{"Key99999999999", "A"}}, {}, {}, {}, {"[warning]Invalid key id found: 99999999999\n"}, false},
        {"AboveByteRange", {{"Key256", "A"}, {"SKey2000000000", "A"}, {"SLed300", "1"}, {"SKey256_Position", "1"}},
         {}, {}, {},
         {"[warning]Invalid key id found: 256\n", "[warning]Invalid key id found: 2000000000\n",
          "[warning]Invalid key id found: 300\n"},
         false},
        {"LeadingZeros", {{"Key03", "k"}}, {{"", 0, "", false, 0}, {"", 0, "", false, 0}, {"Key03", 0, "k", true, 0}},
         {}, {}, {}, true},
        {"BitKeepsEmptyName", {{"Key1", "Bit"}, {"Key1_Position", "12"}}, {{"", 12, "", false, 0}}, {}, {}, {}, true},
        {"TextOnlyKeyPrefixUpper", {{"Key1", "abc"}, {"Key2", "keyb"}, {"Key3", "Keyc"}},
         {{"Key1", 0, "abc", true, 0}, {"Key2", 0, "keyb", true, 0}, {"Key3", 0, "KEYc", true, 0}}, {}, {}, {}, true},
        {"SerialKey", {{"SKey1_SerialPosition", "7"}, {"SKey1", "F1"}, {"SKey1_Position", "9"}}, {},
         {{"SKey1", 9, "F1", true, 7}}, {}, {}, true},
        {"SerialPositionOfTouchKeyIsAParameter", {{"Key1_SerialPosition", "7"}}, {{"", 0, "", false, 0}}, {}, {},
         {"[warning]", ": Unknown ID found: Key1_SerialPosition\n"}, false},
        {"Leds", {{"SLed3", "5"}, {"SLed1", "2"}}, {}, {}, {2, 0, 5}, {}, true},
        {"NegativePositions", {{"Key1_Position", "-5"}, {"SLed1", "-1"}}, {{"", kMinus(5), "", false, 0}}, {},
         {kMinus(1)}, {}, true},
        {"WrittenNegativePosition", {{"Key1_Position", "18446744073709551611"}}, {{"", kMinus(5), "", false, 0}}, {},
         {}, {}, true},
        {"PositionNoNumber", {{"Key1_Position", "abc"}}, {{"", 0, "", false, 0}}, {}, {}, {}, true},
        {"LaterEntryWins", {{"Key1", "a"}, {"Key1", "b"}, {"Key1", "Bit"}}, {{"Key1", 0, "b", true, 0}}, {}, {}, {},
         true},
        {"Key255IsTheLast", {{"Key255", "Bit"}}, std::vector<KeyState>(255, KeyState{"", 0, "", false, 0}), {}, {}, {},
         true},
    };
    for (const auto& c : cases) {
        Reading r;
        // Created after the Reading on purpose: start-up finds no file and logs errors about it,
        // which would spoil the check for quiet cases.
        LogCapture log(Log::eDebug);
        ASSERT_TRUE(r.read(cfgText(c.entries))) << c.name;
        // All three lists are compared in each case, so an entry that ends up in the wrong list is
        // noticed as well.
        EXPECT_EQ(userKeys(r.p.dev->getTouchKeys()), c.touch) << c.name;
        EXPECT_EQ(userKeys(r.p.dev->getSerialKeys()), c.serial) << c.name;
        EXPECT_EQ(userLeds(r.p.dev->getSerialLeds()), c.leds) << c.name;
        const std::string text = log.text();
        // Searched as pieces of the whole log, because some lines contain a path that differs from
        // run to run.
        for (const auto& l : c.logged)
            EXPECT_NE(text.find(l), std::string::npos) << c.name << ": " << l << "\n" << text;
        if (c.quiet) {
            EXPECT_EQ(text.find("[warning]"), std::string::npos) << c.name << "\n" << text;
            EXPECT_EQ(text.find("[error]"), std::string::npos) << c.name << "\n" << text;
        }
    }
}

TEST(ReadKeys, WrittenUnderTheirNumber)
{
    Reading r;
    // The number is parsed, not copied, so Key03 is key 3 and is saved as Key3. SKey2 without
    // SKey1 creates a filler in front of it, which is why an SKey1 entry appears in the output
    // although the input has none.
    ASSERT_TRUE(r.read(cfgText({{"Key03", "k"}, {"SKey2", "Bit"}, {"SKey2_Position", "4"}})));
    const auto out = entriesOf(r.p.parser->renderCfg());
    EXPECT_EQ(valueOf(out, "Key3"), "k");
    EXPECT_FALSE(hasId(out, "Key03"));
    EXPECT_EQ(valueOf(out, "SKey1"), "Bit");
    EXPECT_EQ(valueOf(out, "SKey2_Position"), "4");
    EXPECT_EQ(valueOf(out, "SKey2_SerialPosition"), "0");
}

TEST(ReadKeys, HomeButtonFallback)
{
    for (bool defaultKey : {false, true}) {
        // With home button support on, a reading that leaves the device without any key creates
        // one user key at KvrHomeBtnPos, here 5, and logs an error. The file read below holds just
        // an LED, so whether this happens depends on the default key alone.
        Reading r("4QXA74", {{"KvrHomeBtnSupport", "1"}, {"KvrHomeBtnPos", "5"}});
        // Has to be in place before the reading, which is when the parser looks for existing keys.
        if (defaultKey)
            r.p.dev->getTouchKeys()->addDefault(std::make_unique<TouchKey>());
        LogCapture log(Log::eDebug);
        ASSERT_TRUE(r.read(cfgText({{"SLed1", "1"}})));
        const bool added = !defaultKey;
        EXPECT_EQ(log.contains("[error]No Button configured (QXAConfig.xml) -> Remote button isn't going to work!\n"),
                  added);
        if (added)
            EXPECT_EQ(userKeys(r.p.dev->getTouchKeys()), (std::vector<KeyState>{{"Key1", 5, "", false, 0}}));
        else
            EXPECT_TRUE(userKeys(r.p.dev->getTouchKeys()).empty());
    }
}

TEST(ReadParams, ValuesAndFlags)
{
    Reading r;
    // The same ID twice: the later value, 3, is the one that stays.
    ASSERT_TRUE(r.read(cfgText({{"Startmode", "2"}, {"Startmode", "3"}, {"Hostname", "panel"}})));
    EXPECT_EQ(r.p.get("Startmode"), "3");
    EXPECT_EQ(r.p.get("Hostname"), "panel");
    // Start-up has already saved the file and cleared the flags, and a reading with isDefault true
    // sets none, so nothing is left to save.
    EXPECT_FALSE(r.p.parser->isCfgModified());
    // An import marks what it sets; parameters absent from the file keep
    // their values and flags.
    ASSERT_TRUE(r.read(cfgText({{"Hostname", "imported"}}), false));
    EXPECT_EQ(r.p.get("Startmode"), "3");
    EXPECT_FALSE(r.p.var("Startmode")->isModified());
    EXPECT_TRUE(r.p.var("Hostname")->isModified());
    EXPECT_TRUE(r.p.parser->isCfgModified());
    // Another element name, extra attributes, attribute order, comments and
    // text between entries change nothing.
    const std::string text = "<?xml version=\"1.0\"?>\n<QxaConfiguration>\n  text <!-- c -->\n"
                             "  <Other X=\"1\" Value=\"v\" ID=\"Mode\"/>\n  <Parameter Value=\"x\"/>\n"
                             "</QxaConfiguration>\n";
    // The entry is recognised by its ID attribute and not by its element name; the element without
    // an ID is passed over and does not make the reading fail.
    ASSERT_TRUE(r.read(text));
    EXPECT_EQ(r.p.get("Mode"), "v");
}

TEST(ReadParams, UnknownIdNeverEntersTheMap)
{
    Reading r("4QXA74", {{"CfgPath", "/mnt/config"}});
    LogCapture log(Log::eDebug);
    // A bad entry does not fail the reading: it is logged and skipped, and readCfg() still returns
    // true. Buzzer counts as unknown here because this model has no older IDs.
    ASSERT_TRUE(r.read(cfgText({{"NoSuchParameter", "1"}, {"Buzzer", "0"}, {"CfgPath", "/tmp"}})));
    // The parser names its own file even for an import.
    EXPECT_TRUE(log.contains("[warning]" + r.file() + ": Unknown ID found: NoSuchParameter\n"));
    EXPECT_TRUE(log.contains("[warning]" + r.file() + ": Unknown ID found: Buzzer\n"));
    EXPECT_FALSE(r.p.map->exists("NoSuchParameter"));
    EXPECT_FALSE(r.p.map->exists("Buzzer"));
    // A value of the daemon configuration cannot be set from the file.
    EXPECT_TRUE(log.contains("[error]QXACfgParser: readCfg: ID collision: CfgPath\n"));
    EXPECT_EQ(r.p.map->at("CfgPath")->getStr(), "/mnt/config");
}

TEST(ReadParams, LegacyIdsOfTheOlderDevice)
{
    struct Case {
        const char* id;
        const char* value;
        const char* param;
        const char* expected;
    };
    // The older IDs use two encodings that are turned into 0 or 1. For the GetXxx entries 2
    // becomes 1, and the 1 tried here becomes 0. For the others 0 becomes 1, while 1, x and an
    // empty value become 0. An entry under its current ID is not converted, so 7 stays 7.
    // ButtonOverrideValue has its Key prefix raised to upper case, as key texts do.
    const Case cases[] = {
        {"GetDnsFromDhcp", "2", "DnsFromDhcp", "1"},         {"GetDnsFromDhcp", "1", "DnsFromDhcp", "0"},
        {"Buzzer", "0", "ActivateBuzzer", "1"},               {"Buzzer", "1", "ActivateBuzzer", "0"},
        {"USBmemoryshare", "0", "USBmemshare", "1"},          {"Usermemoryshare", "x", "Usermemshare", "0"},
        {"GetUpdateServerFromDhcp", "2", "UpdateServerFromDhcp", "1"},
        {"RFBextension", "0", "ActivateRFBext", "1"},         {"RFBextension", "", "ActivateRFBext", "0"},
        {"DnsFromDhcp", "7", "DnsFromDhcp", "7"}, // the current ID is read as well
        {"ButtonOverrideValue", "Key5", "ButtonOverrideValue", "KEY5"},
    };
    for (const auto& c : cases) {
        Reading r("4QXA72");
        LogCapture log(Log::eDebug);
        ASSERT_TRUE(r.read(cfgText({{c.id, c.value}})));
        EXPECT_EQ(r.p.get(c.param), c.expected) << c.id << "=" << c.value;
        EXPECT_FALSE(log.contains("[warning]")) << c.id;
        // The value goes to the current parameter; the older ID itself gets no entry in the map.
        EXPECT_FALSE(r.p.map->exists("Buzzer"));
    }
    // Elsewhere the older IDs are unknown.
    for (const auto& c : cases) {
        // These rows use a current ID, which other models know too, so no warning may be expected
        // for them.
        if (std::string(c.id) == c.param)
            continue;
        Reading r("4QXA74");
        LogCapture log(Log::eDebug);
        ASSERT_TRUE(r.read(cfgText({{c.id, c.value}})));
        EXPECT_TRUE(log.contains(": Unknown ID found: " + std::string(c.id) + "\n")) << c.id;
    }
}

TEST(ReadFavs, OrderPositionsAndBadIds)
{
    Reading r;
    LogCapture log(Log::eDebug);
    // Entries are given out of order to show that the number decides the sequence. Web5 and Web2
    // end up as 2, 5 with their gaps kept, while the repeated address and the empty one leave no
    // trace in the list.
    ASSERT_TRUE(r.read(cfgText({{"Favorites_Web5", "http://e/"},
                                {"Favorites_Web2", "http://b/"},
                                {"Favorites_Web3", "http://b/"}, // same address: dropped
                                {"Favorites_Web4", ""},          // empty: dropped
                                {"Favorites_VNC 1", "vnc1"},     // blank allowed by the conversion
                                {"Favorites_VNC", "x"},
                                {"Favorites_VNCx", "x"},
                                {"Favorites_XYZ1", "x"},
                                {"Favorite", "x"},
                                {"Favorites_VNC99999999999", "x"}})));
    EXPECT_EQ(urls(r.p.web), (std::vector<std::string>{"http://b/", "http://e/"}));
    EXPECT_EQ(positions(r.p.web), (std::vector<uint64_t>{2, 5}));
    // getItem() looks for the stored position, not the index: the list has two elements, yet 5
    // finds the second.
    EXPECT_EQ(r.p.web->getItem(5), "http://e/");
    EXPECT_EQ(urls(r.p.vnc), (std::vector<std::string>{"vnc1"}));
    // A missing number, a non-numeric one, an unknown list name and a number too large to convert
    // all give the same warning.
    for (const char* id : {"Favorites_VNC", "Favorites_VNCx", "Favorites_XYZ1", "Favorite", "Favorites_VNC99999999999"})
        EXPECT_TRUE(log.contains("[warning]Invalid favorite id found: " + std::string(id) + "\n")) << id;

    // Saved with contiguous numbers; positions stay until the next reading.
    const auto out = entriesOf(r.p.parser->renderCfg());
    // Positions 2 and 5 are written as 1 and 2. Rendering does not touch the list itself, so
    // position 5 still answers afterwards.
    EXPECT_EQ(valueOf(out, "Favorites_Web1"), "http://b/");
    EXPECT_EQ(valueOf(out, "Favorites_Web2"), "http://e/");
    EXPECT_FALSE(hasId(out, "Favorites_Web5"));
    EXPECT_EQ(r.p.web->getItem(5), "http://e/");
}

// The daemon's own file is read with the limits callers have: what lies
// beyond them is left out with one log line, the rest is read; an import of
// the same file is refused whole.
TEST(ReadFavs, WhatLiesBeyondTheLimitsIsLeftOut)
{
    Reading r;
    // 64 * 1024 + 1 is 65537 bytes, one more than the 65536 a value may have. Mode follows it to
    // show that reading goes on after a rejected entry.
    std::vector<Entry> entries{{"Hostname", std::string(64 * 1024 + 1, 'h')}, {"Mode", "StaticIP"}};
    for (int i = 1; i <= 1100; ++i)
        entries.emplace_back("Favorites_Web" + std::to_string(i), "http://" + std::to_string(i) + "/");
    entries.emplace_back("Favorites_VNC1", std::string(4097, 'v'));
    entries.emplace_back("Favorites_VNC2", "vnc2");
    const std::string text = cfgText(entries);
    {
        // The capture ends with this block, so the import further down is not part of the counted
        // log.
        LogCapture log(Log::eDebug);
        ASSERT_TRUE(r.read(text));
        EXPECT_EQ(r.p.web->size(), 1000u);
        EXPECT_EQ(r.p.web->getItem(1000), "http://1000/");
        EXPECT_EQ(urls(r.p.vnc), (std::vector<std::string>{"vnc2"}));
        // A rejected value leaves the parameter as it was, which here is the empty default.
        EXPECT_EQ(r.p.get("Hostname"), "");
        EXPECT_EQ(r.p.get("Mode"), "StaticIP");
        // The 102 entries are Hostname, the 100 web addresses from 1001 to 1100 and the VNC
        // address of 4097 bytes. They share one line, which names the first of them.
        EXPECT_EQ(tvx::test::countOf(log.text(), "beyond the limits"), 1u) << log.text();
        EXPECT_TRUE(log.contains(" 102 entries beyond the limits left out, the first: Hostname: longer than 65536 bytes\n"))
            << log.text();
    }
    // Emptied first, so that a size of 0 after the refused import proves that not even the
    // permitted addresses were added.
    r.p.web->clear();
    std::string why;
    tvx::test::writeFile(r.other, text);
    EXPECT_FALSE(r.p.parser->importCfg(r.other, true, &why));
    EXPECT_EQ(why, "Hostname: longer than 65536 bytes");
    EXPECT_EQ(r.p.web->size(), 0u);
    EXPECT_EQ(r.p.get("Mode"), "StaticIP");
}

TEST(ReadFavs, EarlierNumberFirst)
{
    Reading r;
    // Sorted by number, so the document order does not matter.
    ASSERT_TRUE(r.read(cfgText({{"Favorites_Web2", "two"}, {"Favorites_Web1", "one"}})));
    EXPECT_EQ(urls(r.p.web), (std::vector<std::string>{"one", "two"}));
}

TEST(ReadRotation, QuarterTurnsToTheScreen)
{
    struct Case {
        const char* value;
        uint8_t turns;
        bool odd;
    };
    // The angle is divided by 90 and the remainder dropped: 270 gives 3, 100 gives 1 and 45 gives
    // 0. A remainder is logged as an error but the turns are still passed on. Text that is no
    // number counts as 0 and has no remainder.
    for (const Case& c : {Case{"270", 3, false}, Case{"0", 0, false}, Case{"45", 0, true}, Case{"abc", 0, false},
                          Case{"100", 1, true}}) {
        Reading r;
        LogCapture log(Log::eDebug);
        ASSERT_TRUE(r.read(cfgText({{"ScreenRotation", c.value}})));
        // Compares the whole list, so the handler must also have been called exactly once.
        EXPECT_EQ(r.rotations, std::vector<uint8_t>{c.turns}) << c.value;
        EXPECT_EQ(log.contains("[error]RotationAngle is a odd number!\n"), c.odd) << c.value;
    }
    // The result is signed: -180 / 90 is -2.
    EXPECT_EQ(QXACfgParser::genRotationAngle(-180), -2);
}

TEST(ReadStructure, FailuresChangeNothing)
{
    struct Case {
        const char* name;
        std::string text;      // written to the file; "<dir>" puts a folder there
        std::string message;   // error line expected
    };
    // The last five rows need no XML error to be refused: a declaration must come first and the
    // root, with its exact spelling, directly after it. Not even a comment may stand between them.
    const Case cases[] = {
        {"Missing", "<none>", "QXACfgParser: readCfg: Failed to load xml: "},
        {"Folder", "<dir>", "QXACfgParser: readCfg: Failed to load xml: "},
        {"Empty", "", "QXACfgParser: readCfg: Failed to load xml: "},
        {"NotXml", "<?xml version=\"1.0\"?><QxaConfiguration>", "QXACfgParser: readCfg: Failed to load xml: "},
        {"NoDeclaration", "<QxaConfiguration><Parameter ID=\"Startmode\" Value=\"4\"/></QxaConfiguration>",
         "Missing default xml declaration node!\n"},
        {"CommentBeforeRoot",
         "<?xml version=\"1.0\"?><!-- c --><QxaConfiguration><Parameter ID=\"Startmode\" Value=\"4\"/>"
         "</QxaConfiguration>",
         "Something wrong in the first element QxaConfiguration!\n"},
        {"WrongRoot", "<?xml version=\"1.0\"?><qxaconfiguration/>", "Something wrong in the first element QxaConfiguration!\n"},
        {"DeclarationOnly", "<?xml version=\"1.0\"?>", "Something wrong in the first element QxaConfiguration!\n"},
    };
    // Fills every list and one parameter, so that a failed reading which clears or overwrites
    // something becomes visible.
    const std::string good = cfgText({{"Startmode", "1"}, {"Key1", "A"}, {"SKey1", "B"}, {"SLed1", "2"},
                                      {"Favorites_VNC1", "v"}, {"Favorites_Web1", "w"}});
    for (const auto& c : cases) {
        Reading r;
        ASSERT_TRUE(r.read(good));
        const auto touch = userKeys(r.p.dev->getTouchKeys());
        const auto serial = userKeys(r.p.dev->getSerialKeys());
        const auto leds = userLeds(r.p.dev->getSerialLeds());
        // The good reading has called the handlers as well; forget that, so the checks below see
        // the failed one alone.
        r.rotations.clear();
        r.userHwCalls = 0;

        const std::string bad = r.dir.file(std::string("bad-") + c.name);
        // For the missing file nothing is created at all, and the load fails on the absent path.
        if (c.text == "<dir>")
            ASSERT_EQ(::mkdir(bad.c_str(), 0755), 0);
        else if (c.text != "<none>")
            tvx::test::writeFile(bad, c.text);
        LogCapture log(Log::eDebug);
        EXPECT_FALSE(r.p.parser->readCfg(bad)) << c.name;
        EXPECT_TRUE(log.contains("[error]" + c.message)) << c.name << "\n" << log.text();
        EXPECT_TRUE(log.contains("[debug]QXACfgParser: readCfg: XML Load: " + bad + "\n")) << c.name;
        // Two of the refused files carry Startmode 4, so a 1 here shows that the structure is
        // checked before values are applied.
        EXPECT_EQ(r.p.get("Startmode"), "1") << c.name;
        EXPECT_EQ(userKeys(r.p.dev->getTouchKeys()), touch) << c.name;
        EXPECT_EQ(userKeys(r.p.dev->getSerialKeys()), serial) << c.name;
        EXPECT_EQ(userLeds(r.p.dev->getSerialLeds()), leds) << c.name;
        EXPECT_TRUE(r.p.dev->getTouchKeys()->fakeKbdUser) << c.name;
        EXPECT_EQ(urls(r.p.vnc), std::vector<std::string>{"v"}) << c.name;
        EXPECT_EQ(urls(r.p.web), std::vector<std::string>{"w"}) << c.name;
        EXPECT_TRUE(r.rotations.empty()) << c.name;
        EXPECT_EQ(r.userHwCalls, 0) << c.name;
    }
}

TEST(ReadStructure, GoodReadingReplacesListsAsAWhole)
{
    Reading r;
    ASSERT_TRUE(r.read(cfgText({{"Key1", "A"}, {"SLed2", "2"}, {"Favorites_VNC1", "v"}})));
    // The second file names one serial key and nothing else. Touch keys, LEDs and VNC favourites
    // are emptied by that, and the keyboard flag of the touch keys drops with them. Parameters
    // behave differently: absent ones keep their values, as ValuesAndFlags checks.
    ASSERT_TRUE(r.read(cfgText({{"SKey1", "Bit"}})));
    EXPECT_TRUE(userKeys(r.p.dev->getTouchKeys()).empty());
    EXPECT_FALSE(r.p.dev->getTouchKeys()->fakeKbdUser);
    EXPECT_EQ(userKeys(r.p.dev->getSerialKeys()).size(), 1u);
    EXPECT_TRUE(userLeds(r.p.dev->getSerialLeds()).empty());
    EXPECT_EQ(r.p.vnc->size(), 0u);
}

TEST(ReadStructure, KeyToUpper)
{
    // Changes the string in place, and just the three leading characters when they are exactly
    // Key. A lower-case key is left alone, as is text shorter than the prefix.
    for (auto [in, out] : std::vector<Entry>{{"Key", "KEY"}, {"Keyx", "KEYx"}, {"key", "key"}, {"Ke", "Ke"}, {"", ""}}) {
        std::string s = in;
        QXACfgParser::keyToUpper(s);
        EXPECT_EQ(s, out);
    }
}

} // namespace
