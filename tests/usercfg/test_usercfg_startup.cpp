// The configuration service reads the file named by the daemon configuration.
#include "UserCfgFixture.h"

#include "core/SettingsDB.h"
#include "services/SCfgOps.h"
#include "services/ServiceCtrl.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

// Runs the configuration service against a real file under /mnt. Path, file name and model are put
// into the shared map before init(); afterwards service, parser, map and web list must all reflect
// the file.
TVX_TEST_SANDBOX("/mnt");

using namespace usercfg;

namespace {

TEST(UserCfgStartup, ReadsCfgPathSlashCfgFile)
{
    auto db = SettingsDB::getInstance();
    auto map = db->getCfgMap();
    map->emplace("CfgPath", new TavrixCfgVar("/mnt/config"));
    map->emplace("CfgFile", new TavrixCfgVar("qxaconfig.xml"));
    map->emplace("ShortModulID", new TavrixCfgVar("4QXA74"));
    ASSERT_EQ(::mkdir("/mnt/config", 0755), 0);
    const std::string file = "/mnt/config/qxaconfig.xml";
    tvx::test::writeFile(file, cfgText({{"Startmode", "2"}, {"Favorites_Web1", "http://panel/"}}));

    auto* cfg = db->getServiceCtrl()->getCfgOps();
    ASSERT_NE(cfg, nullptr);
    cfg->init();
    EXPECT_EQ(cfg->getPath(), file);
    EXPECT_EQ(cfg->getParser()->getPath(), file);
    // Looked up by id instead of name: this is the Startmode value from the file.
    EXPECT_EQ(map->at(ParamE(0))->getStr(), "2");
    EXPECT_EQ(db->getWebList()->getItem(1), "http://panel/");
    // Completed at once.
    EXPECT_EQ(idsOf(entriesOf(tvx::test::readFile(file))).size(), cfg->getParser()->savedNames().size() + 1);
}

} // namespace
