// Input plug-in of the demo panel. It has no input of its own: its thread
// asks for the service application whenever the file named by the daemon
// configuration key InputPluginTrigger appears (and removes the file), so
// tests and the demo can raise the request from outside. Logs every call.
// Without such a file it never asks: init() then returns false, so that it
// is not handed the request flag. The thread sleeps until the trigger's
// folder changes (inotify) or a stop comes (eventfd).
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/SettingsDB.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace {

constexpr char kTriggerKey[] = "InputPluginTrigger";

class InputPlugin : public Plugin::InputHdlIf {
public:
    InputPlugin() : InputHdlIf("input"), stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~InputPlugin() override
    {
        halt();
        if (stopFd >= 0)
            ::close(stopFd);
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
        return !trigger.empty();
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
        drain(stopFd);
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
        if (stopFd >= 0) {
            const uint64_t one = 1;
            ssize_t n = ::write(stopFd, &one, sizeof one);
            (void)n;
        }
        if (t.joinable())
            t.join();
    }

    static void drain(int fd)
    {
        char buf[4096];
        while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
    }

    // Takes the trigger file when it is there.
    void take(const std::string& file)
    {
        if (file.empty() || ::unlink(file.c_str()) != 0)
            return;
        LOG_DEBUG << "InputPlugin: service request\n";
        std::lock_guard<std::mutex> lk(mtx);
        if (request)
            __atomic_store_n(request, true, __ATOMIC_RELEASE);
    }

    void watch()
    {
        std::string file;
        {
            std::lock_guard<std::mutex> lk(mtx);
            file = trigger;
        }
        const std::string folder = file.empty() ? std::string() : file.substr(0, file.find_last_of('/') + 1);
        const int notify = file.empty() ? -1 : ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        int watch = -1;
        for (;;) {
            {
                std::lock_guard<std::mutex> lk(mtx);
                if (stopping)
                    break;
            }
            // A folder that cannot be watched (not there yet) is looked at
            // again after a pause, the file with it; so is everything when
            // a stop could not wake the wait.
            if (notify >= 0 && watch < 0)
                watch = ::inotify_add_watch(notify, folder.empty() ? "." : folder.c_str(),
                                            IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB);
            take(file);
            pollfd fds[2] = {{stopFd, POLLIN, 0}, {notify, POLLIN, 0}};
            const bool watched = notify >= 0 && watch >= 0;
            const int timeout = stopFd >= 0 && (file.empty() || watched) ? -1 : 50;
            if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
                char buf[4096] __attribute__((aligned(alignof(inotify_event))));
                const ssize_t n = ::read(notify, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                    if (ev->mask & IN_IGNORED)
                        watch = -1; // the folder went
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        }
        if (notify >= 0)
            ::close(notify);
    }

    std::mutex mtx;
    std::thread worker;
    const int stopFd;
    bool stopping = false;
    bool* request = nullptr;
    std::string trigger;
};

} // namespace

TAVRIX_PLUGIN_MAKER(InputPlugin)
