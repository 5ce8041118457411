// What the user-configuration tests share: a parser on its own map, device
// description and favourites lists, and helpers to build and inspect files.
#pragma once

#include "TestSupport.h"

#include "config/DevConfig.h"
#include "config/FavList.h"
#include "config/QXACfgParser.h"
#include "config/XmlCfgVar.h"
#include "core/CfgObjMap.h"

#include <tinyxml2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace usercfg {

using Entry = std::pair<std::string, std::string>; // ID, value

// A parser for one model; daemon-configuration values go into its map
// before the parser is created.
struct Panel {
    // The model code goes in under ShortModulID, which genDeviceId() depends on, before the parser
    // exists. Parser and test share the same map, device description and lists, so what a reading
    // changes can be inspected through the members here. User parameters are not in the map yet:
    // the parser adds them in init() or initCfgParams().
    explicit Panel(const std::string& model, std::vector<Entry> daemonCfg = {})
    {
        map->emplace("ShortModulID", new TavrixCfgVar(model));
        for (auto& [n, v] : daemonCfg)
            map->emplace(n, new TavrixCfgVar(v));
        parser = std::make_unique<QXACfgParser>(map, dev, vnc, web);
    }

    std::string get(const std::string& name) const { return map->at(name)->getStr(); }
    // Yields null for an entry that is not an XmlCfgVar, so dereference the result just for
    // parameters the parser created.
    XmlCfgVar* var(const std::string& name) const { return dynamic_cast<XmlCfgVar*>(map->at(name)); }

    std::shared_ptr<CfgObjMap> map = std::make_shared<CfgObjMap>();
    std::shared_ptr<DevConfig> dev = std::make_shared<DevConfig>();
    std::shared_ptr<FavList> vnc = std::make_shared<FavList>();
    std::shared_ptr<FavList> web = std::make_shared<FavList>();
    // Declared last, so it is destroyed before the members it was given.
    std::unique_ptr<QXACfgParser> parser;
};

using tvx::test::xmlEscape;

// A user configuration file holding the entries given.
inline std::string cfgText(const std::vector<Entry>& entries)
{
    // readCfg() requires both the declaration and this exact root name. Entries are written in the
    // order given and duplicates are kept, which lets tests check which of two equal IDs wins.
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n";
    for (auto& [id, v] : entries)
        s += "    <Parameter ID=\"" + xmlEscape(id) + "\" Value=\"" + xmlEscape(v) + "\"/>\n";
    return s + "</QxaConfiguration>\n";
}

// The entries of a file in document order; empty when it does not parse.
inline std::vector<Entry> entriesOf(const std::string& text)
{
    std::vector<Entry> out;
    tinyxml2::XMLDocument doc;
    if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS)
        return out;
    // A missing root also ends in an empty result. Element names are not checked, and an absent
    // attribute turns into an empty string.
    auto* root = doc.FirstChildElement("QxaConfiguration");
    for (auto* el = root ? root->FirstChildElement() : nullptr; el; el = el->NextSiblingElement())
        out.emplace_back(el->Attribute("ID") ? el->Attribute("ID") : "", el->Attribute("Value") ? el->Attribute("Value") : "");
    return out;
}

// Order and duplicates are kept, so a comparison with savedNames() also checks the sequence.
inline std::vector<std::string> idsOf(const std::vector<Entry>& entries)
{
    std::vector<std::string> ids;
    for (auto& e : entries)
        ids.push_back(e.first);
    return ids;
}

inline bool hasId(const std::vector<Entry>& entries, const std::string& id)
{
    for (auto& e : entries)
        if (e.first == id)
            return true;
    return false;
}

inline std::string valueOf(const std::vector<Entry>& entries, const std::string& id)
{
    for (auto& e : entries)
        if (e.first == id)
            return e.second;
    // The marker keeps a missing entry apart from one whose value is empty.
    return "<absent>";
}

// Copies of the user lists, for comparing states.
struct KeyState {
    std::string name;
    uint64_t pos;
    std::string text;
    bool hasChar;
    uint64_t serialPos;
    bool operator==(const KeyState& o) const
    {
        return name == o.name && pos == o.pos && text == o.text && hasChar == o.hasChar && serialPos == o.serialPos;
    }
};

inline std::vector<KeyState> userKeys(const std::shared_ptr<DevHwCfgKey<KeyBase>>& holder)
{
    std::vector<KeyState> out;
    // Held while the elements are copied; the result stays usable after the lock is gone and
    // compares by value, not by pointer.
    auto lk = holder->readLock();
    for (const KeyBase* k : holder->userList) {
        // A touch key has no serial position and reports 0, the same as a serial key at position
        // 0.
        const auto* sk = dynamic_cast<const SerialKey*>(k);
        out.push_back(KeyState{k->name, k->keyPos, k->keyChar, k->hasChar, sk ? sk->serialPos : 0});
    }
    return out;
}

inline std::vector<uint64_t> userLeds(const std::shared_ptr<DevHwCfg<Led>>& holder)
{
    std::vector<uint64_t> out;
    auto lk = holder->readLock();
    for (const Led* l : holder->userList)
        out.push_back(l->serialPos);
    return out;
}

inline std::vector<std::string> urls(const std::shared_ptr<FavList>& list)
{
    std::vector<std::string> out;
    for (const FavT& f : list->getFavs())
        out.push_back(f.url);
    return out;
}

inline std::vector<uint64_t> positions(const std::shared_ptr<FavList>& list)
{
    std::vector<uint64_t> out;
    for (const FavT& f : list->getFavs())
        out.push_back(f.pos);
    return out;
}

} // namespace usercfg
