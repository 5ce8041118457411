// The daemon's configuration objects by name and by parameter id.
#pragma once

#include "core/CfgObj.h"
#include "core/ParamE.h"

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

// Safe for concurrent use: lookups take a shared lock, insertions an
// exclusive one. Objects are never removed before the map is destroyed, so a
// returned pointer stays valid.
class CfgObjMap {
public:
    CfgObjMap() = default;
    virtual ~CfgObjMap();

    CfgObjMap(const CfgObjMap&) = delete;
    CfgObjMap& operator=(const CfgObjMap&) = delete;

    // Throw std::out_of_range("map::at") when there is no such entry.
    CfgObj* at(const std::string& name) const;
    CfgObj* at(ParamE id) const;

    bool exists(const std::string& name) const;
    bool exists(ParamE id) const;

    // Enters the object under a new name (the map then owns it) and returns
    // true; a taken name changes nothing and the object stays with the caller.
    bool emplace(const std::string& name, CfgObj* obj);
    // The same for the id index alone.
    bool emplace(ParamE id, CfgObj* obj);
    // Tries both insertions, each on its own; true only when both were new.
    // The map takes the object in every case: when neither index took it,
    // it is deleted at once.
    bool emplace(const std::string& name, ParamE id, CfgObj* obj);

    // Binds an id to the object under the name. False when the name is
    // unknown or the id is already bound.
    bool addId(const std::string& name, ParamE id);

    // The object under the name; a missing name first gets the placeholder
    // TavrixCfgVar("Unused"). Never fails.
    CfgObj* getAt(const std::string& name);

    // The text of the daemon configuration file's value under the name
    // (commands, the applications' user, unit names): "Unused" when there is
    // none, also when the object under the name is of another kind, such as
    // a variable added over the bus, which must never stand in for one.
    std::string daemonCfg(const std::string& name) const;

    // Names in byte order (for diagnostics and tests).
    std::vector<std::string> names() const;

private:
    mutable std::shared_mutex mtx;
    std::map<std::string, CfgObj*> byName;   // owns
    std::map<int32_t, CfgObj*> byId;         // aliases
    std::vector<std::unique_ptr<CfgObj>> idOnly; // reachable by id alone
};
