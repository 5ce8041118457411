// The device description under concurrent use: readers walk the keys, the
// counts and the USB interfaces while the user lists are reloaded and a
// drive is attached and removed. Run under the thread sanitizer as well.
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "config/ModuleCfgParser.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One reading of the user configuration: generation g puts three touch keys
// at g and three serial keys at g + 64, all with the text "K" + g.
DevUserLists reading(unsigned g)
{
    DevUserLists l;
    for (int i = 0; i < 3; ++i) {
        auto t = std::make_unique<TouchKey>();
        t->keyPos = g;
        t->keyChar = "K" + std::to_string(g);
        t->hasChar = true;
        l.touchKeys.push_back(std::move(t));
        auto s = std::make_unique<SerialKey>();
        s->keyPos = g + 64;
        s->keyChar = "K" + std::to_string(g);
        s->serialPos = i;
        l.serialKeys.push_back(std::move(s));
        l.serialLeds.push_back(std::make_unique<Led>());
    }
    l.fakeKbdTouch = true;
    return l;
}

TEST(DevConfigThreads, ReloadWhileReading)
{
    SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::KvrBadTouchKeySupport)->setStr("0");
    auto dev = std::make_shared<DevConfig>();
    const std::string doc = ModuleCfgParser::scmVersion +
                            "\n<?xml version=\"1.0\"?><ModuleSettings><Module>"
                            "<TouchConfig><Key><Config KeyPos=\"60\" KeyChar=\"Bit\"/></Key></TouchConfig>"
                            "<SerialConfig><Key><Config KeyPos=\"124\" KeyChar=\"Bit\" SerialPos=\"0\"/></Key></SerialConfig>"
                            "<PlatformConfig><USB><IF Name=\"USB0\" Dev=\"1-1\" Path=\"/media/usb0\" DevLink=\"/dev/usba\"/>"
                            "</USB></PlatformConfig></Module></ModuleSettings>";
    ASSERT_TRUE(ModuleCfgParser(dev).ParseText(doc.data(), doc.size()));

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<long> walks{0};

    // Input thread: walks the keys as it does for each key event.
    auto keyReader = [&] {
        auto touch = dev->getTouchKeys();
        auto serial = dev->getSerialKeys();
        while (!done) {
            auto lk = dev->readLock();
            const auto& t = touch->activeList();
            const auto& s = serial->activeList();
            // Either the defaults (60 / 124) or one whole reading.
            const uint64_t g = t.front()->keyPos;
            for (const KeyBase* k : t)
                if (k->keyPos != g)
                    ++mixed;
            for (const KeyBase* k : s)
                if (k->keyPos != g + 64 || (g != 60 && k->keyChar != "K" + std::to_string(g)))
                    ++mixed;
            ++walks;
            lk.unlock();
            // As the input thread does between key events: the lock is free
            // for the reloads, also on two cores.
            std::this_thread::yield();
        }
    };
    // Bus thread: counts, key map and the USB interface properties.
    auto busReader = [&] {
        uint8_t map[DevConfig::scmKeyMapSize];
        while (!done) {
            const int n = dev->getKeyCount();
            if (n != 2 && n != 6)
                ++mixed;
            dev->genKeyMap(map);
            int bits = 0;
            for (uint8_t b : map)
                bits += __builtin_popcount(b);
            if (bits != 2)
                ++mixed;
            (void)dev->useFakeKbd();
            (void)dev->getLedCount();
            auto usb = dev->getUSBIfs();
            auto lk = usb->readLock();
            const USBIf* u = usb->activeList().front();
            if (u->connected != !u->label.empty())
                ++mixed;
            lk.unlock();
            std::this_thread::yield();
        }
    };
    // USB drive monitor: attaches and removes a drive.
    auto usbWriter = [&] {
        auto usb = dev->getUSBIfs();
        for (int i = 0; !done; ++i) {
            auto lk = usb->writeLock();
            USBIf* u = usb->activeList().front();
            u->connected = (i % 2) == 0;
            u->label = u->connected ? "STICK" + std::to_string(i) : std::string();
            lk.unlock();
            std::this_thread::yield();
        }
    };

    std::vector<std::thread> threads;
    threads.emplace_back(keyReader);
    threads.emplace_back(keyReader);
    threads.emplace_back(busReader);
    threads.emplace_back(usbWriter);

    // Main and bus threads: reloads of the user configuration.
    for (unsigned i = 0; i < 3000; ++i) {
        const unsigned g = i % 60;
        if (i % 7 == 0)
            dev->cleanAllUser();
        else
            dev->replaceAllUser(reading(g));
    }
    tvx::test::waitFor([&] { return walks.load() > 100; });
    done = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_GT(walks.load(), 0);
}

} // namespace
