#include "core/CallerBudget.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

struct TextCase {
    const char* text;
    int asInt;
    double asDouble;
    bool asBool;
};

class TextConversion : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextConversion, GettersOfTextObjects)
{
    const auto& c = GetParam();
    auto added = std::make_unique<AppCfgVar>(0, false);
    added->setStr(c.text);
    std::unique_ptr<CfgObj> objs[] = {std::make_unique<TavrixCfgVar>(c.text), std::move(added),
                                      std::make_unique<MCfgVar>(c.text)};
    for (auto& o : objs) {
        EXPECT_EQ(o->getStr(), c.text);
        EXPECT_EQ(o->getInt(), c.asInt) << c.text;
        EXPECT_DOUBLE_EQ(o->getDouble(), c.asDouble) << c.text;
        EXPECT_EQ(o->getBool(), c.asBool) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TextConversion,
                         ::testing::Values(TextCase{"12abc", 12, 12.0, false}, TextCase{"abc", 0, 0.0, false},
                                           TextCase{"99999999999", 0, 99999999999.0, false},
                                           TextCase{"-2147483648", INT_MIN, -2147483648.0, false},
                                           TextCase{"1e999", 1, 0.0, false}, TextCase{"1", 1, 1.0, true},
                                           TextCase{"true", 0, 0.0, false}, TextCase{"01", 1, 1.0, false},
                                           TextCase{" 1", 1, 1.0, false}, TextCase{"  -7x", -7, -7.0, false},
                                           TextCase{"", 0, 0.0, false}, TextCase{"2.5", 2, 2.5, false}));

TEST(CfgObj, SettersWriteText)
{
    TavrixCfgVar v("x");
    v.setDouble(0.1);
    EXPECT_EQ(v.getStr(), "0.100000");
    v.setDouble(2.5);
    EXPECT_EQ(v.getStr(), "2.500000");
    v.setBool(true);
    EXPECT_EQ(v.getStr(), "1");
    v.setBool(false);
    EXPECT_EQ(v.getStr(), "0");
    v.setInt(-42);
    EXPECT_EQ(v.getStr(), "-42");
    v.setStr("plain");
    EXPECT_EQ(v.getStr(), "plain");
    v.setStr(static_cast<const char*>(nullptr));
    EXPECT_EQ(v.getStr(), "");
    v.setDouble(1e300);
    EXPECT_EQ(v.getStr().size(), 301u + 7u);
}

TEST(CfgObj, TypeCodes)
{
    TavrixCfgVar t("");
    TavrixCfgArr a;
    AppCfgVar app(0, true);
    MCfgVar m;
    SysDiagVar d;
    const std::pair<CfgObj*, int> cases[] = {{&t, 0}, {&a, 1}, {&app, 3}, {&m, 3}, {&d, 4}};
    for (auto& [obj, code] : cases) {
        EXPECT_EQ(obj->getType(), code);
        for (int i = -1; i < 6; ++i)
            EXPECT_EQ(obj->isType(i), i == code);
    }
}

// An added variable's name and value count in the parts of the callers who
// added and set them, never in the common part; a value another caller
// sets moves to that caller's part whole; a full part refuses only its own
// callers; everything is given back with the object.
TEST(CallerBudget, AddedVariablesCountInTheirCallersParts)
{
    using namespace CallerBudget;
    struct Used {
        size_t common, root, others;
        bool operator==(const Used& o) const { return common == o.common && root == o.root && others == o.others; }
    };
    auto now = [] { return Used{used(eCommonByRoot), used(eAddedByRoot), used(eAddedByOthers)}; };
    const Used start = now();
    auto grown = [&](size_t root, size_t others) { return Used{start.common, start.root + root, start.others + others}; };
    {
        // AddCfgVar takes the name's share before it makes the object.
        ASSERT_TRUE(take(0, 10, eAddedByRoot));
        AppCfgVar v(10, true);
        EXPECT_TRUE(now() == grown(10, 0));
        EXPECT_TRUE(v.setStrWithin("abcd", true));
        EXPECT_TRUE(now() == grown(14, 0));
        EXPECT_TRUE(v.setStrWithin("x\"", false)); // a quote costs six bytes
        EXPECT_TRUE(now() == grown(10, 7));
        v.setStr("12345"); // the daemon's own change stays in the value's part
        EXPECT_TRUE(now() == grown(10, 5));

        // Others' part full: others are refused and nothing changes; root
        // and the common part are not.
        const size_t rest = limit(eAddedByOthers) - used(eAddedByOthers);
        ASSERT_TRUE(take(0, rest, eAddedByOthers));
        EXPECT_FALSE(v.setStrWithin("123456", false));
        EXPECT_EQ(v.getStr(), "12345");
        EXPECT_TRUE(v.setStrWithin("123456", true));
        EXPECT_EQ(used(eAddedByOthers), limit(eAddedByOthers) - 5);
        MCfgVar common("");
        EXPECT_TRUE(common.setStrWithin(std::string(1000, 'c'), false));
        EXPECT_TRUE(common.setStrWithin("", false));
        move(rest, 0, eAddedByOthers);
        EXPECT_TRUE(now() == grown(16, 0));
    }
    EXPECT_TRUE(now() == start);
}

// The common texts of callers other than root stop at their part; root's
// take what the others leave, up to the common texts' size, so that the
// others never hold more than half. A value another caller sets moves to
// their part whole, one root sets back to root's.
TEST(CallerBudget, OthersCommonTextsNeverRefuseRoots)
{
    using namespace CallerBudget;
    const size_t rootStart = used(eCommonByRoot), othersStart = used(eCommonByOthers);
    ASSERT_LT(rootStart + othersStart, scmCommonBytes - scmOthersCommonBytes);
    {
        MCfgVar v("");
        const size_t othersRoom = scmOthersCommonBytes - othersStart;
        ASSERT_TRUE(take(0, othersRoom - 10, eCommonByOthers));
        EXPECT_FALSE(v.setStrWithin(std::string(11, 'o'), false));
        EXPECT_TRUE(v.setStrWithin(std::string(10, 'o'), false));
        EXPECT_EQ(used(eCommonByOthers), scmOthersCommonBytes);
        EXPECT_FALSE(take(0, 1, eCommonByOthers));

        // Root: all the rest, not a byte more.
        const size_t rootRoom = scmCommonBytes - usedCommon();
        EXPECT_TRUE(v.setStrWithin(std::string(rootRoom, 'r'), true));
        EXPECT_EQ(used(eCommonByOthers), scmOthersCommonBytes - 10);
        EXPECT_TRUE(v.setStrWithin(std::string(rootRoom + 10, 'r'), true));
        EXPECT_EQ(usedCommon(), scmCommonBytes);
        EXPECT_FALSE(v.setStrWithin(std::string(rootRoom + 11, 'r'), true));
        // A full budget refuses the others too, though their part has room.
        EXPECT_FALSE(take(0, 1, eCommonByOthers));

        move(othersRoom - 10, 0, eCommonByOthers);
    }
    EXPECT_EQ(used(eCommonByRoot), rootStart);
    EXPECT_EQ(used(eCommonByOthers), othersStart);
}

TEST(CfgObj, DiagnosticValue)
{
    SysDiagVar d;
    d.setInt(-1);
    EXPECT_EQ(d.getStr(), "-1");
    EXPECT_DOUBLE_EQ(d.getDouble(), -1.0);
    EXPECT_TRUE(d.getBool());
    d.setStr("5");
    d.setStr("5");
    d.setDouble(7.0);
    EXPECT_EQ(d.getInt(), -1);
    d.setBool(false);
    EXPECT_EQ(d.getInt(), 0);
    EXPECT_FALSE(d.getBool());
    d.setBool(true);
    EXPECT_EQ(d.getStr(), "1");
}

TEST(CfgObj, ArrayReadsNeutral)
{
    TavrixCfgArr a;
    a.append(new TavrixCfgVar("v0", "n0"));
    a.append(new TavrixCfgVar("v1", "n1"));
    a.setStr("x");
    a.setInt(3);
    EXPECT_EQ(a.getStr(), "");
    EXPECT_EQ(a.getInt(), 0);
    EXPECT_FALSE(a.getBool());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a.at(1)->getName(), "n1");
    EXPECT_EQ(a.at(1)->getStr(), "v1");
    EXPECT_EQ(a.at(2), nullptr);
}

TEST(CfgObjMap, LookupsByNameAndId)
{
    CfgObjMap map;
    auto* a = new TavrixCfgVar("a");
    EXPECT_TRUE(map.emplace("A", a));
    auto* dup = new TavrixCfgVar("dup");
    EXPECT_FALSE(map.emplace("A", dup)); // stays with the caller
    delete dup;
    EXPECT_EQ(map.at("A"), a);
    EXPECT_THROW(map.at("B"), std::out_of_range);
    EXPECT_THROW(map.at(toParamE(500)), std::out_of_range);
    try {
        map.at("B");
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }

    EXPECT_FALSE(map.addId("missing", toParamE(7)));
    EXPECT_FALSE(map.exists(toParamE(7)));
    EXPECT_TRUE(map.addId("A", toParamE(7)));
    EXPECT_FALSE(map.addId("A", toParamE(7)));
    EXPECT_EQ(map.at(toParamE(7)), a);

    // Name taken, id free: the id refers to the new object, the name to the old.
    auto* b = new MCfgVar("b");
    EXPECT_FALSE(map.emplace("A", toParamE(8), b));
    EXPECT_EQ(map.at(toParamE(8)), b);
    EXPECT_EQ(map.at("A"), a);

    // Name new, id taken: reachable by name only.
    auto* c = new MCfgVar("c");
    EXPECT_FALSE(map.emplace("C", toParamE(8), c));
    EXPECT_EQ(map.at("C"), c);
    EXPECT_EQ(map.at(toParamE(8)), b);

    // Both taken: the map disposes of the object (no leak under ASan).
    EXPECT_FALSE(map.emplace("C", toParamE(8), new MCfgVar("d")));

    EXPECT_TRUE(map.emplace("E", toParamE(-3), new SysDiagVar(4)));
    EXPECT_EQ(map.at(toParamE(-3))->getInt(), 4);
}

TEST(CfgObjMap, GetAtCreatesPlaceholder)
{
    CfgObjMap map;
    EXPECT_FALSE(map.exists("Never"));
    CfgObj* o = map.getAt("Never");
    EXPECT_EQ(o->getStr(), "Unused");
    EXPECT_EQ(o->getInt(), 0);
    EXPECT_FALSE(o->getBool());
    EXPECT_EQ(o->getType(), 0);
    EXPECT_TRUE(map.exists("Never"));
    EXPECT_EQ(map.getAt("Never"), o);
}

TEST(ParamNames, OrderAndCount)
{
    ASSERT_EQ(ParamNames::count, 184u);
    EXPECT_STREQ(ParamNames::all[0], "debug");
    EXPECT_STREQ(ParamNames::all[3], "error");
    EXPECT_STREQ(ParamNames::all[4], "CfgPath");
    EXPECT_STREQ(ParamNames::all[183], "UsbStatus");
    EXPECT_STREQ(ParamNames::Unused, "Unused");
}

TEST(SettingsDB, SingletonAndDefaults)
{
    auto a = SettingsDB::getInstance();
    auto b = SettingsDB::getInstance();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->logPath, "/var/log/tavrix.log");
    EXPECT_EQ(a->recalibFile, "/mnt/config/recalib");
    EXPECT_EQ(a->getConfigFile(), "/usr/share/tavrix/config.xml");
    EXPECT_FALSE(a->getError());
    EXPECT_TRUE(a->getErrorMsg().empty());
    EXPECT_TRUE(a->getCfgMap() && a->getDevConf() && a->getPluginCtrl() && a->getServiceCtrl() &&
                a->getEventHdl() && a->getVNCList() && a->getWebList());
    EXPECT_NE(a->getVNCList(), a->getWebList());
}

} // namespace
