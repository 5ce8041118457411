// The parameter table per device type, the parameter objects and the
// start-up of the user configuration.
#include "UserCfgFixture.h"

#include "core/Log.h"
#include "core/ParamE.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace usercfg;
using tvx::test::LogCapture;
using tvx::test::TempDir;

namespace {

// Checks which rows of the parameter table a parser creates and stores for each model, how values
// and modified flags behave, and how start-up treats a good, incomplete, unusable or missing file.
// scmCfgParams is the reference for names, ids and defaults. The tests of single steps call
// genDeviceId() and then initCfgParams(), since the device id decides which rows apply; the others
// let init() do the whole sequence, including reading and saving. Each parser gets its own Panel,
// so no map is shared between cases.
struct ModelCase {
    const char* model;
    uint32_t deviceId;
    size_t created;
    size_t stored;
    bool fallback;
};

// The bool switches TestLabMode on, so every model runs twice: 12 models give 24 cases.
class PerModel : public ::testing::TestWithParam<std::tuple<ModelCase, bool>> {};

TEST_P(PerModel, CreatedAndStoredRows)
{
    const auto& [c, testLab] = GetParam();
    LogCapture log(Log::eDebug);
    // Without the lab the entry is left out altogether, not set to 0.
    Panel p(c.model, testLab ? std::vector<Entry>{{"TestLabMode", "1"}} : std::vector<Entry>{});
    p.parser->genDeviceId();
    EXPECT_EQ(p.parser->getDeviceId(), c.deviceId);
    EXPECT_TRUE(log.contains("[info]QXACfgParser::genDeviceId: " + std::to_string(c.deviceId) + "\n"));
    EXPECT_EQ(log.contains("[error]QXACfgParser::genDeviceId: failed, setting default\n"), c.fallback);

    p.parser->initCfgParams();
    const auto created = p.parser->createdNames();
    const auto saved = p.parser->savedNames();
    // Lab mode adds nine rows to both lists: for 4QXA74, 68 created and 66 stored become 77 and
    // 75.
    EXPECT_EQ(created.size(), c.created + (testLab ? 9 : 0));
    EXPECT_EQ(saved.size(), c.stored + (testLab ? 9 : 0));

    // Every created row is in the map under its name and its id, as a user
    // parameter holding its default, not yet stored.
    for (size_t i = 0; i < QXACfgParser::scmCfgParamCount; ++i) {
        const CfgParamT& row = QXACfgParser::scmCfgParams[i];
        const bool isCreated = std::find(created.begin(), created.end(), row.name) != created.end();
        EXPECT_EQ(p.map->exists(row.name), isCreated) << row.name;
        // A row that is not created must leave neither its name nor its id behind.
        EXPECT_EQ(p.map->exists(toParamE(static_cast<int32_t>(row.id))), isCreated) << row.name;
        if (!isCreated)
            continue;
        CfgObj* o = p.map->at(row.name);
        // Name and id must lead to the same object, or a value set through one would not be seen
        // through the other.
        EXPECT_EQ(p.map->at(toParamE(static_cast<int32_t>(row.id))), o) << row.name;
        // Stops the test on another type, because the static_cast below relies on the object being
        // an XmlCfgVar.
        ASSERT_TRUE(o->isType(2)) << row.name;
        EXPECT_EQ(o->getType(), 2);
        EXPECT_EQ(o->getStr(), row.defValue);
        EXPECT_TRUE(static_cast<XmlCfgVar*>(o)->isModified());
    }
    // Saved rows keep table order.
    std::vector<std::string> inOrder;
    // Rebuilds the list by walking the table; equality with the saved names then proves order and
    // absence of duplicates together.
    for (size_t i = 0; i < QXACfgParser::scmCfgParamCount; ++i)
        if (std::find(saved.begin(), saved.end(), QXACfgParser::scmCfgParams[i].name) != saved.end())
            inOrder.push_back(QXACfgParser::scmCfgParams[i].name);
    EXPECT_EQ(saved, inOrder);

    auto isSaved = [&](const char* n) { return std::find(saved.begin(), saved.end(), n) != saved.end(); };
    EXPECT_FALSE(isSaved("WebDeveloperMode"));
    EXPECT_FALSE(isSaved("WebDeveloperPort"));
    // These two models create far more than they store: 38 against 21 and 44 against 21. Startmode
    // and TimeZone are among the parameters that must not reach their file.
    const bool panelComputer = c.deviceId == 0x100 || c.deviceId == 0x200;
    EXPECT_EQ(isSaved("Startmode"), !panelComputer);
    EXPECT_EQ(isSaved("TimeZone"), !panelComputer);
    // Looks for a lab row by its id, which has to be missing when lab mode is off.
    EXPECT_EQ(p.map->exists(toParamE(210)), testLab);
    EXPECT_EQ(isSaved("TestLabGUIMode"), testLab);
}

// A suffix after a hyphen is accepted, so 3RV93-2AB is treated as 3RV93, but a trailing blank, a
// shortened code and an empty one fall back to 0x7E. That value is the six ids 0x2 to 0x40
// combined: 2 + 4 + 8 + 16 + 32 + 64 = 126.
INSTANTIATE_TEST_SUITE_P(
    Models, PerModel,
    ::testing::Combine(::testing::Values(ModelCase{"4QXA72", 0x2, 68, 66, false},
                                         ModelCase{"3RV93", 0x4, 66, 64, false},
                                         ModelCase{"3RV93-2AB", 0x4, 66, 64, false},
                                         ModelCase{"4QXA74", 0x8, 68, 66, false},
                                         ModelCase{"4QFA74", 0x10, 68, 66, false},
                                         ModelCase{"4QMA74", 0x20, 68, 66, false},
                                         ModelCase{"4QXA77", 0x40, 68, 66, false},
                                         ModelCase{"2QXC74", 0x100, 38, 21, false},
                                         ModelCase{"2QXC77", 0x200, 44, 21, false},
                                         ModelCase{"4QXA72 ", 0x7E, 65, 63, true},
                                         ModelCase{"3RV9", 0x7E, 65, 63, true},
                                         ModelCase{"", 0x7E, 65, 63, true}),
                       ::testing::Bool()),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in these names and needs them to be
        // unique. The leading m keeps the empty model from giving an empty name, and the blank in
        // the tenth model becomes an underscore, which keeps it apart from the first.
        std::string n = std::get<0>(info.param).model;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return "m" + n + (std::get<1>(info.param) ? "_testlab" : "");
    });

TEST(PerModel, MissingModelCodeFallsBack)
{
    LogCapture log(Log::eDebug);
    // Built by hand because Panel puts a ShortModulID into the map every time, and here the entry
    // itself must be absent.
    auto map = std::make_shared<CfgObjMap>();
    QXACfgParser parser(map, std::make_shared<DevConfig>(), std::make_shared<FavList>(), std::make_shared<FavList>());
    parser.genDeviceId();
    EXPECT_EQ(parser.getDeviceId(), 0x7Eu);
    EXPECT_TRUE(log.contains("[error]QXACfgParser::genDeviceId: failed, setting default\n"));
}

TEST(XmlCfgVarTest, SettersStoreTextAndMarkModified)
{
    struct Case {
        const char* what;
        std::function<void(CfgObj&)> set;
        const char* text;
    };
    // A null pointer is stored as empty text, and a double is written with six decimals.
    const Case cases[] = {
        {"setStr", [](CfgObj& o) { o.setStr(std::string("abc")); }, "abc"},
        {"setStrC", [](CfgObj& o) { o.setStr("xyz"); }, "xyz"},
        {"setStrNull", [](CfgObj& o) { o.setStr(static_cast<const char*>(nullptr)); }, ""},
        {"setInt", [](CfgObj& o) { o.setInt(-42); }, "-42"},
        {"setDouble", [](CfgObj& o) { o.setDouble(2.5); }, "2.500000"},
        {"setBoolTrue", [](CfgObj& o) { o.setBool(true); }, "1"},
        {"setBoolFalse", [](CfgObj& o) { o.setBool(false); }, "0"},
    };
    for (const auto& c : cases) {
        // A new object already counts as modified. Loading with false clears the flag first,
        // otherwise the check after the setter would pass whatever the setter did.
        XmlCfgVar v("start");
        EXPECT_TRUE(v.isModified()) << c.what;
        v.load("loaded", false);
        EXPECT_FALSE(v.isModified());
        c.set(v);
        EXPECT_EQ(v.getStr(), c.text) << c.what;
        EXPECT_TRUE(v.isModified()) << c.what;
    }
}

TEST(XmlCfgVarTest, SaveClearsFlagOnlyForTheWrittenValue)
{
    XmlCfgVar v("a");
    // The flag is cleared just when the written text equals the current one. Clearing it here
    // would lose the newer value, since nothing would ask for another save.
    v.clearModifiedIf("b"); // changed while the file was written
    EXPECT_TRUE(v.isModified());
    v.clearModifiedIf("a");
    EXPECT_FALSE(v.isModified());
}

TEST(Overrides, LastMatchingMemberWinsAtCreationAndReset)
{
    Panel p("4QXA74");
    // Has to be in the map before initCfgParams(), which takes the defaults from it. Of the two
    // TimeZone members, 10 and 20, the last one counts.
    auto* arr = new TavrixCfgArr();
    arr->append(new TavrixCfgVar("10", "TimeZone"));
    arr->append(new TavrixCfgVar("x", "Other"));
    arr->append(new TavrixCfgVar("20", "TimeZone"));
    p.map->emplace("DefaultValueOverrides", arr);
    p.parser->genDeviceId();
    p.parser->initCfgParams();
    EXPECT_EQ(p.get("TimeZone"), "20");
    EXPECT_EQ(p.get("Hostname"), "");
    // The reset goes back to the override, 20, and not to the table's own default of 130.
    p.map->at("TimeZone")->setStr("5");
    p.parser->softResetCfg();
    EXPECT_EQ(p.get("TimeZone"), "20");
}

TEST(Overrides, NotAnArrayLeavesDefaults)
{
    // A plain value under this name is not searched for overrides, even though its text is the
    // name of a parameter.
    Panel p("4QXA74", {{"DefaultValueOverrides", "TimeZone"}});
    p.parser->genDeviceId();
    p.parser->initCfgParams();
    EXPECT_EQ(p.get("TimeZone"), "130");
}

TEST(SoftReset, ResetsExactlyTheCreatedRows)
{
    TempDir dir;
    // TestLabMode true at start-up, false later; then the other way round.
    for (bool labAtInit : {true, false}) {
        // A TestLabMode of 0 counts as off, the same as a missing one.
        Panel p("4QXA74", {{"TestLabMode", labAtInit ? "1" : "0"}});
        p.vnc->addFav("vnc://a");
        p.parser->init(dir.file(labAtInit ? "a.xml" : "b.xml"));
        const auto created = p.parser->createdNames();
        // Flipped after start-up: the reset must work from the rows created then, not from the
        // current mode. Going by the mode would touch lab rows that do not exist, or leave out
        // ones that do.
        p.map->at("TestLabMode")->setStr(labAtInit ? "0" : "1");
        for (const auto& n : created)
            p.map->at(n)->setStr("changed");
        p.vnc->addFav("vnc://b");
        EXPECT_NO_THROW(p.parser->softResetCfg());
        // Both favourites go, the one added before init() and the one added after it.
        EXPECT_EQ(p.vnc->size(), 0u);
        for (size_t i = 0; i < QXACfgParser::scmCfgParamCount; ++i) {
            const CfgParamT& row = QXACfgParser::scmCfgParams[i];
            if (std::find(created.begin(), created.end(), row.name) == created.end()) {
                EXPECT_FALSE(p.map->exists(row.name)) << row.name;
                continue;
            }
            EXPECT_EQ(p.get(row.name), row.defValue) << row.name;
            // The default is a change against the file, so it must be marked for the next save.
            EXPECT_TRUE(p.var(row.name)->isModified()) << row.name;
        }
        EXPECT_EQ(p.map->exists("TestLabGUIMode"), labAtInit);
        EXPECT_TRUE(p.parser->isCfgModified());
    }
}

TEST(SoftReset, LeavesUserKeysAlone)
{
    TempDir dir;
    tvx::test::writeFile(dir.file("c.xml"), cfgText({{"Key1", "A"}, {"SLed1", "3"}}));
    Panel p("4QXA74");
    p.parser->init(dir.file("c.xml"));
    // Keys and LEDs read from the file survive the reset, unlike the favourites.
    p.parser->softResetCfg();
    EXPECT_EQ(userKeys(p.dev->getTouchKeys()).size(), 1u);
    EXPECT_EQ(userLeds(p.dev->getSerialLeds()).size(), 1u);
}

TEST(NameTaken, ValueOfTheDaemonConfigurationKeepsItsPlace)
{
    TempDir dir;
    LogCapture log(Log::eDebug);
    // A daemon-configuration value named like a parameter, and one holding
    // the id of another parameter.
    Panel p("4QXA74", {{"Hostname", "fromDaemonCfg"}});
    p.map->emplace("SomethingElse", new TavrixCfgVar("x"));
    // The id now leads to SomethingElse, so the parameter that owns it in the table can no longer
    // claim it.
    p.map->addId("SomethingElse", toParamE(20)); // Displaybrightness's id
    tvx::test::writeFile(dir.file("c.xml"), cfgText({{"Hostname", "fromFile"}, {"Displaybrightness", "70"}}));
    // Creation and reading both happen in here, which is why one log holds the messages of both.
    p.parser->init(dir.file("c.xml"));

    EXPECT_TRUE(log.contains("[error]QXACfgParser: initCfgParams: Hostname is taken by another value"));
    EXPECT_TRUE(log.contains("[error]QXACfgParser: initCfgParams: id 20 of Displaybrightness is taken"));
    const auto saved = p.parser->savedNames();
    EXPECT_EQ(std::count(saved.begin(), saved.end(), "Hostname"), 0);
    // Type 0 is the daemon's own value; a user parameter would report 2.
    EXPECT_EQ(p.map->at("Hostname")->getType(), 0);
    // Reading: the entry names a daemon-configuration value.
    EXPECT_TRUE(log.contains("[error]QXACfgParser: readCfg: ID collision: Hostname\n"));
    EXPECT_EQ(p.get("Hostname"), "fromDaemonCfg");
    // Reachable by name; the id stays with the other value.
    EXPECT_EQ(p.get("Displaybrightness"), "70");
    EXPECT_EQ(p.map->at(toParamE(20))->getStr(), "x");
    // The file never holds the colliding name.
    EXPECT_FALSE(hasId(entriesOf(tvx::test::readFile(dir.file("c.xml"))), "Hostname"));
}

// ---- start-up ------------------------------------------------------------------

TEST(Init, NoFileCreatesTheStoredParametersInTableOrder)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    LogCapture log(Log::eDebug);
    // This model creates Startmode without storing it, so its absence from the file can be checked
    // below.
    Panel p("2QXC74");
    p.parser->init(file);
    EXPECT_TRUE(log.contains("[error]QXACfgParser: readCfg: Failed to load xml: " + file + ": "));
    EXPECT_TRUE(log.contains("[error]QXACfgParser: init: failed to load config -> reset config!\n"));
    // There was no file, so there is nothing to set aside.
    EXPECT_FALSE(tvx::test::fileExists(file + ".bad"));
    const std::string text = tvx::test::readFile(file);
    EXPECT_EQ(idsOf(entriesOf(text)), p.parser->savedNames());
    // The file must match the rendered text byte for byte, not just hold the same entries.
    EXPECT_EQ(text, p.parser->renderCfg());
    EXPECT_FALSE(p.parser->isCfgModified());
    EXPECT_FALSE(hasId(entriesOf(text), "Startmode"));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u); // it holds passwords
}

TEST(Init, CompleteFileIsLeftAsItIs)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    {
        // Writes a complete file with a changed parameter and a favourite, and is gone before the
        // second parser starts.
        Panel first("4QXA74");
        first.parser->init(file);
        first.map->at("Displaybrightness")->setStr("70");
        first.vnc->addFav("10.0.0.1:5900");
        ASSERT_TRUE(first.parser->saveCfg());
    }
    const std::string before = tvx::test::readFile(file);
    struct stat st1 {};
    ASSERT_EQ(::stat(file.c_str(), &st1), 0);

    // Started after the first parser has saved, so any saveCfg line found here comes from the
    // second one.
    LogCapture log(Log::eDebug);
    Panel p("4QXA74");
    p.parser->init(file);
    EXPECT_FALSE(p.parser->isCfgModified());
    EXPECT_FALSE(log.contains("QXACfgParser: saveCfg"));
    EXPECT_FALSE(log.contains("found missing"));
    EXPECT_EQ(tvx::test::readFile(file), before);
    struct stat st2 {};
    ASSERT_EQ(::stat(file.c_str(), &st2), 0);
    // Replacing a file by renaming a new one over it would give another inode even with equal
    // content.
    EXPECT_EQ(st1.st_ino, st2.st_ino); // not even replaced
    EXPECT_EQ(p.get("Displaybrightness"), "70");
    EXPECT_EQ(urls(p.vnc), std::vector<std::string>{"10.0.0.1:5900"});
}

TEST(Init, IncompleteFileIsCompleted)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    // Two entries out of the stored set: their values must be kept while the others are filled in
    // with defaults and the file is saved.
    tvx::test::writeFile(file, cfgText({{"Startmode", "2"}, {"Favorites_Web1", "http://a/"}}));
    LogCapture log(Log::eDebug);
    Panel p("4QXA74");
    p.parser->init(file);
    EXPECT_TRUE(log.contains("[info]QXACfgParser: init: found missing config parameters!\n"));
    EXPECT_TRUE(log.contains("[debug]QXACfgParser: saveCfg\n"));
    const auto entries = entriesOf(tvx::test::readFile(file));
    EXPECT_EQ(valueOf(entries, "Startmode"), "2");
    EXPECT_EQ(valueOf(entries, "TimeZone"), "130");
    EXPECT_EQ(valueOf(entries, "Favorites_Web1"), "http://a/");
    EXPECT_FALSE(p.parser->isCfgModified());
}

TEST(Init, UnusableFileIsKeptAsBad)
{
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"garbage", "this is not XML"},
        {"empty", ""},
        {"noDeclaration", "<QxaConfiguration><Parameter ID=\"Startmode\" Value=\"2\"/></QxaConfiguration>"},
        {"wrongRoot", "<?xml version=\"1.0\"?><Other/>"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string file = dir.file("qxaconfig.xml");
        tvx::test::writeFile(file, c.content);
        ::chmod(file.c_str(), 0640);
        // Already occupies the target name, so keeping the new file has to overwrite it.
        tvx::test::writeFile(file + ".bad", "an older bad file");
        LogCapture log(Log::eDebug);
        Panel p("4QXA74");
        p.parser->init(file);
        EXPECT_TRUE(log.contains("[error]QXACfgParser: init: failed to load config -> reset config!\n")) << c.name;
        EXPECT_TRUE(log.contains("[warning]QXACfgParser: init: unusable file kept as " + file + ".bad\n")) << c.name;
        // Holds the content of this start's file, no longer the older one.
        EXPECT_EQ(tvx::test::readFile(file + ".bad"), c.content) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat((file + ".bad").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        // Defaults written, with the old file's mode.
        EXPECT_EQ(idsOf(entriesOf(tvx::test::readFile(file))), p.parser->savedNames()) << c.name;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
        // The file without a declaration says 2, so the 0 shows that no value from a refused file
        // is taken over.
        EXPECT_EQ(p.get("Startmode"), "0") << c.name;
    }
}

} // namespace
