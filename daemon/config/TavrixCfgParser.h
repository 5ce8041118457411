// Reads the daemon's own configuration file into the configuration map.
#pragma once

#include <memory>
#include <string>

namespace tinyxml2 {
class XMLNode;
}
class TavrixCfgArr;
class CfgObjMap;

class TavrixCfgParser {
public:
    static const std::string scmVersion;
    static const std::string scmTavrixConfig;
    static const std::string scmVar;
    static const std::string scmArr;
    static const std::string scmArrMem;
    static const std::string scmVal;
    static const std::string scmName;

    // Fills the daemon's configuration map, or the one given.
    explicit TavrixCfgParser(std::shared_ptr<CfgObjMap> map = nullptr);
    virtual ~TavrixCfgParser();

    // Reads the file named by SettingsDB::getConfigFile().
    bool Parse();
    // Reads the given file (the same steps; Parse() uses it).
    bool ParseFile(const std::string& path);
    // Reads a document held in memory (fuzzing, tests).
    bool ParseText(const char* text, size_t len);

    bool Parser(tinyxml2::XMLNode* node, TavrixCfgArr* arr);
    void GenSysCfgDBusMap();

private:
    bool parseBuffer(const char* text, size_t len, const std::string& where);
    bool parseDocument(void* doc);
    std::shared_ptr<CfgObjMap> cfgMap;
};
