/*
 * Turns the daemon's XML configuration into objects in a CfgObjMap. A file is first read whole
 * into memory and then takes the same path as a text handed in directly: tinyxml2 parses it, the
 * declaration, root element and version are checked, and only then does a recursive walk fill the
 * map. A document refused by those checks therefore leaves the map as it was. The names in
 * kDBusIds are bound to their numbers last.
 */
#include "config/TavrixCfgParser.h"

#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"

#include <tinyxml2.h>

#include <utility>

using namespace tinyxml2;

const std::string TavrixCfgParser::scmVersion = "1.0";
const std::string TavrixCfgParser::scmTavrixConfig = "TavrixConfig";
const std::string TavrixCfgParser::scmVar = "Var";
const std::string TavrixCfgParser::scmArr = "Arr";
const std::string TavrixCfgParser::scmArrMem = "ArrMem";
const std::string TavrixCfgParser::scmVal = "Value";
const std::string TavrixCfgParser::scmName = "Name";

namespace {
// Daemon-configuration values that bus clients read by number, bound in this order.
const std::pair<const char*, ParamE> kDBusIds[] = {
    {"OpcUaDeviceType", eOpcUaDeviceType},
    {"OpcUaNamespace", eOpcUaNamespace},
};
} // namespace

// The singleton is asked for its map only when none is given; a caller with a map of its own fills
// that one instead.
TavrixCfgParser::TavrixCfgParser(std::shared_ptr<CfgObjMap> map)
    : cfgMap(map ? std::move(map) : SettingsDB::getInstance()->getCfgMap())
{
}

TavrixCfgParser::~TavrixCfgParser() = default;

bool TavrixCfgParser::Parse() { return ParseFile(SettingsDB::getInstance()->getConfigFile()); }

bool TavrixCfgParser::ParseFile(const std::string& path)
{
    LOG_DEBUG << "XML Load: " << path << "\n";
    // Only a regular file of sane size: a pipe there would block the
    // start-up, a huge file take its time and memory.
    std::string text;
    int err = 0;
    if (!SafeFile::readRegular(path, text, SafeFile::scmMaxConfigFile, &err)) {
        LOG_ERROR << "Failed to load xml: " << path << ": " << SafeFile::readErrorText(err, SafeFile::scmMaxConfigFile)
                  << "\n";
        return false;
    }
    return parseBuffer(text.data(), text.size(), path);
}

bool TavrixCfgParser::ParseText(const char* text, size_t len) { return parseBuffer(text, len, "<memory>"); }

bool TavrixCfgParser::parseBuffer(const char* text, size_t len, const std::string& where)
{
    // The first argument turns on entity decoding, so attribute values arrive as plain text.
    XMLDocument doc(true, PRESERVE_WHITESPACE);
    if (doc.Parse(text, len) != XML_SUCCESS) {
        LOG_ERROR << "Failed to load xml: " << where << ": " << doc.ErrorStr() << "\n";
        return false;
    }
    return parseDocument(&doc);
}

// The argument has to point to an XMLDocument, because the cast from void* checks nothing.
bool TavrixCfgParser::parseDocument(void* d)
{
    auto* doc = static_cast<XMLDocument*>(d);
    XMLNode* first = doc->FirstChild();
    if (!first || !first->ToDeclaration()) {
        LOG_ERROR << "Missing default xml declaration node!\n";
        return false;
    }
    // The root must directly follow the declaration: a comment between the two makes ToElement()
    // return null, and the document is refused.
    XMLElement* root = first->NextSibling() ? first->NextSibling()->ToElement() : nullptr;
    if (!root || scmTavrixConfig != root->Name()) {
        LOG_ERROR << "Failed to find node TavrixConfig!\n";
        return false;
    }
    // A root without a Version attribute is as unusable as a wrong one.
    const char* version = root->Attribute("Version");
    // Versions are compared as text, so "1" or "1.00" does not match "1.0".
    if (!version || scmVersion != version) {
        LOG_ERROR << "Tavrix Config version is wrong!\n";
        return false;
    }
    // The null array marks the top level, where an array member has nowhere to go. Ids are bound
    // even when the walk stopped early, since entries added up to then stay in the map.
    bool ok = Parser(root, nullptr);
    GenSysCfgDBusMap();
    return ok;
}

// Walks one level of elements and calls itself for the contents of an array, with arr as the place
// for members. Var and Arr elements go to the map at whatever depth they stand; elements with
// other tags are passed over.
bool TavrixCfgParser::Parser(XMLNode* node, TavrixCfgArr* arr)
{
    for (XMLNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        XMLElement* el = child->ToElement();
        if (!el)
            continue;
        std::string name;
        std::string value;
        const char* tag = el->Name();
        if (scmVar == tag) {
            int counted = 0;
            for (const XMLAttribute* a = el->FirstAttribute(); a; a = a->Next()) {
                if (scmName == a->Name()) {
                    name = a->Value();
                    ++counted;
                } else if (scmVal == a->Name()) {
                    value = a->Value();
                    ++counted;
                } else {
                    LOG_ERROR << "Found in node var a not expected attribute!\n";
                }
            }
            if (counted < 2)
                LOG_ERROR << "Missing var node attribute!\n";
            // The map takes over the object only when emplace succeeds; otherwise it still belongs
            // to this method.
            auto* var = new TavrixCfgVar(value);
            if (!cfgMap->emplace(name, var))
                delete var; // the first definition of a name wins
            LOG_DEBUG << "Added val node: " << name << " with value: " << value << "\n";
        } else if (scmArrMem == tag) {
            if (!arr) {
                LOG_ERROR << "Found an array member node without an array node: " << "\n";
                return false;
            }
            for (const XMLAttribute* a = el->FirstAttribute(); a; a = a->Next()) {
                if (scmName == a->Name()) {
                    name = a->Value();
                } else if (scmVal == a->Name()) {
                    value = a->Value();
                } else {
                    LOG_ERROR << "Found in array member node a not expected attribute!\n";
                    return false;
                }
            }
            // The array owns the member from here on. The name travels inside the member and is
            // not a key, so two members of one name are both kept.
            arr->append(new TavrixCfgVar(value, name));
            LOG_DEBUG << "Added array member node: " << name << " : " << value << "\n";
        } else if (scmArr == tag) {
            // Only the first attribute is looked at, so Name has to stand there.
            const XMLAttribute* a = el->FirstAttribute();
            if (a && scmName == a->Name()) {
                auto* newArr = new TavrixCfgArr();
                // The array is filled before it enters the map, as its member list has no lock of
                // its own.
                Parser(el, newArr);
                if (!cfgMap->emplace(std::string(a->Value()), newArr))
                    delete newArr;
            } else {
                LOG_ERROR << "Array node wrong attribute found!\n";
            }
        }
    }
    return true;
}

void TavrixCfgParser::GenSysCfgDBusMap()
{
    for (const auto& [name, id] : kDBusIds)
        cfgMap->addId(name, id);
}
