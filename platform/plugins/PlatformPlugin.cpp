// Platform plug-in of the demo panel: creates the device-information values
// from files and keys named in the daemon configuration.
//
//   ModulIDFile, SerialNoPath, HWRevisionPath, ImgVersionPath, DeviceIDPath,
//   BlVersionPath, SetupOsVersionPath   files holding one value each
//   ScreenRotationPath                  file holding the rotation in effect
//                                       (quarter turns, 0 to 3)
//   PlatformImgBaseName                 base name of the system image
//   PlatformImageSigned                 "1" when the image is signed
//   PlatformHostname                    default host name (id 113)
//   PlatformRuntimeText                 text for the real-time side (id 116)
//   PlatformBacklightDir                folder of a simulated backlight
//                                       (made with max_brightness 255 when
//                                       missing); without it, the first
//                                       device of /sys/class/backlight
//
// The short module id is the module id up to its first "-". The backlight
// folder and its max_brightness go to the screen service.
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "services/SScreenOps.h"
#include "services/ServiceCtrl.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace {

constexpr char kImgBaseNameKey[] = "PlatformImgBaseName";
constexpr char kImageSignedKey[] = "PlatformImageSigned";
constexpr char kHostnameKey[] = "PlatformHostname";
constexpr char kRuntimeTextKey[] = "PlatformRuntimeText";
constexpr char kHostnameName[] = "DefaultHostname";
constexpr char kRuntimeTextName[] = "LinkRuntimeText";
constexpr char kBacklightDirKey[] = "PlatformBacklightDir";
constexpr char kSysBacklight[] = "/sys/class/backlight";
constexpr char kSimulatedMax[] = "255";

class PlatformPlugin : public Plugin::PlatformIf {
public:
    PlatformPlugin() : PlatformIf("platform") {}
    ~PlatformPlugin() override { LOG_DEBUG << "PlatformPlugin: destroyed\n"; }

    Plugin::TypeE getType() const override { return Plugin::ePlatform; }

    bool init() override
    {
        std::lock_guard<std::mutex> lk(mtx);
        LOG_DEBUG << "PlatformPlugin: init\n";
        auto map = SettingsDB::getInstance()->getCfgMap();

        const std::string modulId = fileValue(*map, ParamNames::ModulIDFile);
        put(*map, ParamNames::ModulID, modulId);
        put(*map, ParamNames::ShortModulID, modulId.substr(0, modulId.find('-')));
        put(*map, ParamNames::ImgBaseName, keyValue(*map, kImgBaseNameKey, ""));
        put(*map, ParamNames::SerialNo, fileValue(*map, ParamNames::SerialNoPath));
        put(*map, ParamNames::HWRev, fileValue(*map, ParamNames::HWRevisionPath));
        put(*map, ParamNames::ImageVersion, fileValue(*map, ParamNames::ImgVersionPath));
        put(*map, ParamNames::DeviceID, fileValue(*map, ParamNames::DeviceIDPath));
        put(*map, ParamNames::BlVersion, fileValue(*map, ParamNames::BlVersionPath));
        put(*map, ParamNames::SetupOsVersion, fileValue(*map, ParamNames::SetupOsVersionPath));
        put(*map, ParamNames::ImageSigned, keyValue(*map, kImageSignedKey, "0") == "1" ? "1" : "0");
        put(*map, ParamNames::ActualScrRotation, std::to_string(rotation(*map)), eActualScrRotation);
        put(*map, kHostnameName, keyValue(*map, kHostnameKey, "panel"), eDefaultHostname);
        put(*map, kRuntimeTextName, keyValue(*map, kRuntimeTextKey, ""), eLinkRuntimeText);
        setBacklight(*map);

        if (modulId.empty()) {
            auto settings = SettingsDB::getInstance();
            settings->setError(true);
            settings->setErrorMsg("PlatformPlugin: module id not found");
            LOG_ERROR << "PlatformPlugin: module id not found\n";
            return false;
        }
        return true;
    }

    void update() override
    {
        std::lock_guard<std::mutex> lk(mtx);
        auto map = SettingsDB::getInstance()->getCfgMap();
        const int r = rotation(*map);
        put(*map, ParamNames::ActualScrRotation, std::to_string(r), eActualScrRotation);
        LOG_DEBUG << "PlatformPlugin: update\n";
    }

private:
    static std::string fileValue(CfgObjMap& map, const char* pathKey)
    {
        const std::string path = map.getAt(pathKey)->getStr();
        return path == ParamNames::Unused ? std::string() : readStringProp(path);
    }

    static std::string keyValue(CfgObjMap& map, const char* key, const std::string& fallback)
    {
        const std::string v = map.getAt(key)->getStr();
        return v == ParamNames::Unused ? fallback : v;
    }

    static int rotation(CfgObjMap& map)
    {
        const std::string text = fileValue(map, ParamNames::ScreenRotationPath);
        const int r = stoiSafe(text);
        if (r < 0 || r > 3) {
            LOG_WARNING << "PlatformPlugin: rotation " << text << " out of range, 0 used\n";
            return 0;
        }
        return r;
    }

    // The configured folder, made as a simulated backlight when missing, or
    // the first device of the kernel's backlight class; "" when none.
    static std::string backlightDir(CfgObjMap& map)
    {
        std::string dir = keyValue(map, kBacklightDirKey, "");
        std::error_code ec;
        if (!dir.empty()) {
            if (dir.back() != '/')
                dir += '/';
            std::filesystem::create_directories(dir, ec);
            for (const auto& [file, value] : {std::pair<const char*, const char*>{"max_brightness", kSimulatedMax},
                                              {"brightness", "0"},
                                              {"bl_power", "0"}})
                if (!std::filesystem::exists(dir + file, ec))
                    writeStringProp(dir + file, value);
            return dir;
        }
        std::vector<std::string> devices;
        for (const auto& entry : std::filesystem::directory_iterator(kSysBacklight, ec))
            devices.push_back(entry.path().string());
        if (devices.empty())
            return std::string();
        std::sort(devices.begin(), devices.end());
        return devices.front() + "/";
    }

    static void setBacklight(CfgObjMap& map)
    {
        const std::string dir = backlightDir(map);
        auto* screen = SettingsDB::getInstance()->getServiceCtrl()->getScreenOps();
        if (dir.empty() || !screen) {
            LOG_INFO << "PlatformPlugin: no backlight\n";
            return;
        }
        screen->setBacklightPath(dir);
        const int maximum = stoiSafe(readStringProp(dir + "max_brightness"));
        if (maximum > 0)
            screen->setMaxBrightness(static_cast<uint32_t>(maximum));
        LOG_INFO << "PlatformPlugin: backlight " << dir << ", maximum " << maximum << "\n";
    }

    // Creates the value, or sets it when it exists already (a placeholder
    // that someone asked for early, or an earlier init).
    static void put(CfgObjMap& map, const std::string& name, const std::string& value)
    {
        auto* obj = new MCfgVar(value);
        if (!map.emplace(name, obj)) {
            delete obj;
            map.at(name)->setStr(value);
        }
        LOG_INFO << "PlatformPlugin: " << name << "=" << value << "\n";
    }

    static void put(CfgObjMap& map, const std::string& name, const std::string& value, ParamE id)
    {
        put(map, name, value);
        map.addId(name, id);
    }

    std::mutex mtx;
};

} // namespace

TAVRIX_PLUGIN_MAKER(PlatformPlugin)
