/*
 * Joins two daemon configuration values into a path for the one shared parser, a function-local
 * static whose construction C++ makes thread-safe.
 */
#include "config/UserCfg.h"

#include "config/QXACfgParser.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"

namespace UserCfg {

QXACfgParser& parser()
{
    static QXACfgParser instance;
    return instance;
}

void init()
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    const std::string file =
        map->getAt(ParamNames::CfgPath)->getStr() + "/" + map->getAt(ParamNames::CfgFile)->getStr();
    parser().init(file);
}

} // namespace UserCfg
