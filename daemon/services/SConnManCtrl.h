// The panel's network settings, applied through ConnMan (the system's
// connection manager) as a client on the system bus, and the kernel host name.
#pragma once

#include "core/Log.h"
#include "services/ServiceBase.h"

#include <sys/types.h>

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

// Threads: the main thread (lateInit, reconfiguration), the system
// operations service's worker (requests of bus callers, never the bus
// thread itself) and the watcher. The service list, the flags and the
// settings that wait for their interface are guarded by one mutex; whole
// configurations run one at a time. Every ConnMan operation opens a
// connection of its own and blocks its thread until ConnMan answers or
// scmCallTimeout has passed. The watcher runs while ConnMan lists no
// service or settings wait for their interface.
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
        eNetApplied = 0,   // every call made was answered with success
        eNetRefused = 1,   // a value is not valid: nothing was applied
        eNetFailed = 2,    // applied as far as it went; a call failed (see the log)
        eNetNoService = 3, // ConnMan lists no service for the interface: the host name
                           // was set, the rest is kept until the service appears
        eNetPartial = 4,   // saved values that are not valid were left out
                           // (see the log), the others applied
        eNetWaiting = 5,   // ConnMan lists no service for the interface:
                           // nothing was applied, the settings (host name
                           // included) are applied when the service appears
        eNetNotKept = 6,   // ConnMan lists no service for the interface and
                           // the caller's share of the waiting settings is
                           // full: nothing was applied, nothing is kept
        eNetOnlyHostname = 7, // the same for the saved settings: the host name
                              // was set, the rest is not kept
    };

    // Entries of the service list kept at most.
    static constexpr size_t scmMaxServices = 256;
    // Interfaces whose settings wait for their service at most: as many of
    // root's (and the daemon's own) as of all other callers together.
    static constexpr size_t scmMaxWaiting = 8;
    // Longest wait for ConnMan's answer to a call; a call not answered by
    // then has failed. Once ConnMan has not answered a call in time, the
    // later calls of the same configuration are not made (they fail too),
    // so that one configuration waits for ConnMan this long at most.
    static constexpr std::chrono::milliseconds scmCallTimeout{3000};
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

    // The saved user parameters on the interface EthDev. A saved value that
    // is not valid is left out (logged), the others are applied. For an
    // interface that ConnMan does not list (also after asking it again)
    // only the host name is set; the rest is kept and applied by the
    // watcher when the service appears. The interface "Unused" (the
    // placeholder of a key that is not configured) is no interface: only
    // the host name is set. byRoot: asked for by root or the daemon itself
    // (the share of the waiting settings they count in, else the other
    // callers').
    NetResultE configNet(bool byRoot = true);
    // These two apply all or nothing: a value that is not valid refuses
    // the whole configuration. The interface's services are looked up
    // before anything is applied: for an interface that ConnMan does not
    // list (also after asking it again) nothing is applied, and the whole
    // settings, host name included, are kept and applied by the watcher
    // when the service appears. "Unused" is no interface, as above.
    NetResultE configNet(const std::string& interface, const NetConf& record, bool byRoot = true);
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

    // Replaces the list with the services ConnMan lists now (kept as it
    // was when ConnMan cannot be asked); true when the reply was read to
    // its end.
    bool getServices();
    void getServicesProps(sd_bus_message* reply, confServiceT& record);
    void getEthernetProps(sd_bus_message* reply, confServiceT& record);

    // Body of the watcher: runs updateServices on ConnMan's ServicesChanged
    // and when ConnMan takes its name on the bus, until ConnMan lists
    // services and no settings wait for their interface. It sleeps on the
    // bus and the stop request only. A lost connection is opened again after
    // a pause.
    void monitorServices();
    void updateServices();
    // Ends the watcher, if it runs, and waits for it.
    void stopWatcher();

    // Settings for the interface would wait for its service (the list kept
    // has none for it) and their caller's share of the waiting settings is
    // full: they would be refused (logged), true. Asks ConnMan nothing.
    bool waitingShareFull(const std::string& interface, bool byRoot);

    // Why the settings would be refused: the name of the first value that
    // is not valid, or empty when all are.
    static std::string checkSettings(const std::string& interface, const NetConf& record);

    std::vector<confServiceT> getServiceList() const;
    bool isConfigured() const;
    bool getOfflineMode() const;
    // The watcher is connected and its match is in place.
    bool watcherListening() const { return listening.load(); }
    bool watcherRunning() const { return watcherActive.load(); }
    // Times the watcher has tried to set up its connection.
    unsigned long watcherAttempts() const { return attempts.load(); }
    // The watcher's thread id (gettid), 0 while none runs.
    pid_t watcherThreadId() const { return watcherTid.load(); }
    // Interfaces whose settings wait for their service.
    std::vector<std::string> waitingInterfaces() const;

    static SConnManCtrl* getInstance() { return smpInstance.load(); }

private:
    // What of a configuration goes to the services of its interface (and
    // the host name, for settings that wait as a whole).
    struct IfSettings {
        std::string interface;
        NetConf conf;
        bool byRoot = true; // the share of the waiting settings they count in
        bool hostname = false;
        bool domain = false;
        bool ipv4 = false;
        bool servers = false;
    };

    NetResultE configure(const std::string& interface, const NetConf& conf, bool whole, bool byRoot);
    // The settings that go to the interface's services (looked up by the
    // setters).
    bool applySettings(const IfSettings& settings);
    // Keeps the settings of an interface without service (a later one
    // for the same interface replaces them) unless their caller's share is
    // full: false, nothing changed. startWatcher: the watcher must be
    // started for them.
    bool keepWaiting(IfSettings settings, bool& startWatcher);
    // Applies the kept settings whose interface ConnMan now lists.
    void applyWaiting();
    bool hasWaiting() const;
    // The caller's share has no room for settings of the interface (those
    // of the interface that wait count as room): logged, true. Under mtx.
    bool shareFullLocked(const std::string& interface, bool byRoot);
    // Something for the watcher: no service listed yet, or settings wait.
    bool watchNeededLocked() const { return services.empty() || !waiting.empty(); }
    void startWatcher();
    // The watcher's connection, opened again after a pause when it is lost,
    // until nothing is waited for or a stop is requested.
    void watch();
    // Waits for traffic on the bus or the stop request, with no limit of
    // its own; negative errno on failure.
    int waitBus(sd_bus* bus);
    // Waits up to the time or until a stop is requested.
    void pauseWatcher(std::chrono::milliseconds limit);
    std::vector<confServiceT> recordsFor(const std::string& interface) const;
    std::vector<confServiceT> recordsForLocked(const std::string& interface) const;

    static std::atomic<SConnManCtrl*> smpInstance;

    mutable std::mutex mtx; // the list, the two flags, the waiting settings, watcherActive's changes
    std::vector<confServiceT> services;
    bool configured = false;
    bool offlineMode = true;
    std::vector<IfSettings> waiting;

    // One configuration at a time (main loop, bus thread, watcher).
    std::mutex configMtx;
    // Callers can repeat these at will: the lines are limited.
    Log::RepeatedLine refusedLine;
    Log::RepeatedLine leftOutLine;
    Log::RepeatedLine noServiceLine;
    Log::RepeatedLine tooManyLine;
    Log::RepeatedLine noInterfaceLine;

    std::mutex watcherMtx; // the thread object
    std::thread watcher;
    std::atomic<bool> watcherActive{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> listening{false};
    std::atomic<unsigned long> attempts{0};
    std::atomic<pid_t> watcherTid{0};
    int wakeFd = -1;
};

} // namespace Service
