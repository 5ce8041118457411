// Reads the module-settings file, which describes the panel module's keys,
// LEDs and platform elements, into the default lists of the device
// description.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLAttribute;
class XMLElement;
class XMLNode;
} // namespace tinyxml2

class DevConfig;
class GPIO;

class ModuleCfgParser {
public:
    static const std::string scmCfgFilePath;     // "/mnt/sysconfig/"
    static const std::string scmCfgFileName;     // "module-settings"
    static const std::string scmUserCfgFilePath; // "/usr/share/qxa/module-settings/"
    static const std::string scmVersion;         // version line in front of the XML

    // Which part of the file the walk is in.
    enum class ConfigE : int {
        eModule = 0,
        eTouch = 1,
        eSerial = 2,
        ePlatform = 3,
        eSerialKey = 4,
        eSerialLed = 5,
        eRGBLeds = 6,
        eSensors = 7,
        eAmbientLight = 8,
        eGPIOs = 10,
        eDI = 11,
        eUSB = 13,
    };

    // Fills the daemon's device description, or the one given.
    explicit ModuleCfgParser(std::shared_ptr<DevConfig> devConf = nullptr);
    virtual ~ModuleCfgParser();

    ModuleCfgParser(const ModuleCfgParser&) = delete;
    ModuleCfgParser& operator=(const ModuleCfgParser&) = delete;

    // Finds the file and reads it; true when it was read and had the
    // expected root.
    bool Parse();
    // Reads the given file (what Parse does once the file is found).
    bool ParseFile(const std::string& file);
    // Reads file content held in memory (the steps after opening the file).
    bool ParseText(const char* text, size_t len);

    // Sets path: the first "module-settings*" entry of /mnt/sysconfig/, else
    // the model's default file. False when /mnt/sysconfig/ cannot be read.
    bool getCfgFilePath();
    const std::string& getPath() const { return path; }

    // The walk over the children of node; always true.
    bool Parser(tinyxml2::XMLNode* node, ConfigE state);
    bool parseKeyCfg(const tinyxml2::XMLAttribute* first, ConfigE state);
    bool parseLedCfg(const tinyxml2::XMLAttribute* first);
    void touchKeyFallback();

    // Platform elements.
    bool parseGPIO(const tinyxml2::XMLAttribute* first, GPIO* gpio);
    bool parseRGBLed(const tinyxml2::XMLAttribute* first);
    bool parseAmbientLight(const tinyxml2::XMLAttribute* first, const tinyxml2::XMLElement* sensor);
    void parseTemperature(tinyxml2::XMLNode* element);
    bool parseDI(const tinyxml2::XMLAttribute* first, const tinyxml2::XMLElement* input);
    bool parseDO(tinyxml2::XMLNode* element);
    bool parseUSBIf(const tinyxml2::XMLAttribute* first);

private:
    void logDescription();

    std::string path;
    std::shared_ptr<DevConfig> devConf;
};
