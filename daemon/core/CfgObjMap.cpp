/*
 * Keeps configuration objects reachable through two indexes, by name and by numeric id, both
 * guarded by one shared mutex. Lookups hand out the stored raw pointer, not a copy. Ownership
 * follows from the way an object came in: byName owns its entries, while an object that went into
 * byId alone is also put into idOnly, which frees it.
 */
#include "core/CfgObjMap.h"

#include "core/ParamNames.h"

#include <mutex>
#include <stdexcept>

CfgObjMap::~CfgObjMap()
{
    // byId is not walked, as its pointers alias objects freed here or by idOnly, whose members are
    // destroyed after this body.
    for (auto& kv : byName)
        delete kv.second;
}

CfgObj* CfgObjMap::at(const std::string& name) const
{
    std::shared_lock lk(mtx);
    auto it = byName.find(name);
    if (it == byName.end())
        throw std::out_of_range("map::at");
    return it->second;
}

CfgObj* CfgObjMap::at(ParamE id) const
{
    std::shared_lock lk(mtx);
    auto it = byId.find(static_cast<int32_t>(id));
    if (it == byId.end())
        throw std::out_of_range("map::at");
    return it->second;
}

bool CfgObjMap::exists(const std::string& name) const
{
    std::shared_lock lk(mtx);
    return byName.count(name) != 0;
}

bool CfgObjMap::exists(ParamE id) const
{
    std::shared_lock lk(mtx);
    return byId.count(static_cast<int32_t>(id)) != 0;
}

bool CfgObjMap::emplace(const std::string& name, CfgObj* obj)
{
    // Null is refused at each insertion because daemonCfg dereferences what it finds without a
    // check.
    if (!obj)
        return false;
    std::unique_lock lk(mtx);
    return byName.emplace(name, obj).second;
}

bool CfgObjMap::emplace(ParamE id, CfgObj* obj)
{
    if (!obj)
        return false;
    std::unique_lock lk(mtx);
    if (!byId.emplace(static_cast<int32_t>(id), obj).second)
        return false;
    // Reached only once the id was new, so a refused object is not owned twice.
    idOnly.emplace_back(obj);
    return true;
}

bool CfgObjMap::emplace(const std::string& name, ParamE id, CfgObj* obj)
{
    if (!obj)
        return false;
    std::unique_lock lk(mtx);
    bool nameNew = byName.emplace(name, obj).second;
    bool idNew = byId.emplace(static_cast<int32_t>(id), obj).second;
    // Name taken, id new: idOnly becomes the owner. Name new, id taken: byName owns the object,
    // yet the result is false, so a caller must not delete it on false.
    if (!nameNew && idNew)
        idOnly.emplace_back(obj);
    else if (!nameNew && !idNew)
        delete obj;
    return nameNew && idNew;
}

bool CfgObjMap::addId(const std::string& name, ParamE id)
{
    std::unique_lock lk(mtx);
    auto it = byName.find(name);
    if (it == byName.end())
        return false;
    // The id becomes a further alias; ownership stays with the name.
    return byId.emplace(static_cast<int32_t>(id), it->second).second;
}

CfgObj* CfgObjMap::getAt(const std::string& name)
{
    {
        std::shared_lock lk(mtx);
        auto it = byName.find(name);
        if (it != byName.end())
            return it->second;
    }
    std::unique_lock lk(mtx);
    // Searched again, since another thread may have added the name between the two locks.
    auto it = byName.find(name);
    if (it == byName.end())
        it = byName.emplace(name, new TavrixCfgVar(ParamNames::Unused)).first;
    return it->second;
}

std::string CfgObjMap::daemonCfg(const std::string& name) const
{
    std::shared_lock lk(mtx);
    auto it = byName.find(name);
    if (it == byName.end() || !it->second->isType(eTavrixCfgVarType))
        return ParamNames::Unused;
    return it->second->getStr();
}

std::vector<std::string> CfgObjMap::names() const
{
    std::shared_lock lk(mtx);
    std::vector<std::string> out;
    out.reserve(byName.size());
    for (auto& kv : byName)
        out.push_back(kv.first);
    return out;
}
