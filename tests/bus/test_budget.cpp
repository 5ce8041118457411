// The callers' budget keeps an exact count: after every way a text leaves
// the daemon (removal, reset, import taken or refused, reconfiguration, a
// value replaced by a shorter one, a refusal midway) each part's count is
// back where it started, and the common part's count is what the texts the
// daemon holds cost, counted afresh.
#include "CfgOpsFixture.h"
#include "../usercfg/UserCfgFixture.h"

#include "core/CallerBudget.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

using namespace cfgops;

namespace {

using Parts = std::array<size_t, 3>;

Parts usedNow()
{
    return {CallerBudget::used(CallerBudget::eCommon), CallerBudget::used(CallerBudget::eAddedByRoot),
            CallerBudget::used(CallerBudget::eAddedByOthers)};
}

std::string shown(const Parts& p)
{
    return "common " + std::to_string(p[0]) + ", added by root " + std::to_string(p[1]) + ", added by others " +
           std::to_string(p[2]);
}

// What the texts of the common part cost, counted from what the daemon
// holds: the values of the parameters and run-time values, the favourites
// and the user keys' texts.
size_t commonHeld(const CfgObjMap& map)
{
    size_t n = 0;
    for (const std::string& name : map.names()) {
        CfgObj* o = map.at(name);
        if (dynamic_cast<CfgObjVar*>(o) && !dynamic_cast<TavrixCfgVar*>(o) && !dynamic_cast<AppCfgVar*>(o))
            n += CallerBudget::cost(o->getStr());
    }
    auto db = SettingsDB::getInstance();
    for (const auto& list : {db->getVNCList(), db->getWebList()})
        for (const FavT& f : list->getFavs())
            n += CallerBudget::cost(f.url);
    for (const auto& keys : {db->getDevConf()->getTouchKeys(), db->getDevConf()->getSerialKeys()})
        for (const usercfg::KeyState& k : usercfg::userKeys(keys))
            if (k.hasChar)
                n += CallerBudget::cost(k.text);
    return n;
}

// Records the budget's count when made; back() tells whether every part's
// count is where it was and the common part's count is what its texts cost.
class BudgetMark {
public:
    explicit BudgetMark(const CfgObjMap& map) : map(map), start(usedNow()) {}

    ::testing::AssertionResult back() const
    {
        const Parts now = usedNow();
        if (now != start)
            return ::testing::AssertionFailure() << "the count was " << shown(start) << ", is " << shown(now);
        const size_t held = commonHeld(map);
        if (held != now[0])
            return ::testing::AssertionFailure() << "the common part counts " << now[0] << " bytes, its texts cost "
                                                 << held;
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
    bool import(const std::vector<usercfg::Entry>& entries, bool reset)
    {
        tvx::test::writeFile(kImport, usercfg::cfgText(entries));
        std::string limits;
        return cfg->readConfig(kImport, reset, &limits);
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
