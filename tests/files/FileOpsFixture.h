// The file service and the bus server on a private system bus, with the
// configuration folder /mnt/config and the USB file paths /mnt/media/usb0
// and /mnt/media/usb1 in the binary's private /mnt (mount sandbox).
#pragma once

#include "../bus/BusClient.h"
#include "TestSupport.h"

#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "services/SCfgOps.h"
#include "services/SDBusSrvOps.h"
#include "services/SFileOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace files {

using tvx::test::BusClient;
namespace fs = std::filesystem;

const char kPath[] = "/com/kestrova/tavrix/fileops";
const char kIface[] = "com.kestrova.tavrix.fileops";
const std::string kCfg = "/mnt/config";
const std::string kUsb0 = "/mnt/media/usb0";
const std::string kUsb1 = "/mnt/media/usb1";
const std::string kSrc = "/mnt/src";
const std::string kCfgFile = "qxaconfig.xml";
const std::string kLogo = "QXALogo.bmp.gz";
const std::string kAnimated = "QXALogoA.gif";
const std::string kCert = "client_cert.p12";

inline std::string in(const std::string& dir, const std::string& name) { return dir + "/" + name; }

inline mode_t modeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The file's content, or "<none>".
inline std::string content(const std::string& path)
{
    return tvx::test::fileExists(path) ? tvx::test::readFile(path) : "<none>";
}

// How a call of a member with a boolean reply ended: "true", "false" or
// the error name.
inline std::string answer(BusClient& c, sd_bus_message* reply)
{
    if (!reply)
        return c.lastError;
    int b = -1;
    const int r = sd_bus_message_read(reply, "b", &b);
    sd_bus_message_unref(reply);
    if (r < 0)
        return "<no boolean>";
    return b ? "true" : "false";
}

class FileOps : public ::testing::Test {
protected:
    // The USB file paths the daemon configuration gives (UsbFilePaths).
    virtual std::vector<std::string> usbPaths() const { return {kUsb0, kUsb1}; }

    void SetUp() override
    {
        auto db = SettingsDB::getInstance();
        map = db->getCfgMap();
        // Set anew also when an earlier test of this process set (or
        // spoilt) them: the map keeps its objects.
        map->getAt(ParamNames::CfgPath)->setStr(kCfg);
        map->getAt(ParamNames::CfgFile)->setStr(kCfgFile);
        map->getAt(ParamNames::ShortModulID)->setStr("4QXA74");
        map->getAt(ParamNames::ImgBaseName)->setStr("image");
        setUsbPaths(usbPaths());
        for (const std::string& d : {kCfg, kUsb0, kUsb1, kSrc}) {
            fs::remove_all(d);
            fs::create_directories(d);
        }
        auto reg = db->getServiceCtrl();
        // A fresh file service: an earlier test of this process stopped the
        // backup worker of the one before, which then refuses every backup.
        reg->unregisterService(Service::eFileOps);
        reg->registerService(new Service::SFileOps);
        cfg = reg->getCfgOps();
        files = reg->getFileOps();
        ASSERT_NE(cfg, nullptr);
        ASSERT_NE(files, nullptr);
        cfg->init(); // writes the defaults
        drainEvents();
        files->lateInit();
        ASSERT_TRUE(buses.ok());
        bus = reg->getDBusSrvOps();
        ASSERT_NE(bus, nullptr);
        bus->init();
        ASSERT_TRUE(bus->start());
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
        // The name shows on the bus a moment before the server takes its
        // connection into use: signals sent before then are dropped.
        ASSERT_TRUE(tvx::test::waitFor([&] { return bus->isConnected(); }));
    }
    void TearDown() override
    {
        files->stopWorker();
        bus->stop();
    }

    // UsbFilePaths with these members; an array an earlier test of this
    // process made keeps its size, its members beyond them empty (not
    // configured).
    void setUsbPaths(const std::vector<std::string>& values)
    {
        TavrixCfgArr* paths = nullptr;
        if (map->exists(ParamNames::UsbFilePaths)) {
            paths = dynamic_cast<TavrixCfgArr*>(map->at(ParamNames::UsbFilePaths));
            ASSERT_NE(paths, nullptr) << "UsbFilePaths is no array";
        } else {
            paths = new TavrixCfgArr;
            ASSERT_TRUE(map->emplace(ParamNames::UsbFilePaths, paths));
        }
        for (size_t i = paths->size(); i < values.size(); ++i)
            paths->append(new TavrixCfgVar("", "usb" + std::to_string(i)));
        for (size_t i = 0; i < paths->size(); ++i)
            paths->getMembers()[i]->setStr(i < values.size() ? values[i] : std::string());
    }

    static void drainEvents()
    {
        EventHandler::Event ev;
        while (SettingsDB::getInstance()->getEventHdl()->tryTakeEvent(ev)) {
        }
    }

    template <typename... Args>
    std::string call(const char* member, const char* sig, Args... args)
    {
        return answer(client, client.callAt(kPath, kIface, member, sig, args...));
    }
    // A member without a reply value: "ok" or the error name.
    template <typename... Args>
    std::string callVoid(const char* member, const char* sig, Args... args)
    {
        sd_bus_message* reply = client.callAt(kPath, kIface, member, sig, args...);
        if (!reply)
            return client.lastError;
        sd_bus_message_unref(reply);
        return "ok";
    }

    // A configuration value of the daemon's as read over the bus.
    int32_t paramInt(uint32_t id)
    {
        int32_t v = -1;
        sd_bus_message* reply = client.call("GetParamInt", "u", id);
        if (reply)
            sd_bus_message_read(reply, "i", &v);
        sd_bus_message_unref(reply);
        return v;
    }

    std::shared_ptr<CfgObjMap> map;
    Service::SCfgOps* cfg = nullptr;
    Service::SFileOps* files = nullptr;
    Service::SDBusSrvOps* bus = nullptr;
    tvx::test::PrivateBuses buses;
    BusClient client;
};

} // namespace files
