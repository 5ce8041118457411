// Diagnostic values of the monitor threads in the configuration map.
#pragma once

#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"

#include <string>

namespace Monitor {

// Registers a diagnostic value with the initial value under name and id
// (the map's rule decides when either is taken) and returns the diagnostic
// value the id stands for afterwards: the new one, or the one registered by
// an earlier start. Null when the id belongs to a value of another kind,
// which the monitor then leaves alone. The map never removes its objects,
// so the pointer stays valid as long as the map lives.
inline SysDiagVar* registerDiag(CfgObjMap& map, const std::string& name, ParamE id, int32_t initial = 0)
{
    map.emplace(name, id, new SysDiagVar(initial));
    if (!map.exists(id))
        return nullptr;
    return dynamic_cast<SysDiagVar*>(map.at(id));
}

} // namespace Monitor
