// The user configuration used from several threads at once: the bus thread
// edits and publishes favourites, sets parameters and saves while the main
// loop re-reads the file, and other threads read keys and values.
#include "UserCfgFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace usercfg;
using tvx::test::TempDir;

namespace {

TEST(UserCfgThreads, ReloadWhileTheBusUsesTheLists)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    tvx::test::writeFile(file, cfgText({{"Key1", "A"}, {"Key2", "Bit"}, {"SLed1", "1"}, {"Favorites_VNC1", "v1"},
                                        {"Favorites_VNC2", "v2"}, {"Favorites_Web1", "w1"}}));
    Panel p("4QXA74");
    p.parser->init(file);
    std::atomic<bool> stop{false};

    std::thread reloader([&] {
        for (int i = 0; i < 200; ++i) {
            EXPECT_TRUE(p.parser->readDefCfg());
            if (i % 20 == 0)
                p.parser->saveCfg();
        }
        stop = true;
    });
    std::thread bus([&] {
        int i = 0;
        while (!stop) {
            const std::string url = "http://x/" + std::to_string(i++ % 7);
            p.web->addFav(url);
            for (const FavT& f : p.web->getFavs())
                EXPECT_FALSE(f.url.empty());
            (void)p.vnc->getItem(1);
            p.web->removeFav(url);
            p.map->at("Hostname")->setStr(url);
            (void)p.parser->isCfgModified();
        }
    });
    std::thread input([&] {
        while (!stop) {
            size_t n = 0;
            p.dev->getTouchKeys()->forEachActive([&](const KeyBase& k) { n += k.keyChar.size(); });
            EXPECT_LE(n, 1u);
            (void)p.dev->getKeyCount();
        }
    });
    reloader.join();
    bus.join();
    input.join();

    // The last reading decides; a save then writes what the bus set last.
    p.map->at("Hostname")->setStr("final");
    ASSERT_TRUE(p.parser->saveCfg());
    EXPECT_EQ(valueOf(entriesOf(tvx::test::readFile(file)), "Hostname"), "final");
    EXPECT_EQ(urls(p.vnc), (std::vector<std::string>{"v1", "v2"}));
}

TEST(UserCfgThreads, ChangeDuringSaveStaysModified)
{
    TempDir dir;
    const std::string file = dir.file("qxaconfig.xml");
    Panel p("4QXA74");
    p.parser->init(file);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(p.parser->saveCfg());
        stop = true;
    });
    int n = 0;
    while (!stop)
        p.map->at(ParamE(20))->setInt(n++ % 100);
    saver.join();
    // Whatever the interleaving: either the file has the last value or the
    // parameter is still marked modified.
    const std::string last = p.get("Displaybrightness");
    const bool inFile = valueOf(entriesOf(tvx::test::readFile(file)), "Displaybrightness") == last;
    EXPECT_TRUE(inFile || p.parser->isCfgModified());
}

} // namespace
