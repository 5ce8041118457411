/*
 * Applies the panel's network settings through ConnMan on the system bus and sets the kernel's
 * host name. A configuration is checked first, then its interface is looked up in the stored copy
 * of ConnMan's service list, and each valid group of settings goes out as a SetProperty call to
 * every service of that interface. Settings whose interface has no service are kept waiting, and a
 * watcher thread applies them once a signal from ConnMan leads to a list that has it. configMtx
 * lets one configuration run at a time, and mtx guards the service list, the waiting settings and
 * the flags. Where locks nest, configMtx or watcherMtx is taken before mtx, and mtx is released
 * before a bus call is made.
 */
#include "services/SConnManCtrl.h"

#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "services/ServiceCtrl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace Service {

namespace {

constexpr char kConnMan[] = "net.connman";
constexpr char kManager[] = "net.connman.Manager";
constexpr char kService[] = "net.connman.Service";
constexpr char kManagerPath[] = "/";
constexpr char kMatch[] = "interface='net.connman.Manager', member='ServicesChanged',type='signal'";
// With arg0 the bus daemon delivers only ownership changes of this one name, so the watcher is not
// woken by other programs that come and go.
constexpr char kOwnerMatch[] = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                               "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='net.connman'";

// Longest interface name the kernel takes (IFNAMSIZ less the end).
constexpr size_t kMaxIfName = 15;
// Linux accepts at most 64 bytes in sethostname; a longer name would pass the check here and then
// fail in the kernel.
constexpr size_t kMaxHostname = 64;
// The longest domain name DNS allows in its written form.
constexpr size_t kMaxDomain = 253;

std::shared_ptr<CfgObjMap> cfgMap() { return SettingsDB::getInstance()->getCfgMap(); }

// inet_pton takes only the full dotted form with four decimal parts, so "10.1" is refused, unlike
// with the older inet_aton.
bool isIPv4(const std::string& text)
{
    in_addr a{};
    return !text.empty() && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool isIPAddress(const std::string& text)
{
    in6_addr a{};
    return isIPv4(text) || (!text.empty() && inet_pton(AF_INET6, text.c_str(), &a) == 1);
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Letters, digits and the given extra characters; the first an alnum.
bool isName(const std::string& text, size_t maxLen, const char* extra)
{
    // The empty text is refused here, so callers for which empty means "not set" test for that
    // first. "panel-1" passes with the extras "-.", while "-panel" fails on its first character
    // and "panel_1" on the underscore.
    if (text.empty() || text.size() > maxLen || !isAlnum(text[0]))
        return false;
    // strchr also finds the terminating zero of extra, so without the separate test a zero byte
    // inside the text would count as an allowed character, and the C calls further on would see a
    // shortened name.
    for (char c : text)
        if (!isAlnum(c) && (c == '\0' || !std::strchr(extra, c)))
            return false;
    return true;
}

bool isInterfaceName(const std::string& text)
{
    if (text.empty() || text.size() > kMaxIfName)
        return false;
    // The kernel takes neither a slash nor a colon nor white space in an interface name; control
    // characters and bytes outside ASCII are refused as well. The cast matters where char is
    // signed: a byte such as 0xC3 would be negative and slip below the lower bound instead of
    // above the upper one.
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == '/' || c == ':')
            return false;
    }
    return true;
}

// The saved parameters and the callers may use either spelling; both lead to the same ConnMan
// method "dhcp".
bool isDhcp(const std::string& mode) { return mode == "DhcpClient" || mode == "DHCPClient"; }

// An IPv4 netmask: ones, then zeros (255.255.255.0, not 255.0.255.0).
bool isNetmask(const std::string& text)
{
    in_addr a{};
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    const uint32_t mask = ntohl(a.s_addr);
    const uint32_t zeros = ~mask;
    return (zeros & (zeros + 1)) == 0;
}

// Each setting of a configuration: null when it is valid, else the name of
// its value that is not. Values that are not used are not looked at:
// addresses with DHCP, servers with DNS from DHCP or without DNS.
struct Checks {
    // The pointers refer to string literals, so nothing is owned and a Checks may be copied
    // freely.
    const char* interface = nullptr;
    const char* mode = nullptr;
    const char* hostname = nullptr;
    const char* domain = nullptr;
    const char* addresses = nullptr;
    const char* servers = nullptr;

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        // The order here decides which name comes first, and so which one checkSettings returns
        // and a refusal logs.
        for (const char* n : {interface, mode, hostname, domain, addresses, servers})
            if (n)
                out.emplace_back(n);
        return out;
    }
};

// Empty host names and domains count as valid, since both are optional. An unknown mode is
// reported as the mode alone; the addresses are then not judged, and configure leaves the IPv4
// group out because of the mode.
Checks checkAll(const std::string& interface, const NetConf& c)
{
    Checks k;
    if (!isInterfaceName(interface))
        k.interface = "interface";
    if (!isDhcp(c.mode) && c.mode != "Manual")
        k.mode = "mode";
    if (!c.hostname.empty() && !isName(c.hostname, kMaxHostname, "-."))
        k.hostname = "host name";
    if (!c.dnsDomain.empty() && !isName(c.dnsDomain, kMaxDomain, "-._"))
        k.domain = "DNS domain";
    if (c.mode == "Manual") {
        // One field serves all three values, so the first bad one of address, netmask and gateway
        // is named. The gateway may be empty; setIPv4Config then sends 0.0.0.0.
        if (!isIPv4(c.ipAddress))
            k.addresses = "address";
        else if (!isNetmask(c.netmask))
            k.addresses = "netmask";
        else if (!c.gateway.empty() && !isIPv4(c.gateway))
            k.addresses = "gateway";
    }
    // Empty entries are skipped, so one or two servers are enough. IPv6 addresses are accepted
    // here, unlike for the interface's own address.
    if (c.dnsActivated && !c.dnsFromDhcp)
        for (const std::string* s : {&c.dnsServer0, &c.dnsServer1, &c.dnsServer2})
            if (!s->empty() && !isIPAddress(*s))
                k.servers = "DNS server";
    return k;
}

// Appends the variant of an "a{sv}" of texts.
int appendDict(sd_bus_message* m, const std::vector<std::pair<const char*, std::string>>& entries)
{
    // The containers are opened from the outside in, variant then array, and closed in reverse. r
    // carries the first failure through the steps, so after one nothing more is appended. The
    // message may then hold open containers; the caller must drop it and not send it.
    int r = sd_bus_message_open_container(m, 'v', "a{sv}");
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [key, value] : entries) {
        if (r < 0)
            return r;
        // The key is followed by "s" because the value is itself a variant, and sd-bus wants its
        // inner type before its content.
        r = sd_bus_message_append(m, "{sv}", key, "s", value.c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// Appends the variant of an "as".
int appendStrv(sd_bus_message* m, const std::vector<std::string>& texts)
{
    // Same scheme as appendDict. An empty list still yields a complete, empty array.
    int r = sd_bus_message_open_container(m, 'v', "as");
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "s");
    for (const auto& t : texts) {
        if (r < 0)
            return r;
        r = sd_bus_message_append(m, "s", t.c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    if (r >= 0)
        r = sd_bus_message_close_container(m);
    return r;
}

// The calls of one configuration (a thread's, while a Session lives): once
// ConnMan has not answered one of them in time, the later ones are not made
// (each would wait as long), and fail as that one did.
struct Session {
    // A session inside another (a configuration of the watcher's update)
    // is part of it.
    Session() : outer(tCurrent)
    {
        // Only the outermost session registers itself. In updateServices the session made there
        // stays current through getServices, configNet and applyWaiting, so a time-out in the
        // first of them also spares the others the wait.
        if (!outer)
            tCurrent = this;
    }
    ~Session()
    {
        // An inner session must leave the pointer alone: the outer one is still alive and its
        // remaining calls rely on it.
        if (!outer)
            tCurrent = nullptr;
    }
    // tCurrent holds the address of the registered object, so a copy would not be the one the
    // calls consult.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // False (the call is not made) while ConnMan is known not to answer.
    static bool mayCall() { return !tCurrent || !tCurrent->silent; }
    // A call's result: a time-out ends the session's calls.
    static void called(int r)
    {
        // Other errors, such as an unknown service or a refused value, come back quickly and do
        // not stop the later calls.
        if (r == -ETIMEDOUT && tCurrent)
            tCurrent->silent = true;
    }

private:
    static thread_local Session* tCurrent;
    // Null in the outermost session; used only to tell whether this one registered itself.
    Session* outer;
    bool silent = false;
};

// One pointer per thread: a time-out seen by the watcher does not stop the calls of a
// configuration on another thread, and no lock is needed.
thread_local Session* Session::tCurrent = nullptr;

// One call to ConnMan, waiting at most SConnManCtrl::scmCallTimeout; not
// made (-ETIMEDOUT, with the error set) when ConnMan did not answer an
// earlier call of the configuration.
int callConnMan(sd_bus* bus, sd_bus_message* m, sd_bus_error* err, sd_bus_message** reply)
{
    // sd_bus_error_set_errno fills err and returns the negative number, so the caller gets
    // -ETIMEDOUT together with a message it can log, just as after a real time-out.
    if (!Session::mayCall())
        return sd_bus_error_set_errno(err, ETIMEDOUT);
    // sd_bus_call takes its limit in microseconds.
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(SConnManCtrl::scmCallTimeout);
    const int r = sd_bus_call(bus, m, static_cast<uint64_t>(usec.count()), err, reply);
    Session::called(r);
    return r;
}

// How a setter walks its records.
struct SetterRules {
    const char* name;           // for the log lines
    bool stopOnCreateFailure;   // a message that cannot be made ends the walk
    bool errorTextInCallLine;   // the bus error's message goes into the call line
};

// One SetProperty call per record, property and value appended by append.
// True when every call was made and answered with success.
bool setProperty(const SetterRules& rules, const std::vector<SConnManCtrl::confServiceT>& records,
                 const char* property, const std::function<int(sd_bus_message*)>& append)
{
    // No records means success without opening a connection. Callers that need to know whether the
    // interface has a service must look that up themselves, as configure does.
    if (records.empty())
        return true;
    const std::string who = std::string("SConnManCtrl::") + rules.name;
    // One connection serves all the records of this walk.
    BusCall::OwnBus c;
    if (!c.open()) {
        LOG_ERROR << who << ": Failed to open dbus\n";
        return false;
    }
    bool ok = true;
    // A record that fails makes the result false, but the walk goes on, so the other services
    // still get the property. Only a message that cannot be created may end it, when the rules say
    // so.
    for (const auto& rec : records) {
        sd_bus_message* m = nullptr;
        if (sd_bus_message_new_method_call(c.bus, &m, kConnMan, rec.path.c_str(), kService, "SetProperty") < 0) {
            LOG_ERROR << who << ": Failed to create dbus message\n";
            ok = false;
            if (rules.stopOnCreateFailure)
                break;
            continue;
        }
        // SetProperty takes the property's name and one variant. append must write exactly that
        // variant; its negative result discards the message.
        if (sd_bus_message_append(m, "s", property) < 0 || append(m) < 0) {
            LOG_ERROR << who << ": Failed to append dbus msg\n";
            sd_bus_message_unref(m);
            ok = false;
            continue;
        }
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        if (callConnMan(c.bus, m, &err, &reply) < 0) {
            if (rules.errorTextInCallLine)
                LOG_ERROR << who << ": DBus call failed: " << shownText(err.message ? err.message : "") << "\n";
            else
                LOG_ERROR << who << ": DBus call failed\n";
            ok = false;
        }
        // Reached after success and failure alike. After a failed call reply is still null, which
        // sd_bus_message_unref accepts.
        sd_bus_error_free(&err);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(m);
    }
    return ok;
}

} // namespace

std::atomic<SConnManCtrl*> SConnManCtrl::smpInstance{nullptr};

// The eventfd is what wakes the watcher from its poll when it has to stop. It is non-blocking, so
// writing to it cannot hang the stopping thread. If it cannot be created wakeFd is negative, and
// the polls leave it out.
SConnManCtrl::SConnManCtrl() : ServiceBase("ConnManCtrl")
{
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    smpInstance = this;
}

// The watcher has to end first, as it uses the members and polls wakeFd; closing the descriptor
// earlier could leave it polling a number already given to another file. The instance pointer is
// cleared only if it still names this object.
SConnManCtrl::~SConnManCtrl()
{
    stopWatcher();
    SConnManCtrl* self = this;
    smpInstance.compare_exchange_strong(self, nullptr);
    if (wakeFd >= 0)
        ::close(wakeFd);
}

// ---- start-up ---------------------------------------------------------------

void SConnManCtrl::lateInit()
{
    // With an empty list the work is left to the watcher, which configures when ConnMan reports
    // services. On a hypervisor system with services already listed nothing is applied here. The
    // session joins the listing and the configuration, so a silent ConnMan costs one time-out.
    const bool hypervisor = cfgMap()->getAt(ParamNames::IsHypervisorSys)->getBool();
    Session calls;
    getServices();
    bool empty;
    {
        // The lock ends with this block because startWatcher and configNet both take mtx
        // themselves, and it is not recursive.
        std::lock_guard<std::mutex> lock(mtx);
        empty = services.empty();
    }
    if (empty)
        startWatcher();
    else if (!hypervisor)
        configNet();
}

// ---- configuration ----------------------------------------------------------

SConnManCtrl::NetResultE SConnManCtrl::configNet(bool byRoot)
{
    // Configures from the saved parameters. They are not taken as a whole: a bad value drops its
    // own group and the rest is still applied, so one bad entry does not cost the panel all its
    // settings.
    auto map = cfgMap();
    auto text = [&](const char* name) { return map->getAt(name)->getStr(); };
    auto flag = [&](const char* name) { return map->getAt(name)->getBool(); };
    namespace P = ParamNames;
    // The initialisers go by position, so their order must follow the fields of NetConf. The
    // parameters count the servers from 1 and the fields from 0: DnsServer1 fills dnsServer0.
    const NetConf c{text(P::Mode),      text(P::InternetAddress),  text(P::Subnetmask),  text(P::DefaultGateway),
                    text(P::Hostname),  text(P::DnsDefaultDomain), flag(P::ActivateDns), flag(P::DnsFromDhcp),
                    text(P::DnsServer1), text(P::DnsServer2),      text(P::DnsServer3)};
    return configure(text(P::EthDev), c, false, byRoot);
}

SConnManCtrl::NetResultE SConnManCtrl::configNet(const std::string& interface, const NetConf& r, bool byRoot)
{
    // Settings handed in by a caller are taken as a whole: all valid, or nothing is applied.
    return configure(interface, r, true, byRoot);
}

SConnManCtrl::NetResultE SConnManCtrl::configNet(const std::string& interface, const std::string& mode,
                                                 const std::string& address, const std::string& netmask,
                                                 const std::string& gateway, const std::string& hostname,
                                                 const std::string& dnsDomain, bool dnsActivated, bool dnsFromDhcp,
                                                 const std::string& dnsServer1, const std::string& dnsServer2,
                                                 const std::string& dnsServer3)
{
    // Calls in this form count in root's share of the waiting settings.
    return configure(interface,
                     NetConf{mode, address, netmask, gateway, hostname, dnsDomain, dnsActivated, dnsFromDhcp,
                             dnsServer1, dnsServer2, dnsServer3},
                     true, true);
}

// Runs the same checks as configure without applying anything. Empty means valid; otherwise it is
// the name of the first bad value, such as "netmask".
std::string SConnManCtrl::checkSettings(const std::string& interface, const NetConf& record)
{
    const auto bad = checkAll(interface, record).names();
    return bad.empty() ? std::string() : bad.front();
}

// The common path of all configNet forms: check, look up the services, apply or keep waiting, and
// on the first success set what concerns all services. whole tells whether one bad value refuses
// everything; byRoot chooses the share in which waiting settings are counted.
SConnManCtrl::NetResultE SConnManCtrl::configure(const std::string& interface, const NetConf& c, bool whole,
                                                  bool byRoot)
{
    // Held until the calls are done, so that two configurations cannot mix their properties on one
    // interface. applyWaiting takes the same lock.
    std::unique_lock<std::mutex> one(configMtx);
    Session calls;
    const Checks k = checkAll(interface, c);
    const std::vector<std::string> bad = k.names();
    NetResultE result = eNetApplied;
    if (!bad.empty() && whole) {
        // A half-applied change can take the panel off the network: settings
        // with a value that is not valid are not applied at all.
        refusedLine.log(Log::eError, "SConnManCtrl::configNet: the " + bad.front() + " is not valid, nothing applied\n");
        return eNetRefused;
    }
    if (!bad.empty()) {
        std::string names;
        for (const auto& b : bad)
            names += (names.empty() ? "" : ", ") + b;
        leftOutLine.log(Log::eError, "SConnManCtrl::configNet: saved values that are not valid, left out: " + names +
                                         "\n");
        result = eNetPartial;
    }
    // "Unused", the placeholder of a key that is not configured, names no
    // interface: only the host name is set.
    const bool noInterface = interface == ParamNames::Unused;
    if (noInterface)
        noInterfaceLine.log(Log::eInfo, "SConnManCtrl::configNet: no network interface configured, only the host "
                                        "name is set\n");
    // Without a usable interface the lookup and all interface settings are skipped, and only the
    // host name remains.
    const bool forInterface = !k.interface && !noInterface;
    IfSettings s;
    std::vector<confServiceT> records;
    bool shareFull = false;
    if (forInterface) {
        s.interface = interface;
        s.conf = c;
        s.byRoot = byRoot;
        s.domain = !k.domain;
        // ConnMan gets method and addresses in one property, so a fault in either leaves out the
        // whole group and the present IPv4 settings stay.
        s.ipv4 = !k.mode && !k.addresses;
        // With DNS from DHCP the servers are left to what ConnMan obtains.
        s.servers = !c.dnsFromDhcp && c.dnsActivated && !k.servers;
        // Looked up before anything is applied: settings taken as a whole
        // wait as a whole, the host name with them.
        records = recordsFor(interface);
        // The list may be older than the service: ConnMan is asked again,
        // unless the settings could not wait anyway (their caller's share
        // is full): while settings wait, the watcher keeps the list up to
        // date, and a caller who fills the share makes no further calls.
        if (records.empty()) {
            // Asked before GetServices, so that a caller whose share is full costs no bus call
            // here. This also writes the log line about the full share.
            shareFull = waitingShareFull(interface, byRoot);
            if (!shareFull) {
                getServices();
                records = recordsFor(interface);
            }
        }
    }
    // Settings taken as a whole for an interface without service apply
    // nothing now: they wait, the host name with them.
    const bool waitWhole = forInterface && records.empty() && whole;
    // A host name found invalid is skipped without counting as a failure, as the result already
    // says eNetPartial. An empty one is passed on, and setHostname then uses the default name.
    bool ok = k.hostname || waitWhole ? true : setHostname(c.hostname);
    bool startWatching = false;
    if (forInterface) {
        if (records.empty()) {
            // Settings taken as a whole carry their host name along, and applySettings sets it
            // later. For saved settings it has been set just above.
            s.hostname = waitWhole;
            // A full share short-circuits keepWaiting, so startWatching stays false.
            if (!shareFull && keepWaiting(std::move(s), startWatching)) {
                noServiceLine.log(Log::eWarning, "SConnManCtrl::configNet: ConnMan lists no service for the "
                                                 "interface " +
                                                     shownText(interface) +
                                                     ", its settings are applied when it appears\n");
                // An earlier eNetPartial is kept here, since it tells the caller more. A whole
                // configuration gets eNetWaiting because nothing is applied yet; saved settings
                // get eNetNoService.
                if (result == eNetApplied)
                    result = waitWhole ? eNetWaiting : eNetNoService;
            } else {
                result = waitWhole ? eNetNotKept : eNetOnlyHostname;
            }
        } else {
            {
                // These settings replace any that waited for the interface.
                std::lock_guard<std::mutex> lock(mtx);
                // An older entry left in the list would be applied by the watcher later and
                // overwrite the newer settings.
                waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                             [&](const IfSettings& w) { return w.interface == interface; }),
                              waiting.end());
            }
            // The call stands before "&& ok" so that it is made even when the host name has
            // failed.
            ok = applySettings(s) && ok;
        }
    }
    bool first = false;
    {
        // Test and set happen under one lock, so only one configuration gets first. The calls that
        // follow must be outside it, because getServiceList takes mtx. configured also ends the
        // watcher's attempts to apply the saved settings.
        std::lock_guard<std::mutex> lock(mtx);
        if (!configured && !services.empty() && !waitWhole) {
            configured = true;
            first = true;
        }
    }
    if (first) {
        // These two go to all listed services, not just those of the configured interface, and are
        // made once here.
        ok = setAutoConnect() && ok;
        ok = disableIPv6() && ok;
    }
    // Not while a configuration is under way: a watcher that ends waits for it.
    one.unlock();
    if (startWatching)
        startWatcher();
    // A failed call outweighs the finer results: even eNetPartial or eNetNoService becomes
    // eNetFailed.
    return ok ? result : eNetFailed;
}

// Tries every group whose flag is set, even after one has failed, and reports whether all
// succeeded. The setters look the services up again, so they use the list as it stands at that
// moment. The caller holds configMtx.
bool SConnManCtrl::applySettings(const IfSettings& s)
{
    const NetConf& c = s.conf;
    bool ok = true;
    if (s.hostname)
        ok = setHostname(c.hostname);
    if (s.domain)
        ok = setDnsDomain(s.interface, c.dnsDomain) && ok;
    if (s.ipv4)
        ok = setIPv4Config(s.interface, c.mode, c.ipAddress, c.netmask, c.gateway) && ok;
    if (s.servers)
        ok = setDnsServers(s.interface, c.dnsServer0, c.dnsServer1, c.dnsServer2) && ok;
    return ok;
}

// Keeps at most one entry per interface: newer settings take the place of the older ones. When
// refused, an entry already waiting stays as it was. The log line about a full share comes from
// shareFullLocked.
bool SConnManCtrl::keepWaiting(IfSettings s, bool& startWatcher)
{
    std::lock_guard<std::mutex> lock(mtx);
    auto same =
        std::find_if(waiting.begin(), waiting.end(), [&](const IfSettings& w) { return w.interface == s.interface; });
    startWatcher = false;
    if (shareFullLocked(s.interface, s.byRoot))
        return false;
    if (same != waiting.end())
        *same = std::move(s);
    else
        waiting.push_back(std::move(s));
    // Decided under the same lock as the insertion. monitorServices clears watcherActive under
    // that lock too, after looking at what is waiting, so either the running watcher sees this
    // entry or the caller is told to start one. On the watcher's own thread the flag is true, so
    // it is not asked to start, and join, itself.
    startWatcher = !watcherActive;
    return true;
}

void SConnManCtrl::applyWaiting()
{
    // Taken before the entries leave the list and held while they are applied. A newer
    // configuration of the same interface therefore runs wholly before or after, and cannot be
    // overwritten by the older settings.
    std::lock_guard<std::mutex> one(configMtx);
    Session calls;
    std::vector<IfSettings> ready;
    {
        // Entries whose interface now has a service are moved out first and applied after mtx is
        // released, as the setters lock it again. Each leaves the list whatever its calls bring,
        // so it is tried once.
        std::lock_guard<std::mutex> lock(mtx);
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (recordsForLocked(it->interface).empty()) {
                ++it;
                continue;
            }
            ready.push_back(std::move(*it));
            it = waiting.erase(it);
        }
    }
    for (const IfSettings& s : ready) {
        LOG_INFO << "SConnManCtrl: ConnMan lists the interface " << shownText(s.interface)
                 << " now, its settings are applied\n";
        applySettings(s);
    }
}

bool SConnManCtrl::waitingShareFull(const std::string& interface, bool byRoot)
{
    // Settings that would not wait cannot be refused for lack of room: an invalid name, the
    // placeholder, or an interface that has a service gives false.
    if (!isInterfaceName(interface) || interface == ParamNames::Unused)
        return false;
    std::lock_guard<std::mutex> lock(mtx);
    if (!recordsForLocked(interface).empty())
        return false;
    return shareFullLocked(interface, byRoot);
}

// The caller holds mtx. Root and the other callers each have room for scmMaxWaiting interfaces, so
// neither can use up the other's.
bool SConnManCtrl::shareFullLocked(const std::string& interface, bool byRoot)
{
    // The settings go to their caller's share; those they replace leave
    // theirs.
    const auto inShare = std::count_if(waiting.begin(), waiting.end(), [&](const IfSettings& w) {
        // An entry for the same interface is not counted because the new one replaces it. With
        // scmMaxWaiting entries in the share, one of them for this interface, the count is one
        // below the limit and the replacement is accepted.
        return w.byRoot == byRoot && w.interface != interface;
    });
    if (static_cast<size_t>(inShare) < scmMaxWaiting)
        return false;
    tooManyLine.log(Log::eError, "SConnManCtrl::configNet: settings of " + std::to_string(scmMaxWaiting) +
                                     " interfaces of " + (byRoot ? "root's" : "other callers'") +
                                     " wait already, those of " + shownText(interface) + " are refused\n");
    return true;
}

bool SConnManCtrl::hasWaiting() const
{
    std::lock_guard<std::mutex> lock(mtx);
    return !waiting.empty();
}

// A copy of the names, in list order; the list may change as soon as the lock is gone.
std::vector<std::string> SConnManCtrl::waitingInterfaces() const
{
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mtx);
    for (const auto& w : waiting)
        out.push_back(w.interface);
    return out;
}

bool SConnManCtrl::setHostname(const std::string& hostname)
{
    std::string name = hostname;
    if (name.empty()) {
        // The device's default host name, which the platform plug-in registers.
        try {
            // at throws when the default name is not registered. That counts as success with
            // nothing changed, since no name was asked for.
            name = cfgMap()->at(eDefaultHostname)->getStr();
        } catch (const std::out_of_range&) {
            LOG_WARNING << "SConnManCtrl::setHostname: no host name and no default host name (id "
                        << static_cast<int>(eDefaultHostname) << "), left unchanged\n";
            return true;
        }
        // The default has not been through checkAll, so it is checked here before it reaches the
        // kernel.
        if (!isName(name, kMaxHostname, "-.")) {
            LOG_ERROR << "SConnManCtrl::setHostname: the default host name " << shownText(name)
                      << " is not valid, left unchanged\n";
            return false;
        }
    }
    // The kernel takes the length, not a terminated text. This sets the running system's name
    // only; ConnMan is not involved.
    if (::sethostname(name.data(), name.size()) != 0) {
        LOG_ERROR << "SConnManCtrl::setHostname: cannot set the host name " << shownText(name) << ": "
                  << Log::sysError(errno) << "\n";
        return false;
    }
    return true;
}

// Returns copies, so the caller can make slow bus calls without holding mtx while the watcher
// replaces the list.
std::vector<SConnManCtrl::confServiceT> SConnManCtrl::recordsFor(const std::string& interface) const
{
    std::lock_guard<std::mutex> lock(mtx);
    return recordsForLocked(interface);
}

// For callers that already hold mtx. One interface can have several services, and all of them are
// returned.
std::vector<SConnManCtrl::confServiceT> SConnManCtrl::recordsForLocked(const std::string& interface) const
{
    std::vector<confServiceT> out;
    // A service without an interface belongs to no interface.
    for (const auto& rec : services)
        if (!rec.interface.empty() && rec.interface == interface)
            out.push_back(rec);
    return out;
}

bool SConnManCtrl::setDnsDomain(const std::string& interface, const std::string& domain)
{
    // The domain goes out as a list with one entry; an empty domain is sent as one empty text.
    return setProperty({"setDnsDomain", true, true}, recordsFor(interface), "Domains.Configuration",
                       [&](sd_bus_message* m) { return appendStrv(m, {domain}); });
}

bool SConnManCtrl::setIPv4Config(const std::string& interface, const std::string& mode, const std::string& address,
                                 const std::string& netmask, const std::string& gateway)
{
    std::vector<std::pair<const char*, std::string>> entries;
    // With DHCP only the method is sent; the addresses in the configuration are ignored, which is
    // why checkAll does not look at them.
    if (isDhcp(mode)) {
        entries = {{"Method", "dhcp"}};
    } else if (mode == "Manual") {
        entries = {{"Method", "manual"},
                   {"Address", address},
                   {"Netmask", netmask},
                   {"Gateway", gateway.empty() ? std::string("0.0.0.0") : gateway}};
    } else {
        // applySettings does not get here with an unknown mode, as configure clears the IPv4 flag
        // for it. The branch keeps a direct call from sending an empty dictionary.
        LOG_ERROR << "SConnManCtrl::setIPv4Config: unsupported mode used: " << shownText(mode) << "\n";
        return false;
    }
    return setProperty({"setIPv4Config", true, true}, recordsFor(interface), "IPv4.Configuration",
                       [&](sd_bus_message* m) { return appendDict(m, entries); });
}

bool SConnManCtrl::setDnsServers(const std::string& interface, const std::string& server1,
                                 const std::string& server2, const std::string& server3)
{
    // The list always has three entries in the given order; unused ones are empty texts.
    return setProperty({"setDnsServers", true, true}, recordsFor(interface), "Nameservers.Configuration",
                       [&](sd_bus_message* m) { return appendStrv(m, {server1, server2, server3}); });
}

bool SConnManCtrl::setAutoConnect()
{
    // A D-Bus boolean is passed to sd-bus as an int. With stopOnCreateFailure false, a service
    // whose message cannot be made is skipped and the next one still gets its call.
    return setProperty({"setAutoConnect", false, false}, getServiceList(), "AutoConnect",
                       [](sd_bus_message* m) { return sd_bus_message_append(m, "v", "b", 1); });
}

bool SConnManCtrl::disableIPv6()
{
    // IPv6 is turned off for all listed services by sending the single entry Method = off.
    return setProperty({"disableIPv6", false, false}, getServiceList(), "IPv6.Configuration",
                       [](sd_bus_message* m) { return appendDict(m, {{"Method", "off"}}); });
}

bool SConnManCtrl::setOfflineMode(bool offline)
{
    // Stands outside the configurations: it takes no configMtx, and mtx is needed only for the
    // flag at the end.
    BusCall::OwnBus c;
    if (!c.open()) {
        LOG_ERROR << "SConnManCtrl::setOfflineMode: Failed to open dbus\n";
        return false;
    }
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(c.bus, &m, kConnMan, kManagerPath, kManager, "SetProperty") < 0) {
        LOG_ERROR << "SConnManCtrl::setOfflineMode: Failed to create dbus message\n";
        return false;
    }
    bool ok = true;
    if (sd_bus_message_append(m, "sv", "OfflineMode", "b", offline ? 1 : 0) < 0) {
        LOG_ERROR << "SConnManCtrl::setOfflineMode: Failed to append dbus msg\n";
        ok = false;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (ok && callConnMan(c.bus, m, &err, &reply) < 0) {
        LOG_ERROR << "SConnManCtrl::setOfflineMode: DBus call failed\n";
        ok = false;
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    // The flag changes only after ConnMan has accepted the call, so getOfflineMode gives the last
    // mode set successfully through this service.
    if (ok) {
        std::lock_guard<std::mutex> lock(mtx);
        offlineMode = offline;
    }
    return ok;
}

// ---- the service list -------------------------------------------------------

bool SConnManCtrl::getServices()
{
    // Asks ConnMan for its services and replaces the stored list. When the call fails the old list
    // stays. When the reply breaks off midway, the services read so far are stored but the result
    // is false.
    BusCall::OwnBus c;
    if (!c.open()) {
        LOG_ERROR << "SConnManCtrl::getServices: Failed to open dbus\n";
        return false;
    }
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(c.bus, &m, kConnMan, kManagerPath, kManager, "GetServices") < 0) {
        LOG_ERROR << "SConnManCtrl::getServices: Failed to create dbus message\n";
        return false;
    }
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int called = callConnMan(c.bus, m, &err, &reply);
    sd_bus_message_unref(m);
    if (called < 0) {
        // ConnMan not (yet) running is no fault: the watcher waits for it.
        if (sd_bus_error_has_names(&err, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
            LOG_INFO << "SConnManCtrl::getServices: ConnMan is not on the bus\n";
        else
            LOG_ERROR << "SConnManCtrl::getServices: DBus call failed\n";
        sd_bus_error_free(&err);
        return false;
    }
    sd_bus_error_free(&err);

    std::vector<confServiceT> found;
    size_t leftOut = 0;
    bool ok = false;
    bool listed = false;
    if (sd_bus_message_enter_container(reply, 'a', "(oa{sv})") < 0) {
        LOG_ERROR << "SConnManCtrl::getServices: Failed to open container SD_BUS_TYPE_ARRAY\n";
    } else {
        listed = true;
        int r;
        // Positive means a structure was entered, 0 the end of the array and negative an error, so
        // r is looked at again after the loop.
        while ((r = sd_bus_message_enter_container(reply, 'r', "oa{sv}")) > 0) {
            const char* path = nullptr;
            if (sd_bus_message_read(reply, "o", &path) < 0 || !path) {
                LOG_ERROR << "SConnManCtrl::getServices: Failed to read objectpath\n";
                break;
            }
            confServiceT rec;
            // path points into the reply and is valid only while the reply lives; the record keeps
            // its own copy.
            rec.path = path;
            const auto slash = rec.path.rfind('/');
            // The id is the last part of the object path: "/net/connman/service/wired_a" gives
            // "wired_a".
            rec.id = slash == std::string::npos ? rec.path : rec.path.substr(slash + 1);
            getServicesProps(reply, rec);
            // Services beyond the limit are still read, so the reader reaches the end of the array
            // and the array can be closed. The counter lets only the first of them write a log
            // line.
            if (found.size() < scmMaxServices)
                found.push_back(rec);
            else if (leftOut++ == 0)
                LOG_ERROR << "SConnManCtrl::getServices: more than " << scmMaxServices << " services, "
                          << shownText(rec.path) << " and later ones left out\n";
            if (sd_bus_message_exit_container(reply) < 0) {
                LOG_ERROR << "SConnManCtrl::getServices: Failed to exit struct container\n";
                break;
            }
        }
        if (r < 0)
            LOG_ERROR << "SConnManCtrl::getServices: Failed to read objectpath\n";
        if (sd_bus_message_exit_container(reply) < 0)
            LOG_ERROR << "SConnManCtrl::getServices: Failed to exit array container\n";
        else
            ok = true;
    }
    sd_bus_message_unref(reply);
    // What ConnMan lists now replaces what it listed before.
    if (listed) {
        // Locked only for the exchange; the whole call and the parsing run without mtx, so other
        // threads can read the old list meanwhile.
        std::lock_guard<std::mutex> lock(mtx);
        services = std::move(found);
    }
    return ok;
}

// Reads one service's properties and keeps only what getEthernetProps finds. On an error it
// returns with the record as far as it was filled; getServices still lists it, with an empty
// interface if none was read.
void SConnManCtrl::getServicesProps(sd_bus_message* reply, confServiceT& record)
{
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) {
        LOG_ERROR << "SConnManCtrl::getServicesProps: Failed to open container SD_BUS_TYPE_ARRAY\n";
        return;
    }
    int r;
    while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0 || !key) {
            LOG_ERROR << "SConnManCtrl::getServicesProps: Failed to read dict name\n";
            return;
        }
        // Every value must be read or skipped before the entry can be left, so the properties not
        // needed are skipped as whole variants.
        if (std::strcmp(key, "Ethernet") == 0) {
            getEthernetProps(reply, record);
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            LOG_ERROR << "SConnManCtrl::getServicesProps: Failed to read/skip dict value\n";
            return;
        }
        if (sd_bus_message_exit_container(reply) < 0) {
            LOG_ERROR << "SConnManCtrl::getServicesProps: Failed to exit dict container\n";
            return;
        }
    }
    if (r < 0 || sd_bus_message_exit_container(reply) < 0)
        LOG_ERROR << "SConnManCtrl::getServicesProps: Failed to exit array container\n";
}

// The value is a variant that holds a dictionary, so two containers are entered before the
// entries. Only "Interface" is kept; a service without it has an empty interface and matches no
// configuration.
void SConnManCtrl::getEthernetProps(sd_bus_message* reply, confServiceT& record)
{
    if (sd_bus_message_enter_container(reply, 'v', "a{sv}") <= 0) {
        LOG_ERROR << "SConnManCtrl::getEthernetProps: Failed to open container SD_BUS_TYPE_VARIANT\n";
        // A value of another type is passed over: the service has no interface.
        sd_bus_message_skip(reply, "v");
        return;
    }
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) {
        LOG_ERROR << "SConnManCtrl::getEthernetProps: Failed to open container SD_BUS_TYPE_ARRAY\n";
        return;
    }
    int r;
    while ((r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(reply, "s", &key) < 0 || !key) {
            LOG_ERROR << "SConnManCtrl::getEthernetProps: Failed to read dict name\n";
            return;
        }
        int v;
        if (std::strcmp(key, "Interface") == 0) {
            const char* name = nullptr;
            // Reads the variant and the text in it in one step. Another inner type gives a
            // negative result, which ends the reading below.
            v = sd_bus_message_read(reply, "v", "s", &name);
            if (v >= 0 && name)
                record.interface = name;
        } else {
            v = sd_bus_message_skip(reply, "v");
        }
        if (v < 0) {
            LOG_ERROR << "SConnManCtrl::getEthernetProps: Failed to read/skip dict value\n";
            return;
        }
        if (sd_bus_message_exit_container(reply) < 0) {
            LOG_ERROR << "SConnManCtrl::getEthernetProps: Failed to exit dict container\n";
            return;
        }
    }
    // Two exits for the two containers entered, the array first and then the variant.
    if (r < 0 || sd_bus_message_exit_container(reply) < 0 || sd_bus_message_exit_container(reply) < 0)
        LOG_ERROR << "SConnManCtrl::getEthernetProps: Failed to exit array container\n";
}

// Returned as a copy, so setAutoConnect and disableIPv6 can walk it without the lock.
std::vector<SConnManCtrl::confServiceT> SConnManCtrl::getServiceList() const
{
    std::lock_guard<std::mutex> lock(mtx);
    return services;
}

bool SConnManCtrl::isConfigured() const
{
    std::lock_guard<std::mutex> lock(mtx);
    return configured;
}

bool SConnManCtrl::getOfflineMode() const
{
    std::lock_guard<std::mutex> lock(mtx);
    return offlineMode;
}

// ---- the watcher ------------------------------------------------------------

void SConnManCtrl::startWatcher()
{
    // watcherMtx covers check, join and creation, so two callers cannot both assign the thread
    // object. mtx is released again before the join, because an ending watcher may still need it.
    std::lock_guard<std::mutex> lock(watcherMtx);
    {
        std::lock_guard<std::mutex> state(mtx);
        // After a stop request no new watcher is started. watcherActive is set before the thread
        // exists, so a caller that keeps settings meanwhile is not told to start a second one.
        if (stopRequested || watcherActive)
            return;
        watcherActive = true;
    }
    // A watcher that ended earlier has done all it does.
    if (watcher.joinable())
        watcher.join();
    // The join just before is needed: assigning to a std::thread that is still joinable ends the
    // program. If the thread cannot be created, the flag is taken back so that a later call can
    // try again.
    try {
        watcher = std::thread([this] { monitorServices(); });
    } catch (const std::system_error& e) {
        std::lock_guard<std::mutex> state(mtx);
        watcherActive = false;
        LOG_ERROR << "SConnManCtrl: cannot start the watcher: " << e.what() << "\n";
    }
}

// The flag is set before the wake-up, so a watcher woken by the write finds it set. It is not
// cleared again, so the stop is final. The join waits for a bus call the watcher is in.
void SConnManCtrl::stopWatcher()
{
    std::lock_guard<std::mutex> lock(watcherMtx);
    stopRequested = true;
    if (wakeFd >= 0) {
        // The watcher's polls do not read the eventfd, so it stays readable and each later poll
        // returns at once too; a stop cannot be missed between two waits.
        const uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }
    if (watcher.joinable())
        watcher.join();
}

void SConnManCtrl::pauseWatcher(std::chrono::milliseconds limit)
{
    // Waits for the limit or until a stop request makes wakeFd readable. Without the eventfd, poll
    // gets no descriptors and is a plain sleep.
    pollfd pfd{wakeFd, POLLIN, 0};
    if (!stopRequested)
        ::poll(&pfd, wakeFd >= 0 ? 1 : 0, static_cast<int>(limit.count()));
}

// Waits until the connection needs attention or a stop is requested. It does not tell which: 0
// sends the loop in watch round again, and that loop checks stopRequested and processes the bus. A
// negative result means the connection is unusable.
int SConnManCtrl::waitBus(sd_bus* bus)
{
    const int fd = sd_bus_get_fd(bus);
    const int events = sd_bus_get_events(bus);
    if (fd < 0)
        return fd;
    if (events < 0)
        return events;
    // No limit but the library's own deadline (a call it waits for): the
    // watcher sleeps until ConnMan or a stop request wakes it.
    const int timeout = BusCall::pollTimeout(BusCall::pollWait(bus, std::chrono::milliseconds::max()));
    pollfd pfds[2] = {{fd, static_cast<short>(events), 0}, {wakeFd, POLLIN, 0}};
    // A signal that interrupts the poll counts as an ordinary wake-up, not as a lost connection.
    if (::poll(pfds, wakeFd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR)
        return -errno;
    return 0;
}

namespace {

// The matches' handlers only note the news (the work is done after the
// dispatch, outside the library's callback).
int onServicesChanged(sd_bus_message*, void* userdata, sd_bus_error*) noexcept
{
    *static_cast<bool*>(userdata) = true;
    // Zero tells sd-bus that the message may go on to other handlers.
    return 0;
}

// NameOwnerChanged of "net.connman": news when it has a new owner.
int onConnManOwner(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept
{
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // The new owner is empty when ConnMan leaves the bus, and that is no news. A start gives an
    // empty old owner and a new one such as ":1.42", and then its services are worth asking for.
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner && *newOwner)
        *static_cast<bool*>(userdata) = true;
    return 0;
}

} // namespace

// Keeps a connection with both matches until nothing needs watching or a stop is requested, and
// opens a new one after a pause when it fails. It returns normally in both cases; monitorServices
// then decides whether the thread ends.
void SConnManCtrl::watch()
{
    // One line per condition, however often the connection is tried again.
    Log::RepeatedLine trouble;
    // The match handlers get its address, so it must outlive each connection. They run inside
    // sd_bus_process on this same thread, so a plain bool is enough.
    bool news = false;
    while (!stopRequested) {
        ++attempts;
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) {
            trouble.log(Log::eError, "SConnManCtrl: Failed to open dbus: " + Log::sysError(-r) + "\n");
            pauseWatcher(scmWatcherRetry);
            continue;
        }
        // Without a slot of its own a match belongs to the connection and goes with it, so there
        // is nothing to remove later.
        r = sd_bus_add_match(bus, nullptr, kMatch, onServicesChanged, &news);
        if (r >= 0)
            r = sd_bus_add_match(bus, nullptr, kOwnerMatch, onConnManOwner, &news);
        if (r < 0) {
            trouble.log(Log::eError, "SConnManCtrl: Failed to add match: " + Log::sysError(-r) + "\n");
            sd_bus_close_unref(bus);
            pauseWatcher(scmWatcherRetry);
            continue;
        }
        // A condition that returns after a good connection is logged anew.
        trouble.clear();
        listening = true;
        // A service that came while the matches were not yet in place.
        if (hasWaiting()) {
            Session calls;
            getServices();
            applyWaiting();
        }
        bool done = false;
        while (!stopRequested && !done) {
            r = sd_bus_process(bus, nullptr);
            // Looked at before r, so news noted by this dispatch is acted on at once. If the
            // dispatch also failed, the next sd_bus_process reports the connection again.
            if (news && !stopRequested) {
                // Cleared before the update: a signal that arrives during it waits in this
                // connection's queue, sets the flag again at a later dispatch and leads to another
                // update.
                news = false;
                updateServices();
                std::lock_guard<std::mutex> lock(mtx);
                done = !watchNeededLocked();
                continue;
            }
            // A positive result means something was processed and more may be queued, so the bus
            // is tried again before waiting.
            if (r > 0)
                continue;
            if (r == 0)
                r = waitBus(bus);
            if (r < 0) {
                // The connection is gone (the bus stopped): a new one
                // after the pause.
                trouble.log(Log::eError, "SConnManCtrl: Failed to process bus: " + Log::sysError(-r) + "\n");
                break;
            }
        }
        listening = false;
        sd_bus_close_unref(bus);
        // Only a finished watch leaves here. After a lost connection the loop tries again, and
        // after a stop request pauseWatcher returns at once and the loop condition ends it.
        if (done)
            return;
        pauseWatcher(scmWatcherRetry);
    }
}

// The thread's body. An exception ends the watcher after a log line rather than the daemon; a
// later keepWaiting then finds watcherActive false and has a new one started.
void SConnManCtrl::monitorServices()
{
    watcherTid = static_cast<pid_t>(::gettid());
    for (;;) {
        bool fine = false;
        try {
            watch();
            fine = true;
        } catch (const std::exception& e) {
            LOG_ERROR << "SConnManCtrl: watcher: " << e.what() << "\n";
        } catch (...) {
            LOG_ERROR << "SConnManCtrl: watcher failed\n";
        }
        listening = false;
        // Settings kept while the watcher was about to end keep it.
        std::lock_guard<std::mutex> lock(mtx);
        // Test and clearing of watcherActive happen under one lock, the counterpart to
        // keepWaiting: settings kept just before are seen here and start another round, and
        // settings kept just after find the flag false.
        if (!fine || stopRequested || !watchNeededLocked()) {
            watcherTid = 0;
            watcherActive = false;
            return;
        }
    }
}

// Runs on the watcher's thread after news. On a hypervisor system the saved settings are not
// applied and all services just get auto-connect on and IPv6 off, at each update. Otherwise the
// saved settings are tried until a configuration has counted as done. The waiting settings come
// last, against the list just read.
void SConnManCtrl::updateServices()
{
    const bool hypervisor = cfgMap()->getAt(ParamNames::IsHypervisorSys)->getBool();
    Session calls;
    getServices();
    if (hypervisor) {
        setAutoConnect();
        disableIPv6();
    } else if (!isConfigured()) {
        configNet();
    }
    applyWaiting();
}

} // namespace Service

Service::SConnManCtrl* ServiceCtrl::getConnManCtrl() const
{
    return typed<Service::SConnManCtrl>(Service::eConnManCtrl);
}

TVX_REGISTER_SERVICE(Service::SConnManCtrl)
