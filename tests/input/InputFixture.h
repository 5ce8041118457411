// The input reader in this process with the daemon's real services around
// it: the client-hardware service sends KeyActivity through the bus server
// on a private system bus, where a client collects the signals; the buzzer
// and input plug-ins of the stand-ins are loaded; the synthetic keyboard
// (libgrelm stand-in) records what it is asked to emit; service requests
// land in the settings' mailbox. The reader's clock is the fixture's.
#pragma once

#include "../bus/BusClient.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/ParamNames.h"
#include "core/PluginCtrl.h"
#include "core/SettingsDB.h"
#include "input/EvDevParser.h"
#include "services/SBuzzer.h"
#include "services/SClientHwOps.h"
#include "services/SDBusSrvOps.h"
#include "services/SScreenOps.h"
#include "services/ServiceCtrl.h"

#include <grelm/Grelm.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace inputtest {

using KeyStates = std::vector<std::pair<int, int>>;

inline std::shared_ptr<CfgObjMap> cfg() { return SettingsDB::getInstance()->getCfgMap(); }
inline void set(const char* name, const std::string& value) { cfg()->getAt(name)->setStr(value); }
inline std::shared_ptr<ServiceCtrl> services() { return SettingsDB::getInstance()->getServiceCtrl(); }

inline InputEvent key(uint32_t code, bool pressed, const std::string& device = "panel keys")
{
    InputEvent e;
    e.type = InputEvent::eKeyboardKey;
    e.key = code;
    e.pressed = pressed;
    e.device = device;
    return e;
}
inline InputEvent button(uint32_t code, bool pressed)
{
    InputEvent e;
    e.type = InputEvent::ePointerButton;
    e.button = code;
    e.pressed = pressed;
    return e;
}
inline InputEvent touch(int type, int slot, double x = 0.0, double y = 0.0)
{
    InputEvent e;
    e.type = type;
    e.slot = slot;
    e.x = x;
    e.y = y;
    return e;
}
inline InputEvent down(int slot, double x, double y) { return touch(InputEvent::eTouchDown, slot, x, y); }
inline InputEvent motion(int slot, double x, double y) { return touch(InputEvent::eTouchMotion, slot, x, y); }
inline InputEvent up(int slot) { return touch(InputEvent::eTouchUp, slot); }

// The stand-in plug-ins, loaded once per process.
inline void loadPlugins(const std::vector<std::string>& names)
{
    static tvx::test::TempDir dir(tvx::test::buildDir() + "/plugins-input");
    for (const auto& n : names) {
        const std::string file = "libtvxp_" + n + ".so";
        std::filesystem::copy_file(tvx::test::buildDir() + "/plugins/" + file, dir.file(file),
                                   std::filesystem::copy_options::skip_existing);
    }
    set(ParamNames::TavrixPluginPath, dir.path());
    SettingsDB::getInstance()->getPluginCtrl()->loadPlugins();
}

class InputFixture : public ::testing::Test {
protected:
    static constexpr uint64_t kSentinel = 999;

    void SetUp() override
    {
        clearKeys();
        Grelm::clearRecordedEvents();
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(taken)) {
        }
        // Settings of a panel with a home key, touch keys and the gesture.
        set(ParamNames::HomeBtnSec, "2");
        set(ParamNames::MouseHomeSec, "2");
        set(ParamNames::EvDevTimeout, "1");
        set(ParamNames::KvrHomeBtnSupport, "1");
        set(ParamNames::KvrHomeBtn, "102");
        set(ParamNames::KvrBadTouchKeySupport, "1");
        set(ParamNames::KvrBadTouchKey, "60");
        set(ParamNames::KvrBadTouchKeyPos, "40");
        set(ParamNames::KvrTouchKeySupport, "1");
        set(ParamNames::KvrTouchKeyOffset, "200");
        set(ParamNames::EvDevMouseSupport, "1");
        set(ParamNames::GestureSupport, "1");
        set(ParamNames::GestureAreaSize, "20");
        set(ParamNames::GestureDeviation, "10");
        set(ParamNames::ActualScrRotation, "0");
        set(ParamNames::BeeperPath, "/dev/input/by-path/platform-beeper");
        set(ParamNames::EmuKeyMsec, "0");
        set(ParamNames::Buttonusage, "1");
        set(ParamNames::ActivateOpenService, "1");
        set(ParamNames::ActivateBuzzer, "1");
        set(ParamNames::Buzzersource, "1");
        set(ParamNames::Buzzerfrequency, "500");
        set(ParamNames::Buzzerduration, "25");
        set(ParamNames::ButtonOverride, "0");
        set(ParamNames::ButtonOverrideValue, "");
        set(ParamNames::SharedMemName, ParamNames::Unused);
        loadPlugins({"buzzer"});
        services()->getBuzzer()->checkBuzzer();
        services()->getScreenOps()->updateScreenIdle(false);

        ASSERT_TRUE(buses.ok());
        auto* bus = services()->getDBusSrvOps();
        ASSERT_NE(bus, nullptr);
        bus->init();
        ASSERT_TRUE(bus->start());
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
        // The name shows on the bus a moment before the server takes its
        // connection into use: signals sent before then are dropped.
        ASSERT_TRUE(tvx::test::waitFor([&] { return bus->isConnected(); }));
        ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
        sd_bus_message_unref(client.call("GetParamInt", "u", 0u)); // the match is in place
    }
    void TearDown() override
    {
        parser.reset();
        services()->getDBusSrvOps()->stop();
        clearKeys();
    }

    static void clearKeys()
    {
        auto keys = SettingsDB::getInstance()->getDevConf()->getTouchKeys();
        keys->cleanUser();
        keys->fakeKbdDefault = false;
        auto lk = keys->writeLock();
        for (auto* k : keys->defaultList)
            delete k;
        keys->defaultList.clear();
    }
    static void addTouchKey(uint64_t pos, const std::string& keyChar = std::string())
    {
        auto k = std::make_unique<TouchKey>();
        k->keyPos = pos;
        k->keyChar = keyChar;
        k->hasChar = !keyChar.empty();
        auto keys = SettingsDB::getInstance()->getDevConf()->getTouchKeys();
        // As the module-settings reader marks a key with a key name.
        if (k->hasChar)
            keys->fakeKbdDefault = true;
        keys->addDefault(std::move(k));
    }

    // A reader with the settings of now (Init), at the start of a run.
    void startReader()
    {
        parser = std::make_unique<EvDevParser>();
        parser->setClock([this] { return clock; });
        parser->Init();
        parser->beginRun();
    }
    void at(double seconds)
    {
        clock.tv_sec = static_cast<time_t>(seconds);
        clock.tv_nsec = static_cast<long>((seconds - static_cast<double>(clock.tv_sec)) * 1e9 + 0.5);
    }
    void feed(const std::vector<InputEvent>& events)
    {
        for (const auto& e : events)
            parser->handleEvent(e);
    }

    // The ServiceRequest events posted since the last look.
    int requests()
    {
        int n = 0;
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(taken))
            if (taken.id == static_cast<int>(SysCtrlEventE::ServiceRequest))
                ++n;
        return n;
    }

    // The KeyActivity signals sent since the last look: after at least
    // atLeast key states have come (from another thread), a sentinel key
    // change marks the end.
    KeyStates keyStates(size_t atLeast = 0)
    {
        KeyStates seen;
        bool sentinelSent = false;
        for (int round = 0; round < 200; ++round) {
            if (!sentinelSent && seen.size() >= atLeast) {
                services()->getClientHwOps()->setKey(kSentinel, true);
                sentinelSent = true;
            }
            auto sigs = client.collect(1);
            if (sigs.empty()) {
                if (sentinelSent)
                    break;
                continue;
            }
            bool end = false;
            for (auto& sig : sigs) {
                for (const auto& key : tvx::test::BusClient::keyActivity(sig)) {
                    if (static_cast<uint64_t>(key.first) == kSentinel)
                        end = true;
                    else
                        seen.push_back(key);
                }
            }
            client.drop(sigs);
            if (end)
                return seen;
        }
        ADD_FAILURE() << "the sentinel key change did not arrive";
        return seen;
    }

    tvx::test::LogCapture log{0};
    tvx::test::PrivateBuses buses;
    tvx::test::BusClient client;
    std::unique_ptr<EvDevParser> parser;
    timespec clock{1000, 0};
    EventHandler::Event taken;
};

} // namespace inputtest
