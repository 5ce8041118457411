// The input reader on libinput's udev back end with evdev devices of a
// umockdev testbed (InputTestbed.h): in this process with the daemon's
// services around it, and in the tavrix program, whose bus and main loop
// show what the replayed events did.
#include "../apps/AppsTest.h"
#include "InputFixture.h"
#include "InputTestbed.h"
#include "TavrixDaemon.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

// udev's data of the testbed's devices; the daemon's configuration files.
TVX_TEST_SANDBOX("/run/udev", "/mnt");

using namespace inputtest;
using tvx::test::countOf;
using tvx::test::DbusMock;
using tvx::test::waitFor;

namespace {

std::string events(const char* name) { return tvx::test::dataDir() + "/input/" + name; }

// Created before any thread starts (the testbed sets UMOCKDEV_DIR).
class Devices : public InputFixture {
protected:
    void SetUp() override
    {
        bed = std::make_unique<InputTestbed>();
        touchscreen = bed->addTouchscreen("panel touch", 5);
        ASSERT_FALSE(touchscreen.empty()) << bed->lastError;
        keyboard = bed->addKeyboard("panel keys", {201, 202, 102});
        ASSERT_FALSE(keyboard.empty()) << bed->lastError;
        InputFixture::SetUp();
    }
    void TearDown() override
    {
        InputFixture::TearDown();
        bed.reset();
    }

    std::unique_ptr<InputTestbed> bed;
    std::string touchscreen, keyboard;
};

// The reader's thread finds both devices on the seat (the touch screen's
// five slots become MaxTouchPoints), a replayed swipe posts one service
// request, a key written to the keyboard is a KeyActivity signal.
TEST_F(Devices, SwipeAndKeyThroughLibinput)
{
    addTouchKey(3);
    addTouchKey(4);
    parser = std::make_unique<EvDevParser>();
    ASSERT_TRUE(parser->Init());
    ASSERT_EQ(parser->startThread(), 0);
    ASSERT_TRUE(waitFor([&] { return countOf(log.text(), "[debug]libinput device added\n") == 2; })) << log.text();
    EXPECT_EQ(cfg()->at(eMaxTouchPoints)->getStr(), "5");

    ASSERT_TRUE(bed->replay(touchscreen, events("service-swipe.events"))) << bed->lastError;
    ASSERT_TRUE(waitFor([&] { return SettingsDB::getInstance()->getEventHdl()->pendingCount() > 0; })) << log.text();
    EXPECT_TRUE(log.contains("[debug]Down x: 50 y: 2.44141\n")) << log.text();
    ASSERT_TRUE(bed->key(keyboard, 201, true));
    ASSERT_TRUE(bed->key(keyboard, 201, false));
    EXPECT_EQ(keyStates(2), (KeyStates{{4, 1}, {4, 0}}));
    EXPECT_EQ(parser->stopThread(), 0);
    EXPECT_EQ(requests(), 1);
}

// ---- the tavrix program -----------------------------------------------------------

const char kModuleSettings[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<ModuleSettings>
  <Module>
    <TouchConfig>
      <Keys>
        <Key><Config KeyPos="0" KeyChar="Bit"/></Key>
        <Key><Config KeyPos="5" KeyChar="Bit"/></Key>
      </Keys>
    </TouchConfig>
  </Module>
</ModuleSettings>
)";

// The daemon with a web start application; a replayed key press of touch
// key 1 is KeyActivity on the system bus, a replayed service swipe stops
// the start application and starts the service application.
TEST(InputDaemon, KeyActivityAndServiceRequest)
{
    InputTestbed bed;
    const std::string touchscreen = bed.addTouchscreen("panel touch", 5);
    const std::string keyboard = bed.addKeyboard("panel keys", {201, 202, 102});
    ASSERT_FALSE(touchscreen.empty() || keyboard.empty()) << bed.lastError;

    tvx::test::Recorders rec;
    tvx::test::TavrixDaemon d("plugins-input-daemon");
    ASSERT_TRUE(d.start(kModuleSettings, {"platform"},
                        {{"CfgCmd", rec.install("service-wait")},
                         {"WebCmd", rec.install("web-wait")},
                         {"BrowserCertService", "browser-cert.service"},
                         {"Startmode", "2"},
                         {"KvrTouchKeySupport", "1"},
                         {"KvrTouchKeyOffset", "200"},
                         {"GestureSupport", "1"},
                         {"GestureAreaSize", "20"},
                         {"GestureDeviation", "10"}}));
    ASSERT_TRUE(d.started()) << d.log();
    ASSERT_TRUE(rec.waitRecords("web-wait", 1)) << d.log();
    ASSERT_TRUE(waitFor([&] { return countOf(d.log(), "[debug]libinput device added\n") == 2; })) << d.log();

    tvx::test::BusClient client;
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    sd_bus_message_unref(client.call("GetParamInt", "u", 0u)); // the match is in place
    sd_bus_message* reply = client.call("GetParamString", "u", 121u);
    ASSERT_NE(reply, nullptr) << client.lastError;
    const char* touchPoints = nullptr;
    sd_bus_message_read(reply, "s", &touchPoints);
    EXPECT_STREQ(touchPoints, "5");
    sd_bus_message_unref(reply);

    ASSERT_TRUE(bed.replay(keyboard, events("touch-key.events"))) << bed.lastError;
    std::vector<std::pair<int, int>> seen;
    for (int i = 0; i < 10 && seen.size() < 2; ++i) {
        auto sigs = client.collect(1);
        for (auto& sig : sigs)
            for (const auto& key : tvx::test::BusClient::keyActivity(sig))
                seen.push_back(key);
        client.drop(sigs);
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{5, 1}, {5, 0}})) << d.log();

    // Until the start application has been started the reader is in
    // service-application mode, which consumes a request.
    ASSERT_TRUE(d.waitLog("[debug]EvDevParser: service requests are posted\n")) << d.log();
    ASSERT_TRUE(bed.replay(touchscreen, events("service-swipe.events"))) << bed.lastError;
    EXPECT_TRUE(rec.waitRecords("service-wait", 1)) << d.log();
    EXPECT_FALSE(tvx::test::processExists(rec.records("web-wait").at(0).pid));
    EXPECT_EQ(countOf(d.log(), "[debug]SystemCtrl: service request\n"), 1u) << d.log();

    ASSERT_TRUE(d.proc.signal(SIGTERM));
    EXPECT_EQ(d.proc.wait(), 0);
    EXPECT_EQ(d.proc.out(), "kvr tavrix started\nkvr tavrix stopped\n");
}

} // namespace
