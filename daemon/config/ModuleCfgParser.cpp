/*
 * Finds the XML description of the device's hardware, reads it and fills the lists of a DevConfig
 * with the keys, LEDs, sensors, GPIOs and USB interfaces it names. Parse picks the path, ParseFile
 * loads the content, and ParseText checks the outer nodes and hands the Module node to Parser.
 * Parser walks the tree recursively, carrying a state that tells which section it is in, and calls
 * a parse method where an element describes a part. Those methods build an object on their own and
 * list it once its attributes pass, so a refused element is logged or skipped while the walk goes
 * on.
 */
#include "config/ModuleCfgParser.h"

#include "config/DevConfig.h"
#include "core/SafeFile.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml2.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;
using tinyxml2::XMLNode;

// Both folder paths end in a slash because getCfgFilePath appends the file name to them directly.
const std::string ModuleCfgParser::scmCfgFilePath = "/mnt/sysconfig/";
const std::string ModuleCfgParser::scmCfgFileName = "module-settings";
const std::string ModuleCfgParser::scmUserCfgFilePath = "/usr/share/qxa/module-settings/";
// ParseText drops a line only when it equals this text in full; one that differs by a single space
// stays in the XML.
const std::string ModuleCfgParser::scmVersion = "<?Module Settings Version=\"1.0\"?>";

namespace {

// A null a matches nothing, so names and values can be passed in unchecked; b must not be null.
// Letter case counts.
bool is(const char* a, const char* b) { return a && std::strcmp(a, b) == 0; }

// Integers of the file are signed 32-bit; positions are unsigned 64-bit and
// take them with their sign.
uint64_t widen(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

int intValue(const XMLAttribute* a)
{
    int v = 0; // stays 0 when the value is no integer
    a->QueryIntValue(&v);
    return v;
}

std::string gpioText(const GPIO& g)
{
    return g.device + ":" + std::to_string(g.line) + (g.activeLow ? " active low" : "");
}

} // namespace

// With a null devConf the parser fills the DevConfig shared through SettingsDB; a caller that
// passes its own gets the entries there instead. Inside the initializer devConf means the
// parameter, which is moved from afterwards, while the methods use the member.
ModuleCfgParser::ModuleCfgParser(std::shared_ptr<DevConfig> devConf)
    : devConf(devConf ? std::move(devConf) : SettingsDB::getInstance()->getDevConf())
{
}

ModuleCfgParser::~ModuleCfgParser() = default;

// Sets path to the first entry of the system folder whose name begins with scmCfgFileName, or else
// to the default file of this module. The default is taken only after the folder was read to its
// end without a match; a folder that is missing or fails while being read gives false. Whether the
// chosen file can be read shows only in ParseFile.
bool ModuleCfgParser::getCfgFilePath()
{
    struct stat st {};
    if (::stat(scmCfgFilePath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        LOG_ERROR << "Failed to access " << scmCfgFilePath << "\n";
        return false;
    }
    // A folder that exists but cannot be listed is no better than a missing
    // one: falling back to the default file would hide the fault.
    DIR* dir = ::opendir(scmCfgFilePath.c_str());
    if (!dir) {
        LOG_ERROR << "Failed to access " << scmCfgFilePath << "\n";
        return false;
    }
    for (;;) {
        // readdir returns null both at the end of the folder and on an error, and only errno tells
        // them apart. It does not reset errno on success, so it has to be cleared before each
        // call.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) {
                ::closedir(dir);
                LOG_ERROR << "Failed to access " << scmCfgFilePath << "\n";
                return false;
            }
            break;
        }
        // Compares the beginning of the name only, so "module-settings" and
        // "module-settings_a.xml" both match. With several matches the one readdir gives first
        // wins, and that order is not sorted.
        if (std::strncmp(e->d_name, scmCfgFileName.c_str(), scmCfgFileName.size()) == 0) {
            path = scmCfgFilePath + e->d_name;
            ::closedir(dir);
            return true;
        }
    }
    ::closedir(dir);
    // For a module ID of 12 the path becomes
    // "/usr/share/qxa/module-settings/module-settings_12.xml".
    const std::string modulId = SettingsDB::getInstance()->getCfgMap()->getAt(ParamNames::ModulID)->getStr();
    path = scmUserCfgFilePath + scmCfgFileName + "_" + modulId + ".xml";
    return true;
}

bool ModuleCfgParser::Parse()
{
    if (!getCfgFilePath())
        return false;
    return ParseFile(path);
}

bool ModuleCfgParser::ParseFile(const std::string& file)
{
    // Parse passes the member path itself as file; assigning it to itself leaves it unchanged.
    path = file;
    std::string content;
    if (!SafeFile::readRegular(file, content, SafeFile::scmMaxConfigFile)) {
        LOG_ERROR << "Failed to load xml: " << file << "\n";
        return false;
    }
    return ParseText(content.data(), content.size());
}

// Returns true once the declaration, ModuleSettings and Module stand where they are expected.
// Elements refused further down do not change the result. The entries go into devConf during the
// walk, and the lists are not emptied here first.
bool ModuleCfgParser::ParseText(const char* text, size_t len)
{
    // The version line is no XML: drop it wherever it stands. Lines are
    // joined without a separator.
    std::istringstream in(std::string(text ? text : "", text ? len : 0));
    std::string xml;
    std::string line;
    for (;;) {
        getlineSafe(in, line);
        // A last line without a line break can reach the end of the input and still hold text, so
        // the end alone must not stop the loop before that text is added.
        if (in.fail() || (in.eof() && line.empty()))
            break;
        // tinyxml2 takes anything of the form <?...?> for a declaration. Left in, this line would
        // be a node of its own among the top ones and break the order checked below.
        if (line != scmVersion)
            xml += line;
    }

    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    const tinyxml2::XMLError err = doc.Parse(xml.data(), xml.size());
    if (err != tinyxml2::XML_SUCCESS && err != tinyxml2::XML_ERROR_PARSING_DECLARATION) {
        LOG_ERROR << "Failed to parse xml!" << "\n";
        return false;
    }
    // The three checks go by exact place: the declaration must be the first node, ModuleSettings
    // its direct sibling and Module the first child of that. Comments are nodes too, so one
    // standing between them makes the check fail.
    XMLNode* decl = doc.FirstChild();
    if (!decl || !decl->ToDeclaration()) {
        LOG_ERROR << "Missing default xml declaration node!" << "\n";
        return false;
    }
    XMLNode* settings = decl->NextSibling();
    if (!settings || !settings->ToElement() || !is(settings->Value(), "ModuleSettings")) {
        LOG_ERROR << "Failed to find node ModulSettings!\n";
        return false;
    }
    XMLNode* module = settings->FirstChild();
    if (!module || !module->ToElement() || !is(module->Value(), "Module")) {
        LOG_ERROR << "Failed to find node Module!\n";
        return false;
    }
    // Only this first Module is read; siblings after it are not visited.
    Parser(module, ConfigE::eModule);
    logDescription();
    return true;
}

// Goes through the children of node; state is the section node belongs to. Container elements
// recurse with a new state, and a Config is read according to the state it is met in. For example
// SerialConfig, Keys, Key, Config arrives as eSerial, eSerial, eSerialKey and ends in parseKeyCfg.
// Elements with unknown names, or in a section where they have no meaning, are passed over
// silently, and the result is true in each case.
bool ModuleCfgParser::Parser(XMLNode* node, ConfigE state)
{
    if (!node)
        return true;
    for (XMLNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        XMLElement* el = child->ToElement();
        // Comments and text are nodes as well; only elements matter here.
        if (!el)
            continue;
        const char* name = el->Name();
        if (is(name, "TouchConfig")) {
            Parser(el, ConfigE::eTouch);
        } else if (is(name, "SerialConfig")) {
            Parser(el, ConfigE::eSerial);
        } else if (is(name, "PlatformConfig")) {
            Parser(el, ConfigE::ePlatform);
        } else if (is(name, "Keys") || is(name, "Leds")) {
            // Keys and Leds merely group: the state passes through unchanged, so the Key or Led
            // inside still knows whether it belongs to the touch or the serial section.
            Parser(el, state);
        } else if (is(name, "RGBLeds") || is(name, "Sensors") || is(name, "GPIOs") || is(name, "USB")) {
            // These four count only directly inside PlatformConfig; anywhere else the whole
            // subtree is skipped.
            if (state != ConfigE::ePlatform)
                continue;
            if (is(name, "RGBLeds"))
                Parser(el, ConfigE::eRGBLeds);
            else if (is(name, "Sensors"))
                Parser(el, ConfigE::eSensors);
            else if (is(name, "GPIOs"))
                Parser(el, ConfigE::eGPIOs);
            else
                Parser(el, ConfigE::eUSB);
        } else if (is(name, "Key")) {
            auto touch = devConf->getTouchKeys();
            // Comparing the size before and after the recursion tells whether a Config inside this
            // Key was accepted. A touch Key with no Config, or with a refused one, leaves the size
            // as it was and gets a key from touchKeyFallback, so each touch Key yields at least
            // one entry. Serial keys have no such fallback.
            const size_t before = touch->defaultSize();
            Parser(el, state == ConfigE::eSerial ? ConfigE::eSerialKey : state);
            if (state == ConfigE::eTouch && touch->defaultSize() == before)
                touchKeyFallback();
        } else if (is(name, "Led")) {
            if (state == ConfigE::eSerial)
                Parser(el, ConfigE::eSerialLed);
        } else if (is(name, "RGBLed")) {
            // The state stays eRGBLeds inside an RGBLed, and a Config met in that state is one
            // LED.
            if (state == ConfigE::eRGBLeds)
                Parser(el, ConfigE::eRGBLeds);
        } else if (state == ConfigE::eSensors) {
            // This branch and the one for eGPIOs come before the test for Config, so a Config
            // standing directly in Sensors or GPIOs is ignored. Temperature and DO are handed over
            // whole, as their methods read the child elements themselves.
            if (is(name, "AmbientLight"))
                Parser(el, ConfigE::eAmbientLight);
            else if (is(name, "Temperature"))
                parseTemperature(el);
        } else if (state == ConfigE::eGPIOs) {
            if (is(name, "DI"))
                Parser(el, ConfigE::eDI);
            else if (is(name, "DO"))
                parseDO(el);
        } else if (is(name, "Config")) {
            switch (state) {
            case ConfigE::eTouch:
            case ConfigE::eSerialKey:
                parseKeyCfg(el->FirstAttribute(), state);
                break;
            case ConfigE::eSerialLed:
                parseLedCfg(el->FirstAttribute());
                break;
            case ConfigE::eRGBLeds:
                parseRGBLed(el->FirstAttribute());
                break;
            case ConfigE::eAmbientLight:
                // node is the AmbientLight element around this Config; it carries the sensor's
                // name, while the Config carries the rest. For DI it is the same.
                parseAmbientLight(el->FirstAttribute(), node->ToElement());
                break;
            case ConfigE::eDI:
                parseDI(el->FirstAttribute(), node->ToElement());
                break;
            default:
                break;
            }
        } else if (is(name, "IF")) {
            if (state == ConfigE::eUSB)
                parseUSBIf(el->FirstAttribute());
        }
    }
    return true;
}

// Builds one touch or serial key from the attributes of a Config and adds it to the default list
// of its kind. Fewer than two known attributes, such as KeyPos alone, refuse the key; unknown ones
// are logged and not counted.
bool ModuleCfgParser::parseKeyCfg(const XMLAttribute* first, ConfigE state)
{
    const bool isTouch = state == ConfigE::eTouch;
    auto holder = isTouch ? devConf->getTouchKeys() : devConf->getSerialKeys();
    std::unique_ptr<KeyBase> key;
    SerialKey* serial = nullptr;
    if (isTouch) {
        key = std::make_unique<TouchKey>();
    } else {
        auto s = std::make_unique<SerialKey>();
        // Keeps the derived type reachable after the pointer moves into key, since SerialPos is
        // set through it. It stays null for a touch key and is valid only until key is handed to
        // the holder.
        serial = s.get();
        key = std::move(s);
    }

    int counted = 0;
    for (const XMLAttribute* a = first; a; a = a->Next()) {
        const char* name = a->Name();
        if (is(name, "KeyPos")) {
            // Negative numbers keep their sign through widen: KeyPos="-1" is stored as
            // 18446744073709551615.
            key->keyPos = widen(intValue(a));
            ++counted;
        } else if (is(name, "KeyChar")) {
            ++counted;
            // The value "Bit" counts as a given attribute but leaves the key without a character.
            // Any other value is stored as its character and marks the whole holder through
            // fakeKbdDefault.
            if (!is(a->Value(), "Bit")) {
                key->keyChar = a->Value();
                key->hasChar = true;
                holder->fakeKbdDefault = true;
            }
        } else if (is(name, "SerialPos")) {
            // A touch key has no serial position: the attribute is accepted
            // and its value has no use there.
            ++counted;
            if (serial)
                serial->serialPos = widen(intValue(a));
        } else {
            LOG_ERROR << "Found in node key a not expected attribute!\n";
        }
    }
    if (counted < 2) {
        LOG_ERROR << "Node key config not fully defined!\n";
        return false;
    }
    // Read before the move: key is null once addDefault has taken it, and the log line still needs
    // the position.
    const uint64_t pos = key->keyPos;
    holder->addDefault(std::move(key));
    LOG_DEBUG << (isTouch ? "Added touch key: " : "Added serial key: ") << pos << "\n";
    return true;
}

// Looks at the first attribute only: it must be SerialPos, and further ones are not read. A
// refusal is not logged.
bool ModuleCfgParser::parseLedCfg(const XMLAttribute* first)
{
    if (!first || !is(first->Name(), "SerialPos"))
        return false;
    auto led = std::make_unique<Led>();
    led->serialPos = widen(intValue(first));
    devConf->getSerialLeds()->addDefault(std::move(led));
    return true;
}

// Supplies a touch key when a Key element brought none, its position derived from the n keys
// already listed. With n = 3 it is 3, or 2 when home button support is on. With n = 0 it is 0, or
// the configured home button position when support is on.
void ModuleCfgParser::touchKeyFallback()
{
    auto cfg = SettingsDB::getInstance()->getCfgMap();
    auto touch = devConf->getTouchKeys();
    const size_t n = touch->defaultSize();
    uint64_t pos = n;
    if (cfg->getAt(ParamNames::KvrHomeBtnSupport)->getBool())
        pos = n == 0 ? widen(cfg->getAt(ParamNames::KvrHomeBtnPos)->getInt()) : n - 1;
    auto key = std::make_unique<TouchKey>();
    key->keyPos = pos;
    touch->addDefault(std::move(key));
    LOG_DEBUG << "touchKeyFallback: Added touch key: " << pos << "\n";
}

// Fills the given pin in place, for inputs and outputs alike. The caller keeps ownership and drops
// the object when the result is false, as some fields may be set by then.
bool ModuleCfgParser::parseGPIO(const XMLAttribute* first, GPIO* gpio)
{
    if (!gpio)
        return false;
    bool device = false;
    bool line = false;
    for (const XMLAttribute* a = first; a; a = a->Next()) {
        const char* name = a->Name();
        if (is(name, "Device")) {
            gpio->device = a->Value();
            device = true;
        } else if (is(name, "Line")) {
            gpio->line = static_cast<uint8_t>(stoiSafe(a->Value()));
            line = true;
        } else if (is(name, "ActiveLow")) {
            // Only the exact text "true" turns it on; "True" or "1" gives false.
            gpio->activeLow = is(a->Value(), "true");
        } else if (is(name, "OpenDrain")) {
            if (gpio->getType() == 1)
                static_cast<DigitalOut*>(gpio)->openDrain = !is(a->Value(), "true");
            else
                LOG_WARNING << "ModuleCfgParser: parseGPIO: DI has open drain property";
        } else {
            LOG_ERROR << "ModuleCfgParser: parseGPIO: Found a not expected attribute: " << name << "\n";
        }
    }
    if (!device && !line) {
        LOG_ERROR << "ModuleCfgParser: parseGPIO: Node config not fully defined!\n";
        return false;
    }
    return true;
}

// One known channel is enough for the LED to be listed: with ChannelRed alone, green and blue keep
// their initial values and a debug line notes it. With none the LED is refused.
bool ModuleCfgParser::parseRGBLed(const XMLAttribute* first)
{
    auto led = std::make_unique<RGBLed>();
    int counted = 0;
    for (const XMLAttribute* a = first; a; a = a->Next()) {
        const char* name = a->Name();
        if (is(name, "ChannelRed")) {
            led->red = a->Value();
            ++counted;
        } else if (is(name, "ChannelGreen")) {
            led->green = a->Value();
            ++counted;
        } else if (is(name, "ChannelBlue")) {
            led->blue = a->Value();
            ++counted;
        } else {
            LOG_ERROR << "ModuleCfgParser: parseRGBLed: Found in a node a not expected attribute!\n";
        }
    }
    if (counted == 0) {
        LOG_ERROR << "ModuleCfgParser: parseRGBLed: Node config not fully defined!\n";
        return false;
    }
    if (counted < 3)
        LOG_DEBUG << "ModuleCfgParser: parseRGBLed: Only " << counted << " RGB channels configured\n";
    devConf->getRGBLeds()->addDefault(std::move(led));
    return true;
}

// first holds the attributes of the Config, sensor is the element around it. All of IIODevice,
// BaseName and IntegrationTime are needed. The name is optional and taken only when Name is the
// first attribute of the sensor element; otherwise the initial name stays.
bool ModuleCfgParser::parseAmbientLight(const XMLAttribute* first, const XMLElement* sensor)
{
    auto light = std::make_unique<LightSensor>();
    const XMLAttribute* nameAttr = sensor ? sensor->FirstAttribute() : nullptr;
    if (nameAttr && is(nameAttr->Name(), "Name"))
        light->name = nameAttr->Value();
    int counted = 0;
    for (const XMLAttribute* a = first; a; a = a->Next()) {
        const char* name = a->Name();
        if (is(name, "IIODevice")) {
            light->iioDevice = a->Value();
            ++counted;
        } else if (is(name, "BaseName")) {
            light->baseName = a->Value();
            ++counted;
        } else if (is(name, "IntegrationTime")) {
            light->integrationTime = a->Value();
            ++counted;
        } else {
            LOG_ERROR << "ModuleCfgParser: parseLightSensor: Found in a node a not expected attribute!\n";
        }
    }
    if (counted < 3) {
        LOG_ERROR << "ModuleCfgParser: parseLightSensor: Node config not fully defined!\n";
        return false;
    }
    devConf->getLightSensors()->addDefault(std::move(light));
    return true;
}

// Reads the element's attributes, then its Config and Alarm children. The attributes have to come
// first, because the alarm output takes its name from the sensor's.
void ModuleCfgParser::parseTemperature(XMLNode* element)
{
    // The sensor is listed whatever its content; it is filled first so that
    // no reader ever sees it half-built.
    auto sensor = std::make_unique<TempSensor>();
    const XMLElement* el = element ? element->ToElement() : nullptr;
    if (el) {
        for (const XMLAttribute* a = el->FirstAttribute(); a; a = a->Next()) {
            if (is(a->Name(), "Name"))
                sensor->name = a->Value();
            else if (is(a->Name(), "NodeName"))
                sensor->nodeName = a->Value();
            else if (is(a->Name(), "Label"))
                sensor->label = a->Value();
        }
        for (const XMLElement* c = el->FirstChildElement(); c; c = c->NextSiblingElement()) {
            if (is(c->Name(), "Config")) {
                for (const XMLAttribute* a = c->FirstAttribute(); a; a = a->Next()) {
                    // MaxTemp and MaxHyst stay text and are scaled by appending zeros: "85"
                    // becomes "85000".
                    if (is(a->Name(), "UpdateInterval"))
                        sensor->updateInterval = a->Value();
                    else if (is(a->Name(), "MaxTemp"))
                        sensor->maxTemp = std::string(a->Value()) + "000";
                    else if (is(a->Name(), "MaxHyst"))
                        sensor->maxHyst = std::string(a->Value()) + "000";
                    else
                        LOG_ERROR << "ModuleCfgParser: parseTemperature: Found in a node a not expected attribute!\n";
                }
            } else if (is(c->Name(), "Alarm")) {
                const XMLAttribute* limit = c->FirstAttribute();
                // MaxLimit has to be the first attribute; without it the whole Alarm is skipped,
                // its Output included.
                if (!limit || !is(limit->Name(), "MaxLimit"))
                    continue;
                // Degrees to millidegrees in 64 bits; a limit that does not
                // fit the 32-bit field means no limit rather than a wrapped one.
                int64_t degrees = 0;
                limit->QueryInt64Value(&degrees);
                // Division rounds towards zero, giving -2147483 and 2147483, so the product with
                // 1000 fits for each accepted value: 2147483 gives 2147483000, while 2147484 is
                // refused. A limit of 75 is stored as 75000.
                constexpr int64_t lo = std::numeric_limits<int32_t>::min() / 1000;
                constexpr int64_t hi = std::numeric_limits<int32_t>::max() / 1000;
                if (degrees < lo || degrees > hi) {
                    LOG_ERROR << "ModuleCfgParser: parseTemperature: MaxLimit out of range: " << limit->Value()
                              << "\n";
                    sensor->maxLimit = TempSensor::scmNoLimit;
                } else {
                    sensor->maxLimit = static_cast<int32_t>(degrees * 1000);
                }
                // Only the very first child node of Alarm is looked at: an Output behind a comment
                // or another element is not found. The output is read even when the limit was out
                // of range.
                const XMLNode* firstChild = c->FirstChild();
                const XMLElement* output = firstChild ? firstChild->ToElement() : nullptr;
                if (output && is(output->Name(), "Output")) {
                    auto alarm = std::make_unique<DigitalOut>();
                    if (parseGPIO(output->FirstAttribute(), alarm.get())) {
                        alarm->name = sensor->name + "_alarm";
                        // alarm is a raw pointer owned by the sensor, so the output of an earlier
                        // Alarm must be freed before it is replaced. The last valid one wins;
                        // deleting null does nothing.
                        delete sensor->alarm;
                        sensor->alarm = alarm.release();
                    }
                }
            }
        }
    }
    // Goes in through addActive, unlike the other kinds, which are added with addDefault.
    devConf->getTempSensors()->addActive(std::move(sensor));
}

// The pin comes from the Config's attributes, the name from the first attribute of the DI element
// around it. Two Config elements in one DI thus give two inputs of the same name. A refused pin is
// freed on return and not listed.
bool ModuleCfgParser::parseDI(const XMLAttribute* first, const XMLElement* input)
{
    auto in = std::make_unique<DigitalIn>();
    if (!parseGPIO(first, in.get()))
        return false;
    const XMLAttribute* nameAttr = input ? input->FirstAttribute() : nullptr;
    if (nameAttr && is(nameAttr->Name(), "Name"))
        in->name = nameAttr->Value();
    devConf->getDIs()->addDefault(std::move(in));
    return true;
}

// Takes the whole element because an output is made of two children, Output and ReadBack, which
// may come in either order. The output is listed only after the loop, complete with its read-back
// input; without a valid Output nothing is listed.
bool ModuleCfgParser::parseDO(XMLNode* element)
{
    const XMLElement* el = element ? element->ToElement() : nullptr;
    if (!el)
        return false;
    auto out = std::make_unique<DigitalOut>();
    auto spare = std::make_unique<DigitalIn>();
    bool haveOutput = false;
    bool outputOk = false;
    bool haveReadBack = false;
    // One output with at most one read-back input: further ones are
    // reported and left out, so an output is listed once and never freed
    // while listed.
    for (const XMLElement* c = el->FirstChildElement(); c; c = c->NextSiblingElement()) {
        if (is(c->Name(), "Output")) {
            if (haveOutput) {
                LOG_WARNING << "ModuleCfgParser: parseDO: further Output ignored\n";
                continue;
            }
            // Set before the result is known: when the first Output is refused, a second one does
            // not take its place.
            haveOutput = true;
            outputOk = parseGPIO(c->FirstAttribute(), out.get());
        } else if (is(c->Name(), "ReadBack")) {
            if (haveReadBack) {
                LOG_WARNING << "ModuleCfgParser: parseDO: further ReadBack ignored\n";
                continue;
            }
            haveReadBack = true;
            // A refused ReadBack does not refuse the output, which is then listed without one. On
            // success spare gives up its pointer to out.
            if (parseGPIO(c->FirstAttribute(), spare.get())) {
                spare->name = "ReadBack";
                out->readBack = spare.release();
            }
        }
    }
    if (!outputOk)
        return false;
    const XMLAttribute* nameAttr = el->FirstAttribute();
    if (nameAttr && is(nameAttr->Name(), "Name"))
        out->name = nameAttr->Value();
    devConf->getDOs()->addDefault(std::move(out));
    return true;
}

// Needs all four attributes, in any order; with fewer the interface is refused.
bool ModuleCfgParser::parseUSBIf(const XMLAttribute* first)
{
    auto usb = std::make_unique<USBIf>();
    int counted = 0;
    for (const XMLAttribute* a = first; a; a = a->Next()) {
        const char* name = a->Name();
        if (is(name, "Name")) {
            usb->name = a->Value();
            ++counted;
        } else if (is(name, "Dev")) {
            usb->dev = a->Value();
            ++counted;
        } else if (is(name, "Path")) {
            usb->path = a->Value();
            ++counted;
        } else if (is(name, "DevLink")) {
            usb->devLink = a->Value();
            ++counted;
        } else {
            LOG_ERROR << "ModuleCfgParser: parseUSBIf: Found in a node a not expected attribute!\n";
        }
    }
    if (counted < 4) {
        LOG_ERROR << "ModuleCfgParser: parseUSBIf: Node not fully defined!\n";
        return false;
    }
    // Splits at the first dash: "1-1.4" gives bus "1" and port "1.4". Without a dash both keep
    // their initial values, and the interface is listed all the same.
    const size_t dash = usb->dev.find('-');
    if (dash != std::string::npos) {
        usb->bus = usb->dev.substr(0, dash);
        usb->port = usb->dev.substr(dash + 1);
    }
    devConf->getUSBIfs()->addDefault(std::move(usb));
    return true;
}

// Writes one summary line with the counts and, at debug level, a line for each active entry. The
// key figures are those of the active lists, not of the default lists the parse methods add to.
void ModuleCfgParser::logDescription()
{
    LOG_INFO << "ModuleCfgParser: device description: touch keys " << devConf->getTouchKeys()->activeSize()
             << ", serial keys " << devConf->getSerialKeys()->activeSize() << ", serial LEDs "
             << devConf->getLedCount() << ", RGB LEDs " << devConf->getRGBLedCount() << ", light sensors "
             << devConf->getLightSensorCount() << ", temperature sensors " << devConf->getTempSensorCount()
             << ", digital inputs " << devConf->getDICount() << ", digital outputs " << devConf->getDOCount()
             << ", USB interfaces " << devConf->getUSBIfCount() << "\n";
    // Leaves before the lists are walked, as the lines below are for the debug level only.
    if (!Log::enabled(Log::eDebug))
        return;
    devConf->getRGBLeds()->forEachActive([](const RGBLed& l) {
        LOG_DEBUG << "ModuleCfgParser: RGB LED: red " << l.red << ", green " << l.green << ", blue " << l.blue
                  << "\n";
    });
    devConf->getLightSensors()->forEachActive([](const LightSensor& s) {
        LOG_DEBUG << "ModuleCfgParser: light sensor " << s.name << ": " << s.iioDevice << " (" << s.baseName
                  << "), integration time " << s.integrationTime << "\n";
    });
    devConf->getTempSensors()->forEachActive([](const TempSensor& s) {
        // Optional parts are appended under conditions, so the line is built up in one object
        // rather than in a single expression.
        Log::Line line(Log::eDebug);
        line << "ModuleCfgParser: temperature sensor " << s.name << ": node " << s.nodeName << ", label "
             << s.label << ", interval " << s.updateInterval << ", max " << s.maxTemp << ", hysteresis "
             << s.maxHyst << ", limit ";
        // scmNoLimit is a marker and not a temperature, so it is written as "none". Real limits
        // appear in the stored unit: 75 degrees as 75000.
        if (s.maxLimit == TempSensor::scmNoLimit)
            line << "none";
        else
            line << s.maxLimit;
        if (s.alarm)
            line << ", alarm " << s.alarm->name << " on " << gpioText(*s.alarm);
        line << "\n";
    });
    devConf->getDIs()->forEachActive([](const DigitalIn& d) {
        LOG_DEBUG << "ModuleCfgParser: digital input " << d.name << ": " << gpioText(d) << "\n";
    });
    devConf->getDOs()->forEachActive([](const DigitalOut& d) {
        Log::Line line(Log::eDebug);
        line << "ModuleCfgParser: digital output " << d.name << ": " << gpioText(d)
             << (d.openDrain ? ", open drain" : "");
        // An output without a read-back input has a null pointer here, so it must be tested before
        // it is followed.
        if (d.readBack)
            line << ", read back on " << gpioText(*d.readBack);
        line << "\n";
    });
    devConf->getUSBIfs()->forEachActive([](const USBIf& u) {
        LOG_DEBUG << "ModuleCfgParser: USB interface " << u.name << ": port " << u.dev << ", path " << u.path
                  << ", link " << u.devLink << "\n";
    });
}
