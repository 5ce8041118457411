// Bus callers are untrusted: any local user may call every member. A caller
// that is not root cannot change what the daemon runs or as whom, and no
// caller can make the daemon hold more than a bounded amount.
#include "CfgOpsFixture.h"
#include "../usercfg/UserCfgFixture.h"

#include "core/CallerBudget.h"
#include "core/Log.h"
#include "startup/ProcCtrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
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
    struct Case {
        const char* member;
        size_t limit;
    } cases[] = {
        {"SetParamString", 64 * 1024}, {"SetCfgString", 64 * 1024},  {"AddCfgVar", 64 * 1024},
        {"AddFavoriteWeb", 4 * 1024},  {"AddFavoriteVNC", 4 * 1024},
    };
    for (const Case& c : cases) {
        const std::string atLimit(c.limit, 'a');
        const std::string over = atLimit + "b";
        for (const std::string* text : {&atLimit, &over}) {
            const int expected = text == &atLimit ? kOk : kInvalidArgs;
            const char* t = text->c_str();
            const std::string member = c.member;
            int got = kOther;
            if (member == "SetParamString")
                got = outcomeOf(client, client.call(c.member, "us", 1u, t));
            else if (member == "SetCfgString")
                got = outcomeOf(client, client.call(c.member, "ss", "Hostname", t));
            else
                got = outcomeOf(client, client.call(c.member, "s", t));
            EXPECT_EQ(got, expected) << c.member << " " << text->size();
        }
    }
    EXPECT_EQ(map->at("Hostname")->getStr(), std::string(64 * 1024, 'a'));
    EXPECT_FALSE(map->exists(std::string(64 * 1024, 'a') + "b"));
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

// A caller of uid 65534 at full speed against each kind of text the daemon
// keeps for callers: every kind stops at the one budget with LimitsExceeded
// (nothing changes then), and whatever state that leaves can still be read
// in one bus message, saved and read back.
struct Filler {
    const char* what;
    // The part of the budget the texts go to.
    CallerBudget::PartE part;
    // The n-th call that adds 4 to 64 KiB of text to the budget; its outcome.
    std::function<int(BusClient&, int)> add;
};

// Calls add as the user nobody until it is refused: true when the refusal
// came, as LimitsExceeded, within most calls and every call before went
// through.
bool fillAsNobody(const Filler& f, int most)
{
    return tvx::test::runAs(kNobody, kNobody, [&] {
        BusClient c;
        if (!c.bus())
            return 1;
        for (int n = 0; n < most; ++n) {
            const int o = f.add(c, n);
            if (o != kOk)
                return o == kLimitsExceeded ? 0 : 1;
        }
        return 1;
    }) == 0;
}

std::string text(int n, size_t size, char fill)
{
    std::string t = std::to_string(n) + ":";
    t.resize(size, fill);
    return t;
}

TEST_F(Callers, EveryKindOfTextStopsAtOneBudget)
{
    const std::vector<uint32_t> userIds = userParamIds();
    ASSERT_GT(userIds.size(), 40u);
    const Filler fillers[] = {
        {"web favourites", CallerBudget::eCommonByOthers, [](BusClient& c, int n) {
             return outcomeOf(c, c.call("AddFavoriteWeb", "s", text(n, 4096, 'w').c_str()));
         }},
        {"VNC favourites", CallerBudget::eCommonByOthers, [](BusClient& c, int n) {
             return outcomeOf(c, c.call("AddFavoriteVNC", "s", text(n, 4096, 'v').c_str()));
         }},
        // Quotes cost six bytes each in the file.
        {"user parameters", CallerBudget::eCommonByOthers, [&userIds](BusClient& c, int n) {
             return outcomeOf(c, c.call("SetParamString", "us", userIds[static_cast<size_t>(n) % userIds.size()],
                                        text(n, 10 * 1024, '"').c_str()));
         }},
        {"added variables (values)", CallerBudget::eAddedByOthers, [](BusClient& c, int n) {
             const std::string name = "Hostile" + std::to_string(n);
             const int o = outcomeOf(c, c.call("AddCfgVar", "s", name.c_str()));
             return o != kOk ? o : outcomeOf(c, c.call("SetCfgString", "ss", name.c_str(), text(n, 65536, 'x').c_str()));
         }},
        {"added variables (names)", CallerBudget::eAddedByOthers, [](BusClient& c, int n) {
             return outcomeOf(c, c.call("AddCfgVar", "s", text(n, 64 * 1024, 'n').c_str()));
         }},
    };
    for (const Filler& f : fillers) {
        SCOPED_TRACE(f.what);
        ASSERT_TRUE(fillAsNobody(f, 2000)) << "no LimitsExceeded, or another error first";
        const size_t limit = CallerBudget::limit(f.part);
        EXPECT_LE(CallerBudget::used(f.part), limit);
        EXPECT_GT(CallerBudget::used(f.part), limit - 70 * 1024) << "refused before the part was used";
        EXPECT_LE(CallerBudget::usedAll(), CallerBudget::scmBytes);

        // A refusal changes nothing, and the budget holds for root too (a
        // name of 64 KiB of quotes costs more than any part of added
        // variables).
        const size_t full = CallerBudget::used(f.part);
        EXPECT_EQ(outcomeOf(client, client.call("AddCfgVar", "s", std::string(64 * 1024, '"').c_str())),
                  kLimitsExceeded);
        EXPECT_EQ(CallerBudget::used(f.part), full);

        // The whole state still goes out in one message, is saved, and is
        // read back as it was.
        sd_bus_message* all = client.callAt("/com/kestrova/tavrix", "org.freedesktop.DBus.Properties", "GetAll", "s",
                                            "com.kestrova.tavrix");
        ASSERT_NE(all, nullptr) << client.lastError;
        sd_bus_message_unref(all);
        const auto web = favs("FavoritesWeb");
        const auto vnc = favs("FavoritesVNC");
        const std::string param = map->at("Hostname")->getStr();
        ok(client.call("SaveConfig", ""));
        ASSERT_TRUE(cfg->readConfig());
        EXPECT_EQ(favs("FavoritesWeb"), web);
        EXPECT_EQ(favs("FavoritesVNC"), vnc);
        EXPECT_EQ(map->at("Hostname")->getStr(), param);
        EXPECT_TRUE(client.hasOwner("com.kestrova.tavrix"));

        // A reset gives the room back for the next kind; added variables
        // are never removed, but their values may be emptied.
        ok(client.call("ResetConfig", ""));
        drainEvents();
        for (const std::string& name : map->names())
            if (name.rfind("Hostile", 0) == 0)
                ok(client.call("SetCfgString", "ss", name.c_str(), ""));
    }
}

// Added variables are kept for the daemon's life. A caller other than root
// that fills their part with long names and values has only its own further
// added variables and their values refused: root's settings, favourites,
// imports and added variables still go through, and no reset is needed.
TEST_F(Callers, OthersAddedVariablesNeverRefuseRootsCalls)
{
    const Filler names{"names", CallerBudget::eAddedByOthers, [](BusClient& c, int n) {
                           return outcomeOf(c, c.call("AddCfgVar", "s", text(n, 40 * 1024, 'n').c_str()));
                       }};
    const Filler values{"values", CallerBudget::eAddedByOthers, [](BusClient& c, int n) {
                            const std::string name = "Hostile" + std::to_string(n);
                            const int o = outcomeOf(c, c.call("AddCfgVar", "s", name.c_str()));
                            return o != kOk ? o
                                            : outcomeOf(c, c.call("SetCfgString", "ss", name.c_str(),
                                                                  text(n, 8 * 1024, '"').c_str()));
                        }};
    ASSERT_TRUE(fillAsNobody(names, 2000));
    ASSERT_TRUE(fillAsNobody(values, 2000));
    // Just over what is left.
    const std::string over(CallerBudget::limit(CallerBudget::eAddedByOthers) -
                               CallerBudget::used(CallerBudget::eAddedByOthers) + 1,
                           'm');
    EXPECT_EQ(asNobody("AddCfgVar", "s", over.c_str()), kLimitsExceeded);

    // Root's settings and favourites.
    const std::string hostname(64 * 1024, 'h');
    ok(client.call("SetCfgString", "ss", "Hostname", hostname.c_str()));
    EXPECT_TRUE(map->at("Hostname")->getStr() == hostname);
    const std::string favourite = text(1, 4096, 'f');
    ok(client.call("AddFavoriteWeb", "s", favourite.c_str()));
    EXPECT_EQ(favs("FavoritesWeb"), std::vector<std::string>{favourite});

    // An import of root's.
    const std::string imported = "/mnt/config/import.xml";
    tvx::test::writeFile(imported, usercfg::cfgText({{"Hostname", std::string(60 * 1024, 'i')},
                                                     {"Favorites_Web1", text(2, 4096, 'g')},
                                                     {"Key1", std::string(30 * 1024, 'k')}}));
    std::string limits;
    EXPECT_TRUE(cfg->readConfig(imported, false, &limits)) << limits;
    EXPECT_TRUE(map->at("Hostname")->getStr() == std::string(60 * 1024, 'i'));

    // Root's own added variables, which others cannot fill.
    ok(client.call("AddCfgVar", "s", "RootAdded"));
    const std::string rootValue = text(3, 64 * 1024, 'r');
    ok(client.call("SetCfgString", "ss", "RootAdded", rootValue.c_str()));
    EXPECT_EQ(asNobody("SetCfgString", "ss", "RootAdded", over.c_str()), kLimitsExceeded);
    EXPECT_TRUE(map->at("RootAdded")->getStr() == rootValue);
}

// The main loop's mailbox: callers other than root that ask for reloads
// at full speed have them wait once at a time (the pending one applies the
// state the later ones read), so that they neither fill the mailbox nor
// make root's reload wait behind hundreds of theirs. Each call is answered
// once the file has been read again, while the main loop has not acted
// (held here).
TEST_F(Callers, OthersReloadsWaitOnceAtATime)
{
    constexpr int kConnections = 30;
    drainEvents();
    auto mailbox = SettingsDB::getInstance()->getEventHdl();
    mainLoop->hold(true);
    auto others = std::async(std::launch::async, [] {
        return tvx::test::runAs(kNobody, kNobody, [] {
            std::vector<std::unique_ptr<BusClient>> conns;
            std::vector<int> answered(kConnections, -1);
            for (int i = 0; i < kConnections; ++i) {
                conns.push_back(std::make_unique<BusClient>());
                if (!conns.back()->bus() ||
                    sd_bus_call_method_async(
                        conns.back()->bus(), nullptr, "com.kestrova.tavrix", "/com/kestrova/tavrix",
                        "com.kestrova.tavrix", "LoadConfig",
                        [](sd_bus_message* m, void* user, sd_bus_error*) {
                            *static_cast<int*>(user) = sd_bus_message_is_method_error(m, nullptr) ? 1 : 0;
                            return 0;
                        },
                        &answered[i], "") < 0)
                    return 1;
            }
            for (auto& c : conns)
                if (sd_bus_flush(c->bus()) < 0)
                    return 4;
            for (int i = 0; i < kConnections; ++i)
                while (answered[i] < 0) {
                    const int r = sd_bus_process(conns[i]->bus(), nullptr);
                    if (r < 0)
                        return 2;
                    if (r == 0)
                        sd_bus_wait(conns[i]->bus(), UINT64_MAX);
                }
            return std::count(answered.begin(), answered.end(), 0) == kConnections ? 0 : 3;
        });
    });
    // Whatever ends the test lets the main loop go on.
    struct Unhold {
        MainLoopStandIn& loop;
        ~Unhold() { loop.hold(false); }
    } unhold{*mainLoop};
    EXPECT_EQ(others.get(), 0);
    EXPECT_EQ(mailbox->pendingCount(), 1u);
    // Root's two reloads, one after the other over connections of their
    // own: each is kept.
    BusClient first, second;
    ok(first.call("LoadConfig", ""));
    ok(second.call("LoadConfig", ""));
    EXPECT_EQ(mailbox->pendingCount(), 3u);
    mainLoop->hold(false);
    EXPECT_EQ(drainEvents(), 3);
    EXPECT_EQ(asNobody("LoadConfig", ""), kOk);
    EXPECT_EQ(drainEvents(), 1);
}

// A value of the daemon configuration set by id is refused as it is by name.
TEST_F(Callers, DaemonValueByIdIsAccessDenied)
{
    map->emplace("OpcUaNamespace", eOpcUaNamespace, new TavrixCfgVar("urn:panel"));
    const uint32_t id = static_cast<uint32_t>(eOpcUaNamespace);
    EXPECT_EQ(asNobody("SetParamString", "us", id, "x"), kAccessDenied);
    EXPECT_EQ(asNobody("SetParamInt", "ui", id, 1), kAccessDenied);
    EXPECT_EQ(asNobody("SetParamBool", "ub", id, 1), kAccessDenied);
    EXPECT_EQ(asNobody("SetParamDouble", "ud", id, 1.5), kAccessDenied);
    EXPECT_EQ(map->at("OpcUaNamespace")->getStr(), "urn:panel");
}

} // namespace
