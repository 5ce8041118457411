// The panel's network settings, applied through ConnMan (the system's
// connection manager) as a client on the system bus, and the kernel host name.
#pragma once

#include "core/Log.h"
#include "services/ServiceBase.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Service {

// The network configuration of one interface as a bus client hands it over
// (ConfigureNetIF). A new record has empty texts and both flags false.
struct NetConf {
    std::string mode;
    std::string ipAddress;
    std::string netmask;
    std::string gateway;
    std::string hostname;
    std::string dnsDomain;
    bool dnsActivated = false;
    bool dnsFromDhcp = false;
    std::string dnsServer0;
    std::string dnsServer1;
    std::string dnsServer2;
};

// Threads: the main thread (lateInit, reconfiguration), the bus thread
// (requests of the system operations service) and the watcher. The service
// list and the flags are guarded by one mutex; whole configurations run one
// at a time. Every ConnMan operation opens a connection of its own and
// blocks its thread until ConnMan answers or the bus library's time-out.
class SConnManCtrl : public ServiceBase {
public:
    // One service as ConnMan listed it.
    struct confServiceT {
        std::string path;      // object path
        std::string id;        // the part of the path after its last "/"
        std::string interface; // "Interface" of the "Ethernet" property; empty when there is none
    };

    // What became of a configuration.
    enum NetResultE {
        eNetApplied = 0, // every call made was answered with success
        eNetRefused = 1, // a value is not valid: nothing was applied
        eNetFailed = 2,  // applied as far as it went; a call failed (see the log)
    };

    // Entries of the service list kept at most.
    static constexpr size_t scmMaxServices = 256;
    // Pause of the watcher before it tries the system bus again.
    static constexpr std::chrono::milliseconds scmWatcherRetry{1000};

    SConnManCtrl();
    ~SConnManCtrl() override;

    ServiceTypeE getType() const override { return eConnManCtrl; }
    bool isType(ServiceTypeE t) const override { return t == eConnManCtrl; }
    // Lists ConnMan's services; applies the saved settings (not on a
    // hypervisor system) or, when ConnMan lists none yet, starts the watcher.
    void lateInit() override;
    const sd_bus_vtable* getBusVTable() const override { return nullptr; }

    // The saved user parameters on the interface EthDev.
    NetResultE configNet();
    NetResultE configNet(const std::string& interface, const NetConf& record);
    NetResultE configNet(const std::string& interface, const std::string& mode, const std::string& address,
                         const std::string& netmask, const std::string& gateway, const std::string& hostname,
                         const std::string& dnsDomain, bool dnsActivated, bool dnsFromDhcp,
                         const std::string& dnsServer1, const std::string& dnsServer2,
                         const std::string& dnsServer3);

    // One setting each; false when something failed (logged).
    bool setHostname(const std::string& hostname);
    bool setDnsDomain(const std::string& interface, const std::string& domain);
    bool setIPv4Config(const std::string& interface, const std::string& mode, const std::string& address,
                       const std::string& netmask, const std::string& gateway);
    bool setDnsServers(const std::string& interface, const std::string& server1, const std::string& server2,
                       const std::string& server3);
    bool setAutoConnect();
    bool disableIPv6();
    // True when ConnMan took the value.
    bool setOfflineMode(bool offline);

    // Adds ConnMan's services to the list; true when the reply was read to
    // its end.
    bool getServices();
    void getServicesProps(sd_bus_message* reply, confServiceT& record);
    void getEthernetProps(sd_bus_message* reply, confServiceT& record);

    // Body of the watcher: waits for ConnMan's ServicesChanged, then runs
    // updateServices once and ends. A lost connection is opened again after
    // a pause.
    void monitorServices();
    void updateServices();
    // Ends the watcher, if it runs, and waits for it.
    void stopWatcher();

    // Why the settings would be refused: the name of the first value that
    // is not valid, or empty when all are.
    static std::string checkSettings(const std::string& interface, const std::string& mode,
                                     const std::string& address, const std::string& netmask,
                                     const std::string& gateway, const std::string& hostname,
                                     const std::string& dnsDomain, bool dnsActivated, bool dnsFromDhcp,
                                     const std::string& dnsServer1, const std::string& dnsServer2,
                                     const std::string& dnsServer3);

    std::vector<confServiceT> getServiceList() const;
    bool isConfigured() const;
    bool getOfflineMode() const;
    // The watcher is connected and its match is in place.
    bool watcherListening() const { return listening.load(); }
    bool watcherRunning() const { return watcherActive.load(); }
    // Times the watcher has tried to set up its connection.
    unsigned long watcherAttempts() const { return attempts.load(); }

    static SConnManCtrl* getInstance() { return smpInstance.load(); }

private:
    void startWatcher();
    // Waits up to the time for traffic on the bus or the stop request;
    // negative errno on failure.
    int waitBus(sd_bus* bus, std::chrono::milliseconds limit);
    // Waits up to the time or until a stop is requested.
    void pauseWatcher(std::chrono::milliseconds limit);
    std::vector<confServiceT> recordsFor(const std::string& interface) const;

    static std::atomic<SConnManCtrl*> smpInstance;

    mutable std::mutex mtx; // the list and the two flags
    std::vector<confServiceT> services;
    bool configured = false;
    bool offlineMode = true;

    // One configuration at a time (main loop, bus thread, watcher).
    std::mutex configMtx;
    Log::RepeatedLine refusedLine;

    std::mutex watcherMtx; // the thread object
    std::thread watcher;
    bool watcherStarted = false;
    std::atomic<bool> watcherActive{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> listening{false};
    std::atomic<unsigned long> attempts{0};
    int wakeFd = -1;
};

} // namespace Service
