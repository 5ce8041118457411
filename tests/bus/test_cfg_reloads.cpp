// A reload, a reset, a return from FTD mode or an import runs on the file
// service's worker, behind the jobs queued before it, while other
// connections' calls go on and are answered. It has the effect it would
// have had when the daemon took the call: what another connection set,
// added or removed after that (and had answered) stays, the rest is what
// the file, the start values or the imported file give, as one call at a
// time gives.
#include "CfgOpsFixture.h"
#include "SenderProcess.h"
#include "../files/WorkerGate.h"

#include "config/XmlCfgVar.h"
#include "services/SSysOps.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

using namespace cfgops;
using tvx::test::WorkerGate;
using tvx::test::waitFor;

namespace {

constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;
constexpr uint32_t kWait = 22;   // Screensaverwaittime
constexpr uint32_t kType = 23;   // Screensavertype
constexpr uint32_t kDomain = 7;  // DnsDefaultDomain
const char kImportDir[] = "/mnt/import";

Call setInt(uint32_t id, int32_t v)
{
    return {"SetParamInt", [id, v](sd_bus_message* m) { return sd_bus_message_append(m, "ui", id, v); }};
}
Call setText(uint32_t id, const std::string& v)
{
    return {"SetParamString", [id, v](sd_bus_message* m) { return sd_bus_message_append(m, "us", id, v.c_str()); }};
}
Call withText(const char* member, const std::string& v)
{
    return {member, [v](sd_bus_message* m) { return sd_bus_message_append(m, "s", v.c_str()); }};
}

Call inFileOps(Call c)
{
    c.section = "fileops";
    return c;
}

// The calls that come after the reload: each changes something the reload
// also sets.
std::vector<Call> laterCalls()
{
    return {setInt(kWait, 41), setText(kDomain, "later.dom"), withText("AddFavoriteWeb", "http://later/"),
            withText("RemoveFavoriteVNC", "vnc-1")};
}

// What the calls of the other connection find when they come after the
// reload's: another user's or root's connection, or the reload's own (its
// next calls wait for the reload's reply).
enum class LaterE { eRoot, eNobody, eSame };

struct Kind {
    const char* name;
    Call reload;
    // What one call at a time gives for what the later calls do not set.
    const char* type;
    std::vector<std::string> web;
    std::vector<std::string> vnc;
    // The call opens a path with its sender's rights, which a sender that
    // does not wait for the reply may have taken away by leaving: it is
    // sent with a reply awaited only.
    bool awaitsItsReply = false;
};

struct Row {
    uid_t reloader;
    bool reply;
    LaterE later;
};

std::string rowName(const Kind& k, const Row& r)
{
    const char* later = r.later == LaterE::eRoot ? "root's" : r.later == LaterE::eNobody ? "nobody's" : "its own";
    return std::string(k.name) + " of " + (r.reloader == kRoot ? "root" : "nobody") +
           (r.reply ? " (reply awaited)" : " (no reply)") + ", then " + later + " calls";
}

class CfgOpsReloads : public CfgOps {
protected:
    void SetUp() override
    {
        CfgOps::SetUp();
        // The imported file, readable by every caller.
        ::mkdir(kImportDir, 0755);
        ::chmod(kImportDir, 0755);
        const std::string file = std::string(kImportDir) + "/qxaconfig.xml";
        tvx::test::writeFile(file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
                                   "  <Parameter ID=\"Screensaverwaittime\" Value=\"30\"/>\n"
                                   "  <Parameter ID=\"DnsDefaultDomain\" Value=\"import.dom\"/>\n"
                                   "  <Parameter ID=\"Screensavertype\" Value=\"4\"/>\n"
                                   "  <Parameter ID=\"Favorites_VNC1\" Value=\"vnc-1\"/>\n"
                                   "  <Parameter ID=\"Favorites_VNC2\" Value=\"vnc-i\"/>\n"
                                   "  <Parameter ID=\"Favorites_Web1\" Value=\"http://i/\"/>\n"
                                   "</QxaConfiguration>\n");
        ::chmod(file.c_str(), 0644);
    }

    // The saved state, and one change not saved (Screensavertype 3).
    void saveBase()
    {
        cfg->getParser()->softResetCfg();
        ok(client.call("SetParamInt", "ui", kWait, 20));
        ok(client.call("SetParamString", "us", kDomain, "saved.dom"));
        ok(client.call("SetParamInt", "ui", kType, 2));
        for (const char* url : {"http://w1/", "http://w2/"})
            ok(client.call("AddFavoriteWeb", "s", url));
        for (const char* url : {"vnc-1", "vnc-2"})
            ok(client.call("AddFavoriteVNC", "s", url));
        ok(client.call("SaveConfig", ""));
        ok(client.call("SetParamInt", "ui", kType, 3));
        drainEvents();
    }
    std::string param(uint32_t id) { return map->at(static_cast<ParamE>(id))->getStr(); }
    XmlCfgVar* var(uint32_t id) { return dynamic_cast<XmlCfgVar*>(map->at(static_cast<ParamE>(id))); }
};

// A job of the test's own behind the reload, in the same part of the
// worker's queue: once it has run, so has the reload.
class After {
public:
    bool queue(Service::SFileOps& files, bool root)
    {
        auto flag = ran;
        return files.startCall(
            nullptr,
            [flag](Service::SFileOps&, Service::SFileOps::Outcome*) {
                *flag = true;
                return true;
            },
            root);
    }
    bool wait() const
    {
        return waitFor([this] { return ran->load(); });
    }

private:
    std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CfgOpsReloads, LaterCallsOfOtherConnectionsStay)
{
    const Kind kinds[] = {
        {"LoadConfig", noArgs("LoadConfig"), "2", {"http://w1/", "http://w2/", "http://later/"}, {"vnc-2"}},
        {"DisableFTDMode", noArgs("DisableFTDMode"), "2", {"http://w1/", "http://w2/", "http://later/"}, {"vnc-2"}},
        {"ResetConfig", noArgs("ResetConfig"), "1", {"http://later/"}, {}},
        {"UpdateConfigPath", inFileOps(withText("UpdateConfigPath", kImportDir)), "4", {"http://i/", "http://later/"}, {"vnc-i"}, true},
    };
    const Row rows[] = {
        {kNobody, false, LaterE::eRoot},  {kNobody, true, LaterE::eRoot},  {kRoot, false, LaterE::eNobody},
        {kRoot, true, LaterE::eNobody},   {kNobody, false, LaterE::eNobody}, {kRoot, true, LaterE::eSame},
        {kNobody, false, LaterE::eSame},
    };
    for (const Kind& kind : kinds) {
        for (const Row& row : rows) {
            if (kind.awaitsItsReply && !row.reply)
                continue;
            SCOPED_TRACE(rowName(kind, row));
            saveBase();
            const bool ftd = std::string(kind.name) == "DisableFTDMode";
            if (ftd) {
                ok(client.call("EnableFTDMode", ""));
                drainEvents();
            }
            WorkerGate gate;
            ASSERT_TRUE(gate.hold(*files, true));

            const bool same = row.later == LaterE::eSame;
            Burst reloading{{row.reply ? kind.reload : noReply(kind.reload)}, !row.reply && !same, true};
            if (same)
                for (const Call& c : laterCalls())
                    reloading.calls.push_back(c);
            Sender reloader(row.reloader, reloading);
            ASSERT_TRUE(reloader.sent());
            // The reload has been taken: it waits on the worker.
            ASSERT_TRUE(waitFor([&] { return files->waitingCalls() == 1; }));

            std::unique_ptr<Sender> later;
            if (!same) {
                later = std::make_unique<Sender>(row.later == LaterE::eRoot ? kRoot : kNobody,
                                                 Burst{laterCalls(), false, true});
                // Answered while the reload waits.
                EXPECT_EQ(later->letters(), "oooo");
            }
            After after;
            ASSERT_TRUE(after.queue(*files, row.reloader == kRoot));
            gate.open();
            ASSERT_TRUE(after.wait());
            const std::string reloaded = reloader.letters();
            EXPECT_EQ(reloaded, same ? "ooooo" : "o");

            EXPECT_EQ(param(kWait), "41");
            EXPECT_EQ(param(kDomain), "later.dom");
            EXPECT_EQ(param(kType), kind.type);
            EXPECT_EQ(favs("FavoritesWeb"), kind.web);
            EXPECT_EQ(favs("FavoritesVNC"), kind.vnc);
            if (ftd)
                EXPECT_FALSE(Service::SSysOps::getInstance()->isFTDMode());
            if (std::string(kind.name) == "ResetConfig") {
                // The file holds what one call at a time leaves there; the
                // values set later are not saved.
                EXPECT_EQ(fileValue("Screensaverwaittime"), "15");
                EXPECT_EQ(fileValue("DnsDefaultDomain"), "DnsSuffix");
                EXPECT_EQ(fileValue("Screensavertype"), "1");
                EXPECT_EQ(tvx::test::readFile(kFile).find("Favorites_"), std::string::npos);
                EXPECT_TRUE(var(kWait)->isModified());
                EXPECT_TRUE(var(kDomain)->isModified());
                EXPECT_FALSE(var(kType)->isModified());
                // A reload after it brings back the file's state.
                ok(client.call("LoadConfig", ""));
                EXPECT_EQ(param(kWait), "15");
                EXPECT_EQ(param(kDomain), "DnsSuffix");
                EXPECT_TRUE(favs("FavoritesWeb").empty());
                EXPECT_TRUE(favs("FavoritesVNC").empty());
            }
            drainEvents();
        }
    }
}

} // namespace
