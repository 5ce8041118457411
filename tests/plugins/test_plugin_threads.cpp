// Plug-ins in use from several threads: lookups from the bus, input and
// main threads, while an input plug-in raises requests from its own thread.
#include "TestSupport.h"
#include "PluginTestUtil.h"

#include "core/PluginCtrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using tvx::test::LogCapture;
using tvx::test::TempDir;
using namespace tvx::plugintest;

namespace {

TEST(PluginThreads, LookupsWhileAnInputPluginRuns)
{
    TempDir dir;
    setCfg("InputPluginTrigger", dir.file("trigger"));
    setPluginPath(pluginDir());
    LogCapture log(Log::eDebug);
    PluginCtrl ctrl;
    ctrl.loadPlugins();
    auto* in = dynamic_cast<Plugin::InputHdlIf*>(ctrl.getPlugin(Plugin::eInputHdl));
    ASSERT_NE(in, nullptr);
    bool request = false;
    in->init();
    in->setServiceRequest(&request);
    in->start();

    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                if (ctrl.getPlugin(Plugin::eGPIOHdl) && ctrl.getPlugins(Plugin::eInputHdl)->size() == 1 &&
                    ctrl.getPlugin(std::string("buzzer")))
                    ++found;
                std::this_thread::yield();
            }
        });
    }
    for (int round = 0; round < 3; ++round) {
        __atomic_store_n(&request, false, __ATOMIC_RELEASE);
        tvx::test::writeFile(dir.file("trigger"), "");
        EXPECT_TRUE(tvx::test::waitFor([&] { return __atomic_load_n(&request, __ATOMIC_ACQUIRE); })) << round;
        EXPECT_TRUE(tvx::test::waitFor([&] { return !tvx::test::fileExists(dir.file("trigger")); }));
    }
    // On a busy machine the readers may not have had their turn yet.
    EXPECT_TRUE(tvx::test::waitFor([&] { return found.load() > 0; }));
    stop = true;
    for (auto& t : readers)
        t.join();
    in->stop();
    setCfg("InputPluginTrigger", "Unused");
}

} // namespace
