// Bus callers are untrusted: any local user may call every member. A caller
// that is not root cannot change what the daemon runs or as whom, and no
// caller can make the daemon hold more than a bounded amount.
#include "CfgOpsFixture.h"

#include "core/Log.h"
#include "startup/ProcCtrl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace cfgops;
using tvx::test::LogCapture;

namespace {

constexpr uid_t kNobody = 65534;

// How a call ended, as a small number a child process can return.
enum Outcome : int { kOk = 0, kAccessDenied = 1, kInvalidArgs = 2, kLimitsExceeded = 3, kOther = 4 };

int outcomeOf(BusClient& c, sd_bus_message* reply)
{
    if (reply) {
        sd_bus_message_unref(reply);
        return kOk;
    }
    if (c.lastError == "org.freedesktop.DBus.Error.AccessDenied")
        return kAccessDenied;
    if (c.lastError == "org.freedesktop.DBus.Error.InvalidArgs")
        return kInvalidArgs;
    if (c.lastError == "org.freedesktop.DBus.Error.LimitsExceeded")
        return kLimitsExceeded;
    return kOther;
}

// One call made by a process of the user nobody.
template <typename... Args>
int asNobody(const char* member, const char* sig, Args... args)
{
    return tvx::test::runAs(kNobody, kNobody, [&] {
        BusClient c;
        return c.bus() ? outcomeOf(c, c.call(member, sig, args...)) : kOther;
    });
}

class Callers : public CfgOps {};

TEST_F(Callers, OnlyRootChangesTheDaemonConfiguration)
{
    map->getAt("User")->setStr("nobody");
    map->getAt("CfgCmd")->setStr("/usr/bin/service-app");
    map->emplace("CallersRuntime", new MCfgVar("0"));
    struct Case {
        const char* what;
        int outcome;
        std::function<int()> call;
    } cases[] = {
        {"daemon value by text", kAccessDenied, [] { return asNobody("SetCfgString", "ss", "User", "root"); }},
        {"daemon value by number", kAccessDenied, [] { return asNobody("SetCfgInt", "si", "CfgCmd", 5); }},
        {"user parameter by name", kOk, [] { return asNobody("SetCfgString", "ss", "Hostname", "by-name"); }},
        {"user parameter by id", kOk, [] { return asNobody("SetParamString", "us", 1u, "by-id"); }},
        {"run-time value", kOk, [] { return asNobody("SetCfgInt", "si", "CallersRuntime", 7); }},
        {"added variable", kOk, [] { return asNobody("AddCfgVar", "s", "CallersAdded"); }},
        {"set added variable", kOk, [] { return asNobody("SetCfgString", "ss", "CallersAdded", "v"); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.call(), c.outcome) << c.what;
    EXPECT_EQ(map->at("User")->getStr(), "nobody");
    EXPECT_EQ(map->at("CfgCmd")->getStr(), "/usr/bin/service-app");
    EXPECT_EQ(map->at("Hostname")->getStr(), "by-id");
    EXPECT_EQ(map->at("CallersRuntime")->getStr(), "7");
    EXPECT_EQ(map->at("CallersAdded")->getStr(), "v");

    // Root (this process) may.
    ok(client.call("SetCfgString", "ss", "User", "panel"));
    EXPECT_EQ(map->at("User")->getStr(), "panel");
}

// A daemon key that the configuration file lacks cannot be slipped in as a
// variable added over the bus: the application start does not take it.
TEST_F(Callers, AnAddedVariableNeverStandsInForADaemonValue)
{
    ASSERT_FALSE(map->exists("VncCmd"));
    EXPECT_EQ(asNobody("AddCfgVar", "s", "VncCmd"), kOk);
    EXPECT_EQ(asNobody("SetCfgString", "ss", "VncCmd", "/tmp/evil"), kOk);
    EXPECT_EQ(map->at("VncCmd")->getStr(), "/tmp/evil");
    EXPECT_EQ(map->daemonCfg("VncCmd"), "Unused");
    EXPECT_EQ(ProcCtrl::buildArgs(eVncApp, "").at(0), "Unused");
}

// What the daemon holds of what callers gave it: names and texts of the
// configuration objects and the favourites.
size_t heldBytes(const CfgObjMap& map)
{
    size_t n = 0;
    for (const auto& name : map.names())
        n += name.size() + map.at(name)->getStr().size();
    for (const auto& list : {SettingsDB::getInstance()->getVNCList(), SettingsDB::getInstance()->getWebList()})
        for (const FavT& f : list->getFavs())
            n += f.url.size();
    return n;
}

TEST_F(Callers, TextsOverTheLimitAreInvalidArgs)
{
    const std::string atLimit(64 * 1024, 'a');
    const std::string over = atLimit + "b";
    for (const std::string* text : {&atLimit, &over}) {
        const int expected = text == &atLimit ? kOk : kInvalidArgs;
        const char* t = text->c_str();
        EXPECT_EQ(outcomeOf(client, client.call("SetParamString", "us", 1u, t)), expected);
        EXPECT_EQ(outcomeOf(client, client.call("SetCfgString", "ss", "Hostname", t)), expected);
        EXPECT_EQ(outcomeOf(client, client.call("AddFavoriteWeb", "s", t)), expected);
        EXPECT_EQ(outcomeOf(client, client.call("AddFavoriteVNC", "s", t)), expected);
        EXPECT_EQ(outcomeOf(client, client.call("AddCfgVar", "s", t)), expected);
    }
    EXPECT_EQ(map->at("Hostname")->getStr(), atLimit);
    EXPECT_FALSE(map->exists(over));
}

// Many hostile calls of 1 MiB each, then more added variables and
// favourites than allowed: what the daemon holds stays within the limits.
TEST_F(Callers, MemoryStaysFlatOverManyHostileCalls)
{
    const size_t before = heldBytes(*map);
    const size_t namesBefore = map->names().size();
    const std::string mib(1024 * 1024, 'x');
    for (int i = 0; i < 64; ++i) {
        const std::string big = std::to_string(i) + mib;
        ASSERT_EQ(outcomeOf(client, client.call("AddCfgVar", "s", big.c_str())), kInvalidArgs);
        if (i < 32) {
            ASSERT_EQ(outcomeOf(client, client.call("AddFavoriteWeb", "s", big.c_str())), kInvalidArgs);
        }
    }
    EXPECT_EQ(heldBytes(*map), before);

    int added = 0, refused = 0;
    for (int i = 0; i < 1100; ++i) {
        const std::string name = "Flood" + std::to_string(i);
        const int o = outcomeOf(client, client.call("AddCfgVar", "s", name.c_str()));
        added += o == kOk;
        refused += o == kLimitsExceeded;
    }
    EXPECT_GT(added, 0);
    EXPECT_LE(added, 1000);
    EXPECT_EQ(added + refused, 1100);
    EXPECT_LE(map->names().size(), namesBefore + 1000);
    for (const char* member : {"AddFavoriteWeb", "AddFavoriteVNC"}) {
        int favAdded = 0;
        int full = 0;
        for (int i = 0; i < 1100; ++i) {
            const std::string url = "http://flood/" + std::to_string(i);
            const int o = outcomeOf(client, client.call(member, "s", url.c_str()));
            favAdded += o == kOk;
            full += o == kLimitsExceeded;
        }
        EXPECT_EQ(favAdded, 1000) << member;
        EXPECT_EQ(full, 100) << member;
        // Removing makes room again.
        ok(client.call(member == std::string("AddFavoriteWeb") ? "RemoveFavoriteWeb" : "RemoveFavoriteVNC", "s",
                       "http://flood/0"));
        EXPECT_EQ(outcomeOf(client, client.call(member, "s", "http://flood/again")), kOk) << member;
    }
    // Well under a megabyte for all of it, where the calls offered 96 MiB.
    EXPECT_LT(heldBytes(*map) - before, 100u * 1024u);
}

} // namespace
