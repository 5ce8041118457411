// The callers' budget keeps an exact count: after every way a text leaves
// the daemon (removal, reset, import taken or refused, reconfiguration, a
// value replaced by a shorter one, a refusal midway) the counts are back
// where they started, and each common part counts what the texts the daemon
// holds in it cost, counted afresh. What callers other than root hold never
// refuses a call of root's.
#include "CfgOpsFixture.h"
#include "../usercfg/UserCfgFixture.h"

#include "core/CallerBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

using namespace cfgops;
using CallerBudget::eAddedByOthers;
using CallerBudget::eAddedByRoot;
using CallerBudget::eCommonByOthers;
using CallerBudget::eCommonByRoot;

namespace {

// The common texts of both parts together, root's and the others' added
// variables; a common part alone.
using Parts = std::array<size_t, 3>;

Parts usedNow()
{
    return {CallerBudget::usedCommon(), CallerBudget::used(eAddedByRoot), CallerBudget::used(eAddedByOthers)};
}

std::string shown(const Parts& p)
{
    return "common " + std::to_string(p[0]) + ", added by root " + std::to_string(p[1]) + ", added by others " +
           std::to_string(p[2]);
}

// What the common texts cost in a part, counted from what the daemon holds:
// the values of the parameters and run-time values, the favourites and the
// user keys' texts.
size_t commonHeld(const CfgObjMap& map, CallerBudget::PartE part)
{
    size_t n = 0;
    for (const std::string& name : map.names()) {
        auto* v = dynamic_cast<CfgObjVar*>(map.at(name));
        if (v && !dynamic_cast<TavrixCfgVar*>(v) && !dynamic_cast<AppCfgVar*>(v) && v->budgetShare().part == part)
            n += CallerBudget::cost(v->getStr());
    }
    auto db = SettingsDB::getInstance();
    for (const auto& list : {db->getVNCList(), db->getWebList()})
        for (const FavT& f : list->getFavs())
            if (f.part == part)
                n += CallerBudget::cost(f.url);
    auto dev = db->getDevConf();
    if (dev->userTextPart() == part)
        for (const auto& keys : {dev->getTouchKeys(), dev->getSerialKeys()})
            for (const usercfg::KeyState& k : usercfg::userKeys(keys))
                if (k.hasChar)
                    n += CallerBudget::cost(k.text);
    return n;
}

// Records the budget's count when made; back() tells whether the counts
// are where they were (the common texts may have changed parts) and each
// common part counts what its texts cost.
class BudgetMark {
public:
    explicit BudgetMark(const CfgObjMap& map) : map(map), start(usedNow()) {}

    ::testing::AssertionResult back() const
    {
        const Parts now = usedNow();
        if (now != start)
            return ::testing::AssertionFailure() << "the count was " << shown(start) << ", is " << shown(now);
        for (CallerBudget::PartE part : {eCommonByRoot, eCommonByOthers}) {
            const size_t held = commonHeld(map, part);
            if (held != CallerBudget::used(part))
                return ::testing::AssertionFailure() << "common part " << part << " counts "
                                                     << CallerBudget::used(part) << " bytes, its texts cost " << held;
        }
        return ::testing::AssertionSuccess();
    }

private:
    const CfgObjMap& map;
    const Parts start;
};

constexpr uid_t kNobody = 65534;

// A call by a process of the user nobody; true on success.
template <typename... Args>
bool asNobody(const char* member, const char* sig, Args... args)
{
    return tvx::test::runAs(kNobody, kNobody, [&] {
               BusClient c;
               sd_bus_message* reply = c.bus() ? c.call(member, sig, args...) : nullptr;
               sd_bus_message_unref(reply);
               return reply ? 0 : 1;
           }) == 0;
}

// Calls add(client, n) as the user nobody for n = 0, 1, ... until one is
// refused: true when the refusal is LimitsExceeded and came within 2000
// calls.
bool fillAsNobody(const std::function<sd_bus_message*(BusClient&, int)>& add)
{
    return tvx::test::runAs(kNobody, kNobody, [&] {
               BusClient c;
               for (int n = 0; c.bus() && n < 2000; ++n) {
                   sd_bus_message* reply = add(c, n);
                   if (!reply)
                       return c.lastError == "org.freedesktop.DBus.Error.LimitsExceeded" ? 0 : 1;
                   sd_bus_message_unref(reply);
               }
               return 1;
           }) == 0;
}

// head, filled up to size.
std::string sized(const std::string& head, size_t size, char fill)
{
    std::string t = head;
    if (t.size() < size)
        t.resize(size, fill);
    return t;
}

class Budget : public CfgOps {
protected:
    // A call that must succeed / must be refused with LimitsExceeded.
    template <typename... Args>
    void call(const char* member, const char* sig, Args... args)
    {
        ok(client.call(member, sig, args...));
    }
    template <typename... Args>
    void refused(const char* member, const char* sig, Args... args)
    {
        sd_bus_message* reply = client.call(member, sig, args...);
        EXPECT_EQ(reply, nullptr) << member;
        sd_bus_message_unref(reply);
        EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.LimitsExceeded") << member;
    }
    // What the main loop does on ConfigLoaded: the user file read again.
    void reconfigure()
    {
        drainEvents();
        ASSERT_TRUE(cfg->readConfig());
    }
    // An import the file service runs for root (byRoot) or another caller.
    bool import(const std::vector<usercfg::Entry>& entries, bool reset, bool byRoot = true)
    {
        tvx::test::writeFile(kImport, usercfg::cfgText(entries));
        std::string limits;
        return cfg->readConfig(kImport, reset, &limits, byRoot);
    }

    const std::string kImport = "/mnt/config/import.xml";
};

std::vector<usercfg::Entry> favourites(const char* kind, size_t count, size_t size)
{
    std::vector<usercfg::Entry> out;
    for (size_t i = 1; i <= count; ++i)
        out.emplace_back(std::string("Favorites_") + kind + std::to_string(i),
                         sized("http://" + std::to_string(i) + "/", size, 'u'));
    return out;
}

std::vector<usercfg::Entry> with(std::vector<usercfg::Entry> a, const std::vector<usercfg::Entry>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(Budget, EveryWayOutGivesTheTextsBack)
{
    // Another caller fills its part of the common texts with favourites
    // (long ones, then short ones to the last bytes) or parameters, until it
    // is refused.
    auto othersFavourites = [] {
        for (size_t size : {4096, 24})
            ASSERT_TRUE(fillAsNobody([size](BusClient& c, int n) {
                const std::string head = "http://" + std::to_string(size) + "/" + std::to_string(n) + "/";
                return c.call("AddFavoriteWeb", "s", sized(head, size, 'o').c_str());
            }));
        EXPECT_GT(CallerBudget::used(eCommonByOthers), CallerBudget::scmOthersCommonBytes - 24);
    };
    const std::vector<uint32_t> ids = userParamIds();
    auto othersParameters = [&ids] {
        // Quotes cost six bytes each.
        ASSERT_TRUE(fillAsNobody([&ids](BusClient& c, int n) {
            return c.call("SetParamString", "us", ids[static_cast<size_t>(n) % ids.size()],
                          sized(std::to_string(n), 10 * 1024, '"').c_str());
        }));
        EXPECT_GT(CallerBudget::used(eCommonByOthers), CallerBudget::scmOthersCommonBytes - 64 * 1024);
    };
    // Root's calls that the others' texts refused once.
    auto rootsCalls = [&] {
        const std::string host = "panel-root-0123456789-abcdefghijklmnopq";
        const std::string address = sized("http://root/", 320, 'r');
        call("SetCfgString", "ss", "Hostname", host.c_str());
        call("AddFavoriteWeb", "s", address.c_str());
        call("SetParamString", "us", 1u, (host + "-by-id").c_str());
        EXPECT_EQ(map->at("Hostname")->getStr(), host + "-by-id");
        const auto web = favs("FavoritesWeb");
        EXPECT_NE(std::find(web.begin(), web.end(), address), web.end());
    };
    const std::string longHost = sized("host", 20 * 1024, '"'); // quotes cost six bytes each
    const std::vector<usercfg::Entry> changes =
        with(favourites("Web", 20, 2048),
             with(favourites("VNC", 3, 100),
                  {{"Hostname", longHost}, {"Key1", sized("K", 3000, '&')}, {"Key2", "A"}, {"SKey1", "xyz"}}));
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"a favourite removed",
         [&] {
             call("AddFavoriteWeb", "s", "http://gone/\"&'");
             call("AddFavoriteVNC", "s", "vnc://gone");
             call("RemoveFavoriteWeb", "s", "http://gone/\"&'");
             call("RemoveFavoriteVNC", "s", "vnc://gone");
         }},
        {"a value replaced by a shorter one",
         [&] {
             const std::string before = map->at("Hostname")->getStr();
             call("SetCfgString", "ss", "Hostname", longHost.c_str());
             call("SetParamString", "us", 1u, "x");
             call("SetCfgString", "ss", "Hostname", before.c_str());
         }},
        {"a reset",
         [&] {
             for (int i = 0; i < 5; ++i) {
                 call("AddFavoriteWeb", "s", sized("http://r" + std::to_string(i), 3000, '<').c_str());
                 call("AddFavoriteVNC", "s", sized("vnc://r" + std::to_string(i), 100, 'v').c_str());
             }
             call("SetCfgString", "ss", "Hostname", longHost.c_str());
             call("ResetConfig", "");
         }},
        {"a reconfiguration",
         [&] {
             call("SetCfgString", "ss", "Hostname", longHost.c_str());
             call("SetParamString", "us", 1u, longHost.c_str());
             reconfigure();
         }},
        {"an import taken, then the first state imported again",
         [&] {
             call("SaveConfig", "");
             tvx::test::writeFile("/mnt/config/start.xml", tvx::test::readFile(kFile));
             ASSERT_TRUE(import(changes, false));
             ASSERT_TRUE(map->at("Hostname")->getStr() == longHost);
             ASSERT_TRUE(import(usercfg::entriesOf(tvx::test::readFile("/mnt/config/start.xml")), true));
         }},
        {"an import taken, then the file read again",
         [&] {
             call("SaveConfig", "");
             ASSERT_TRUE(import(changes, true));
             reconfigure();
         }},
        {"imports refused",
         [&] {
             EXPECT_FALSE(import(favourites("Web", 1001, 10), false));
             // Another caller's import installs lists of its own entries:
             // half a list at most.
             EXPECT_FALSE(import(favourites("VNC", CallerBudget::scmOthersMaxFavourites + 1, 10), false, false));
             // Refused at the last entry, after many were read.
             EXPECT_FALSE(import(with(changes, {{"Key3", std::string(64 * 1024 + 1, 'k')}}), false));
             EXPECT_FALSE(import(with(changes, favourites("VNC", 500, 4096)), true));
         }},
        {"favourites refused midway, then a reset",
         [&] {
             for (int i = 0;; ++i) {
                 const std::string url = sized("http://" + std::to_string(i) + "/", 4096, '"');
                 sd_bus_message* reply = client.call(i % 2 ? "AddFavoriteWeb" : "AddFavoriteVNC", "s", url.c_str());
                 if (!reply)
                     break;
                 sd_bus_message_unref(reply);
                 ASSERT_LT(i, 2000) << "never refused";
             }
             EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.LimitsExceeded");
             refused("SetCfgString", "ss", "Hostname", longHost.c_str());
             call("ResetConfig", "");
         }},
        // What callers other than root hold never refuses a call of root's.
        {"another caller's favourites until refused, then root's host name, favourite and parameter",
         [&] {
             othersFavourites();
             rootsCalls();
             call("ResetConfig", "");
         }},
        {"another caller's parameters until refused, then an import of root's; one of theirs is refused",
         [&] {
             othersParameters();
             const auto web = favourites("Web", 150, 4096);
             EXPECT_TRUE(import(web, false));
             EXPECT_EQ(favs("FavoritesWeb").size(), web.size());
             // More than the room the others' last refusal left.
             EXPECT_FALSE(import(favourites("VNC", 20, 4096), false, false));
             EXPECT_EQ(favs("FavoritesWeb").size(), web.size());
             rootsCalls();
             call("ResetConfig", "");
         }},
        {"another caller's texts saved and read back, then theirs again: root still has its part",
         [&] {
             othersFavourites();
             call("SaveConfig", "");
             reconfigure();
             othersFavourites();
             // Root's own texts are bounded: it gets what the others cannot
             // take, and no more than the whole.
             size_t mine = 0;
             for (int i = 0;; ++i) {
                 const std::string url = sized("vnc://root" + std::to_string(i) + "/", 4096, 'v');
                 sd_bus_message* reply = client.call("AddFavoriteVNC", "s", url.c_str());
                 if (!reply)
                     break;
                 sd_bus_message_unref(reply);
                 mine += url.size();
                 ASSERT_LT(i, 1000) << "never refused";
             }
             EXPECT_EQ(client.lastError, "org.freedesktop.DBus.Error.LimitsExceeded");
             EXPECT_GE(mine + 16 * 1024, CallerBudget::scmCommonBytes - CallerBudget::scmOthersCommonBytes);
             EXPECT_LE(CallerBudget::usedCommon(), CallerBudget::scmCommonBytes);
             call("ResetConfig", "");
         }},
        // The favourites' entries: the others' stop at half a list, short
        // as they are, and root's fill the rest.
        {"another caller's short favourites until refused, then root's in both lists up to the list's size",
         [&] {
             for (const char* member : {"AddFavoriteWeb", "AddFavoriteVNC"}) {
                 SCOPED_TRACE(member);
                 ASSERT_TRUE(fillAsNobody([member](BusClient& c, int n) {
                     return c.call(member, "s", ("o" + std::to_string(n)).c_str());
                 }));
                 const auto theirs = favs(member == std::string("AddFavoriteWeb") ? "FavoritesWeb" : "FavoritesVNC");
                 EXPECT_EQ(theirs.size(), CallerBudget::scmOthersMaxFavourites);
                 for (size_t i = 0; i < CallerBudget::scmMaxFavourites - theirs.size(); ++i)
                     call(member, "s", ("http://root.example/" + std::to_string(i)).c_str());
                 refused(member, "s", "http://root.example/one-more");
             }
             call("ResetConfig", "");
         }},
        // A text that moves between the parts needs room for what it adds
        // only: root rewrites its own texts, which another caller's save and
        // reload moved to the others' part, with the budget all but full.
        {"root's texts rewritten and imported again after another caller's save and reload",
         [&] {
             size_t added = 0;
             for (;; ++added) {
                 const std::string url = sized("vnc://root" + std::to_string(added) + "/", 4096, 'v');
                 sd_bus_message* reply = client.call("AddFavoriteVNC", "s", url.c_str());
                 if (!reply)
                     break;
                 sd_bus_message_unref(reply);
                 ASSERT_LT(added, 1000u) << "never refused";
             }
             ASSERT_GT(added, 3u);
             for (size_t i = 1; i <= 3; ++i) {
                 const std::string url = sized("vnc://root" + std::to_string(added - i) + "/", 4096, 'v');
                 call("RemoveFavoriteVNC", "s", url.c_str());
             }
             call("SetCfgString", "ss", "Hostname", std::string(10000, 'a').c_str());
             call("SetCfgString", "ss", "Hostname", std::string(10000, 'b').c_str());
             ASSERT_TRUE(asNobody("SaveConfig", ""));
             ASSERT_TRUE(asNobody("LoadConfig", ""));
             reconfigure();
             ASSERT_TRUE(map->at("Hostname")->getStr() == std::string(10000, 'b'));
             ASSERT_GT(CallerBudget::used(eCommonByOthers), CallerBudget::scmOthersCommonBytes);
             call("SetCfgString", "ss", "Hostname", std::string(10000, 'c').c_str());
             call("SetCfgString", "ss", "Hostname", std::string(9000, 'd').c_str());
             EXPECT_TRUE(map->at("Hostname")->getStr() == std::string(9000, 'd')) << "the rewrites were not taken";
             // The whole state, saved by another caller, imported by root.
             ASSERT_TRUE(asNobody("SaveConfig", ""));
             ASSERT_TRUE(asNobody("LoadConfig", ""));
             reconfigure();
             EXPECT_TRUE(import(usercfg::entriesOf(tvx::test::readFile(kFile)), false));
             EXPECT_EQ(dynamic_cast<CfgObjVar*>(map->at("Hostname"))->budgetShare().part, eCommonByRoot);
             call("SetCfgString", "ss", "Hostname", std::string(9000, 'e').c_str());
             call("ResetConfig", "");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        call("ResetConfig", "");
        reconfigure();
        const BudgetMark mark(*map);
        c.run();
        EXPECT_TRUE(mark.back());
    }
}

// Added variables keep their names for good; their values come and go in
// the part of the caller who set them last.
TEST_F(Budget, AddedValuesGiveTheirShareBack)
{
    call("AddCfgVar", "s", "BudgetRoot");
    ASSERT_TRUE(asNobody("AddCfgVar", "s", "BudgetOthers"));
    const BudgetMark mark(*map);
    const std::string value = sized("v", 10 * 1024, '\'');
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"root's value emptied",
         [&] {
             call("SetCfgString", "ss", "BudgetRoot", value.c_str());
             call("SetCfgInt", "si", "BudgetRoot", 7);
             call("SetCfgString", "ss", "BudgetRoot", "");
         }},
        {"another caller's value emptied by root",
         [&] {
             ASSERT_TRUE(asNobody("SetCfgString", "ss", "BudgetOthers", value.c_str()));
             call("SetCfgString", "ss", "BudgetOthers", "");
         }},
        {"root's value replaced by another caller's, then emptied",
         [&] {
             call("SetCfgString", "ss", "BudgetRoot", value.c_str());
             ASSERT_TRUE(asNobody("SetCfgString", "ss", "BudgetRoot", "short"));
             ASSERT_TRUE(asNobody("SetCfgString", "ss", "BudgetRoot", ""));
         }},
        {"a refused value",
         [&] {
             const std::string over(CallerBudget::scmMaxText, '"');
             refused("SetCfgString", "ss", "BudgetRoot", over.c_str());
         }},
        {"a name that exists already",
         [&] {
             call("AddCfgVar", "s", "BudgetRoot");
             ASSERT_TRUE(asNobody("AddCfgVar", "s", "BudgetRoot"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
        EXPECT_TRUE(mark.back());
    }
}

} // namespace
