// The daemon configuration reader on arbitrary input.
#include "FuzzLog.h"
#include "config/TavrixCfgParser.h"
#include "core/CfgObjMap.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Parses the input into a new map, then converts each entry to text, integer and double, whatever
// its text holds, so the conversions meet malformed numbers as well.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::fuzz::quietDaemonLog();
    auto map = std::make_shared<CfgObjMap>();
    TavrixCfgParser parser(map);
    parser.ParseText(reinterpret_cast<const char*>(data), size);
    for (const auto& name : map->names()) {
        CfgObj* o = map->at(name);
        (void)o->getStr();
        (void)o->getInt();
        (void)o->getDouble();
    }
    return 0;
}
