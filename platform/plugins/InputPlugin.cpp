// Input plug-in of the demo panel. It has no input of its own: its thread
// asks for the service application whenever the file named by the daemon
// configuration key InputPluginTrigger appears (and removes the file), so
// tests and the demo can raise the request from outside. Logs every call.
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/SettingsDB.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr char kTriggerKey[] = "InputPluginTrigger";

class InputPlugin : public Plugin::InputHdlIf {
public:
    InputPlugin() : InputHdlIf("input") {}
    ~InputPlugin() override
    {
        halt();
        LOG_DEBUG << "InputPlugin: destroyed\n";
    }

    Plugin::TypeE getType() const override { return Plugin::eInputHdl; }

    bool init() override
    {
        LOG_DEBUG << "InputPlugin: init (shared memory " << (shmHdl ? "set" : "none") << ", keyboard "
                  << (synthKbd ? "set" : "none") << ")\n";
        const std::string t = SettingsDB::getInstance()->getCfgMap()->getAt(kTriggerKey)->getStr();
        std::lock_guard<std::mutex> lk(mtx);
        trigger = t == ParamNames::Unused ? std::string() : t;
        return true;
    }

    void setServiceRequest(bool* flag) override
    {
        LOG_DEBUG << "InputPlugin: setServiceRequest\n";
        std::lock_guard<std::mutex> lk(mtx);
        request = flag;
    }

    void start() override
    {
        LOG_DEBUG << "InputPlugin: start\n";
        halt();
        std::lock_guard<std::mutex> lk(mtx);
        stopping = false;
        worker = std::thread([this] { watch(); });
    }

    void stop() override
    {
        LOG_DEBUG << "InputPlugin: stop\n";
        halt();
    }

private:
    void halt()
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> lk(mtx);
            stopping = true;
            t = std::move(worker);
        }
        cv.notify_all();
        if (t.joinable())
            t.join();
    }

    void watch()
    {
        std::unique_lock<std::mutex> lk(mtx);
        while (!stopping) {
            if (!trigger.empty() && ::unlink(trigger.c_str()) == 0) {
                LOG_DEBUG << "InputPlugin: service request\n";
                if (request)
                    __atomic_store_n(request, true, __ATOMIC_RELEASE);
            }
            cv.wait_for(lk, std::chrono::milliseconds(50), [this] { return stopping; });
        }
    }

    std::mutex mtx;
    std::condition_variable cv;
    std::thread worker;
    bool stopping = false;
    bool* request = nullptr;
    std::string trigger;
};

} // namespace

TAVRIX_PLUGIN_MAKER(InputPlugin)
